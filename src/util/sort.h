// Korvessa util: in-place quicksorts over plain arrays.
//
// The int sort partitions around the first element and recurses left,
// iterating right; the double-key sort is Hoare's scheme around the middle
// key and carries two int companion arrays along.  Neither allocates.
#ifndef KORVESSA_UTIL_SORT_H
#define KORVESSA_UTIL_SORT_H

#include "util/base.h"

namespace korvessa {
int int_partition(int* a, int lo, int hi);
void int_qsort(int* a, int lo, int hi);
// Sorts a[0..last]; last is the index of the last element.
inline void int_quicksort(int* a, int last) {
  if (last > 0) int_qsort(a, 0, last);
}
void key_quicksort(double* key, int* c1, int* c2, int lo, int hi);
}  // namespace korvessa

#endif
