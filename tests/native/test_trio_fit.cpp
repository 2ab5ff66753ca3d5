// The numbers of a fit beyond the entry's lines: permutations of the tally
// against tdtmax_haptdpnZR, and the fast draw of the permutations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "legacy/util_exports.h"
#include "trio_fixture.h"
#include "legacy/trio_exports.h"
#include "legacy/shim.h"
#include "trio/trio.h"
#include "util/rng.h"
#include "legacy/state.h"

using korvessa::trio::FitOptions;
using korvessa::trio::kEngineFit;
using korvessa::trio::TrioOutput;
using korvessa::trio::TrioRun;
using korvessa_test::TrioSample;

// The permutations' draws: leaps equal that many steps (also from the
// seeds above the moduli that InitRNG may give), and the fixed-point test
// at a leap decides as chance() < 0.5 after that many steps.
TEST(Rng, LeapsAndTheFixedPointHalfTest) {
  std::mt19937 pick(5);
  for (int start = 0; start < 20; ++start) {
    RNGState a{static_cast<int>(pick() % 32767), static_cast<int>(pick() % 32767),
               static_cast<int>(pick() % 32767)};
    if (start == 0) a = RNGState{0, 0, 0};  // stuck at 0: the sum is exactly 0
    // The first seed lies above its modulus and the other two equal theirs, so those two turn to 0
    // at the first step and only the first quotient is left.
    if (start == 1) a = RNGState{32766, 30307, 30323};
    const RNGState from = a;
    RNGState b = a;
    for (long k = 1; k <= 100000; ++k) {
      const double u = korvessa::chance(&b);
      // Leap and half test start from the untouched state each time, while b takes the k steps one
      // by one, so an error at one k cannot carry over to the next.
      const korvessa::RngLeap leap = korvessa::rng_leap(k);
      ASSERT_EQ(korvessa::leaped_below_half(korvessa::rng_fractions(from), leap.a1, leap.a2,
                                            leap.a3),
                u < 0.5)
          << start << " " << k;
      if (k <= 3 || k % 9973 == 0) {
        const RNGState c = korvessa::rng_leaped(from, leap);
        ASSERT_EQ(c.s1, b.s1) << k;
        ASSERT_EQ(c.s2, b.s2) << k;
        ASSERT_EQ(c.s3, b.s3) << k;
      }
    }
  }
}

namespace {
// A sample with every kind of family the draws must walk over: a
// contradiction first and in the middle, a family without children,
// children of status 0, 1 and 2, missing calls.
TrioSample mixed_sample(unsigned seed, int fam_ct, int snp_ct) {
  TrioSample s = korvessa_test::simulate_trios(seed, fam_ct, snp_ct, 3, 8, 0.08);
  TrioSample mixed;
  const std::string ones(static_cast<size_t>(snp_ct), '1'), twos(static_cast<size_t>(snp_ct), '2');
  // Both parents are homozygous for 1 and the child for 2, so no parental haplotypes explain the
  // family.
  auto contradiction = [&](const std::string& fid) {
    mixed.add(fid, "1", ones, 0);
    mixed.add(fid, "2", ones, 0);
    mixed.add(fid, "3", twos, 1);
  };
  contradiction("X");
  for (size_t i = 0; i < s.famid.size(); ++i) {
    // The middle row may fall inside a family. The loop first copies the rest of it, so that Y and
    // Z land between families and do not split one.
    if (i == s.famid.size() / 2) {
      while (i < s.famid.size() && s.famid[i] == s.famid[i - 1]) mixed.add(s.famid[i], s.pid[i], s.gtype[i], s.status[i]), ++i;
      contradiction("Y");
      mixed.add("Z", "1", ones, 0);
      mixed.add("Z", "2", ones, 0);
      if (i == s.famid.size()) break;
    }
    mixed.add(s.famid[i], s.pid[i], s.gtype[i], i % 7 == 3 ? 0 : s.status[i]);
  }
  return mixed;
}
}  // namespace

