// Korvessa trio_rr: the arguments every fitting entry shares, checked in
// one place (each raises an input error naming the argument).
#ifndef KORVESSA_TRIO_RR_FIT_ARGS_H
#define KORVESSA_TRIO_RR_FIT_ARGS_H

#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "trio_rr/trio_rr.h"
#include "util/condition.h"

namespace korvessa::trio_rr {

// c(tol, max_iter, threads) and, with `with_hessian`, a fourth number:
// 0 (none), 1 (analytic) or 2 (by differences of the gradient).
struct FitSettings {
  double tol;
  int max_iter;
  int threads;
  int hessian;  // 0 when the entry takes none
};

inline FitSettings check_fit_settings(SEXP settings, bool with_hessian) {
  const R_xlen_t want = with_hessian ? 4 : 3;
  if (TYPEOF(settings) != REALSXP || Rf_xlength(settings) != want) {
    if (with_hessian)
      korvessa::stop_input("settings", "'settings' must be c(tol, max_iter, threads, hessian).");
    korvessa::stop_input("settings", "'settings' must be c(tol, max_iter, threads).");
  }
  const double* set = REAL(settings);
  if (!(set[0] >= 0) || !std::isfinite(set[0]))
    korvessa::stop_input("tol", "'tol' must be a finite number, not negative.");
  if (!(set[1] >= 1 && set[1] <= 2147483647.0) || set[1] != std::floor(set[1]))
    korvessa::stop_input("max_iter", "'max_iter' must be a whole number of at least 1.");
  if (!(set[2] >= 1 && set[2] <= 1024) || set[2] != std::floor(set[2]))
    korvessa::stop_input("threads", "'threads' must be a whole number from 1 to 1024.");
  if (with_hessian && set[3] != 0 && set[3] != 1 && set[3] != 2)
    korvessa::stop_input("hessian", "'hessian' must be 0, 1 or 2.");
  return FitSettings{set[0], static_cast<int>(set[1]), static_cast<int>(set[2]),
                     with_hessian ? static_cast<int>(set[3]) : 0};
}

// The starting effects: n finite numbers.
inline void check_theta_start(SEXP theta_start, int n) {
  if (TYPEOF(theta_start) != REALSXP || Rf_xlength(theta_start) != n)
    korvessa::stop_input("theta_start", "'theta_start' must be a double vector of length %d.", n);
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(REAL(theta_start)[i]))
      korvessa::stop_input("theta_start", "'theta_start'[%d] is not finite.", i + 1);
}

// `hap_cat`'s length (the haplotypes), checked to be a non-empty integer
// vector; its values are checked against the categories by the caller.
inline int check_hap_cat_length(SEXP hap_cat) {
  if (TYPEOF(hap_cat) != INTSXP || Rf_xlength(hap_cat) < 1 || Rf_xlength(hap_cat) > 2147483647)
    korvessa::stop_input("hap_cat", "'hap_cat' must be a non-empty integer vector.");
  return static_cast<int>(Rf_xlength(hap_cat));
}

// `blocks`, a non-empty list (of what `what` names), and `p_start`, one
// frequency vector of hap_ct finite numbers, not negative and not all 0,
// per block; returns the number of blocks.
inline int check_blocks_and_starts(SEXP blocks, const char* what, SEXP p_start, int hap_ct) {
  if (TYPEOF(blocks) != VECSXP || Rf_xlength(blocks) < 1 || Rf_xlength(blocks) > 65536)
    korvessa::stop_input("blocks", "'blocks' must be a non-empty list of %s.", what);
  const int B = static_cast<int>(Rf_xlength(blocks));
  if (TYPEOF(p_start) != VECSXP || Rf_xlength(p_start) != B)
    korvessa::stop_input("p_start", "'p_start' must be a list of %d frequency vectors.", B);
  for (int b = 0; b < B; ++b) {
    SEXP pb = VECTOR_ELT(p_start, b);
    if (TYPEOF(pb) != REALSXP || Rf_xlength(pb) != hap_ct)
      korvessa::stop_input("p_start", "'p_start'[[%d]] must be a double vector of length %d.",
                           b + 1, hap_ct);
    double total = 0;
    for (int h = 0; h < hap_ct; ++h) {
      const double v = REAL(pb)[h];
      if (!std::isfinite(v) || v < 0)
        korvessa::stop_input(
            "p_start", "'p_start'[[%d]][%d] must be a finite number, not negative.", b + 1, h + 1);
      total += v;
    }
    if (!(total > 0)) korvessa::stop_input("p_start", "'p_start'[[%d]] is all 0.", b + 1);
  }
  return B;
}

