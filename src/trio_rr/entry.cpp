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
// kv_trio_rr_fit_analysis(states, code, snp_ct, min_freq, reference, model, strata, settings)
//   states       one state list (fam_start, mt, mu, ft, fu by name): the
//                families used, over the haplotypes of `code`
//   code         integer, one per haplotype: its code
//   snp_ct       the SNPs of the codes, 1 to 31
//   min_freq     in [0, 1]: the threshold of the categories
//   reference    NULL for the most frequent haplotype as the base, or an
//                integer vector (0-based haplotypes) that a named
//                reference matches
//   model        logical c(maternal, poo, mult)
//   strata       NULL, or integer, one per family: its stratum 1 .. S, with
//                the count S as attribute "levels"
//   settings     double c(tol, max_iter, threads)
// Returns list(null, categories, fitted, models, strata): the model without
// effects as kv_trio_rr_null_em_above returns it (without states); the
// categories (common, the 0-based haplotypes of the categories in order,
// hap_cat, base from 1, pool_own, none_common, reference_missing); fitted,
// FALSE when the call stopped at the categories (no family left, or the
// named reference not among them); models, one list(fit, role, terms) per
// model: the fit as kv_trio_rr_fit returns it, the role ("model", "child",
// "maternal", "mult_vs_free") and the design as kv_trio_rr_design returns
// it; strata, NULL or list(obs, fits, joint): the families with states of
// each stratum, the fit in each (with vcov) and the joint fit.
//
// kv_trio_rr_categories(p, code, snp_ct, min_freq, reference)
// Returns the categories alone, as above, from the frequencies p.
//
// kv_trio_rr_design(cat_ct, base, flags)
//   base         the base category, from 1
//   flags        logical c(child, maternal, poo, mult)
// Returns list(xc, xm, effect, category, mother): the design matrices and,
// per term, its effect (0 child_single, 1 child_maternal_origin, 2
// child_paternal_origin, 3 child_double, 4 maternal_single, 5
// maternal_double), category (from 1) and side.
//
// Every length and index is checked before the engine runs; errors name the
// argument and the element (from 1).
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>

#include "trio_rr/trio_rr.h"
#include "trio_rr/fit_args.h"
#include "trio_rr/fit_list.h"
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
  return check_state_vectors(fam_start, mt, mu, ft, fu, hap_ct);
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
//
// Every entry owns its result the same way: the engine fills a job inside
// `guarded`, then R_ExecWithCleanup builds the R value from the job
// (Job::value) and deletes the job however the build ends.

template <class Job, class Compute>
SEXP run_job(Compute&& compute) {
  ErrorText err;
  err.clear();
  Job* job = nullptr;
  guarded(nullptr, err, [&] {
    std::unique_ptr<Job> owned(new Job);
    compute(*owned);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup([](void* data) { return static_cast<const Job*>(data)->value(); }, job,
                           [](void* data) { delete static_cast<Job*>(data); }, job);
}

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

SEXP real_matrix(const std::vector<double>& v, int rows, int cols) {
  SEXP out = Rf_allocMatrix(REALSXP, rows, cols);
  std::copy(v.begin(), v.end(), REAL(out));
  return out;
}

SEXP flag_vector(const std::vector<char>& v) {
  SEXP out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) LOGICAL(out)[i] = v[i] != 0;
  return out;
}

struct StatesJob {
  StateTable t;
  SEXP value() const {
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
};

struct LoglikJob {
  LoglikResult r;
  int cat_ct = 0;
  bool gradient = false;
  SEXP value() const {
    const char* names[] = {"loglik", "family_loglik", "grad_p", "grad_lc", "grad_lm"};
    SEXP out = Rf_protect(named_list(5, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(r.loglik));
    SET_VECTOR_ELT(out, 1, real_vector(r.family_loglik));
    if (gradient) {
      SET_VECTOR_ELT(out, 2, real_vector(r.grad_p));
      SET_VECTOR_ELT(out, 3, real_matrix(r.grad_lc, cat_ct, cat_ct));
      SET_VECTOR_ELT(out, 4, real_matrix(r.grad_lm, cat_ct, cat_ct));
    }
    Rf_unprotect(1);
    return out;
  }
};

SEXP null_list(const NullFit& fit) {
  const char* names[] = {"p", "loglik", "iterations", "converged"};
  SEXP out = Rf_protect(named_list(4, names));
  SET_VECTOR_ELT(out, 0, real_vector(fit.p));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(fit.loglik));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(fit.iterations));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(fit.converged));
  Rf_unprotect(1);
  return out;
}

