// The full estimator's pair lists, grouped lists and decoding against
// direct readings of their rules on random inputs, across the ways a
// genotype's pairs are found (completions looked up, consistent codes
// looked up, the quadratic test of consistent candidates; one-candidate
// groups without missing calls, sorted groups with them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "fullem/fullem.h"

namespace {

using namespace korvessa::fullem;

// Can the unordered pair {a, b} explain genotype codes g (0..3 per SNP)?
bool direct_compatible(const std::vector<int>& g, uint32_t a, uint32_t b) {
  for (size_t s = 0; s < g.size(); ++s) {
    const int x = (a >> s) & 1, y = (b >> s) & 1;
    if (g[s] == 1 && (x || y)) return false;
    if (g[s] == 2 && !(x && y)) return false;
    if (g[s] == 3 && x == y) return false;
  }
  return true;
}

// The groups of genotype g imply exactly the pairs `want`, each group's
// partner pairing back; the pair view of a genotype whose groups are all
// of one member lists the same pairs, once each.
void expect_groups_list(const GroupLists& gl, uint32_t g, bool all_missing,
                        const std::set<std::pair<uint32_t, uint32_t>>& want) {
  ASSERT_EQ(gl.free_geno[g] != 0, all_missing);
  std::set<std::pair<uint32_t, uint32_t>> grouped;
  for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k) {
    const uint32_t pk = gl.partner[k];
    ASSERT_GE(pk, gl.geno_start[g]);
    ASSERT_LT(pk, gl.geno_start[g + 1]);
    ASSERT_EQ(gl.partner[pk], k);
    ASSERT_LT(gl.member_start[k], gl.member_start[k + 1]) << "empty group";
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
      for (uint32_t q = gl.member_start[pk]; q < gl.member_start[pk + 1]; ++q)
        grouped.insert({std::min(gl.member[r], gl.member[q]), std::max(gl.member[r], gl.member[q])});
  }
  ASSERT_EQ(grouped, want) << "grouped, genotype " << g;
  const bool in_pair_view = std::find(gl.pair_geno.begin(), gl.pair_geno.end(), g) != gl.pair_geno.end();
  const bool in_group_view =
      std::find(gl.group_geno.begin(), gl.group_geno.end(), g) != gl.group_geno.end();
  bool singles = true;
  for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
    singles = singles && gl.member_start[k + 1] - gl.member_start[k] == 1;
  ASSERT_EQ(in_pair_view, !all_missing && singles);
  ASSERT_EQ(in_group_view, !all_missing && !singles);
  if (in_pair_view) {
    std::set<std::pair<uint32_t, uint32_t>> viewed;
    for (uint32_t q = gl.pair_start[g]; q < gl.pair_start[g + 1]; ++q) {
      ASSERT_LE(gl.pair_a[q], gl.pair_b[q]);
      ASSERT_TRUE(viewed.insert({gl.pair_a[q], gl.pair_b[q]}).second);
    }
    ASSERT_EQ(viewed, want) << "pair view, genotype " << g;
  }
}

// Every genotype of the group view sits in one block, and the members of
// each of its groups are the block's candidates of the group's pattern.
void expect_blocks(const GroupLists& gl) {
  std::vector<uint32_t> seen;
  for (size_t b = 0; b + 1 < gl.block_geno_start.size(); ++b) {
    std::vector<std::set<uint32_t>> of_pattern(gl.block_pattern_ct[b]);
    for (uint32_t r = gl.block_cand_start[b]; r < gl.block_cand_start[b + 1]; ++r) {
      ASSERT_LT(gl.block_pat[r], gl.block_pattern_ct[b]);
      ASSERT_TRUE(of_pattern[gl.block_pat[r]].insert(gl.block_cand[r]).second);
    }
    for (uint32_t r = gl.block_geno_start[b]; r < gl.block_geno_start[b + 1]; ++r) {
      const uint32_t g = gl.block_geno[r];
      seen.push_back(g);
      // each group's members are the candidates of one of the block's
      // patterns, and there is one pattern pair per unordered pair of
      // partner groups
      std::map<uint32_t, uint32_t> pat_of;
      for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k) {
        const std::set<uint32_t> members(gl.member.begin() + gl.member_start[k],
                                         gl.member.begin() + gl.member_start[k + 1]);
        for (uint32_t p = 0; p < of_pattern.size(); ++p)
          if (of_pattern[p] == members) pat_of[k] = p;
        ASSERT_TRUE(pat_of.count(k)) << "block " << b << " group " << k;
      }
      std::multiset<std::pair<uint32_t, uint32_t>> want_pairs, got_pairs;
      for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
        if (gl.partner[k] >= k) want_pairs.insert({pat_of[k], pat_of[gl.partner[k]]});
      for (uint32_t q = gl.block_pair_start[r]; q < gl.block_pair_start[r + 1]; ++q)
        got_pairs.insert({static_cast<uint32_t>(gl.block_pair[q] & 0xffffffffu),
                          static_cast<uint32_t>(gl.block_pair[q] >> 32)});
      ASSERT_EQ(got_pairs, want_pairs) << "block " << b << " genotype " << g;
    }
  }
  std::sort(seen.begin(), seen.end());
  std::vector<uint32_t> want = gl.group_geno;
  std::sort(want.begin(), want.end());
  ASSERT_EQ(seen, want);
}

