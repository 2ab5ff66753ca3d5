// Console printers and binary digits.
#include "util/print.h"

#include <R_ext/Print.h>

#include <cctype>
#include <cstring>

namespace korvessa {

namespace {
// Prints the first n values of one array with `fmt`, a line break after
// every tenth.
template <class T>
void print_values(const T* p, int n, const char* fmt) {
  for (int i = 0; i < n; ++i) {
    Rprintf(fmt, p[i]);
    if ((i + 1) % 10 == 0) Rprintf("\n");
  }
}
}  // namespace

void print_arrays(int n, va_list pairs) {
  Rprintf("\n");
  for (;;) {
    const int letter = va_arg(pairs, int);
    if (letter == 'e') break;  // tested before the case folding: 'E' is no end
    const int folded = letter >= 0 && letter <= 255 ? std::tolower(letter) : letter;
    switch (folded) {
      case 'f': print_values(va_arg(pairs, double*), n, "%f "); break;
      case 'i': print_values(va_arg(pairs, int*), n, "%i  "); break;
      case 'c': print_values(va_arg(pairs, char*), n, "%c"); break;
      default: break;  // no pointer: the next argument is the next letter
    }
  }
  Rprintf("\n");
}

void print_char_rows(char** m, int rows, int cols) {
  Rprintf("\n");
  if (!m) rows = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) Rprintf("%c", m[r][c]);
    Rprintf("\n");
  }
  Rprintf("\n");
}

// Unsigned arithmetic: bit 31 lands in the sign and higher positions drop
// out, where a signed sum of truncated powers would be undefined.
int binary_value(const char* s, int len) {
  if (!s || len <= 0) return 0;
  const size_t present = strnlen(s, static_cast<size_t>(len));
  unsigned value = 0;
  for (int k = 0; k < len; ++k) {
    const size_t pos = static_cast<size_t>(len - 1 - k);
    if (pos < present && s[pos] == '1' && k < 32) value += 1u << k;
  }
  return static_cast<int>(value);
}

}  // namespace korvessa
