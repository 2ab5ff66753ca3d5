// The .Call entries of the triad relative-risk model.
//
// kv_trio_rr_states(child, mother, father, mother_present, father_present)
//   child, mother, father  integer matrices, one row per family, 1..31 SNP
//                          columns each (the same count): 0 missing,
//                          1 and 2 homozygous, 3 heterozygous
//   mother_present, father_present
//                          logical, one per family: FALSE for an absent
//                          parent (that row of its matrix is not read)
// Returns list(code, fam_start, mt, mu, ft, fu, left_out, left_reason): the
// haplotype codes (bit i the allele at SNP i), the first state of each
// family (0-based, family count + 1 entries), the four haplotype indices of
// every state (0-based; -1 for a kept haplotype that is summed out), and the
// families left out at a limit (from 1) with the reason of each: 1 a
// member's genotype has more than person_pair_limit ordered pairs, 2 the
// family more than family_state_limit states, 3 the call more than
// call_state_limit; the three limits are returned too.
//
// kv_trio_rr_loglik(fam_start, mt, mu, ft, fu, hap_cat, p, lc, lm, gradient, threads)
//   fam_start, mt, mu, ft, fu  as returned above
//   hap_cat    integer, one per haplotype: its category, 0 .. K - 1
//   p          double, one per haplotype: frequencies, finite and >= 0
//   lc, lm     double K x K (column-major): log relative risks of the
//              child's (maternal, paternal) and the mother's categories
//   gradient   TRUE to return the gradient too
//   threads    threads that share the families, 1 to 1024 (the result is
//              the same for any number)
// Returns list(loglik, family_loglik, grad_p, grad_lc, grad_lm).
//
// kv_trio_rr_null_em(fam_start, mt, mu, ft, fu, hap_ct, tol, max_iter)
// Returns list(p, loglik, iterations, converged) of the model without
// effects.
//
// kv_trio_rr_fit(blocks, hap_cat, p_start, xc, xm, theta_start, settings)
//   blocks       list of B >= 1 state lists (fam_start, mt, mu, ft, fu by
//                name, as returned above), each block with frequencies of
//                its own
//   hap_cat      integer, one per haplotype: its category, 0 .. K - 1
//   p_start      list of B double vectors, one per haplotype: the starting
//                frequencies, finite, >= 0, not all 0
//   xc, xm       double matrices with K^2 rows: the child's and the
//                mother's log relative risks of the category cells
//                (column-major) per effect
//   theta_start  double, ncol(xc) + ncol(xm): the starting effects
//   settings     double c(tol, max_iter, threads, hessian): hessian 0 for
//                no covariance, 1 for the analytic information, 2 for
//                differences of the gradient (a plain reading, for checks)
// Returns list(loglik, theta, p (list of B), vcov (NULL without hessian),
// converged, evaluations): the whole fit in one call.
//
// kv_trio_rr_null_em_above(fam_start, mt, mu, ft, fu, hap_ct, min_freq, tol, max_iter)
// Returns list(p, loglik, iterations, converged, keep, lost, states): the
// model without effects among the haplotypes at or above min_freq.  When
// some but not all haplotypes fall below it (or at 0), keep (logical, per
// haplotype) names those kept, lost (logical, per family) the families left
// without a state, states (fam_start, mt, mu, ft, fu) the states of the
// other families over the kept haplotypes renumbered from 0, and p and
// loglik are those of EM on them; otherwise keep, lost and states are NULL.
//
// kv_trio_rr_fit_models(states, hap_cat, p_start, theta_start, models, settings)
//   states       one state list (fam_start, mt, mu, ft, fu by name)
//   hap_cat      as for kv_trio_rr_fit
//   p_start      double, one per haplotype: the first model's start
//   theta_start  double: the first model's starting effects
//   models       list of M >= 1 lists (xc, xm, start_map, hessian): the
//                designs as for kv_trio_rr_fit, the hessian kind (0, 1, 2)
//                and, for every model after the first, start_map, a double
//                matrix of its effect count by the first model's: its
//                start is start_map %*% (the first fit's theta), from the
//                first fit's frequencies
//   settings     double c(tol, max_iter, threads)
// Returns a list of M fit results as kv_trio_rr_fit returns them; the
// states are checked once for every model.
//
// kv_trio_rr_keep_haplotypes(fam_start, mt, mu, ft, fu, keep)
//   keep         logical, one per haplotype: FALSE for a haplotype taken out
// Returns list(fam_start, mt, mu, ft, fu): the states that use kept
// haplotypes only, the kept haplotypes renumbered from 0 in their order.
//
// Every length and index is checked before the engine runs; errors name the
// argument and the element (from 1).
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "trio_rr/trio_rr.h"
#include "trio_rr/fit_args.h"
#include "util/check.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::trio_rr {
namespace {

// ---- argument checks (plain frames: they raise) --------------------------------

struct CodeRows {
  const int* x = nullptr;
  int rows = 0, cols = 0;
};

CodeRows check_codes(SEXP m, const char* name) {
  const korvessa::MatrixDims d = korvessa::check_matrix(m, name, INTSXP);
  CodeRows c;
  c.x = INTEGER(m);
  c.rows = d.rows;
  c.cols = d.cols;
  if (c.cols < 1 || c.cols > kMaxSnps)
    korvessa::stop_input(name, "'%s' has %d SNP columns; 1 to %d are supported.", name, c.cols,
                         kMaxSnps);
  const R_xlen_t n = static_cast<R_xlen_t>(c.rows) * c.cols;
  for (R_xlen_t i = 0; i < n; ++i)
    if (c.x[i] == NA_INTEGER || c.x[i] < 0 || c.x[i] > 3)
      korvessa::raise_at(
          korvessa::ErrorText::input(name).cell(i % c.rows + 1, static_cast<int>(i / c.rows) + 1),
          "%s[%d, %d] is not a genotype code 0..3.", name, static_cast<int>(i % c.rows) + 1,
          static_cast<int>(i / c.rows) + 1);
  return c;
}

// The state vectors as the engine reads them; assumes check_states passed.
StateView state_view(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu, int hap_ct) {
  StateView s;
  s.fam_ct = static_cast<int>(Rf_xlength(fam_start) - 1);
  s.hap_ct = hap_ct;
  s.fam_start = INTEGER(fam_start);
  s.mt = INTEGER(mt);
  s.mu = INTEGER(mu);
  s.ft = INTEGER(ft);
  s.fu = INTEGER(fu);
  return s;
}

// The state vectors, checked against each other and a haplotype count.
StateView check_states(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu, int hap_ct) {
  if (TYPEOF(fam_start) != INTSXP || Rf_xlength(fam_start) < 1 ||
      Rf_xlength(fam_start) > 2147483647)
    korvessa::stop_input("fam_start", "'fam_start' must be a non-empty integer vector.");
  if (TYPEOF(mt) != INTSXP || Rf_xlength(mt) > kMaxStates)
    korvessa::stop_input("mt", "'mt' must be an integer vector of at most %ld states.", kMaxStates);
  const R_xlen_t n = Rf_xlength(mt);
  StateView s;
  s.fam_ct = static_cast<int>(Rf_xlength(fam_start) - 1);
  s.hap_ct = hap_ct;
  s.fam_start = INTEGER(fam_start);
  if (s.fam_start[0] != 0 || s.fam_start[s.fam_ct] != n)
    korvessa::stop_input("fam_start", "'fam_start' must run from 0 to the number of states (%ld).",
                         static_cast<long>(n));
  for (int f = 0; f < s.fam_ct; ++f)
    if (s.fam_start[f + 1] == NA_INTEGER || s.fam_start[f + 1] < s.fam_start[f])
      korvessa::stop_input("fam_start", "'fam_start'[%d] is smaller than the element before it.",
                           f + 2);
  s.mt = check_ints(mt, "mt", n, 0, hap_ct - 1);
  s.mu = check_ints(mu, "mu", n, -1, hap_ct - 1);
  s.ft = check_ints(ft, "ft", n, 0, hap_ct - 1);
  s.fu = check_ints(fu, "fu", n, -1, hap_ct - 1);
  return s;
}

// The design matrices of one model: K^2 rows each, finite.
struct Design {
  int K = 0, n_c = 0, n_m = 0;
};
Design check_design(SEXP xc, SEXP xm) {
  if (TYPEOF(xc) != REALSXP || TYPEOF(xm) != REALSXP)
    korvessa::stop_input("xc", "'xc' and 'xm' must be double matrices.");
  SEXP dc = Rf_getAttrib(xc, R_DimSymbol), dm = Rf_getAttrib(xm, R_DimSymbol);
  if (TYPEOF(dc) != INTSXP || Rf_length(dc) != 2 || TYPEOF(dm) != INTSXP || Rf_length(dm) != 2 ||
      INTEGER(dc)[0] != INTEGER(dm)[0])
    korvessa::stop_input("xc", "'xc' and 'xm' must be matrices with the same number of rows.");
  Design d;
  const int kk = INTEGER(dc)[0];
  const int K = d.K = static_cast<int>(std::lround(std::sqrt(static_cast<double>(kk))));
  if (K < 1 || K * K != kk || K > 4096)
    korvessa::stop_input("xc", "'xc' must have K^2 rows for K categories.");
  d.n_c = INTEGER(dc)[1];
  d.n_m = INTEGER(dm)[1];
  for (R_xlen_t i = 0; i < Rf_xlength(xc); ++i)
    if (!std::isfinite(REAL(xc)[i])) korvessa::stop_input("xc", "'xc' must be finite.");
  for (R_xlen_t i = 0; i < Rf_xlength(xm); ++i)
    if (!std::isfinite(REAL(xm)[i])) korvessa::stop_input("xm", "'xm' must be finite.");
  return d;
}

// ---- results ------------------------------------------------------------------

SEXP int_vector(const std::vector<int>& v) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), INTEGER(out));
  return out;
}

