// Fuzz target: the full estimator's .Call entries (what hap_em() and
// hap_scan() call) on an arbitrary genotype matrix.
//   byte 0   bits 0-1 entry (0 kv_hap_em_full, 1 kv_hap_em_full_starts over
//            start 1 and the added ones, 2 and 3
//            kv_hap_scan_full), bits 2-3 per_person (3 is out of range),
//            bits 4-5 n_starts - 1, bit 6 geno as doubles (refused), bit 7
//            min_freq 0.2 instead of 0.01
//   byte 1   SNP columns L = byte % 70 (0 and > 64 are refused by the
//            single-window entries)
//   byte 2   scans: windows = 1 + byte % 4; then per window one length byte
//            (% 70) and that many column bytes (% (L + 2), so 0 and L + 1
//            fall outside the matrix)
//   rest     the matrix, column by column: a byte below 0xf0 is the code
//            byte % 4; 0xf0 NA, 0xf1 -1, 0xf2 4, 0xf3 5, 0xf4 6 (haploid
//            calls and a haploid missing call), 0xf5 7 (refused), others 0
#include <cstdint>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "fuzz_support.h"

extern "C" {
SEXP kv_hap_em_full(SEXP geno, SEXP min_freq, SEXP n_starts, SEXP tol, SEXP max_iter, SEXP seed,
                    SEXP per_person, SEXP threads);
SEXP kv_hap_em_full_starts(SEXP geno, SEXP min_freq, SEXP n_starts, SEXP tol, SEXP max_iter,
                           SEXP seed, SEXP per_person, SEXP threads, SEXP starts, SEXP added);
SEXP kv_hap_scan_full(SEXP geno, SEXP windows, SEXP min_freq, SEXP n_starts, SEXP tol,
                      SEXP max_iter, SEXP seed, SEXP threads);
}

namespace {

struct Args {
  int entry = 0, per_person = 0, n_starts = 1;
  bool as_double = false;
  double min_freq = 0.01;
  int rows = 0, cols = 0;
  std::vector<int> codes;  // column-major
  std::vector<std::vector<int>> windows;
};

int code_of(uint8_t b) {
  if (b < 0xf0) return b % 4;
  switch (b) {
    case 0xf0: return NA_INTEGER;
    case 0xf1: return -1;
    case 0xf2: return 4;
    case 0xf3: return 5;
    case 0xf4: return 6;
    case 0xf5: return 7;
    default: return 0;
  }
}

void call_entry(void* p) {
  Args* a = static_cast<Args*>(p);
  SEXP geno = PROTECT(Rf_allocMatrix(a->as_double ? REALSXP : INTSXP, a->rows, a->cols));
  for (size_t i = 0; i < a->codes.size(); ++i) {
    if (a->as_double)
      REAL(geno)[i] = a->codes[i] == NA_INTEGER ? NA_REAL : a->codes[i];
    else
      INTEGER(geno)[i] = a->codes[i];
  }
  SEXP min_freq = PROTECT(Rf_ScalarReal(a->min_freq));
  SEXP n_starts = PROTECT(Rf_ScalarInteger(a->n_starts));
  SEXP tol = PROTECT(Rf_ScalarReal(1e-6));
  SEXP max_iter = PROTECT(Rf_ScalarInteger(200));
  SEXP seed = PROTECT(Rf_ScalarInteger(7));
  SEXP per_person = PROTECT(Rf_ScalarInteger(a->per_person));
  SEXP threads = PROTECT(Rf_ScalarInteger(1));
  if (a->entry == 0) {
    kv_hap_em_full(geno, min_freq, n_starts, tol, max_iter, seed, per_person, threads);
  } else if (a->entry == 1) {
    SEXP starts = PROTECT(Rf_ScalarInteger(1));
    SEXP added = PROTECT(Rf_ScalarLogical(TRUE));
    kv_hap_em_full_starts(geno, min_freq, n_starts, tol, max_iter, seed, per_person, threads,
                          starts, added);
    UNPROTECT(2);
  } else {
    SEXP windows = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(a->windows.size())));
    for (size_t w = 0; w < a->windows.size(); ++w) {
      const std::vector<int>& cols = a->windows[w];
      SEXP x = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(cols.size()));
      SET_VECTOR_ELT(windows, static_cast<R_xlen_t>(w), x);
      for (size_t k = 0; k < cols.size(); ++k) INTEGER(x)[k] = cols[k];
    }
    kv_hap_scan_full(geno, windows, min_freq, n_starts, tol, max_iter, seed, threads);
    UNPROTECT(1);
  }
  UNPROTECT(8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvessa_fuzz::start_quiet_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Args a;
  a.entry = data[0] & 3;
  a.per_person = (data[0] >> 2) & 3;
  a.n_starts = 1 + ((data[0] >> 4) & 3);
  a.as_double = (data[0] >> 6) & 1;
  a.min_freq = (data[0] >> 7) ? 0.2 : 0.01;
  a.cols = data[1] % 70;
  size_t at = 2;
  if (a.entry >= 2) {
    const int window_ct = 1 + data[at++] % 4;
    for (int w = 0; w < window_ct && at < size; ++w) {
      const int len = data[at++] % 70;
      std::vector<int> cols;
      for (int k = 0; k < len && at < size; ++k) cols.push_back(data[at++] % (a.cols + 2));
      a.windows.push_back(cols);
    }
  } else {
    ++at;
  }
  const size_t cells = size - at;
  a.rows = a.cols > 0 ? static_cast<int>(cells / static_cast<size_t>(a.cols)) : 0;
  for (size_t i = 0; i < static_cast<size_t>(a.rows) * static_cast<size_t>(a.cols); ++i)
    a.codes.push_back(code_of(data[at + i]));
  korvessa_fuzz::call_catching_r_errors(call_entry, &a);
  return 0;
}
