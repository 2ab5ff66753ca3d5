// Pattern growth: each duplicate search against the direct algorithm.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sets/sets.h"
#include "util/sort.h"

namespace {

using korvessa::sets::DuplicateSearch;
using korvessa::sets::GrownPatterns;

// The growth read directly: the new row is written at row r of a destination
// with room for every candidate, tested by membership against rows 0..r-1,
// and sorted in place when kept.
struct DirectGrowth {
  int dst_rows = 0, width = 0, count = 0;
  std::vector<int> dst;  // column-major
  int at(int r, int c) const { return dst[r + static_cast<size_t>(c) * dst_rows]; }
};

DirectGrowth grow_direct(const std::vector<int>& src, int rows, int cols, const std::vector<int>& cand) {
  DirectGrowth g;
  g.width = cols + 1;
  g.dst_rows = rows * static_cast<int>(cand.size());
  g.dst.assign(static_cast<size_t>(g.dst_rows) * g.width, 0);
  std::vector<int> scratch(g.width);
  for (int i = 0; i < rows; ++i)
    for (int v : cand) {
      bool in_row = false;
      for (int c = 0; c < cols; ++c) in_row = in_row || src[i + c * rows] == v;
      if (in_row) continue;
      const int r = g.count;
      for (int c = 0; c < cols; ++c) g.dst[r + static_cast<size_t>(c) * g.dst_rows] = src[i + c * rows];
      g.dst[r + static_cast<size_t>(cols) * g.dst_rows] = v;
      for (int c = 0; c < g.width; ++c) scratch[c] = g.at(r, c);
      if (korvessa::sets::pattern_row_exists(g.dst.data(), g.dst_rows, g.width, scratch.data(), r))
        continue;
      korvessa::int_quicksort(scratch.data(), g.width - 1);
      for (int c = 0; c < g.width; ++c) g.dst[r + static_cast<size_t>(c) * g.dst_rows] = scratch[c];
      ++g.count;
    }
  return g;
}

void expect_same(const GrownPatterns& got, const DirectGrowth& want, const char* how, int trial) {
  ASSERT_EQ(got.row_ct, want.count) << how << " trial " << trial;
  for (int r = 0; r < want.count; ++r)
    for (int c = 0; c < want.width; ++c)
      ASSERT_EQ(got.rows[static_cast<size_t>(r) * want.width + c], want.at(r, c))
          << how << " trial " << trial << " row " << r;
  if (want.count < want.dst_rows)
    for (int c = 0; c < want.width; ++c)
      ASSERT_EQ(got.has_tail ? got.tail[c] : 0, want.at(want.count, c)) << how << " trial " << trial;
}

}  // namespace

TEST(Sets, SubsetPositionsAreTheSetBits) {
  int pos[32];
  EXPECT_EQ(korvessa::sets::subset_positions(0u, pos), 0);
  ASSERT_EQ(korvessa::sets::subset_positions(0x2Du, pos), 4);
  EXPECT_EQ(std::vector<int>(pos, pos + 4), (std::vector<int>{0, 2, 3, 5}));
  EXPECT_EQ(korvessa::sets::subset_positions(0x7FFFFFFFu, pos), 31);
  EXPECT_EQ(pos[30], 30);
}

// Few labels and wide rows give repeated labels, hence accepted sets of
// several sizes: the lookups then try proper subsets, and the automatic
// search switches between lookups and the scan from row to row.
TEST(Sets, EveryDuplicateSearchMatchesTheDirectGrowth) {
  std::mt19937 gen(20261222);
  const DuplicateSearch searches[] = {DuplicateSearch::automatic, DuplicateSearch::subsets,
                                      DuplicateSearch::scan};
  const char* names[] = {"automatic", "subsets", "scan"};
  for (int trial = 0; trial < 400; ++trial) {
    const int cols = static_cast<int>(gen() % 7);
    const int rows = 1 + static_cast<int>(gen() % 40);
    const int labels = 2 + static_cast<int>(gen() % (trial % 2 ? 6 : 30));
    std::vector<int> src(static_cast<size_t>(rows) * cols), cand(gen() % 12);
    for (int& x : src) x = static_cast<int>(gen() % labels) - 1;
    for (int& x : cand) x = static_cast<int>(gen() % (labels + 2)) - 1;
    const DirectGrowth want = grow_direct(src, rows, cols, cand);
    for (int s = 0; s < 3; ++s) {
      GrownPatterns got;
      korvessa::sets::grow_patterns(src.data(), rows, cols, cand.data(), static_cast<int>(cand.size()),
                                    got, searches[s]);
      expect_same(got, want, names[s], trial);
    }
  }
}
