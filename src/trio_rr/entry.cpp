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
// Every length and index is checked before the engine runs; errors name the
// argument and the element (from 1).
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <memory>

#include "trio_rr/trio_rr.h"
#include "util/rglue.h"
#include "util/rvalues.h"
#include "util/rcheck.h"

namespace korvessa::trio_rr {
namespace {

const char* const kStatesEntry = "kv_trio_rr_states";
const char* const kLoglikEntry = "kv_trio_rr_loglik";
const char* const kNullEntry = "kv_trio_rr_null_em";

// ---- argument checks (plain frames: they raise) --------------------------------

struct CodeRows {
  const int* x = nullptr;
  int rows = 0, cols = 0;
};

CodeRows check_codes(SEXP m, const char* name, const char* entry) {
  if (TYPEOF(m) != INTSXP)
    Rf_error("Error in %s: '%s' must be an integer matrix (it is of type %s).", entry, name,
             Rf_type2char(TYPEOF(m)));
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_length(dim) != 2)
    Rf_error("Error in %s: '%s' must be a matrix (families in rows, SNPs in columns).", entry,
             name);
  CodeRows c;
  c.x = INTEGER(m);
  c.rows = INTEGER(dim)[0];
  c.cols = INTEGER(dim)[1];
  if (c.cols < 1 || c.cols > kMaxSnps)
    Rf_error("Error in %s: '%s' has %d SNP columns; 1 to %d are supported.", entry, name, c.cols,
             kMaxSnps);
  const R_xlen_t n = static_cast<R_xlen_t>(c.rows) * c.cols;
  for (R_xlen_t i = 0; i < n; ++i)
    if (c.x[i] == NA_INTEGER || c.x[i] < 0 || c.x[i] > 3)
      Rf_error("Error in %s: %s[%d, %d] is not a genotype code 0..3.", entry, name,
               static_cast<int>(i % c.rows) + 1, static_cast<int>(i / c.rows) + 1);
  return c;
}

const int* check_flags(SEXP v, const char* name, int n, const char* entry) {
  if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != n)
    Rf_error("Error in %s: '%s' must be a logical vector of length %d.", entry, name, n);
  const int* x = LOGICAL(v);
  for (int i = 0; i < n; ++i)
    if (x[i] == NA_LOGICAL) Rf_error("Error in %s: '%s'[%d] is NA.", entry, name, i + 1);
  return x;
}

const int* check_ints(SEXP v, const char* name, R_xlen_t n, int lo, int hi, const char* entry) {
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) != n)
    Rf_error("Error in %s: '%s' must be an integer vector of length %ld.", entry, name,
             static_cast<long>(n));
  const int* x = INTEGER(v);
  for (R_xlen_t i = 0; i < n; ++i)
    if (x[i] == NA_INTEGER || x[i] < lo || x[i] > hi)
      Rf_error("Error in %s: '%s'[%ld] is outside %d..%d.", entry, name,
               static_cast<long>(i) + 1, lo, hi);
  return x;
}

// The state vectors, checked against each other and a haplotype count.
StateView check_states(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu, int hap_ct,
                       const char* entry) {
  if (TYPEOF(fam_start) != INTSXP || Rf_xlength(fam_start) < 1 ||
      Rf_xlength(fam_start) > 2147483647)
    Rf_error("Error in %s: 'fam_start' must be a non-empty integer vector.", entry);
  if (TYPEOF(mt) != INTSXP || Rf_xlength(mt) > kMaxStates)
    Rf_error("Error in %s: 'mt' must be an integer vector of at most %ld states.", entry,
             kMaxStates);
  const R_xlen_t n = Rf_xlength(mt);
  StateView s;
  s.fam_ct = static_cast<int>(Rf_xlength(fam_start) - 1);
  s.hap_ct = hap_ct;
  s.fam_start = INTEGER(fam_start);
  if (s.fam_start[0] != 0 || s.fam_start[s.fam_ct] != n)
    Rf_error("Error in %s: 'fam_start' must run from 0 to the number of states (%ld).", entry,
             static_cast<long>(n));
  for (int f = 0; f < s.fam_ct; ++f)
    if (s.fam_start[f + 1] == NA_INTEGER || s.fam_start[f + 1] < s.fam_start[f])
      Rf_error("Error in %s: 'fam_start'[%d] is smaller than the element before it.", entry,
               f + 2);
  s.mt = check_ints(mt, "mt", n, 0, hap_ct - 1, entry);
  s.mu = check_ints(mu, "mu", n, -1, hap_ct - 1, entry);
  s.ft = check_ints(ft, "ft", n, 0, hap_ct - 1, entry);
  s.fu = check_ints(fu, "fu", n, -1, hap_ct - 1, entry);
  return s;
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

}  // namespace
}  // namespace korvessa::trio_rr

using namespace korvessa;
using namespace korvessa::trio_rr;

