// The .Call entries of the X-linked triad model.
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
// kv_trio_rr_x_fit_models(block, hap_cat, p_start, theta_start, models, settings)
//   block        one list(daughters, sons) of state lists, as above
//   hap_cat      as above
//   p_start      double, one per haplotype: the first model's start
//   theta_start  double: the first model's starting effects
//   models       list of M >= 1 lists (xc, xm, xs, start_map, hessian): the
//                designs as above, the hessian kind (0, 1, 2) and, for
//                every model after the first, start_map, a double matrix of
//                its effect count by the first model's: its start is
//                start_map %*% (the first fit's theta), from the first fit's
//                frequencies
//   settings     double c(tol, max_iter, threads)
// Returns a list of M fit results as kv_trio_rr_x_fit returns them; the
// states are checked once for every model.
//
// Every length and index is checked before the engine runs; errors name the
// argument and the element (from 1).
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "trio_rr/fit_args.h"
#include "trio_rr/fit_list.h"
#include "trio_rr/xlinked.h"
#include "util/check.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::trio_rr {
namespace {


// A block's daughters' and sons' states, checked.
XBlock check_x_block(SEXP blk, int b, int hap_ct) {
  if (TYPEOF(blk) != VECSXP)
    korvessa::stop_input("blocks", "'blocks'[[%d]] must be list(daughters, sons).", b + 1);
  XBlock out;
  out.daughters = check_state_list(state_list_element(blk, "daughters"), hap_ct,
                                   "the daughters' states");
  out.sons = check_state_list(state_list_element(blk, "sons"), hap_ct, "the sons' states");
  return out;
}

// The view of a block that check_x_block() passed (it raises nothing).
XBlock x_block_view(SEXP blk, int hap_ct) {
  XBlock out;
  for (int sex = 0; sex < 2; ++sex) {
    SEXP st = state_list_element(blk, sex ? "sons" : "daughters");
    StateView& s = sex ? out.sons : out.daughters;
    SEXP fs = state_list_element(st, "fam_start");
    s.fam_ct = static_cast<int>(Rf_xlength(fs) - 1);
    s.hap_ct = hap_ct;
    s.fam_start = INTEGER(fs);
    s.mt = INTEGER(state_list_element(st, "mt"));
    s.mu = INTEGER(state_list_element(st, "mu"));
    s.ft = INTEGER(state_list_element(st, "ft"));
    s.fu = INTEGER(state_list_element(st, "fu"));
  }
  return out;
}

struct XFitJob {
  FitResult r;
  int theta_ct = 0;
  bool hessian = false;
};
SEXP x_fit_result(void* data) {
  const XFitJob& j = *static_cast<XFitJob*>(data);
  return fit_list(j.r, j.theta_ct, j.hessian);
}
void delete_x_fit(void* data) { delete static_cast<XFitJob*>(data); }

struct XFitModelsJob {
  std::vector<FitResult> r;
  std::vector<int> theta_ct;
  std::vector<int> hessian;
};
SEXP x_fit_models_result(void* data) {
  const XFitModelsJob& j = *static_cast<XFitModelsJob*>(data);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(j.r.size())));
  for (size_t m = 0; m < j.r.size(); ++m)
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(m),
                   fit_list(j.r[m], j.theta_ct[m], j.hessian[m] != 0));
  Rf_unprotect(1);
  return out;
}
void delete_x_fit_models(void* data) { delete static_cast<XFitModelsJob*>(data); }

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
  korvessa::check_ints(hap_cat, "hap_cat", hap_ct, 0, K - 1);
  check_theta_start(theta_start, n_c + n_m);
  const FitSettings fs = check_fit_settings(settings, true);
  const int B = check_blocks_and_starts(blocks, "blocks", p_start, hap_ct);
  for (int b = 0; b < B; ++b) check_x_block(VECTOR_ELT(blocks, b), b, hap_ct);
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
      views[b] = x_block_view(VECTOR_ELT(blocks, b), hap_ct);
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

