// Console printers, captured from the embedded R's console, and Bin2Dec.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "legacy/util_exports.h"
#include "r_session.h"
#include "util/print.h"

namespace {

using korvessa_test::capture_console;

// The variable arguments carry no count, so a letter announces each array and 'e' ends the list.
// Ints are followed by two blanks, doubles by one, and characters by none. Case folding does not
// extend to the end mark: 'E' is passed over like an unknown letter, and the arrays after it still
// print.
TEST(Print, VectorLayout) {
  int ints[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  double dbl[3] = {1, 2, 3};
  char chars[3] = {'x', 'y', 'z'};
  struct Case {
    const char* name;
    // Captured while the table is being built, so the loop below only compares strings.
    std::string printed;
    std::string expected;
  };
  const Case cases[] = {
      {"twelve ints break after the tenth",
       capture_console([&] { print_vec(nullptr, 12, 'i', ints, 'e'); }),
       "\n1  2  3  4  5  6  7  8  9  10  \n11  12  \n"},
      {"arrays continue on one line",
       capture_console([&] { print_vec(nullptr, 3, 'i', ints, 'f', dbl, 'e'); }),
       "\n1  2  3  1.000000 2.000000 3.000000 \n"},
      {"upper-case letters fold", capture_console([&] { print_vec(nullptr, 2, 'F', dbl, 'C', chars, 'e'); }),
       "\n1.000000 2.000000 xy\n"},
      {"unknown letters and 'E' take no pointer",
       capture_console([&] { print_vec(nullptr, 3, 'E', 'q', 'c', chars, 'e'); }), "\nxyz\n"},
      {"n <= 0 takes the pointers, prints nothing",
       capture_console([&] { print_vec(nullptr, 0, 'i', ints, 'f', dbl, 'e'); }), "\n\n"},
      {"no arrays", capture_console([&] { print_vec(nullptr, 5, 'e'); }), "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected) << c.name;
}

TEST(Print, BinaryDigits) {
  struct Case {
    const char* s;
    // The number of digits to read, which also fixes their weights: the first digit counts
    // 2^(len-1). "1011" with 4 gives 8 + 2 + 1 = 11, with 2 only "10" = 2. "1x1" gives 4 + 0 + 1 =
    // 5.
    int len;
    int expected;
  };
  const Case cases[] = {
      {"1011", 4, 11}, {"1011", 2, 2}, {"1x1", 3, 5}, {"1011", 0, 0}, {"1011", -3, 0},
      {"0000000000000000000000000000001", 31, 1},
      {"1111111111111111111111111111111", 31, 2147483647},
      {"10000000000000000000000000000000", 32, INT_MIN},  // bit 31 lands in the sign
      {"100000000000000000000000000000000", 33, 0},      // higher bits drop out
      {"1", 3, 4},  // past the terminator nothing is read: counts as not '1'
      {nullptr, 3, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Bin2Dec(c.s, c.len), c.expected) << (c.s ? c.s : "null") << " " << c.len;
}

}  // namespace
