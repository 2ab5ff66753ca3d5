// Korvessa trio_rr: the log-linear likelihood of case-parent triads.
//
// A triad is a case child, its mother and its father.  Under random mating
// and Hardy-Weinberg proportions among the parents, the probability of a
// complete configuration, written by transmission as (mt, mu, ft, fu) =
// (mother's transmitted, mother's kept, father's transmitted, father's kept
// haplotype), is
//
//     p[mt] p[mu] p[ft] p[fu] * exp(lc[c(mt), c(ft)]) * exp(lm[c(mt), c(mu)]) / Z
//
// where c() is a haplotype's category (the haplotypes whose relative risks
// are estimated, the rare ones pooled), lc the log relative risk of the
// child's ordered (maternal, paternal) categories, lm the log relative risk
// of the mother's categories, and
//
//     Z = sum over categories a, b, c of P[a] P[b] P[c] exp(lm[a, b] + lc[a, c])
//
// with P the category frequencies.  A family's likelihood sums this over
// the configurations its observed genotypes admit.
//
// States.  Each family's admissible configurations are listed once, as
// four haplotype indices; a parent who is absent (or has no calls) keeps
// only the haplotype the child shows, and its kept haplotype is -1, summed
// out in closed form: a father's kept haplotype sums to 1, a mother's to
// hm(a) = sum_b P[b] exp(lm[a, b]).  The listing walks the mother's ordered
// pairs (the father's when she is absent, the child's when both are),
// derives the paternal haplotypes the child admits from its masks and the
// father's kept haplotypes from his, so the cost is the number of states
// plus one parent's pairs, not the product of the members' pairs.
//
// Limits.  A family whose listing would pass kMaxFamilyStates states (the
// limit of the transmission test's conditioned listing, so that the two
// analyses leave out the same families), or with a member past
// kMaxPersonPairs ordered pairs, or that would take the call past
// kMaxStates, is left out: it keeps no states and is named in `left_out`.
// The walk stops as soon as a family passes its limit, so such a family
// costs at most the limit, never the product of its members' pairs.
//
// Everything here is plain C++ on data the call owns: no globals, no R API
// (the interrupt probe of util/rglue.h aside).  Failures throw EngineError.
#ifndef KORVESSA_TRIO_RR_TRIO_RR_H
#define KORVESSA_TRIO_RR_TRIO_RR_H

#include <cstdint>
#include <vector>

#include "trio/trio.h"
#include "util/haplo.h"

