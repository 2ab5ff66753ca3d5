// The phase search around its chains: a pool of the best distinct maxima.
//
// Each chain's assignment (phase_search.cpp) is polished by EM: the EM runs
// over the pairs whose haplotypes both carry frequency, then every
// haplotype at frequency 0 whose likelihood gradient exceeds 2N (the
// multiplier of the constraint sum p = 1 at a maximum) is added at a small
// frequency and the EM runs again, until none is.  The point reached is a
// maximum over every haplotype the genotypes admit, ranked by its
// log-likelihood (with missing calls the polish moves it by units from the
// assignment's).
//
// Rounds then improve the pool.  A round crosses two members (the EM from
// w A + (1 - w) B, w uniform on 0.3 .. 0.7), then kicks the result: its
// most probable assignment with 1 to 4 genotypes moved to another pair and
// greedy sweeps, or with one haplotype in use taken away from its carriers;
// the kicked point, polished, replaces the crossed one when it is no worse.
// The pool keeps the best kPoolSize maxima, each once (a point closer than
// kSameMaximum in total variation, or kSameValue in log-likelihood, to a
// member is that member: otherwise the pool fills with points of one ridge).
//
// The work grows with the pairs: the rounds share a budget of pair
// evaluations, and there are at most as many as the pairs the search can
// move (a window where every genotype has one pair runs none).  Everything draws from the stream (seed, kPoolWindow), in
// one thread, so the maxima are the same for any thread count.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

namespace {

constexpr int kPoolSize = 30;
constexpr double kPoolWork = 1e8;    // pair evaluations that the rounds spend together
constexpr int kFewestRounds = 100;
constexpr int kMostRounds = 2000;
// ... and at most this many per pair the search can move (phase_open_pairs):
// a window of a few SNPs has a handful of assignments, which the chains
// already visit
constexpr double kRoundsPerOpenPair = 1;
constexpr int kReaddRounds = 10;     // gradient re-adds of one polish, at most
constexpr int kReaddMost = 16;       // haplotypes re-added at once, the steepest first
constexpr double kReaddCopies = 0.1; // frequency of a re-added haplotype, in copies
// members closer than this in log-likelihood are one: a ridge of equal
// likelihood (a haplotype carried once, phased either way) holds one member
constexpr double kSameValue = 1e-4;
constexpr uint64_t kPoolWindow = 0x706f6f6c;

const double kMinusInf = -std::numeric_limits<double>::infinity();

uint64_t below(Xoshiro256& rng, uint64_t n) { return rng.next() % n; }

double tv(const PhaseMaximum& x, const PhaseMaximum& y) {
  double d = 0;
  size_t i = 0, j = 0;
  while (i < x.idx.size() || j < y.idx.size()) {
    if (j == y.idx.size() || (i < x.idx.size() && x.idx[i] < y.idx[j])) {
      d += std::fabs(x.p[i++]);
    } else if (i == x.idx.size() || y.idx[j] < x.idx[i]) {
      d += std::fabs(y.p[j++]);
    } else {
      d += std::fabs(x.p[i++] - y.p[j++]);
    }
  }
  return d / 2;
}

// Polishes points given on a support of few haplotypes: the pairs and the
// gradient are found from the support (each genotype's haplotypes in it,
// by their alleles at its heterozygous SNPs), so a polish costs what the
// support's pairs cost, not every pair the genotypes admit.
class Polisher {
 public:
  Polisher(const Sample& s, const std::vector<Code>& every, const CodeIndex& index_of,
           const Options& opt, Workspace& ws)
      : s_(s), every_(every), index_of_(index_of), opt_(opt), ws_(ws),
        mask_(low_mask(s.snp_ct)), dense_(every.size(), 0.0), grad_(every.size(), 0.0) {
    const int geno_ct = static_cast<int>(s.geno.size());
    free_.assign(static_cast<size_t>(geno_ct), 0);
    for (int g = 0; g < geno_ct; ++g) {
      if (masks_of(s.geno[g], mask_).miss == mask_) {
        free_[g] = 1;
        free_ct_ += s.count[g];
      } else {
        called_ += s.count[g];
      }
    }
  }
  uint64_t work = 0;  // pair evaluations so far

  // Polishes x in place (idx increasing) and sets its log-likelihood:
  // -inf when some genotype has no pair among x's haplotypes.
  void run(PhaseMaximum& x) {
    const EmLimits lim{std::max(opt_.tol, 1e-10), 1e-7, 5000};
    for (int round = 0;; ++round) {
      x.loglik = kMinusInf;
      if (restrict_pairs(x)) {
        const StartRun r = squarem_pairs(s_, sub_, x.p, lim, false, opt_, ws_);
        x.loglik = r.loglik;
        work += (sub_.a.size() + s_.geno.size()) * static_cast<uint64_t>(r.iterations + 1);
      }
      if (!(x.loglik > kMinusInf) || round == kReaddRounds) break;
      if (!readd(x)) break;
    }
    // haplotypes the EM drove to 0 leave the support
    size_t k = 0;
    for (size_t i = 0; i < x.idx.size(); ++i)
      if (x.p[i] > 0) {
        x.idx[k] = x.idx[i];
        x.p[k++] = x.p[i];
      }
    x.idx.resize(k);
    x.p.resize(k);
  }

