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

// What one start leaves: its run, and its frequencies over its candidates.
struct StartResult {
  StartRun run;
  std::vector<double> freq;
  std::vector<Code> cand;
};

// Runs starts 0 .. start_ct - 1, or those of them opt.chosen picks:
// start_of(k, opt, scratch, result) fits start k, and keep(i, k, result)
// takes the results in the order of k (i counts the starts kept), so the fit
// kept is the same however the starts ran.  With opt.threads > 1 they
// run on a pool (util/pool.h), each thread with a Workspace of its own,
// while R's thread asks opt.interrupted; else one after the other in ws.
template <class StartOf, class Keep>
void run_starts(int start_ct, const Options& opt, Workspace& ws, StartOf&& start_of, Keep&& keep) {
  std::vector<int> run;
  run.reserve(static_cast<size_t>(start_ct));
  for (int k = 0; k < start_ct; ++k)
    if (!opt.chosen || (k < opt.n_starts ? opt.chosen[k] != 0 : opt.chosen_added)) run.push_back(k);
  const int run_ct = static_cast<int>(run.size());
  const int thread_ct = std::min(opt.threads, run_ct);
  if (thread_ct <= 1) {
    for (int i = 0; i < run_ct; ++i) {
      StartResult r;
      start_of(run[i], opt, ws, r);
      keep(i, run[i], r);
    }
    return;
  }
  std::vector<std::unique_ptr<Workspace>> lanes(static_cast<size_t>(thread_ct));
  for (auto& lane : lanes) {
    lane.reset(new Workspace);
    lane->poll.interrupted = &starts_cancelled;
  }
  Options lane_opt = opt;
  lane_opt.interrupted = &starts_cancelled;
  std::mutex lock;
  int kept = 0;
  std::map<int, StartResult> waiting;  // finished starts above the next one kept
  starts_cancel = false;
  bool interrupted = false;
  const PoolOutcome res = run_pool(
      run_ct, thread_ct,
      [&](long long i, int w) {
        StartResult r;
        start_of(run[static_cast<size_t>(i)], lane_opt, *lanes[w], r);
        std::lock_guard<std::mutex> hold(lock);
        waiting.emplace(static_cast<int>(i), std::move(r));
        for (auto it = waiting.find(kept); it != waiting.end(); it = waiting.find(kept)) {
          keep(kept, run[static_cast<size_t>(kept)], it->second);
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
}


// The candidate search by insertion and complements, then the final EM from
// opt.n_starts starts on its candidates (the design note at the top).
void search_fit(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source, const int* cols) {
  const int L = s.snp_ct;
  fit.snp_ct = L;
  fit.starts.clear();
  fit.start_code.clear();
  fit.tie_ct = 0;
  fit.tie_spread = -1;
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
    ws.grouped_keep = st.grouped_keep;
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
      all_pairs(st.sample, Code{1}, kMaxInsertionMissing, ws.cand, ws.index_of, ws.consistent,
                ws.pairs, &ws.poll);
    } else {
      if (k == reuse + 1) ws.pairs = ws.stages[k - 2].pairs;
      insert_snp(st.sample, st.parent, k - 1, ws);
    }
    // genotypes with many missing calls take part through their groups
    if (build_stage_groups(st.sample, ws)) {
      squarem_stage(st.sample, ws.pairs, ws.stage_groups, ws.freq, stage, opt, ws);
      trim(st.sample, 0.0, ws, &ws.stage_groups);
    } else {
      squarem_pairs(st.sample, ws.pairs, ws.freq, stage, false, opt, ws);
      trim(st.sample, 0.0, ws);
    }
    if (ws.stage_source) {
      // a scan: the next window may start from this stage
      st.cand = ws.cand;
      st.freq = ws.freq;
      st.pairs = ws.pairs;
      st.grouped_keep = ws.grouped_keep;
      ws.stage_cols.push_back(cols[k - 1]);
    } else {
      // a single fit never comes back to a stage's pairs, nor to the
      // genotypes of the stage before (the next stage's are built from
      // this one's): free them
      st.cand = std::vector<Code>();
      st.freq = std::vector<double>();
      st.pairs = PairLists();
      st.grouped_keep = std::vector<char>();
      if (k >= 2) {
        ws.stages[k - 2].sample = Sample();
        ws.stages[k - 2].parent = std::vector<int>();
      }
    }
  }
  if (!ws.stage_source) ws.stage_groups = GroupLists();  // a scan keeps the room
  const EmLimits round_lim{std::max(opt.tol, kRoundTol), kRoundFreqTol,
                           std::min(opt.max_iter, kRoundMaxIter)};
  if (reuse == L) ws.pairs = ws.stages[L - 1].pairs;  // the same columns as the window before
  // a single fit is done with the room of the stages' pair lists (a scan
  // keeps it for the next window): the grouped lists built next are the
  // fit's largest tables
  if (!ws.stage_source) ws.scratch_pairs = PairLists();
  bool grouped = false;  // ws.groups holds the lists of the candidates
  for (int round = 0; round < kComplementRounds; ++round) {
    const bool added =
        add_complements(ws.stages[L - 1].sample, ws.pairs, kComplementShare / (2 * s.unit_people()), ws);
    if (!ws.stage_source) ws.pairs = PairLists();  // nothing reads the last stage's pairs again
    if (!added) break;
    build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
    squarem_groups(s, ws.groups, ws.freq, round_lim, false, opt, ws);
    trim_grouped(s, ws.groups, kKeepCopies, ws);
    restrict_groups(s, low_mask(L), ws.cand, ws.remap, ws.groups, ws.group_renum, ws.group_stays);
    grouped = true;
  }
  if (!grouped) build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  drop_unadmitted(s, ws);
  fit.best_start = 0;
  run_starts(
      opt.n_starts, opt, ws,
      [&](int st, const Options& o, Workspace& scratch, StartResult& r) {
        // the first start: where the complement EM left the frequencies (it
        // weighed these candidates already), else the classic start
        r.run = fit_search_start(s, ws.groups, ws.cand, ws.index_of, o, st, scratch, r.freq,
                                 grouped ? &ws.freq : nullptr);
      },
      [&](int i, int, StartResult& r) {
        if (i == 0 || r.run.loglik > fit.starts[fit.best_start].loglik) {
          fit.best_start = i;
          ws.best.swap(r.freq);
        }
        fit.starts.push_back(std::move(r.run));
      });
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
  const Code mask = low_mask(s.snp_ct);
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
void every_candidate(const Sample& s, Workspace& ws, std::vector<Code>& out) {
  const Code mask = low_mask(s.snp_ct);
  out.clear();
  for (const Genotype& g : s.geno) {
    const Masks m = masks_of(g, mask);
    if (m.miss == mask) continue;
    const Code open = m.het | m.miss;
    ws.poll.tick(uint64_t{1} << std::min(bit_ct(open), 40));
    Code sub = open;
    for (;;) {
      const Code code = m.hom2 | sub;
      if (ws.index_of[code] < 0) {
        ws.index_of.set(code, 0);
        out.push_back(code);
      }
      if (sub == 0) break;
      sub = (sub - 1) & open;
    }
  }
  for (Code c : out) ws.index_of.set(c, -1);
  std::sort(out.begin(), out.end());
}

}  // namespace

StartRun fit_search_start(const Sample& s, const GroupLists& groups,
                          const std::vector<Code>& cand, const CodeIndex& index_of,
                          const Options& opt, int k, Workspace& scratch, std::vector<double>& x,
                          const std::vector<double>* searched) {
  const int cand_ct = static_cast<int>(cand.size());
  if (k == 0 && searched && searched->size() == cand.size()) {
    x = *searched;
  } else if (k == 0) {
    classic_start(s, groups, cand, index_of, scratch.consistent, x);
  } else {
    Xoshiro256 rng(opt.seed, opt.window, static_cast<uint64_t>(k));
    dirichlet_start(rng, cand_ct, x);
  }
  std::vector<double> start_copy;
  if (opt.keep_trace) start_copy = x;
  const EmLimits final_lim{opt.tol, kFreqTolerance, opt.max_iter};
  StartRun run = squarem_groups(s, groups, x, final_lim, opt.keep_trace, opt, scratch);
  run.start.swap(start_copy);
  return run;
}

int every_pair_start_count(const Sample& s, const Options& opt, bool phase_searched) {
  // the likelihood over every haplotype has many local maxima on small
  // samples: a few starts find different ones, where the phase search
  // does not look (its maxima pass the best of thousands of starts)
  if (phase_searched) return std::max(opt.n_starts, 2);
  return std::max(opt.n_starts, s.unit_people() <= kManyStartsPeople ? kEveryPairStartsSmall
                                                                       : kEveryPairStarts);
}

StartRun fit_every_pair_start(const Sample& s, const EveryPairSetup& setup, const Options& opt,
                              int k, Workspace& scratch, std::vector<Code>& cand,
                              std::vector<double>& freq) {
  Workspace& ws = scratch;
  const Code mask = low_mask(s.snp_ct);
  const int every_ct = static_cast<int>(setup.every.size());
  ws.cand = setup.every;
  set_index(ws, ws.cand);
  ws.groups = setup.every_groups;
  if (k == 0) {
    // the candidate search's answer, with a little mass on every other
    // haplotype: the EM on every pair never goes below it, and it is where
    // the EM over tens of thousands of haplotypes, which crawls near its
    // peak, starts closest to it
    ws.freq.assign(every_ct, kSearchedShare / every_ct);
    for (size_t i = 0; i < setup.searched_code.size(); ++i) {
      const int at = ws.index_of[setup.searched_code[i]];
      // the search keeps only haplotypes some genotype admits (drop_unadmitted)
      if (at < 0) {
        clear_index(ws, ws.cand);
        throw EngineError("the candidate search returned a haplotype that no genotype admits");
      }
      ws.freq[at] += (1 - kSearchedShare) * setup.searched_freq[i];
    }
    normalise(ws.freq);
  } else if (k == 1) {
    classic_start(s, ws.groups, ws.cand, ws.index_of, ws.consistent, ws.freq);
  } else if (setup.phase_first > 1 && k >= setup.phase_first) {
    // a maximum of the phase search, exactly: a haplotype at 0 stays there
    // (the search's polish found no gain in raising it)
    const PhaseMaximum& m = setup.phase_found[static_cast<size_t>(k - setup.phase_first)];
    ws.freq.assign(every_ct, 0.0);
    for (size_t i = 0; i < m.idx.size(); ++i) ws.freq[m.idx[i]] = m.p[i];
  } else {
    // the user's starts draw as a single fit with the seed does (window 1:
    // a scan that asks for one start passes one seed for all its windows,
    // and each window still equals a single fit); the starts added beyond
    // n_starts draw from streams of their own that no seed moves, so one or
    // two starts stay deterministic
    Xoshiro256 rng(k < opt.n_starts ? opt.seed : kAddedStartSeed, 1, static_cast<uint64_t>(k - 1));
    dirichlet_start(rng, every_ct, ws.freq);
  }
  std::vector<double> start_copy;
  if (opt.keep_trace) start_copy = ws.freq;
  const EmLimits final_lim{opt.tol, kFreqTolerance, opt.max_iter};
  const EmLimits loose{std::max(opt.tol, kRoundTol), kRoundFreqTol,
                       std::min(opt.max_iter, kRoundMaxIter)};
  StartRun run = squarem_groups(s, ws.groups, ws.freq, loose, opt.keep_trace, opt, ws);
  if (run.loglik > -std::numeric_limits<double>::infinity() && run.iterations < opt.max_iter) {
    // the candidates that nobody carries with kKeepCopies posterior copies
    // go (each genotype's most probable pair stays: the EM only drives them
    // towards 0, and the model's size should not depend on how far it got),
    // and the EM polishes on the rest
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
  run.start.swap(start_copy);
  clear_index(ws, ws.cand);
  cand.swap(ws.cand);
  ws.cand.clear();
  freq.swap(ws.freq);
  return run;
}

namespace {

// A maximum that a start reached: its frequencies over its candidates
// (increasing codes, as every start leaves them).
struct TopMaximum {
  double loglik;
  std::vector<Code> code;
  std::vector<double> freq;
};

// Total variation distance of two maxima's frequency vectors.
double tv_distance(const TopMaximum& x, const TopMaximum& y) {
  double d = 0;
  size_t i = 0, j = 0;
  while (i < x.code.size() || j < y.code.size()) {
    if (j == y.code.size() || (i < x.code.size() && x.code[i] < y.code[j])) {
      d += std::fabs(x.freq[i++]);
    } else if (i == x.code.size() || y.code[j] < x.code[i]) {
      d += std::fabs(y.freq[j++]);
    } else {
      d += std::fabs(x.freq[i++] - y.freq[j++]);
    }
  }
  return d / 2;
}

// Keeps the maxima within kTieWidth of the best in `top`, the best first,
// each once (closer than kSameMaximum to one kept is the same maximum).
// The starts come in their order, so `top` is the same for any threads.
void note_maximum(std::vector<TopMaximum>& top, double loglik, const std::vector<Code>& code,
                  const std::vector<double>& freq, bool best) {
  if (!best && !top.empty() && loglik < top[0].loglik - kTieWidth) return;
  TopMaximum m{loglik, code, freq};
  for (const TopMaximum& t : top)
    if (tv_distance(t, m) < kSameMaximum) {
      if (!best) return;
    }
  if (best) {
    // the same maximum found again at a higher value replaces its copies
    top.erase(std::remove_if(top.begin(), top.end(),
                             [&](const TopMaximum& t) {
                               return t.loglik < loglik - kTieWidth ||
                                      tv_distance(t, m) < kSameMaximum;
                             }),
              top.end());
    top.insert(top.begin(), std::move(m));
  } else {
    top.push_back(std::move(m));
  }
}

// The EM over every compatible pair, from every_pair_start_count starts
// (fit_every_pair_start), each with its own candidates; the best start's
// are the fit's.
void fit_every_pair(const Sample& s, const Options& opt, Workspace& ws, Fit& fit) {
  const int L = s.snp_ct;
  Options one = opt;
  one.n_starts = 1;
  one.keep_trace = false;
  one.chosen = nullptr;  // the search's own single start always runs
  Fit searched;
  search_fit(s, one, ws, searched, nullptr, nullptr);
  fit.snp_ct = L;
  fit.starts.clear();
  std::vector<Code> every;
  every_candidate(s, ws, every);
  ws.cand = every;
  set_index(ws, ws.cand);
  build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  EveryPairSetup setup;
  setup.every = std::move(every);
  setup.every_groups = ws.groups;
  setup.searched_code = std::move(searched.code);
  setup.searched_freq = std::move(searched.freq);
  build_phase_pairs(s, setup, setup.phase);
  phase_pool_search(s, setup, opt, ws, setup.phase_found);
  setup.phase_first = every_pair_start_count(s, opt, !setup.phase_found.empty());
  const int phase_ct = std::min<int>(kPhaseStarts, static_cast<int>(setup.phase_found.size()));
  const int start_ct = setup.phase_first + phase_ct;
  clear_index(ws, ws.cand);
  ws.cand.clear();
  std::vector<Code> best_cand;
  fit.start_code.clear();
  if (opt.keep_trace) fit.start_code = setup.every;
  fit.best_start = 0;
  // the maxima reached within kTieWidth of the best so far
  std::vector<TopMaximum> top;
  run_starts(
      start_ct, opt, ws,
      [&](int st, const Options& o, Workspace& scratch, StartResult& r) {
        r.run = fit_every_pair_start(s, setup, o, st, scratch, r.cand, r.freq);
      },
      [&](int i, int, StartResult& r) {
        // a later start must be higher beyond rounding: on a ridge of equal
        // likelihood (a genotype no other person resolves) the first start's
        // point stays
        const double best_ll = i == 0 ? 0 : fit.starts[fit.best_start].loglik;
        const bool better = i == 0 || r.run.loglik > best_ll + 1e-10 * std::fabs(best_ll);
        if (better) fit.best_start = i;
        note_maximum(top, r.run.loglik, r.cand, r.freq, better);
        if (better) {
          ws.best.swap(r.freq);
          best_cand.swap(r.cand);
        }
        fit.starts.push_back(std::move(r.run));
      });
  // the phase search's other maxima near the best, as polished there
  for (size_t i = static_cast<size_t>(phase_ct); i < setup.phase_found.size(); ++i) {
    const PhaseMaximum& m = setup.phase_found[i];
    std::vector<Code> code(m.idx.size());
    for (size_t j = 0; j < m.idx.size(); ++j) code[j] = setup.every[m.idx[j]];
    note_maximum(top, m.loglik, code, m.p, false);
  }
  fit.code = best_cand;
  fit.freq = ws.best;
  fit.loglik = fit.starts[fit.best_start].loglik;
  fit.tie_ct = 0;
  fit.tie_spread = 0;
  // top[0] is the best; the others within kTieWidth of it, each kept once
  for (const TopMaximum& m : top) {
    if (m.loglik < fit.loglik - kTieWidth) continue;
    ++fit.tie_ct;
    fit.tie_spread = std::max(fit.tie_spread, tv_distance(top[0], m));
  }
}

}  // namespace

void fit_window(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source, const int* cols) {
  const int L = s.snp_ct;
  ws.poll.interrupted = opt.interrupted;
  ws.groups_ready = false;
  // code maps as the window's width asks (all at their default between fits)
  ws.index_of.configure(low_mask(L));
  ws.key_sum.configure(low_mask(L));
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
  // the final EM ran on ws.groups over the fit's candidates
  ws.groups_code = fit.code;
  ws.groups_ready = true;
}

}  // namespace korvessa::fullem
