// The EM maps over pair lists and grouped lists, and their acceleration.
//
// From the complements on, the EM works on grouped lists (fullem.h): a
// genotype's consistent candidates by their alleles at its heterozygous
// SNPs, every member of a group pairing with every member of its partner
// group.  With Q_K the summed frequency of group K the genotype's
// probability is sum_K Q_K Q_K', and a member h of K receives 2 p_h Q_K' / P
// copies per person: O(members) per genotype where listing the pairs of a
// genotype with many missing calls would be O(members^2).  The final EM
// runs over every compatible pair of the final candidates, so the
// log-likelihood is exact for frequencies on them.
//
// EM: SQUAREM (the squared extrapolation, steplength -sqrt(r.r / v.v), at
// most -1) jumps from x over two map steps; the jump is taken only when its
// log-likelihood is at least that of x, else the step is halved towards
// the plain double step, so the log-likelihood of accepted points never
// decreases.  An extrapolated frequency below zero is set to a tenth of
// its value after the two plain steps: it stays positive, so the EM may
// still raise it.  Convergence: the relative change of the log-likelihood
// between accepted points at most tol, and one map step from the accepted
// point moving no frequency by kFreqTolerance or more.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

namespace {

// Sum over genotypes of count * log(P).  Genotypes of one person (most of
// them in wide windows) multiply into a running product instead, and those
// of a few people as the power P^count, rescaled by 2^kLogShift before it
// could underflow, so that one log serves many genotypes.
class LogSum {
 public:
  void add(double count, double total) {
    if (count == 1 && total >= kFloor) {
      prod_ *= total;
      if (prod_ < kFloor) {
        prod_ *= kScale;
        ++shifts_;
      }
    } else if (count <= kMaxPower && total >= kPowerFloor && count == static_cast<int>(count)) {
      // a few people of one genotype: their power joins the product
      // (above 2^-592, so the product stays normal before it is rescaled)
      double power = 1, base = total;
      for (int e = static_cast<int>(count); e > 0; e >>= 1) {
        if (e & 1) power *= base;
        base *= base;
      }
      prod_ *= power;
      while (prod_ < kFloor) {
        prod_ *= kScale;
        ++shifts_;
      }
    } else {
      direct_ += count * std::log(total);
    }
  }
  double value() const {
    return direct_ + std::log(prod_) - shifts_ * (kLogShift * 0.69314718055994530942);
  }

