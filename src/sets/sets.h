// Korvessa sets: powersets and pattern matrices.
//
// This module owns the `.Call` entries `powerset`, `powerset_file` and
// `powerset_only_file` (every non-empty subset of a vector, in increasing
// subset number, as an R list and/or a subset file) and the `.C` entries
// `create_pattern_matrix`, `exist_pattern` and `print_array` (growing sets of
// integer labels by one candidate without duplicates).  It uses no shared
// working state; the pattern engine sorts rows with the library's int sort.
//
// Pattern matrices are column-major int blocks: entry (r, c) of a matrix with
// `rows` rows is at r + c * rows.
#ifndef KORVESSA_SETS_SETS_H
#define KORVESSA_SETS_SETS_H

#include <cstdint>
#include <vector>

#include "util/base.h"

namespace korvessa {
namespace sets {

// Largest input of the powerset entries: 2^30 subset numbers still fit an int.
constexpr int kMaxPowersetElements = 30;

// Writes into `pos` the positions of the set bits of m, lowest first, and
// returns how many there are (at most 31 for m >= 0).
inline int subset_positions(unsigned m, int* pos) {
  int ct = 0;
  while (m) {
    pos[ct++] = __builtin_ctz(m);
    m &= m - 1;
  }
  return ct;
}

// The membership rule, read directly: true when one of the first `test_rows`
// rows of `mat` (rows x cols, column-major) has each of its `cols` entries
// among pattern[0..cols).  Linear in test_rows * cols^2.
// assumes test_rows <= rows; test_rows <= 0 gives false; cols <= 0 makes any
// tested row match.
bool pattern_row_exists(const int* mat, int rows, int cols, const int* pattern,
                        int test_rows);

// How `grow_patterns` looks for an earlier row that absorbs a new one.
enum class DuplicateSearch {
  automatic,  // per new row, whichever of the two below is cheaper
  subsets,    // hash lookups of the new row's label subsets
  scan,       // subset test against every accepted row
};

// Rows produced by growing a pattern matrix by one candidate label.
struct GrownPatterns {
  int width = 0;           // source columns + 1
  long row_ct = 0;         // rows accepted
  std::vector<int> rows;   // accepted rows, row-major, each sorted ascending
  bool has_tail = false;   // a rejected row came after the last accepted one
  std::vector<int> tail;   // that row as built: source row, then the candidate
};

// For each source row in order, and each candidate not among its entries, in
// candidate order: the new row is the source row plus the candidate; it is
// accepted (sorted ascending) unless some accepted row has every entry among
// the new row's labels.  `src` is src_rows x src_cols, column-major.
// assumes src_rows, src_cols, cand_ct >= 0.  Throws std::bad_alloc.
void grow_patterns(const int* src, int src_rows, int src_cols, const int* cand, int cand_ct,
                   GrownPatterns& out, DuplicateSearch how = DuplicateSearch::automatic);

}  // namespace sets
}  // namespace korvessa

#endif
