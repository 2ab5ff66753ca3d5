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

}  // namespace korvessa::trio_rr

#endif