 private:
  // The support's haplotypes that agree with genotype g's homozygous calls,
  // as (alleles at its heterozygous SNPs, position in x) in `keyed_`, sorted.
  void consistent(const Masks& m, const PhaseMaximum& x) {
    keyed_.clear();
    for (size_t i = 0; i < x.idx.size(); ++i) {
      const Code c = every_[x.idx[i]];
      if ((c & (m.hom1 | m.hom2)) != m.hom2) continue;
      keyed_.emplace_back(c & m.het, static_cast<uint32_t>(i));
    }
    std::sort(keyed_.begin(), keyed_.end());
    work += x.idx.size();
  }

  // sub_: every compatible pair among x's haplotypes, by position in x;
  // false when a genotype has none.
  bool restrict_pairs(const PhaseMaximum& x) {
    const int geno_ct = static_cast<int>(s_.geno.size());
    sub_.start.assign(static_cast<size_t>(geno_ct) + 1, 0);
    sub_.a.clear();
    sub_.b.clear();
    sub_.free_geno = free_;
    sub_.free_ct = free_ct_;
    for (int g = 0; g < geno_ct; ++g) {
      sub_.start[g] = static_cast<uint32_t>(sub_.a.size());
      if (free_[g]) continue;
      const Masks m = masks_of(s_.geno[g], mask_);
      consistent(m, x);
      for (size_t i = 0; i < keyed_.size(); ++i) {
        const Code want = m.het & ~keyed_[i].first;
        if (want < keyed_[i].first) continue;  // listed from its partner
        auto lo = std::lower_bound(keyed_.begin(), keyed_.end(), std::make_pair(want, uint32_t{0}));
        for (; lo != keyed_.end() && lo->first == want; ++lo) {
          if (want == keyed_[i].first && lo->second < keyed_[i].second) continue;
          sub_.a.push_back(std::min(keyed_[i].second, lo->second));
          sub_.b.push_back(std::max(keyed_[i].second, lo->second));
        }
      }
      if (sub_.a.size() == sub_.start[g]) return false;
    }
    sub_.start[geno_ct] = static_cast<uint32_t>(sub_.a.size());
    return true;
  }

  // Adds the haplotypes outside x whose gradient exceeds 2N (sub_ holds
  // x's pairs); false when there are none.
  bool readd(PhaseMaximum& x) {
    const int geno_ct = static_cast<int>(s_.geno.size());
    for (size_t i = 0; i < x.idx.size(); ++i) dense_[x.idx[i]] = x.p[i];
    steep_.clear();
    for (int g = 0; g < geno_ct; ++g) {
      if (free_[g]) continue;
      double total = 0;
      for (uint32_t q = sub_.start[g]; q < sub_.start[g + 1]; ++q) {
        const double w = x.p[sub_.a[q]] * x.p[sub_.b[q]];
        total += sub_.a[q] == sub_.b[q] ? w : 2 * w;
      }
      const double share = 2 * s_.count[g] / total;
      const Masks m = masks_of(s_.geno[g], mask_);
      consistent(m, x);
      // the partners of a support haplotype k: the other allele at every
      // heterozygous SNP, either at the missing ones
      for (const auto& e : keyed_) {
        const Code base = m.hom2 | (m.het & ~e.first);
        const double pk = x.p[e.second];
        Code sub = m.miss;
        for (;;) {
          const int h = index_of_[base | sub];
          ++work;
          if (h >= 0 && dense_[h] == 0) {
            if (grad_[h] == 0) steep_.push_back(static_cast<uint32_t>(h));
            grad_[h] += share * pk;
          }
          if (sub == 0) break;
          sub = (sub - 1) & m.miss;
        }
      }
    }
    const double bound = 2 * called_ * (1 + 1e-6);
    std::vector<std::pair<double, uint32_t>> add;
    for (uint32_t h : steep_) {
      if (grad_[h] > bound) add.emplace_back(-grad_[h], h);
      grad_[h] = 0;
    }
    for (uint32_t h : x.idx) dense_[h] = 0;
    if (add.empty()) return false;
    std::sort(add.begin(), add.end());
    if (add.size() > static_cast<size_t>(kReaddMost)) add.resize(kReaddMost);
    const double p_new = kReaddCopies / (2 * called_);
    for (const auto& e : add) {
      x.idx.push_back(e.second);
      x.p.push_back(p_new);
    }
    std::vector<size_t> order(x.idx.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t i, size_t j) { return x.idx[i] < x.idx[j]; });
    PhaseMaximum y;
    for (size_t i : order) {
      y.idx.push_back(x.idx[i]);
      y.p.push_back(x.p[i]);
    }
    x.idx.swap(y.idx);
    x.p.swap(y.p);
    normalise(x.p);
    return true;
  }

