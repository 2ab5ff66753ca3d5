// The .Call entry of the X-linked triad model.
//
// kv_trio_rr_x_fit(blocks, hap_cat, p_start, xc, xm, xs, theta_start, settings)
//   blocks       list of B >= 1 blocks, each list(daughters, sons) of state
//                lists (fam_start, mt, mu, ft, fu by name, as
//                kv_trio_rr_states() returns them; `ft` the father's
//                haplotype, never -1), each block with frequencies of its own
//   hap_cat      integer, one per haplotype: its category, 0 .. K - 1
//   p_start      list of B double vectors, one per haplotype: the starting
//                frequencies, finite, >= 0, not all 0
//   xc, xm       double matrices with K^2 rows: a daughter's and the
//                mother's log relative risks of the category cells
//                (column-major) per effect
//   xs           double matrix, K x (ncol(xc) + ncol(xm)): a son's log
//                relative risk of each category per effect
//   theta_start  double, ncol(xc) + ncol(xm): the starting effects
//   settings     double c(tol, max_iter, threads, hessian): hessian 1 for
//                the covariance of theta, 2 for it with the Hessian by
//                differences of the gradient (for checks), 0 for none
// Returns list(loglik, theta, p (list of B), vcov (NULL without hessian;
// NaN where the information is singular), converged, evaluations).
//
// Every length and index is checked before the engine runs; errors name the
// argument and the element (from 1).
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "trio_rr/fit_args.h"
#include "trio_rr/xlinked.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::trio_rr {
namespace {


SEXP element(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(x, i);
  return R_NilValue;
}

void check_index(SEXP v, const char* block, const char* name, R_xlen_t n, int lo, int hi) {
  if (TYPEOF(v) != INTSXP || Rf_xlength(v) != n)
    korvessa::stop_engine("%s '%s' must be an integer vector of length %ld.", block,
             name, static_cast<long>(n));
  const int* x = INTEGER(v);
  for (R_xlen_t i = 0; i < n; ++i)
    if (x[i] == NA_INTEGER || x[i] < lo || x[i] > hi)
      korvessa::stop_engine("%s '%s'[%ld] is outside %d..%d.", block, name,
               static_cast<long>(i) + 1, lo, hi);
}

// Raises unless `st` is a state list over hap_ct haplotypes.
void check_states(SEXP st, const char* block, int hap_ct) {
  if (TYPEOF(st) != VECSXP) korvessa::stop_engine("%s must be a list of states.", block);
  SEXP fs = element(st, "fam_start"), mt = element(st, "mt");
  if (TYPEOF(fs) != INTSXP || Rf_xlength(fs) < 1 || Rf_xlength(fs) > 2147483647)
    korvessa::stop_input("fam_start", "%s 'fam_start' must be a non-empty integer vector.", block);
  if (TYPEOF(mt) != INTSXP || Rf_xlength(mt) > kMaxStates)
    korvessa::stop_input("mt", "%s 'mt' must be an integer vector of at most %ld states.",
             block, kMaxStates);
  const R_xlen_t n = Rf_xlength(mt);
  const int fam_ct = static_cast<int>(Rf_xlength(fs) - 1);
  const int* start = INTEGER(fs);
  if (start[0] != 0 || start[fam_ct] != n)
    korvessa::stop_input("fam_start", "%s 'fam_start' must run from 0 to the number of states (%ld).", block, static_cast<long>(n));
  for (int f = 0; f < fam_ct; ++f)
    if (start[f + 1] == NA_INTEGER || start[f + 1] < start[f])
      korvessa::stop_input("fam_start", "%s 'fam_start'[%d] is smaller than the element before it.",
               block, f + 2);
  check_index(mt, block, "mt", n, 0, hap_ct - 1);
  check_index(element(st, "mu"), block, "mu", n, -1, hap_ct - 1);
  check_index(element(st, "ft"), block, "ft", n, 0, hap_ct - 1);
  check_index(element(st, "fu"), block, "fu", n, -1, hap_ct - 1);
}

StateView view(SEXP st, int hap_ct) {
  StateView s;
  SEXP fs = element(st, "fam_start");
  s.fam_ct = static_cast<int>(Rf_xlength(fs) - 1);
  s.hap_ct = hap_ct;
  s.fam_start = INTEGER(fs);
  s.mt = INTEGER(element(st, "mt"));
  s.mu = INTEGER(element(st, "mu"));
  s.ft = INTEGER(element(st, "ft"));
  s.fu = INTEGER(element(st, "fu"));
  return s;
}

SEXP real_vector(const std::vector<double>& v) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), REAL(out));
  return out;
}

