// Korvessa util: the checks of .Call arguments, one per kind of argument.
//
// Each takes the argument and the name the caller knows it by, returns the
// value (or a pointer into it), and on a bad value raises the package's
// input condition naming the argument (util/condition.h).  They longjmp, so
// an entry runs them before it owns anything with a destructor.
#ifndef KORVESSA_UTIL_CHECK_H
#define KORVESSA_UTIL_CHECK_H

#include <R.h>
#include <Rinternals.h>

namespace korvessa {

// One finite number, given as a double or an integer.
double check_number(SEXP x, const char* arg);
// One finite number in [lo, hi].
double check_number_in(SEXP x, const char* arg, double lo, double hi);
// One whole number in [lo, hi], given as a double or an integer.
double check_whole(SEXP x, const char* arg, double lo, double hi);
// TRUE or FALSE.
bool check_flag(SEXP x, const char* arg);
// An integer vector of n values (any length when n < 0), each in [lo, hi]
// and none NA.
const int* check_ints(SEXP x, const char* arg, R_xlen_t n, int lo, int hi);
// A logical vector of n values, none NA.
const int* check_flags(SEXP x, const char* arg, R_xlen_t n);
// A character vector of n strings, none NA.
void check_strings(SEXP x, const char* arg, R_xlen_t n);

// The dimensions of a matrix of R type `type` (INTSXP, REALSXP, ...).
struct MatrixDims {
  int rows = 0, cols = 0;
};
MatrixDims check_matrix(SEXP x, const char* arg, SEXPTYPE type);

}  // namespace korvessa

#endif
