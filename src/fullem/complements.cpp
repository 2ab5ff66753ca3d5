// The complements that rare genotypes need, once the last SNP is in.
//
// Insertion alone loses haplotypes that a prefix could do without: a
// person carrying a common haplotype and a private variant of another
// finds the variant's prefix explained by common ones, the EM drives it to
// zero and the trim drops it before the SNP that needs it arrives.  So once
// the last SNP is in, every genotype offers, for each candidate of at least
// kComplementShare copies that agrees with its homozygous calls, the
// partner that completes it; an offered haplotype joins when the
// log-likelihood would climb fast enough with it (add_complements), and a
// genotype that sat out and that no candidate completes gets a pair of its
// own, so that nobody is ever left unexplained.  An EM at a loose stop
// weighs the enlarged list, and the candidates that no person carries with
// at least kKeepCopies posterior copies go unless they make some genotype's
// most probable pair.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

// Adds, for every genotype and every candidate of frequency >= min_freq
// that agrees with its homozygous calls, the partner that completes the
// genotype (at missing SNPs every allele combination when there are at most
// two, else the candidate's own alleles), when the log-likelihood would
// climb with it.  `pl` holds the kept pairs of the genotypes of `s` (the
// last insertion stage): P_g, the probability of genotype g, is their sum.
// A haplotype h absent from the list gains at the rate
// D_h = sum_g n_g (dP_g / dp_h) / P_g = sum_g n_g 2 p_c / P_g over the
// genotypes g it completes with candidate c; the EM map multiplies a small
// p_h by D_h / 2N, so a complement with D_h well below 2N would only shrink
// away.  Those below kComplementGain * 2N are not added: nearly all of the
// complements, and they cost the complement EM most of its time.  New
// candidates share kComplementMass.  Returns false when nothing was new.
bool add_complements(const Sample& s, const PairLists& pl, double min_freq, Workspace& ws) {
  const Code mask = low_mask(s.snp_ct);
  const int old_ct = static_cast<int>(ws.cand.size());
  const double two_n = 2 * s.person_ct;
  std::vector<double>& gain = ws.gain;  // D_h / 2N of candidate old_ct + j
  gain.clear();
  auto add = [&](Code code) {
    if (ws.index_of[code] >= 0) return;
    ws.index_of.set(code, static_cast<int>(ws.cand.size()));
    ws.cand.push_back(code);
  };
  for (size_t g = 0; g < s.geno.size(); ++g) {
    ws.poll.tick(1 + ws.consistent.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (m.miss == mask) continue;
    // a haploid genotype's pairs are its haplotypes h, (h, h), of
    // probability p_h: P_g is their sum, and an offered haplotype h gains
    // n_g / P_g (its own frequency's factor is 1, where a pair's is 2 p_c)
    const bool haploid = genotable::is_haploid(s.geno[g]);
    double prob = 0;
    if (!pl.free_geno[g]) {
      for (uint32_t q = pl.start[g]; q < pl.start[g + 1]; ++q) {
        const double w = haploid ? ws.freq[pl.a[q]] : ws.freq[pl.a[q]] * ws.freq[pl.b[q]];
        prob += pl.a[q] != pl.b[q] ? 2 * w : w;
      }
    } else if (haploid) {
      consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                            false);
      for (uint32_t i : ws.consistent)
        if (static_cast<int>(i) < old_ct) prob += ws.freq[i];
    } else {
      // sat out the insertion: its probability over the old candidates, the
      // sum over ordered compatible pairs, is sum_K Q_K Q_K' over the groups
      // of its consistent candidates by their alleles at its heterozygous
      // SNPs (the missing ones are free): linear in them, where listing the
      // pairs of a genotype with many missing calls is quadratic
      consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                            false);
      ws.key_sum.configure(mask);
      ws.key_list.clear();
      for (uint32_t i : ws.consistent) {
        if (static_cast<int>(i) >= old_ct) continue;
        const Code key = ws.cand[i] & m.het;
        double& sum = ws.key_sum.ref(key);
        if (sum < 0) {
          sum = 0;
          ws.key_list.push_back(key);
        }
        sum += ws.freq[i];
      }
      for (Code key : ws.key_list) {
        const double partner = ws.key_sum[m.het & ~key];
        if (partner > 0) prob += ws.key_sum[key] * partner;
      }
      for (Code key : ws.key_list) ws.key_sum.set(key, -1.0);
    }
    // with no pair yet every complement is worth a try
    const double per_freq = prob > 0 ? (haploid ? 1 : 2) * s.count[g] / prob / two_n
                                     : std::numeric_limits<double>::infinity();
    auto offer = [&](Code code, double p_c) {
      int j = ws.index_of[code];
      if (j < 0) {
        add(code);
        gain.push_back(0);
        j = static_cast<int>(ws.cand.size()) - 1;
      }
      if (j >= old_ct) gain[j - old_ct] += per_freq * p_c;
    };
    const bool all_missing_combos = bit_ct(m.miss) <= 2;
    if (haploid) {  // its own haplotypes: every allele at up to two missing SNPs
      if (!all_missing_combos) continue;
      Code sub = m.miss;
      for (;;) {
        offer(m.hom2 | sub, 1.0);
        if (sub == 0) break;
        sub = (sub - 1) & m.miss;
      }
      continue;
    }
    // the old candidates that agree with the homozygous calls
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                          false);
    for (uint32_t i : ws.consistent) {
      if (static_cast<int>(i) >= old_ct) continue;
      const Code c = ws.cand[i];
      if (ws.freq[i] < min_freq) continue;
      const Code base = m.hom2 | (m.het & ~c);
      if (!all_missing_combos) {
        offer(base | (c & m.miss), ws.freq[i]);
        continue;
      }
      Code sub = m.miss;
      for (;;) {
        offer(base | sub, ws.freq[i]);
        if (sub == 0) break;
        sub = (sub - 1) & m.miss;
      }
    }
  }
  // the complements that gain too little go again, and beyond
  // kMaxComplements those that gain least (ties by code, so the choice is
  // a function of the gains alone)
  std::vector<uint32_t>& pass = ws.complement_pass;
  pass.clear();
  for (size_t j = 0; j < gain.size(); ++j)
    if (gain[j] >= kComplementGain) pass.push_back(static_cast<uint32_t>(j));
  if (pass.size() > static_cast<size_t>(kMaxComplements)) {
    std::nth_element(pass.begin(), pass.begin() + kMaxComplements, pass.end(),
                     [&](uint32_t x, uint32_t y) {
                       return gain[x] != gain[y] ? gain[x] > gain[y]
                                                 : ws.cand[old_ct + x] < ws.cand[old_ct + y];
                     });
    for (size_t r = kMaxComplements; r < pass.size(); ++r) gain[pass[r]] = -1;
  }
  int kept = old_ct;
  for (size_t j = 0; j < gain.size(); ++j) {
    const Code code = ws.cand[old_ct + j];
    if (gain[j] >= kComplementGain) {
      ws.index_of.set(code, kept);
      ws.cand[kept++] = code;
    } else {
      ws.index_of.set(code, -1);
    }
  }
  ws.cand.resize(kept);
  // a genotype without a kept pair that none of the old candidates completes
  // (it sat out the insertion) gets one pair of its own: allele 2 at its missing SNPs where
  // that is the common allele, the first haplotype allele 1 at every
  // heterozygous SNP
  Code common2 = 0;
  for (int k = 0; k < s.snp_ct; ++k)
    if (allele2_freq(ws.window_counts[k]) > 0.5) common2 |= Code{1} << k;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    ws.poll.tick(1 + ws.consistent.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (m.miss == mask) continue;
    if (!pl.free_geno[g] && pl.start[g + 1] > pl.start[g]) continue;  // it has a kept pair
    // scored through groups at the last stage, whose trim kept its best pair
    if (pl.free_geno[g] == kListedElsewhere) continue;
    bool completed = false;
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                          false);
    for (uint32_t i : ws.consistent) {
      if (static_cast<int>(i) >= old_ct) continue;
      const Code c = ws.cand[i];
      if (ws.index_of[(m.hom2 | (m.het & ~c)) | (c & m.miss)] >= 0) {
        completed = true;
        break;
      }
    }
    if (completed) continue;
    const Code first = m.hom2 | (common2 & m.miss);
    add(first);
    add(first | m.het);
  }
  const int new_ct = static_cast<int>(ws.cand.size()) - old_ct;
  if (new_ct == 0) return false;
  const double share = std::min(1.0 / (2 * s.unit_people()), kComplementMass / new_ct);
  ws.freq.resize(ws.cand.size(), share);
  normalise(ws.freq);
  // from here on the candidates are in code order: the grouped lists are
  // built from lookups that then come out in index order (pairs.cpp), and
  // the trims keep the order
  const size_t cand_ct = ws.cand.size();
  ws.remap.resize(cand_ct);
  std::iota(ws.remap.begin(), ws.remap.end(), 0);
  std::sort(ws.remap.begin(), ws.remap.end(), [&](int x, int y) { return ws.cand[x] < ws.cand[y]; });
  ws.cand_next.resize(cand_ct);
  ws.freq_next.resize(cand_ct);
  for (size_t i = 0; i < cand_ct; ++i) {
    ws.cand_next[i] = ws.cand[ws.remap[i]];
    ws.freq_next[i] = ws.freq[ws.remap[i]];
    ws.index_of.set(ws.cand_next[i], static_cast<int>(i));
  }
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  return true;
}

