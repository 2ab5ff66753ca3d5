// Korvessa util: the array toolkit.
//
// One- to three-dimensional heap arrays of char, double, int and unsigned.
// A two-dimensional array is a row table of rows + 1 pointers (the last one
// null, a sentinel) over one contiguous data block; entry 0 is the data
// block.  A three-dimensional array adds a plane table over a block of row
// pointers.  Every element type comes from the one set of templates below;
// the exported `c_`, `d_`, `i_`, `u_` names are one-line instantiations.
//
// A block that cannot be had is reported through `fatal` (which does
// nothing), the allocator frees what it already had and returns null;
// nothing is ever written through a missing block.  Engines test the result.
#ifndef KORVESSA_UTIL_ARRAYS_H
#define KORVESSA_UTIL_ARRAYS_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/base.h"

KORVESSA_EXPORT void fatal(const char* fmt, ...);

namespace korvessa {

// The library's own diagnostic hook: every report of the toolkit and the
// scanners goes here, never through the exported name, so a `fatal` that R
// or a library R loads defines cannot take the call.  It does nothing (a
// test may have it record what it is given).
void fatal(const char* fmt, ...);

// The single allocation point of the toolkit.  bytes == 0 still gives a
// unique non-null block.  Tests may make the n-th next allocation fail.
void* block_alloc(size_t bytes);
namespace testing {
// After `n` more successful allocations, the next one fails (n < 0: never).
void fail_allocation_after(long n);
// While `sink` is non-null, korvessa::fatal appends each report and a "\n"
// to it (otherwise it does nothing, as always outside tests).
void record_reports(std::string* sink);
}  // namespace testing

// Reports a missing block the way the toolkit does.
void report_missing(size_t bytes);

template <class T>
T* array1(long n) {
  size_t bytes = static_cast<size_t>(n < 0 ? 0 : n) * sizeof(T);
  T* p = static_cast<T*>(block_alloc(bytes));
  if (!p) report_missing(bytes);
  return p;
}

template <class T>
void destroy1(T* p) {
  std::free(p);
}

template <class T>
T** array2(long rows, long cols) {
  if (rows < 0) rows = 0;
  if (cols < 0) cols = 0;
  size_t table_bytes = static_cast<size_t>(rows + 1) * sizeof(T*);
  T** table = static_cast<T**>(block_alloc(table_bytes));
  if (!table) {
    report_missing(table_bytes);
    return nullptr;
  }
  if (rows == 0) {  // the sentinel takes entry 0; no data block is reachable
    table[0] = nullptr;
    return table;
  }
  size_t data_bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(T);
  T* data = static_cast<T*>(block_alloc(data_bytes));
  if (!data) {
    report_missing(data_bytes);
    std::free(table);
    return nullptr;
  }
  table[0] = data;
  table[rows] = nullptr;
  for (long r = 1; r < rows; ++r) table[r] = data + r * cols;
  return table;
}

template <class T>
void destroy2(T** table) {
  if (!table) return;
  std::free(table[0]);
  std::free(table);
}

template <class T, class V>
T** init_array2(T** m, long rows, long cols, V fill) {
  if (!m) m = array2<T>(rows, cols);
  if (!m) return nullptr;
  if (rows > 0 && cols > 0)
    for (long r = 0; r < rows; ++r)
      for (long c = 0; c < cols; ++c) m[r][c] = static_cast<T>(fill);
  return m;
}

// The row-pointer block always has room for entry 0 (the link to the data
// block), also when b is 0.
template <class T>
T*** array3(long a, long b, long c) {
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  if (c < 0) c = 0;
  size_t plane_bytes = static_cast<size_t>(a + 1) * sizeof(T**);
  T*** planes = static_cast<T***>(block_alloc(plane_bytes));
  if (!planes) {
    report_missing(plane_bytes);
    return nullptr;
  }
  if (a == 0) {  // only the sentinel; row pointers and data would be unreachable
    planes[0] = nullptr;
    return planes;
  }
  size_t row_bytes = static_cast<size_t>(a + 1) * static_cast<size_t>(b > 0 ? b : 1) * sizeof(T*);
  T** rows = static_cast<T**>(block_alloc(row_bytes));
  if (!rows) {
    report_missing(row_bytes);
    std::free(planes);
    return nullptr;
  }
  size_t data_bytes =
      static_cast<size_t>(a) * static_cast<size_t>(b) * static_cast<size_t>(c) * sizeof(T);
  T* data = static_cast<T*>(block_alloc(data_bytes));
  if (!data) {
    report_missing(data_bytes);
    std::free(rows);
    std::free(planes);
    return nullptr;
  }
  planes[0] = rows;
  rows[0] = data;
  planes[a] = nullptr;
  for (long i = 1; i < a; ++i) planes[i] = rows + i * b;
  for (long k = 1; k < a * b; ++k) rows[k] = data + k * c;
  return planes;
}

template <class T>
void destroy3(T*** planes) {
  if (!planes) return;
  if (planes[0]) {  // a == 0 leaves only the null sentinel
    std::free(planes[0][0]);
    std::free(planes[0]);
  }
  std::free(planes);
}

// Element (i, j, k) becomes value(i, j, k); allocates when m is null.  The
// fill goes element by element through the tables.
template <class T, class F>
T*** fill_array3(T*** m, long a, long b, long c, F value) {
  if (!m) m = array3<T>(a, b, c);
  if (!m) return nullptr;
  for (long i = 0; i < a; ++i)
    for (long j = 0; j < b; ++j)
      for (long k = 0; k < c; ++k) m[i][j][k] = value(i, j, k);
  return m;
}

template <class T, class V>
T*** init_array3(T*** m, long a, long b, long c, V fill) {
  const T v = static_cast<T>(fill);
  return fill_array3<T>(m, a, b, c, [v](long, long, long) { return v; });
}

// f(i) truncated toward zero to an int; NaN and values outside the int range
// give INT_MIN (what the x86 conversion instruction yields), never undefined
// behaviour.
int truncate_to_int(double v);

// Element i (0 <= i < n) becomes convert(f(i)); only when p and f are both
// non-null.  Never allocates.
template <class T, class Convert>
T* assign1(T* p, int n, double (*f)(int), Convert convert) {
  if (!p || !f) return p;
  for (int i = 0; i < n; ++i) p[i] = convert(f(i));
  return p;
}

// Copies n doubles from src into dst, allocating dst when it is null; a null
// src returns dst untouched and allocates nothing.
double* dup_doubles(double* dst, const double* src, int n);

// `rows` separately allocated blocks of `len` bytes under a table of `rows`
// pointers (no sentinel).  On failure frees what it had, stores the size of
// the block that failed in *failed_bytes and returns null.
char** char_rows(int rows, int len, size_t* failed_bytes);
void free_char_rows(char** table, int rows);

}  // namespace korvessa

