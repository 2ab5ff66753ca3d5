// The haptdpnZR engine's fast paths against direct readings, its parental
// states on hand-checked families, and clean failure of its allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "trio_fixture.h"
#include "legacy/trio_exports.h"
#include "legacy/shim.h"
#include "trio/trio.h"
#include "util/arrays.h"
#include "legacy/state.h"

using korvessa::trio::kEngineZR;
using korvessa::trio::TrioOutput;
using korvessa::trio::TrioRun;
using korvessa_test::TrioSample;

namespace {
using State = std::array<unsigned, 4>;

// Copies the states of family f out of the shared tables. Before the estimate the entries are
// haplotype codes. Afterwards they are indexes into hc, and as_codes turns them back into codes.
std::vector<State> states_of(int f, bool as_codes) {
  std::vector<State> v;
  for (int k = 0; k < nfstate[f]; ++k) {
    State s;
    for (int e = 0; e < 4; ++e)
      s[e] = as_codes ? static_cast<unsigned>(hc[fstate[f][k][e]]) : fstate[f][k][e];
    v.push_back(s);
  }
  return v;
}
}  // namespace

TEST(TrioStates, HandCheckedFamilies) {
  struct Case {
    std::vector<std::string> gtype;
    // Bit i of a code is the allele at SNP i, 0 for allele 1. Father 13 is thus the pair 0 and 2,
    // mother 31 the pair 0 and 1, and child 33 fits only 2 with 1, so each of the four ordered
    // combinations appears once.
    std::vector<State> want;
  };
  const std::vector<Case> cases = {
      {{"3", "3", "3"},
       {{0, 1, 0, 1},
        {0, 1, 0, 1},
        {0, 1, 1, 0},
        {0, 1, 1, 0},
        {1, 0, 0, 1},
        {1, 0, 0, 1},
        {1, 0, 1, 0},
        {1, 0, 1, 0}}},
      {{"3", "3", "3", "1"}, {{0, 1, 0, 1}, {0, 1, 1, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}}},
      {{"13", "31", "33"}, {{0, 2, 0, 1}, {0, 2, 1, 0}, {2, 0, 0, 1}, {2, 0, 1, 0}}},
      {{"33", "11", "30"}, {{0, 3, 0, 0}, {2, 1, 0, 0}, {1, 2, 0, 0}, {3, 0, 0, 0}}},
      {{"5", "3", "3"}, {}},
      {{"3", "3"}, {}},
  };
  // In the second case child 3 needs 0 with 1 and child 1 needs 0 with 0. Both must be met before
  // a state is listed, so each combination appears once instead of twice.
  for (const Case& c : cases) {
    TrioSample s;
    for (size_t i = 0; i < c.gtype.size(); ++i) s.add("1", std::to_string(i + 1), c.gtype[i], 1);
    auto in = s.input(0.1);
    TrioRun run(kEngineZR, in);
    TrioOutput out;
    run.read_families();
    // Stored after each step, so that the shared variables follow the run while the helpers read
    // from them.
    korvessa::legacy::store(run);
    run.list_pairs_and_states(out);
    korvessa::legacy::store(run);
    EXPECT_EQ(states_of(0, false), c.want) << c.gtype[0] << "/" << c.gtype[1];
    // A family that ends up with no states leaves one contradiction entry, and this includes the
    // family without a child.
    EXPECT_EQ(out.contradictions.size(), c.want.empty() ? 1u : 0u);
  }
  // A missing child agrees with all four transmissions of every combination.
  TrioSample s;
  s.add("1", "1", "3", 0);
  s.add("1", "2", "3", 0);
  s.add("1", "3", "0", 1);
  auto in = s.input(0.1);
  TrioRun run(kEngineZR, in);
  TrioOutput out;
  run.read_families();
  korvessa::legacy::store(run);
  run.list_pairs_and_states(out);
  korvessa::legacy::store(run);
  // Two father pairs times two mother pairs make four combinations, and four transmissions for
  // each make 16.
  EXPECT_EQ(nfstate[0], 16);
}

