// What a fit reports: the haplotypes above a threshold, each genotype's most
// probable pairs and the per-person tables.
//
// The posterior probability of an unordered pair {a, b} of a genotype is
// its share c p_a p_b of the genotype's probability (c = 2 when a != b);
// the pairs are read off the grouped lists (fullem.h).  A genotype with
// every call missing admits every pair of candidates.  A haploid genotype
// has one group, partnering itself: its "pairs" are (h, h), of posterior
// p_h / Q, and it carries one copy.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "fullem/fullem.h"
#include "util/haplo.h"
#include "util/rglue.h"

namespace korvessa::fullem {

namespace {

using genotable::low_mask;
inline int allele_bit(Code code, int snp) { return static_cast<int>((code >> snp) & 1u); }

// Members listed per group (by decreasing frequency) when ranking pairs: a
// pair with a member outside them weighs at most p_1 p_(K+1) times its
// factor, no more than the K - 1 pairs with the group's best member, so
// the best pairs, their ties and the next pair are all among them unless
// K - 2 pairs tie.
constexpr size_t kRankTop = 512;

// The grouped lists over the fit's candidates: those the fit left when it
// ended on them (the candidate search's final EM), else built here.
void final_groups(const Sample& s, const Fit& fit, Workspace& ws) {
  if (ws.groups_ready && ws.groups_code == fit.code) return;
  ws.groups_code = fit.code;
  ws.groups_ready = true;
  for (size_t i = 0; i < fit.code.size(); ++i) ws.index_of.set(fit.code[i], static_cast<int>(i));
  build_groups(s, low_mask(s.snp_ct), fit.code, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  for (Code c : fit.code) ws.index_of.set(c, -1);
}

// The kRankTop most frequent of the members [first, last) (increasing
// indices, as every group lists them), in increasing index order: a group
// that small is all of them, with no selection.
void top_members(const std::vector<double>& p, const uint32_t* first, const uint32_t* last,
                 std::vector<uint32_t>& out) {
  out.assign(first, last);
  if (out.size() <= kRankTop && std::is_sorted(out.begin(), out.end())) return;
  const size_t k = std::min(out.size(), kRankTop);
  std::partial_sort(out.begin(), out.begin() + k, out.end(),
                    [&](uint32_t x, uint32_t y) { return p[x] > p[y]; });
  out.resize(k);
  std::sort(out.begin(), out.end());
}

// The unordered pairs of distinct genotype g worth ranking, with their
// posteriors, into (a, b, w).
void ranked_pairs(const Fit& fit, const GroupLists& gl, int g, bool haploid,
                  std::vector<uint32_t>& a, std::vector<uint32_t>& b, std::vector<double>& w) {
  a.clear();
  b.clear();
  w.clear();
  const std::vector<double>& p = fit.freq;
  std::vector<uint32_t> x, y;
  auto add = [&](uint32_t i, uint32_t j) {
    a.push_back(std::min(i, j));
    b.push_back(std::max(i, j));
    w.push_back(p[i] * p[j] * (i != j ? 2.0 : 1.0));
  };
  if (gl.free_geno[g]) {
    std::vector<uint32_t> all(p.size());
    std::iota(all.begin(), all.end(), 0u);
    top_members(p, all.data(), all.data() + all.size(), x);
    if (haploid) {  // one copy of any haplotype: posteriors are the frequencies
      for (uint32_t i : x) {
        a.push_back(i);
        b.push_back(i);
        w.push_back(p[i]);
      }
      return;
    }
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = i; j < x.size(); ++j) add(x[i], x[j]);
    return;  // posteriors are the pair frequencies: they sum to (sum p)^2 = 1
  }
  double total = 0;
  for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k) {
    const uint32_t pk = gl.partner[k];
    double qk = 0, qp = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) qk += p[gl.member[r]];
    for (uint32_t r = gl.member_start[pk]; r < gl.member_start[pk + 1]; ++r) qp += p[gl.member[r]];
    total += qk * qp;
    if (pk < k) continue;  // each unordered pair of groups once
    top_members(p, gl.member.data() + gl.member_start[k], gl.member.data() + gl.member_start[k + 1], x);
    if (haploid) {
      for (uint32_t i : x) {
        a.push_back(i);
        b.push_back(i);
        w.push_back(p[i]);
      }
      total = qk;
    } else if (pk == k) {
      for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = i; j < x.size(); ++j) add(x[i], x[j]);
    } else {
      top_members(p, gl.member.data() + gl.member_start[pk],
                  gl.member.data() + gl.member_start[pk + 1], y);
      for (uint32_t i : x)
        for (uint32_t j : y) add(i, j);
    }
  }
  for (double& v : w) v /= total;
}

}  // namespace

std::string allele_string(Code code, int snp_ct) {
  std::string out;
  for (int k = 0; k < snp_ct; ++k) out.push_back(allele_bit(code, k) ? '2' : '1');
  return out;
}

