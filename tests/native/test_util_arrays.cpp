// The array toolkit: layouts, fills, copies, character rows and what every
// allocator does when a block cannot be had.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include "legacy/util_exports.h"
#include "r_session.h"
#include "util/arrays.h"
#include "util/print.h"
#include "util/line_reader.h"

namespace {

// Every test leaves the forced-failure hook off.
class Arrays : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left a test early, so an armed failure cannot spill into
  // the next test; -1 switches the hook off.
  void TearDown() override { korvessa::testing::fail_allocation_after(-1); }
};

TEST_F(Arrays, InitDoubleArrayFills) {
  std::vector<double> buf(2501, 7.0);
  EXPECT_EQ(init_d_array(buf.data(), 2500, 0.0), buf.data());
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(buf[i], 0.0) << i;
  EXPECT_EQ(buf[2500], 7.0);  // the pieces 1000, 1000, 500 stop at n

  double neg[3] = {1, 2, 3};
  init_d_array(neg, 3, -0.0);
  for (double v : neg) EXPECT_FALSE(std::signbit(v));  // -0.0 compares equal: a +0.0 fill

  double nan[3] = {1, 2, 3};
  init_d_array(nan, 3, NAN);
  for (double v : nan) EXPECT_TRUE(std::isnan(v));

  // With n = 0 the same pointer comes back and both entries keep their values, for a zero fill as
  // well as for another one.
  double keep[2] = {5, 6};
  EXPECT_EQ(init_d_array(keep, 0, 7.0), keep);
  EXPECT_EQ(init_d_array(keep, 0, 0.0), keep);
  EXPECT_EQ(keep[0], 5.0);
  EXPECT_EQ(keep[1], 6.0);

  // A null array asks for a new block, which then belongs to the caller.
  double* fresh = init_d_array(nullptr, 4, 2.5);
  ASSERT_NE(fresh, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fresh[i], 2.5);
  destroy_d_array(fresh);
}

TEST_F(Arrays, InitIntCharFills) {
  char c[5] = {'x', 'x', 'x', 'x', 'x'};
  // Just the low byte of the fill counts: 0x141 becomes 0x41, the letter A. The fifth character
  // shows that the fill stops at 4.
  init_c_array(c, 4, 0x141);
  EXPECT_EQ(std::string(c, 5), "AAAAx");
  // The fill of -1 converts to an unsigned value with every bit set.
  unsigned* u = init_u_array(nullptr, 3, -1);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u[2], 0xffffffffu);
  destroy_u_array(u);
}

TEST_F(Arrays, TwoDimensionalLayout) {
  // Rows are pointers into a single run of data, four entries apart, and a null closes the row
  // table. This is why entry k of the whole array can be read as m[0][k].
  double** m = d_array2(3, 4);
  ASSERT_NE(m, nullptr);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(m[r], m[0] + r * 4);
  EXPECT_EQ(m[3], nullptr);
  init_d_array2(m, 3, 4, 1.5);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(m[0][k], 1.5);  // one run from entry 0
  destroy_d_array2(m);

  // With no rows, the closing null is the first entry of the table, which itself is still
  // allocated and must be freed.
  double** empty = d_array2(0, 5);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], nullptr);
  destroy_d_array2(empty);

  char** cm = init_c_array2(nullptr, 3, 4, 0x141);
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(std::string(cm[0], 12), std::string(12, 'A'));
  destroy_c_array2(cm);

  int** im = init_i_array2(nullptr, 0, 3, 9);  // nothing to fill
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im[0], nullptr);
  destroy_i_array2(im);
}

TEST_F(Arrays, ThreeDimensionalLayout) {
  const int a = 3, b = 2, c = 4;
  // All three levels are contiguous: row j of layer i starts at (i * b + j) * c. For i = 2 and j =
  // 1 that is (2 * 2 + 1) * 4 = 20.
  int*** m = i_array3(a, b, c);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[a], nullptr);
  for (int i = 0; i < a; ++i) {
    EXPECT_EQ(m[i], m[0] + i * b);
    for (int j = 0; j < b; ++j) EXPECT_EQ(m[i][j], m[0][0] + (i * b + j) * c);
  }
  init_i_array3(m, a, b, c, -4);
  for (int k = 0; k < a * b * c; ++k) EXPECT_EQ(m[0][0][k], -4);
  destroy_i_array3(m);

  double*** d = assign_d_array3(nullptr, 2, 2, 3);
  ASSERT_NE(d, nullptr);
  // The expected values are the sums of the indices: 1 + 1 + 2 = 4, and 1 + 0 + 1 = 2 below.
  EXPECT_EQ(d[1][1][2], 4.0);
  EXPECT_EQ(d[0][0][0], 0.0);
  EXPECT_EQ(d[1][0][1], 2.0);
  destroy_d_array3(d);

  char*** cc = init_c_array3(nullptr, 2, 1, 3, 0x141);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(std::string(cc[0][0], 6), "AAAAAA");
  destroy_c_array3(cc);

  double*** none = d_array3(0, 2, 3);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none[0], nullptr);
  destroy_d_array3(none);  // does not follow the null entry

  unsigned*** flat = init_u_array3(nullptr, 2, 0, 3, 1);  // b == 0: no rows, no overrun
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat[2], nullptr);
  destroy_u_array3(flat);
}