// The listing read straight from its description: every father pair with
// every mother pair, marks cleared per combination and after each append.
std::vector<State> direct_states(const famrec& fr, char** gtype, int snp_ct) {
  std::vector<State> out;
  // last runs one ahead of the number of children, and a family without children lists nothing.
  const int child_ct = fr.last - 1;
  if (child_ct < 1) return out;
  // Father pairs form the outer loop and mother pairs the inner one. The order matters, because
  // the lists are compared element by element.
  for (int s = 0; s < nstate[fr.father]; ++s)
    for (int r = 0; r < nstate[fr.mother]; ++r) {
      unsigned* fp = state[fr.father][s];
      unsigned* mp = state[fr.mother][r];
      // A parent with two equal haplotypes has one transmission, not two. Without this check its
      // states would be listed twice as often.
      std::vector<unsigned> F = {fp[0]}, M = {mp[0]};
      if (fp[1] != fp[0]) F.push_back(fp[1]);
      if (mp[1] != mp[0]) M.push_back(mp[1]);
      std::vector<bool> marks(static_cast<size_t>(child_ct), false);
      for (unsigned x : F)
        for (unsigned y : M) {
          // The genotype that x and y make together: 3 where the alleles differ, otherwise 1 or 2.
          // For x = 2 and y = 1 over two SNPs both positions differ, which gives 33.
          std::string w;
          for (int i = 0; i < snp_ct; ++i) {
            int a = (x >> i) & 1, b = (y >> i) & 1;
            w.push_back(a != b ? '3' : (a ? '2' : '1'));
          }
          for (int c = 0; c < child_ct; ++c) {
            const char* g = gtype[fr.child[c]];
            bool agree = true;
            for (int i = 0; i < snp_ct; ++i)
              agree &= g[i] == w[static_cast<size_t>(i)] || g[i] == '0';
            if (agree) marks[static_cast<size_t>(c)] = true;
          }
          // The marks add up over transmissions, so different children may be explained by
          // different ones. Clearing them after an append lets the same combination be listed
          // again once all children have been met anew.
          if (std::all_of(marks.begin(), marks.end(), [](bool m) { return m; })) {
            out.push_back({fp[0], fp[1], mp[0], mp[1]});
            std::fill(marks.begin(), marks.end(), false);
          }
        }
    }
  return out;
}

TEST(TrioStates, IndexedListingMatchesDirectWalk) {
  std::mt19937 rng(17);
  int compared = 0, with_states = 0;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    // Cycles through one to six SNPs as the seed goes up.
    int snp_ct = 1 + static_cast<int>(seed % 6);
    TrioSample s = korvessa_test::simulate_trios(seed, 10, snp_ct, 3, 6, seed % 4 == 0 ? 0.3 : 0.1);
    // Some children fully missing (no pivot call) and a few stray characters.
    for (size_t i = 0; i < s.gtype.size(); ++i) {
      if (rng() % 9 == 0) s.gtype[i] = std::string(static_cast<size_t>(snp_ct), '0');
      if (rng() % 40 == 0) s.gtype[i][0] = '7';
    }
    auto in = s.input(0.1);
    TrioRun run(kEngineZR, in);
    TrioOutput out;
    run.read_families();
    korvessa::legacy::store(run);
    // Pair lists only: list the states of every family both ways.
    state = new unsigned**[static_cast<size_t>(ng)];
    nstate = new int[static_cast<size_t>(ng)];
    std::vector<std::vector<unsigned>> pair_store(static_cast<size_t>(ng));
    std::vector<std::vector<unsigned*>> pair_rows(static_cast<size_t>(ng));
    for (int k = 0; k < ng; ++k) {
      size_t rows = static_cast<size_t>(korvessa::trio::pair_count(geno[k], snp_ct));
      // Two entries per pair and two more for a spare row, since the loop below also makes a
      // pointer for row number rows.
      pair_store[static_cast<size_t>(k)].assign(rows * 2 + 2, 0);
      for (size_t r = 0; r <= rows; ++r)
        pair_rows[static_cast<size_t>(k)].push_back(pair_store[static_cast<size_t>(k)].data() +
                                                    2 * r);
      // The row address is taken only after the last push_back, which could still have moved the
      // array of pointers.
      state[k] = pair_rows[static_cast<size_t>(k)].data();
      nstate[k] = 0;
      rechap_haptdpnZR(k, 0, snp_ct);
    }
    for (int f = 0; f < nf; ++f) {
      // Skips families with a very large number of combinations, which the direct walk would visit
      // one by one. The cast makes the product a long before it can exceed an int.
      if (static_cast<long>(nstate[fam[f].father]) * nstate[fam[f].mother] > 20000) continue;
      std::vector<State> fast;
      korvessa::trio::TrioState& legacy = korvessa::legacy::trio_instance();
      // Loads the pair tables just built here into the shared instance, so the indexed listing and
      // the direct walk read the same pairs. The genotypes are set on their own in the next step.
      korvessa::legacy::load(legacy);
      legacy.genotypes = in.genotypes;
      legacy.list_states(fam[f], [&](unsigned a, unsigned b, unsigned c, unsigned d) {
        fast.push_back({a, b, c, d});
      });
      ASSERT_EQ(fast, direct_states(fam[f], in.gtype, snp_ct))
          << "seed " << seed << " family " << f;
      ++compared;
      with_states += !fast.empty();
    }
    // Only the two outer arrays were made with new. The rows belong to the vectors above, which
    // free them.
    delete[] state;
    delete[] nstate;
    state = nullptr;
    nstate = nullptr;
  }
  // More than half of the families must have states, or the test would mostly compare empty lists.
  EXPECT_GT(with_states, compared / 2);
}