std::vector<int> reported(const Fit& fit, double min_freq) {
  std::vector<int> idx;
  for (size_t i = 0; i < fit.freq.size(); ++i)
    if (fit.freq[i] >= min_freq && fit.freq[i] > 0) idx.push_back(static_cast<int>(i));
  // allele strings compare as the codes with their bits reversed: SNP 0 first
  auto str_less = [&](int x, int y) {
    for (int k = 0; k < fit.snp_ct; ++k) {
      int ax = allele_bit(fit.code[x], k), ay = allele_bit(fit.code[y], k);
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
  final_groups(s, fit, ws);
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
      int ax = allele_bit(fit.code[x], k), ay = allele_bit(fit.code[y], k);
      if (ax != ay) return ax < ay;
    }
    return false;
  };
  for (int g = 0; g < geno_ct; ++g) {
    out.start[g] = static_cast<int>(out.prob.size());
    ranked_pairs(fit, ws.groups, g, genotable::is_haploid(s.geno[g]), a, b, w);
    ws.poll.tick(1 + w.size());
    if (w.empty()) continue;
    // the best pair and those tied with it, in decreasing order (ties in
    // list order), and the largest of the others: one pass, and a sort of
    // the few tied pairs only
    size_t first = 0;
    for (size_t i = 1; i < w.size(); ++i)
      if (w[i] > w[first]) first = i;
    const double top = w[first];
    order.clear();
    double rest = -1;  // none
    for (size_t i = 0; i < w.size(); ++i) {
      if (i == first || (top - w[i]) / top <= kTieTolerance)
        order.push_back(static_cast<int>(i));
      else
        rest = std::max(rest, w[i]);
    }
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return w[x] > w[y]; });
    for (size_t r = 0; r < order.size(); ++r) {
      const double pr = w[order[r]];
      uint32_t h1 = a[order[r]], h2 = b[order[r]];
      if (str_less(h2, h1)) std::swap(h1, h2);
      out.hap1.push_back(static_cast<int>(h1));
      out.hap2.push_back(static_cast<int>(h2));
      out.prob.push_back(pr);
      const double next = r + 1 < order.size() ? w[order[r + 1]] : rest >= 0 ? rest : 0.0;
      out.gap.push_back(pr - next);
    }
  }
  out.start[geno_ct] = static_cast<int>(out.prob.size());
}

void per_genotype_table(const Sample& s, const Fit& fit, const std::vector<int>& rep, int kind,
                        Workspace& ws, std::vector<double>& out, int& col_ct) {
  final_groups(s, fit, ws);
  const GroupLists& gl = ws.groups;
  const std::vector<double>& p = fit.freq;
  const int c = static_cast<int>(rep.size());
  const int geno_ct = static_cast<int>(s.geno.size());
  std::vector<int> pos(fit.code.size(), -1);
  for (int i = 0; i < c; ++i) pos[rep[i]] = i;
  const int64_t cols = per_person_columns(c, kind);
  if (cols * geno_ct > kMaxTableCells)
    throw EngineError(strprintf("the per-person table would have %lld columns for %d distinct "
                                "genotypes; raise 'min_freq' or choose another 'per_person'",
                                static_cast<long long>(cols), geno_ct));
  col_ct = static_cast<int>(cols);
  out.assign(static_cast<size_t>(geno_ct) * col_ct, 0.0);
  auto column = [c](int64_t lo, int64_t hi) { return lo * c - lo * (lo - 1) / 2 + (hi - lo); };
  std::vector<double> q;
  std::vector<std::vector<int>> rep_in;  // reported members of each group of the genotype
  for (int g = 0; g < geno_ct; ++g) {
    ws.poll.tick(col_ct);
    double* row = out.data() + static_cast<size_t>(g) * col_ct;
    if (gl.free_geno[g] && genotable::is_haploid(s.geno[g])) {
      // one copy of any haplotype: h with posterior p_h, in the (h, h) column
      for (int i = 0; i < c; ++i) row[kind == 2 ? i : column(i, i)] = p[rep[i]];
    } else if (gl.free_geno[g]) {  // every pair: posteriors are the pair frequencies
      for (int i = 0; i < c; ++i) {
        const double pi = p[rep[i]];
        if (kind == 2) {
          row[i] = 2 * pi;
          continue;
        }
        for (int j = i; j < c; ++j) row[column(i, j)] = pi * p[rep[j]] * (i != j ? 2.0 : 1.0);
      }
    } else {
      const uint32_t k0 = gl.geno_start[g], k1 = gl.geno_start[g + 1];
      q.assign(k1 - k0, 0.0);
      rep_in.assign(k1 - k0, {});
      for (uint32_t k = k0; k < k1; ++k)
        for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
          q[k - k0] += p[gl.member[r]];
          if (pos[gl.member[r]] >= 0) rep_in[k - k0].push_back(pos[gl.member[r]]);
        }
      const bool haploid = genotable::is_haploid(s.geno[g]);
      double total = 0;
      for (uint32_t k = k0; k < k1; ++k)
        total += haploid ? q[k - k0] : q[k - k0] * q[gl.partner[k] - k0];
      for (uint32_t k = k0; k < k1; ++k) {
        if (haploid) {  // one copy: h of posterior p_h / Q, in the (h, h) column
          for (int i : rep_in[k - k0]) row[kind == 2 ? i : column(i, i)] += p[rep[i]] / total;
          continue;
        }
        const uint32_t pk = gl.partner[k];
        if (kind == 2) {  // copies of h in K: 2 p_h Q_K' / P
          for (int i : rep_in[k - k0]) row[i] += 2 * p[rep[i]] * q[pk - k0] / total;
          continue;
        }
        for (int i : rep_in[k - k0])
          for (int j : rep_in[pk - k0]) {
            if (pk == k && j < i) continue;  // the group pairs with itself: each pair once
            if (pk != k && pk < k) continue;  // each unordered pair of groups once
            row[column(std::min(i, j), std::max(i, j))] +=
                p[rep[i]] * p[rep[j]] * (i != j ? 2.0 : 1.0) / total;
          }
      }
    }
    double listed = 0;
    for (int k = 0; k + 1 < col_ct; ++k) listed += row[k];
    const bool one_copy = genotable::is_haploid(s.geno[g]);
    row[col_ct - 1] = std::max(0.0, (kind == 1 || one_copy ? 1.0 : 2.0) - listed);
  }
}

}  // namespace korvessa::fullem