// The element of list `x` called `name`, or R_NilValue.
inline SEXP state_list_element(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(x, i);
  return R_NilValue;
}

// An integer vector of n values in lo..hi; `lead` starts the message.
inline const int* check_state_index(SEXP x, const char* lead, const char* arg, R_xlen_t n,
                                    int lo, int hi) {
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) != n)
    korvessa::stop_input(arg, "%s'%s' must be an integer vector of length %lld.", lead, arg,
                         static_cast<long long>(n));
  const int* v = INTEGER(x);
  for (R_xlen_t i = 0; i < n; ++i)
    if (v[i] == NA_INTEGER || v[i] < lo || v[i] > hi)
      korvessa::raise_at(korvessa::ErrorText::input(arg).at_row(static_cast<long long>(i) + 1),
                         "%s'%s'[%lld] is outside %d..%d.", lead, arg,
                         static_cast<long long>(i) + 1, lo, hi);
  return v;
}

// The state vectors of kv_trio_rr_states() (fam_start, mt, mu, ft, fu),
// checked against each other and a haplotype count once per call, as the
// engine reads them.  `what` names the states in messages ("the sons'
// states"), or is nullptr where a call takes one set.  Every trio_rr fitting
// entry checks its states here.
inline StateView check_state_vectors(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu,
                                     int hap_ct, const char* what = nullptr) {
  char lead[128] = "";
  if (what) std::snprintf(lead, sizeof lead, "%s: ", what);
  if (TYPEOF(fam_start) != INTSXP || Rf_xlength(fam_start) < 1 ||
      Rf_xlength(fam_start) > 2147483647)
    korvessa::stop_input("fam_start", "%s'fam_start' must be a non-empty integer vector.", lead);
  if (TYPEOF(mt) != INTSXP || Rf_xlength(mt) > kMaxStates)
    korvessa::stop_input("mt", "%s'mt' must be an integer vector of at most %ld states.", lead,
                         kMaxStates);
  const R_xlen_t n = Rf_xlength(mt);
  StateView s;
  s.fam_ct = static_cast<int>(Rf_xlength(fam_start) - 1);
  s.hap_ct = hap_ct;
  s.fam_start = INTEGER(fam_start);
  if (s.fam_start[0] != 0 || s.fam_start[s.fam_ct] != n)
    korvessa::stop_input("fam_start",
                         "%s'fam_start' must run from 0 to the number of states (%ld).", lead,
                         static_cast<long>(n));
  for (int f = 0; f < s.fam_ct; ++f)
    if (s.fam_start[f + 1] == NA_INTEGER || s.fam_start[f + 1] < s.fam_start[f])
      korvessa::stop_input("fam_start",
                           "%s'fam_start'[%d] is smaller than the element before it.", lead,
                           f + 2);
  s.mt = check_state_index(mt, lead, "mt", n, 0, hap_ct - 1);
  s.mu = check_state_index(mu, lead, "mu", n, -1, hap_ct - 1);
  s.ft = check_state_index(ft, lead, "ft", n, 0, hap_ct - 1);
  s.fu = check_state_index(fu, lead, "fu", n, -1, hap_ct - 1);
  return s;
}

// The same for a state list, its vectors found by name.
inline StateView check_state_list(SEXP st, int hap_ct, const char* what = nullptr) {
  if (TYPEOF(st) != VECSXP) {
    if (what) korvessa::stop_input("states", "%s must be a list of states.", what);
    korvessa::stop_input("states", "'states' must be a list of states.");
  }
  return check_state_vectors(state_list_element(st, "fam_start"), state_list_element(st, "mt"),
                             state_list_element(st, "mu"), state_list_element(st, "ft"),
                             state_list_element(st, "fu"), hap_ct, what);
}

}  // namespace korvessa::trio_rr

#endif
