// Checks of .Call arguments shared by the entries.  Each raises an R error
// naming the entry and the argument, so it must run before the entry owns
// anything with a destructor.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include <cmath>

namespace korvessa {

// One finite number, given as a double or an integer.
inline double check_number(SEXP x, const char* name, const char* entry) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || Rf_xlength(x) != 1)
    Rf_error("Error in %s: '%s' must be one number.", entry, name);
  const double v = TYPEOF(x) == REALSXP ? REAL(x)[0]
                                        : (INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0]);
  if (!std::isfinite(v)) Rf_error("Error in %s: '%s' must be a finite number.", entry, name);
  return v;
}

}  // namespace korvessa
