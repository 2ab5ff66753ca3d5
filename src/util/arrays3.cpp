// Array toolkit, the rest: three-dimensional arrays, fills from a function
// of the index, the copy of a double array and the character-row tables.
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cmath>

#include "util/arrays.h"

namespace korvessa {

int truncate_to_int(double v) {
  // The range test is written so that a NaN fails it too.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
  return static_cast<int>(v);
}

double* dup_doubles(double* dst, const double* src, int n) {
  // Tested before dst, so that a null src never costs an allocation the caller would have to free.
  if (!src) return dst;
  if (!dst) dst = array1<double>(n);
  if (!dst) return nullptr;
  // A negative n cast to size_t would become a huge length, so the copy is skipped unless n is
  // positive. memcpy also requires that src and dst do not overlap.
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(double));
  return dst;
}

// rows + 1 allocations: the table, then each row on its own.
char** char_rows(int rows, int len, size_t* failed_bytes) {
  // Negative counts are taken as 0, and block_alloc gives a non-null block for 0 bytes, so a null
  // result always means a failed allocation, never an empty table.
  const size_t table_bytes = static_cast<size_t>(rows < 0 ? 0 : rows) * sizeof(char*);
  const size_t row_bytes = static_cast<size_t>(len < 0 ? 0 : len);
  char** table = static_cast<char**>(block_alloc(table_bytes));
  if (!table) {
    *failed_bytes = table_bytes;
    return nullptr;
  }
  for (int r = 0; r < rows; ++r) {
    table[r] = static_cast<char*>(block_alloc(row_bytes));
    if (!table[r]) {
      // Entry r is null and the entries after it are still uninitialised, so only the first r rows
      // may be freed.
      free_char_rows(table, r);
      *failed_bytes = row_bytes;
      return nullptr;
    }
  }
  return table;
}

// The table has no sentinel, so rows must be the count it was built with: a smaller one leaks
// rows, a larger one reads past the table.
void free_char_rows(char** table, int rows) {
  if (!table) return;
  for (int r = 0; r < rows; ++r) std::free(table[r]);
  std::free(table);
}

}  // namespace korvessa

using namespace korvessa;

namespace {
// For example, 321.7 truncates to 321 (0x141), whose low byte is 65. NaN becomes INT_MIN, whose
// low byte is 0.
char to_low_byte(double v) { return static_cast<char>(truncate_to_int(v) & 0xff); }
int to_int(double v) { return truncate_to_int(v); }
double as_is(double v) { return v; }
}  // namespace

extern "C" {

KORVESSA_EXPORT char*** c_array3(int a, int b, int c) { return array3<char>(a, b, c); }
KORVESSA_EXPORT double*** d_array3(int a, int b, int c) { return array3<double>(a, b, c); }
KORVESSA_EXPORT int*** i_array3(int a, int b, int c) { return array3<int>(a, b, c); }
KORVESSA_EXPORT unsigned*** u_array3(int a, int b, int c) { return array3<unsigned>(a, b, c); }

KORVESSA_EXPORT char*** init_c_array3(char*** m, int a, int b, int c, int fill) {
  return init_array3<char>(m, a, b, c, static_cast<char>(fill & 0xff));
}
KORVESSA_EXPORT double*** init_d_array3(double*** m, int a, int b, int c, double fill) {
  return init_array3<double>(m, a, b, c, fill);
}
KORVESSA_EXPORT int*** init_i_array3(int*** m, int a, int b, int c, int fill) {
  return init_array3<int>(m, a, b, c, fill);
}
// A negative fill wraps modulo 2^32 with a 32-bit unsigned: -1 sets every element to 4294967295.
KORVESSA_EXPORT unsigned*** init_u_array3(unsigned*** m, int a, int b, int c, int fill) {
  return init_array3<unsigned>(m, a, b, c, fill);
}
// Element (1, 2, 3) becomes 6.0.
KORVESSA_EXPORT double*** assign_d_array3(double*** m, int a, int b, int c) {
  return fill_array3<double>(m, a, b, c, [](long i, long j, long k) {
    return static_cast<double>(i + j + k);
  });
}

// No dimensions are needed, because destroy3 finds the row and data blocks through the first
// entries of the tables. Those entries must still be as array3 left them.
KORVESSA_EXPORT void destroy_c_array3(char*** m) { destroy3(m); }
KORVESSA_EXPORT void destroy_d_array3(double*** m) { destroy3(m); }
KORVESSA_EXPORT void destroy_i_array3(int*** m) { destroy3(m); }
KORVESSA_EXPORT void destroy_u_array3(unsigned*** m) { destroy3(m); }

// c: truncated toward zero, then the low 8 bits (those of its 16-bit form).
KORVESSA_EXPORT char* assign_c_array(char* p, int n, double (*f)(int)) {
  return assign1(p, n, f, to_low_byte);
}
KORVESSA_EXPORT int* assign_i_array(int* p, int n, double (*f)(int)) {
  return assign1(p, n, f, to_int);
}
KORVESSA_EXPORT double* assign_d_array(double* p, int n, double (*f)(int)) {
  return assign1(p, n, f, as_is);
}
KORVESSA_EXPORT double* dup_d_array(double* dst, double* src, int n) {
  return dup_doubles(dst, src, n);
}

// Rf_error longjmps, so this frame holds only plain values. The caller must keep rows for
// free_c_matrix2.
KORVESSA_EXPORT char** c_matrix2(int rows, int len) {
  size_t failed_bytes = 0;
  char** table = char_rows(rows, len, &failed_bytes);
  if (!table)  // char_rows has freed everything: nothing is left behind
    Rf_error("Error in c_matrix2: Memory block of %d bytes unavailable.",
             failed_bytes > INT_MAX ? INT_MAX : static_cast<int>(failed_bytes));
  return table;
}
KORVESSA_EXPORT void init_c_matrix2(char** m, int rows, int len, int fill) {
  if (!m || rows <= 0 || len <= 0) return;
  // All len bytes are filled and no terminator is added.
  for (int r = 0; r < rows; ++r) std::memset(m[r], fill & 0xff, static_cast<size_t>(len));
}
KORVESSA_EXPORT void free_c_matrix2(char** m, int rows) { free_char_rows(m, rows); }

}  // extern "C"