TEST(FullEmPairs, EveryCompatiblePairOnceAgainstADirectReading) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int L = 1 + static_cast<int>(rng() % 12);
    const int n = 1 + static_cast<int>(rng() % 30);
    const double miss = (rng() % 4) * 0.15;  // up to 45 %: all three search paths
    std::vector<int> code(static_cast<size_t>(n) * L);
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& c : code) c = u(rng) < miss ? 0 : 1 + static_cast<int>(rng() % 3);
    CodeMatrix m{code.data(), n, L};
    std::vector<int> cols(L);
    for (int k = 0; k < L; ++k) cols[k] = k;
    Workspace ws;
    Sample s;
    decode(m, cols.data(), L, ws, s);
    // candidates: a random subset of the codes, sometimes all of them
    std::vector<Code> cand;
    const double keep = round % 5 == 0 ? 1.0 : 0.05 + u(rng) * 0.5;
    for (Code c = 0; c < (Code{1} << L); ++c)
      if (u(rng) < keep) cand.push_back(c);
    std::shuffle(cand.begin(), cand.end(), rng);
    // odd rounds look candidates up through the hashed map of wide windows
    if (round % 2) ws.index_of.configure(korvessa::genotable::low_mask(64));
    for (size_t i = 0; i < cand.size(); ++i) ws.index_of.set(cand[i], static_cast<int>(i));
    PairLists pl;
    IndexList consistent;
    all_pairs(s, (1u << L) - 1, L, cand, ws.index_of, consistent, pl);
    GroupLists gl;
    build_groups(s, (1u << L) - 1, cand, ws.index_of, consistent, gl);
    // decoding: every person's genotype, counts adding up
    double people = 0;
    for (size_t g = 0; g < s.geno.size(); ++g) people += s.count[g];
    ASSERT_EQ(people, n);
    for (int i = 0; i < n; ++i) {
      const Genotype& gt = s.geno[s.of_person[i]];
      for (int k = 0; k < L; ++k) {
        const int c = code[i + static_cast<size_t>(k) * n];
        const uint32_t bit = 1u << k;
        ASSERT_EQ((gt.hom1 & bit) != 0, c == 1);
        ASSERT_EQ((gt.hom2 & bit) != 0, c == 2);
        ASSERT_EQ((gt.het & bit) != 0, c == 3);
      }
    }
    std::vector<std::set<std::pair<uint32_t, uint32_t>>> wants(s.geno.size());
    std::vector<char> missing(s.geno.size());
    for (size_t g = 0; g < s.geno.size(); ++g) {
      int first = -1;
      for (int i = 0; i < n && first < 0; ++i)
        if (s.of_person[i] == static_cast<int>(g)) first = i;
      std::vector<int> gc(L);
      bool all_missing = true;
      for (int k = 0; k < L; ++k) {
        gc[k] = code[first + static_cast<size_t>(k) * n];
        all_missing = all_missing && gc[k] == 0;
      }
      ASSERT_EQ(pl.free_geno[g] != 0, all_missing);
      std::set<std::pair<uint32_t, uint32_t>> want, got;
      if (!all_missing)
        for (uint32_t i = 0; i < cand.size(); ++i)
          for (uint32_t j = i; j < cand.size(); ++j)
            if (direct_compatible(gc, cand[i], cand[j])) want.insert({i, j});
      for (uint32_t q = pl.start[g]; q < pl.start[g + 1]; ++q) {
        ASSERT_LE(pl.a[q], pl.b[q]);
        ASSERT_TRUE(got.insert({pl.a[q], pl.b[q]}).second) << "pair listed twice";
      }
      ASSERT_EQ(got, want) << "L " << L << " genotype " << g;
      expect_groups_list(gl, g, all_missing, want);
      if (g == 0) expect_blocks(gl);
      wants[g] = want;
      missing[g] = all_missing;
    }
    // the lists restricted to a random part of the candidates are those of
    // that part
    std::vector<int> remap(cand.size(), -1);
    int kept = 0;
    for (auto& r : remap)
      if (u(rng) < 0.6) r = kept++;
    std::vector<uint32_t> renum;
    std::vector<char> stays;
    std::vector<Code> kept_codes;
    for (size_t i = 0; i < cand.size(); ++i)
      if (remap[i] >= 0) kept_codes.push_back(cand[i]);
    restrict_groups(s, (1u << L) - 1, kept_codes, remap, gl, renum, stays);
    ASSERT_EQ(gl.geno_start.back(), gl.partner.size());
    ASSERT_EQ(gl.member_start.back(), gl.member.size());
    for (size_t g = 0; g < s.geno.size(); ++g) {
      std::set<std::pair<uint32_t, uint32_t>> want;
      for (const auto& ab : wants[g])
        if (remap[ab.first] >= 0 && remap[ab.second] >= 0)
          want.insert({static_cast<uint32_t>(remap[ab.first]), static_cast<uint32_t>(remap[ab.second])});
      expect_groups_list(gl, static_cast<uint32_t>(g), missing[g], want);
    }
    expect_blocks(gl);
    for (Code c : cand) ws.index_of.set(c, -1);
  }
}

