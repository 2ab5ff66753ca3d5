// The starts of the final EM.
//
// Starts: the first is the classic start: seed masses from resolving every
// common genotype (people per resolution at least 0.001) evenly, and rare
// genotypes spread over their pairs of seeded haplotypes; each genotype's
// people then go evenly to its pairs tied with the largest seed product;
// 0.9999 of the mass goes to the haplotypes so reached and 0.0001 to the
// rest in equal parts.  Further starts are Dirichlet(1, ..., 1) draws over
// the candidates from a xoshiro256** stream seeded by (seed, window).
#include <algorithm>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

void classic_start(const Sample& s, const GroupLists& gl, const std::vector<Code>& cand,
                   const CodeIndex& index_of, IndexList& consistent,
                   std::vector<double>& out) {
  const int cand_ct = static_cast<int>(cand.size());
  const int geno_ct = static_cast<int>(s.geno.size());
  const Code mask = low_mask(s.snp_ct);
  const double nall = 2 * s.person_ct;
  std::vector<double> seed(cand_ct, 0.0);
  std::vector<char> common(geno_ct, 0);
  for (int g = 0; g < geno_ct; ++g) {
    const Masks m = masks_of(s.geno[g], mask);
    const int k = bit_ct(m.het), mi = bit_ct(m.miss);
    const double weight = s.count[g] / s.copies / std::ldexp(1.0, k + 2 * mi);
    if (weight < kCommonWeight) continue;
    common[g] = 1;
    // each of its 2^k 4^m ordered resolutions adds mg / 2^k / 4^m / nall to
    // both haplotypes: a consistent haplotype is first in 2^m of them and
    // second in 2^m
    const double mass = 2 * s.count[g] / std::ldexp(1.0, k + mi) / nall;
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, cand, index_of, consistent, false);
    for (uint32_t i : consistent) seed[i] += mass;
  }
  std::vector<char> listed(cand_ct);
  int listed_ct = 0;
  for (int i = 0; i < cand_ct; ++i) listed_ct += listed[i] = seed[i] > 0;
  // rare genotypes spread their people over their ordered pairs of listed
  // haplotypes: a listed member h of group K is first in L_K' of them and
  // second in as many
  std::vector<double> listed_in(gl.partner.size());
  for (size_t k = 0; k < gl.partner.size(); ++k) {
    double ct = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) ct += listed[gl.member[r]];
    listed_in[k] = ct;
  }
  for (int g = 0; g < geno_ct; ++g) {
    if (common[g]) continue;
    if (gl.free_geno[g]) {
      if (listed_ct == 0) continue;
      for (int i = 0; i < cand_ct; ++i)
        if (listed[i]) seed[i] += 2 * s.count[g] / listed_ct / nall;
      continue;
    }
    double ordered = 0;
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
      ordered += listed_in[k] * listed_in[gl.partner[k]];
    if (ordered == 0) continue;
    const double w = s.count[g] / ordered / nall;
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
        if (listed[gl.member[r]]) seed[gl.member[r]] += 2 * w * listed_in[gl.partner[k]];
  }
  // each genotype's people to its ordered pairs tied with the largest seed
  // product; a haplotype first in t of them is second in t as well
  out.assign(cand_ct, 0.0);
  auto tied = [](double best, double prod) { return !((best - prod) / best > kTieTolerance); };
  double seed_max = 0;
  for (double v : seed) seed_max = std::max(seed_max, v);
  std::vector<double> group_max(gl.partner.size());
  for (size_t k = 0; k < gl.partner.size(); ++k) {
    double mx = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
      mx = std::max(mx, seed[gl.member[r]]);
    group_max[k] = mx;
  }
  std::vector<double> firsts(cand_ct, 0.0);
  for (int g = 0; g < geno_ct; ++g) {
    if (gl.free_geno[g]) {
      int top = 0;
      for (int i = 0; i < cand_ct; ++i) top += tied(seed_max * seed_max, seed[i] * seed_max);
      for (int i = 0; i < cand_ct; ++i)
        if (tied(seed_max * seed_max, seed[i] * seed_max)) out[i] += 2 * s.count[g] / top;
      continue;
    }
    const uint32_t k0 = gl.geno_start[g], k1 = gl.geno_start[g + 1];
    double best = 0;
    for (uint32_t k = k0; k < k1; ++k) best = std::max(best, group_max[k] * group_max[gl.partner[k]]);
    double ordered = 0;
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t pk = gl.partner[k];
      if (!tied(best, group_max[k] * group_max[pk])) continue;
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
        const uint32_t a = gl.member[r];
        if (!tied(best, seed[a] * group_max[pk])) continue;
        double t = 0;
        for (uint32_t q = gl.member_start[pk]; q < gl.member_start[pk + 1]; ++q)
          t += tied(best, seed[a] * seed[gl.member[q]]);
        firsts[a] += t;
        ordered += t;
      }
    }
    for (uint32_t k = k0; k < k1; ++k)
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
        const uint32_t a = gl.member[r];
        if (firsts[a] > 0) {
          out[a] += 2 * s.count[g] * firsts[a] / ordered;
          firsts[a] = 0;
        }
      }
  }
  int unseeded = 0;
  for (double v : out) unseeded += v == 0;
  for (double& v : out) v = v == 0 ? kStartShare / unseeded : kStartFactor * v / nall;
  normalise(out);
}

void dirichlet_start(Xoshiro256& rng, int cand_ct, std::vector<double>& out) {
  out.resize(cand_ct);
  for (int i = 0; i < cand_ct; ++i) out[i] = -std::log(rng.open01());
  normalise(out);
}

}  // namespace korvessa::fullem
