// A search over phase assignments for samples fitted over every compatible
// pair.  On small samples the likelihood over haplotype frequencies has
// very many local maxima and random EM starts stall far below the best;
// at the good maxima nearly every person has one pair with posterior close
// to 1, so the search is over which pair each distinct genotype gets.
//
// The objective of an assignment z (one pair per distinct genotype, taken
// by all its people) is the complete-data log-likelihood
//   f(z) = sum_h n_h ln n_h + sum_g c_g ln d_g,
// n_h the copies of haplotype h over the chosen pairs, c_g the people of
// genotype g and d_g = 2 for a pair of two different haplotypes, else 1.
// An annealed chain resamples each genotype's pair with weight exp(beta *
// gain) while beta rises from 0.2 to 20, then moves greedily until nothing
// changes; chain 0 is the parsimony start instead (the haplotypes of the
// genotypes with one pair first, then the pairs that need the fewest new
// haplotypes).  phase_pool.cpp polishes the result by EM and ranks it by
// the polished log-likelihood.  Chain k draws from the stream (seed, k) only.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

namespace {

constexpr int kSweeps = 150;
constexpr double kBetaFirst = 0.2;
constexpr double kBetaRise = 100;  // beta of the last sweep over the first
constexpr int kGreedySweeps = 50;  // at most, after the annealing
// pair evaluations that all the chains of one fit may spend together
constexpr double kChainWork = 6e7;
constexpr int kMostChains = 24;
// ... and one per this many pairs the search can move: a window of a few
// SNPs has few assignments, and its chains all end at the same ones
constexpr double kOpenPairsPerChain = 1;
// a genotype with more compatible pairs tries those with a haplotype that
// others carry first (build_phase_pairs)
constexpr double kNarrowPairs = 256;
constexpr uint64_t kPhaseWindow = 0x70686173;  // the chains' streams, apart from the starts'

// n ln n for whole n from 0
struct NLogN {
  std::vector<double> v;
  explicit NLogN(int most) : v(static_cast<size_t>(most) + 1, 0.0) {
    for (int n = 1; n <= most; ++n) v[n] = n * std::log(static_cast<double>(n));
  }
  double operator[](int n) const { return v[static_cast<size_t>(n)]; }
};

struct Chain {
  const PhasePairs& pp;
  const NLogN& nln;
  std::vector<int>& n;    // copies of each haplotype
  std::vector<int>& pick; // chosen pair of each genotype (index into pp.a)
  // log of the objective's gain when genotype g takes pair q (its own
  // pair removed from n)
  double gain(int g, uint32_t q) const {
    const int c = pp.people[g];
    const uint32_t a = pp.a[q], b = pp.b[q];
    if (a == b) return nln[n[a] + 2 * c] - nln[n[a]];
    return nln[n[a] + c] - nln[n[a]] + nln[n[b] + c] - nln[n[b]] + c * M_LN2;
  }
  void take(int g, uint32_t q, int sign) {
    const int c = sign * pp.people[g];
    n[pp.a[q]] += c;
    n[pp.b[q]] += c;
  }
};

uint64_t below(Xoshiro256& rng, uint64_t n) { return rng.next() % n; }

// Greedy sweeps: each genotype to its best pair (ties at random) until a
// sweep changes nothing.
void greedy_sweeps(Chain& ch, const std::vector<int>& order_in, Xoshiro256& rng, Poller& poll) {
  const PhasePairs& pp = ch.pp;
  std::vector<int> order = order_in;
  for (int sweep = 0; sweep < kGreedySweeps; ++sweep) {
    bool changed = false;
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[below(rng, i)]);
    for (int g : order) {
      const uint32_t q0 = pp.start[g], q1 = pp.start[g + 1];
      poll.tick(q1 - q0);
      ch.take(g, static_cast<uint32_t>(ch.pick[g]), -1);
      double best = -1e300;
      uint32_t best_q = q0;
      int tied = 0;
      for (uint32_t q = q0; q < q1; ++q) {
        const double v = ch.gain(g, q);
        if (v > best + 1e-12) {
          best = v;
          best_q = q;
          tied = 1;
        } else if (v >= best - 1e-12 && below(rng, ++tied) == 0) {
          best_q = q;
        }
      }
      // stay where the current pair is tied with the best
      const uint32_t cur = static_cast<uint32_t>(ch.pick[g]);
      if (best_q != cur && ch.gain(g, cur) >= best - 1e-12) best_q = cur;
      changed |= best_q != cur;
      ch.pick[g] = static_cast<int>(best_q);
      ch.take(g, best_q, +1);
    }
    if (!changed) break;
  }
}

}  // namespace