// Each permuted s equals tdtmax_haptdpnZR with permute on the fitted state
// for the same draws; the per-row counts equal a direct reading (trade the
// drawn children's statuses, tally, compare).
TEST(TrioFit, PermutationsEqualTdtmaxForTheSameDraws) {
  for (unsigned seed : {3u, 8u, 21u}) {
    for (int method = 0; method < 2; ++method) {
      TrioSample sample = mixed_sample(seed, 30, 4);
      korvessa::trio::TrioInput in = sample.input(0.03);
      // The fit, tdtmax_haptdpnZR and the direct reading each get their own copy of this state, so
      // all three walk through the same draws.
      const RNGState start{static_cast<int>(seed * 97), 777, 4321};
      RNGState rng = start;
      FitOptions opt;
      opt.method = method ? korvessa::trio::EmMethod::kFull : korvessa::trio::EmMethod::kClassic;
      opt.nperm = 40;
      opt.keep_perm = true;
      opt.rng = &rng;
      TrioOutput out;
      TrioRun run(kEngineFit, in);
      run.set_options(opt);
      run.run(out);
      korvessa::legacy::store(run);
      const korvessa::trio::TrioNumbers& num = out.numbers;
      ASSERT_EQ(num.perm_s.size(), 40u);
      // Family 0 is the contradiction X, and xsk must be 0 for it.
      ASSERT_EQ(xsk[0], 0);
      std::vector<int> sel = run.selected();
      const int n = static_cast<int>(sel.size());
      ASSERT_GT(n, 1);

      RNGState copy = start;
      std::vector<char> room(200, ' ');
      room.push_back('\0');
      std::vector<char*> lines(static_cast<size_t>(n) + 1, room.data());
      RNGState direct_rng = start;
      std::vector<long> s1_reached(static_cast<size_t>(n), 0), max_reached(static_cast<size_t>(n), 0);
      long s_reached = 0;
      for (int p = 0; p < 40; ++p) {
        int best = -1;
        const double s = tdtmax_haptdpnZR(&copy, nf, n, hc, sel.data(), &best, len, in.gtype, 1,
                                          lines.data());
        EXPECT_NEAR(num.perm_s[p], s, 1e-12 * std::fabs(s)) << seed << " " << method << " " << p;
        // Direct reading of the per-row statistics.
        std::vector<std::vector<int>> kept(static_cast<size_t>(nf));
        for (int f = 0; f < nf; ++f) {
          // The trades are made in fdat itself, so the statuses are saved here and put back after
          // the tally; otherwise the next permutation would start from traded ones.
          kept[f].assign(fdat[f].status, fdat[f].status + 12);
          for (int j = 0; j + 1 < fam[f].last; ++j) {
            int& st = fdat[f].status[j + 2];
            // The draw stands left of && so that each child uses one, whatever its status;
            // otherwise a child of status 0 would shift all later draws. 3 - st trades 1 and 2.
            if (korvessa::chance(&direct_rng) < 0.5 && (st == 1 || st == 2)) st = 3 - st;
          }
        }
        std::vector<double> T, N, S;
        korvessa::trio::TallyOptions plain;
        const double sd = run.tally(nf, n, hc, sel.data(), len - 1, plain, T, N, S);
        for (int f = 0; f < nf; ++f) std::copy(kept[f].begin(), kept[f].end(), fdat[f].status);
        EXPECT_NEAR(sd, s, 1e-12 * std::fabs(s));
        double top = 0;
        for (int i = 0; i < n; ++i) {
          s1_reached[i] += korvessa::trio::reaches(S[i], num.S[i]);
          top = std::max(top, S[i]);
        }
        // top must be complete before this loop: each fitted row is held against the largest
        // statistic of the permutation, where s1_reached uses the row's own.
        for (int i = 0; i < n; ++i) max_reached[i] += korvessa::trio::reaches(top, num.S[i]);
        s_reached += korvessa::trio::reaches(sd, num.s);
      }
      EXPECT_EQ(num.perm_s1_reached, s1_reached);
      EXPECT_EQ(num.perm_max_reached, max_reached);
      EXPECT_EQ(num.perm_s_reached, s_reached);
      // Equal end states show that the fit moved the caller's generator exactly as far as the 40
      // separate calls did.
      EXPECT_EQ(rng.s1, copy.s1);
      EXPECT_EQ(rng.s2, copy.s2);
      EXPECT_EQ(rng.s3, copy.s3);
    }
  }
}

// The phase cells are the numbers tdtpchi prints for each member.
TEST(TrioFit, PhaseCellsAreWhatTdtpchiPrints) {
  for (unsigned seed : {14u, 15u}) {
    TrioSample sample = korvessa_test::simulate_trios(seed, 25, 4, 3, 8, 0.08);
    korvessa::trio::TrioInput in = sample.input(0.04);
    FitOptions opt;
    opt.phase = true;
    TrioOutput out;
    TrioRun run(kEngineFit, in);
    run.set_options(opt);
    run.run(out);
    korvessa::legacy::store(run);
    std::vector<int> sel = run.selected();
    const int n = static_cast<int>(sel.size());
    // There is one row and column beyond the n selected ones; the expected text takes only the
    // corner (n, n) from them.
    const size_t side = static_cast<size_t>(n) + 1;
    std::vector<double> cells(side * side, 0.0);
    std::vector<double*> table(side);
    for (size_t i = 0; i < side; ++i) table[i] = cells.data() + i * side;
    std::vector<std::vector<char>> store(12, std::vector<char>(2000, ' '));
    std::vector<char*> lines;
    for (auto& b : store) {
      b.back() = '\0';
      lines.push_back(b.data());
    }
    int first_row = 0, checked = 0;
    for (int f = 0; f < nf; ++f) {
      // The two parents are followed by last - 1 children: last = 3 gives 4 members, and below 2
      // the parents stand alone.
      const int members = fam[f].last >= 2 ? fam[f].last + 1 : 2;
      if (xsk[f]) {
        // tdtpchi counts its lines in jjx, so starting from 0 puts the text of member m in
        // lines[m].
        jjx = 0;
        tdtpchi(f, hc, sel.data(), n, table.data(), in.gtype, lines.data());
        ASSERT_EQ(jjx, members);
        for (int m = 0; m < members; ++m) {
          const int row = m < 2 ? first_row + m : fam[f].child[m - 2];
          // A cell that the phase list does not hold stays 0 and is expected in print as 0.000.
          std::vector<double> mine(side * side, 0.0);
          for (const auto& c : out.numbers.phase)
            if (c.family == f && c.row == row) mine[static_cast<size_t>(c.i) * side + c.j] = c.probability;
          std::string expect;
          char buf[64];
          // The upper triangle is read row by row, then the corner: n = 2 gives (0,0), (0,1),
          // (1,1), (2,2). Text is compared, so agreement is to three decimals.
          for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) {
              std::snprintf(buf, sizeof buf, " %4.3f ", mine[static_cast<size_t>(i) * side + j]);
              expect += buf;
            }
          std::snprintf(buf, sizeof buf, " %4.3f ", mine[static_cast<size_t>(n) * side + n]);
          expect += buf;
          EXPECT_EQ(std::string(lines[m]), expect) << seed << " family " << f << " member " << m;
          ++checked;
        }
      }
      // Families with xsk 0 take up rows too, so this advance stands outside the if.
      first_row += members;
    }
    // Without this the test could pass with every family skipped.
    EXPECT_GT(checked, 50);
  }
}