// find_or_append on the exported hc and nh, as the exported fill routines run it.
int find_or_append_on_globals(int code, int capacity) {
  korvessa::trio::TrioState& s = korvessa::legacy::trio_instance();
  // Load picks up any change made to hc and nh from outside, and store hands back the new count.
  // If the search throws, store is not reached and nh stays as it was.
  korvessa::legacy::load(s);
  const int h = s.find_or_append(code, capacity, "test");
  korvessa::legacy::store(s);
  return h;
}

TEST(TrioIndex, FindOrAppendMatchesLinearSearch) {
  // The table has more room than there are draws, so it cannot fill up during the first part of
  // the test.
  std::vector<int> table(40000, -1);
  hc = table.data();
  nh = 0;
  std::vector<int> ref;
  std::mt19937 rng(5);
  for (int draw = 0; draw < 20000; ++draw) {
    int code = static_cast<int>(rng() % 9000);
    // Every 97th draw adds a code straight to the table if it is new. A later search must find it
    // even though find_or_append did not put it there.
    if (draw % 97 == 0 && std::find(ref.begin(), ref.end(), code) == ref.end()) {
      hc[nh++] = code;  // appended behind the index's back, as a native caller may
      ref.push_back(code);
      continue;
    }
    auto it = std::find(ref.begin(), ref.end(), code);
    // For a new code this is the old size of ref, the position where it will be appended. It is
    // worked out before push_back, which may invalidate the iterator.
    int want = static_cast<int>(it - ref.begin());
    if (it == ref.end()) ref.push_back(code);
    ASSERT_EQ(find_or_append_on_globals(code, 40000), want) << draw;
  }
  EXPECT_EQ(nh, static_cast<int>(ref.size()));
  EXPECT_GT(nh, 4096);
  // A new table is indexed afresh; a full table refuses a new code.
  std::vector<int> small(3, -1);
  hc = small.data();
  nh = 0;
  for (int c : {7, 8, 9}) find_or_append_on_globals(c, 3);
  // A code already in the table is still found when the table is full. Only the new code 10 has
  // nowhere to go and throws.
  EXPECT_EQ(find_or_append_on_globals(8, 3), 1);
  EXPECT_THROW(find_or_append_on_globals(10, 3), korvessa::EngineError);
  // Both tables are local, so the index over them and the shared pointer are dropped before the
  // test ends.
  korvessa::legacy::trio_instance().release_code_index();
  hc = nullptr;
}

namespace {
// The EM read straight from its description: linear search for codes, the
// whole of haptmp cleared and added per family, probabilities recomputed at
// every comparison of the selection sort.
struct SlowEm {
  // Holds haplotype codes at first. run() replaces them with indexes into hc, so it can be called
  // only once on the same states.
  std::vector<std::vector<State>> st;
  std::vector<int> use;
  int nall = 0;
  std::vector<int> hc;
  std::vector<double> hap, hapnew;
  double L = 0;

