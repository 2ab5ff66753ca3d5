// What a fit reports: the haplotypes above a threshold, each genotype's most
// probable pairs and the per-person tables.
//
// The posterior probability of an unordered pair {a, b} of a genotype is
// its share c p_a p_b of the genotype's probability (c = 2 when a != b).
// A genotype with every call missing admits every pair of candidates; its
// pairs are listed from the frequencies directly.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "fullem/fullem.h"
#include "util/haplo.h"

namespace korvessa::fullem {

namespace {

inline uint32_t low_mask(int n) { return n >= 32 ? 0xffffffffu : ((1u << n) - 1u); }
constexpr size_t kFreeTop = 512;

// Lists the pairs of distinct genotype g with their posteriors into
// (a, b, w); a genotype with every call missing lists every pair among the
// candidates.
void genotype_posteriors(const Sample& s, const Fit& fit, const PairLists& pl, int g,
                         std::vector<uint32_t>& a, std::vector<uint32_t>& b,
                         std::vector<double>& w) {
  a.clear();
  b.clear();
  w.clear();
  const std::vector<double>& p = fit.freq;
  if (pl.free_geno[g]) {
    // Pairs among the kFreeTop most frequent candidates: a pair with a
    // candidate outside them weighs at most 2 p_1 p_(K+1), no more than any
    // of the K - 1 pairs (1, j), so the best pairs, their ties and the next
    // pair are all among them unless K - 2 pairs tie.
    std::vector<uint32_t> top(p.size());
    std::iota(top.begin(), top.end(), 0u);
    const size_t k = std::min(top.size(), kFreeTop);
    std::partial_sort(top.begin(), top.begin() + k, top.end(),
                      [&](uint32_t x, uint32_t y) { return p[x] > p[y]; });
    std::sort(top.begin(), top.begin() + k);
    for (size_t x = 0; x < k; ++x)
      for (size_t y = x; y < k; ++y) {
        const uint32_t i = top[x], j = top[y];
        a.push_back(i);
        b.push_back(j);
        w.push_back(p[i] * p[j] * (i != j ? 2.0 : 1.0));
      }
    return;  // every pair's weight is its posterior: they sum to (sum p)^2 = 1
  }
  double total = 0;
  for (uint32_t q = pl.start[g]; q < pl.start[g + 1]; ++q) {
    a.push_back(pl.a[q]);
    b.push_back(pl.b[q]);
    w.push_back(p[pl.a[q]] * p[pl.b[q]] * (pl.a[q] != pl.b[q] ? 2.0 : 1.0));
    total += w.back();
  }
  for (double& x : w) x /= total;
}

void final_pairs(const Sample& s, const Fit& fit, Workspace& ws) {
  for (size_t i = 0; i < fit.code.size(); ++i) ws.index_of[fit.code[i]] = static_cast<int>(i);
  all_pairs(s, low_mask(s.snp_ct), fit.code, ws.index_of, ws.consistent, ws.pairs);
  for (uint32_t c : fit.code) ws.index_of[c] = -1;
}

}  // namespace

std::string allele_string(uint32_t code, int snp_ct) {
  std::string out;
  append_alleles(out, code, snp_ct);
  return out;
}

std::vector<int> reported(const Fit& fit, double min_freq) {
  std::vector<int> idx;
  for (size_t i = 0; i < fit.freq.size(); ++i)
    if (fit.freq[i] >= min_freq) idx.push_back(static_cast<int>(i));
  // allele strings compare as the codes with their bits reversed: SNP 0 first
  auto str_less = [&](int x, int y) {
    for (int k = 0; k < fit.snp_ct; ++k) {
      int ax = allele_at(fit.code[x], k), ay = allele_at(fit.code[y], k);
      if (ax != ay) return ax < ay;
    }
    return false;
  };
  std::sort(idx.begin(), idx.end(), [&](int x, int y) {
    if (fit.freq[x] != fit.freq[y]) return fit.freq[x] > fit.freq[y];
    return str_less(x, y);
  });
  return idx;
}

void best_pairs(const Sample& s, const Fit& fit, Workspace& ws, BestPairs& out) {
  final_pairs(s, fit, ws);
  const int geno_ct = static_cast<int>(s.geno.size());
  out.start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.hap1.clear();
  out.hap2.clear();
  out.prob.clear();
  out.gap.clear();
  std::vector<uint32_t> a, b;
  std::vector<double> w;
  std::vector<int> order;
  auto str_less = [&](uint32_t x, uint32_t y) {
    for (int k = 0; k < fit.snp_ct; ++k) {
      int ax = allele_at(fit.code[x], k), ay = allele_at(fit.code[y], k);
      if (ax != ay) return ax < ay;
    }
    return false;
  };
  for (int g = 0; g < geno_ct; ++g) {
    out.start[g] = static_cast<int>(out.prob.size());
    genotype_posteriors(s, fit, ws.pairs, g, a, b, w);
    order.resize(w.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return w[x] > w[y]; });
    if (order.empty()) continue;
    const double top = w[order[0]];
    for (size_t r = 0; r < order.size(); ++r) {
      const double pr = w[order[r]];
      if (r > 0 && !((top - pr) / top <= kTieTolerance)) break;
      uint32_t h1 = a[order[r]], h2 = b[order[r]];
      if (str_less(h2, h1)) std::swap(h1, h2);
      out.hap1.push_back(static_cast<int>(h1));
      out.hap2.push_back(static_cast<int>(h2));
      out.prob.push_back(pr);
      out.gap.push_back(pr - (r + 1 < order.size() ? w[order[r + 1]] : 0.0));
    }
  }
  out.start[geno_ct] = static_cast<int>(out.prob.size());
}

