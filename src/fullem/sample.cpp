// A window of the code matrix decoded into its distinct genotypes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

Workspace::Workspace() : index_of(size_t{1} << kMaxSnps, -1) {}

void decode(const CodeMatrix& mat, const int* cols, int snp_ct, Workspace& ws, Sample& out) {
  const int n = mat.person_ct;
  out.snp_ct = snp_ct;
  out.geno.clear();
  out.count.clear();
  out.of_person.assign(n, 0);
  out.person_ct = n;
  size_t cap = 16;
  while (cap < 2 * static_cast<size_t>(n)) cap <<= 1;
  const uint64_t empty = ~uint64_t{0};
  ws.key_slot.assign(cap, empty);
  ws.key_geno.resize(cap);
  int shift = 64;
  for (size_t c = cap; c > 1; c >>= 1) --shift;
  for (int i = 0; i < n; ++i) {
    if ((i & 4095) == 0) ws.poll.tick(4096);
    uint64_t key = 0;
    for (int k = 0; k < snp_ct; ++k) {
      const int v = mat.code[i + static_cast<size_t>(cols[k]) * n];
      key |= static_cast<uint64_t>(v) << (2 * k);
    }
    size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    for (;;) {
      if (ws.key_slot[slot] == empty) {
        ws.key_slot[slot] = key;
        ws.key_geno[slot] = static_cast<int>(out.geno.size());
        Genotype gt;
        for (int k = 0; k < snp_ct; ++k) {
          const unsigned v = (key >> (2 * k)) & 3u;
          if (v == 1) gt.hom1 |= 1u << k;
          if (v == 2) gt.hom2 |= 1u << k;
          if (v == 3) gt.het |= 1u << k;
        }
        out.geno.push_back(gt);
        out.count.push_back(0);
        break;
      }
      if (ws.key_slot[slot] == key) break;
      slot = (slot + 1) & (cap - 1);
    }
    const int g = ws.key_geno[slot];
    out.of_person[i] = g;
    out.count[g] += 1;
  }
  // canonical order: the fit sees the distinct genotypes and their counts
  // in an order that no reordering of the people changes
  const int geno_ct = static_cast<int>(out.geno.size());
  std::vector<int>& order = ws.prefix_order;
  order.resize(geno_ct);
  for (int g = 0; g < geno_ct; ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](int x, int y) { return genotype_less(out.geno[x], out.geno[y]); });
  std::vector<int>& rank = ws.remap;
  rank.assign(geno_ct, 0);
  std::vector<Genotype> geno(geno_ct);
  std::vector<double> count(geno_ct);
  for (int r = 0; r < geno_ct; ++r) {
    rank[order[r]] = r;
    geno[r] = out.geno[order[r]];
    count[r] = out.count[order[r]];
  }
  out.geno.swap(geno);
  out.count.swap(count);
  for (int i = 0; i < n; ++i) out.of_person[i] = rank[out.of_person[i]];
  out.copies = repeat_factor(out.count);
}

double repeat_factor(const std::vector<double>& count) {
  int64_t g = 0;
  for (double c : count) g = std::gcd(g, static_cast<int64_t>(c));
  return g > 0 ? static_cast<double>(g) : 1.0;
}

double single_snp_loglik(const std::vector<SnpCounts>& snps) {
  double total = 0;
  for (const SnpCounts& c : snps) {
    const double called = c.hom1 + c.hom2 + c.het;
    if (called == 0) continue;
    const double f = (2 * c.hom2 + c.het) / (2 * called);
    if (c.hom1 > 0) total += 2 * c.hom1 * std::log(1 - f);
    if (c.hom2 > 0) total += 2 * c.hom2 * std::log(f);
    if (c.het > 0) total += c.het * std::log(2 * f * (1 - f));
  }
  return total;
}

SnpCounts snp_counts(const Sample& s, int snp) {
  const uint32_t bit = 1u << snp;
  SnpCounts c;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    if (s.geno[g].hom1 & bit) c.hom1 += s.count[g];
    if (s.geno[g].hom2 & bit) c.hom2 += s.count[g];
    if (s.geno[g].het & bit) c.het += s.count[g];
  }
  return c;
}

// The calls at every column of m (people counted as the distinct genotypes
// of a window would count them, so the sums are the same).
void count_columns(const CodeMatrix& m, std::vector<SnpCounts>& out) {
  out.assign(m.snp_ct, SnpCounts());
  for (int c = 0; c < m.snp_ct; ++c) {
    const int* col = m.code + static_cast<size_t>(c) * m.person_ct;
    double n[4] = {0, 0, 0, 0};
    for (int i = 0; i < m.person_ct; ++i) n[col[i]] += 1;
    out[c].hom1 = n[1];
    out[c].hom2 = n[2];
    out[c].het = n[3];
  }
}

}  // namespace korvessa::fullem