SEXP real_vector(const std::vector<double>& v) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), REAL(out));
  return out;
}

SEXP real_matrix(const std::vector<double>& v, int k) {
  SEXP out = Rf_allocMatrix(REALSXP, k, k);
  std::copy(v.begin(), v.end(), REAL(out));
  return out;
}

SEXP states_result(void* data) {
  const StateTable& t = *static_cast<StateTable*>(data);
  const char* names[] = {"code",        "fam_start",         "mt",
                         "mu",          "ft",                "fu",
                         "left_out",    "left_reason",       "person_pair_limit",
                         "family_state_limit", "call_state_limit"};
  SEXP out = Rf_protect(named_list(11, names));
  SEXP code = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(t.code.size()));
  SET_VECTOR_ELT(out, 0, code);
  for (size_t i = 0; i < t.code.size(); ++i) INTEGER(code)[i] = static_cast<int>(t.code[i]);
  SET_VECTOR_ELT(out, 1, int_vector(t.fam_start));
  SET_VECTOR_ELT(out, 2, int_vector(t.mt));
  SET_VECTOR_ELT(out, 3, int_vector(t.mu));
  SET_VECTOR_ELT(out, 4, int_vector(t.ft));
  SET_VECTOR_ELT(out, 5, int_vector(t.fu));
  SEXP left = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(t.left_out.size()));
  SET_VECTOR_ELT(out, 6, left);
  SEXP why = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(t.left_out.size()));
  SET_VECTOR_ELT(out, 7, why);
  for (size_t i = 0; i < t.left_out.size(); ++i) {
    INTEGER(left)[i] = t.left_out[i] + 1;
    INTEGER(why)[i] = static_cast<int>(t.left_reason[i]);
  }
  SET_VECTOR_ELT(out, 8, Rf_ScalarReal(static_cast<double>(kMaxPersonPairs)));
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(static_cast<double>(kMaxFamilyStates)));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(static_cast<double>(kMaxStates)));
  Rf_unprotect(1);
  return out;
}
void delete_states(void* data) { delete static_cast<StateTable*>(data); }