// Cleanup code depends on this: it may release tables that were not allocated. The row count of 3
// in the last call must not lead to a read through the null pointer.
TEST_F(Arrays, DestroyIgnoresNull) {
  destroy_c_array(nullptr);
  destroy_d_array(nullptr);
  destroy_i_array(nullptr);
  destroy_u_array(nullptr);
  destroy_c_array2(nullptr);
  destroy_d_array2(nullptr);
  destroy_i_array2(nullptr);
  destroy_u_array2(nullptr);
  destroy_c_array3(nullptr);
  destroy_d_array3(nullptr);
  destroy_i_array3(nullptr);
  destroy_u_array3(nullptr);
  free_c_matrix2(nullptr, 3);
}

double from_table(int i) {
  // The index picks a value that tests one conversion: fractions of both signs, a number too large
  // for a char, one too large for an int, and NaN.
  static const double values[] = {-1.7, 2.9, 3.0, 300.0, -1.5, 1e12, NAN};
  return values[i];
}

TEST_F(Arrays, AssignFromFunction) {
  int iv[7] = {0};
  EXPECT_EQ(assign_i_array(iv, 7, from_table), iv);
  // Conversion cuts towards zero, so -1.7 gives -1 and 2.9 gives 2.
  EXPECT_EQ(std::vector<int>(iv, iv + 5), (std::vector<int>{-1, 2, 3, 300, -1}));
  EXPECT_EQ(iv[5], INT_MIN);  // out of range and NaN: defined, not undefined
  EXPECT_EQ(iv[6], INT_MIN);

  char cv[5] = {0};
  assign_c_array(cv, 5, from_table);
  // 300 does not fit in eight bits and keeps its low byte, 300 - 256 = 44.
  EXPECT_EQ(std::vector<int>(cv, cv + 5), (std::vector<int>{-1, 2, 3, 44, -1}));

  double dv[3] = {0};
  assign_d_array(dv, 3, from_table);
  EXPECT_EQ(dv[0], -1.7);

  int untouched[2] = {8, 9};
  // Without a function the array comes back unchanged; without an array the result is null, so
  // unlike the init routines this one allocates nothing.
  EXPECT_EQ(assign_i_array(untouched, 2, nullptr), untouched);
  EXPECT_EQ(untouched[0], 8);
  EXPECT_EQ(assign_i_array(nullptr, 2, from_table), nullptr);
}

TEST_F(Arrays, DupDoubleArray) {
  EXPECT_EQ(dup_d_array(nullptr, nullptr, 5), nullptr);
  double q[2] = {1, 2};
  // A null source means no copy: q is returned as it is, although the count of 5 exceeds its two
  // entries.
  EXPECT_EQ(dup_d_array(q, nullptr, 5), q);
  EXPECT_EQ(q[0], 1.0);
  double src[3] = {4, 5, 6};
  double* fresh = dup_d_array(nullptr, src, 3);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std::vector<double>(fresh, fresh + 3), (std::vector<double>{4, 5, 6}));
  // An existing target is filled and returned, here with the first two of three source values.
  EXPECT_EQ(dup_d_array(q, src, 2), q);
  EXPECT_EQ(q[1], 5.0);
  destroy_d_array(fresh);
}

TEST_F(Arrays, CharacterRows) {
  char** m = c_matrix2(2, 3);
  ASSERT_NE(m, nullptr);
  init_c_matrix2(m, 2, 3, 0x178);  // 'x'
  m[1][1] = 'o';
  // The print starts with a newline, ends each row with one and adds another at the end. With no
  // rows just the two outer newlines remain, as the last check shows.
  std::string out = korvessa_test::capture_console([&] { print_c_matrix2(m, 2, 3); });
  EXPECT_EQ(out, "\nxxx\nxox\n\n");
  init_c_matrix2(m, 2, 0, 'z');  // len 0: nothing
  EXPECT_EQ(m[0][0], 'x');
  free_c_matrix2(m, 2);
  EXPECT_EQ(korvessa_test::capture_console([] { print_c_matrix2(nullptr, 0, 5); }), "\n\n");
}

