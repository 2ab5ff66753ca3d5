// R values shared by the .Call entries.
#include "util/rvalues.h"

namespace korvessa {

SEXP named_list(int n, const char* const* names) {
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP nm = Rf_protect(Rf_allocVector(STRSXP, n));
  // Rf_mkChar allocates and may trigger a collection, so both the list and its names vector are
  // protected before the loop starts.
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  Rf_unprotect(2);
  return out;
}

SEXP new_pairs_table(R_xlen_t rows) {
  static const char* const names[] = {"person", "rank", "haplotype1", "haplotype2", "P", "D"};
  static const SEXPTYPE types[] = {INTSXP, INTSXP, STRSXP, STRSXP, REALSXP, REALSXP};
  SEXP out = Rf_protect(named_list(6, names));
  // A fresh column goes straight into the protected list, so it needs no protection of its own
  // when the next one is allocated.
  for (int k = 0; k < 6; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(types[k], rows));
  Rf_unprotect(1);
  return out;
}

}  // namespace korvessa
