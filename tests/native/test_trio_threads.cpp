// Two trio analyses at once on two threads: each gives the numbers (and
// lines) it gives alone, since a run keeps its whole state to itself.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "trio_fixture.h"
#include "trio/trio.h"
#include "util/rng.h"

using korvessa::trio::FitOptions;
using korvessa::trio::TrioOutput;
using korvessa::trio::TrioRun;
using korvessa_test::TrioSample;

namespace {
struct Result {
  korvessa::trio::TrioNumbers num;
  std::vector<std::string> lines;
};

// Input, generator, options, output and run are all local to the call, so calls on different
// samples share nothing through this function. The fixed seed makes the permutations repeat.
Result analyse(TrioSample& sample, const korvessa::trio::EngineConfig& cfg, bool full) {
  korvessa::trio::TrioInput in = sample.input(0.02);
  RNGState rng{11, 222, 3333};
  FitOptions opt;
  opt.method = full ? korvessa::trio::EmMethod::kFull : korvessa::trio::EmMethod::kClassic;
  opt.nperm = 200;
  opt.keep_perm = true;
  opt.phase = true;
  // The options hold a pointer to the local generator, which is declared before the run and so
  // outlives it.
  opt.rng = &rng;
  opt.poll_interrupts = false;  // no R API call off R's thread
  TrioOutput out;
  TrioRun run(cfg, in);
  run.set_options(opt);
  run.run(out);
  Result r{out.numbers, out.families};
  r.lines.insert(r.lines.end(), out.transmissions.begin(), out.transmissions.end());
  return r;
}

void expect_same(const Result& a, const Result& b) {
  // Floating-point results are compared exactly, because the same analysis must give the same
  // numbers whichever thread it runs on.
  EXPECT_EQ(a.num.loglik, b.num.loglik);
  EXPECT_EQ(a.num.sel_codes, b.num.sel_codes);
  EXPECT_EQ(a.num.sel_freq, b.num.sel_freq);
  EXPECT_EQ(a.num.T, b.num.T);
  EXPECT_EQ(a.num.N, b.num.N);
  EXPECT_EQ(a.num.s, b.num.s);
  EXPECT_EQ(a.num.perm_s, b.num.perm_s);
  EXPECT_EQ(a.num.phase.size(), b.num.phase.size());
  EXPECT_EQ(a.lines, b.lines);
}
}  // namespace

TEST(TrioThreads, TwoRunsAtOnceGiveTheNumbersOfEachAlone) {
  const korvessa::trio::EngineConfig* cfgs[] = {&korvessa::trio::kEngineFit,
                                                &korvessa::trio::kEngineZR};
  for (const korvessa::trio::EngineConfig* cfg : cfgs) {
    TrioSample a = korvessa_test::simulate_trios(21, 300, 8, 3, 14, 0.05);
    TrioSample b = korvessa_test::simulate_trios(22, 200, 10, 2, 20, 0.1);
    const Result alone_a = analyse(a, *cfg, true);
    const Result alone_b = analyse(b, *cfg, false);
    // If both samples gave the same statistic, results mixed up between the threads could go
    // unnoticed.
    ASSERT_NE(alone_a.num.s, alone_b.num.s);
    // Four repeats per thread give the two analyses more time to overlap. Both vectors have their
    // full size before the threads start, and each thread writes only to its own.
    std::vector<Result> got_a(4), got_b(4);
    std::thread ta([&] {
      for (Result& r : got_a) r = analyse(a, *cfg, true);
    });
    std::thread tb([&] {
      for (Result& r : got_b) r = analyse(b, *cfg, false);
    });
    // Both joins come before the results are read, and before the locals captured by reference go
    // out of scope.
    ta.join();
    tb.join();
    for (const Result& r : got_a) expect_same(r, alone_a);
    for (const Result& r : got_b) expect_same(r, alone_b);
  }
}