  double prod(const std::vector<double>& p, const State& s) const {
    // The grouping is part of the test: floating-point multiplication depends on the order, and
    // the result must match to the last bit.
    return ((p[s[0]] * p[s[1]]) * p[s[2]]) * p[s[3]];
  }
  // Moves the states close to the best one to the front and returns how many there are. With a
  // best of 0.3, a state of 0.2999 is off by about 0.00033 and stays, while 0.1 ends the search.
  int selprob(size_t f, const std::vector<double>& p) {
    auto& v = st[f];
    int m = 0;
    double B = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      size_t c = i;
      // The strict comparison leaves the first of several equal states in place as the choice,
      // which fixes the order among ties.
      for (size_t q = i + 1; q < v.size(); ++q)
        if (prod(p, v[q]) > prod(p, v[c])) c = q;
      double pc = prod(p, v[c]);
      if (i == 0)
        B = pc;
      else if (std::fabs(B - pc) / B > 0.001)
        break;
      // A swap, not a shift, so the displaced state may end up far behind. Later sums follow the
      // state order, which makes this order matter for the last bits.
      std::swap(v[i], v[c]);
      ++m;
    }
    return m;
  }
  void run() {
    for (size_t f = 0; f < st.size(); ++f) {
      if (!use[f]) continue;
      for (State& s : st[f])
        for (unsigned& e : s) {
          auto it = std::find(hc.begin(), hc.end(), static_cast<int>(e));
          size_t h = static_cast<size_t>(it - hc.begin());
          if (it == hc.end()) {
            hc.push_back(static_cast<int>(e));
            hap.push_back(0.0);
          }
          // Each of the four entries adds 1 / states, so a family adds 4 in total however many
          // states it has.
          hap[h] += 1.0 / static_cast<double>(st[f].size());
          e = static_cast<unsigned>(h);
        }
    }
    const size_t nh = hc.size();
    for (double& h : hap) h /= nall;
    std::vector<int> mst(st.size(), 0);
    for (size_t f = 0; f < st.size(); ++f)
      if (use[f]) mst[f] = selprob(f, hap);
    hapnew.assign(nh, 0.0);
    for (size_t f = 0; f < st.size(); ++f)
      if (use[f] && mst[f] > 0)
        for (int k = 0; k < mst[f]; ++k)
          for (unsigned e : st[f][static_cast<size_t>(k)]) hapnew[e] += 1.0 / mst[f];
    int z = 0;
    for (double h : hapnew) z += h == 0.0;
    // Haplotypes without a top state share 0.0001 and the others are scaled by 0.9999. With four
    // such haplotypes each gets 0.000025. A plain zero would make the product of every state that
    // contains it zero for good.
    for (double& h : hapnew) h = h == 0.0 ? 0.0001 / z : (h / nall) * 0.9999;
    for (;;) {
      bool moving = false;
      // Compares the last two sets of frequencies before hap is overwritten. The loop ends only
      // after the pass is complete, so one more full pass runs once the changes are small.
      for (size_t h = 0; h < nh; ++h) moving |= std::fabs(hap[h] - hapnew[h]) > 0.001;
      hap = hapnew;
      for (size_t f = 0; f < st.size(); ++f)
        if (use[f]) selprob(f, hap);
      hapnew.assign(nh, 0.0);
      L = 0;
      for (size_t f = 0; f < st.size(); ++f) {
        if (!use[f]) continue;
        // A family's weights are collected apart, because they can be divided by their sum p only
        // when that is known.
        std::vector<double> tmp(nh, 0.0);
        double p = 0;
        for (const State& s : st[f]) {
          double q = prod(hap, s);
          p += q;
          for (unsigned e : s) tmp[e] += q;
        }
        if (p > 0)
          for (size_t j = 0; j < nh; ++j) hapnew[j] += tmp[j] / p;
        // A family with no probability adds a fixed 10000 to L instead of a logarithm of 0, and it
        // adds nothing to the new frequencies.
        if (p <= 0)
          L += 10000;
        else
          L -= std::log(p);
      }
      for (double& h : hapnew) h /= nall;
      if (!moving) break;
    }
  }
};
}  // namespace

TEST(TrioEm, MatchesSlowReadingBitForBit) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TrioSample s = korvessa_test::simulate_trios(seed, 200, 12, 3, 80, 0.06);
    auto in = s.input(0.01);
    TrioRun run(kEngineZR, in);
    TrioOutput out;
    run.read_families();
    korvessa::legacy::store(run);
    run.list_pairs_and_states(out);
    korvessa::legacy::store(run);
    SlowEm slow;
    slow.nall = nall;
    for (int f = 0; f < nf; ++f) {
      // Must be copied before estimate(), which replaces the codes with indexes in the run's
      // tables.
      slow.st.push_back(states_of(f, false));  // still codes at this point
      slow.use.push_back(xsk[f]);
    }
    run.estimate();
    korvessa::legacy::store(run);
    slow.run();
    ASSERT_EQ(nh, static_cast<int>(slow.hc.size()));
    if (seed == 1) EXPECT_GT(nh, 1024) << "the sample should outgrow the first index size";
    for (int h = 0; h < nh; ++h) {
      ASSERT_EQ(hc[h], slow.hc[static_cast<size_t>(h)]);
      ASSERT_EQ(std::memcmp(&hapnew[h], &slow.hapnew[static_cast<size_t>(h)], sizeof(double)), 0)
          << "haplotype " << h;
    }
    // By now both sides hold indexes, so this checks the numbering as well as the order the
    // sorting left behind.
    for (int f = 0; f < nf; ++f) ASSERT_EQ(states_of(f, false), slow.st[static_cast<size_t>(f)]);
    double L = run.likelihood();
    EXPECT_EQ(std::memcmp(&L, &slow.L, sizeof L), 0);
  }
}

