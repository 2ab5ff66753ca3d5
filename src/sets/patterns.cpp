// Pattern matrices: growing sets of labels by one candidate, the membership
// test, and the console printer.
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "sets/sets.h"
#include "util/rglue.h"
#include "util/sort.h"

namespace korvessa {
namespace sets {

bool pattern_row_exists(const int* mat, int rows, int cols, const int* pattern,
                        int test_rows) {
  for (int i = 0; i < test_rows; ++i) {
    bool all_found = true;
    for (int c = 0; c < cols && all_found; ++c) {
      const int entry = mat[i + static_cast<size_t>(c) * rows];
      bool found = false;
      for (int p = 0; p < cols; ++p)
        if (pattern[p] == entry) {
          found = true;
          break;
        }
      all_found = found;
    }
    if (all_found) return true;
  }
  return false;
}

namespace {

// Accepted rows, each kept as its sorted set of distinct labels, with a hash
// index over those sets.
//
// Design note.  A new row N is dropped when an accepted row E has every entry
// among N's labels, i.e. when set(E) is a subset of set(N).  Read directly
// this is a scan of all accepted rows per new row, so growing a matrix costs
// the square of the rows written.  Without repeated labels every set has the
// new row's size and "subset" is "equal": one hash lookup of set(N) decides.
// Repeated labels make smaller sets; for every size d that some accepted set
// has, the d-label subsets of set(N) are looked up, C(s, d) lookups for a set
// of s labels.  Per new row the index takes whichever is cheaper, those
// lookups or the plain scan (about accepted rows x s steps), so the decision
// is always the direct rule's and the cost is never above the scan's.
class AcceptedSets {
 public:
  explicit AcceptedSets(int max_labels) : size_ct_(static_cast<size_t>(max_labels) + 1, 0) {
    slots_.assign(64, -1);
  }

  long count() const { return static_cast<long>(len_.size()); }

  // s: the new row's distinct labels, sorted ascending, s_len >= 1.
  bool absorbs(const int* s, int s_len, DuplicateSearch how) {
    if (len_.empty()) return false;
    if (how == DuplicateSearch::automatic)
      how = lookup_cost(s_len) <= scan_cost(s_len) ? DuplicateSearch::subsets : DuplicateSearch::scan;
    return how == DuplicateSearch::subsets ? absorbs_by_lookup(s, s_len) : absorbs_by_scan(s, s_len);
  }

  // Adds a set that no accepted set is equal to (it was not absorbed).
  void add(const int* s, int s_len) {
    if (len_.size() >= static_cast<size_t>(INT_MAX)) throw std::length_error("too many rows");
    const int idx = static_cast<int>(len_.size());
    start_.push_back(pool_.size());
    len_.push_back(s_len);
    hash_.push_back(set_hash(s, s_len));
    pool_.insert(pool_.end(), s, s + s_len);
    ++size_ct_[static_cast<size_t>(s_len)];
    if (2 * len_.size() > slots_.size()) rehash(2 * slots_.size());
    place(idx);
  }

 private:
  std::vector<int> pool_;         // the sets, one after another
  std::vector<size_t> start_;     // where set j starts in pool_
  std::vector<int> len_;          // labels in set j
  std::vector<uint64_t> hash_;    // set_hash of set j
  std::vector<int> slots_;        // open addressing over set indices, -1 empty
  std::vector<long> size_ct_;     // accepted sets per size
  std::vector<int> pick_, subset_;

  static uint64_t set_hash(const int* a, int n) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) h = (h ^ static_cast<uint32_t>(a[i])) * 0x100000001b3ULL + 0x632be59bd9b4e019ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

  void place(int idx) {
    const size_t mask = slots_.size() - 1;
    size_t at = hash_[static_cast<size_t>(idx)] & mask;
    while (slots_[at] >= 0) at = (at + 1) & mask;
    slots_[at] = idx;
  }

  void rehash(size_t slot_ct) {
    slots_.assign(slot_ct, -1);
    for (size_t j = 0; j < len_.size(); ++j) place(static_cast<int>(j));
  }

  bool contains(const int* a, int n) const {
    const uint64_t h = set_hash(a, n);
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask; slots_[at] >= 0; at = (at + 1) & mask) {
      const size_t j = static_cast<size_t>(slots_[at]);
      if (hash_[j] == h && len_[j] == n &&
          std::memcmp(&pool_[start_[j]], a, sizeof(int) * static_cast<size_t>(n)) == 0)
        return true;
    }
    return false;
  }

  // Label steps of the lookups: C(s, d) subsets of d labels for every size d
  // that an accepted set has.
  double lookup_cost(int s_len) const {
    double cost = 0.0;
    const int top = s_len < static_cast<int>(size_ct_.size()) - 1 ? s_len : static_cast<int>(size_ct_.size()) - 1;
    double choose = 1.0;  // C(s_len, d)
    for (int d = 1; d <= top; ++d) {
      choose = choose * (s_len - d + 1) / d;
      if (size_ct_[static_cast<size_t>(d)] > 0) cost += choose * d;
    }
    return cost;
  }

