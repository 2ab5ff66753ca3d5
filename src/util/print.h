// Korvessa util: console printers and binary digits.
//
// Debugging printers that write to the R console through Rprintf (vectors
// of several element types in one call, character-row tables), and the
// value of a string of binary digits.  Nothing in the library calls them.
#ifndef KORVESSA_UTIL_PRINT_H
#define KORVESSA_UTIL_PRINT_H

#include <cstdarg>

#include "util/base.h"

namespace korvessa {
// Walks (letter, pointer) pairs up to the letter 'e' and prints the first n
// elements of each array (see print_vec, legacy/util_exports.h).
void print_arrays(int n, va_list pairs);
void print_char_rows(char** m, int rows, int cols);
// assumes len <= 31 for a meaningful value; characters after the string's
// terminator count as not '1' and are not read.
int binary_value(const char* s, int len);
}  // namespace korvessa

#endif
