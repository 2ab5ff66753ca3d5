// Genotype strings of the .C entries and exported routines read as the
// trio engine's codes, once, where they come in.
#ifndef KORVESSA_LEGACY_GENOTYPE_TEXT_H
#define KORVESSA_LEGACY_GENOTYPE_TEXT_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "trio/trio.h"

namespace korvessa::legacy {

// Rows 0 .. row_ct - 1 of `gtype` over snp_ct SNPs: '0'..'3' become codes
// 0..3; any other character, and a position past a short string's end,
// becomes kNoCall.  rows() points into this object.
class TextGenotypes {
 public:
  TextGenotypes(char* const* gtype, int row_ct, int snp_ct) : gtype_(const_cast<char**>(gtype)) {
    if (row_ct < 0) row_ct = 0;
    if (snp_ct < 0) snp_ct = 0;
    codes_.assign(static_cast<size_t>(row_ct) * static_cast<size_t>(snp_ct), kNoCall);
    for (int r = 0; r < row_ct; ++r) {
      const char* g = gtype[r];
      int* row = codes_.data() + static_cast<size_t>(r) * static_cast<size_t>(snp_ct);
      for (int i = 0; i < snp_ct && g[i] != '\0'; ++i)
        if (g[i] >= '0' && g[i] <= '3') row[i] = g[i] - '0';
    }
    snp_ct_ = snp_ct;
  }
  // The .C entries' rows: over the length of the first string (which the
  // engine refuses past kMaxSnps, so no more are read).
  TextGenotypes(char* const* gtype, int row_ct)
      : TextGenotypes(gtype, row_ct, first_length(gtype, row_ct)) {}
  GenotypeRows rows() const {
    GenotypeRows g;
    g.codes = codes_.data();
    g.row_step = static_cast<size_t>(snp_ct_);
    g.column_step = 1;
    g.snp_ct = snp_ct_;
    return g;
  }
  // The rows of a .C entry, with the strings for its text lines.
  trio::TrioInput input(char** famid, char** pid, const int* status, int nrow,
                        double threshold) const {
    return trio::TrioInput{famid, pid, rows(), gtype_, status, nrow, threshold};
  }

  // Room for every row that the children of families[first .. last - 1]
  // name (the only rows the routines on a state read).
  static int child_rows(const famrec* families, int first, int last) {
    int room = 0;
    for (int f = first; f < last; ++f)
      for (int c = 0; c < families[f].last - 1 && c < trio::kMaxChildren; ++c)
        room = std::max(room, families[f].child[c] + 1);
    return room;
  }

 private:
  static int first_length(char* const* gtype, int row_ct) {
    if (row_ct < 1) return 0;
    const size_t n = std::strlen(gtype[0]);
    return n > static_cast<size_t>(trio::kMaxSnps) ? trio::kMaxSnps : static_cast<int>(n);
  }
  char** gtype_;
  std::vector<int> codes_;
  int snp_ct_ = 0;
};

// Runs f() with s reading the genotype strings `gtype` (rows 0 .. row_ct -
// 1, len - 1 SNPs), for an exported routine that receives them; s reads no
// rows afterwards.
template <class State, class F>
void with_text_genotypes(State& s, char* const* gtype, int row_ct, F&& f) {
  TextGenotypes text(gtype, row_ct, s.len - 1);
  struct Reset {
    State& s;
    ~Reset() { s.genotypes = GenotypeRows(); }
  } reset{s};
  s.genotypes = text.rows();
  f();
}

}  // namespace korvessa::legacy

#endif