struct LoglikJob {
  LoglikResult r;
  int cat_ct = 0;
  bool gradient = false;
};
SEXP loglik_result(void* data) {
  const LoglikJob& j = *static_cast<LoglikJob*>(data);
  const char* names[] = {"loglik", "family_loglik", "grad_p", "grad_lc", "grad_lm"};
  SEXP out = Rf_protect(named_list(5, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(j.r.loglik));
  SET_VECTOR_ELT(out, 1, real_vector(j.r.family_loglik));
  if (j.gradient) {
    SET_VECTOR_ELT(out, 2, real_vector(j.r.grad_p));
    SET_VECTOR_ELT(out, 3, real_matrix(j.r.grad_lc, j.cat_ct));
    SET_VECTOR_ELT(out, 4, real_matrix(j.r.grad_lm, j.cat_ct));
  }
  Rf_unprotect(1);
  return out;
}
void delete_loglik(void* data) { delete static_cast<LoglikJob*>(data); }

SEXP null_result(void* data) {
  const NullFit& fit = *static_cast<NullFit*>(data);
  const char* names[] = {"p", "loglik", "iterations", "converged"};
  SEXP out = Rf_protect(named_list(4, names));
  SET_VECTOR_ELT(out, 0, real_vector(fit.p));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(fit.loglik));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(fit.iterations));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(fit.converged));
  Rf_unprotect(1);
  return out;
}
void delete_null(void* data) { delete static_cast<NullFit*>(data); }

