// Int and double-key quicksorts.
#include "util/sort.h"

#include <utility>

namespace korvessa {

// The pivot value a[lo] travels between the two ends while they close in.
int int_partition(int* a, int lo, int hi) {
  const int pivot = a[lo];
  while (lo < hi) {
    while (lo < hi && a[hi] >= pivot) --hi;
    std::swap(a[lo], a[hi]);
    while (lo < hi && a[lo] <= pivot) ++lo;
    std::swap(a[lo], a[hi]);
  }
  return lo;
}

void int_qsort(int* a, int lo, int hi) {
  while (lo < hi) {
    int p = int_partition(a, lo, hi);
    int_qsort(a, lo, p);  // p is the largest of a[lo..p] and stays put
    lo = p + 1;
  }
}

void key_quicksort(double* key, int* c1, int* c2, int lo, int hi) {
  while (lo < hi) {
    const double pivot = key[(lo + hi) / 2];
    int i = lo, j = hi;
    do {
      while (key[i] < pivot) ++i;
      while (key[j] > pivot) --j;
      if (i <= j) {
        std::swap(key[i], key[j]);
        std::swap(c1[i], c1[j]);
        std::swap(c2[i], c2[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    key_quicksort(key, c1, c2, lo, j);
    lo = i;
  }
}

}  // namespace korvessa
