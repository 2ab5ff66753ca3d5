// Korvessa util: the haplotype code and the genotype masks.
//
// Haplotype code: an int whose bit i holds the allele at SNP i (clear =
// allele 1, set = allele 2).  Its allele string has one character per SNP,
// SNP 0 first, '1' for a clear bit and '2' for a set bit.
//
// Genotype string: one character per SNP, '0' missing, '1' homozygous allele
// 1, '2' homozygous allele 2, '3' heterozygous.  GenotypeMasks holds it as
// three bit masks so that the compatibility of an ordered pair is three mask
// tests instead of a walk over characters.
#ifndef KORVESSA_UTIL_HAPLO_H
#define KORVESSA_UTIL_HAPLO_H

#include <string>

#include "util/base.h"

namespace korvessa {

inline int allele_at(unsigned code, int snp) { return (code >> snp) & 1u; }
inline unsigned with_allele(unsigned code, int snp, int allele2) {
  return allele2 ? (code | (1u << snp)) : (code & ~(1u << snp));
}
// '1' or '2' for the allele of `code` at `snp`.
inline char allele_char(unsigned code, int snp) { return allele_at(code, snp) ? '2' : '1'; }

// Appends the allele string of `code` over `snp_ct` SNPs.
inline void append_alleles(std::string& dst, unsigned code, int snp_ct) {
  for (int i = 0; i < snp_ct; ++i) dst.push_back(allele_char(code, i));
}

struct GenotypeMasks {
  unsigned hom1 = 0;   // '1': both haplotypes carry allele 1
  unsigned hom2 = 0;   // '2': both carry allele 2
  unsigned het = 0;    // '3': the two differ
  unsigned other = 0;  // a character outside '0'..'3' (admits no pair)

  // assumes snp_ct <= 32; characters past snp_ct are not read.
  static GenotypeMasks from_string(const char* g, int snp_ct) {
    GenotypeMasks m;
    for (int i = 0; i < snp_ct; ++i) {
      unsigned bit = 1u << i;
      switch (g[i]) {
        case '0': break;
        case '1': m.hom1 |= bit; break;
        case '2': m.hom2 |= bit; break;
        case '3': m.het |= bit; break;
        default: m.other |= bit; break;
      }
    }
    return m;
  }
  // Can the ordered pair (h1, h2) explain this genotype?
  bool admits(unsigned h1, unsigned h2) const {
    return other == 0 && ((h1 | h2) & hom1) == 0 && ((h1 & h2 & hom2) == hom2) &&
           (((h1 ^ h2) & het) == het);
  }
  // Does the genotype written from (h1, h2) agree with this (child) genotype,
  // '0' agreeing with anything?
  bool agrees_with_written(unsigned h1, unsigned h2) const {
    unsigned x = h1 ^ h2;
    unsigned both2 = h1 & h2;
    unsigned both1 = ~(h1 | h2);
    return other == 0 && (het & ~x) == 0 && (hom1 & ~(both1 & ~x)) == 0 &&
           (hom2 & ~both2) == 0;
  }
};

}  // namespace korvessa

#endif
