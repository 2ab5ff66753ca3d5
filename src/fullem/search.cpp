// The driver of one fit: the candidate search (insertion.cpp, then
// complements.cpp), the final EM from the starts (starts.cpp, em.cpp), and
// for small samples the EM over every haplotype their genotypes admit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "fullem/internal.h"
#include "util/pool.h"
#include "util/rglue.h"

namespace korvessa::fullem {

namespace {

// Set by R's thread to stop the starts running on other threads, read by
// their pollers (they make no R call).  One fit's starts run at a time.
std::atomic<bool> starts_cancel{false};
bool starts_cancelled() { return starts_cancel.load(std::memory_order_relaxed); }

// The final EM from opt.n_starts starts on opt.threads threads: the same
// starts and the same best start as one after the other.  Start k's
// frequencies are the k-th draw of the (seed, window) stream, drawn in the
// order of k under a lock; the best start is the first with the highest
// log-likelihood.  Leaves the best start's frequencies in ws.best.
void threaded_starts(const Sample& s, const Options& opt, const EmLimits& lim, Workspace& ws,
                     Fit& fit) {
  const int n = opt.n_starts;
  const int cand_ct = static_cast<int>(ws.cand.size());
  struct Lane {
    std::unique_ptr<Workspace> ws;
    std::vector<double> x, best_x;
    int best = -1;
    double best_ll = 0;
  };
  const int thread_ct = std::min(opt.threads, n);
  std::vector<Lane> lanes(static_cast<size_t>(thread_ct));
  for (Lane& lane : lanes) {
    lane.ws.reset(new Workspace);
    lane.ws->poll.interrupted = &starts_cancelled;
  }
  std::vector<double> first;
  classic_start(s, ws.groups, ws.cand, ws.index_of, ws.consistent, first);
  Xoshiro256 rng(opt.seed, opt.window);
  std::mutex draw_lock;
  int drawn = 0;
  fit.starts.assign(static_cast<size_t>(n), StartRun());
  Options lane_opt = opt;
  lane_opt.interrupted = &starts_cancelled;
  starts_cancel = false;
  bool interrupted = false;
  const PoolOutcome res = run_pool(
      n, thread_ct,
      [&](long long, int w) {
        Lane& lane = lanes[w];
        int st;
        {
          std::lock_guard<std::mutex> hold(draw_lock);
          st = drawn++;
          if (st == 0) lane.x = first;
          else dirichlet_start(rng, cand_ct, lane.x);
        }
        std::vector<double> start_copy;
        if (opt.keep_trace) start_copy = lane.x;
        StartRun run = squarem_groups(s, ws.groups, lane.x, lim, opt.keep_trace, lane_opt, *lane.ws);
        run.start.swap(start_copy);
        if (lane.best < 0 || run.loglik > lane.best_ll ||
            (run.loglik == lane.best_ll && st < lane.best)) {
          lane.best = st;
          lane.best_ll = run.loglik;
          lane.best_x = lane.x;
        }
        fit.starts[st] = std::move(run);
      },
      [&](long long) {
        if (opt.interrupted && opt.interrupted()) {
          interrupted = true;
          starts_cancel = true;
          return false;
        }
        return true;
      });
  starts_cancel = false;
  if (interrupted || res.failure_interrupted) throw EngineInterrupted();
  if (res.failed_task >= 0) throw EngineError(res.message);
  const Lane* top = nullptr;
  for (const Lane& lane : lanes)
    if (lane.best >= 0 && (!top || lane.best_ll > top->best_ll ||
                           (lane.best_ll == top->best_ll && lane.best < top->best)))
      top = &lane;
  fit.best_start = top->best;
  ws.best = top->best_x;
}

// The candidate search by insertion and complements, then the final EM from
// opt.n_starts starts on its candidates (the design note at the top).
void search_fit(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source, const int* cols) {
  const int L = s.snp_ct;
  fit.snp_ct = L;
  fit.starts.clear();
  fit.start_code.clear();
  const EmLimits stage{std::max(opt.tol, kStageTol), kStageFreqTol,
                       std::min(opt.max_iter, kStageMaxIter)};
  // the stages still valid: those of the leading columns this window shares
  // with the last window of the same source
  int reuse = 0;
  if (source && cols && ws.stage_source == source->code) {
    const int cached = static_cast<int>(ws.stage_cols.size());
    while (reuse < L && reuse < cached && ws.stage_cols[reuse] == cols[reuse]) ++reuse;
  } else {
    ws.stage_cols.clear();
  }
  ws.stage_source = source && cols ? source->code : nullptr;
  ws.stage_cols.resize(reuse);
  if (ws.stages.size() < static_cast<size_t>(L)) ws.stages.resize(L);
  clear_index(ws, ws.cand);
  if (reuse > 0) {
    const Stage& st = ws.stages[reuse - 1];
    ws.cand = st.cand;
    ws.freq = st.freq;
    set_index(ws, ws.cand);
  }
  for (int k = reuse + 1; k <= L; ++k) {
    // stage k: SNPs 0..k-1, on the genotypes over those SNPs
    Stage& st = ws.stages[k - 1];
    prefix_sample(s, k, k > 1 ? &ws.stages[k - 2].sample : nullptr, ws, st.sample, st.parent);
    if (k == 1) {
      ws.cand.assign({0u, 1u});
      const double f0 = allele2_freq(ws.window_counts[0]);
      ws.freq.assign({1 - f0, f0});
      set_index(ws, ws.cand);
      all_pairs(st.sample, 1u, kMaxInsertionMissing, ws.cand, ws.index_of, ws.consistent,
                ws.pairs, &ws.poll);
    } else {
      if (k == reuse + 1) ws.pairs = ws.stages[k - 2].pairs;
      insert_snp(st.sample, st.parent, k - 1, ws);
    }
    squarem_pairs(st.sample, ws.pairs, ws.freq, stage, false, opt, ws);
    trim(st.sample, 0.0, ws);
    st.cand = ws.cand;
    st.freq = ws.freq;
    st.pairs = ws.pairs;
    if (ws.stage_source) ws.stage_cols.push_back(cols[k - 1]);
  }
  const EmLimits round_lim{std::max(opt.tol, kRoundTol), kRoundFreqTol,
                           std::min(opt.max_iter, kRoundMaxIter)};
  if (reuse == L) ws.pairs = ws.stages[L - 1].pairs;  // the same columns as the window before
  bool grouped = false;  // ws.groups holds the lists of the candidates
  for (int round = 0; round < kComplementRounds; ++round) {
    if (!add_complements(ws.stages[L - 1].sample, ws.pairs, kComplementShare / (2 * s.unit_people()), ws))
      break;
    build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
    squarem_groups(s, ws.groups, ws.freq, round_lim, false, opt, ws);
    trim_grouped(s, ws.groups, kKeepCopies, ws);
    restrict_groups(s, low_mask(L), ws.cand, ws.remap, ws.groups, ws.group_renum, ws.group_stays);
    grouped = true;
  }
  if (!grouped) build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  drop_unadmitted(s, ws);
  const int cand_ct = static_cast<int>(ws.cand.size());
  const EmLimits final_lim{opt.tol, kFreqTolerance, opt.max_iter};
  if (opt.threads > 1 && opt.n_starts > 1) {
    threaded_starts(s, opt, final_lim, ws, fit);
    clear_index(ws, ws.cand);
    fit.code = ws.cand;
    fit.freq = ws.best;
    fit.loglik = fit.starts[fit.best_start].loglik;
    ws.cand.clear();
    return;
  }
  Xoshiro256 rng(opt.seed, opt.window);
  fit.best_start = 0;
  for (int st = 0; st < opt.n_starts; ++st) {
    if (st == 0)
      classic_start(s, ws.groups, ws.cand, ws.index_of, ws.consistent, ws.x);
    else
      dirichlet_start(rng, cand_ct, ws.x);
    std::vector<double> start_copy;
    if (opt.keep_trace) start_copy = ws.x;
    StartRun run = squarem_groups(s, ws.groups, ws.x, final_lim, opt.keep_trace, opt, ws);
    run.start.swap(start_copy);
    if (st == 0 || run.loglik > fit.starts[fit.best_start].loglik) {
      fit.best_start = st;
      ws.best = ws.x;
    }
    fit.starts.push_back(std::move(run));
  }
  clear_index(ws, ws.cand);
  fit.code = ws.cand;
  fit.freq = ws.best;
  fit.loglik = fit.starts[fit.best_start].loglik;
  ws.cand.clear();
}

// Unordered compatible pairs over every haplotype, summed over the distinct
// genotypes with a call: 2^h 4^m ordered pairs for h heterozygous and m
// missing calls, and the 2^m pairs of a haplotype with itself when h = 0.
double every_pair_count(const Sample& s) {
  const uint32_t mask = low_mask(s.snp_ct);
  double total = 0;
  for (const Genotype& g : s.geno) {
    const Masks m = masks_of(g, mask);
    if (m.miss == mask) continue;
    const int h = bit_ct(m.het), mi = bit_ct(m.miss);
    total += (std::ldexp(1.0, h + 2 * mi) + (h == 0 ? std::ldexp(1.0, mi) : 0.0)) / 2;
  }
  return total;
}

// Every haplotype that some genotype with a call admits (those agreeing
// with its homozygous calls: each has a partner), by increasing code.
void every_candidate(const Sample& s, Workspace& ws, std::vector<uint32_t>& out) {
  const uint32_t mask = low_mask(s.snp_ct);
  out.clear();
  for (const Genotype& g : s.geno) {
    const Masks m = masks_of(g, mask);
    if (m.miss == mask) continue;
    const uint32_t open = m.het | m.miss;
    ws.poll.tick(size_t{1} << bit_ct(open));
    uint32_t sub = open;
    for (;;) {
      const uint32_t code = m.hom2 | sub;
      if (ws.index_of[code] < 0) {
        ws.index_of[code] = 0;
        out.push_back(code);
      }
      if (sub == 0) break;
      sub = (sub - 1) & open;
    }
  }
  for (uint32_t c : out) ws.index_of[c] = -1;
  std::sort(out.begin(), out.end());
}

// The EM over every compatible pair: from each start the final EM on every
// candidate, then the candidates that nobody carries with kKeepCopies
// posterior copies go (each genotype's most probable pair stays: the EM
// only drives them towards 0, and the model's size should not depend on how
// far it got), and the EM polishes on the rest.  Each start keeps its own
// candidates; the best start's are the fit's.
// One start of the EM on every pair from ws.freq over the candidates
// ws.cand (indexed) with their lists ws.groups: the loose EM, then the
// haplotypes that carry no posterior copies go and the EM polishes on the
// rest.  Leaves the start's end point in ws.freq over ws.cand.
StartRun every_pair_start(const Sample& s, const Options& opt, uint32_t mask, const EmLimits& loose,
                          const EmLimits& final_lim, Workspace& ws) {
  StartRun run = squarem_groups(s, ws.groups, ws.freq, loose, opt.keep_trace, opt, ws);
  if (run.loglik > -std::numeric_limits<double>::infinity() && run.iterations < opt.max_iter) {
    trim_grouped(s, ws.groups, kKeepCopies, ws);
    restrict_groups(s, mask, ws.cand, ws.remap, ws.groups, ws.group_renum, ws.group_stays);
    // max_iter bounds both EM runs of the start together
    const EmLimits polish_lim{final_lim.tol, final_lim.freq_tol, opt.max_iter - run.iterations};
    const StartRun polish = squarem_groups(s, ws.groups, ws.freq, polish_lim, opt.keep_trace, opt, ws);
    run.trace.insert(run.trace.end(), polish.trace.begin(), polish.trace.end());
    run.loglik = polish.loglik;
    run.iterations += polish.iterations;
    run.converged = polish.converged;
  } else {
    run.converged = false;  // stopped at the loose stop or without an explained genotype
  }
  return run;
}

void fit_every_pair(const Sample& s, const Options& opt, Workspace& ws, Fit& fit) {
  const int L = s.snp_ct;
  const uint32_t mask = low_mask(L);
  // the first start is the candidate search's answer, with a little mass
  // on every other haplotype: the EM on every pair never goes below it, and
  // it is where the EM over tens of thousands of haplotypes, which crawls
  // near its peak, starts closest to it
  Options one = opt;
  one.n_starts = 1;
  one.keep_trace = false;
  Fit searched;
  search_fit(s, one, ws, searched, nullptr, nullptr);
  fit.snp_ct = L;
  fit.starts.clear();
  std::vector<uint32_t> every;
  every_candidate(s, ws, every);
  const int every_ct = static_cast<int>(every.size());
  ws.cand = every;
  set_index(ws, ws.cand);
  build_groups(s, mask, ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  const GroupLists every_groups = ws.groups;
  const EmLimits final_lim{opt.tol, kFreqTolerance, opt.max_iter};
  const EmLimits loose{std::max(opt.tol, kRoundTol), kRoundFreqTol,
                       std::min(opt.max_iter, kRoundMaxIter)};
  // every window draws as a single fit with the seed does: a scan that asks
  // for one start passes one seed for all its windows, and each window still
  // equals a single fit
  Xoshiro256 rng(opt.seed, 1);
  // the starts added beyond the user's n_starts draw from a stream of their
  // own that no seed moves: one or two starts stay deterministic
  Xoshiro256 added_rng(kAddedStartSeed, 1);
  std::vector<uint32_t> best_cand;
  fit.start_freq.clear();
  fit.start_code.clear();
  if (opt.keep_trace) fit.start_code = every;
  fit.best_start = 0;
  // the likelihood over every haplotype has many local maxima on small
  // samples: a few starts find different ones
  const int start_ct = std::max(
      opt.n_starts, s.unit_people() <= kManyStartsPeople ? kEveryPairStartsSmall : kEveryPairStarts);
  // start 0's frequencies: the search's answer over every candidate
  std::vector<double> searched_start(every_ct, kSearchedShare / every_ct);
  for (size_t i = 0; i < searched.code.size(); ++i) {
    const int at = ws.index_of[searched.code[i]];
    // the search keeps only haplotypes some genotype admits (drop_unadmitted)
    if (at < 0) throw EngineError("the candidate search returned a haplotype that no genotype admits");
    searched_start[at] += (1 - kSearchedShare) * searched.freq[i];
  }
  normalise(searched_start);
  // start st's frequencies, drawn in the order of st
  auto draw_start = [&](int st, Workspace& from, std::vector<double>& out) {
    if (st == 0)
      out = searched_start;
    else if (st == 1)
      classic_start(s, every_groups, every, from.index_of, from.consistent, out);
    else
      dirichlet_start(st < opt.n_starts ? rng : added_rng, every_ct, out);
  };
  // the starts in the order of st: a later start must be higher beyond
  // rounding (on a ridge of equal likelihood, a genotype no other person
  // resolves, the first start's point stays)
  auto keep = [&](int st, StartRun&& run, const std::vector<double>& freq,
                  const std::vector<uint32_t>& cand) {
    const double best_ll = st == 0 ? 0 : fit.starts[fit.best_start].loglik;
    if (st == 0 || run.loglik > best_ll + 1e-10 * std::fabs(best_ll)) {
      fit.best_start = st;
      ws.best = freq;
      best_cand = cand;
    }
    fit.starts.push_back(std::move(run));
  };
  if (opt.threads > 1 && start_ct > 1) {
    // the classic start needs the index of every candidate: start 1 is drawn
    // here, the others by the workers in the order of st
    std::vector<double> classic;
    draw_start(1, ws, classic);
    if (opt.keep_trace) fit.start_freq.assign(static_cast<size_t>(start_ct), std::vector<double>());
    struct Done {
      StartRun run;
      std::vector<double> freq;
      std::vector<uint32_t> cand;
    };
    struct Lane {
      std::unique_ptr<Workspace> ws;
    };
    const int thread_ct = std::min(opt.threads, start_ct);
    std::vector<Lane> lanes(static_cast<size_t>(thread_ct));
    for (Lane& lane : lanes) {
      lane.ws.reset(new Workspace);
      lane.ws->poll.interrupted = &starts_cancelled;
    }
    Options lane_opt = opt;
    lane_opt.interrupted = &starts_cancelled;
    std::mutex lock;
    int drawn = 0, kept = 0;
    std::map<int, Done> waiting;  // finished starts above the next one kept
    starts_cancel = false;
    bool interrupted = false;
    const PoolOutcome res = run_pool(
        start_ct, thread_ct,
        [&](long long, int w) {
          Workspace& lw = *lanes[w].ws;
          clear_index(lw, lw.cand);
          lw.cand = every;
          set_index(lw, lw.cand);
          lw.groups = every_groups;
          int st;
          {
            std::lock_guard<std::mutex> hold(lock);
            st = drawn++;
            if (st == 1) lw.freq = classic;
            else draw_start(st, lw, lw.freq);
            if (opt.keep_trace) fit.start_freq[st] = lw.freq;
          }
          Done d;
          d.run = every_pair_start(s, lane_opt, mask, loose, final_lim, lw);
          d.freq = lw.freq;
          d.cand = lw.cand;
          std::lock_guard<std::mutex> hold(lock);
          waiting.emplace(st, std::move(d));
          for (auto it = waiting.find(kept); it != waiting.end(); it = waiting.find(kept)) {
            keep(kept, std::move(it->second.run), it->second.freq, it->second.cand);
            waiting.erase(it);
            ++kept;
          }
        },
        [&](long long) {
          if (opt.interrupted && opt.interrupted()) {
            interrupted = true;
            starts_cancel = true;
            return false;
          }
          return true;
        });
    starts_cancel = false;
    if (interrupted || res.failure_interrupted) throw EngineInterrupted();
    if (res.failed_task >= 0) throw EngineError(res.message);
  } else {
    for (int st = 0; st < start_ct; ++st) {
      if (st > 0) {
        clear_index(ws, ws.cand);
        ws.cand = every;
        set_index(ws, ws.cand);
        ws.groups = every_groups;
      }
      draw_start(st, ws, ws.freq);
      if (opt.keep_trace) fit.start_freq.push_back(ws.freq);
      StartRun run = every_pair_start(s, opt, mask, loose, final_lim, ws);
      keep(st, std::move(run), ws.freq, ws.cand);
    }
  }
  clear_index(ws, ws.cand);
  ws.cand.clear();
  fit.code = best_cand;
  fit.freq = ws.best;
  fit.loglik = fit.starts[fit.best_start].loglik;
  for (size_t st = 0; st < fit.start_freq.size(); ++st) fit.starts[st].start.swap(fit.start_freq[st]);
}

}  // namespace

void fit_window(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source, const int* cols) {
  const int L = s.snp_ct;
  ws.poll.interrupted = opt.interrupted;
  ws.window_counts.resize(L);
  if (source && cols) {
    if (ws.counts_source != source->code) {
      count_columns(*source, ws.column_counts);
      ws.counts_source = source->code;
    }
    for (int k = 0; k < L; ++k) ws.window_counts[k] = ws.column_counts[cols[k]];
  } else {
    for (int k = 0; k < L; ++k) ws.window_counts[k] = snp_counts(s, k);
  }
  const double pair_ct = every_pair_count(s);
  if (pair_ct > 0 && pair_ct <= kPairBudget && s.unit_people() <= kEveryPairPeople) {
    // the stages this fit skips no longer match the columns they were made on
    ws.stage_cols.clear();
    ws.stage_source = nullptr;
    fit_every_pair(s, opt, ws, fit);
    return;
  }
  search_fit(s, opt, ws, fit, source, cols);
}

}  // namespace korvessa::fullem
