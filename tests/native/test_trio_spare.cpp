// The spare routines of both trio engines and the `_haptdpp` twins, on
// shared state built the way the entries build it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/util_exports.h"
#include "legacy/haptdpn.h"
#include "trio_fixture.h"
#include "legacy/trio_exports.h"
#include "legacy/shim.h"
#include "trio/trio.h"
#include "util/rng.h"
#include "legacy/state.h"

using korvessa::trio::kEngineHaptdpp;
using korvessa::trio::kEngineZR;
using korvessa::trio::TrioOutput;
using korvessa::trio::TrioRun;
using korvessa_test::TrioSample;

namespace {
// The entry's steps up to the state probabilities; the shared state stays
// alive while the fixture lives.
struct Prepared {
  // The members are destroyed in reverse order of declaration, so the run goes before the input
  // and sample it was built from. Keep sample and in above run.
  TrioSample sample;
  korvessa::trio::TrioInput in{};
  std::unique_ptr<TrioRun> run;
  TrioOutput out;
  std::vector<int> sel;

  // The input is taken from the member sample, since the argument has been moved from by then.
  // With all_steps false the fixture stops after the listing: states still hold haplotype codes,
  // sel stays empty and n() is 0.
  Prepared(TrioSample s, double threshold, bool all_steps = true) : sample(std::move(s)) {
    in = sample.input(threshold);
    run = std::make_unique<TrioRun>(kEngineZR, in);
    run->read_families();
    run->list_pairs_and_states(out);
    korvessa::legacy::store(*run);  // the exported routines work on what it built
    if (!all_steps) return;
    run->estimate();
    run->select(out);
    run->report_families(out);
    run->state_probabilities();
    sel = run->selected();
    // Stored a second time because the steps since the first store changed what the run holds.
    // Without it the exported routines would work from the picture taken right after the listing.
    korvessa::legacy::store(*run);
  }
  int n() const { return static_cast<int>(sel.size()); }
  char** gtype() { return in.gtype; }
};

// Builds one family "1" whose members are numbered from 1 in the order of g. The default status
// has three entries, so a longer g needs a status vector of its own, at least as long.
TrioSample trio(std::vector<std::string> g, std::vector<int> status = {0, 0, 1}) {
  TrioSample s;
  for (size_t i = 0; i < g.size(); ++i) s.add("1", std::to_string(i + 1), g[i], status[i]);
  return s;
}

// Output elements of `room` blanks, as a .C caller passes them.
struct Lines {
  std::vector<std::vector<char>> store;
  std::vector<char*> ptr;
  Lines(size_t n, size_t room = 200) {
    for (size_t i = 0; i < n; ++i) {
      store.emplace_back(room, ' ');
      // The terminator comes after the blanks, so an element reads as a string of exactly room
      // blanks until something is written to it. The tests use this to tell an untouched line from
      // a written one.
      store.back().push_back('\0');
    }
    // The pointers refer to the buffers in store, so a buffer must not be resized later. A copied
    // Lines would still point into the buffers of the one it was copied from.
    for (auto& b : store) ptr.push_back(b.data());
  }
  std::vector<std::string> text(size_t n) const {
    return std::vector<std::string>(ptr.begin(), ptr.begin() + static_cast<long>(n));
  }
};

// Counts children from the last field of each family, which runs one ahead of the child count:
// last 3 means two children. Families with last 0 or 1 add nothing, so the sum cannot be pulled
// down by a childless family.
int children_in_families() {
  int ct = 0;
  for (int f = 0; f < nf; ++f)
    if (fam[f].last > 1) ct += fam[f].last - 1;
  return ct;
}

// Compares representations, which is stricter than ==: 0.0 and -0.0 differ. The tests use it where
// both sides must do the same floating-point operations in the same order.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

TEST(TrioSpare, UnpermutedTdtmaxIsTdtstat) {
  for (unsigned seed : {4u, 5u}) {
    Prepared p(korvessa_test::simulate_trios(seed, 40, 6, 3, 12, 0.05), 0.02);
    // One line for each selected haplotype and one more, hence n + 1 elements.
    Lines a(p.n() + 1), b(p.n() + 1);
    int best_a = -1, best_b = -1;
    double sa = tdtstat(nf, p.n(), hc, p.sel.data(), &best_a, len, p.gtype(), a.ptr.data());
    RNGState rng{1, 2, 3};
    double sb = tdtmax_haptdpnZR(&rng, nf, p.n(), hc, p.sel.data(), &best_b, len, p.gtype(), 0,
                                 b.ptr.data());
    EXPECT_TRUE(same_bits(sa, sb));
    EXPECT_EQ(best_a, best_b);
    EXPECT_EQ(a.text(p.n() + 1), b.text(p.n() + 1));
    // Two calls have each written n + 1 lines by now, so this value also shows that the line
    // counter starts over with a call instead of adding up.
    EXPECT_EQ(jjx, p.n() + 1);
    EXPECT_EQ(rng.s1, 1);  // no draw without permute
    // The entry's own table lines are the same.
    TrioOutput out;
    p.run->transmissions(out);
    EXPECT_EQ(a.text(p.n() + 1), out.transmissions);
  }
}

// Checks the permuted path from three sides: the swap counters, the generator's state after the
// call, and the output arguments, which must stay as they were.
TEST(TrioSpare, PermutationDrawsOncePerChild) {
  Prepared p(korvessa_test::simulate_trios(6, 30, 5, 3, 10, 0.05), 0.02);
  const int kids = children_in_families();
  Lines lines(p.n() + 1);
  // The value -7 is no possible index, so finding it again in best_p after the permuted call
  // proves that the index was not written.
  int best = -7;
  double s0 = tdtstat(nf, p.n(), hc, p.sel.data(), &best, len, p.gtype(), lines.ptr.data());

  // The copy starts from the same state, so it can replay the draws on its own later.
  RNGState rng{123, 4567, 8901}, copy = rng;
  // These shared counters add up over calls, itn for swapped children and itp for the others, so
  // they are cleared before a call whose counts are checked.
  itp = itn = 0;
  Lines untouched(p.n() + 1);
  int best_p = -7;
  tdtmax_haptdpnZR(&rng, nf, p.n(), hc, p.sel.data(), &best_p, len, p.gtype(), 1,
                   untouched.ptr.data());
  EXPECT_EQ(itp + itn, kids);
  // Both counters above zero means the sample went through both outcomes of the draw.
  EXPECT_GT(itn, 0);
  EXPECT_GT(itp, 0);
  // Advances the copy by one draw per child. Equal states afterwards mean that the routine used
  // that number of draws, no more and no fewer.
  for (int i = 0; i < kids; ++i) Chance(&copy);
  EXPECT_EQ(rng.s1, copy.s1);
  EXPECT_EQ(rng.s2, copy.s2);
  EXPECT_EQ(rng.s3, copy.s3);
  EXPECT_EQ(best_p, -7);
  EXPECT_EQ(untouched.text(1)[0], std::string(200, ' '));

  // A generator stuck at 0 swaps every child: S is symmetric in tr and ntr.
  RNGState zero{0, 0, 0};
  itp = itn = 0;
  double s_all = tdtmax_haptdpnZR(&zero, nf, p.n(), hc, p.sel.data(), &best_p, len, p.gtype(), 1,
                                  untouched.ptr.data());
  // Swapping all children trades the two tallies of each haplotype as a whole, so even the last
  // bit of the sum has to stay the same.
  EXPECT_TRUE(same_bits(s_all, s0));
  EXPECT_EQ(itn, kids);
  EXPECT_EQ(itp, 0);
}

// The permuted tally read straight from its description: one draw per
// child of every family with children, in order, also for a family without
// states; a draw below 0.5 trades the child's statuses 1 and 2.  Trading
// the statuses in fdat and running tdtstat must give the same numbers.
TEST(TrioSpare, PermutationDrawsMatchDirectReading) {
  TrioSample s = korvessa_test::simulate_trios(11, 25, 5, 3, 10, 0.05);
  TrioSample mixed;
  // A family whose child contradicts its parents (no states), first and in
  // the middle, and a family without children.
  auto add_contradiction = [&](const std::string& fid) {
    mixed.add(fid, "1", "11111", 0);
    mixed.add(fid, "2", "11111", 0);
    // The two children carry statuses 1 and 2, so a trade would change both of them if the family
    // counted. Having no states, the family must still use up two draws.
    mixed.add(fid, "3", "22222", 1);
    mixed.add(fid, "4", "11111", 2);
  };
  add_contradiction("X");
  bool inserted = false;
  for (size_t i = 0; i < s.famid.size(); ++i) {
    // Inserts only where the family id changes, so that no simulated family is split in two. The
    // position test comes first, which keeps i - 1 from being read at the first row.
    if (!inserted && i >= s.famid.size() / 2 && s.famid[i] != s.famid[i - 1]) {
      inserted = true;
      add_contradiction("Y");
      mixed.add("Z", "1", "11111", 0);
      mixed.add("Z", "2", "11111", 0);
    }
    mixed.add(s.famid[i], s.pid[i], s.gtype[i], s.status[i]);
  }
  ASSERT_TRUE(inserted);
  Prepared p(mixed, 0.02);
  // Confirms that family X really was left without states. Otherwise the draws for such a family
  // would not be tested.
  ASSERT_EQ(xsk[0], 0);
  for (unsigned seed : {1u, 77u, 4242u}) {
    RNGState rng{static_cast<int>(seed), 12345, 23456}, copy = rng;
    itp = itn = 0;
    Lines unused(p.n() + 1);
    int best = -7;
    const double permuted = tdtmax_haptdpnZR(&rng, nf, p.n(), hc, p.sel.data(), &best, len,
                                             p.gtype(), 1, unused.ptr.data());
    // Direct reading.
    std::vector<std::vector<int>> kept(static_cast<size_t>(nf));
    int swapped = 0, plain = 0;
    for (int f = 0; f < nf; ++f) {
      // Keeps the first twelve status entries so that the trade can be undone after the direct
      // reading.
      kept[f].assign(fdat[f].status, fdat[f].status + 12);
      for (int j = 0; j + 1 < fam[f].last; ++j) {
        // Child j has its status at j + 2. The loop leaves entries 0 and 1 alone.
        int& st = fdat[f].status[j + 2];
        // The draw is made before the status is looked at, so a child with status 0 uses one as
        // well and counts as swapped. Drawing only for statuses 1 and 2 would shift the draws of
        // all later children.
        if (Chance(&copy) < 0.5) {
          ++swapped;
          // 3 - st turns 1 into 2 and 2 into 1. The guard keeps a status of 0 from becoming 3.
          if (st == 1 || st == 2) st = 3 - st;
        } else {
          ++plain;
        }
      }
    }
    Lines lines(p.n() + 1);
    int best_direct = -1;
    const double direct =
        tdtstat(nf, p.n(), hc, p.sel.data(), &best_direct, len, p.gtype(), lines.ptr.data());
    // Puts the statuses back before the next seed, whose permuted call would otherwise start from
    // statuses already traded.
    for (int f = 0; f < nf; ++f) std::copy(kept[f].begin(), kept[f].end(), fdat[f].status);
    EXPECT_TRUE(same_bits(permuted, direct)) << seed;
    EXPECT_EQ(itn, swapped);
    EXPECT_EQ(itp, plain);
    EXPECT_EQ(rng.s1, copy.s1);
    EXPECT_EQ(rng.s2, copy.s2);
    EXPECT_EQ(rng.s3, copy.s3);
    EXPECT_EQ(best, -7);
  }
}

TEST(TrioSpare, TdtmaxHaptdppAndTheExchangeFlag) {
  Prepared p(korvessa_test::simulate_trios(8, 30, 5, 2, 10, 0.05), 0.02);
  Lines lines(p.n() + 1);
  int best = -1;
  double s0 = tdtstat(nf, p.n(), hc, p.sel.data(), &best, len, p.gtype(), lines.ptr.data());
  int bidx = -1;
  // The old text shows that the call replaces the string rather than adding to it, since the
  // result must equal the haplotype text alone.
  char hapstr[64] = "junk";
  double s1 = tdtmax_haptdpp(nf, p.n(), hc, p.sel.data(), &bidx, hapstr, len, p.gtype(), 0);
  EXPECT_TRUE(same_bits(s0, s1));
  EXPECT_EQ(bidx, best);
  std::string want;
  korvessa::append_alleles(want, static_cast<unsigned>(hc[best]), Loci);
  EXPECT_EQ(std::string(hapstr), want);
  // With the exchange flag set the total is unchanged, while the index and the text must come back
  // exactly as they went in.
  int keep = 3;
  char kept[64] = "kept";
  double s2 = tdtmax_haptdpp(nf, p.n(), hc, p.sel.data(), &keep, kept, len, p.gtype(), 1);
  EXPECT_TRUE(same_bits(s0, s2));
  EXPECT_EQ(keep, 3);
  EXPECT_STREQ(kept, "kept");
  // Nothing selected: total 0, the caller's index still rendered.
  int left = 0;
  // With no haplotypes selected the index is not updated, so the text is that of hc[0], the entry
  // that left already pointed to.
  EXPECT_EQ(tdtmax_haptdpp(nf, 0, hc, p.sel.data(), &left, hapstr, len, p.gtype(), 0), 0.0);
  want.clear();
  korvessa::append_alleles(want, static_cast<unsigned>(hc[0]), Loci);
  EXPECT_EQ(std::string(hapstr), want);
}

TEST(TrioSpare, PairProbabilityLines) {
  struct Case {
    std::string child;
    std::vector<std::string> want;
  };
  // One SNP, both parents heterozygous, both haplotypes selected: cells
  // (0,0) (0,1) (1,1), then the cell of unselected pairs.
  const std::vector<Case> cases = {
      {"3",
       {" 0.000  1.000  0.000  0.000 ", " 0.000  1.000  0.000  0.000 ",
        " 0.000  1.000  0.000  0.000 "}},
      {"0",
       {" 0.000  1.000  0.000  0.000 ", " 0.000  1.000  0.000  0.000 ",
        " 0.250  0.500  0.250  0.000 "}},
  };
  // A missing child gets either haplotype from each parent with equal chance. Of the four outcomes
  // one is (0,0), two are (0,1) and one is (1,1), which gives 0.250, 0.500 and 0.250.
  for (const Case& c : cases) {
    Prepared p(trio({"3", "3", c.child}), 0.1);
    ASSERT_EQ(p.n(), 2);
    // Filled with 7.0 so that a cell the routine failed to clear would show up in the printed
    // numbers.
    std::vector<double> cells(9, 7.0);
    double* rows[4] = {&cells[0], &cells[3], &cells[6], nullptr};
    Lines lines(3);
    // The shared line counter is set to 0 here, so the 3 expected afterwards is the number of
    // lines for this one family, one per member.
    jjx = 0;
    tdtpchi(0, hc, p.sel.data(), p.n(), rows, p.gtype(), lines.ptr.data());
    EXPECT_EQ(lines.text(3), c.want) << c.child;
    EXPECT_EQ(jjx, 3);
  }
}

TEST(TrioSpare, PairWeightCells) {
  int codes[3] = {5, 9, 7};
  int sel[3] = {0, 1, 2};
  struct Case {
    unsigned x, y;
    int row, col;
  };
  // The pair is unordered: 5,9 and 9,5 both land in cell (0,1). Code 3 is not selected, and one
  // such code is enough to send the pair to the last cell, (3,3).
  const std::vector<Case> cases = {{5, 9, 0, 1}, {9, 5, 0, 1}, {5, 5, 0, 0}, {7, 5, 0, 2},
                                   {9, 7, 1, 2}, {5, 3, 3, 3}, {3, 9, 3, 3}};
  // The expected 0.875 is 0.75 from pairprob, which is given entry 1, plus 0.25 / 2 from prom,
  // which is given entry 0 and the divisor 2. These values are exact in binary, so plain equality
  // works.
  double pep_row[2] = {0.25, 0.75};
  double* pep_rows[1] = {pep_row};
  pep = pep_rows;
  for (const Case& c : cases) {
    std::vector<double> cells(16, 0.0);
    double* rows[5] = {&cells[0], &cells[4], &cells[8], &cells[12], nullptr};
    pairprob(c.x, c.y, 0, 1, codes, sel, 3, rows);
    prom(c.x, c.y, 0, 0, codes, sel, 3, 2, rows);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(rows[i][j], i == c.row && j == c.col ? 0.875 : 0.0) << c.x << "," << c.y;
  }
  // The shared pointer was aimed at arrays local to this test, so it is cleared before they go out
  // of scope.
  pep = nullptr;
}

TEST(TrioSpare, ChildTransmissionsAndTheirText) {
  // Father 13 (11, 12), mother 31 (11, 21), child 01: the two agreeing
  // transmissions share the father's 11, so the second alternative is not
  // the complement of the first.  One run at a time: a run frees the
  // tables the shared variables point at.
  {
    Prepared p(trio({"13", "31", "01"}), 0.01);
    for (auto print_child : {printChild, printChild_haptdpp}) {
      // The text starts with a prefix because the routine appends. The first "> " in the expected
      // string is this prefix.
      char text[128] = "> ";
      print_child(0, 0, 0, p.gtype(), 1, text);
      EXPECT_STREQ(text, "> 11 <> 11 >> 11 <> 21");
      const transrec& t = fdat[0].trans[0];
      EXPECT_EQ(fdat[0].ntrans[0], 2);
      EXPECT_EQ(t.tf[0], 0u);
      EXPECT_EQ(t.tf[1], 0u);
      // The child's second SNP is 1, which the father can only meet with 11, so tf is 0 both
      // times. The first SNP is missing, so the mother may give 11 or 21, and tm goes from 0 to 1.
      EXPECT_EQ(t.tm[0], 0u);
      EXPECT_EQ(t.tm[1], 1u);
      char none[8] = "";
      // With the print flag at 0 the text must stay empty.
      print_child(0, 0, 0, p.gtype(), 0, none);
      EXPECT_STREQ(none, "");
    }
    // The count is cleared first, so the 2 that follows must come from this direct call and not
    // from the printing above.
    fdat[0].ntrans[0] = 0;
    trchild(0, 0, 0, p.gtype());
    EXPECT_EQ(fdat[0].ntrans[0], 2);
  }
  // The one-SNP trio: the single rule, one transmission.
  Prepared q(trio({"3", "3", "3"}), 0.1);
  char text[64] = "";
  printChild(0, 0, 0, q.gtype(), 1, text);
  EXPECT_STREQ(text, "1 <> 2");
  // Father 1 with mother 2 and father 2 with mother 1 both agree with this child, yet only the
  // first is kept for one SNP.
  EXPECT_EQ(fdat[0].ntrans[0], 1);
}

TEST(TrioSpare, EmRoutinesOfBothEnginesAgree) {
  // Run each engine's exported routines on the same freshly listed states.
  struct Result {
    std::vector<int> hc_codes;
    std::vector<double> hap, prob;
    std::vector<unsigned> states;
    std::vector<int> top;
    double L = 0;
  };
  auto run_with = [](bool twin) {
    // The listing alone is prepared, because hapcount must meet states that still hold codes.
    Prepared p(korvessa_test::simulate_trios(12, 25, 6, 3, 12, 0.05), 0.02, false);
    for (int f = 0; f < nf; ++f)
      if (xsk[f]) twin ? hapcount_haptdpp(f) : hapcount(f);
    // These vectors are sized by nh, so they can only be made after the counting loop has added
    // the last haplotype.
    std::vector<double> fresh(static_cast<size_t>(nh), 0.0), tmp(static_cast<size_t>(nh), 0.0);
    // Turns the counts into frequencies. This has to come before selprob, which ranks states by
    // products of these values.
    for (int h = 0; h < nh; ++h) hap[h] /= nall;
    hapnew = fresh.data();
    haptmp = tmp.data();
    for (int f = 0; f < nf; ++f)
      if (xsk[f]) twin ? selprob_haptdpp(f) : selprob_haptdpnZR(f);
    first = 0;
    Result r;
    r.L = twin ? likea_haptdpp() : likea_haptdpnZR();
    for (int f = 0; f < nf; ++f) {
      if (!xsk[f]) continue;
      twin ? recprob_haptdpp(f) : recprob_haptdpnZR(f);
      r.prob.push_back(prob[f]);
      r.top.push_back(mstate[f]);
      // Copies the states entry by entry, so the comparison also covers their order after sorting
      // and the indexes that replaced the codes.
      for (int k = 0; k < nfstate[f]; ++k)
        for (int e = 0; e < 4; ++e) r.states.push_back(fstate[f][k][e]);
    }
    r.hc_codes.assign(hc, hc + nh);
    r.hap.assign(hapnew, hapnew + nh);
    // hapnew and haptmp point at vectors local to this lambda and must be cleared before it
    // returns.
    hapnew = haptmp = nullptr;
    return r;
  };
  // Each call builds its own fixture, since the routines rewrite the state tables in place. The
  // results are full copies and stay valid once the fixture is gone.
  Result zr = run_with(false), old = run_with(true);
  EXPECT_EQ(zr.hc_codes, old.hc_codes);
  EXPECT_EQ(zr.hap, old.hap);
  EXPECT_EQ(zr.prob, old.prob);
  EXPECT_EQ(zr.states, old.states);
  EXPECT_EQ(zr.top, old.top);
  EXPECT_TRUE(same_bits(zr.L, old.L));
  // Guards against a comparison of empty or tiny results, which would agree whatever the routines
  // do.
  EXPECT_GT(zr.hc_codes.size(), 10u);
}

TEST(TrioSpare, PairAndStateListingOfBothEngines) {
  Prepared p(trio({"3", "3", "3"}), 0.1, false);
  // Fresh pair lists and state tables with the room the description gives.
  unsigned pairs[2][2], *pair_rows[3] = {pairs[0], pairs[1], nullptr};
  unsigned** lists[1] = {pair_rows};
  int counts[1] = {0};
  // The fixture's own pair tables are set aside and put back at the end, so the test's local
  // arrays do not stay behind in the shared pointers.
  unsigned*** saved_state = state;
  int* saved_nstate = nstate;
  state = lists;
  nstate = counts;
  for (auto rechap_fn : {rechap_haptdpnZR, rechap_haptdpp}) {
    // The listing adds to the count it finds, so the count goes back to 0 for each engine.
    // Genotype 3 at one SNP gives two ordered pairs, (0,1) and (1,0).
    counts[0] = 0;
    rechap_fn(0, 0, 1);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(pairs[0][0], 0u);
    EXPECT_EQ(pairs[0][1], 1u);
    EXPECT_EQ(pairs[1][0], 1u);
    EXPECT_EQ(pairs[1][1], 0u);
  }
  for (auto states_fn : {states, states_haptdpp}) {
    // Room for eight states of four entries: two father pairs times two mother pairs, each
    // combination with two transmissions that agree with the child. The pair lists come from the
    // last rechap call, so this loop must stay below that one.
    std::vector<unsigned> room(8 * 4);
    std::vector<unsigned*> rows;
    for (int k = 0; k < 8; ++k) rows.push_back(room.data() + 4 * k);
    rows.push_back(nullptr);
    unsigned** saved = fstate[0];
    int saved_ct = nfstate[0];
    fstate[0] = rows.data();
    nfstate[0] = 0;
    states_fn(0, fam, p.gtype());
    EXPECT_EQ(nfstate[0], 8);
    // The first two rows are equal because a combination is listed once for each agreeing
    // transmission here.
    EXPECT_EQ(std::vector<unsigned>(room.begin(), room.begin() + 8),
              (std::vector<unsigned>{0, 1, 0, 1, 0, 1, 0, 1}));
    fstate[0] = saved;
    nfstate[0] = saved_ct;
  }
  state = saved_state;
  nstate = saved_nstate;
}

TEST(TrioSpare, SmallRoutinesOfBothEngines) {
  using Rep = int (*)(int*, int);
  // The answer is whether the entry at the given position occurs earlier: the 4 at position 2
  // repeats the one at 0, while position 0 has nothing before it.
  for (Rep rep : {repeating, repeating_haptdpp}) {
    int v[3] = {4, 7, 4};
    EXPECT_EQ(rep(v, 2), 1);
    EXPECT_EQ(rep(v, 1), 0);
    EXPECT_EQ(rep(v, 0), 0);
  }
  using Comp = int (*)(char*, char*);
  struct CompCase {
    const char *s, *t;
    int want;
  };
  // A 0 in the second string agrees with anything. The first string sets the length, so an empty
  // one agrees at once, while "1" runs out before "13" does and counts as different.
  const std::vector<CompCase> comp_cases = {{"13", "13", 0}, {"13", "03", 0}, {"13", "00", 0},
                                            {"13", "12", 1}, {"", "12", 0},   {"13", "1", 1}};
  for (Comp cmp : {comp, comp_haptdpp})
    for (const CompCase& c : comp_cases) {
      std::string s = c.s, t = c.t;
      EXPECT_EQ(cmp(&s[0], &t[0]), c.want) << c.s << " " << c.t;
    }
  for (auto init : {initPosition, initPosition_haptdpp}) {
    // An argument of 3 fills four entries, 0 to 3, with powers of two. The -1 behind them shows
    // that writing stops there.
    int v[5] = {0, 0, 0, 0, -1};
    EXPECT_EQ(init(v, 3), v);
    EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{1, 2, 4, 8, -1}));
  }
  for (auto draw : {drawHaplo, drawHaplo_haptdpp}) {
    // The running sums are 0.2, 0.5 and 1.0. A draw equal to a sum still belongs to that entry, so
    // 0.2 gives 0, while 0.25 gives 1.
    double p[3] = {0.2, 0.3, 0.5};
    EXPECT_EQ(draw(p, 0.2), 0);
    EXPECT_EQ(draw(p, 0.25), 1);
    EXPECT_EQ(draw(p, 0.6), 2);
  }
  for (auto sw : {swap_i_haptdpnZR, swap_i_haptdpp}) {
    int a = 1, b = 2;
    sw(&a, &b);
    EXPECT_EQ(a * 10 + b, 21);
  }
  for (auto sw : {swap_ui_haptdpnZR, swap_ui_haptdpp}) {
    // Four thousand million does not fit a signed 32-bit int, so a swap through a signed type
    // would be put to the test here.
    unsigned a = 1, b = 4000000000u;
    sw(&a, &b);
    EXPECT_EQ(a, 4000000000u);
    EXPECT_EQ(b, 1u);
  }
  for (auto sw : {swap_d_haptdpnZR, swap_d_haptdpp}) {
    double a = 0.5, b = -2;
    sw(&a, &b);
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 0.5);
  }
  for (auto ps : {pspace_haptdpnZR, pspace_haptdpp}) {
    // The buffer is full of x so that a missing terminator after the blanks would be seen. A
    // negative count must give an empty string.
    char buf[8] = "xxxxxxx";
    ps(buf, 3);
    EXPECT_STREQ(buf, "   ");
    ps(buf, -2);
    EXPECT_STREQ(buf, "");
  }
  for (auto sort : {sortByProb_haptdpnZR, sortByProb_haptdpp}) {
    double p[5] = {0.1, 0.5, 0.2, 0.5, 0.05};
    // The index array moves along with the probabilities. The two values of 0.5 keep their
    // original order, so index 1 comes before 3.
    int idx[5] = {0, 1, 2, 3, 4};
    sort(p, idx, 5);
    EXPECT_EQ(std::vector<double>(p, p + 5), (std::vector<double>{0.5, 0.5, 0.2, 0.1, 0.05}));
    EXPECT_EQ(std::vector<int>(idx, idx + 5), (std::vector<int>{1, 3, 2, 0, 4}));
  }
  for (auto ph : {printHaplotype_haptdpnZR, printHaplotype_haptdpp}) {
    char dst[16] = "x";
    // Bits are read from the lowest up, 1 written as 2 and 0 as 1. Code 5 has the bits 1, 0, 1, 0,
    // which gives 2121: an argument of 5 writes four characters, added after the x.
    ph(5, 5, dst);
    EXPECT_STREQ(dst, "x2121");
  }
  for (auto ll : {log_L, log_L_haptdpp}) {
    int counts[2] = {2, 1};
    double p[2] = {0.5, 0.25};
    // ng tells log_L how many entries of the two arrays to read, so it must match their length.
    ng = 2;
    EXPECT_DOUBLE_EQ(ll(counts, p), -(2 * std::log(0.5) + std::log(0.25)));
  }
  for (auto fill : {fill_haptdpnZR, fill_haptdpp}) {
    std::vector<int> table(100, -1);
    hc = table.data();
    nh = 0;
    EXPECT_EQ(fill(11), 0);
    EXPECT_EQ(fill(12), 1);
    EXPECT_EQ(fill(11), 0);
    EXPECT_EQ(nh, 2);
    // The table is local to the loop body, so the shared pointer is cleared before the vector is
    // freed.
    hc = nullptr;
  }
  korvessa::legacy::trio_instance().release_code_index();
  state_rec* list = new_state_rec(1, 2, 3, 4, nullptr);
  // The new record goes to the front: the list starts with 5 and its next record is the one that
  // ends in 4.
  list = new_state_rec(5, 6, 7, 8, list);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->hap[0], 5u);
  EXPECT_EQ(list->next->hap[3], 4u);
  EXPECT_EQ(delete_state_rec(list), nullptr);
}
