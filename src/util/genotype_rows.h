// The genotype calls of the people of a call, read in place from whatever
// holds them: the integer code matrix of the .Call entries (a window's
// columns picked through `columns`), or the codes that the legacy layer
// translates its strings into once.
#ifndef KORVESSA_UTIL_GENOTYPE_ROWS_H
#define KORVESSA_UTIL_GENOTYPE_ROWS_H

#include <cstddef>

#include "util/haplo.h"

namespace korvessa {

// Codes of one call: 0 missing, 1 homozygous allele 1, 2 homozygous allele
// 2, 3 heterozygous, kNoCall a call that allows no pair (a character of a
// legacy string outside '0'..'3', or a position past its end).
constexpr int kNoCall = 4;

struct GenotypeRows {
  const int* codes = nullptr;
  std::size_t row_step = 0;     // distance between rows
  std::size_t column_step = 0;  // distance between columns
  const int* columns = nullptr;  // column of each SNP; null: SNP s is column s
  int snp_ct = 0;
  // When set, every row's calls as masks (made once by with_masks), read
  // instead of the codes: a row's SNPs then lie together in memory, however
  // far apart the columns of the codes are.
  const GenotypeMasks* row_masks = nullptr;

  // The code of `row` at SNP `snp` (0 .. snp_ct - 1); every code lies in
  // 0 .. kNoCall (the entries check it).
  int at(int row, int snp) const {
    if (row_masks) {
      const GenotypeMasks& m = row_masks[row];
      const unsigned bit = 1u << snp;
      return (m.hom1 & bit) ? 1 : (m.hom2 & bit) ? 2 : (m.het & bit) ? 3 : (m.other & bit) ? kNoCall : 0;
    }
    return code_at(row, snp);
  }
  GenotypeMasks masks(int row) const {
    if (row_masks) return row_masks[row];
    GenotypeMasks m;
    for (int i = 0; i < snp_ct; ++i) {
      const unsigned bit = 1u << i;
      switch (at(row, i)) {
        case 0: break;
        case 1: m.hom1 |= bit; break;
        case 2: m.hom2 |= bit; break;
        case 3: m.het |= bit; break;
        default: m.other |= bit; break;
      }
    }
    return m;
  }
  // Fills out[0 .. row_ct - 1] with the rows' masks, reading the codes
  // column by column, and returns this view reading them.
  GenotypeRows with_masks(int row_ct, GenotypeMasks* out) const {
    for (int r = 0; r < row_ct; ++r) out[r] = GenotypeMasks();
    for (int i = 0; i < snp_ct; ++i) {
      const unsigned bit = 1u << i;
      for (int r = 0; r < row_ct; ++r) {
        GenotypeMasks& m = out[r];
        switch (code_at(r, i)) {
          case 0: break;
          case 1: m.hom1 |= bit; break;
          case 2: m.hom2 |= bit; break;
          case 3: m.het |= bit; break;
          default: m.other |= bit; break;
        }
      }
    }
    GenotypeRows g = *this;
    g.row_masks = out;
    return g;
  }
  // Ordered haplotype pairs that explain the row, as a double so that it
  // cannot overflow; 0 when a call allows none.
  double pair_count(int row) const {
    double n = 1.0;
    for (int i = 0; i < snp_ct; ++i) {
      const int c = at(row, i);
      if (c == 0)
        n *= 4.0;
      else if (c == 3)
        n *= 2.0;
      else if (c != 1 && c != 2)
        return 0.0;
    }
    return n;
  }

 private:
  int code_at(int row, int snp) const {
    const std::size_t col = columns ? static_cast<std::size_t>(columns[snp])
                                    : static_cast<std::size_t>(snp);
    return codes[static_cast<std::size_t>(row) * row_step + col * column_step];
  }
};

}  // namespace korvessa

#endif