  const Sample& s_;
  const std::vector<Code>& every_;
  const CodeIndex& index_of_;
  const Options& opt_;
  Workspace& ws_;
  const Code mask_;
  double called_ = 0;   // people of the genotypes with a call
  double free_ct_ = 0;  // and without
  std::vector<char> free_;
  std::vector<double> dense_, grad_;
  std::vector<uint32_t> steep_;
  std::vector<std::pair<Code, uint32_t>> keyed_;
  PairLists sub_;
};

// The frequencies n / 2N of an assignment's haplotype copies.
PhaseMaximum from_copies(const std::vector<int>& n) {
  PhaseMaximum x;
  for (size_t h = 0; h < n.size(); ++h)
    if (n[h] > 0) {
      x.idx.push_back(static_cast<uint32_t>(h));
      x.p.push_back(n[h]);
    }
  normalise(x.p);
  return x;
}

// Each genotype's most probable pair at x (the first of its pairs where
// none has probability), and the copies of that assignment.
void to_assignment(const PhasePairs& pp, const PhaseMaximum& x, std::vector<double>& dense,
                   std::vector<int>& n, std::vector<int>& pick) {
  for (size_t i = 0; i < x.idx.size(); ++i) dense[x.idx[i]] = x.p[i];
  const int geno_ct = static_cast<int>(pp.people.size());
  std::fill(n.begin(), n.end(), 0);
  pick.assign(static_cast<size_t>(geno_ct), 0);
  for (int g = 0; g < geno_ct; ++g) {
    uint32_t best_q = pp.start[g];
    double best = 0;
    for (uint32_t q = pp.start[g]; q < pp.start[g + 1]; ++q) {
      const double w = dense[pp.a[q]] * dense[pp.b[q]] * (pp.a[q] == pp.b[q] ? 1 : 2);
      if (w > best) {
        best = w;
        best_q = q;
      }
    }
    pick[g] = static_cast<int>(best_q);
    n[pp.a[best_q]] += pp.people[g];
    n[pp.b[best_q]] += pp.people[g];
  }
  for (uint32_t h : x.idx) dense[h] = 0;
}

// Adds x to the pool (sorted by decreasing log-likelihood, at most
// kPoolSize): a member within kSameMaximum is replaced when x is higher.
void pool_add(std::vector<PhaseMaximum>& pool, PhaseMaximum&& x) {
  if (!(x.loglik > kMinusInf)) return;
  for (size_t i = 0; i < pool.size(); ++i)
    if (std::fabs(pool[i].loglik - x.loglik) < kSameValue || tv(pool[i], x) < kSameMaximum) {
      if (x.loglik <= pool[i].loglik) return;
      pool.erase(pool.begin() + static_cast<long>(i));
      break;
    }
  if (pool.size() == static_cast<size_t>(kPoolSize) && x.loglik <= pool.back().loglik) return;
  auto at = std::upper_bound(pool.begin(), pool.end(), x.loglik,
                             [](double v, const PhaseMaximum& m) { return v > m.loglik; });
  pool.insert(at, std::move(x));
  if (pool.size() > static_cast<size_t>(kPoolSize)) pool.pop_back();
}

PhaseMaximum mixture(const PhaseMaximum& a, const PhaseMaximum& b, double w) {
  PhaseMaximum x;
  size_t i = 0, j = 0;
  while (i < a.idx.size() || j < b.idx.size()) {
    if (j == b.idx.size() || (i < a.idx.size() && a.idx[i] < b.idx[j])) {
      x.idx.push_back(a.idx[i]);
      x.p.push_back(w * a.p[i++]);
    } else if (i == a.idx.size() || b.idx[j] < a.idx[i]) {
      x.idx.push_back(b.idx[j]);
      x.p.push_back((1 - w) * b.p[j++]);
    } else {
      x.idx.push_back(a.idx[i]);
      x.p.push_back(w * a.p[i++] + (1 - w) * b.p[j++]);
    }
  }
  return x;
}

}  // namespace