// Drops the candidates that no genotype with a call admits, and renumbers
// cand, freq and the groups.  Only people without a call carry such a
// candidate (the insertion keeps some while everybody sits it out, and
// trim_grouped keeps those free people carry): its maximum-likelihood
// frequency is 0 whenever somebody has a call, and a fit's candidates must
// be haplotypes of the model, which every_candidate lists.
void drop_unadmitted(const Sample& s, Workspace& ws) {
  GroupLists& gl = ws.groups;
  if (!(gl.free_ct < s.person_ct)) return;  // nobody has a call: every haplotype is alike
  const int cand_ct = static_cast<int>(ws.cand.size());
  ws.used.assign(cand_ct, 0);
  for (uint32_t h : gl.member) ws.used[h] = 1;
  if (std::find(ws.used.begin(), ws.used.end(), 0) == ws.used.end()) return;
  clear_index(ws, ws.cand);
  gather_used(ws);
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  double sum = 0;
  for (double v : ws.freq) sum += v;
  if (sum > 0) {
    normalise(ws.freq);
  } else {
    ws.freq.assign(ws.cand.size(), 1.0 / static_cast<double>(ws.cand.size()));
  }
  set_index(ws, ws.cand);
  restrict_groups(s, low_mask(s.snp_ct), ws.cand, ws.remap, gl, ws.group_renum, ws.group_stays);
}

}  // namespace korvessa::fullem
