// Allele-2 counts (0, 1, 2, NA) into the library's genotype code, column by
// column, without temporaries of the matrix's size.
//
// kv_counts_code(cols, decode)
//   cols    an integer or double matrix (people in rows), or a list of
//           integer or double vectors of one length (the columns of a data
//           frame)
//   decode  TRUE: return the code; FALSE: only tally the cells
// Returns list(code, nonmissing, in_range, bad_col, bad_row, bad_value):
// `code` the integer matrix of codes (0 missing, 1 and 2 homozygous, 3
// heterozygous; NULL when not decoding or when a cell is not a count),
// `nonmissing` and `in_range` the number of non-NA cells and of cells that
// are 0, 1 or 2, and the first cell that is not a count (column and row from
// 1, its value; 0, 0, NA when there is none).
#include <R.h>
#include <Rinternals.h>

#include <cmath>

#include "util/base.h"
#include "util/check.h"
#include "util/condition.h"

namespace korvessa::io {
namespace {

// count -> code: 0 -> 1 (homozygous allele 1), 1 -> 3, 2 -> 2.
constexpr int kCodeOfCount[3] = {1, 3, 2};

struct Tally {
  double nonmissing = 0, in_range = 0;
  R_xlen_t bad_col = 0, bad_row = 0;
  double bad_value = NA_REAL;
};

// One column; `out` may be null (tally only).  Returns false at the first
// cell that is not a count when decoding.
bool column_int(const int* v, R_xlen_t n, R_xlen_t col, int* out, Tally& t) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int x = v[i];
    if (x == NA_INTEGER) {
      if (out) out[i] = 0;
      continue;
    }
    t.nonmissing += 1;
    if (x >= 0 && x <= 2) {
      t.in_range += 1;
      if (out) out[i] = kCodeOfCount[x];
    } else if (t.bad_col == 0) {
      t.bad_col = col + 1;
      t.bad_row = i + 1;
      t.bad_value = x;
      if (out) return false;
    }
  }
  return true;
}

bool column_double(const double* v, R_xlen_t n, R_xlen_t col, int* out, Tally& t) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (std::isnan(x)) {
      if (out) out[i] = 0;
      continue;
    }
    t.nonmissing += 1;
    if (x == 0.0 || x == 1.0 || x == 2.0) {
      t.in_range += 1;
      if (out) out[i] = kCodeOfCount[static_cast<int>(x)];
    } else if (t.bad_col == 0) {
      t.bad_col = col + 1;
      t.bad_row = i + 1;
      t.bad_value = x;
      if (out) return false;
    }
  }
  return true;
}

SEXP result(SEXP code, const Tally& t) {
  const char* names[] = {"code", "nonmissing", "in_range", "bad_col", "bad_row", "bad_value", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, code);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(t.nonmissing));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(t.in_range));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(t.bad_col)));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(t.bad_row)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(t.bad_value));
  Rf_unprotect(1);
  return out;
}

}  // namespace
}  // namespace korvessa::io

extern "C" SEXP kv_counts_code(SEXP cols, SEXP decode_arg) {
  using namespace korvessa::io;
  const bool decode = korvessa::check_flag(decode_arg, "decode");
  R_xlen_t n = 0, L = 0;
  const bool is_list = TYPEOF(cols) == VECSXP;
  if (is_list) {
    L = Rf_xlength(cols);
    for (R_xlen_t j = 0; j < L; ++j) {
      SEXP v = VECTOR_ELT(cols, j);
      if (TYPEOF(v) != INTSXP && TYPEOF(v) != REALSXP)
        korvessa::raise_at(korvessa::ErrorText::input("cols").cell(0, static_cast<int>(j + 1)),
                           "column %lld is not integer or double", static_cast<long long>(j + 1));
      if (j == 0) n = Rf_xlength(v);
      if (Rf_xlength(v) != n)
        korvessa::raise_at(korvessa::ErrorText::input("cols").cell(0, static_cast<int>(j + 1)),
                           "column %lld has %lld values where column 1 has %lld",
                           static_cast<long long>(j + 1), static_cast<long long>(Rf_xlength(v)),
                           static_cast<long long>(n));
    }
  } else {
    if (TYPEOF(cols) != INTSXP && TYPEOF(cols) != REALSXP)
      korvessa::stop_input("cols", "'cols' must be an integer or double matrix or a list");
    SEXP dim = Rf_getAttrib(cols, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || Rf_length(dim) != 2)
      korvessa::stop_input("cols", "'cols' must be a matrix");
    n = INTEGER(dim)[0];
    L = INTEGER(dim)[1];
  }
  if (n > INT_MAX || L > INT_MAX)
    korvessa::stop_input("cols", "too many rows or columns for a matrix");
  SEXP code = R_NilValue;
  int* out = nullptr;
  if (decode) {
    code = Rf_protect(Rf_allocMatrix(INTSXP, static_cast<int>(n), static_cast<int>(L)));
    out = INTEGER(code);
  }
  Tally t;
  bool ok = true;
  for (R_xlen_t j = 0; j < L && ok; ++j) {
    SEXP v = is_list ? VECTOR_ELT(cols, j) : cols;
    const R_xlen_t off = is_list ? 0 : j * n;
    int* col_out = out ? out + j * n : nullptr;
    if (TYPEOF(v) == INTSXP)
      ok = column_int(INTEGER(v) + off, n, j, col_out, t);
    else
      ok = column_double(REAL(v) + off, n, j, col_out, t);
  }
  SEXP res = result(ok ? code : R_NilValue, t);
  if (decode) Rf_unprotect(1);
  return res;
}