// Each allocator, made to fail at each of its blocks in turn, returns null.
TEST_F(Arrays, AllocationFailureGivesNull) {
  using korvessa::testing::fail_allocation_after;
  struct Case {
    const char* name;
    int blocks;  // allocations the call makes
    bool (*fails)();
  };
  // Static, because a lambda that captures nothing, as the function pointer requires, can still
  // use it.
  static double src[4] = {1, 2, 3, 4};
  // The block count follows the dimension: one for a flat array, two with a row table, three with
  // a further pointer level.
  const Case cases[] = {
      {"d_array", 1, [] { return d_array(4) == nullptr; }},
      {"init_d_array", 1, [] { return init_d_array(nullptr, 4, 1.0) == nullptr; }},
      {"init_i_array", 1, [] { return init_i_array(nullptr, 4, 1) == nullptr; }},
      {"init_c_array", 1, [] { return init_c_array(nullptr, 4, 1) == nullptr; }},
      {"d_array2", 2, [] { return d_array2(3, 4) == nullptr; }},
      {"init_u_array2", 2, [] { return init_u_array2(nullptr, 3, 4, 1) == nullptr; }},
      {"c_array3", 3, [] { return c_array3(2, 3, 4) == nullptr; }},
      {"init_d_array3", 3, [] { return init_d_array3(nullptr, 2, 3, 4, 1.0) == nullptr; }},
      {"assign_d_array3", 3, [] { return assign_d_array3(nullptr, 2, 3, 4) == nullptr; }},
      {"dup_d_array", 1, [] { return dup_d_array(nullptr, src, 4) == nullptr; }},
      {"strdup2", 1, [] { return strdup2("abc") == nullptr; }},
  };
  for (const Case& c : cases)
    for (int at = 0; at < c.blocks; ++at) {
      // The first at allocations succeed and the next fails, so a count of 3 is tested at 0, 1 and
      // 2.
      fail_allocation_after(at);
      EXPECT_TRUE(c.fails()) << c.name << " failing at block " << at;
      fail_allocation_after(-1);
    }
}

// c_matrix2 stops the call with an R error naming the block that failed.
std::string c_matrix2_error(long fail_at, int rows, int len) {
  korvessa::testing::fail_allocation_after(fail_at);
  struct Result {
    std::string message;
  } result;
  // R runs the first function and, if it raises an error, passes the condition to the second,
  // which copies the message out. The temporary vector with the two sizes lives until the whole
  // call has ended.
  R_tryCatchError(
      [](void* data) -> SEXP {
        auto* p = static_cast<int*>(data);
        // When nothing fails the matrix is freed at once and the message stays empty.
        free_c_matrix2(c_matrix2(p[0], p[1]), p[0]);
        return R_NilValue;
      },
      std::vector<int>{rows, len}.data(),
      [](SEXP cond, void* out) -> SEXP {
        SEXP msg = VECTOR_ELT(cond, 0);
        static_cast<Result*>(out)->message = R_CHAR(STRING_ELT(msg, 0));
        return R_NilValue;
      },
      &result);
  korvessa::testing::fail_allocation_after(-1);
  return result.message;
}

TEST_F(Arrays, CharacterRowsFailureRaises) {
  EXPECT_EQ(c_matrix2_error(0, 3, 7),
            "Error in c_matrix2: Memory block of " + std::to_string(3 * sizeof(char*)) +
                " bytes unavailable.");
  // Block 0 is the row table and block 1 the first row, so block 2 is the second row of 7 bytes.
  // Rows are allocated one by one here, which is why free_c_matrix2 needs their number.
  EXPECT_EQ(c_matrix2_error(2, 3, 7), "Error in c_matrix2: Memory block of 7 bytes unavailable.");
  EXPECT_EQ(c_matrix2_error(-1, 3, 7), "");
}

TEST_F(Arrays, MissingBlockIsReported) {
  std::string reports;
  korvessa::testing::record_reports(&reports);
  // The row table gets its memory and the data does not: 3 * 5 * 8 = 120 bytes appear in the
  // report.
  korvessa::testing::fail_allocation_after(1);  // the data block of a 3 x 5 double array
  EXPECT_EQ(d_array2(3, 5), nullptr);
  // The recorder holds the address of a local string, so it is detached before that string goes
  // away.
  korvessa::testing::record_reports(nullptr);
  EXPECT_EQ(reports, "Memory block of 120 bytes unavailable\n");
}

TEST_F(Arrays, FatalPrintsNothing) {
  // The four calls share one capture, so a single character from one of them would fail the test.
  std::string out = korvessa_test::capture_console([] {
    fatal("Memory block of %d bytes unavailable", 12);
    warning("w %s", "x");
    message("m");
    print("p");
  });
  EXPECT_EQ(out, "");
}

}  // namespace