struct XFitJob {
  FitResult r;
  int theta_ct = 0;
  bool hessian = false;
};
SEXP x_fit_result(void* data) {
  const XFitJob& j = *static_cast<XFitJob*>(data);
  const char* names[] = {"loglik", "theta", "p", "vcov", "converged", "evaluations"};
  SEXP out = Rf_protect(named_list(6, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(j.r.loglik));
  SET_VECTOR_ELT(out, 1, real_vector(j.r.theta));
  SEXP p = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(j.r.p.size()));
  SET_VECTOR_ELT(out, 2, p);
  for (size_t b = 0; b < j.r.p.size(); ++b)
    SET_VECTOR_ELT(p, static_cast<R_xlen_t>(b), real_vector(j.r.p[b]));
  if (j.hessian && j.theta_ct > 0) {
    SEXP v = Rf_allocMatrix(REALSXP, j.theta_ct, j.theta_ct);
    SET_VECTOR_ELT(out, 3, v);
    std::copy(j.r.vcov.begin(), j.r.vcov.end(), REAL(v));
  }
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(j.r.converged));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(static_cast<double>(j.r.evaluations)));
  Rf_unprotect(1);
  return out;
}
void delete_x_fit(void* data) { delete static_cast<XFitJob*>(data); }

// The column count of a finite double matrix with `rows` rows.
int check_design(SEXP x, const char* name, int rows) {
  SEXP d = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(d) != INTSXP || Rf_length(d) != 2 || INTEGER(d)[0] != rows)
    korvessa::stop_engine("'%s' must be a double matrix with %d rows.", name, rows);
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
    if (!std::isfinite(REAL(x)[i])) korvessa::stop_engine("'%s' must be finite.", name);
  return INTEGER(d)[1];
}

}  // namespace
}  // namespace korvessa::trio_rr

using namespace korvessa;
using namespace korvessa::trio_rr;

KORVESSA_EXPORT SEXP kv_trio_rr_x_fit(SEXP blocks, SEXP hap_cat, SEXP p_start, SEXP xc, SEXP xm,
                                      SEXP xs, SEXP theta_start, SEXP settings) {
  SEXP ds = Rf_getAttrib(xs, R_DimSymbol);
  if (TYPEOF(ds) != INTSXP || Rf_length(ds) != 2 || INTEGER(ds)[0] < 1 || INTEGER(ds)[0] > 4096)
    korvessa::stop_input("xs", "'xs' must be a matrix with one row per category (1 to 4096).");
  const int K = INTEGER(ds)[0];
  const int n_c = check_design(xc, "xc", K * K);
  const int n_m = check_design(xm, "xm", K * K);
  if (check_design(xs, "xs", K) != n_c + n_m)
    korvessa::stop_input("xs", "'xs' must have ncol(xc) + ncol(xm) = %d columns.", n_c + n_m);
  const int hap_ct = check_hap_cat_length(hap_cat);
  check_index(hap_cat, "the", "hap_cat", hap_ct, 0, K - 1);
  check_theta_start(theta_start, n_c + n_m);
  const FitSettings fs = check_fit_settings(settings, true);
  const int B = check_blocks_and_starts(blocks, "blocks", p_start, hap_ct);
  for (int b = 0; b < B; ++b) {
    SEXP blk = VECTOR_ELT(blocks, b);
    if (TYPEOF(blk) != VECSXP)
      korvessa::stop_input("blocks", "'blocks'[[%d]] must be list(daughters, sons).", b + 1);
    check_states(element(blk, "daughters"), "the daughters' states", hap_ct);
    check_states(element(blk, "sons"), "the sons' states", hap_ct);
  }
  ErrorText err;
  err.clear();
  XFitJob* job = nullptr;
  guarded(nullptr, err, [&] {
    XModel model;
    model.cat_ct = K;
    model.hap_ct = hap_ct;
    model.hap_cat = INTEGER(hap_cat);
    model.xc = REAL(xc);
    model.xc_cols = n_c;
    model.xm = REAL(xm);
    model.xm_cols = n_m;
    model.xs = REAL(xs);
    model.tol = fs.tol;
    model.max_iter = fs.max_iter;
    model.threads = fs.threads;
    model.hessian = fs.hessian != 0;
    model.difference_hessian = fs.hessian == 2;
    std::vector<std::vector<double>> p0(B);
    std::vector<XBlock> views(B);
    for (int b = 0; b < B; ++b) {
      const double* pb = REAL(VECTOR_ELT(p_start, b));
      double total = 0;
      for (int h = 0; h < hap_ct; ++h) total += pb[h];
      p0[b].resize(hap_ct);
      for (int h = 0; h < hap_ct; ++h) p0[b][h] = pb[h] / total;
      SEXP blk = VECTOR_ELT(blocks, b);
      views[b].daughters = view(element(blk, "daughters"), hap_ct);
      views[b].sons = view(element(blk, "sons"), hap_ct);
    }
    std::vector<double> theta0(REAL(theta_start), REAL(theta_start) + n_c + n_m);
    std::unique_ptr<XFitJob> owned(new XFitJob);
    owned->theta_ct = n_c + n_m;
    owned->hessian = model.hessian;
    fit_x_model(views, p0, theta0, model, &interrupt_pending, owned->r);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(x_fit_result, job, delete_x_fit, job);
}