  double scan_cost(int s_len) const { return static_cast<double>(len_.size()) * s_len; }

  bool absorbs_by_lookup(const int* s, int s_len) {
    const int top = s_len < static_cast<int>(size_ct_.size()) - 1 ? s_len : static_cast<int>(size_ct_.size()) - 1;
    for (int d = top; d >= 1; --d) {
      if (size_ct_[static_cast<size_t>(d)] == 0) continue;
      if (d == s_len) {
        if (contains(s, s_len)) return true;
        continue;
      }
      // Every d-label subset of s, as increasing index picks.
      pick_.resize(static_cast<size_t>(d));
      subset_.resize(static_cast<size_t>(d));
      for (int i = 0; i < d; ++i) pick_[static_cast<size_t>(i)] = i;
      for (;;) {
        for (int i = 0; i < d; ++i) subset_[static_cast<size_t>(i)] = s[pick_[static_cast<size_t>(i)]];
        if (contains(subset_.data(), d)) return true;
        int i = d - 1;
        while (i >= 0 && pick_[static_cast<size_t>(i)] == s_len - d + i) --i;
        if (i < 0) break;
        ++pick_[static_cast<size_t>(i)];
        for (int k = i + 1; k < d; ++k) pick_[static_cast<size_t>(k)] = pick_[static_cast<size_t>(k - 1)] + 1;
      }
    }
    return false;
  }

  bool absorbs_by_scan(const int* s, int s_len) const {
    for (size_t j = 0; j < len_.size(); ++j) {
      const int n = len_[j];
      if (n > s_len) continue;
      const int* e = &pool_[start_[j]];
      int at = 0, i = 0;  // both sorted: one merge pass
      for (; i < n; ++i) {
        while (at < s_len && s[at] < e[i]) ++at;
        if (at == s_len || s[at] != e[i]) break;
      }
      if (i == n) return true;
    }
    return false;
  }
};

// Sorted distinct labels of a[0..n) into out; returns their count.
int distinct_sorted(const int* a, int n, int* out) {
  std::memcpy(out, a, sizeof(int) * static_cast<size_t>(n));
  int_quicksort(out, n - 1);
  int ct = 0;
  for (int i = 0; i < n; ++i)
    if (ct == 0 || out[ct - 1] != out[i]) out[ct++] = out[i];
  return ct;
}

}  // namespace

void grow_patterns(const int* src, int src_rows, int src_cols, const int* cand, int cand_ct,
                   GrownPatterns& out, DuplicateSearch how) {
  const int width = src_cols + 1;
  out.width = width;
  out.row_ct = 0;
  out.rows.clear();
  out.has_tail = false;
  out.tail.assign(static_cast<size_t>(width), 0);
  AcceptedSets accepted(width);
  std::vector<int> row(static_cast<size_t>(width));        // source row, then candidate
  std::vector<int> row_set(static_cast<size_t>(width));    // distinct source labels, sorted
  std::vector<int> new_set(static_cast<size_t>(width));    // those plus the candidate
  // Each candidate costs O(width) to build plus the search; nothing is
  // revisited, so the whole growth is about rows written x search cost.
  for (int i = 0; i < src_rows; ++i) {
    for (int c = 0; c < src_cols; ++c) row[static_cast<size_t>(c)] = src[i + static_cast<size_t>(c) * src_rows];
    const int set_ct = distinct_sorted(row.data(), src_cols, row_set.data());
    for (int k = 0; k < cand_ct; ++k) {
      const int v = cand[k];
      int at = 0;  // where v goes in row_set
      while (at < set_ct && row_set[static_cast<size_t>(at)] < v) ++at;
      if (at < set_ct && row_set[static_cast<size_t>(at)] == v) continue;  // already in the row
      std::memcpy(new_set.data(), row_set.data(), sizeof(int) * static_cast<size_t>(at));
      new_set[static_cast<size_t>(at)] = v;
      std::memcpy(new_set.data() + at + 1, row_set.data() + at, sizeof(int) * static_cast<size_t>(set_ct - at));
      row[static_cast<size_t>(src_cols)] = v;
      if (accepted.absorbs(new_set.data(), set_ct + 1, how)) {
        out.has_tail = true;
        out.tail = row;
        continue;
      }
      accepted.add(new_set.data(), set_ct + 1);
      const size_t base = out.rows.size();
      out.rows.insert(out.rows.end(), row.begin(), row.end());
      int_quicksort(&out.rows[base], width - 1);
      ++out.row_ct;
      out.has_tail = false;
    }
  }
}

}  // namespace sets
}  // namespace korvessa