KORVESSA_EXPORT SEXP kv_trio_rr_x_fit_models(SEXP block, SEXP hap_cat, SEXP p_start,
                                             SEXP theta_start, SEXP models, SEXP settings) {
  if (TYPEOF(models) != VECSXP || Rf_xlength(models) < 1 || Rf_xlength(models) > 64)
    korvessa::stop_input("models", "'models' must be a list of 1 to 64 models.");
  const int M = static_cast<int>(Rf_xlength(models));
  std::vector<int> n_c(M), n_m(M), hessian(M);
  int K = 0;
  for (int m = 0; m < M; ++m) {
    SEXP mod = VECTOR_ELT(models, m);
    if (TYPEOF(mod) != VECSXP)
      korvessa::stop_input("models",
                           "'models'[[%d]] must be a list (xc, xm, xs, start_map, hessian).",
                           m + 1);
    SEXP xs = state_list_element(mod, "xs");
    SEXP ds = Rf_getAttrib(xs, R_DimSymbol);
    if (TYPEOF(ds) != INTSXP || Rf_length(ds) != 2 || INTEGER(ds)[0] < 1 ||
        INTEGER(ds)[0] > 4096 || (m > 0 && INTEGER(ds)[0] != K))
      korvessa::stop_input("models",
                           "'models'[[%d]]$xs must be a matrix with one row per category "
                           "(1 to 4096, the same for every model).",
                           m + 1);
    K = INTEGER(ds)[0];
    n_c[m] = check_design(state_list_element(mod, "xc"), "xc", K * K);
    n_m[m] = check_design(state_list_element(mod, "xm"), "xm", K * K);
    if (check_design(xs, "xs", K) != n_c[m] + n_m[m])
      korvessa::stop_input("models", "'models'[[%d]]$xs must have ncol(xc) + ncol(xm) = %d columns.",
                           m + 1, n_c[m] + n_m[m]);
    SEXP kind = state_list_element(mod, "hessian");
    if (TYPEOF(kind) != REALSXP || Rf_xlength(kind) != 1 ||
        (REAL(kind)[0] != 0 && REAL(kind)[0] != 1 && REAL(kind)[0] != 2))
      korvessa::stop_input("models", "'models'[[%d]]$hessian must be 0, 1 or 2.", m + 1);
    hessian[m] = static_cast<int>(REAL(kind)[0]);
  }
  const int n_first = n_c[0] + n_m[0];
  for (int m = 1; m < M; ++m) {
    SEXP map = state_list_element(VECTOR_ELT(models, m), "start_map");
    SEXP dim = Rf_getAttrib(map, R_DimSymbol);
    const int n = n_c[m] + n_m[m];
    if (TYPEOF(map) != REALSXP || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2 ||
        INTEGER(dim)[0] != n || INTEGER(dim)[1] != n_first)
      korvessa::stop_input("models", "'models'[[%d]]$start_map must be a %d x %d double matrix.",
                           m + 1, n, n_first);
    for (R_xlen_t i = 0; i < Rf_xlength(map); ++i)
      if (!std::isfinite(REAL(map)[i]))
        korvessa::stop_input("models", "'models'[[%d]]$start_map must be finite.", m + 1);
  }
  const int hap_ct = check_hap_cat_length(hap_cat);
  const int* cat = korvessa::check_ints(hap_cat, "hap_cat", hap_ct, 0, K - 1);
  check_theta_start(theta_start, n_first);
  const FitSettings fs = check_fit_settings(settings, false);
  if (TYPEOF(p_start) != REALSXP || Rf_xlength(p_start) != hap_ct)
    korvessa::stop_input("p_start", "'p_start' must be a double vector of length %d.", hap_ct);
  double total = 0;
  for (int h = 0; h < hap_ct; ++h) {
    const double v = REAL(p_start)[h];
    if (!std::isfinite(v) || v < 0)
      korvessa::stop_input("p_start", "'p_start'[%d] must be a finite number, not negative.",
                           h + 1);
    total += v;
  }
  if (!(total > 0)) korvessa::stop_input("p_start", "'p_start' is all 0.");
  // the states, checked once for every model (no C++ object is alive yet)
  const XBlock view = check_x_block(block, 0, hap_ct);
  ErrorText err;
  err.clear();
  XFitModelsJob* job = nullptr;
  guarded(nullptr, err, [&] {
    std::vector<XModel> fits(M);
    std::vector<std::vector<double>> maps(M);
    for (int m = 0; m < M; ++m) {
      SEXP mod = VECTOR_ELT(models, m);
      XModel& f = fits[m];
      f.cat_ct = K;
      f.hap_ct = hap_ct;
      f.hap_cat = cat;
      f.xc = REAL(state_list_element(mod, "xc"));
      f.xc_cols = n_c[m];
      f.xm = REAL(state_list_element(mod, "xm"));
      f.xm_cols = n_m[m];
      f.xs = REAL(state_list_element(mod, "xs"));
      f.tol = fs.tol;
      f.max_iter = fs.max_iter;
      f.threads = fs.threads;
      f.hessian = hessian[m] != 0;
      f.difference_hessian = hessian[m] == 2;
      if (m > 0) {
        SEXP map = state_list_element(mod, "start_map");
        maps[m].assign(REAL(map), REAL(map) + Rf_xlength(map));
      }
    }
    std::vector<double> p0(hap_ct);
    for (int h = 0; h < hap_ct; ++h) p0[h] = REAL(p_start)[h] / total;
    std::vector<double> theta0(REAL(theta_start), REAL(theta_start) + n_first);
    std::unique_ptr<XFitModelsJob> owned(new XFitModelsJob);
    for (int m = 0; m < M; ++m) {
      owned->theta_ct.push_back(n_c[m] + n_m[m]);
      owned->hessian.push_back(hessian[m]);
    }
    fit_x_models(view, p0, theta0, fits, maps, &interrupt_pending, owned->r);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(x_fit_models_result, job, delete_x_fit_models, job);
}