struct NullJob {
  NullFit fit;
  SEXP value() const { return null_list(fit); }
};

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

// The model without effects above min_freq; `with_states` adds the kept
// states (the analysis returns no states).
SEXP null_above_list(const ThresholdNullFit& r, bool with_states) {
  const char* names[] = {"p", "loglik", "iterations", "converged", "keep", "lost", "states"};
  SEXP out = Rf_protect(named_list(with_states ? 7 : 6, names));
  SET_VECTOR_ELT(out, 0, real_vector(r.fit.p));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(r.fit.loglik));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(r.fit.iterations));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(r.fit.converged));
  if (r.dropped) {
    SET_VECTOR_ELT(out, 4, flag_vector(r.keep));
    SET_VECTOR_ELT(out, 5, flag_vector(r.lost));
    if (with_states) SET_VECTOR_ELT(out, 6, kept_list(r.states));
  }
  Rf_unprotect(1);
  return out;
}

struct NullAboveJob {
  ThresholdNullFit r;
  SEXP value() const { return null_above_list(r, true); }
};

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
  SEXP value() const { return fit_list(r, theta_ct, hessian); }
};

SEXP categories_list(const Categories& c) {
  const char* names[] = {"common", "hap_cat", "base", "pool_own", "none_common",
                         "reference_missing"};
  SEXP out = Rf_protect(named_list(6, names));
  SET_VECTOR_ELT(out, 0, int_vector(c.common));
  SET_VECTOR_ELT(out, 1, int_vector(c.hap_cat));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(c.base + 1));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(c.pool_own));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(c.none_common));
  SET_VECTOR_ELT(out, 5, Rf_ScalarLogical(c.reference_missing));
  Rf_unprotect(1);
  return out;
}

struct CategoriesJob {
  Categories c;
  SEXP value() const { return categories_list(c); }
};

SEXP design_list(const ModelDesign& d) {
  const char* names[] = {"xc", "xm", "effect", "category", "mother"};
  SEXP out = Rf_protect(named_list(5, names));
  const int kk = d.cat_ct * d.cat_ct;
  SET_VECTOR_ELT(out, 0, real_matrix(d.xc, kk, d.xc_cols));
  SET_VECTOR_ELT(out, 1, real_matrix(d.xm, kk, d.xm_cols));
  const R_xlen_t n = static_cast<R_xlen_t>(d.terms.size());
  SEXP effect = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 2, effect);
  SEXP category = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 3, category);
  SEXP mother = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(out, 4, mother);
  for (R_xlen_t i = 0; i < n; ++i) {
    INTEGER(effect)[i] = static_cast<int>(d.terms[i].effect);
    INTEGER(category)[i] = d.terms[i].category + 1;
    LOGICAL(mother)[i] = d.terms[i].mother;
  }
  Rf_unprotect(1);
  return out;
}

struct DesignJob {
  ModelDesign d;
  SEXP value() const { return design_list(d); }
};