void build_phase_pairs(const Sample& s, const EveryPairSetup& setup, PhasePairs& out) {
  const GroupLists& gl = setup.every_groups;
  const int geno_ct = static_cast<int>(s.geno.size());
  const Code mask = low_mask(s.snp_ct);
  out.start.assign(1, 0);
  out.a.clear();
  out.b.clear();
  out.people.clear();
  out.geno.clear();
  // A genotype with many pairs (2^(h-1) 4^m of them for h heterozygous and
  // m missing calls) is most of the work, while one haplotype of its good
  // phases is nearly always carried by others: it searches the pairs with
  // a haplotype of the unambiguous genotypes without missing calls or of
  // the candidate search's answer (which explains everybody), and all its
  // pairs only where none has one.  The others search all their pairs, so
  // that what they reach does not hang on the candidate search.
  std::vector<char> called(setup.every.size(), 0);
  for (size_t i = 0; i < setup.searched_code.size(); ++i) {
    if (!(setup.searched_freq[i] > 0)) continue;
    const auto at = std::lower_bound(setup.every.begin(), setup.every.end(), setup.searched_code[i]);
    if (at != setup.every.end() && *at == setup.searched_code[i]) called[at - setup.every.begin()] = 1;
  }
  auto list_pairs = [&](int g, bool only_called) {
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k) {
      const uint32_t pk = gl.partner[k];
      if (pk < k) continue;  // listed from its partner
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
        const uint32_t x = gl.member[r];
        for (uint32_t t = gl.member_start[pk]; t < gl.member_start[pk + 1]; ++t) {
          const uint32_t y = gl.member[t];
          if (pk == k && y < x) continue;  // one group: each unordered pair once
          if (only_called && !called[x] && !called[y]) continue;
          out.a.push_back(std::min(x, y));
          out.b.push_back(std::max(x, y));
        }
      }
    }
  };
  for (int g = 0; g < geno_ct; ++g) {
    const Masks m = masks_of(s.geno[g], mask);
    if (gl.free_geno[g] || m.miss != 0 || bit_ct(m.het) > 1) continue;
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
        called[gl.member[r]] = 1;
  }
  for (int g = 0; g < geno_ct; ++g) {
    if (gl.free_geno[g]) continue;  // every pair fits: no say in the phase
    const uint32_t before = static_cast<uint32_t>(out.a.size());
    const Masks m = masks_of(s.geno[g], mask);
    const int h = bit_ct(m.het), mi = bit_ct(m.miss);
    const double pair_ct = std::ldexp(1.0, h + 2 * mi - 1) + (h == 0 ? std::ldexp(1.0, mi - 1) : 0);
    const bool narrow = pair_ct > kNarrowPairs;
    list_pairs(g, narrow);
    if (narrow && out.a.size() == before) list_pairs(g, false);
    if (out.a.size() == before) continue;
    out.geno.push_back(g);
    out.people.push_back(static_cast<int>(std::lround(s.count[g] / s.copies)));
    out.start.push_back(static_cast<uint32_t>(out.a.size()));
  }
}

double phase_open_pairs(const PhasePairs& pp) {
  double open = 0;
  for (size_t g = 0; g + 1 < pp.start.size(); ++g) {
    const uint32_t size = pp.start[g + 1] - pp.start[g];
    if (size > 1) open += size;
  }
  return open;
}

int phase_chain_count(const PhasePairs& pp) {
  const double pairs = static_cast<double>(pp.a.size());
  if (pairs == 0) return 0;
  // one assignment only: the parsimony start is it
  const double open = phase_open_pairs(pp);
  if (open == 0) return 1;
  const double per_chain = pairs * (kSweeps + 10);
  // chain 0 (the parsimony start) always; annealed chains as the work allows
  const double annealed = std::min({double{kMostChains}, std::floor(kChainWork / per_chain),
                                    std::floor(open / kOpenPairsPerChain)});
  return 1 + static_cast<int>(annealed);
}