void per_genotype_table(const Sample& s, const Fit& fit, const std::vector<int>& rep, int kind,
                        Workspace& ws, std::vector<double>& out, int& col_ct) {
  final_pairs(s, fit, ws);
  const int c = static_cast<int>(rep.size());
  const int geno_ct = static_cast<int>(s.geno.size());
  std::vector<int> pos(fit.code.size(), -1);
  for (int i = 0; i < c; ++i) pos[rep[i]] = i;
  col_ct = kind == 1 ? c * (c + 1) / 2 + 1 : c + 1;
  out.assign(static_cast<size_t>(geno_ct) * col_ct, 0.0);
  std::vector<uint32_t> a, b;
  std::vector<double> w;
  for (int g = 0; g < geno_ct; ++g) {
    double* row = out.data() + static_cast<size_t>(g) * col_ct;
    double listed = 0;
    if (ws.pairs.free_geno[g]) {  // every pair: posteriors are the pair frequencies
      for (int i = 0; i < c; ++i) {
        const double pi = fit.freq[rep[i]];
        if (kind == 2) {
          row[i] = 2 * pi;
          continue;
        }
        for (int j = i; j < c; ++j)
          row[i * c - i * (i - 1) / 2 + (j - i)] = pi * fit.freq[rep[j]] * (i != j ? 2.0 : 1.0);
      }
      for (int k = 0; k + 1 < col_ct; ++k) listed += row[k];
      row[col_ct - 1] = std::max(0.0, (kind == 1 ? 1.0 : 2.0) - listed);
      continue;
    }
    genotype_posteriors(s, fit, ws.pairs, g, a, b, w);
    for (size_t q = 0; q < w.size(); ++q) {
      const int i = pos[a[q]], j = pos[b[q]];
      if (kind == 1) {
        if (i < 0 || j < 0) continue;
        const int lo = std::min(i, j), hi = std::max(i, j);
        row[lo * c - lo * (lo - 1) / 2 + (hi - lo)] += w[q];
      } else {
        if (i >= 0) row[i] += w[q];
        if (j >= 0) row[j] += w[q];
      }
    }
    for (int k = 0; k + 1 < col_ct; ++k) listed += row[k];
    row[col_ct - 1] = std::max(0.0, (kind == 1 ? 1.0 : 2.0) - listed);
  }
}

}  // namespace korvessa::fullem