TEST(TrioEm, SelprobSelectsStatesWithinARelativeThousandth) {
  // Entry 0 is 1.0 and fills three places of each state, so the probability of state k is simply
  // entry k + 1.
  std::vector<double> freq = {1.0, 0.1, 0.3, 0.3, 0.2999, 0.05};
  unsigned rows[5][4];
  unsigned* row_ptr[6];
  for (int k = 0; k < 5; ++k) {
    rows[k][0] = static_cast<unsigned>(k + 1);
    rows[k][1] = rows[k][2] = rows[k][3] = 0;
    row_ptr[k] = rows[k];
  }
  row_ptr[5] = nullptr;
  unsigned** tables[1] = {row_ptr};
  int counts[1] = {5}, tops[1] = {0};
  double best[1] = {0};
  hap = freq.data();
  fstate = tables;
  nfstate = counts;
  mstate = tops;
  max_prob = best;
  selprob_haptdpnZR(0);
  // The best is 0.3, found twice, and 0.2999 is within a thousandth of it. The next value, 0.1, is
  // not, so three states are selected.
  EXPECT_EQ(tops[0], 3);
  EXPECT_EQ(best[0], 0.3);
  std::vector<unsigned> order;
  for (auto& r : rows) order.push_back(r[0] - 1);
  // State 0 trades places with 1, then with 2, then with 3, and so ends up fourth.
  EXPECT_EQ(order, (std::vector<unsigned>{1, 2, 3, 0, 4}));
  hap = nullptr;
  fstate = nullptr;
  nfstate = mstate = nullptr;
  max_prob = nullptr;
}

// selprob against the selection sort read straight from its description,
// on lists with many ties, near-ties (within and just outside 0.001), zeros
// and, now and then, a NaN.
TEST(TrioEm, SelprobMatchesDirectSelectionSortWithTies) {
  std::mt19937 rng(2024);
  // Against a best of 0.5, the value 0.4996 is off by 0.0008 and is selected, while 0.4994 is off
  // by 0.0012 and is not.
  const double kValues[] = {0.5, 0.5, 0.4996, 0.4994, 0.3, 0.3, 0.1, 0.0, 1e-300};
  for (int trial = 0; trial < 400; ++trial) {
    const int n = 1 + static_cast<int>(rng() % (trial < 200 ? 12 : 300));
    // hap[0] = 1; state k is (k + 1, 0, 0, 0), so its probability is hap[k + 1].
    std::vector<double> freq(static_cast<size_t>(n) + 1, 1.0);
    const bool with_nan = trial % 17 == 5;
    for (int k = 0; k < n; ++k) freq[static_cast<size_t>(k) + 1] = kValues[rng() % 9];
    // With all probabilities 0 the relative difference is 0 / 0, a NaN, which is not greater than
    // 0.001. All n states are therefore selected.
    if (trial % 29 == 3)
      for (int k = 0; k < n; ++k) freq[static_cast<size_t>(k) + 1] = 0.0;
    // Comparisons with a NaN are false, so a NaN in first place keeps it and no other state ever
    // ends the selection.
    if (with_nan) freq[1 + rng() % static_cast<unsigned>(n)] = std::nan("");
    std::vector<std::array<unsigned, 4>> rows(static_cast<size_t>(n));
    std::vector<unsigned*> row_ptr(static_cast<size_t>(n) + 1, nullptr);
    for (int k = 0; k < n; ++k) {
      rows[k] = {static_cast<unsigned>(k + 1), 0, 0, 0};
      row_ptr[k] = rows[k].data();
    }
    // Direct reading on a copy.
    std::vector<unsigned> want(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) want[k] = static_cast<unsigned>(k + 1);
    int want_m = 0;
    double want_B = 0;
    for (int i = 0; i < n; ++i) {
      int c = i;
      for (int q = i + 1; q < n; ++q)
        if (freq[want[q]] > freq[want[c]]) c = q;
      const double pc = freq[want[c]];
      if (i == 0)
        want_B = pc;
      else if (std::fabs(want_B - pc) / want_B > 0.001)
        break;
      std::swap(want[i], want[c]);
      ++want_m;
    }
    unsigned** tables[1] = {row_ptr.data()};
    // Starts from -1 so that a result the routine failed to write cannot pass for a real one.
    int counts[1] = {n}, tops[1] = {-1};
    double best[1] = {-1};
    hap = freq.data();
    fstate = tables;
    nfstate = counts;
    mstate = tops;
    max_prob = best;
    selprob_haptdpnZR(0);
    std::vector<unsigned> got(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) got[k] = rows[k][0];
    EXPECT_EQ(tops[0], want_m) << trial;
    // Compared as bytes, because the best value may be a NaN, which is not equal to itself.
    EXPECT_EQ(std::memcmp(&best[0], &want_B, sizeof want_B), 0) << trial;
    EXPECT_EQ(got, want) << trial;
  }
  hap = nullptr;
  fstate = nullptr;
  nfstate = mstate = nullptr;
  max_prob = nullptr;
}

