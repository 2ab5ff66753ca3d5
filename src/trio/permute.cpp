// The permuted transmission tallies of TrioRun: every permutation flips
// each child's transmission by a draw of the run's generator (or of its
// key), on threads that each take a leap of the generator, with the
// progress hook and the interrupt polls of long runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trio/trio.h"
#include "util/rglue.h"

namespace korvessa::trio {

namespace {
// The leap of e leaps `base`: each multiplier to the power e modulo its
// generator's modulus (no product of counts that could overflow).
RngLeap leap_power(const RngLeap& base, long long e) {
  auto power = [e](unsigned a, unsigned m) {
    unsigned long long result = 1, b = a % m;
    for (long long k = e; k > 0; k >>= 1) {
      if (k & 1) result = result * b % m;
      b = b * b % m;
    }
    return static_cast<unsigned>(result);
  };
  return RngLeap{power(base.a1, 30269), power(base.a2, 30307), power(base.a3, 30323)};
}

// Calls the progress hook and polls for an interrupt about every 0.1 s.
class Pacer {
 public:
  Pacer(const ProgressHook& hook, const char* engine, bool poll)
      : hook_(hook), engine_(engine), poll_(poll) {
    last_ = std::chrono::steady_clock::now();
  }
  void maybe(double fraction) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    report(fraction);
  }
  void report(double fraction) {
    if (poll_ && interrupt_pending())
      throw EngineInterrupted();
    if (hook_.report && !hook_.report(hook_.ctx, fraction))
      throw EngineError(strprintf("%sthe progress function failed (or was interrupted).", engine_));
  }

 private:
  const ProgressHook& hook_;
  const char* engine_;
  bool poll_;
  std::chrono::steady_clock::time_point last_;
};
}  // namespace

// What every permutation reads.
struct PermutationPlan {
  int first = 0;  // the first permutation of a slice of a longer run (from 0)
  int n = 0;
  long draw_ct = 0;  // draws per permutation
  bool keyed = false;
  std::vector<unsigned> leap1, leap2, leap3;  // per drawn child, from the first state
  std::vector<uint64_t> drawn_key;            // per drawn child, with keyed flips
  // The nonzero differences grouped by row (stable: children in order
  // within a row): row i's are by_child/by_diff[row_start[i] .. row_start[i + 1]).
  std::vector<int> row_start, by_child;
  std::vector<double> by_diff;
  std::vector<double> M;  // T + N, the same in every permutation
  const double* S_obs = nullptr;
  double s_obs = 0.0;
  RNGState start{};
  RngLeap whole{};
  uint64_t perm_seed = 0;
  const std::atomic<bool>* cancel = nullptr;
  double* perm_s = nullptr;  // every permuted s, when kept
  const char* engine = nullptr;
};

namespace {

struct DrawnEntry {
  int row;
  int child;    // index among the drawn children
  double diff;  // unswapped: amount to T minus amount to N
};

// Permutation counts of one block.
struct Counts {
  std::vector<long> s1, top;
  long s = 0;
};

}  // namespace

void TrioRun::plan_permutations(const TrioNumbers& num, PermutationPlan& plan) {
  const int n = static_cast<int>(sel_.size());
  const size_t side = static_cast<size_t>(n) + 1;
  SelectedRows rows(n, hc, sel_.data());
  std::vector<DrawnEntry> entries;
  plan.n = n;
  plan.keyed = opt_.row_keys != nullptr;
  std::vector<double> Tc(side, 0.0), Nc(side, 0.0);
  for (int f = 0; f < nf; ++f) {
    const famrec& fr = fam[f];
    if (fr.last <= 1) continue;
    for (int j = 0; j < fr.last - 1; ++j) {
      const int status = fdat[f].status[j + 2];
      const size_t before = entries.size();
      if (nfstate[f] > 0 && (status == 1 || status == 2)) {
        const ChildGenotype child = child_for(fr.child[j]);
        tally_child(rows, n, f, j, status, child, Tc.data(), Nc.data(), nullptr);
        const int drawn = static_cast<int>(plan.leap1.size());
        for (int i = 0; i < n; ++i) {  // the other row has no statistic
          const double d = Tc[i] - Nc[i];
          if (d != 0.0) entries.push_back({i, drawn, d});
        }
        std::fill(Tc.begin(), Tc.end(), 0.0);
        std::fill(Nc.begin(), Nc.end(), 0.0);
      }
      ++plan.draw_ct;
      if (entries.size() != before) {
        const RngLeap leap = rng_leap(plan.draw_ct);
        plan.leap1.push_back(leap.a1);
        plan.leap2.push_back(leap.a2);
        plan.leap3.push_back(leap.a3);
        if (plan.keyed) plan.drawn_key.push_back(opt_.row_keys[fr.child[j]]);
      }
    }
  }
  plan.row_start.assign(side + 1, 0);
  for (const DrawnEntry& en : entries) ++plan.row_start[static_cast<size_t>(en.row) + 1];
  for (size_t i = 0; i < side; ++i) plan.row_start[i + 1] += plan.row_start[i];
  plan.by_child.resize(entries.size());
  plan.by_diff.resize(entries.size());
  std::vector<int> at(plan.row_start.begin(), plan.row_start.end() - 1);
  for (const DrawnEntry& en : entries) {
    const int k = at[static_cast<size_t>(en.row)]++;
    plan.by_child[k] = en.child;
    plan.by_diff[k] = en.diff;
  }
  plan.M.assign(side, 0.0);
  for (int i = 0; i < n; ++i) plan.M[i] = num.T[i] + num.N[i];
  plan.S_obs = num.S.data();
  plan.s_obs = num.s;
  plan.perm_seed = opt_.perm_seed;
  plan.cancel = opt_.cancel;
  plan.engine = cfg_.lead;
}