struct AnalysisJob {
  AnalysisResult r;
  SEXP value() const {
    const char* names[] = {"null", "categories", "fitted", "models", "strata"};
    SEXP out = Rf_protect(named_list(5, names));
    SET_VECTOR_ELT(out, 0, null_above_list(r.null, false));
    SET_VECTOR_ELT(out, 1, categories_list(r.cats));
    SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(r.fitted));
    const char* roles[] = {"model", "child", "maternal", "mult_vs_free"};
    SEXP models = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(r.fits.size()));
    SET_VECTOR_ELT(out, 3, models);
    for (size_t m = 0; m < r.fits.size(); ++m) {
      const ModelDesign& d = r.designs[m];
      const int theta_ct = d.xc_cols + d.xm_cols;
      const char* fields[] = {"fit", "role", "terms"};
      SEXP one = named_list(3, fields);
      SET_VECTOR_ELT(models, static_cast<R_xlen_t>(m), one);
      SET_VECTOR_ELT(one, 0, fit_list(r.fits[m], theta_ct, r.roles[m] == ModelRole::kFull));
      SET_VECTOR_ELT(one, 1, Rf_mkString(roles[static_cast<int>(r.roles[m])]));
      SET_VECTOR_ELT(one, 2, design_list(d));
    }
    if (!r.strata.empty()) {
      const char* sn[] = {"obs", "fits", "joint"};
      SEXP strata = named_list(3, sn);
      SET_VECTOR_ELT(out, 4, strata);
      SET_VECTOR_ELT(strata, 0, int_vector(r.stratum_obs));
      const int theta_ct = r.designs[0].xc_cols + r.designs[0].xm_cols;
      SEXP fits = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(r.strata.size()));
      SET_VECTOR_ELT(strata, 1, fits);
      for (size_t s = 0; s < r.strata.size(); ++s)
        SET_VECTOR_ELT(fits, static_cast<R_xlen_t>(s), fit_list(r.strata[s], theta_ct, true));
      SET_VECTOR_ELT(strata, 2, fit_list(r.joint, theta_ct, false));
    }
    Rf_unprotect(1);
    return out;
  }
};

}  // namespace

SEXP fit_list(const FitResult& r, int theta_ct, bool hessian) {
  const char* names[] = {"loglik", "theta", "p", "vcov", "converged", "evaluations"};
  SEXP out = Rf_protect(named_list(6, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(r.loglik));
  SET_VECTOR_ELT(out, 1, real_vector(r.theta));
  SEXP p = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(r.p.size()));
  SET_VECTOR_ELT(out, 2, p);
  for (size_t b = 0; b < r.p.size(); ++b)
    SET_VECTOR_ELT(p, static_cast<R_xlen_t>(b), real_vector(r.p[b]));
  if (hessian && theta_ct > 0) SET_VECTOR_ELT(out, 3, real_matrix(r.vcov, theta_ct, theta_ct));
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(r.converged));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(static_cast<double>(r.evaluations)));
  Rf_unprotect(1);
  return out;
}

}  // namespace korvessa::trio_rr

using namespace korvessa;
using namespace korvessa::trio_rr;

namespace {

// Every family's genotypes from the code matrices (rows families, columns
// SNPs); an absent parent's row is not read.
std::vector<FamilyGenotypes> family_genotypes(const CodeRows& c, const CodeRows& m,
                                              const CodeRows& f, const int* mp, const int* fp) {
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
  return fams;
}

struct XStatesJob {
  XStateTable t;
  SEXP value() const {
    if (t.past_call_limit) return R_NilValue;
    StatesJob plain;
    plain.t = t.states;
    return plain.value();
  }
};

}  // namespace

KORVESSA_EXPORT SEXP kv_trio_rr_states(SEXP child, SEXP mother, SEXP father, SEXP mother_present,
                                       SEXP father_present) {
  const CodeRows c = check_codes(child, "child");
  const CodeRows m = check_codes(mother, "mother");
  const CodeRows f = check_codes(father, "father");
  if (m.rows != c.rows || f.rows != c.rows || m.cols != c.cols || f.cols != c.cols)
    korvessa::stop_input("child", "'child', 'mother' and 'father' must have the same dimensions.");
  const int* mp = check_flags(mother_present, "mother_present", c.rows);
  const int* fp = check_flags(father_present, "father_present", c.rows);
  return run_job<StatesJob>([&](StatesJob& job) {
    list_states(family_genotypes(c, m, f, mp, fp), c.cols, &interrupt_pending, job.t);
  });
}