namespace korvessa::trio_rr {

constexpr int kMaxSnps = 31;                // a haplotype code is a non-negative int
constexpr long kMaxPersonPairs = 1L << 22;  // ordered pairs of one person's genotype
constexpr long kMaxStates = 1L << 26;       // states of a whole call
constexpr long kMaxFamilyStates = trio::kMaxFamilyStates;  // states of one family

// Why a family was left out of the listing.
enum class LeftOut : int { kPersonPairs = 1, kFamilyStates = 2, kCallStates = 3 };

// One family's genotypes as masks; a member who is absent has present false.
struct FamilyGenotypes {
  GenotypeMasks child, mother, father;
  bool mother_present = false, father_present = false;
};

// The listed states of every family.  States of family f are
// [fam_start[f], fam_start[f + 1]); haplotype indices refer to `code`.
struct StateTable {
  int snp_ct = 0;
  std::vector<unsigned> code;  // haplotype code of each index
  std::vector<int> fam_start;  // family count + 1 entries
  std::vector<int> mt, mu, ft, fu;
  std::vector<int> left_out;         // families (from 0) left out at a limit
  std::vector<LeftOut> left_reason;  // and why
};

// Lists the states of every family.  `interrupted` is polled now and then.
// A family past a limit keeps no states and is named in `left_out`; no
// haplotype appears in `code` that only such a family would have listed.
void list_states(const std::vector<FamilyGenotypes>& families, int snp_ct,
                 bool (*interrupted)(), StateTable& out);

// The states of X-linked families (x_states.cpp): `son` flags each family's
// child; `ft` holds the father's haplotype and `fu` is always -1.  When the
// sons whose fathers have missing calls would pass kMaxStates states,
// past_call_limit is set and nothing is listed.
struct XStateTable {
  StateTable states;
  bool past_call_limit = false;
};
void list_x_states(const std::vector<FamilyGenotypes>& families, const std::vector<char>& son,
                   int snp_ct, bool (*interrupted)(), XStateTable& out);

// The model's values at one point.
struct ModelPoint {
  int cat_ct = 0;
  const int* hap_cat = nullptr;  // category of each haplotype index
  const double* p = nullptr;     // frequency of each haplotype index (summing to 1)
  const double* lc = nullptr;    // cat_ct x cat_ct, column-major: [a + b * K] = lc[a, b]
  const double* lm = nullptr;    // cat_ct x cat_ct, symmetric
};

// The states in the plain arrays the likelihood reads.
struct StateView {
  int fam_ct = 0;
  int hap_ct = 0;
  const int* fam_start = nullptr;
  const int* mt = nullptr;
  const int* mu = nullptr;
  const int* ft = nullptr;
  const int* fu = nullptr;
};

// The states that use kept haplotypes only (transmitted or kept, a
// summed-out -1 aside), each family's in order, with the kept haplotypes
// renumbered from 0 in their order.  assumes keep has s.hap_ct entries.
struct KeptStates {
  std::vector<int> fam_start, mt, mu, ft, fu;
};
// A view of kept states over hap_ct haplotypes (valid while k lives).
inline StateView view_of(const KeptStates& k, int hap_ct) {
  StateView v;
  v.fam_ct = static_cast<int>(k.fam_start.size()) - 1;
  v.hap_ct = hap_ct;
  v.fam_start = k.fam_start.data();
  v.mt = k.mt.data();
  v.mu = k.mu.data();
  v.ft = k.ft.data();
  v.fu = k.fu.data();
  return v;
}
void keep_haplotypes(const StateView& s, const std::vector<char>& keep, KeptStates& out);

// The log-likelihood and, when asked, its gradient with respect to every
// p[h], lc[a, b] and lm[a, b] (taken as free entries).  Families whose
// states all have zero weight make the log-likelihood -Inf.
struct LoglikResult {
  double loglik = 0;
  std::vector<double> grad_p, grad_lc, grad_lm;
  std::vector<double> family_loglik;
};
// `threads` threads share the families; the result does not depend on
// their number (fixed chunks, summed in order).
constexpr int kLoglikChunks = 64;          // at most this many chunks of families
constexpr long kStatesPerChunk = 1L << 14;  // and at least this many states in each
void loglik(const StateView& s, const ModelPoint& m, bool gradient, LoglikResult& out,
            int threads = 1);

// EM for the haplotype frequencies without any effect (lc = lm = 0), from
// uniform frequencies, until the log-likelihood changes by less than `tol`
// (relative) or `max_iter` iterations.
struct NullFit {
  std::vector<double> p;
  double loglik = 0;
  int iterations = 0;
  bool converged = false;
};
void null_em(const StateView& s, double tol, int max_iter, bool (*interrupted)(), NullFit& out);

// The model without effects among the haplotypes at or above min_freq: EM
// on every haplotype; when some but not all fall below min_freq (or at 0),
// the states that use one are dropped, the families left without a state
// are taken out, and EM runs again on the rest, the kept haplotypes
// renumbered from 0 in their order.
struct ThresholdNullFit {
  NullFit fit;             // the last EM: on the kept states when `dropped`
  bool dropped = false;
  std::vector<char> keep;  // per haplotype of the input (when dropped)
  std::vector<char> lost;  // per family of the input: no state left (when dropped)
  KeptStates states;       // the families with states left (when dropped)
};
void null_em_above(const StateView& s, double min_freq, double tol, int max_iter,
                   bool (*interrupted)(), ThresholdNullFit& out);

// One maximum-likelihood fit of the model (fit.cpp): the haplotype
// frequencies of each block of triads and the effects theta, which set the
// log relative risks of the category cells as lc = Xc theta[0, xc_cols)
// and lm = Xm theta[xc_cols, xc_cols + xm_cols).
struct FitModel {
  int cat_ct = 0;
  int hap_ct = 0;
  const int* hap_cat = nullptr;  // hap_ct entries, 0 .. cat_ct - 1
  const double* xc = nullptr;    // (cat_ct^2) x xc_cols, column-major
  int xc_cols = 0;
  const double* xm = nullptr;    // (cat_ct^2) x xm_cols
  int xm_cols = 0;
  double tol = 1e-10;  // relative change of the objective that stops a stage
  int max_iter = 2000;  // iterations of each stage
  // the covariance of theta: 0 none, 1 from the analytic information (by
  // differences of the gradient where the model is too large for it), 2 by
  // differences of the gradient always (and stage 1 by quasi-Newton steps)
  int hessian_kind = 0;
  int threads = 1;
};
struct FitResult {
  double loglik = 0;
  std::vector<double> theta;
  std::vector<std::vector<double>> p;  // per block
  std::vector<double> vcov;  // theta_ct^2, column-major; NaN when the information is singular
  bool converged = false;
  long evaluations = 0;  // likelihood passes
};
// assumes p_start has one vector of hap_ct frequencies per block, each
// summing to 1, and theta_start xc_cols + xm_cols entries.
void fit_model(const std::vector<StateView>& blocks, const std::vector<std::vector<double>>& p_start,
               const std::vector<double>& theta_start, const FitModel& model,
               bool (*interrupted)(), FitResult& out);

// A model and the reduced models of its tests on one block of triads:
// models[0] starts from p_start and theta_start, every other model from
// the frequencies of models[0]'s fit and the effects start_maps[i] *
// theta (a column-major xc_cols + xm_cols by models[0]'s effect count
// matrix; start_maps[0] is unused).
void fit_models(const StateView& states, const std::vector<double>& p_start,
                const std::vector<double>& theta_start, const std::vector<FitModel>& models,
                const std::vector<std::vector<double>>& start_maps, bool (*interrupted)(),
                std::vector<FitResult>& out);


// ---- the models of one analysis (models.cpp) ---------------------------------

// The categories of relative risk from the model without effects: the
// haplotypes at or above min_freq (and above 0), most frequent first, ties
// in the order of their 1/2 strings (SNP 1 first); the others pooled, a
// category of their own when their frequency reaches min_freq, otherwise
// in the base's.  When none reaches min_freq the most frequent stands
// alone.  The base fixes the scale of the fit: the first of `ref_match`
// (haplotype indices that the reference names) among the categories in
// their order, or the most frequent haplotype without a named reference.
struct Categories {
  std::vector<int> common;   // haplotype indices of the categories, in order
  std::vector<int> hap_cat;  // category of every haplotype, 0 .. cat_ct - 1
  int cat_ct = 0;
  int base = 0;
  bool pool_own = false;
  bool none_common = false;        // no haplotype reached min_freq
  bool reference_missing = false;  // a named reference is not a category
};
void choose_categories(const std::vector<double>& p, const unsigned* code, int snp_ct,
                       double min_freq, bool ref_named, const std::vector<int>& ref_match,
                       Categories& out);

// The effects of a model and their design: one column of the child's (xc)
// or the mother's (xm) log relative risks over the K x K category cells
// (column-major) per term, the child's terms first.
//
// A genotype of categories (i, j) has log relative risk b[i] + b[j] when
// i != j and d[i] when i == j (with the parent of origin bm[i] + bf[j],
// i from the mother).  Adding s / 2 to every b and s to every d changes no
// probability, so the base's b is 0 (bm and bf each).  Every d is free,
// except at two categories, where the heterozygote's b[1] + b[2] is the
// only one-copy term and the base's d is 0 as well.  The multiplicative
// model has d[i] = 2 b[i] (bm[i] + bf[i]) and no d.
enum class Effect : int {
  kChildSingle = 0,
  kChildMaternalOrigin = 1,
  kChildPaternalOrigin = 2,
  kChildDouble = 3,
  kMaternalSingle = 4,
  kMaternalDouble = 5
};
struct Term {
  Effect effect;
  int category;  // 0-based
  bool mother;   // a column of xm
};
struct ModelDesign {
  int cat_ct = 0;
  std::vector<double> xc, xm;  // (cat_ct^2) x xc_cols, x xm_cols
  int xc_cols = 0, xm_cols = 0;
  std::vector<Term> terms;
};
void build_design(int cat_ct, int base, bool child, bool maternal, bool poo, bool mult,
                  ModelDesign& out);
// The design without the terms of one side (`keep_mother` keeps the xm ones).
ModelDesign design_side(const ModelDesign& d, bool keep_mother);
// The map (to.size() x from.size(), column-major) from effects `from` to
// starts of `to`: 1 where a term is in `from`; a two-copy term that is not
// takes its one-copy terms (the single dose twice; with the parent of
// origin the maternal and the paternal one).
std::vector<double> start_map(const std::vector<Term>& to, const std::vector<Term>& from);

// A whole analysis in one call: the model without effects among the
// haplotypes at or above min_freq, the categories and the base, the model
// asked for with its information and the reduced models of its tests
// (child without the mother's terms when maternal, maternal, the other
// response), and with strata the model in each stratum (from its own
// frequencies without effects, with its information) and the joint model
// with frequencies per stratum and shared effects (from the strata fits'
// frequencies and the model's effects).
struct AnalysisInput {
  StateView states;               // the families used
  const unsigned* code = nullptr; // states.hap_ct haplotype codes
  int snp_ct = 0;
  double min_freq = 0;
  bool ref_named = false;
  std::vector<int> ref_match;
  bool maternal = false, poo = false, mult = false;
  const int* stratum = nullptr;  // per family of `states`, 0 .. stratum_ct - 1
  int stratum_ct = 0;
  double tol = 1e-10;
  int max_iter = 2000;
  int null_max_iter = 5000;
  int threads = 1;
};
enum class ModelRole : int { kFull = 0, kChild = 1, kMaternal = 2, kMultVsFree = 3 };
struct AnalysisResult {
  ThresholdNullFit null;
  Categories cats;
  bool fitted = false;  // false: stopped at the categories (no families, no reference)
  std::vector<ModelRole> roles;
  std::vector<ModelDesign> designs;
  std::vector<FitResult> fits;
  std::vector<int> stratum_obs;  // families with states per stratum
  std::vector<FitResult> strata;
  FitResult joint;
};
void fit_analysis(const AnalysisInput& in, bool (*interrupted)(), AnalysisResult& out);

}  // namespace korvessa::trio_rr

#endif
