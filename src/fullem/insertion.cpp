// Candidates by progressive insertion, SNP by SNP, and their trimming.
//
// Design.  Candidates are built by progressive insertion: the fit starts on
// SNP 1 alone, and each further SNP splits every candidate into its two
// extensions and every kept pair of a genotype into the pairs its call at
// the new SNP admits (one for a homozygous call, two for a heterozygous one,
// four for a missing one).  After each insertion an EM at a loose tolerance
// weighs the pairs; a pair whose posterior probability within its genotype
// falls below kTrimPosterior is dropped, but each genotype keeps its most
// probable pair, and a candidate that no kept pair uses goes.  A genotype
// whose calls so far are all missing sits out: its probability counts as 1
// and each person adds 2 p_a copies of haplotype a.  A genotype with more
// than kMaxInsertionMissing missing calls so far (its pairs would multiply
// by up to four per missing SNP) keeps no pairs: each stage scores it
// through grouped lists over the stage's candidates (pairs.cpp), whose cost
// is its consistent candidates, and keeps the candidates it carries with
// kStageKeepCopies posterior copies.  So every genotype with a call weighs
// the candidates at every stage, and a stage never inserts blind.  A
// genotype that gets its first call with few missing ones gets every
// compatible pair of the current candidates.  Cost per insertion: the
// pairs kept (a few per person on data with linkage disequilibrium) and
// the members of the grouped genotypes' groups, times the EM map
// evaluations.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

// Frequency of allele 2 at a SNP, kept off 0 and 1 so that both
// extensions of a candidate start with positive frequency.
double allele2_freq(const SnpCounts& c) {
  const double copies = 2 * c.hom2 + c.het + c.hap2,
               called = 2 * (c.hom1 + c.hom2 + c.het) + c.hap1 + c.hap2;
  const double f = called > 0 ? copies / called : 0.5;
  return std::min(0.999, std::max(0.001, f));
}

void set_index(Workspace& ws, const std::vector<Code>& cand) {
  for (size_t i = 0; i < cand.size(); ++i) ws.index_of.set(cand[i], static_cast<int>(i));
}
void clear_index(Workspace& ws, const std::vector<Code>& cand) {
  for (Code c : cand) ws.index_of.set(c, -1);
}
// The candidates marked in ws.used, in their order, with their frequencies
// into ws.cand_next and ws.freq_next; ws.remap maps an old index to the new
// one (-1 for those that go).  The caller swaps them in.
void gather_used(Workspace& ws) {
  ws.remap.assign(ws.cand.size(), -1);
  ws.cand_next.clear();
  ws.freq_next.clear();
  for (size_t i = 0; i < ws.cand.size(); ++i)
    if (ws.used[i]) {
      ws.remap[i] = static_cast<int>(ws.cand_next.size());
      ws.cand_next.push_back(ws.cand[i]);
      ws.freq_next.push_back(ws.freq[i]);
    }
}