// As kv_trio_rr_states() for X-linked families, `son` flagging each
// family's child; NULL when the sons of fathers with missing calls would
// take more states than a call may list.
KORVESSA_EXPORT SEXP kv_trio_rr_x_states(SEXP child, SEXP mother, SEXP father,
                                         SEXP mother_present, SEXP father_present, SEXP son) {
  const CodeRows c = check_codes(child, "child");
  const CodeRows m = check_codes(mother, "mother");
  const CodeRows f = check_codes(father, "father");
  if (m.rows != c.rows || f.rows != c.rows || m.cols != c.cols || f.cols != c.cols)
    korvessa::stop_input("child", "'child', 'mother' and 'father' must have the same dimensions.");
  const int* mp = check_flags(mother_present, "mother_present", c.rows);
  const int* fp = check_flags(father_present, "father_present", c.rows);
  const int* sp = check_flags(son, "son", c.rows);
  return run_job<XStatesJob>([&](XStatesJob& job) {
    std::vector<char> sons(sp, sp + c.rows);
    list_x_states(family_genotypes(c, m, f, mp, fp), sons, c.cols, &interrupt_pending, job.t);
  });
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
  return run_job<LoglikJob>([&](LoglikJob& job) {
    job.cat_ct = K;
    job.gradient = want;
    loglik(s, point, want, job.r, static_cast<int>(thread_ct));
  });
}

KORVESSA_EXPORT SEXP kv_trio_rr_null_em(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                        SEXP hap_ct, SEXP tol, SEXP max_iter) {
  const double h = check_whole(hap_ct, "hap_ct", 0, 2147483647.0);
  const double t = check_number(tol, "tol");
  if (t < 0) korvessa::stop_input("tol", "'tol' must not be negative.");
  const double it = check_whole(max_iter, "max_iter", 1, 2147483647.0);
  const StateView s = check_states(fam_start, mt, mu, ft, fu, static_cast<int>(h));
  return run_job<NullJob>([&](NullJob& job) {
    null_em(s, t, static_cast<int>(it), &interrupt_pending, job.fit);
  });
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
  return run_job<FitJob>([&](FitJob& job) {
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
    job.theta_ct = n_c + n_m;
    job.hessian = model.hessian_kind != 0;
    fit_model(views, p0, theta0, model, &interrupt_pending, job.r);
  });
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
  return run_job<NullAboveJob>([&](NullAboveJob& job) {
    null_em_above(s, lo, t, static_cast<int>(it), &interrupt_pending, job.r);
  });
}

KORVESSA_EXPORT SEXP kv_trio_rr_categories(SEXP p, SEXP code, SEXP snp_ct, SEXP min_freq,
                                           SEXP reference) {
  if (TYPEOF(p) != REALSXP || Rf_xlength(p) < 1 || Rf_xlength(p) > 2147483647)
    korvessa::stop_input("p", "'p' must be a non-empty double vector.");
  const int H = static_cast<int>(Rf_xlength(p));
  for (int h = 0; h < H; ++h)
    if (!std::isfinite(REAL(p)[h]) || REAL(p)[h] < 0)
      korvessa::stop_input("p", "'p'[%d] must be a finite number, not negative.", h + 1);
  const int snps = static_cast<int>(check_whole(snp_ct, "snp_ct", 1, kMaxSnps));
  const int* codes = check_ints(code, "code", H, 0, 2147483647);
  const double lo = check_number_in(min_freq, "min_freq", 0, 1);
  const bool named = reference != R_NilValue;
  const int* match = named ? check_ints(reference, "reference", -1, 0, H - 1) : nullptr;
  const R_xlen_t match_ct = named ? Rf_xlength(reference) : 0;
  return run_job<CategoriesJob>([&](CategoriesJob& job) {
    const std::vector<double> freq(REAL(p), REAL(p) + H);
    const std::vector<unsigned> hap(codes, codes + H);
    choose_categories(freq, hap.data(), snps, lo, named,
                      std::vector<int>(match, match + match_ct), job.c);
  });
}