TEST(TrioRun, EveryAllocationFailureIsAnErrorAndLeavesNothing) {
  TrioSample s = korvessa_test::simulate_trios(9, 4, 4, 2, 6, 0.05);
  int failures = 0;
  // Lets the allocation failure come one step later in each round, until a run gets through
  // without one. The bound of 1000 only keeps the loop finite.
  for (long n = 0; n < 1000; ++n) {
    auto in = s.input(0.05);
    korvessa::ErrorText err;
    err.clear();
    TrioOutput out;
    // Switched on after the input and the output are set up, so the failure falls inside the
    // guarded part.
    korvessa::testing::fail_allocation_after(n);
    bool ok = korvessa::guarded("haptdpnZR", err, [&] {
      TrioRun run(kEngineZR, in);
      run.run(out);
      korvessa::legacy::publish_scalars(run);  // as the entry leaves them
    });
    // Switched off before the checks, which may allocate memory themselves.
    korvessa::testing::fail_allocation_after(-1);
    EXPECT_EQ(hc, nullptr);
    EXPECT_EQ(hap, nullptr);
    EXPECT_EQ(fstate, nullptr);
    EXPECT_EQ(pep, nullptr);
    EXPECT_EQ(fam, nullptr);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(geno, nullptr);
    // Leaves the loop only after the pointer checks, so a successful run must also leave the
    // shared pointers null.
    if (ok) break;
    ++failures;
    EXPECT_NE(std::strstr(err.text, "not enough memory"), nullptr) << err.text;
  }
  // Makes sure that the loop met a good number of failure points and did not succeed almost at
  // once.
  EXPECT_GT(failures, 10);
}

// One SNP, both parents heterozygous and the child missing: sixteen states
// of configuration probability 0.25.  Keeping only the first c of them shows
// the tie rule: up to nine states count as tied (lead 0.25), the tenth sets
// the runner-up (lead 0).
TEST(TrioReport, NineStatesTieTheTenthSetsTheRunnerUp) {
  TrioSample s;
  s.add("1", "1", "3", 0);
  s.add("1", "2", "3", 0);
  s.add("1", "3", "0", 1);
  for (int c : {1, 8, 9, 10, 16}) {
    auto in = s.input(0.1);
    TrioRun run(kEngineZR, in);
    TrioOutput out;
    run.read_families();
    korvessa::legacy::store(run);
    run.list_pairs_and_states(out);
    korvessa::legacy::store(run);
    run.estimate();
    korvessa::legacy::store(run);
    run.select(out);
    korvessa::legacy::store(run);
    ASSERT_EQ(nfstate[0], 16);
    // Cuts the list through the shared pointer. This reaches the run only because the pointer
    // refers to the run's own array and not to a copy.
    nfstate[0] = c;
    run.report_families(out);
    korvessa::legacy::store(run);
    ASSERT_EQ(out.families.size(), 3u);
    // P is the best probability and D its lead over the runner-up. Up to nine equal states have no
    // runner-up, so D equals P at 0.25. With ten or more it is 0.25 - 0.25 = 0.
    const char* lead = c <= 9 ? "P>> 0.2500000 D>> 0.2500000" : "P>> 0.2500000 D>> 0.0000000";
    EXPECT_NE(out.families[0].find(lead), std::string::npos) << c << ": " << out.families[0];
  }
}
