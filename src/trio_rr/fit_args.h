// Korvessa trio_rr: the arguments every fitting entry shares, checked in
// one place (each raises an input error naming the argument).
#ifndef KORVESSA_TRIO_RR_FIT_ARGS_H
#define KORVESSA_TRIO_RR_FIT_ARGS_H

#include <R.h>
#include <Rinternals.h>

#include <cmath>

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

}  // namespace korvessa::trio_rr

#endif
