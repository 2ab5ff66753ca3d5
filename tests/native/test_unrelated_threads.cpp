// Two runs of the classic estimator at once on two threads give the numbers
// of each run alone: a run keeps its whole state in its own Classic.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "unrelated/unrelated.h"

namespace {
// Holds copies, so the numbers outlive the estimator's tables, which are released before the
// result is returned.
struct Result {
  double loglik = 0;
  int iterations = 0;
  std::vector<int> selected, codes;
  std::vector<double> freq;
  std::vector<std::string> lines;
};

// The seed fixes the sample. People draw two haplotypes from a pool of twelve, and about one
// genotype in fifty is set to missing.
std::vector<std::string> sample(unsigned seed, int people, int snp_ct) {
  std::mt19937 rng(seed);
  std::vector<unsigned> pool(12);
  for (unsigned& h : pool) h = rng() & ((1u << snp_ct) - 1u);
  std::vector<std::string> out;
  for (int p = 0; p < people; ++p) {
    const unsigned a = pool[rng() % pool.size()], b = pool[rng() % pool.size()];
    std::string g;
    for (int i = 0; i < snp_ct; ++i) {
      const int x = (a >> i) & 1, y = (b >> i) & 1;
      g.push_back(rng() % 50 == 0 ? '0' : x != y ? '3' : x ? '2' : '1');
    }
    out.push_back(g);
  }
  return out;
}

Result estimate(const std::vector<std::string>& g, int snp_ct) {
  std::vector<int> codes;  // person by person
  for (const std::string& s : g)
    for (int p = 0; p < snp_ct; ++p) codes.push_back(s[static_cast<size_t>(p)] - '0');
  // rows points into codes without owning it, so codes must live through the run. SNP i of person
  // p is at p * snp_ct + i.
  korvessa::GenotypeRows rows;
  rows.codes = codes.data();
  rows.row_step = static_cast<size_t>(snp_ct);
  rows.column_step = 1;
  rows.snp_ct = snp_ct;
  korvessa::unrelated::Classic c;
  korvessa::unrelated::Run run;
  korvessa::unrelated::Report rep;
  c.forget_tables(run);
  c.estimate(rows, static_cast<int>(g.size()), 2, 0.01, "too many", run, rep,
             nullptr);  // no interrupt poll: an R API call
  c.compose_lines(rep);
  Result r;
  r.loglik = run.loglik;
  r.iterations = run.iteration_ct;
  r.selected = rep.selected;
  // selected holds indices into the tables; codes and frequencies are looked up here, before
  // release_tables.
  for (int k : rep.selected) {
    r.codes.push_back(c.hc[k]);
    r.freq.push_back(c.hapnew[k]);
  }
  r.lines = rep.hap_lines;
  r.lines.insert(r.lines.end(), rep.pair_text.begin(), rep.pair_text.end());
  c.release_tables(run);
  return r;
}

void expect_same(const Result& a, const Result& b) {
  EXPECT_EQ(a.loglik, b.loglik);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.codes, b.codes);
  EXPECT_EQ(a.freq, b.freq);
  EXPECT_EQ(a.lines, b.lines);
}
}  // namespace

TEST(UnrelatedThreads, TwoRunsAtOnceGiveTheNumbersOfEachAlone) {
  const std::vector<std::string> a = sample(3, 2000, 10), b = sample(4, 1500, 13);
  const Result alone_a = estimate(a, 10), alone_b = estimate(b, 13);
  // If both samples gave the same likelihood, a mix-up between the threads could go unseen.
  ASSERT_NE(alone_a.loglik, alone_b.loglik);
  // Four runs on each thread make an overlap more likely than one would.
  std::vector<Result> got_a(4), got_b(4);
  std::thread ta([&] {
    for (Result& r : got_a) r = estimate(a, 10);
  });
  std::thread tb([&] {
    for (Result& r : got_b) r = estimate(b, 13);
  });
  // Both threads must be finished before their results are read; the comparisons then run on the
  // main thread.
  ta.join();
  tb.join();
  for (const Result& r : got_a) expect_same(r, alone_a);
  for (const Result& r : got_b) expect_same(r, alone_b);
}
