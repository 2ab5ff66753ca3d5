// The genotype table: distinct genotypes, their counts and each person's.
#include "genotable/genotable.h"

#include <algorithm>
#include <numeric>

#include "util/rng.h"

namespace korvessa::genotable {

namespace {

// miss is left out: over one window it is whatever the other masks leave uncovered, so it adds
// nothing to the key. Nesting the mixes makes the result depend on which mask holds a bit.
inline uint64_t hash_of(const Genotype& g) {
  return mix64(g.hom1 ^ mix64(g.hom2 ^ mix64(g.het ^ mix64(g.hap))));
}

inline bool same(const Genotype& x, const Genotype& y) {
  return x.hom1 == y.hom1 && x.hom2 == y.hom2 && x.het == y.het && x.hap == y.hap;
}

// Sorts out.geno into canonical order and renumbers out.of_person.
void canonical_order(Scratch& sc, Table& out) {
  const int geno_ct = static_cast<int>(out.geno.size());
  // order[r] is the old index of the genotype at rank r, and rank is its inverse: order {2, 0, 1}
  // gives rank {1, 2, 0}, so people of old genotype 2 move to 0.
  sc.order.resize(geno_ct);
  std::iota(sc.order.begin(), sc.order.end(), 0);
  std::sort(sc.order.begin(), sc.order.end(),
            [&](int x, int y) { return genotype_less(out.geno[x], out.geno[y]); });
  sc.rank.assign(geno_ct, 0);
  std::vector<Genotype> geno(geno_ct);
  std::vector<double> count(geno_ct);
  for (int r = 0; r < geno_ct; ++r) {
    sc.rank[sc.order[r]] = r;
    geno[r] = out.geno[sc.order[r]];
    count[r] = out.count[sc.order[r]];
  }
  out.geno.swap(geno);
  out.count.swap(count);
  for (int& g : out.of_person) g = sc.rank[g];
}

// The distinct genotypes of `full` restricted to `mask`, in canonical
// order, with their summed counts.
void restricted_distinct(const Table& full, Mask mask, Scratch& sc, Table& out) {
  const int full_ct = static_cast<int>(full.geno.size());
  // Here person holds one restricted genotype per genotype of full, not one per person.
  sc.person.resize(full_ct);
  sc.order.resize(full_ct);
  for (int g = 0; g < full_ct; ++g) {
    sc.person[g] = restrict_to(full.geno[g], mask);
    sc.order[g] = g;
  }
  std::sort(sc.order.begin(), sc.order.end(),
            [&](int x, int y) { return genotype_less(sc.person[x], sc.person[y]); });
  // The counts are still read from full below, so out must be a different table.
  out.geno.clear();
  out.count.clear();
  for (int r = 0; r < full_ct; ++r) {
    const Genotype& k = sc.person[sc.order[r]];
    // Sorting has put equal genotypes side by side, so one not greater than the last kept equals
    // it and only adds its count.
    if (out.geno.empty() || genotype_less(out.geno.back(), k)) {
      out.geno.push_back(k);
      out.count.push_back(0);
    }
    out.count.back() += full.count[sc.order[r]];
  }
}

}  // namespace

double repeat_factor(const std::vector<double>& count) {
  int64_t g = 0;
  // gcd(0, c) is c, so the first count seeds the result: 4, 6, 10 gives 4, 2, 2.
  for (double c : count) g = std::gcd(g, static_cast<int64_t>(c));
  return g > 0 ? static_cast<double>(g) : 1.0;
}

void build(const CodeMatrix& m, const int* cols, int snp_ct, Scratch& sc, Table& out,
           void (*tick)(void*, uint64_t), void* tick_data) {
  const int n = m.person_ct;
  out.snp_ct = snp_ct;
  out.person_ct = n;
  out.geno.clear();
  out.count.clear();
  out.of_person.assign(n, 0);
  // each person's masks, column by column (the matrix is read in its order)
  sc.person.assign(n, Genotype());
  for (int k = 0; k < snp_ct; ++k) {
    if (tick) tick(tick_data, static_cast<uint64_t>(n));
    const int* col = m.code + static_cast<size_t>(cols[k]) * static_cast<size_t>(n);
    const Mask bit = Mask{1} << k;
    for (int i = 0; i < n; ++i) {
      add_code(sc.person[i], col[i], bit);
    }
  }
  const Mask window = low_mask(snp_ct);
  // This has to wait for the last column, as a heterozygous call at any SNP cancels the haploid
  // reading.
  for (Genotype& g : sc.person) settle_ploidy(g, window);
  // distinct ones through an open-addressing table
  size_t cap = 16;
  while (cap < 2 * static_cast<size_t>(n)) cap <<= 1;
  // The capacity is a power of two, so cap - 1 works as the slot mask, and at least 2n (256 for
  // 100 people), so a free slot always ends the probing.
  sc.slot_geno.assign(cap, -1);
  // Old hashes may remain here; a slot's hash is read only once slot_geno marks it as taken.
  sc.slot_hash.resize(cap);
  for (int i = 0; i < n; ++i) {
    if (tick && (i & 65535) == 65535) tick(tick_data, 65536);
    const Genotype& x = sc.person[i];
    const uint64_t h = hash_of(x);
    size_t slot = static_cast<size_t>(h) & (cap - 1);
    for (;;) {
      const int at = sc.slot_geno[slot];
      if (at < 0) {
        sc.slot_geno[slot] = static_cast<int>(out.geno.size());
        sc.slot_hash[slot] = h;
        out.geno.push_back(x);
        out.count.push_back(0);
        break;
      }
      if (sc.slot_hash[slot] == h && same(out.geno[at], x)) break;
      slot = (slot + 1) & (cap - 1);
    }
    const int g = sc.slot_geno[slot];
    out.of_person[i] = g;
    out.count[g] += 1;
  }
  // Until here genotypes are numbered by first appearance, which depends on the order of the
  // people.
  canonical_order(sc, out);
  out.copies = repeat_factor(out.count);
}

void prefix(const Table& full, int snp_ct, const Table* prev, Scratch& sc, Table& out,
            std::vector<int>& parent) {
  const Mask mask = low_mask(snp_ct);
  out.snp_ct = snp_ct;
  out.of_person.clear();
  out.person_ct = full.person_ct;
  // Carried over, not recomputed: it still divides the merged counts, which are sums of full's.
  out.copies = full.copies;
  if (snp_ct >= full.snp_ct) {
    // the whole window: its genotypes are distinct and in canonical order
    out.geno = full.geno;
    out.count = full.count;
  } else {
    restricted_distinct(full, mask, sc, out);
  }
  parent.assign(out.geno.size(), 0);
  if (!prev) return;
  const Mask prev_mask = low_mask(snp_ct - 1);
  for (size_t g = 0; g < out.geno.size(); ++g) {
    const Genotype up = restrict_to(out.geno[g], prev_mask);
    // The search needs prev in canonical order and derived from the same full, so that the
    // shortened genotype is present; the match is not checked.
    const auto at = std::lower_bound(prev->geno.begin(), prev->geno.end(), up, genotype_less);
    parent[g] = static_cast<int>(at - prev->geno.begin());
  }
}


}  // namespace korvessa::genotable