// Drops pairs below kTrimPosterior (kTrimPosteriorLarge in large samples;
// keeping each genotype's best) and the
// candidates no kept pair uses; free genotypes keep the candidates of
// frequency kTrimPosterior or more.  Renumbers cand, freq and pairs.
void trim(const Sample& s, double min_freq, Workspace& ws, const GroupLists* grouped) {
  PairLists& pl = ws.pairs;
  PairLists& kept = ws.scratch_pairs;
  const int geno_ct = static_cast<int>(s.geno.size());
  const int cand_ct = static_cast<int>(ws.cand.size());
  const std::vector<double>& p = ws.freq;
  kept.start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  kept.a.clear();
  kept.b.clear();
  kept.free_geno = pl.free_geno;
  kept.free_ct = pl.free_ct;
  ws.used.assign(cand_ct, 0);
  const double trim_posterior =
      s.unit_people() > kTrimLargePeople ? kTrimPosteriorLarge : kTrimPosterior;
  if (grouped) {
    mark_grouped(s, *grouped, kStageKeepCopies, ws);
    ws.grouped_keep = ws.used;
  } else {
    ws.grouped_keep.clear();
  }
  if (pl.a.empty() && !grouped) {  // everybody sits out: keep the most frequent few
    std::vector<int> order(cand_ct);
    for (int i = 0; i < cand_ct; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return p[x] > p[y]; });
    for (int r = 0; r < std::min(cand_ct, kIdleCandidates); ++r) ws.used[order[r]] = 1;
  }
  for (int g = 0; g < geno_ct; ++g) {
    kept.start[g] = static_cast<uint32_t>(kept.a.size());
    if (pl.free_geno[g]) continue;
    const uint32_t q0 = pl.start[g], q1 = pl.start[g + 1];
    ws.poll.tick(1 + q1 - q0);
    double total = 0, best = -1;
    uint32_t best_q = q0;
    // a haploid genotype's (h, h) weighs p_h
    const bool haploid = genotable::is_haploid(s.geno[g]);
    auto weight = [&](uint32_t q) {
      return haploid ? p[pl.a[q]] : p[pl.a[q]] * p[pl.b[q]] * (pl.a[q] != pl.b[q] ? 2.0 : 1.0);
    };
    for (uint32_t q = q0; q < q1; ++q) {
      double w = weight(q);
      total += w;
      if (w > best) {
        best = w;
        best_q = q;
      }
    }
    for (uint32_t q = q0; q < q1; ++q) {
      double w = weight(q);
      if (q == best_q ||
          (w >= trim_posterior * total && p[pl.a[q]] >= min_freq && p[pl.b[q]] >= min_freq)) {
        kept.a.push_back(pl.a[q]);
        kept.b.push_back(pl.b[q]);
        ws.used[pl.a[q]] = ws.used[pl.b[q]] = 1;
      }
    }
  }
  kept.start[geno_ct] = static_cast<uint32_t>(kept.a.size());
  gather_used(ws);
  if (grouped) {  // renumbered as the candidates
    std::vector<char> keep(ws.cand_next.size(), 0);
    for (int i = 0; i < cand_ct; ++i)
      if (ws.remap[i] >= 0) keep[ws.remap[i]] = ws.grouped_keep[i];
    ws.grouped_keep.swap(keep);
  }
  for (size_t q = 0; q < kept.a.size(); ++q) {
    kept.a[q] = static_cast<uint32_t>(ws.remap[kept.a[q]]);
    kept.b[q] = static_cast<uint32_t>(ws.remap[kept.b[q]]);
  }
  clear_index(ws, ws.cand);
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  normalise(ws.freq);
  set_index(ws, ws.cand);
  pl.start.swap(kept.start);
  pl.a.swap(kept.a);
  pl.b.swap(kept.b);
}

// Keeps the candidates that some person carries with posterior at least
// min_copies copies and, for every genotype, both haplotypes of its most
// probable pair; renumbers cand and freq (ws.remap: old index to new, -1
// for those that went).
void trim_grouped(const Sample& s, const GroupLists& gl, double min_copies, Workspace& ws) {
  const std::vector<double>& p = ws.freq;
  const int cand_ct = static_cast<int>(ws.cand.size());
  ws.used.assign(cand_ct, 0);
  if (gl.free_ct > 0)  // a free person carries 2 p_h copies of h
    for (int i = 0; i < cand_ct; ++i) ws.used[i] = 2 * p[i] >= min_copies;
  mark_grouped(s, gl, min_copies, ws);
  clear_index(ws, ws.cand);
  gather_used(ws);
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  normalise(ws.freq);
  set_index(ws, ws.cand);
}

void mark_grouped(const Sample& s, const GroupLists& gl, double min_copies, Workspace& ws) {
  const std::vector<double>& p = ws.freq;
  // most frequent member and summed frequency of each group, for one
  // genotype at a time (a genotype's groups partner among themselves): a
  // table over every group would be the largest of the fit
  std::vector<uint32_t> top;
  std::vector<double> q;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    const uint32_t k0 = gl.geno_start[g], k1 = gl.geno_start[g + 1];
    ws.poll.tick(1 + k1 - k0);
    top.resize(k1 - k0);
    q.resize(k1 - k0);
    for (uint32_t k = k0; k < k1; ++k) {
      uint32_t best = gl.member[gl.member_start[k]];
      double sum = 0;
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
        if (p[gl.member[r]] > p[best]) best = gl.member[r];
        sum += p[gl.member[r]];
      }
      top[k - k0] = best;
      q[k - k0] = sum;
    }
    double best = -1, total = 0;
    uint32_t best_k = 0;
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t pk = gl.partner[k] - k0;
      const double w = p[top[k - k0]] * p[top[pk]];
      total += q[k - k0] * q[pk];
      if (w > best) {
        best = w;
        best_k = k - k0;
      }
    }
    if (best < 0) continue;
    ws.used[top[best_k]] = ws.used[top[gl.partner[k0 + best_k] - k0]] = 1;
    // copies of member h of K: 2 p_h Q_K' / P
    for (uint32_t k = k0; k < k1; ++k) {
      const double per_freq = 2 * q[gl.partner[k] - k0] / total;
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
        if (p[gl.member[r]] * per_freq >= min_copies) ws.used[gl.member[r]] = 1;
    }
  }
}

