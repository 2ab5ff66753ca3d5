// The R list of one fitted triad model (loglik, theta, p per block, vcov,
// converged, evaluations), made alike by the autosomal and X-linked entries.
#ifndef KORVESSA_TRIO_RR_FIT_LIST_H
#define KORVESSA_TRIO_RR_FIT_LIST_H

#include <Rinternals.h>

#include "trio_rr/trio_rr.h"

namespace korvessa::trio_rr {

// vcov is set only with `hessian` and at least one effect.
SEXP fit_list(const FitResult& r, int theta_ct, bool hessian);

}  // namespace korvessa::trio_rr

#endif