KORVESSA_EXPORT SEXP kv_trio_rr_design(SEXP cat_ct, SEXP base, SEXP flags) {
  const int K = static_cast<int>(check_whole(cat_ct, "cat_ct", 1, 4096));
  const int b = static_cast<int>(check_whole(base, "base", 1, K));
  const int* f = check_flags(flags, "flags", 4);
  return run_job<DesignJob>([&](DesignJob& job) {
    build_design(K, b - 1, f[0] != 0, f[1] != 0, f[2] != 0, f[3] != 0, job.d);
  });
}

KORVESSA_EXPORT SEXP kv_trio_rr_fit_analysis(SEXP states, SEXP code, SEXP snp_ct, SEXP min_freq,
                                             SEXP reference, SEXP model, SEXP strata,
                                             SEXP settings) {
  if (TYPEOF(states) != VECSXP)
    korvessa::stop_input("states", "'states' must be a list of states.");
  if (TYPEOF(code) != INTSXP || Rf_xlength(code) > 2147483647)
    korvessa::stop_input("code", "'code' must be an integer vector.");
  const int H = static_cast<int>(Rf_xlength(code));
  const int* codes = check_ints(code, "code", H, 0, 2147483647);
  // checked once, for every model (no C++ object is alive yet)
  const StateView view =
      check_states(list_element(states, "fam_start"), list_element(states, "mt"),
                   list_element(states, "mu"), list_element(states, "ft"),
                   list_element(states, "fu"), H);
  const int snps = static_cast<int>(check_whole(snp_ct, "snp_ct", 1, kMaxSnps));
  const double lo = check_number_in(min_freq, "min_freq", 0, 1);
  const bool named = reference != R_NilValue;
  const int* match = named ? check_ints(reference, "reference", -1, 0, H > 0 ? H - 1 : 0) : nullptr;
  const R_xlen_t match_ct = named ? Rf_xlength(reference) : 0;
  const int* flags = check_flags(model, "model", 3);
  int stratum_ct = 0;
  const int* stratum = nullptr;
  if (strata != R_NilValue) {
    const double S = check_whole(Rf_getAttrib(strata, Rf_install("levels")), "strata", 1, 65536);
    stratum_ct = static_cast<int>(S);
    stratum = check_ints(strata, "strata", view.fam_ct, 1, stratum_ct);
  }
  const FitSettings fs = check_fit_settings(settings, false);
  return run_job<AnalysisJob>([&](AnalysisJob& job) {
    AnalysisInput in;
    in.states = view;
    std::vector<unsigned> hap(codes, codes + H);
    in.code = hap.data();
    in.snp_ct = snps;
    in.min_freq = lo;
    in.ref_named = named;
    in.ref_match.assign(match, match + match_ct);
    in.maternal = flags[0] != 0;
    in.poo = flags[1] != 0;
    in.mult = flags[2] != 0;
    std::vector<int> zero_based;
    if (stratum) {
      zero_based.assign(stratum, stratum + view.fam_ct);
      for (int& s : zero_based) --s;
      in.stratum = zero_based.data();
      in.stratum_ct = stratum_ct;
    }
    in.tol = fs.tol;
    in.max_iter = fs.max_iter;
    in.null_max_iter = std::max(fs.max_iter, 5000);
    in.threads = fs.threads;
    fit_analysis(in, &interrupt_pending, job.r);
  });
}
