// The C names of the util routines: one-line calls into the korvessa::
// functions of util/.
#include "legacy/util_exports.h"

#include <cstdarg>
#include <ctime>
#include <utility>

#include "util/line_reader.h"
#include "util/print.h"
#include "util/sort.h"

extern "C" {
// Plain C names over the sorting, random number, printing and file reading helpers of util/. Each
// call stands alone and hands its arguments on; the exported engine state is not involved.
KORVESSA_EXPORT void i_swap(int* a, int i, int j) { std::swap(a[i], a[j]); }
KORVESSA_EXPORT int i_partions(int* a, int lo, int hi) { return korvessa::int_partition(a, lo, hi); }
KORVESSA_EXPORT void i_qsort(int* a, int lo, int hi) { korvessa::int_qsort(a, lo, hi); }
KORVESSA_EXPORT void i_quicksort(int* a, int last) { korvessa::int_quicksort(a, last); }
KORVESSA_EXPORT void quicksort(double* key, int* c1, int* c2, int lo, int hi) {
  korvessa::key_quicksort(key, c1, c2, lo, hi);
}
KORVESSA_EXPORT void d_swap(double* a, int i, int j) { std::swap(a[i], a[j]); }
// Exchanges the two pointers; the characters they point to stay where they are.
KORVESSA_EXPORT void c_swap(char** a, int i, int j) { std::swap(a[i], a[j]); }
}

extern "C" {
// The int is ignored. The seed comes from R's uniform generator, so a caller brackets this with
// GetRNGstate and PutRNGstate, as haptdpnZR does.
KORVESSA_EXPORT void InitRNG(int, RNGState* st) { korvessa::seed_rng(st); }
KORVESSA_EXPORT double Chance(RNGState* st) { return korvessa::chance(st); }
KORVESSA_EXPORT double SND(void) { return korvessa::standard_normal(); }
// Clock time in whole seconds, so two calls within one second return the same number.
KORVESSA_EXPORT int SomeNumber(void) { return static_cast<int>(std::time(nullptr)); }
}

extern "C" {
KORVESSA_EXPORT void print_vec(const void*, int n, ...) {
  va_list pairs;
  // Reading starts after n, and the first argument is ignored. Nothing checks the variadic
  // arguments, so they must match what n announces.
  va_start(pairs, n);
  korvessa::print_arrays(n, pairs);
  va_end(pairs);
}
KORVESSA_EXPORT void print_c_matrix2(char** m, int rows, int cols) {
  korvessa::print_char_rows(m, rows, cols);
}
KORVESSA_EXPORT int Bin2Dec(const char* s, int len) { return korvessa::binary_value(s, len); }
}

extern "C" {
KORVESSA_EXPORT char** readline(FILE* stream, int* nfields, int comment) {
  return korvessa::read_fields(stream, nfields, comment);
}
KORVESSA_EXPORT char* strdup2(const char* s) { return korvessa::copy_string(s); }
KORVESSA_EXPORT void FileLength(const char* path, int* nlines, int* glen) {
  korvessa::genotype_file_length(path, nlines, glen);
}
KORVESSA_EXPORT void SNPLength(const char* path, int* nlines, int* nfields) {
  korvessa::sample_file_length(path, nlines, nfields);
}
// Differs from FileLength only in the case of its first letter, yet calls another counter with
// more outputs.
KORVESSA_EXPORT void fileLength(const char* path, int* nlines, int* ngroups, int* len3,
                                char* firstgroup) {
  korvessa::group_file_length(path, nlines, ngroups, len3, firstgroup);
}
}