// ---- exported names (C linkage) --------------------------------------------
extern "C" {
char* c_array(int size);
double* d_array(int n);
int* i_array(int n);
unsigned* u_array(int n);
char* init_c_array(char* p, int size, int fill);
double* init_d_array(double* p, int n, double value);
int* init_i_array(int* p, int n, int value);
unsigned* init_u_array(unsigned* p, int n, int value);
void destroy_c_array(char* p);
void destroy_d_array(double* p);
void destroy_i_array(int* p);
void destroy_u_array(unsigned* p);

char** c_array2(int rows, int cols);
double** d_array2(int rows, int cols);
int** i_array2(int rows, int cols);
unsigned** u_array2(int rows, int cols);
char** init_c_array2(char** m, int rows, int cols, int fill);
double** init_d_array2(double** m, int rows, int cols, double fill);
int** init_i_array2(int** m, int rows, int cols, int fill);
unsigned** init_u_array2(unsigned** m, int rows, int cols, int fill);
void destroy_c_array2(char** m);
void destroy_d_array2(double** m);
void destroy_i_array2(int** m);
void destroy_u_array2(unsigned** m);

char*** c_array3(int a, int b, int c);
double*** d_array3(int a, int b, int c);
int*** i_array3(int a, int b, int c);
unsigned*** u_array3(int a, int b, int c);
char*** init_c_array3(char*** m, int a, int b, int c, int fill);
double*** init_d_array3(double*** m, int a, int b, int c, double fill);
int*** init_i_array3(int*** m, int a, int b, int c, int fill);
unsigned*** init_u_array3(unsigned*** m, int a, int b, int c, int fill);
double*** assign_d_array3(double*** m, int a, int b, int c);
void destroy_c_array3(char*** m);
void destroy_d_array3(double*** m);
void destroy_i_array3(int*** m);
void destroy_u_array3(unsigned*** m);

char* assign_c_array(char* p, int n, double (*f)(int));
int* assign_i_array(int* p, int n, double (*f)(int));
double* assign_d_array(double* p, int n, double (*f)(int));
double* dup_d_array(double* dst, double* src, int n);

// Character rows; c_matrix2 stops the call with an R error when a block
// cannot be had (after freeing the rows it already had).
char** c_matrix2(int rows, int len);
void init_c_matrix2(char** m, int rows, int len, int fill);
void free_c_matrix2(char** m, int rows);

void warning(const char* fmt, ...);
void message(const char* fmt, ...);
void print(const char* fmt, ...);
}

#endif