namespace {

// Permutations p0 .. p1-1 into c.  Permutation p starts from the first
// state leaped p * draw_ct steps, so a block of permutations can start
// anywhere: blocks run on threads give the numbers of one pass whatever
// their number.  The pacer (main thread only) polls for an interrupt and
// reports progress; `stop` ends the other blocks.
void run_block(const PermutationPlan& plan, int p0, int p1, Counts& c, Pacer* pace,
               std::atomic<bool>& stop) {
  const int n = plan.n;
  const size_t drawn_ct = plan.leap1.size();
  c.s1.assign(static_cast<size_t>(n), 0);
  c.top.assign(static_cast<size_t>(n), 0);
  std::vector<double> sign(drawn_ct), D(static_cast<size_t>(n) + 1);
  RNGState st = plan.start;
  if (plan.draw_ct > 0 && p0 > 0) st = rng_leaped(plan.start, leap_power(plan.whole, p0));
  // Passes without data-dependent branches: the signs of all drawn
  // children (-1 where the draw is below 0.5), then each row's sum in
  // four accumulators.
  for (int p = p0; p < p1; ++p) {
    // A table, not a conversion: int-to-double conversion writes part of
    // a register and would chain every iteration to the one before.
    static const double kSign[2] = {1.0, -1.0};
    if (plan.keyed) {
      const uint64_t stream = korvessa::mix64(plan.perm_seed ^ korvessa::mix64(
                                                  static_cast<uint64_t>(p) + 1));
      for (size_t ch = 0; ch < drawn_ct; ++ch)
        sign[ch] = kSign[korvessa::mix64(stream ^ plan.drawn_key[ch]) >> 63];
    } else {
      const RngFractions fr = rng_fractions(st);
      for (size_t ch = 0; ch < drawn_ct; ++ch)
        sign[ch] = kSign[leaped_below_half(fr, plan.leap1[ch], plan.leap2[ch], plan.leap3[ch])];
    }
    const int* by_child = plan.by_child.data();
    const double* by_diff = plan.by_diff.data();
    for (int i = 0; i < n; ++i) {
      double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      int k = plan.row_start[i];
      const int end = plan.row_start[i + 1];
      for (; k + 4 <= end; k += 4) {
        a0 += sign[by_child[k]] * by_diff[k];
        a1 += sign[by_child[k + 1]] * by_diff[k + 1];
        a2 += sign[by_child[k + 2]] * by_diff[k + 2];
        a3 += sign[by_child[k + 3]] * by_diff[k + 3];
      }
      for (; k < end; ++k) a0 += sign[by_child[k]] * by_diff[k];
      D[i] = (a0 + a1) + (a2 + a3);
    }
    if (plan.draw_ct > 0) st = rng_leaped(st, plan.whole);
    double s = 0.0, top = 0.0;
    for (int i = 0; i < n; ++i) {
      const double s1 = plan.M[i] != 0 ? D[i] * D[i] / plan.M[i] : 0.0;
      if (reaches(s1, plan.S_obs[i])) ++c.s1[i];
      top = std::max(top, s1);
      s += s1;
    }
    for (int i = 0; i < n; ++i)
      if (reaches(top, plan.S_obs[i])) ++c.top[i];
    if (reaches(s, plan.s_obs)) ++c.s;
    if (plan.perm_s) plan.perm_s[static_cast<size_t>(p - plan.first)] = s;
    if ((p & 7) == 7) {
      if (plan.cancel && plan.cancel->load(std::memory_order_relaxed)) {
        stop = true;
        throw EngineInterrupted();
      }
      if (pace) {
        try {
          pace->maybe(static_cast<double>(p + 1 - p0) / (p1 - p0));
        } catch (...) {
          stop = true;
          throw;
        }
      } else if (stop.load(std::memory_order_relaxed)) {
        return;
      }
    }
  }
}

// The nperm permutations in thread_ct blocks: blocks 1.. on worker threads
// (no R call there), block 0 on this thread with the pacer.
std::vector<Counts> run_blocks(const PermutationPlan& plan, int nperm, int thread_ct,
                               Pacer& pacer) {
  std::atomic<bool> stop{false};
  std::vector<Counts> counts(static_cast<size_t>(thread_ct));
  std::vector<std::thread> workers;
  std::vector<char> failed(static_cast<size_t>(thread_ct), 0);
  auto bound = [&](int t) {
    return plan.first + static_cast<int>(static_cast<long long>(nperm) * t / thread_ct);
  };
  for (int t = 1; t < thread_ct; ++t)
    workers.emplace_back([&, t] {
      try {
        run_block(plan, bound(t), bound(t + 1), counts[static_cast<size_t>(t)], nullptr, stop);
      } catch (...) {
        failed[static_cast<size_t>(t)] = 1;
        stop = true;
      }
    });
  auto join_all = [&] {
    for (std::thread& w : workers) w.join();
    workers.clear();
  };
  try {
    run_block(plan, bound(0), bound(1), counts[0], &pacer, stop);
  } catch (...) {
    stop = true;
    join_all();
    throw;
  }
  join_all();
  for (int t = 1; t < thread_ct; ++t)
    if (failed[static_cast<size_t>(t)]) throw std::bad_alloc();
  return counts;
}

}  // namespace

