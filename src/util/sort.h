// Korvessa util: in-place quicksorts over plain arrays.
//
// The int sort partitions around the first element and recurses left,
// iterating right; the double-key sort is Hoare's scheme around the middle
// key and carries two int companion arrays along.  Neither allocates.
#ifndef KORVESSA_UTIL_SORT_H
#define KORVESSA_UTIL_SORT_H

#include "util/base.h"

extern "C" {
void i_swap(int* a, int i, int j);
int i_partions(int* a, int lo, int hi);
void i_qsort(int* a, int lo, int hi);
void i_quicksort(int* a, int last);
void quicksort(double* key, int* c1, int* c2, int lo, int hi);
void d_swap(double* a, int i, int j);
void c_swap(char** a, int i, int j);
}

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