SEXP kept_list(const KeptStates& k) {
  const char* names[] = {"fam_start", "mt", "mu", "ft", "fu"};
  SEXP out = Rf_protect(named_list(5, names));
  SET_VECTOR_ELT(out, 0, int_vector(k.fam_start));
  SET_VECTOR_ELT(out, 1, int_vector(k.mt));
  SET_VECTOR_ELT(out, 2, int_vector(k.mu));
  SET_VECTOR_ELT(out, 3, int_vector(k.ft));
  SET_VECTOR_ELT(out, 4, int_vector(k.fu));
  Rf_unprotect(1);
  return out;
}
SEXP kept_result(void* data) { return kept_list(*static_cast<KeptStates*>(data)); }
void delete_kept(void* data) { delete static_cast<KeptStates*>(data); }

struct NullAboveJob {
  ThresholdNullFit r;
  int fam_ct = 0;
};
SEXP null_above_result(void* data) {
  const NullAboveJob& j = *static_cast<NullAboveJob*>(data);
  const char* names[] = {"p", "loglik", "iterations", "converged", "keep", "lost", "states"};
  SEXP out = Rf_protect(named_list(7, names));
  SET_VECTOR_ELT(out, 0, real_vector(j.r.fit.p));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(j.r.fit.loglik));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(j.r.fit.iterations));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(j.r.fit.converged));
  if (j.r.dropped) {
    SEXP keep = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(j.r.keep.size()));
    SET_VECTOR_ELT(out, 4, keep);
    for (size_t h = 0; h < j.r.keep.size(); ++h) LOGICAL(keep)[h] = j.r.keep[h] != 0;
    SEXP lost = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(j.r.lost.size()));
    SET_VECTOR_ELT(out, 5, lost);
    for (size_t f = 0; f < j.r.lost.size(); ++f) LOGICAL(lost)[f] = j.r.lost[f] != 0;
    SET_VECTOR_ELT(out, 6, kept_list(j.r.states));
  }
  Rf_unprotect(1);
  return out;
}
void delete_null_above(void* data) { delete static_cast<NullAboveJob*>(data); }

// The element of list `x` called `name`, or R_NilValue.
SEXP list_element(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(x, i);
  return R_NilValue;
}

struct FitJob {
  FitResult r;
  int theta_ct = 0;
  bool hessian = false;
};
SEXP fit_list(const FitResult& r, int theta_ct, bool hessian) {
  const char* names[] = {"loglik", "theta", "p", "vcov", "converged", "evaluations"};
  SEXP out = Rf_protect(named_list(6, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(r.loglik));
  SET_VECTOR_ELT(out, 1, real_vector(r.theta));
  SEXP p = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(r.p.size()));
  SET_VECTOR_ELT(out, 2, p);
  for (size_t b = 0; b < r.p.size(); ++b)
    SET_VECTOR_ELT(p, static_cast<R_xlen_t>(b), real_vector(r.p[b]));
  if (hessian && theta_ct > 0) SET_VECTOR_ELT(out, 3, real_matrix(r.vcov, theta_ct));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(r.converged));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(static_cast<double>(r.evaluations)));
  Rf_unprotect(1);
  return out;
}
SEXP fit_result(void* data) {
  const FitJob& j = *static_cast<FitJob*>(data);
  return fit_list(j.r, j.theta_ct, j.hessian);
}
void delete_fit(void* data) { delete static_cast<FitJob*>(data); }