TEST(FullEmFit, EveryPersonExplainedAndFrequenciesSumToOne) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const int L = 1 + static_cast<int>(rng() % 16);
    const int n = 1 + static_cast<int>(rng() % 60);
    std::vector<int> code(static_cast<size_t>(n) * L);
    for (auto& c : code) c = static_cast<int>(rng() % 4);
    CodeMatrix m{code.data(), n, L};
    std::vector<int> cols(L);
    for (int k = 0; k < L; ++k) cols[k] = k;
    Workspace ws;
    Sample s;
    Fit fit;
    decode(m, cols.data(), L, ws, s);
    Options opt;
    opt.n_starts = 2;
    fit_window(s, opt, ws, fit);
    double sum = 0;
    for (double f : fit.freq) sum += f;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_TRUE(std::isfinite(fit.loglik));
    BestPairs bp;
    best_pairs(s, fit, ws, bp);
    for (size_t g = 0; g < s.geno.size(); ++g) EXPECT_GT(bp.start[g + 1], bp.start[g]);
    ASSERT_TRUE(ws.index_of.is_clear());  // the workspace is clean for the next window
  }
}

// A scan decodes each window from the classes of the columns it shares
// with the window before: whatever came before, the table equals the one
// read from the matrix, people map included.  Windows walk a lexicographic
// order with jumps, on matrices with haploid people (codes 4, 5 read like
// the homozygous calls of their person) and repeated rows.
TEST(FullEmDecode, WindowFromSharedColumnsEqualsTheTableOfTheMatrix) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 400), total = 2 + static_cast<int>(rng() % 20);
    std::vector<int> code(static_cast<size_t>(n) * total);
    std::vector<std::vector<int>> templ(3, std::vector<int>(total));
    for (auto& t : templ)
      for (int& v : t) v = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      const bool male = trial % 2 == 1 && rng() % 3 == 0;
      const auto& t = templ[rng() % templ.size()];
      for (int k = 0; k < total; ++k) {
        int v = rng() % 8 == 0 ? 1 + static_cast<int>(rng() % 3) : t[k];
        if (rng() % 10 == 0) v = 0;
        // a male: homozygous calls, some written haploid
        if (male && v == 3) v = 1;
        if (male && v != 0 && rng() % 2 == 0) v += 3;
        code[i + static_cast<size_t>(k) * n] = v;
      }
    }
    CodeMatrix m{code.data(), n, total};
    WindowClasses wc;
    Workspace ws_a, ws_b;
    std::vector<int> cols;
    for (int w = 0; w < 60; ++w) {
      // the next window: extend, drop the last columns, or jump
      const int move = static_cast<int>(rng() % 4);
      if (cols.empty() || move == 0 || (move == 1 && static_cast<int>(cols.size()) < total)) {
        const int c = static_cast<int>(rng() % total);
        if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
      } else if (move == 2 && cols.size() > 1) {
        cols.resize(1 + rng() % (cols.size() - 1));
      } else {
        cols.assign(1, static_cast<int>(rng() % total));
      }
      if (cols.empty()) cols.push_back(0);
      Sample got, want;
      decode_window(m, cols.data(), static_cast<int>(cols.size()), wc, ws_a, got);
      decode(m, cols.data(), static_cast<int>(cols.size()), ws_b, want);
      ASSERT_EQ(got.geno.size(), want.geno.size()) << "trial " << trial << " window " << w;
      for (size_t g = 0; g < want.geno.size(); ++g) {
        EXPECT_EQ(got.geno[g].hom1, want.geno[g].hom1);
        EXPECT_EQ(got.geno[g].hom2, want.geno[g].hom2);
        EXPECT_EQ(got.geno[g].het, want.geno[g].het);
        EXPECT_EQ(got.geno[g].miss, want.geno[g].miss);
        EXPECT_EQ(got.geno[g].hap, want.geno[g].hap);
      }
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(got.of_person, want.of_person);
      EXPECT_EQ(got.copies, want.copies);
      EXPECT_EQ(got.person_ct, want.person_ct);
      EXPECT_EQ(got.snp_ct, want.snp_ct);
    }
  }
}

