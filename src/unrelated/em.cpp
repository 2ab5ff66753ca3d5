// Ranking of the pair lists, start frequencies and the EM iteration.
//
// Design: the ranking repeatedly moves the earliest largest product of the
// rest of the list to the front, while it stays within relative 1e-6 of the
// best.  Those pairs (the top group) are known once the best product is:
// every product p with !((best - p) / best > 1e-6).  A lone best pair is one
// swap; a larger top group is replayed exactly with an ordered set of
// (product, current position) for its members, where each swap moves the
// pair that stood at the front position to the vacated one.  Cost O(n + T log T)
// per genotype instead of O(n T).
//
// The E-step walks every pair list once per iteration.  A genotype's
// expected counts are nonzero only for the haplotypes of its own pairs, so
// clearing and adding back touch only those (OwnHaplotypes): adding the zero
// terms elsewhere would change nothing.  The pairs are kept a second time in
// positions within that set (16 bits each, since nh <= 65536), so the walk
// works in two small dense arrays rather than scattering over nh-long ones.
// Cost per iteration: O(pairs + own haplotypes), one division per own
// haplotype; sums are formed in list order, as the rule writes them.
#include <cmath>
#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <set>
#include <utility>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/rglue.h"
#include "util/start.h"

namespace korvessa::unrelated {

// assumes state[g] is a toolkit two-dimensional list (one contiguous block).
void Classic::rank_pairs(int g) {
  int n = nstate[g];
  mstate[g] = 0;
  if (n == 0) {
    max_prob[g] = 0.0;
    return;
  }
  unsigned* flat = state[g][0];
  std::vector<double> product(static_cast<size_t>(n));
  int best_pos = 0;
  for (int q = 0; q < n; ++q) {
    product[q] = hap[flat[2 * q]] * hap[flat[2 * q + 1]];
    if (product[q] > product[best_pos]) best_pos = q;
  }
  const double best = product[best_pos];
  std::vector<char> in_top(static_cast<size_t>(n));
  int top_ct = 0;
  for (int q = 0; q < n; ++q) {
    in_top[q] = !((best - product[q]) / best > kTieTolerance);
    top_ct += in_top[q];
  }
  auto swap_positions = [flat](int i, int j) {
    std::swap(flat[2 * i], flat[2 * j]);
    std::swap(flat[2 * i + 1], flat[2 * j + 1]);
  };
  if (top_ct == 1) {
    swap_positions(0, best_pos);
    mstate[g] = 1;
    max_prob[g] = best;
    return;
  }
  // Replay: pair_at[p] is the original index of the pair now at position p.
  std::vector<int> pair_at(static_cast<size_t>(n));
  for (int q = 0; q < n; ++q) pair_at[q] = q;
  std::set<std::pair<double, int>> waiting;  // (-product, current position) of top pairs
  for (int q = 0; q < n; ++q)
    if (in_top[q]) waiting.emplace(-product[q], q);
  for (int i = 0; !waiting.empty(); ++i) {
    int found_pos = waiting.begin()->second;
    waiting.erase(waiting.begin());
    if (found_pos != i) {
      int moved = pair_at[i];  // the pair at the front position goes to found_pos
      if (in_top[moved]) {
        waiting.erase({-product[moved], i});
        waiting.emplace(-product[moved], found_pos);
      }
      pair_at[found_pos] = moved;
      pair_at[i] = -1;
      swap_positions(i, found_pos);
    }
    ++mstate[g];
  }
  max_prob[g] = best;
}

// Sums the products freq[a]*freq[b] of n flat pairs in list order and adds
// each product to counts of both haplotypes (twice to one for an equal pair).
// One body for the shared-state pair lists and the compact per-genotype form.
template <class Index>
double accumulate_pairs(const Index* pair, int n, const double* freq, double* counts) {
  double p = 0.0;
  for (int q = 0; q < n; ++q) {
    unsigned a = pair[2 * q], b = pair[2 * q + 1];
    double c = freq[a] * freq[b];
    p += c;
    if (a == b) {
      counts[a] += 2 * c;
    } else {
      counts[a] += c;
      counts[b] += c;
    }
  }
  return p;
}

void Classic::genotype_probability(int g) {
  int n = nstate[g];
  const unsigned* flat = n > 0 ? state[g][0] : nullptr;
  prob[g] = accumulate_pairs(flat, n, hap, haptmp);
}

void Classic::collect_own_haplotypes(OwnHaplotypes& own) {
  own.start.assign(static_cast<size_t>(ng) + 1, 0);
  own.pair_start.assign(static_cast<size_t>(ng) + 1, 0);
  own.idx.clear();
  own.local_pairs.clear();
  long long pair_ct = 0;
  for (int g = 0; g < ng; ++g) pair_ct += nstate[g];
  own.local_pairs.reserve(static_cast<size_t>(2 * pair_ct));
  std::vector<int> seen(static_cast<size_t>(nh), -1);
  std::vector<int> local(static_cast<size_t>(nh), 0);
  own.widest = 0;
  for (int g = 0; g < ng; ++g) {
    poll_setup(g);
    int first_own = static_cast<int>(own.idx.size());
    own.start[g] = first_own;
    own.pair_start[g] = static_cast<long>(own.local_pairs.size() / 2);
    const unsigned* flat = nstate[g] > 0 ? state[g][0] : nullptr;
    for (int q = 0; q < 2 * nstate[g]; ++q) {
      unsigned j = flat[q];
      if (seen[j] != g) {
        seen[j] = g;
        local[j] = static_cast<int>(own.idx.size()) - first_own;
        own.idx.push_back(static_cast<int>(j));
      }
      own.local_pairs.push_back(static_cast<uint16_t>(local[j]));
    }
    int width = static_cast<int>(own.idx.size()) - first_own;
    if (width > own.widest) own.widest = width;
  }
  own.start[ng] = static_cast<int>(own.idx.size());
  own.pair_start[ng] = static_cast<long>(own.local_pairs.size() / 2);
}

namespace {
// hapnew[ids[i]] += persons * counts[i] / p for i < width; the ids are
// distinct.  Two lanes at a time where SSE2 is there: each lane rounds
// exactly as the scalar expression does, and the division is what costs.
inline void add_expected_counts(double* hapnew, const int* ids, const double* counts, int width,
                                double persons, double p) {
  int i = 0;
#ifdef __SSE2__
  const __m128d lane_persons = _mm_set1_pd(persons), lane_p = _mm_set1_pd(p);
  for (; i + 1 < width; i += 2) {
    double q[2];
    _mm_storeu_pd(q, _mm_div_pd(_mm_mul_pd(lane_persons, _mm_loadu_pd(counts + i)), lane_p));
    hapnew[ids[i]] += q[0];
    hapnew[ids[i + 1]] += q[1];
  }
#endif
  for (; i < width; ++i) hapnew[ids[i]] += persons * counts[i] / p;
}
}  // namespace

// The E-step on each genotype's own haplotypes, renumbered 0..u-1: the pair
// walk reads and adds into two small dense arrays instead of the nh-long hap
// and haptmp.  Every value and every sum is the one of the walk over
// haplotype indices.  assumes haptmp is all zero on entry.
double Classic::e_step_local(const OwnHaplotypes& own, bool (*interrupted)()) {
  std::vector<double> freq(static_cast<size_t>(own.widest)),
      counts(static_cast<size_t>(own.widest));
  double loglik = 0.0;
  int last = -1;
  // one pass can take seconds (many genotypes, each with many pairs): look
  // for the user's interrupt after every million pairs or so, not only
  // between passes
  long long pairs_since_poll = 0;
  for (int g = 0; g < ng; ++g) {
    pairs_since_poll += nstate[g];
    if (interrupted && pairs_since_poll > (1LL << 20)) {
      pairs_since_poll = 0;
      if (interrupted()) throw korvessa::EngineInterrupted();
    }
    const int* ids = own.idx.data() + own.start[g];
    int width = own.start[g + 1] - own.start[g];
    for (int i = 0; i < width; ++i) {
      freq[i] = hap[ids[i]];
      counts[i] = 0.0;
    }
    const uint16_t* pair = own.local_pairs.data() + 2 * own.pair_start[g];
    double p = accumulate_pairs(pair, nstate[g], freq.data(), counts.data());
    prob[g] = p;
    double persons = static_cast<double>(mg[g]);
    if (first == 0 && nh > 0 && p > 0) add_expected_counts(hapnew, ids, counts.data(), width, persons, p);
    if (p > 0)
      loglik += persons * std::log(p);
    else
      loglik += kEmptyPenalty;
    last = g;
  }
  if (last >= 0)  // haptmp ends holding the last genotype's counts, as the walk leaves it
    for (int i = 0; i < own.start[last + 1] - own.start[last]; ++i)
      haptmp[own.idx[own.start[last] + i]] = counts[i];
  return loglik;
}

// With `own`, assumes haptmp is all zero on entry.
double Classic::e_step(const OwnHaplotypes* own, bool (*interrupted)()) {
  if (own) return e_step_local(*own, interrupted);
  double loglik = 0.0;
  for (int g = 0; g < ng; ++g) {
    for (int j = 0; j < nh; ++j) haptmp[j] = 0.0;
    genotype_probability(g);
    double pg = prob[g];
    double persons = static_cast<double>(mg[g]);
    if (first == 0 && nh > 0 && pg > 0)
      for (int j = 0; j < nh; ++j) hapnew[j] += persons * haptmp[j] / pg;
    if (pg > 0)
      loglik += persons * std::log(pg);
    else
      loglik += kEmptyPenalty;
  }
  return loglik;
}

void Classic::start_frequencies() {
  first = 1;
  hapnew = need(init_d_array(nullptr, nh, 0.0));
  haptmp = need(init_d_array(nullptr, nh, 0.0));
  for (int g = 0; g < ng; ++g) {
    poll_setup(g);
    rank_pairs(g);
  }
  for (int g = 0; g < ng; ++g) {
    int top = mstate[g];
    if (top <= 0) continue;
    const unsigned* flat = state[g][0];
    if (nstate[g] <= 1) {
      for (int q = 0; q < top; ++q) hapnew[flat[2 * q]] += 2.0 * mg[g] / top;
    } else {
      for (int q = 0; q < top; ++q) {
        hapnew[flat[2 * q]] += static_cast<double>(mg[g]) / top;
        hapnew[flat[2 * q + 1]] += static_cast<double>(mg[g]) / top;
      }
    }
  }
  classic_start(hapnew, nh, nall);
  first = 0;
}

double Classic::run_em(const OwnHaplotypes* own, bool (*interrupted)(), int* iteration_ct) {
  double loglik = 0.0;
  if (iteration_ct) *iteration_ct = 0;
  for (;;) {
    if (iteration_ct) ++*iteration_ct;
    bool changed = false;
    for (int k = 0; k < nh; ++k) {
      if (std::fabs(hap[k] - hapnew[k]) > kConvergence) changed = true;
      hap[k] = hapnew[k];
    }
    init_d_array(prob, np, 0.0);
    init_d_array(haptmp, nh, 0.0);
    init_d_array(hapnew, nh, 0.0);
    loglik = e_step(own, interrupted);
    for (int k = 0; k < nh; ++k) hapnew[k] /= nall;
    if (!changed) break;
    if (interrupted && interrupted()) throw korvessa::EngineInterrupted();
  }
  return loglik;
}

}  // namespace korvessa::unrelated