struct FitModelsJob {
  std::vector<FitResult> r;
  std::vector<int> theta_ct;
  std::vector<int> hessian;
};
SEXP fit_models_result(void* data) {
  const FitModelsJob& j = *static_cast<FitModelsJob*>(data);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(j.r.size())));
  for (size_t m = 0; m < j.r.size(); ++m)
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(m),
                   fit_list(j.r[m], j.theta_ct[m], j.hessian[m] != 0));
  Rf_unprotect(1);
  return out;
}
void delete_fit_models(void* data) { delete static_cast<FitModelsJob*>(data); }

}  // namespace
}  // namespace korvessa::trio_rr

using namespace korvessa;
using namespace korvessa::trio_rr;

KORVESSA_EXPORT SEXP kv_trio_rr_states(SEXP child, SEXP mother, SEXP father, SEXP mother_present,
                                       SEXP father_present) {
  const CodeRows c = check_codes(child, "child");
  const CodeRows m = check_codes(mother, "mother");
  const CodeRows f = check_codes(father, "father");
  if (m.rows != c.rows || f.rows != c.rows || m.cols != c.cols || f.cols != c.cols)
    korvessa::stop_input("child", "'child', 'mother' and 'father' must have the same dimensions.");
  const int* mp = check_flags(mother_present, "mother_present", c.rows);
  const int* fp = check_flags(father_present, "father_present", c.rows);
  ErrorText err;
  err.clear();
  StateTable* table = nullptr;
  guarded(nullptr, err, [&] {
    std::vector<FamilyGenotypes> fams(c.rows);
    auto masks = [&](const CodeRows& x, int row) {
      GenotypeMasks g;
      for (int j = 0; j < x.cols; ++j) {
        const unsigned bit = 1u << j;
        switch (x.x[row + static_cast<R_xlen_t>(j) * x.rows]) {
          case 1: g.hom1 |= bit; break;
          case 2: g.hom2 |= bit; break;
          case 3: g.het |= bit; break;
          default: break;
        }
      }
      return g;
    };
    for (int i = 0; i < c.rows; ++i) {
      fams[i].child = masks(c, i);
      fams[i].mother_present = mp[i] != 0;
      fams[i].father_present = fp[i] != 0;
      if (fams[i].mother_present) fams[i].mother = masks(m, i);
      if (fams[i].father_present) fams[i].father = masks(f, i);
    }
    std::unique_ptr<StateTable> owned(new StateTable);
    list_states(fams, c.cols, &interrupt_pending, *owned);
    table = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(states_result, table, delete_states, table);
}

KORVESSA_EXPORT SEXP kv_trio_rr_loglik(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                       SEXP hap_cat, SEXP p, SEXP lc, SEXP lm, SEXP gradient,
                                       SEXP threads) {
  if (TYPEOF(p) != REALSXP || Rf_xlength(p) > 2147483647)
    korvessa::stop_input("p", "'p' must be a double vector.");
  const int hap_ct = static_cast<int>(Rf_xlength(p));
  if (TYPEOF(lc) != REALSXP || TYPEOF(lm) != REALSXP)
    korvessa::stop_input("lc", "'lc' and 'lm' must be double matrices.");
  const R_xlen_t kk = Rf_xlength(lc);
  const int K = static_cast<int>(std::lround(std::sqrt(static_cast<double>(kk))));
  if (K < 1 || static_cast<R_xlen_t>(K) * K != kk || Rf_xlength(lm) != kk || K > 4096)
    korvessa::stop_input("lc", "'lc' and 'lm' must be square matrices of the same size.");
  for (R_xlen_t i = 0; i < kk; ++i)
    if (!std::isfinite(REAL(lc)[i]) || !std::isfinite(REAL(lm)[i]))
      korvessa::stop_input("lc", "'lc' and 'lm' must be finite (element %ld is not).",
                           static_cast<long>(i) + 1);
  for (int h = 0; h < hap_ct; ++h)
    if (!std::isfinite(REAL(p)[h]) || REAL(p)[h] < 0)
      korvessa::stop_input("p", "'p'[%d] must be a finite number, not negative.", h + 1);
  const StateView s = check_states(fam_start, mt, mu, ft, fu, hap_ct);
  const int* cat = check_ints(hap_cat, "hap_cat", hap_ct, 0, K - 1);
  const bool want = check_flag(gradient, "gradient");
  const double thread_ct = check_whole(threads, "threads", 1, 1024);
  ModelPoint point;
  point.cat_ct = K;
  point.hap_cat = cat;
  point.p = REAL(p);
  point.lc = REAL(lc);
  point.lm = REAL(lm);
  ErrorText err;
  err.clear();
  LoglikJob* job = nullptr;
  guarded(nullptr, err, [&] {
    std::unique_ptr<LoglikJob> owned(new LoglikJob);
    owned->cat_ct = K;
    owned->gradient = want;
    loglik(s, point, want, owned->r, static_cast<int>(thread_ct));
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(loglik_result, job, delete_loglik, job);
}

KORVESSA_EXPORT SEXP kv_trio_rr_null_em(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                        SEXP hap_ct, SEXP tol, SEXP max_iter) {
  const double h = check_whole(hap_ct, "hap_ct", 0, 2147483647.0);
  const double t = check_number(tol, "tol");
  if (t < 0) korvessa::stop_input("tol", "'tol' must not be negative.");
  const double it = check_whole(max_iter, "max_iter", 1, 2147483647.0);
  const StateView s = check_states(fam_start, mt, mu, ft, fu, static_cast<int>(h));
  ErrorText err;
  err.clear();
  NullFit* fit = nullptr;
  guarded(nullptr, err, [&] {
    std::unique_ptr<NullFit> owned(new NullFit);
    null_em(s, t, static_cast<int>(it), &interrupt_pending, *owned);
    fit = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(null_result, fit, delete_null, fit);
}

KORVESSA_EXPORT SEXP kv_trio_rr_fit(SEXP blocks, SEXP hap_cat, SEXP p_start, SEXP xc, SEXP xm,
                                    SEXP theta_start, SEXP settings) {
  const Design design = check_design(xc, xm);
  const int K = design.K, n_c = design.n_c, n_m = design.n_m;
  const int hap_ct = check_hap_cat_length(hap_cat);
  const int* cat = check_ints(hap_cat, "hap_cat", hap_ct, 0, K - 1);
  check_theta_start(theta_start, n_c + n_m);
  const FitSettings fs = check_fit_settings(settings, true);
  const int B = check_blocks_and_starts(blocks, "state lists", p_start, hap_ct);
  // The states are checked here once (no C++ object is alive yet); the fit
  // reads them unchecked.
  for (int b = 0; b < B; ++b) {
    SEXP st = VECTOR_ELT(blocks, b);
    if (TYPEOF(st) != VECSXP)
      korvessa::stop_input("blocks", "'blocks'[[%d]] must be a list of states.", b + 1);
    check_states(list_element(st, "fam_start"), list_element(st, "mt"), list_element(st, "mu"),
                 list_element(st, "ft"), list_element(st, "fu"), hap_ct);
  }
  ErrorText err;
  err.clear();
  FitJob* job = nullptr;
  guarded(nullptr, err, [&] {
    FitModel model;
    model.cat_ct = K;
    model.hap_ct = hap_ct;
    model.hap_cat = cat;
    model.xc = REAL(xc);
    model.xc_cols = n_c;
    model.xm = REAL(xm);
    model.xm_cols = n_m;
    model.tol = fs.tol;
    model.max_iter = fs.max_iter;
    model.threads = fs.threads;
    model.hessian_kind = fs.hessian;
    std::vector<std::vector<double>> p0(B);
    for (int b = 0; b < B; ++b) {
      const double* pb = REAL(VECTOR_ELT(p_start, b));
      double total = 0;
      for (int h = 0; h < hap_ct; ++h) total += pb[h];
      p0[b].resize(hap_ct);
      for (int h = 0; h < hap_ct; ++h) p0[b][h] = pb[h] / total;
    }
    std::vector<StateView> views(B);
    for (int b = 0; b < B; ++b) {
      SEXP st = VECTOR_ELT(blocks, b);
      views[b] = state_view(list_element(st, "fam_start"), list_element(st, "mt"),
                            list_element(st, "mu"), list_element(st, "ft"),
                            list_element(st, "fu"), hap_ct);
    }
    std::vector<double> theta0(REAL(theta_start), REAL(theta_start) + n_c + n_m);
    std::unique_ptr<FitJob> owned(new FitJob);
    owned->theta_ct = n_c + n_m;
    owned->hessian = model.hessian_kind != 0;
    fit_model(views, p0, theta0, model, &interrupt_pending, owned->r);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(fit_result, job, delete_fit, job);
}

KORVESSA_EXPORT SEXP kv_trio_rr_keep_haplotypes(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft,
                                                SEXP fu, SEXP keep) {
  if (TYPEOF(keep) != LGLSXP || Rf_xlength(keep) > 2147483647)
    korvessa::stop_input("keep", "'keep' must be a logical vector.");
  const int hap_ct = static_cast<int>(Rf_xlength(keep));
  const int* k = check_flags(keep, "keep", hap_ct);
  const StateView s = check_states(fam_start, mt, mu, ft, fu, hap_ct);
  ErrorText err;
  err.clear();
  KeptStates* kept = nullptr;
  guarded(nullptr, err, [&] {
    std::vector<char> flags(k, k + hap_ct);
    std::unique_ptr<KeptStates> owned(new KeptStates);
    keep_haplotypes(s, flags, *owned);
    kept = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(kept_result, kept, delete_kept, kept);
}

KORVESSA_EXPORT SEXP kv_trio_rr_null_em_above(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                              SEXP hap_ct, SEXP min_freq, SEXP tol,
                                              SEXP max_iter) {
  const double h = check_number(hap_ct, "hap_ct");
  if (h < 0 || h > 2147483647.0 || h != std::floor(h))
    korvessa::stop_input("hap_ct", "'hap_ct' must be a whole number, not negative.");
  const double lo = check_number(min_freq, "min_freq");
  if (!(lo >= 0 && lo <= 1)) korvessa::stop_input("min_freq", "'min_freq' must be in [0, 1].");
  const double t = check_number(tol, "tol");
  if (t < 0) korvessa::stop_input("tol", "'tol' must not be negative.");
  const double it = check_number(max_iter, "max_iter");
  if (it < 1 || it > 2147483647.0 || it != std::floor(it))
    korvessa::stop_input("max_iter", "'max_iter' must be a whole number of at least 1.");
  const StateView s = check_states(fam_start, mt, mu, ft, fu, static_cast<int>(h));
  ErrorText err;
  err.clear();
  NullAboveJob* job = nullptr;
  guarded(nullptr, err, [&] {
    std::unique_ptr<NullAboveJob> owned(new NullAboveJob);
    null_em_above(s, lo, t, static_cast<int>(it), &interrupt_pending, owned->r);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(null_above_result, job, delete_null_above, job);
}

KORVESSA_EXPORT SEXP kv_trio_rr_fit_models(SEXP states, SEXP hap_cat, SEXP p_start,
                                           SEXP theta_start, SEXP models, SEXP settings) {
  if (TYPEOF(models) != VECSXP || Rf_xlength(models) < 1 || Rf_xlength(models) > 64)
    korvessa::stop_input("models", "'models' must be a list of 1 to 64 models.");
  const int M = static_cast<int>(Rf_xlength(models));
  std::vector<Design> designs(M);
  std::vector<int> hessian(M);
  for (int m = 0; m < M; ++m) {
    SEXP mod = VECTOR_ELT(models, m);
    if (TYPEOF(mod) != VECSXP)
      korvessa::stop_input("models", "'models'[[%d]] must be a list (xc, xm, start_map, hessian).",
               m + 1);
    designs[m] = check_design(list_element(mod, "xc"), list_element(mod, "xm"));
    if (designs[m].K != designs[0].K)
      korvessa::stop_input("models", "'models'[[%d]] has %d categories, the first model %d.", m + 1,
               designs[m].K, designs[0].K);
    const double kind = check_number(list_element(mod, "hessian"), "hessian");
    if (kind != 0 && kind != 1 && kind != 2)
      korvessa::stop_input("models", "'models'[[%d]]$hessian must be 0, 1 or 2.", m + 1);
    hessian[m] = static_cast<int>(kind);
  }
  const int K = designs[0].K;
  const int n_first = designs[0].n_c + designs[0].n_m;
  for (int m = 1; m < M; ++m) {
    SEXP map = list_element(VECTOR_ELT(models, m), "start_map");
    SEXP dim = Rf_getAttrib(map, R_DimSymbol);
    const int n = designs[m].n_c + designs[m].n_m;
    if (TYPEOF(map) != REALSXP || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2 ||
        INTEGER(dim)[0] != n || INTEGER(dim)[1] != n_first)
      korvessa::stop_input("models", "'models'[[%d]]$start_map must be a %d x %d double matrix.",
               m + 1, n, n_first);
    for (R_xlen_t i = 0; i < Rf_xlength(map); ++i)
      if (!std::isfinite(REAL(map)[i]))
        korvessa::stop_input("models", "'models'[[%d]]$start_map must be finite.", m + 1);
  }
  const int hap_ct = check_hap_cat_length(hap_cat);
  const int* cat = check_ints(hap_cat, "hap_cat", hap_ct, 0, K - 1);
  check_theta_start(theta_start, n_first);
  const FitSettings fs = check_fit_settings(settings, false);
  if (TYPEOF(p_start) != REALSXP || Rf_xlength(p_start) != hap_ct)
    korvessa::stop_input("p_start", "'p_start' must be a double vector of length %d.", hap_ct);
  double total = 0;
  for (int h = 0; h < hap_ct; ++h) {
    const double v = REAL(p_start)[h];
    if (!std::isfinite(v) || v < 0)
      korvessa::stop_input("p_start", "'p_start'[%d] must be a finite number, not negative.", h + 1);
    total += v;
  }
  if (!(total > 0)) korvessa::stop_input("p_start", "'p_start' is all 0.");
  if (TYPEOF(states) != VECSXP)
    korvessa::stop_input("states", "'states' must be a list of states.");
  SEXP sf = list_element(states, "fam_start"), smt = list_element(states, "mt"),
       smu = list_element(states, "mu"), sft = list_element(states, "ft"),
       sfu = list_element(states, "fu");
  // checked once, for every model (no C++ object is alive yet)
  const StateView view = check_states(sf, smt, smu, sft, sfu, hap_ct);
  ErrorText err;
  err.clear();
  FitModelsJob* job = nullptr;
  guarded(nullptr, err, [&] {
    std::vector<FitModel> fits(M);
    std::vector<std::vector<double>> maps(M);
    for (int m = 0; m < M; ++m) {
      SEXP mod = VECTOR_ELT(models, m);
      FitModel& f = fits[m];
      f.cat_ct = K;
      f.hap_ct = hap_ct;
      f.hap_cat = cat;
      f.xc = REAL(list_element(mod, "xc"));
      f.xc_cols = designs[m].n_c;
      f.xm = REAL(list_element(mod, "xm"));
      f.xm_cols = designs[m].n_m;
      f.tol = fs.tol;
      f.max_iter = fs.max_iter;
      f.threads = fs.threads;
      f.hessian_kind = hessian[m];
      if (m > 0) {
        SEXP map = list_element(mod, "start_map");
        maps[m].assign(REAL(map), REAL(map) + Rf_xlength(map));
      }
    }
    std::vector<double> p0(hap_ct);
    for (int h = 0; h < hap_ct; ++h) p0[h] = REAL(p_start)[h] / total;
    std::vector<double> theta0(REAL(theta_start), REAL(theta_start) + n_first);
    std::unique_ptr<FitModelsJob> owned(new FitModelsJob);
    for (int m = 0; m < M; ++m) {
      owned->theta_ct.push_back(designs[m].n_c + designs[m].n_m);
      owned->hessian.push_back(hessian[m]);
    }
    fit_models(view, p0, theta0, fits, maps, &interrupt_pending, owned->r);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(fit_models_result, job, delete_fit_models, job);
}