 private:
  static constexpr int kLogShift = 400;
  static constexpr double kFloor = 0x1p-400;  // prod_ and every factor stay above: no underflow
  static constexpr double kScale = 0x1p400;
  static constexpr int kMaxPower = 16;
  static constexpr double kPowerFloor = 0x1p-37;  // kPowerFloor^kMaxPower = 2^-592
  double prod_ = 1;
  double direct_ = 0;
  long shifts_ = 0;
};

// The EM contributions of genotypes given by their unordered pairs:
// genotypes listed in `geno` (or 0..geno_ct when null), genotype g owning
// pairs start[g] .. start[g+1); a pair a != b weighs 2 p_a p_b.  A haploid
// genotype lists its compatible haplotypes as pairs (h, h), each weighing
// p_h and carrying one copy.  The
// log-likelihood goes to `loglik` when it is given.  Returns false when
// some genotype has probability 0.
constexpr uint32_t kKeptWeights = 64;

inline bool pair_pass(const Sample& s, const uint32_t* start, const uint32_t* pa,
                      const uint32_t* pb, const char* skip, const uint32_t* geno, int geno_ct,
                      const double* p, double* next, LogSum* loglik) {
  const double* count = s.count.data();
  for (int r = 0; r < geno_ct; ++r) {
    const int g = geno ? static_cast<int>(geno[r]) : r;
    if (skip && skip[g]) continue;
    const uint32_t q0 = start[g], q1 = start[g + 1];
    if (genotable::is_haploid(s.geno[g])) {
      double total = 0;
      for (uint32_t q = q0; q < q1; ++q) total += p[pa[q]];
      if (!(total > 0)) return false;
      if (loglik) loglik->add(count[g], total);
      const double share = count[g] / total;
      for (uint32_t q = q0; q < q1; ++q) next[pa[q]] += p[pa[q]] * share;
      continue;
    }
    if (q1 == q0 + 1) {  // one pair: its posterior is 1, no division needed
      const uint32_t a = pa[q0], b = pb[q0];
      double w = p[a] * p[b];
      if (a != b) w += w;
      if (!(w > 0)) return false;
      if (loglik) loglik->add(count[g], w);
      next[a] += count[g];
      next[b] += count[g];
      continue;
    }
    // two passes over the genotype's pairs.  A genotype of few pairs (most
    // of them) keeps each weight on the stack between the passes, which
    // spares the second pass its two reads of p at scattered candidates;
    // one of many pairs recomputes each weight from p rather than storing
    // it, since a stored weight would double its traffic from memory.
    // Either way the weights, their sum and the copies are the same numbers.
    if (q1 - q0 <= kKeptWeights) {
      double kept[kKeptWeights];
      double total = 0;
      for (uint32_t q = q0; q < q1; ++q) {
        double w = p[pa[q]] * p[pb[q]];
        if (pa[q] != pb[q]) w += w;
        kept[q - q0] = w;
        total += w;
      }
      if (!(total > 0)) return false;
      if (loglik) loglik->add(count[g], total);
      const double share = count[g] / total;
      for (uint32_t q = q0; q < q1; ++q) {
        const double w = kept[q - q0] * share;
        next[pa[q]] += w;
        next[pb[q]] += w;
      }
      continue;
    }
    double total = 0;
    for (uint32_t q = q0; q < q1; ++q) {
      const uint32_t a = pa[q], b = pb[q];
      double w = p[a] * p[b];
      if (a != b) w += w;
      total += w;
    }
    if (!(total > 0)) return false;
    if (loglik) loglik->add(count[g], total);
    const double share = count[g] / total;
    for (uint32_t q = q0; q < q1; ++q) {
      const uint32_t a = pa[q], b = pb[q];
      double w = p[a] * p[b];
      if (a != b) w += w;
      w *= share;
      next[a] += w;
      next[b] += w;
    }
  }
  return true;
}

// Free people carry 2 p copies each; then next is normalised.
inline void finish_map(double free_ct, const double* p, int cand_ct, double* next) {
  const double free_copies = 2.0 * free_ct;
  double sum = 0;
  for (int i = 0; i < cand_ct; ++i) {
    next[i] += free_copies * p[i];
    sum += next[i];
  }
  const double inv = 1.0 / sum;
  for (int i = 0; i < cand_ct; ++i) next[i] *= inv;
}

// One EM map: next = expected haplotype counts at p over 2N; returns the
// log-likelihood at p when `want_loglik` (else 0), -inf when some genotype
// has probability 0.
double em_map(const Sample& s, const PairLists& pl, const double* p, int cand_ct, double* next,
              bool want_loglik) {
  std::fill(next, next + cand_ct, 0.0);
  LogSum loglik;
  if (!pair_pass(s, pl.start.data(), pl.a.data(), pl.b.data(), pl.free_geno.data(), nullptr,
                 static_cast<int>(s.geno.size()), p, next,
                 want_loglik ? &loglik : nullptr))
    return -std::numeric_limits<double>::infinity();
  finish_map(pl.free_ct, p, cand_ct, next);
  return want_loglik ? loglik.value() : 0.0;
}

// The EM map on grouped lists: a genotype's consistent candidates fall
// into groups by their alleles at its heterozygous SNPs, and every member
// of group K pairs with every member of the partner group (the other
// alleles there; the missing SNPs are free).  With Q_K the summed
// frequency of group K, the genotype's probability is sum_K Q_K Q_K', and
// a member h of K gets 2 p_h Q_K' / P copies per person: O(members) per
// genotype where the pairs would be O(members^2 / groups).
// The grouped genotypes' contributions (their pair view, then their
// blocks) added to next; false when some genotype has probability 0.
bool group_pass(const Sample& s, const GroupLists& gl, const double* p, double* next,
                std::vector<double>& group_sum, LogSum* loglik_out) {
  if (!pair_pass(s, gl.pair_start.data(), gl.pair_a.data(), gl.pair_b.data(), nullptr,
                 gl.pair_geno.data(), static_cast<int>(gl.pair_geno.size()), p, next,
                 loglik_out))
    return false;
  LogSum* loglik = loglik_out;
  // The other genotypes block by block: the summed frequency of each
  // pattern of the block's called SNPs once, then every genotype's groups
  // from those sums, and each candidate's copies from what its pattern
  // received: 2 n_g p_h Q_K' / P for member h of group K of genotype g.
  const uint64_t* block_pair = gl.block_pair.data();
  const size_t block_ct = gl.block_pattern_ct.size();
  for (size_t b = 0; b < block_ct; ++b) {
    const uint32_t pattern_ct = gl.block_pattern_ct[b];
    if (group_sum.size() < 2 * static_cast<size_t>(pattern_ct))
      group_sum.resize(2 * static_cast<size_t>(pattern_ct));
    double* marg = group_sum.data();
    double* got = marg + pattern_ct;
    std::fill(got, got + pattern_ct, 0.0);
    const uint32_t* bc = gl.block_cand.data();
    const uint32_t* run = gl.block_run.data() + gl.block_run_start[b];
    for (uint32_t j = 0; j < pattern_ct; ++j) {
      double sum = 0;
      for (uint32_t r = run[j]; r < run[j + 1]; ++r) sum += p[bc[r]];
      marg[j] = sum;
    }
    // as in the pair view, on the patterns' sums: a pair of two groups
    // weighs 2 Q_K Q_K', the one group of a genotype without heterozygous
    // calls Q_K^2
    for (uint32_t r = gl.block_geno_start[b]; r < gl.block_geno_start[b + 1]; ++r) {
      const double n_g = gl.block_count[r];
      const uint32_t q0 = gl.block_pair_start[r], q1 = gl.block_pair_start[r + 1];
      if (gl.block_haploid[r]) {
        // one group, partnering itself: the genotype's probability is its
        // summed frequency Q, and a member h carries p_h / Q copies
        if (q1 == q0) return false;
        const uint32_t pat = static_cast<uint32_t>(block_pair[q0] & 0xffffffffu);
        const double total = marg[pat];
        if (!(total > 0)) return false;
        if (loglik) loglik->add(n_g, total);
        got[pat] += n_g / total;
        continue;
      }
      double sum = 0;
      for (uint32_t q = q0; q < q1; ++q) {
        const uint64_t x = block_pair[q];
        sum += marg[x & 0xffffffffu] * marg[x >> 32];
      }
      const bool one_group =
          q1 == q0 + 1 && (block_pair[q0] & 0xffffffffu) == (block_pair[q0] >> 32);
      const double total = one_group ? sum : 2 * sum;
      if (!(total > 0)) return false;
      if (loglik) loglik->add(n_g, total);
      const double share = n_g / sum;
      for (uint32_t q = q0; q < q1; ++q) {
        const uint64_t x = block_pair[q];
        got[x & 0xffffffffu] += share * marg[x >> 32];
        got[x >> 32] += share * marg[x & 0xffffffffu];
      }
    }
    for (uint32_t j = 0; j < pattern_ct; ++j) {
      const double share = got[j];
      for (uint32_t r = run[j]; r < run[j + 1]; ++r) next[bc[r]] += p[bc[r]] * share;
    }
  }
  return true;
}

double em_map_grouped(const Sample& s, const GroupLists& gl, const double* p, int cand_ct,
                      double* next, std::vector<double>& group_sum, bool want_loglik) {
  std::fill(next, next + cand_ct, 0.0);
  LogSum loglik;
  if (!group_pass(s, gl, p, next, group_sum, want_loglik ? &loglik : nullptr))
    return -std::numeric_limits<double>::infinity();
  finish_map(gl.free_ct, p, cand_ct, next);
  return want_loglik ? loglik.value() : 0.0;
}

// One EM map of an insertion stage: the genotypes with pairs through
// them, those with many missing calls through their groups (gl lists no
// other genotype), the people without a call as free.
double em_map_stage(const Sample& s, const PairLists& pl, const GroupLists& gl, const double* p,
                    int cand_ct, double* next, std::vector<double>& group_sum, bool want_loglik) {
  std::fill(next, next + cand_ct, 0.0);
  LogSum loglik;
  LogSum* ll = want_loglik ? &loglik : nullptr;
  if (!pair_pass(s, pl.start.data(), pl.a.data(), pl.b.data(), pl.free_geno.data(), nullptr,
                 static_cast<int>(s.geno.size()), p, next, ll) ||
      !group_pass(s, gl, p, next, group_sum, ll))
    return -std::numeric_limits<double>::infinity();
  finish_map(pl.free_ct, p, cand_ct, next);
  return want_loglik ? loglik.value() : 0.0;
}

double max_move(const std::vector<double>& a, const std::vector<double>& b, int n) {
  double m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// SQUAREM from x (normalised, every genotype with positive probability);
// x ends at the last accepted point.  Returns the run's record.
template <class Map>
StartRun squarem(Map&& em, int cand_ct, uint64_t map_items, std::vector<double>& x,
                 const EmLimits& lim, bool keep_trace, Workspace& ws) {
  StartRun run;
  std::vector<double>&x1 = ws.x1, &x2 = ws.x2, &xp = ws.xp, &xp1 = ws.xp1;
  x1.assign(cand_ct, 0.0);
  x2.assign(cand_ct, 0.0);
  xp.assign(cand_ct, 0.0);
  xp1.assign(cand_ct, 0.0);
  double ll = em(x.data(), x1.data(), true);
  int it = 1;
  if (keep_trace) run.trace.push_back(ll);
  if (!(ll > -std::numeric_limits<double>::infinity())) {  // some genotype unexplained: no EM
    run.loglik = ll;
    run.iterations = it;
    return run;
  }
  bool have_prev = false;
  double ll_prev = 0;
  for (;;) {
    const double move = max_move(x1, x, cand_ct);
    if (have_prev && move < lim.freq_tol &&
        std::fabs(ll - ll_prev) <= lim.tol * std::fabs(ll_prev)) {
      run.converged = true;
      break;
    }
    if (it >= lim.max_iter) break;
    ws.poll.tick(3 * map_items);  // an iteration is two or three maps
    if (it + 1 == lim.max_iter) {
      // one map left: a plain EM step, which that map both scores and takes
      const double ll1 = em(x1.data(), x2.data(), true);
      ++it;
      if (!(ll1 >= ll)) break;
      ll_prev = ll;
      ll = ll1;
      have_prev = true;
      x.swap(x1);
      x1.swap(x2);
      if (keep_trace) run.trace.push_back(ll);
      continue;
    }
    // the log-likelihood at x1 is wanted only when the extrapolation fails
    double ll1 = em(x1.data(), x2.data(), false);
    bool have_ll1 = ll1 == -std::numeric_limits<double>::infinity();
    ++it;
    double sr2 = 0, sv2 = 0;
    for (int i = 0; i < cand_ct; ++i) {
      const double r = x1[i] - x[i], v = x2[i] - 2 * x1[i] + x[i];
      sr2 += r * r;
      sv2 += v * v;
    }
    double alpha = -1;
    if (sv2 > 0 && sr2 > 0) alpha = std::min(-1.0, -std::sqrt(sr2 / sv2));
    double ll_try = -std::numeric_limits<double>::infinity();
    for (int backtrack = 0;; ++backtrack) {
      if (alpha == -1) {
        xp = x2;
      } else {
        for (int i = 0; i < cand_ct; ++i) {
          const double r = x1[i] - x[i], v = x2[i] - 2 * x1[i] + x[i];
          const double y = x[i] - 2 * alpha * r + alpha * alpha * v;
          xp[i] = y > 0 ? y : 0.1 * x2[i];
        }
        normalise(xp);
      }
      ll_try = em(xp.data(), xp1.data(), true);
      ++it;
      if (ll_try >= ll || alpha == -1 || it >= lim.max_iter) break;
      alpha = backtrack >= 2 ? -1.0 : std::min(-1.0, (alpha - 1) / 2);
    }
    if (!(ll_try >= ll) && !have_ll1) {
      if (it >= lim.max_iter) break;  // no map left to score the plain step
      ll1 = em(x1.data(), x2.data(), true);
      ++it;
    }
    if (ll_try >= ll) {
      ll_prev = ll;
      ll = ll_try;
      have_prev = true;
      x.swap(xp);
      x1.swap(xp1);
    } else if (ll1 >= ll) {  // the plain step still climbs
      ll_prev = ll;
      ll = ll1;
      have_prev = true;
      x.swap(x1);
      x1.swap(x2);
    } else {
      // two plain steps lower the log-likelihood: x is at the peak to rounding
      run.converged = max_move(x1, x, cand_ct) < lim.freq_tol;
      break;
    }
    if (keep_trace) run.trace.push_back(ll);
  }
  run.loglik = ll;
  run.iterations = it;
  return run;
}

}  // namespace

StartRun squarem_pairs(const Sample& s, const PairLists& pl, std::vector<double>& x,
                       const EmLimits& lim, bool keep_trace, const Options& opt, Workspace& ws) {
  const int cand_ct = static_cast<int>(x.size());
  auto em = [&](const double* p, double* next, bool want_loglik) {
    return em_map(s, pl, p, cand_ct, next, want_loglik);
  };
  return squarem(em, cand_ct, pl.a.size() + s.geno.size(), x, lim, keep_trace, ws);
}

StartRun squarem_stage(const Sample& s, const PairLists& pl, const GroupLists& gl,
                       std::vector<double>& x, const EmLimits& lim, const Options& opt,
                       Workspace& ws) {
  const int cand_ct = static_cast<int>(x.size());
  auto em = [&](const double* p, double* next, bool want_loglik) {
    return em_map_stage(s, pl, gl, p, cand_ct, next, ws.group_sum, want_loglik);
  };
  return squarem(em, cand_ct, pl.a.size() + gl.pair_a.size() + gl.block_cand.size() +
                     gl.block_pair.size() + s.geno.size(), x, lim, false, ws);
}

StartRun squarem_groups(const Sample& s, const GroupLists& gl, std::vector<double>& x,
                        const EmLimits& lim, bool keep_trace, const Options& opt, Workspace& ws) {
  const int cand_ct = static_cast<int>(x.size());
  auto em = [&](const double* p, double* next, bool want_loglik) {
    return em_map_grouped(s, gl, p, cand_ct, next, ws.group_sum, want_loglik);
  };
  return squarem(em, cand_ct, gl.pair_a.size() + gl.block_cand.size() + gl.block_pair.size() +
                     s.geno.size(), x, lim, keep_trace, ws);
}

}  // namespace korvessa::fullem