void phase_pool_search(const Sample& s, const EveryPairSetup& setup, const Options& opt,
                       Workspace& ws, std::vector<PhaseMaximum>& out) {
  out.clear();
  const PhasePairs& pp = setup.phase;
  const int cand_ct = static_cast<int>(setup.every.size());
  const int geno_ct = static_cast<int>(pp.people.size());
  if (pp.a.empty() || cand_ct == 0) return;
  Polisher polish(s, setup.every, ws.index_of, opt, ws);
  std::vector<PhaseMaximum> pool;
  std::vector<int> n, pick;
  const int chain_ct = phase_chain_count(pp);
  for (int c = 0; c < chain_ct; ++c) {
    phase_chain(pp, cand_ct, opt.seed, c, n, pick, ws.poll);
    PhaseMaximum x = from_copies(n);
    polish.run(x);
    pool_add(pool, std::move(x));
  }
  {
    // the candidate search's answer, as one more member
    PhaseMaximum x;
    for (size_t i = 0; i < setup.searched_code.size(); ++i) {
      if (!(setup.searched_freq[i] > 0)) continue;
      const auto at = std::lower_bound(setup.every.begin(), setup.every.end(), setup.searched_code[i]);
      if (at == setup.every.end() || *at != setup.searched_code[i]) continue;
      x.idx.push_back(static_cast<uint32_t>(at - setup.every.begin()));
      x.p.push_back(setup.searched_freq[i]);
    }
    if (!x.idx.empty()) {
      normalise(x.p);
      polish.run(x);
      pool_add(pool, std::move(x));
    }
  }
  // the rounds: a budget of pair evaluations, spent as one round costs
  Xoshiro256 rng(opt.seed, kPoolWindow, 1);
  std::vector<double> dense(static_cast<size_t>(cand_ct), 0.0);
  const uint64_t start_work = polish.work;
  const int round_ct = static_cast<int>(
      std::min<double>(kMostRounds, std::floor(kRoundsPerOpenPair * phase_open_pairs(pp))));
  for (int round = 0; round < round_ct && !pool.empty(); ++round) {
    if (round >= kFewestRounds && polish.work - start_work > kPoolWork) break;
    PhaseMaximum x;
    if (pool.size() > 1) {
      const size_t i = below(rng, pool.size());
      size_t j = below(rng, pool.size() - 1);
      if (j >= i) ++j;
      x = mixture(pool[i], pool[j], 0.3 + 0.4 * rng.open01());
      polish.run(x);
    } else {
      x = pool[0];
    }
    if (x.loglik > kMinusInf) {
      to_assignment(pp, x, dense, n, pick);
      if (rng.open01() < 0.5) {
        // re-phase 1 to 4 genotypes, then greedy sweeps
        const int moves = 1 + static_cast<int>(below(rng, 4));
        for (int m = 0; m < moves; ++m) {
          const int g = static_cast<int>(below(rng, static_cast<uint64_t>(geno_ct)));
          const uint32_t q0 = pp.start[g], size = pp.start[g + 1] - q0;
          if (size < 2) continue;
          uint32_t q = q0 + static_cast<uint32_t>(below(rng, size - 1));
          if (q >= static_cast<uint32_t>(pick[g])) ++q;
          n[pp.a[pick[g]]] -= pp.people[g];
          n[pp.b[pick[g]]] -= pp.people[g];
          pick[g] = static_cast<int>(q);
          n[pp.a[q]] += pp.people[g];
          n[pp.b[q]] += pp.people[g];
        }
        phase_greedy(pp, n, pick, rng, ws.poll);
      } else {
        // one haplotype in use goes: its carriers take their best pair without it
        std::vector<uint32_t> used;
        for (int h = 0; h < cand_ct; ++h)
          if (n[h] > 0) used.push_back(static_cast<uint32_t>(h));
        const uint32_t gone = used[below(rng, used.size())];
        for (int g = 0; g < geno_ct; ++g) {
          const uint32_t cur = static_cast<uint32_t>(pick[g]);
          if (pp.a[cur] != gone && pp.b[cur] != gone) continue;
          n[pp.a[cur]] -= pp.people[g];
          n[pp.b[cur]] -= pp.people[g];
          uint32_t best_q = cur;
          double best = -1e300;
          for (uint32_t q = pp.start[g]; q < pp.start[g + 1]; ++q) {
            if (pp.a[q] == gone || pp.b[q] == gone) continue;
            const double v = phase_pair_gain(pp, n, g, q);
            if (v > best) {
              best = v;
              best_q = q;
            }
          }
          pick[g] = static_cast<int>(best_q);
          n[pp.a[best_q]] += pp.people[g];
          n[pp.b[best_q]] += pp.people[g];
        }
      }
      PhaseMaximum y = from_copies(n);
      polish.run(y);
      if (y.loglik >= x.loglik) x = std::move(y);
      pool_add(pool, std::move(x));
    }
  }
  // the best few, and every other within the tie width: the fit reports them
  for (size_t i = 0; i < pool.size(); ++i) {
    if (i >= static_cast<size_t>(kPhaseStarts) && pool[i].loglik < pool[0].loglik - kTieWidth) break;
    out.push_back(std::move(pool[i]));
  }
}

}  // namespace korvessa::fullem