// Design: every child's tally under the fitted state probabilities is
// computed once, per row as (amount to T) - (amount to N) for its own
// status.  A draw below 0.5 trades the child's statuses 1 and 2, which
// trades its two amounts: T + N of every row is the same in every
// permutation and only D = T - N moves, by the child's difference with
// one sign or the other; s1 = D^2 / (T + N).  The draws are those of
// tdtmax_haptdpnZR: one per child of every family with children,
// contradictions included, in family and child order.  The generator's
// state at any draw is a leap from the permutation's first state
// (util/rng.h), so only the children that add something are drawn, each
// independently of the others.  One permutation costs one draw and one
// addition per nonzero difference of those children, and the n
// statistics.
void TrioRun::permutations(TrioOutput& out) {
  TrioNumbers& num = out.numbers;
  const int nperm = opt_.nperm;
  num.nperm = nperm > 0 ? nperm : 0;
  if (nperm <= 0 || !opt_.rng) return;
  PermutationPlan plan;
  // a slice of a run: permutations first .. first + nperm - 1, each drawn
  // as in the whole run
  plan.first = opt_.perm_first;
  plan_permutations(num, plan);
  const int n = plan.n;
  RNGState* rng = opt_.rng;
  for (int v : {rng->s1, rng->s2, rng->s3})
    if (v < 0 || v >= 32768)
      throw EngineError(strprintf("%sa generator state outside 0 .. 32767.", cfg_.lead));
  plan.whole = rng_leap(plan.draw_ct > 0 ? plan.draw_ct : 1);
  plan.start = *rng;
  if (opt_.keep_perm) {
    num.perm_s.assign(static_cast<size_t>(nperm), 0.0);
    plan.perm_s = num.perm_s.data();
  }
  Pacer pacer(opt_.progress, cfg_.lead, opt_.poll_interrupts);
  const int thread_ct = std::max(1, std::min(opt_.threads, nperm));
  const std::vector<Counts> counts = run_blocks(plan, nperm, thread_ct, pacer);
  num.perm_s1_reached.assign(static_cast<size_t>(n), 0);
  num.perm_max_reached.assign(static_cast<size_t>(n), 0);
  num.perm_s_reached = 0;
  for (const Counts& c : counts) {
    for (int i = 0; i < n; ++i) {
      num.perm_s1_reached[i] += c.s1[static_cast<size_t>(i)];
      num.perm_max_reached[i] += c.top[static_cast<size_t>(i)];
    }
    num.perm_s_reached += c.s;
  }
  if (plan.draw_ct > 0 && !plan.keyed)
    *rng = rng_leaped(plan.start, leap_power(plan.whole, plan.first + nperm));
  if (opt_.progress.report) pacer.report(1.0);
}

}  // namespace korvessa::trio
