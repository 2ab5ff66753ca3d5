// The .Call argument checks; see check.h.
#include "util/check.h"

#include <cmath>

#include "util/condition.h"

namespace korvessa {

namespace {
// The words carry their article, so check_matrix reads "must be an integer matrix", or just "must
// be a matrix" for a type not listed.
const char* type_words(SEXPTYPE type) {
  switch (type) {
    case INTSXP:
      return "an integer";
    case REALSXP:
      return "a double";
    case LGLSXP:
      return "a logical";
    case STRSXP:
      return "a character";
    default:
      return "a";
  }
}
}  // namespace

double check_number(SEXP x, const char* arg) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || Rf_xlength(x) != 1)
    stop_input(arg, "'%s' must be one number.", arg);
  // NA_INTEGER is stored as INT_MIN and would convert to the ordinary number -2147483648. Mapping
  // it to NA_REAL, a NaN, lets the finiteness test below reject it.
  const double v = TYPEOF(x) == REALSXP          ? REAL(x)[0]
                   : INTEGER(x)[0] == NA_INTEGER ? NA_REAL
                                                 : static_cast<double>(INTEGER(x)[0]);
  if (!std::isfinite(v)) stop_input(arg, "'%s' must be a finite number.", arg);
  return v;
}

double check_number_in(SEXP x, const char* arg, double lo, double hi) {
  const double v = check_number(x, arg);
  // A NaN would slip through here, since both comparisons are false for it; check_number has
  // already refused it.
  if (v < lo || v > hi) stop_input(arg, "'%s' must lie in [%g, %g] (it is %g).", arg, lo, hi, v);
  return v;
}

double check_whole(SEXP x, const char* arg, double lo, double hi) {
  const double v = check_number(x, arg);
  // 3.0 equals its floor and passes, 3.5 does not. The value stays a double, so a caller that
  // casts it to int needs lo and hi within the int range.
  if (v != std::floor(v) || v < lo || v > hi)
    stop_input(arg, "'%s' must be a whole number from %.0f to %.0f (it is %g).", arg, lo, hi, v);
  return v;
}

bool check_flag(SEXP x, const char* arg) {
  // NA_LOGICAL is nonzero and would read as TRUE if it were not refused here.
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    stop_input(arg, "'%s' must be TRUE or FALSE.", arg);
  return LOGICAL(x)[0] != 0;
}

const int* check_ints(SEXP x, const char* arg, R_xlen_t n, int lo, int hi) {
  // A double vector is refused even when all its values are whole; nothing is coerced, because the
  // result points straight into x.
  if (TYPEOF(x) != INTSXP || (n >= 0 && Rf_xlength(x) != n)) {
    if (n >= 0)
      stop_input(arg, "'%s' must be an integer vector of length %lld.", arg,
                 static_cast<long long>(n));
    stop_input(arg, "'%s' must be an integer vector.", arg);
  }
  const int* v = INTEGER(x);
  const R_xlen_t len = Rf_xlength(x);
  // NA is tested on its own because it is INT_MIN, which a lo of INT_MIN would let through. The
  // first bad element stops the scan and is reported counting from 1.
  for (R_xlen_t i = 0; i < len; ++i)
    if (v[i] == NA_INTEGER || v[i] < lo || v[i] > hi)
      raise_at(ErrorText::input(arg).at_row(static_cast<long long>(i) + 1),
               "'%s'[%lld] is outside %d..%d.", arg, static_cast<long long>(i) + 1, lo, hi);
  return v;
}

// Unlike in check_ints, a negative n does not mean any length: no vector matches it, so it always
// raises.
const int* check_flags(SEXP x, const char* arg, R_xlen_t n) {
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != n)
    stop_input(arg, "'%s' must be a logical vector of length %lld.", arg,
               static_cast<long long>(n));
  const int* v = LOGICAL(x);
  for (R_xlen_t i = 0; i < n; ++i)
    if (v[i] == NA_LOGICAL)
      raise_at(ErrorText::input(arg).at_row(static_cast<long long>(i) + 1), "'%s'[%lld] is NA.",
               arg, static_cast<long long>(i) + 1);
  // The pointer is into x itself, so it is good only while x is kept from the garbage collector.
  return v;
}

void check_strings(SEXP x, const char* arg, R_xlen_t n) {
  if (TYPEOF(x) != STRSXP) stop_input(arg, "'%s' must be a character vector.", arg);
  if (Rf_xlength(x) != n)
    stop_input(arg, "'%s' has %lld elements, not %lld.", arg, static_cast<long long>(Rf_xlength(x)),
               static_cast<long long>(n));
  // NA_STRING is one shared object, so comparing pointers is enough, and the ordinary string "NA"
  // passes.
  for (R_xlen_t i = 0; i < n; ++i)
    if (STRING_ELT(x, i) == NA_STRING)
      raise_at(ErrorText::input(arg).at_row(static_cast<long long>(i) + 1),
               "'%s' is NA at row %lld.", arg, static_cast<long long>(i) + 1);
}

MatrixDims check_matrix(SEXP x, const char* arg, SEXPTYPE type) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // Without a dim attribute, dim is R_NilValue and fails the INTSXP test. The type must match
  // exactly, so an integer matrix is refused where REALSXP is asked for. Zero rows or columns
  // pass.
  if (TYPEOF(x) != type || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
    stop_input(arg, "'%s' must be %s matrix (it is of type %s).", arg, type_words(type),
               Rf_type2char(TYPEOF(x)));
  MatrixDims d;
  d.rows = INTEGER(dim)[0];
  d.cols = INTEGER(dim)[1];
  return d;
}

}  // namespace korvessa
