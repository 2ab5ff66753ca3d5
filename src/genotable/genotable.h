// Korvessa genotable: the genotypes of unrelated people over a window of
// SNPs, reduced to the distinct genotypes with their counts, for every
// engine that fits haplotypes to them.
//
// A genotype is four masks over the window's SNPs (bit k is the window's
// SNP k): homozygous for allele 1, homozygous for allele 2, heterozygous,
// missing; exactly one holds each SNP.  A haplotype is a code over the same
// bits (clear = allele 1, set = allele 2).  Up to kMaxSnps SNPs fit a mask.
// A person who carries one copy of the window (the X chromosome in males)
// is haploid: a fifth mask, `hap`, holds every SNP of the window for such a
// person (called or not), their one allele held in hom1 / hom2.  Ploidy is
// kept apart from the calls, so that a male without a call in the window,
// or in a prefix of it, still carries one copy.  The likelihood of a
// haploid genotype is the summed frequency of its compatible haplotypes
// (1 without a call), not a sum over pairs.
//
// Plain C++: no R API, no state outside the objects a caller owns.
#ifndef KORVESSA_GENOTABLE_GENOTABLE_H
#define KORVESSA_GENOTABLE_GENOTABLE_H

#include <cstdint>
#include <vector>

namespace korvessa::genotable {

constexpr int kMaxSnps = 64;  // SNPs of a window: the bits of a mask
using Mask = uint64_t;

// The SNPs 0 .. n - 1 of a window.
inline Mask low_mask(int n) { return n >= 64 ? ~Mask{0} : ((Mask{1} << n) - 1); }
inline int bit_ct(Mask m) { return __builtin_popcountll(m); }

struct Genotype {
  Mask hom1 = 0;  // both haplotypes carry allele 1
  Mask hom2 = 0;  // both carry allele 2
  Mask het = 0;   // the two differ
  Mask miss = 0;  // no call
  Mask hap = 0;   // every SNP of a haploid person's window (het is then 0), else 0
};

// Whether the genotype is that of a person with one copy of the window.
inline bool is_haploid(const Genotype& g) { return g.hap != 0; }

// The canonical order of distinct genotypes: an engine sees the genotypes
// in this order, so that the order of the people cannot change its numbers.
inline bool genotype_less(const Genotype& x, const Genotype& y) {
  if (x.het != y.het) return x.het < y.het;
  if (x.hom2 != y.hom2) return x.hom2 < y.hom2;
  if (x.hom1 != y.hom1) return x.hom1 < y.hom1;
  return x.hap < y.hap;
}

// The genotype restricted to the SNPs of `mask`.
inline Genotype restrict_to(const Genotype& g, Mask mask) {
  Genotype r;
  r.hom1 = g.hom1 & mask;
  r.hom2 = g.hom2 & mask;
  r.het = g.het & mask;
  r.miss = g.miss & mask;
  r.hap = g.hap & mask;
  return r;
}

// Genotype codes of a region as R holds an integer matrix: column-major,
// person_ct rows, 0 missing, 1 and 2 homozygous, 3 heterozygous, 4 and 5
// a haploid call of allele 1 or 2, 6 a haploid person's missing call.  A
// person with a haploid code (4 to 6) in the window is haploid there:
// their homozygous calls are read as haploid too, unless they have a
// heterozygous call (then every call is read as diploid; callers refuse
// such a person first).  Read in place (the R entry hands over the
// matrix's own memory).
constexpr int kCodeMissing = 0;
constexpr int kCodeHaploidMissing = 6;
constexpr int kMaxCode = 6;

// Whether a genotype code is a call (neither kind of missing).
inline bool is_called(int code) { return code != kCodeMissing && code != kCodeHaploidMissing; }

// One person's code at the SNP `bit` added to their masks; any code
// outside 1 to kMaxCode is a missing call.
inline void add_code(Genotype& g, int code, Mask bit) {
  switch (code) {
    case 1: g.hom1 |= bit; break;
    case 2: g.hom2 |= bit; break;
    case 3: g.het |= bit; break;
    case 4: g.hom1 |= bit; g.hap |= bit; break;
    case 5: g.hom2 |= bit; g.hap |= bit; break;
    case kCodeHaploidMissing: g.miss |= bit; g.hap |= bit; break;
    default: g.miss |= bit; break;
  }
}

// Once every SNP of the window is added: one haploid code makes the person
// haploid over the whole window, called or not; with a heterozygous call
// too, no reading as one copy holds.
inline void settle_ploidy(Genotype& g, Mask window) {
  if (g.hap) g.hap = g.het ? 0 : window;
}

struct CodeMatrix {
  const int* code = nullptr;
  int person_ct = 0;
  int snp_ct = 0;
};

// The distinct genotypes of one window, in canonical order.
struct Table {
  int snp_ct = 0;
  std::vector<Genotype> geno;
  std::vector<double> count;   // people per distinct genotype
  std::vector<int> of_person;  // distinct genotype of each person (empty for a derived table)
  double person_ct = 0;
  // the largest whole number dividing every count: a sample that is k
  // copies of another is fitted as that one with counts times k, so every
  // rule that counts people counts person_ct / copies of them
  double copies = 1;
  double unit_people() const { return person_ct / copies; }
};

// Scratch kept between builds (a scan builds a table per window).
struct Scratch {
  std::vector<Genotype> person;
  std::vector<uint64_t> slot_hash;
  std::vector<int> slot_geno;
  std::vector<int> order, rank;
};

// Builds the table of columns cols[0 .. snp_ct) (from 0) of m.  assumes
// 1 <= snp_ct <= kMaxSnps, every column in range and every code in 0..kMaxCode.
// `tick`, when given, is called with the people handled now and then (an
// engine's interrupt poll; it may throw).
void build(const CodeMatrix& m, const int* cols, int snp_ct, Scratch& scratch, Table& out,
           void (*tick)(void*, uint64_t) = nullptr, void* tick_data = nullptr);

// The table of `full` over its first snp_ct SNPs (a prefix of its window),
// without a person map; parent[g], when `prev` (the table over one SNP
// fewer) is given, is the genotype of prev that genotype g extends.
void prefix(const Table& full, int snp_ct, const Table* prev, Scratch& scratch, Table& out,
            std::vector<int>& parent);

// The greatest common divisor of whole-number counts (1 for none).
double repeat_factor(const std::vector<double>& count);

// Every unordered compatible pair {a, b} of haplotypes of genotype g (a
// missing SNP admits either allele), each once with a <= b: f(a, b).  There
// are 2^(h-1) 4^m of them for h > 0 heterozygous and m missing SNPs, and
// (4^m + 2^m) / 2 for h = 0: callers bound h + 2m first.
template <class F>
void for_each_pair(const Genotype& g, F&& f) {
  const Mask het = g.het, miss = g.miss;
  // the first haplotype: any alleles at the missing SNPs; at the
  // heterozygous ones allele 1 at the lowest (the partner has allele 2
  // there), any at the others
  const Mask low_het = het & (~het + 1);
  const Mask free_het = het & ~low_het;
  Mask sub_h = free_het;
  for (;;) {
    Mask sub_m1 = miss;
    for (;;) {
      const Mask a = g.hom2 | sub_h | sub_m1;
      const Mask b_base = g.hom2 | (het & ~(sub_h));
      Mask sub_m2 = miss;
      for (;;) {
        const Mask b = b_base | sub_m2;
        if (het != 0 || a <= b) {
          if (a <= b) f(a, b); else f(b, a);
        }
        if (sub_m2 == 0) break;
        sub_m2 = (sub_m2 - 1) & miss;
      }
      if (sub_m1 == 0) break;
      sub_m1 = (sub_m1 - 1) & miss;
    }
    if (sub_h == 0) break;
    sub_h = (sub_h - 1) & free_het;
  }
}

}  // namespace korvessa::genotable

#endif