// create_pattern_matrix(src, sdim, cand, ncand, dst, ddim, nwritten)
//   src       int[sdim[0] * sdim[1]]  source rows, column-major
//   sdim      int[2]                  source rows, columns
//   cand      int[ncand]              candidate labels
//   ncand     int[1]
//   dst       int[ddim[0] * ddim[1]]  written: the new rows from row 0
//   ddim      int[2]                  destination rows, columns; columns must
//                                     be sdim[1] + 1
//   nwritten  int[1]                  written: rows produced
// The rows are in order of first appearance (source row, then candidate),
// each sorted ascending.  When a rejected row followed the last accepted one
// and the destination has a row left, that row (source row, then candidate)
// is left in row nwritten, as the direct algorithm leaves it.  The call stops
// with an error, before writing anything, when the destination lacks rows.
KORVESSA_EXPORT void create_pattern_matrix(int* src, int* sdim, int* cand, int* ncand, int* dst,
                                           int* ddim, int* nwritten) {
  korvessa::ErrorText err;
  err.clear();
  const int src_rows = sdim[0], src_cols = sdim[1], cand_ct = *ncand;
  const int dst_rows = ddim[0], dst_cols = ddim[1];
  if (src_rows < 0 || src_cols < 0 || cand_ct < 0 || dst_rows < 0 || dst_cols < 0) {
    err.set("Error in create_pattern_matrix: negative size (source %i x %i, %i candidates, "
            "destination %i x %i).",
            src_rows, src_cols, cand_ct, dst_rows, dst_cols);
  } else if (src_cols == INT_MAX || dst_cols != src_cols + 1) {
    err.set("Error in create_pattern_matrix: the destination has %i columns; it needs %lld "
            "(the source's %i plus one).",
            dst_cols, static_cast<long long>(src_cols) + 1, src_cols);
  } else if (src_rows == 0) {
    *nwritten = 0;
    return;
  } else {
    korvessa::sets::GrownPatterns grown;
    bool ok = korvessa::guarded("create_pattern_matrix", err, [&] {
      korvessa::sets::grow_patterns(src, src_rows, src_cols, cand, cand_ct, grown);
    });
    if (ok && grown.row_ct > dst_rows) {
      err.set("Error in create_pattern_matrix: the destination has room for %i rows, but %ld "
              "rows are produced; give it at least %ld rows (source rows x candidates = %.0f "
              "always suffice).",
              dst_rows, grown.row_ct, grown.row_ct, static_cast<double>(src_rows) * cand_ct);
    } else if (ok) {
      const size_t rows = static_cast<size_t>(dst_rows);
      const size_t width = static_cast<size_t>(dst_cols);
      for (long r = 0; r < grown.row_ct; ++r) {
        const int* from = &grown.rows[static_cast<size_t>(r) * width];
        for (size_t c = 0; c < width; ++c) dst[static_cast<size_t>(r) + c * rows] = from[c];
      }
      if (grown.has_tail && grown.row_ct < dst_rows)
        for (size_t c = 0; c < width; ++c) dst[static_cast<size_t>(grown.row_ct) + c * rows] = grown.tail[c];
      *nwritten = static_cast<int>(grown.row_ct);
    }
  }
  if (err.is_set) korvessa_raise(err);
}

// exist_pattern(mat, dim, pattern, nlen, result, test_rows)
//   mat        int[dim[0] * dim[1]]  column-major
//   dim        int[2]                rows, columns
//   pattern    int[nlen]             labels; nlen must equal dim[1]
//   result     double[1]             written: 1.0 when one of the first
//                                    test_rows rows has all its entries among
//                                    the labels, else 0.0
//   test_rows  int[1]                at most dim[0]
KORVESSA_EXPORT void exist_pattern(int* mat, int* dim, int* pattern, int* nlen, double* result,
                                   int* test_rows) {
  if (*nlen != dim[1])
    Rf_error("\n Error in exist_pattern: dimension of source (nc=%i) clashed with length of "
             "pattern (nlen=%i) \n",
             dim[1], *nlen);
  if (*test_rows > 0 && *test_rows > dim[0])
    Rf_error("Error in exist_pattern: %i rows to test, but the matrix has %i rows.", *test_rows,
             dim[0]);
  *result = korvessa::sets::pattern_row_exists(mat, dim[0], dim[1], pattern, *test_rows) ? 1.0 : 0.0;
}

// print_array(mat, rows, cols): an empty line, then each row's entries in
// column order, each followed by a blank, one row per line.
KORVESSA_EXPORT void print_array(int* mat, int* rows, int* cols) {
  const int row_ct = *rows, col_ct = *cols;
  Rprintf("\n");
  for (int r = 0; r < row_ct; ++r) {
    for (int c = 0; c < col_ct; ++c) Rprintf("%i ", mat[r + static_cast<size_t>(c) * row_ct]);
    Rprintf("\n");
  }
}