TEST(FullEmCodeMap, DirectAndHashedMapsAgreeWithAPlainMap) {
  std::mt19937_64 rng(3);
  for (int wide = 0; wide < 2; ++wide) {
    CodeIndex map(-1);
    map.configure(korvessa::genotable::low_mask(wide ? 64 : 16));
    std::map<Code, int> plain;
    for (int op = 0; op < 200000; ++op) {
      const Code c = wide ? (rng() & (rng() % 2 ? ~Code{0} : Code{0xffff})) : rng() & 0xffff;
      const int v = static_cast<int>(rng() % 5) - 1;  // -1 puts the default back
      if (rng() % 3) {
        ASSERT_EQ(map[c], plain.count(c) ? plain[c] : -1);
      } else {
        map.set(c, v);
        if (v < 0) plain.erase(c); else plain[c] = v;
      }
    }
    for (const auto& kv : plain) ASSERT_EQ(map[kv.first], kv.second);
    for (const auto& kv : plain) map.set(kv.first, -1);
    EXPECT_TRUE(map.is_clear());
  }
}

}  // namespace

namespace {

// Genotype codes (0..3, people in rows of a column-major matrix) of n
// people over L SNPs: each haplotype's allele copies the one before it
// with probability 0.4, else is drawn afresh; a call is missing with
// probability `missing`.
std::vector<int> simulated_codes(std::mt19937& rng, int n, int L, double missing) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> f(L);
  for (double& v : f) v = 0.1 + 0.4 * u(rng);
  std::vector<int> code(static_cast<size_t>(n) * L);
  for (int i = 0; i < n; ++i) {
    int h[2][64];
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < L; ++j)
        h[c][j] = j > 0 && u(rng) < 0.4 ? h[c][j - 1] : (u(rng) < f[j] ? 1 : 0);
    for (int j = 0; j < L; ++j) {
      int v = h[0][j] != h[1][j] ? 3 : h[0][j] ? 2 : 1;
      if (u(rng) < missing) v = 0;
      code[i + static_cast<size_t>(j) * n] = v;
    }
  }
  return code;
}

// The EM over all 2^L haplotypes written from the model: a person's
// probability sums p_a p_b over the ordered pairs that explain the calls.
// Runs from `p` until no frequency moves by 1e-11; returns the
// log-likelihood there.
double plain_em(const std::vector<int>& code, int n, int L, std::vector<double> p) {
  const uint32_t K = 1u << L;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> pairs(n);
  for (int i = 0; i < n; ++i) {
    std::vector<int> g(L);
    for (int j = 0; j < L; ++j) g[j] = code[i + static_cast<size_t>(j) * n];
    for (uint32_t a = 0; a < K; ++a)
      for (uint32_t b = 0; b < K; ++b)
        if (direct_compatible(g, a, b)) pairs[i].push_back({a, b});
  }
  double ll = 0;
  for (int it = 0; it < 200000; ++it) {
    std::vector<double> next(K, 0.0);
    ll = 0;
    for (int i = 0; i < n; ++i) {
      double total = 0;
      for (const auto& q : pairs[i]) total += p[q.first] * p[q.second];
      ll += std::log(total);
      for (const auto& q : pairs[i]) {
        const double w = p[q.first] * p[q.second] / total;
        next[q.first] += w;
        next[q.second] += w;
      }
    }
    double moved = 0;
    for (uint32_t h = 0; h < K; ++h) {
      next[h] /= 2.0 * n;
      moved = std::max(moved, std::abs(next[h] - p[h]));
    }
    p.swap(next);
    if (moved < 1e-11) break;
  }
  return ll;
}