void phase_chain(const PhasePairs& pp, int cand_ct, uint64_t seed, int chain, std::vector<int>& n,
                 std::vector<int>& pick, Poller& poll) {
  const int geno_ct = static_cast<int>(pp.people.size());
  int people = 0;
  for (int c : pp.people) people += c;
  const NLogN nln(2 * people + 2);
  n.assign(static_cast<size_t>(cand_ct), 0);
  pick.assign(static_cast<size_t>(geno_ct), 0);
  Chain ch{pp, nln, n, pick};
  Xoshiro256 rng(seed, kPhaseWindow, static_cast<uint64_t>(chain) + 1);
  std::vector<int> order(static_cast<size_t>(geno_ct));
  std::iota(order.begin(), order.end(), 0);
  if (chain == 0) {
    // parsimony: genotypes with one pair first, then by fewest pairs, each
    // to the pair that needs the fewest haplotypes not yet used (ties by the
    // objective's gain)
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
      return pp.start[x + 1] - pp.start[x] < pp.start[y + 1] - pp.start[y];
    });
    for (int g : order) {
      const uint32_t q0 = pp.start[g], q1 = pp.start[g + 1];
      poll.tick(q1 - q0);
      uint32_t best_q = q0;
      int best_new = 3;
      double best_gain = -1e300;
      for (uint32_t q = q0; q < q1; ++q) {
        const uint32_t a = pp.a[q], b = pp.b[q];
        const int fresh = (n[a] == 0) + (a != b && n[b] == 0);
        const double v = ch.gain(g, q);
        if (fresh < best_new || (fresh == best_new && v > best_gain)) {
          best_new = fresh;
          best_gain = v;
          best_q = q;
        }
      }
      pick[g] = static_cast<int>(best_q);
      ch.take(g, best_q, +1);
    }
  } else {
    for (int g = 0; g < geno_ct; ++g) {
      const uint32_t q = pp.start[g] + static_cast<uint32_t>(below(rng, pp.start[g + 1] - pp.start[g]));
      pick[g] = static_cast<int>(q);
      ch.take(g, q, +1);
    }
    std::vector<double> w;
    // weights of a genotype of one person, tabulated once per sweep:
    // 2^beta A[n_a] A[n_b] for a != b, B[n_a] for a = b (at most about
    // 1e115 at the last beta and 2N = 480: no overflow)
    // The tables cost 2N exponentials a sweep: where a sweep evaluates
    // fewer pairs than that (a window of a few SNPs), each weight is
    // computed as it is needed instead.
    const bool tabulate = static_cast<double>(pp.a.size()) >= 2.0 * people;
    std::vector<double> one_a(static_cast<size_t>(2 * people) + 1),
        one_b(static_cast<size_t>(2 * people) + 1);
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
      const double beta = kBetaFirst * std::pow(kBetaRise, sweep / double(kSweeps - 1));
      const double two_beta = std::exp(beta * M_LN2);
      for (int m = 0; tabulate && m < 2 * people - 1; ++m) {
        one_a[m] = std::exp(beta * (nln[m + 1] - nln[m]));
        one_b[m] = std::exp(beta * (nln[m + 2] - nln[m]));
      }
      for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[below(rng, i)]);
      for (int g : order) {
        const uint32_t q0 = pp.start[g], q1 = pp.start[g + 1];
        if (q1 - q0 == 1) continue;
        poll.tick(q1 - q0);
        ch.take(g, static_cast<uint32_t>(pick[g]), -1);
        w.resize(q1 - q0);
        double total = 0;
        if (tabulate && pp.people[g] == 1) {
          for (uint32_t q = q0; q < q1; ++q) {
            const uint32_t a = pp.a[q], b = pp.b[q];
            total += w[q - q0] = a == b ? one_b[n[a]] : two_beta * one_a[n[a]] * one_a[n[b]];
          }
        } else {
          double top = -1e300;
          for (uint32_t q = q0; q < q1; ++q) {
            w[q - q0] = beta * ch.gain(g, q);
            top = std::max(top, w[q - q0]);
          }
          for (double& v : w) total += v = std::exp(v - top);
        }
        double u = rng.open01() * total;
        uint32_t q = q0;
        for (; q + 1 < q1; ++q) {
          u -= w[q - q0];
          if (u <= 0) break;
        }
        pick[g] = static_cast<int>(q);
        ch.take(g, q, +1);
      }
    }
  }
  greedy_sweeps(ch, order, rng, poll);
}

void phase_greedy(const PhasePairs& pp, std::vector<int>& n, std::vector<int>& pick,
                  Xoshiro256& rng, Poller& poll) {
  int people = 0;
  for (int c : pp.people) people += c;
  const NLogN nln(2 * people + 2);
  Chain ch{pp, nln, n, pick};
  std::vector<int> order(pp.people.size());
  std::iota(order.begin(), order.end(), 0);
  greedy_sweeps(ch, order, rng, poll);
}

double phase_pair_gain(const PhasePairs& pp, const std::vector<int>& n, int g, uint32_t q) {
  const int c = pp.people[g];
  const uint32_t a = pp.a[q], b = pp.b[q];
  auto nln = [](int x) { return x > 0 ? x * std::log(static_cast<double>(x)) : 0.0; };
  if (a == b) return nln(n[a] + 2 * c) - nln(n[a]);
  return nln(n[a] + c) - nln(n[a]) + nln(n[b] + c) - nln(n[b]) + c * M_LN2;
}

}  // namespace korvessa::fullem