KORVESSA_EXPORT SEXP kv_trio_rr_states(SEXP child, SEXP mother, SEXP father, SEXP mother_present,
                                       SEXP father_present) {
  const char* entry = kStatesEntry;
  const CodeRows c = check_codes(child, "child", entry);
  const CodeRows m = check_codes(mother, "mother", entry);
  const CodeRows f = check_codes(father, "father", entry);
  if (m.rows != c.rows || f.rows != c.rows || m.cols != c.cols || f.cols != c.cols)
    Rf_error("Error in %s: 'child', 'mother' and 'father' must have the same dimensions.",
             entry);
  const int* mp = check_flags(mother_present, "mother_present", c.rows, entry);
  const int* fp = check_flags(father_present, "father_present", c.rows, entry);
  ErrorText err;
  err.clear();
  StateTable* table = nullptr;
  guarded(entry, err, [&] {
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
  if (err.is_set) korvessa_raise(err);
  return R_ExecWithCleanup(states_result, table, delete_states, table);
}

KORVESSA_EXPORT SEXP kv_trio_rr_loglik(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                       SEXP hap_cat, SEXP p, SEXP lc, SEXP lm, SEXP gradient,
                                       SEXP threads) {
  const char* entry = kLoglikEntry;
  if (TYPEOF(p) != REALSXP || Rf_xlength(p) > 2147483647)
    Rf_error("Error in %s: 'p' must be a double vector.", entry);
  const int hap_ct = static_cast<int>(Rf_xlength(p));
  if (TYPEOF(lc) != REALSXP || TYPEOF(lm) != REALSXP)
    Rf_error("Error in %s: 'lc' and 'lm' must be double matrices.", entry);
  const R_xlen_t kk = Rf_xlength(lc);
  const int K = static_cast<int>(std::lround(std::sqrt(static_cast<double>(kk))));
  if (K < 1 || static_cast<R_xlen_t>(K) * K != kk || Rf_xlength(lm) != kk || K > 4096)
    Rf_error("Error in %s: 'lc' and 'lm' must be square matrices of the same size.", entry);
  for (R_xlen_t i = 0; i < kk; ++i)
    if (!std::isfinite(REAL(lc)[i]) || !std::isfinite(REAL(lm)[i]))
      Rf_error("Error in %s: 'lc' and 'lm' must be finite (element %ld is not).", entry,
               static_cast<long>(i) + 1);
  for (int h = 0; h < hap_ct; ++h)
    if (!std::isfinite(REAL(p)[h]) || REAL(p)[h] < 0)
      Rf_error("Error in %s: 'p'[%d] must be a finite number, not negative.", entry, h + 1);
  const StateView s = check_states(fam_start, mt, mu, ft, fu, hap_ct, entry);
  const int* cat = check_ints(hap_cat, "hap_cat", hap_ct, 0, K - 1, entry);
  if (TYPEOF(gradient) != LGLSXP || Rf_xlength(gradient) != 1 ||
      LOGICAL(gradient)[0] == NA_LOGICAL)
    Rf_error("Error in %s: 'gradient' must be TRUE or FALSE.", entry);
  const double thread_ct = check_number(threads, "threads", entry);
  if (thread_ct < 1 || thread_ct > 1024 || thread_ct != std::floor(thread_ct))
    Rf_error("Error in %s: 'threads' must be a whole number from 1 to 1024.", entry);
  ModelPoint point;
  point.cat_ct = K;
  point.hap_cat = cat;
  point.p = REAL(p);
  point.lc = REAL(lc);
  point.lm = REAL(lm);
  const bool want = LOGICAL(gradient)[0] != 0;
  ErrorText err;
  err.clear();
  LoglikJob* job = nullptr;
  guarded(entry, err, [&] {
    std::unique_ptr<LoglikJob> owned(new LoglikJob);
    owned->cat_ct = K;
    owned->gradient = want;
    loglik(s, point, want, owned->r, static_cast<int>(thread_ct));
    job = owned.release();
  });
  if (err.is_set) korvessa_raise(err);
  return R_ExecWithCleanup(loglik_result, job, delete_loglik, job);
}

KORVESSA_EXPORT SEXP kv_trio_rr_null_em(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                        SEXP hap_ct, SEXP tol, SEXP max_iter) {
  const char* entry = kNullEntry;
  const double h = check_number(hap_ct, "hap_ct", entry);
  if (h < 0 || h > 2147483647.0 || h != std::floor(h))
    Rf_error("Error in %s: 'hap_ct' must be a whole number, not negative.", entry);
  const double t = check_number(tol, "tol", entry);
  if (t < 0) Rf_error("Error in %s: 'tol' must not be negative.", entry);
  const double it = check_number(max_iter, "max_iter", entry);
  if (it < 1 || it > 2147483647.0 || it != std::floor(it))
    Rf_error("Error in %s: 'max_iter' must be a whole number of at least 1.", entry);
  const StateView s = check_states(fam_start, mt, mu, ft, fu, static_cast<int>(h), entry);
  ErrorText err;
  err.clear();
  NullFit* fit = nullptr;
  guarded(entry, err, [&] {
    std::unique_ptr<NullFit> owned(new NullFit);
    null_em(s, t, static_cast<int>(it), &interrupt_pending, *owned);
    fit = owned.release();
  });
  if (err.is_set) korvessa_raise(err);
  return R_ExecWithCleanup(null_result, fit, delete_null, fit);
}