Fit traced_fit(const std::vector<int>& code, int n, int L, int n_starts, uint64_t seed,
               int threads) {
  CodeMatrix m{code.data(), n, L};
  std::vector<int> cols(L);
  for (int k = 0; k < L; ++k) cols[k] = k;
  Workspace ws;
  Sample s;
  Fit fit;
  decode(m, cols.data(), L, ws, s);
  Options opt;
  opt.n_starts = n_starts;
  opt.seed = seed;
  opt.tol = 1e-9;
  opt.max_iter = 100000;
  opt.keep_trace = true;
  opt.threads = threads;
  fit_window(s, opt, ws, fit);
  return fit;
}

}  // namespace

// The fit reaches at least what the plain EM reaches from each of the
// fit's own starts and from the uniform start, and its log-likelihood is
// the model's at its frequencies.
TEST(FullEmFit, AtLeastThePlainEmFromTheSameStarts) {
  std::mt19937 rng(20);
  for (int round = 0; round < 8; ++round) {
    const int L = 2 + static_cast<int>(rng() % 4);
    const int n = std::vector<int>{15, 40, 80}[rng() % 3];
    const std::vector<int> code = simulated_codes(rng, n, L, 0.05);
    const Fit fit = traced_fit(code, n, L, 4, static_cast<uint64_t>(round + 1), 1);
    const std::vector<Code>& over = fit.start_code.empty() ? fit.code : fit.start_code;
    const uint32_t K = 1u << L;
    double best = plain_em(code, n, L, std::vector<double>(K, 1.0 / K));
    for (int k = 0; k < 4 && k < static_cast<int>(fit.starts.size()); ++k) {
      std::vector<double> p(K, 0.0);
      ASSERT_EQ(fit.starts[k].start.size(), over.size());
      for (size_t i = 0; i < over.size(); ++i) p[over[i]] = fit.starts[k].start[i];
      best = std::max(best, plain_em(code, n, L, p));
    }
    EXPECT_GE(fit.loglik, best - 1e-6) << "round " << round;
    std::vector<double> at(K, 0.0);
    for (size_t i = 0; i < fit.code.size(); ++i) at[fit.code[i]] = fit.freq[i];
    // one plain step from the fit's frequencies: its log-likelihood there
    double ll = 0;
    for (int i = 0; i < n; ++i) {
      std::vector<int> g(L);
      for (int j = 0; j < L; ++j) g[j] = code[i + static_cast<size_t>(j) * n];
      double total = 0;
      for (uint32_t a = 0; a < K; ++a)
        for (uint32_t b = 0; b < K; ++b)
          if (direct_compatible(g, a, b)) total += at[a] * at[b];
      ll += std::log(total);
    }
    EXPECT_NEAR(fit.loglik, ll, 1e-10 * std::abs(ll)) << "round " << round;
  }
}

// Between accepted points the accelerated EM never lowers the
// log-likelihood (a fit on every compatible pair may drop once, by little,
// where it prunes haplotypes carried with under a thousandth of a copy);
// each start's trace ends at its log-likelihood, and the trace is the same
// on any number of threads.
TEST(FullEmFit, TheTraceNeverDropsAndIsTheSameOnThreads) {
  std::mt19937 rng(3);
  struct Case { int L, n; double missing; };
  // the candidate search, and a fit over every compatible pair
  for (const Case c : {Case{6, 150, 0.03}, Case{12, 150, 0.03}, Case{6, 40, 0.1}}) {
    const int L = c.L, n = c.n;
    const std::vector<int> code = simulated_codes(rng, n, L, c.missing);
    const Fit fit = traced_fit(code, n, L, 3, 7, 1);
    ASSERT_FALSE(fit.starts.empty());
    for (const StartRun& run : fit.starts) {
      ASSERT_FALSE(run.trace.empty());
      int drops = 0;
      for (size_t q = 1; q < run.trace.size(); ++q) {
        const double step = run.trace[q] - run.trace[q - 1];
        if (step < 0) ++drops;
        EXPECT_GE(step, -1e-3);
      }
      EXPECT_LE(drops, 1);
      EXPECT_EQ(run.trace.back(), run.loglik);
    }
    EXPECT_EQ(fit.loglik, fit.starts[fit.best_start].loglik);
    const Fit threaded = traced_fit(code, n, L, 3, 7, 3);
    ASSERT_EQ(threaded.starts.size(), fit.starts.size());
    for (size_t k = 0; k < fit.starts.size(); ++k) {
      EXPECT_EQ(threaded.starts[k].trace, fit.starts[k].trace) << "start " << k;
      EXPECT_EQ(threaded.starts[k].start, fit.starts[k].start) << "start " << k;
    }
    EXPECT_EQ(threaded.freq, fit.freq);
  }
}