bool build_stage_groups(const Sample& s, Workspace& ws) {
  const PairLists& pl = ws.pairs;
  const size_t geno_ct = s.geno.size();
  bool any = false;
  ws.stage_skip.assign(geno_ct, 0);
  for (size_t g = 0; g < geno_ct; ++g) {
    ws.stage_skip[g] = pl.free_geno[g] != kListedElsewhere;
    any = any || !ws.stage_skip[g];
  }
  if (!any) return false;
  build_groups(s, low_mask(s.snp_ct), ws.cand, ws.index_of, ws.consistent, ws.stage_groups,
               &ws.poll, ws.stage_skip.data());
  return true;
}

// Inserts SNP `snp` (SNPs 0..snp-1 are in, ws.pairs over their genotypes):
// candidates split, pairs extend to the genotypes `s` over SNPs 0..snp
// (genotype g of s extends genotype parent[g]), genotypes whose first call
// this is get all their pairs, unused candidates go.
void insert_snp(const Sample& s, const std::vector<int>& parent, int snp, Workspace& ws) {
  const Code bit = Code{1} << snp;
  const Code mask = low_mask(snp + 1);
  const double f = allele2_freq(ws.window_counts[snp]);
  PairLists& pl = ws.pairs;
  PairLists& out = ws.scratch_pairs;
  const int geno_ct = static_cast<int>(s.geno.size());
  const int old_ct = static_cast<int>(ws.cand.size());
  // The stage's size before anything of it is built, so that a region past
  // the budget is refused at once, with the workspace as it came: the
  // pairs extended from kept ones are counted exactly (one per pair for a
  // homozygous call, two for a heterozygous one, four for a missing one, an
  // equal pair one fewer), and the split candidates, twice the old ones.  A
  // genotype getting its first call is met only in the first stages (it
  // goes to the grouped lists with more than kMaxInsertionMissing missing
  // calls); its pairs are checked as they are listed.
  if (2.0 * old_ct > kMaxStageCandidates) throw WorkBudgetExceeded();
  {
    double next_pairs = 0;
    for (int g = 0; g < geno_ct; ++g) {
      const Masks m = masks_of(s.geno[g], mask);
      if (m.miss == mask || bit_ct(m.miss) > kMaxInsertionMissing) continue;
      const int pg = parent[g];
      if (pl.free_geno[pg]) continue;
      const uint32_t q0 = pl.start[pg], q1 = pl.start[pg + 1];
      if ((m.hom1 | m.hom2) & bit) {
        next_pairs += q1 - q0;
        continue;
      }
      uint32_t same = 0;
      for (uint32_t q = q0; q < q1; ++q) same += pl.a[q] == pl.b[q];
      next_pairs += ((m.het & bit) ? 2.0 : 4.0) * (q1 - q0) - same;
    }
    ws.poll.tick(static_cast<uint64_t>(geno_ct) + pl.a.size());
    if (next_pairs > kMaxStagePairs) throw WorkBudgetExceeded();
  }
  clear_index(ws, ws.cand);
  ws.cand_next.resize(2 * static_cast<size_t>(old_ct));
  ws.freq_next.resize(2 * static_cast<size_t>(old_ct));
  for (int i = 0; i < old_ct; ++i) {
    ws.cand_next[2 * i] = ws.cand[i];
    ws.cand_next[2 * i + 1] = ws.cand[i] | bit;
    ws.freq_next[2 * i] = ws.freq[i] * (1 - f);
    ws.freq_next[2 * i + 1] = ws.freq[i] * f;
  }
  set_index(ws, ws.cand_next);
  clear_pairs(geno_ct, out);
  // the old candidates whose extensions a genotype scored through groups
  // may need: those of its parent's pairs when it has just passed
  // kMaxInsertionMissing (the last stage's trim kept those of the others)
  bool any_grouped = false, fresh_grouped = false;
  ws.insert_keep.assign(old_ct, 0);
  for (int g = 0; g < geno_ct; ++g) {
    ws.poll.tick(1 + (g ? out.a.size() - out.start[g - 1] : 0));
    if (out.a.size() > kMaxStagePairs) throw WorkBudgetExceeded();
    out.start[g] = static_cast<uint32_t>(out.a.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (sits_out(s, g, m, mask, kMaxInsertionMissing, out)) {
      if (out.free_geno[g] != kListedElsewhere) continue;
      any_grouped = true;
      const int pg = parent[g];
      if (pl.free_geno[pg] == 1) fresh_grouped = true;
      if (pl.free_geno[pg] == 0)
        for (uint32_t q = pl.start[pg]; q < pl.start[pg + 1]; ++q)
          ws.insert_keep[pl.a[q]] = ws.insert_keep[pl.b[q]] = 1;
      continue;
    }
    const int pg = parent[g];
    if (pl.free_geno[pg]) {
      genotype_pairs(m.hom1, m.hom2, m.het, m.miss, ws.cand_next, ws.index_of, ws.consistent,
                     out.a, out.b, genotable::is_haploid(s.geno[g]));
      continue;
    }
    const bool haploid = genotable::is_haploid(s.geno[g]);
    const bool one = (m.hom1 & bit) != 0, two = (m.hom2 & bit) != 0, het = (m.het & bit) != 0;
    for (uint32_t q = pl.start[pg]; q < pl.start[pg + 1]; ++q) {
      const uint32_t a0 = 2 * pl.a[q], a1 = a0 + 1, b0 = 2 * pl.b[q], b1 = b0 + 1;
      const bool same = pl.a[q] == pl.b[q];
      auto add = [&](uint32_t x, uint32_t y) {
        out.a.push_back(x);
        out.b.push_back(y);
      };
      if (one) {
        add(a0, b0);
      } else if (two) {
        add(a1, b1);
      } else if (het) {
        add(a0, b1);
        if (!same) add(a1, b0);
      } else if (haploid) {  // one copy, (h, h): either allele
        add(a0, b0);
        add(a1, b1);
      } else {
        add(a0, b0);
        add(a1, b1);
        add(a0, b1);
        if (!same) add(a1, b0);
      }
    }
  }
  out.start[geno_ct] = static_cast<uint32_t>(out.a.size());
  if (out.a.size() > kMaxStagePairs) throw WorkBudgetExceeded();
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  pl.start.swap(out.start);
  pl.a.swap(out.a);
  pl.b.swap(out.b);
  pl.free_geno.swap(out.free_geno);
  pl.free_ct = out.free_ct;
  // candidates that no pair uses leave (the free people alone would only
  // carry them along), but for the extensions of those that genotypes
  // scored through groups may need; a genotype that got its first call
  // and goes straight to the groups may need any of them
  if (fresh_grouped) {
    normalise(ws.freq);
    return;
  }
  ws.used.assign(ws.cand.size(), 0);
  if (any_grouped) {
    const bool kept_last = ws.grouped_keep.size() == static_cast<size_t>(old_ct);
    for (int i = 0; i < old_ct; ++i)
      if (ws.insert_keep[i] || (kept_last && ws.grouped_keep[i]))
        ws.used[2 * i] = ws.used[2 * i + 1] = 1;
  }
  for (size_t q = 0; q < pl.a.size(); ++q) ws.used[pl.a[q]] = ws.used[pl.b[q]] = 1;
  bool all_used = true, any_used = false;
  for (char u : ws.used) {
    all_used = all_used && u;
    any_used = any_used || u;
  }
  if (!all_used && any_used) {
    clear_index(ws, ws.cand);
    gather_used(ws);
    for (size_t q = 0; q < pl.a.size(); ++q) {
      pl.a[q] = static_cast<uint32_t>(ws.remap[pl.a[q]]);
      pl.b[q] = static_cast<uint32_t>(ws.remap[pl.b[q]]);
    }
    ws.cand.swap(ws.cand_next);
    ws.freq.swap(ws.freq_next);
    set_index(ws, ws.cand);
  }
  normalise(ws.freq);
}

// The genotypes of `full` over its first snp_ct SNPs in canonical order,
// each with its genotype over one SNP fewer in `prev` (parent).  Stage
// samples list no people: what a stage needs is a function of the distinct
// genotypes of its columns, so that the people's order cannot change it
// and a scan may reuse it.
void prefix_sample(const Sample& full, int snp_ct, const Sample* prev, Workspace& ws,
                   Sample& out, std::vector<int>& parent) {
  ws.poll.tick(static_cast<uint64_t>(full.geno.size()) * 8);
  genotable::prefix(full, snp_ct, prev, ws.table, out, parent);
}

}  // namespace korvessa::fullem
