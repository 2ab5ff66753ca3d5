// Korvessa util: R values that several .Call entries hand back.
#ifndef KORVESSA_UTIL_RVALUES_H
#define KORVESSA_UTIL_RVALUES_H

#include <Rinternals.h>

namespace korvessa {

// A list of `n` elements named `names`; not protected.
SEXP named_list(int n, const char* const* names);

// The table of each person's most probable haplotype pairs that both
// unrelated-sample estimators return: a list of `person`, `rank` (integer),
// `haplotype1`, `haplotype2` (character), `P`, `D` (double), each of `rows`
// elements, to be filled by the caller; not protected.
SEXP new_pairs_table(R_xlen_t rows);

}  // namespace korvessa

#endif
