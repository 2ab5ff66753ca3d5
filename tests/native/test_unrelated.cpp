// Routines of the unrelated-sample estimator that only native callers reach,
// on a hand-built shared state, and the fast paths against direct readings
// of the same rules on random inputs.
#include <R.h>
#include <Rinternals.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "r_session.h"
#include "legacy/classic_exports.h"
#include "legacy/shim.h"
#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "legacy/state.h"

namespace {

using korvessa::unrelated::CodeIndex;

// Runs f on the exported variables, as the exported routines do: the one
// static instance loaded from them, stored back after.
template <class F>
auto on_globals(F&& f) {
  korvessa::unrelated::Classic& s = korvessa::legacy::classic_instance();
  korvessa::legacy::load(s);
  // The result is kept in r until store has run, so f has to return a value; a callback with
  // nothing to report returns 0, as the rare_pairs one does.
  auto r = f(s);
  korvessa::legacy::store(s);
  return r;
}

// A shared state for `genotypes` (all of length L): distinct table as given,
// one person per genotype unless `persons` says otherwise.
struct StateFixture {
  std::vector<std::string> genotypes;
  // Fills the exported variables themselves rather than members, so one fixture must be gone
  // before the next is built. With no genotypes L is 0 and the tables have no rows.
  explicit StateFixture(std::vector<std::string> g, std::vector<int> persons = {})
      : genotypes(std::move(g)) {
    // Both are set to null first because the destructor frees them in any case, while just one
    // test allocates them.
    hapnew = haptmp = nullptr;
    int L = genotypes.empty() ? 0 : static_cast<int>(genotypes[0].size());
    ng = static_cast<int>(genotypes.size());
    np = ng;
    // len counts the closing zero byte too, so a genotype of 2 SNPs has len 3, and the copy into
    // geno below brings its terminator along.
    len = L + 1;
    po = u_array(len);
    for (int i = 0; i <= L; ++i) po[i] = 1u << i;
    geno = c_array2(ng, len);
    mg = i_array(ng);
    merke = i_array(ng);
    nulmer = i_array(ng);
    int people = 0;
    for (int g2 = 0; g2 < ng; ++g2) {
      std::memcpy(geno[g2], genotypes[g2].c_str(), static_cast<size_t>(len));
      mg[g2] = persons.empty() ? 1 : persons[g2];
      people += mg[g2];
      // merke counts the '3' characters and nulmer the '0' characters of a genotype: "33" gives 2
      // and 0, "3301" gives 2 and 1.
      merke[g2] = nulmer[g2] = 0;
      for (char c : genotypes[g2]) {
        merke[g2] += c == '3';
        nulmer[g2] += c == '0';
      }
    }
    // Two haplotypes per person: 3 people sharing one genotype give nall 6, the divisor in the
    // expected masses further down.
    nall = 2 * people;
    hc = init_i_array(nullptr, korvessa::unrelated::kHapCapacity, -1);
    hap = init_d_array(nullptr, korvessa::unrelated::kHapCapacity, 0.0);
    nh = 0;
    // Zeroed entries mean that a genotype without pairs has a null list, which set_pairs and the
    // destructor can pass to destroy_u_array2. The block comes from calloc, hence the plain free
    // at the end.
    state = static_cast<unsigned***>(std::calloc(static_cast<size_t>(ng) + 1, sizeof(unsigned**)));
    nstate = init_i_array(nullptr, ng, 0);
    mstate = init_i_array(nullptr, ng, 0);
    prob = init_d_array(nullptr, ng, 0.0);
    max_prob = init_d_array(nullptr, ng, 0.0);
  }
  // The pair lists go before the table that points to them. The loop runs to the exported ng, so a
  // test must leave ng as the constructor set it.
  ~StateFixture() {
    for (int g2 = 0; g2 < ng; ++g2) destroy_u_array2(state[g2]);
    std::free(state);
    destroy_u_array(po);
    destroy_c_array2(geno);
    destroy_i_array(mg);
    destroy_i_array(merke);
    destroy_i_array(nulmer);
    destroy_i_array(hc);
    destroy_d_array(hap);
    destroy_i_array(nstate);
    destroy_i_array(mstate);
    destroy_d_array(prob);
    destroy_d_array(max_prob);
    destroy_d_array(hapnew);
    destroy_d_array(haptmp);
    hapnew = haptmp = nullptr;
  }
  // Replaces the pairs of genotype g2 by the flat list h1, h2, h1, h2 and so on: {0, 1, 1, 0}
  // becomes the two ordered pairs (0,1) and (1,0). The old list is freed first; mstate and the
  // probabilities stay as they were.
  void set_pairs(int g2, const std::vector<unsigned>& flat) {
    destroy_u_array2(state[g2]);
    int n = static_cast<int>(flat.size() / 2);
    state[g2] = u_array2(n, 2);
    for (int q = 0; q < n; ++q) {
      state[g2][q][0] = flat[2 * q];
      state[g2][q][1] = flat[2 * q + 1];
    }
    nstate[g2] = n;
  }
  // Gives the list back in the flat form that set_pairs takes. It reads nstate pairs, not the
  // allocated number, so a list with spare room can be compared too.
  std::vector<unsigned> pairs(int g2) const {
    std::vector<unsigned> out;
    for (int q = 0; q < nstate[g2]; ++q) {
      out.push_back(state[g2][q][0]);
      out.push_back(state[g2][q][1]);
    }
    return out;
  }
};

// Bit i of a code is the allele at SNP i, 0 for '1' and 1 for '2'. Codes therefore read from the
// right and genotypes from the left: 0b100 is the haplotype 112.
TEST(Unrelated, CompatibleCases) {
  StateFixture st({"132"});
  struct Case {
    const char* genotype;
    int h1, h2, expected;
  } cases[] = {
      {"132", 0b100, 0b100, 0},  // '3' at SNP 1 needs different bits
      {"132", 0b100, 0b110, 1},  // 112 / 122
      {"132", 0b101, 0b110, 0},  // '1' at SNP 0
      {"132", 0b010, 0b000, 0},  // '2' at SNP 2
      {"000", 0b111, 0b000, 1},
  };
  for (const Case& c : cases) {
    int pair[2] = {c.h1, c.h2};
    EXPECT_EQ(compatible(c.genotype, pair), c.expected) << c.genotype << " " << c.h1 << " " << c.h2;
  }
}

// Checks in which order rechap numbers new haplotypes and lists pairs, and the starting mass each
// haplotype gets. The masses are sums of powers of two, so exact comparison is sound.
TEST(Unrelated, RechapOrderAndSeedMassesOf33And0) {
  {
    StateFixture st({"33"});
    // Room for four ordered pairs is made by hand, since set_pairs would also set nstate. The
    // fixture leaves nstate at 0, so reading the pairs back shows that rechap stored the count.
    state[0] = u_array2(4, 2);
    rechap(0, 0, 2);
    EXPECT_EQ(nh, 4);
    // Codes are numbered as they are met: the first pair brings 0 and 3, the next 2 and 1. In the
    // list below, (0,1) thus means codes 0 and 3, and the second half repeats the first in
    // mirrored order.
    EXPECT_EQ(std::vector<int>(hc, hc + 4), (std::vector<int>{0, 3, 2, 1}));
    EXPECT_EQ(st.pairs(0), (std::vector<unsigned>{0, 1, 2, 3, 3, 2, 1, 0}));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(hap[k], 0.25);  // 2 * 1/4 / nall, nall = 2
  }
  {
    StateFixture st({"0"});
    state[0] = u_array2(4, 2);
    rechap(0, 0, 1);
    EXPECT_EQ(nh, 2);
    // For a missing SNP the two homozygous pairs come first, then the mixed pair in both orders.
    // Each haplotype fills four of the eight places, which gives 4 * (1/4) / 2 = 0.5.
    EXPECT_EQ(st.pairs(0), (std::vector<unsigned>{0, 0, 1, 1, 0, 1, 1, 0}));
    EXPECT_EQ(hap[0], 0.5);  // mg / 4 / nall for each of its four occurrences
    EXPECT_EQ(hap[1], 0.5);
  }
}

TEST(Unrelated, FillAddonAndFormatting) {
  StateFixture st({"00"}, {3});
  EXPECT_EQ(fill(5), 0);
  EXPECT_EQ(fill(7), 1);
  // A code met before returns its old index and adds no row, so nh stays at 2 after three calls.
  EXPECT_EQ(fill(5), 0);
  EXPECT_EQ(nh, 2);
  // Haplotype 0 stands in two places of these three pairs and haplotype 1 in four. With w = 1/6
  // they get 2/6 and 4/6, which add up to 1.
  st.set_pairs(0, {0, 1, 1, 0, 1, 1});
  addon(0);  // w = 3 / 3 / 6
  EXPECT_EQ(hap[0], 2 * (3.0 / 3 / 6));
  EXPECT_EQ(hap[1], 4 * (3.0 / 3 / 6));

  char buf[64] = "x";
  // The length argument includes the terminator, so 5 prints four SNPs. The text is appended: the
  // "x" already in buf must survive, here and in the pspace call.
  printHaplotype(0b0110, 5, buf);
  EXPECT_STREQ(buf, "x1221");
  pspace(3, buf);
  EXPECT_STREQ(buf, "x1221   ***   ");
  int a = 1, b = 2;
  swap_i(&a, &b);
  unsigned ua = 3, ub = 4;
  swap_ui(&ua, &ub);
  double da = 0.5, db = -1;
  swap_d(&da, &db);
  // Both values are checked in one number: 21 means that a is now 2 and b is 1.
  EXPECT_EQ(a * 10 + b, 21);
  EXPECT_EQ(ua * 10 + ub, 43u);
  EXPECT_EQ(da, -1);
  EXPECT_EQ(db, 0.5);
}

// Direct reading: insertion walk while strictly greater than the predecessor.
void insertion_by_prob(std::vector<double>& v, std::vector<int>& id) {
  // Gives a descending order in which equal values keep their places: 0.25, 0.5, 0.5 with ids 0,
  // 1, 2 ends as ids 1, 2, 0. A comparison with NaN is false, so a NaN does not move forward by
  // itself and a larger value behind it cannot pass it; an ordinary sort need not reproduce that.
  for (size_t i = 1; i < v.size(); ++i)
    for (size_t j = i; j > 0 && v[j] > v[j - 1]; --j) {
      std::swap(v[j], v[j - 1]);
      std::swap(id[j], id[j - 1]);
    }
}

TEST(Unrelated, SortByProbMatchesTheInsertionRule) {
  std::mt19937 rng(7);
  for (int it = 0; it < 300; ++it) {
    // n can be 0 or 1, where there is nothing to sort.
    int n = static_cast<int>(rng() % 60);
    std::vector<double> v(n);
    std::vector<int> id(n);
    for (int i = 0; i < n; ++i) {
      v[i] = static_cast<double>(rng() % 6) / 4.0;  // many ties
      if (it % 50 == 0 && i % 7 == 3) v[i] = NAN;
      id[i] = i;
    }
    std::vector<double> v2 = v;
    std::vector<int> id2 = id;
    insertion_by_prob(v2, id2);
    sortByProb(v.data(), id.data(), n);
    // The ids are compared, not the values: they show how ties were ordered, and a NaN would not
    // compare equal even to itself.
    EXPECT_EQ(id, id2);
  }
}

// Direct reading of the ranking: a scan for the earliest largest product of
// the rest at every position.
void rank_direct(std::vector<unsigned>& flat, const std::vector<double>& freq, int& top,
                 double& best) {
  int n = static_cast<int>(flat.size() / 2);
  top = 0;
  best = 0;
  if (n == 0) return;
  double a = 0;
  for (int i = 0; i < n; ++i) {
    // found moves just for a strictly larger product, so the earliest of equal products wins.
    int found = i;
    double b = freq[flat[2 * i]] * freq[flat[2 * i + 1]];
    for (int q = i + 1; q < n; ++q) {
      double p = freq[flat[2 * q]] * freq[flat[2 * q + 1]];
      if (p > b) {
        b = p;
        found = q;
      }
    }
    // The first product becomes the reference a; ranking stops once a product lies more than one
    // millionth of a below it. If a is 0 the quotient is 0/0, a NaN, the test is false and every
    // pair is counted as top.
    if (i == 0)
      a = b;
    else if ((a - b) / a > 1e-6)
      break;
    // The displaced pair goes to the place the winner came from. This changes which of the
    // remaining tied pairs is earliest, so a stable sort would give another order.
    std::swap(flat[2 * i], flat[2 * found]);
    std::swap(flat[2 * i + 1], flat[2 * found + 1]);
    ++top;
  }
  best = a;
}

TEST(Unrelated, SelprobReplayMatchesTheDirectRanking) {
  std::mt19937 rng(11);
  for (int it = 0; it < 400; ++it) {
    int hap_ct = 2 + static_cast<int>(rng() % 12);
    int pair_ct = static_cast<int>(rng() % 200);
    StateFixture st({"0"});
    // Just nh, hap and the pair list are prepared; hc keeps its fill of -1, since ranking needs
    // frequencies and no codes.
    nh = hap_ct;
    std::vector<double> freq(hap_ct);
    int levels = 1 + static_cast<int>(rng() % 4);  // few levels: large tied groups
    for (int k = 0; k < hap_ct; ++k) {
      freq[k] = (1 + rng() % levels) / 16.0;
      // Factors of 1, 1 + 1e-7 or 1 + 2e-7 move a product by about 4e-7 at most, relative to its
      // size. Pairs from equal levels then differ in value but still fall within the 1e-6 limit.
      if (it % 5 == 0) freq[k] *= 1 + 1e-7 * (rng() % 3);  // ties within 1e-6
      if (it % 37 == 0) freq[k] = 0;                       // best product 0
      hap[k] = freq[k];
    }
    std::vector<unsigned> flat;
    for (int q = 0; q < pair_ct; ++q) {
      flat.push_back(rng() % hap_ct);
      flat.push_back(rng() % hap_ct);
    }
    // The fixture must take its copy before rank_direct runs, because rank_direct reorders flat in
    // place.
    st.set_pairs(0, flat);
    int top = 0;
    double best = 0;
    rank_direct(flat, freq, top, best);
    selprob(0);
    // The whole list is compared, so the pairs behind the top group must also end up where the
    // swaps leave them.
    EXPECT_EQ(st.pairs(0), flat) << "it " << it;
    EXPECT_EQ(mstate[0], top);
    EXPECT_EQ(max_prob[0], best);
  }
}

// Direct reading of the pairwise test of a rare genotype.
std::vector<unsigned> rare_direct(const char* genotype) {
  std::vector<unsigned> out;
  for (int k1 = 0; k1 < nh; ++k1)
    for (int k2 = k1; k2 < nh; ++k2) {
      // compatible takes codes, while the output holds indices into hc.
      int pair[2] = {hc[k1], hc[k2]};
      if (!compatible(genotype, pair)) continue;
      out.push_back(k1);
      out.push_back(k2);
      // A mixed pair is listed in both orders side by side, a homozygous one once. With hc = {0,
      // 3, 2, 1} and "33" the result is 0,1, 1,0, 2,3, 3,2, unlike the mirrored order that rechap
      // gives.
      if (k1 != k2) {
        out.push_back(k2);
        out.push_back(k1);
      }
    }
  return out;
}

TEST(Unrelated, RarePairsMatchTheDoubleLoop) {
  std::mt19937 rng(13);
  for (int it = 0; it < 300; ++it) {
    int L = 1 + static_cast<int>(rng() % 9);
    std::string g;
    int missing_ct = static_cast<int>(rng() % (L + 1));
    for (int i = 0; i < L; ++i) g.push_back("123"[rng() % 3]);
    // Positions may repeat, so missing_ct is an upper bound on the number of '0' characters.
    for (int i = 0; i < missing_ct; ++i) g[rng() % L] = '0';
    StateFixture st({g});
    CodeIndex index;
    // The fill of -1 marks a code as not yet present. The fixture does not own this table, so the
    // test frees it at the end of the round.
    index.idx = init_i_array(nullptr, korvessa::unrelated::kCodeSpace, -1);
    // hc: a random subset of the codes in random order; its size straddles
    // 2^m so both the lookup and the scan strategies run
    std::vector<int> codes(1 << L);
    for (int c = 0; c < (1 << L); ++c) codes[c] = c;
    std::shuffle(codes.begin(), codes.end(), rng);
    int want = 1 + static_cast<int>(rng() % (1 << L));
    // The codes are distinct, so each call adds a row and nh ends at want. The same index goes
    // with each call, as rare_pairs later needs it in step with hc.
    for (int k = 0; k < want; ++k)
      on_globals([&](korvessa::unrelated::Classic& s) { return s.find_or_add(codes[k], &index); });
    std::vector<unsigned> fast;
    on_globals([&](korvessa::unrelated::Classic& s) {
      s.rare_pairs(g.c_str(), L, index, fast);
      return 0;
    });
    // rare_direct reads the exported nh and hc, which on_globals has stored back by now. The
    // comparison covers the order of the pairs as well as the set.
    EXPECT_EQ(fast, rare_direct(g.c_str())) << g << " nh " << nh;
    destroy_i_array(index.idx);
  }
}

TEST(Unrelated, LikeaOwnHaplotypesMatchTheFullScan) {
  std::mt19937 rng(17);
  for (int it = 0; it < 50; ++it) {
    int gct = 1 + static_cast<int>(rng() % 8);
    // The genotype texts are all alike; what varies is the number of people, the frequencies and
    // the pair lists, some of which are empty.
    std::vector<std::string> g(gct, "0");
    std::vector<int> persons(gct);
    for (int k = 0; k < gct; ++k) persons[k] = 1 + static_cast<int>(rng() % 5);
    StateFixture st(g, persons);
    nh = 2 + static_cast<int>(rng() % 20);
    for (int k = 0; k < nh; ++k) hap[k] = (rng() % 100) / 100.0;
    for (int k = 0; k < gct; ++k) {
      std::vector<unsigned> flat;
      int n = static_cast<int>(rng() % 12);
      for (int q = 0; q < 2 * n; ++q) flat.push_back(rng() % nh);
      st.set_pairs(k, flat);
    }
    first = 0;
    hapnew = init_d_array(nullptr, nh, 0.0);
    haptmp = init_d_array(nullptr, nh, 0.0);
    double full = likea();
    // Copies are taken here because the same arrays serve the second run.
    std::vector<double> full_new(hapnew, hapnew + nh), full_tmp(haptmp, haptmp + nh);
    std::vector<double> full_prob(prob, prob + ng);
    // Without this reset, an entry that the second run forgot to write would still hold the right
    // number from the first and pass.
    init_d_array(hapnew, nh, 0.0);
    init_d_array(haptmp, nh, 0.0);
    init_d_array(prob, ng, 0.0);
    korvessa::unrelated::OwnHaplotypes own;
    double fast = on_globals([&](korvessa::unrelated::Classic& s) {
      s.collect_own_haplotypes(own);
      return s.e_step(&own);
    });
    // No tolerance is given: the restricted pass must add its terms so that the rounded sums come
    // out bit for bit the same.
    EXPECT_EQ(fast, full);
    EXPECT_EQ(std::vector<double>(hapnew, hapnew + nh), full_new);
    EXPECT_EQ(std::vector<double>(haptmp, haptmp + nh), full_tmp);
    EXPECT_EQ(std::vector<double>(prob, prob + ng), full_prob);
  }
}

// Runs itegeppQMZ inside a top-level context so that its R error returns here.
struct Call {
  int mode = 0;
  double lim = 0.01;
  std::vector<std::string> g;
  // The length of each string is the room offered to the routine, which writes into it in place.
  std::vector<std::string> hap_room, pair_room, prob_room;
  double likelihood = 0;
  // Raw pointers only inside run: an R error jumps over its frame.
  std::vector<char*> gt, h, b, pr;
  int n = 0;
  // Rebuilds the pointers before each run, since copying or refilling the strings can move their
  // characters.
  void prepare() {
    gt.clear();
    h.clear();
    b.clear();
    pr.clear();
    for (auto& s : g) gt.push_back(&s[0]);
    for (auto& s : hap_room) h.push_back(&s[0]);
    for (auto& s : pair_room) b.push_back(&s[0]);
    for (auto& s : prob_room) pr.push_back(&s[0]);
    n = static_cast<int>(g.size());
  }
  static void run(void* p) {
    Call* c = static_cast<Call*>(p);
    itegeppQMZ(&c->mode, &c->lim, c->gt.data(), nullptr, &c->n, &c->likelihood, c->h.data(),
               c->b.data(), c->pr.data());
  }
  // R_ToplevelExec returns FALSE when an R error ended the call, so the tests read the result as
  // success or failure.
  Rboolean exec() {
    prepare();
    return R_ToplevelExec(&Call::run, this);
  }
};

// Looks at the pointers themselves: a table that was freed but whose variable was not set back to
// null counts as still held.
bool all_tables_released() {
  return !po && !geno && !mg && !merke && !nulmer && !ge && !hc && !hap && !hapnew && !haptmp &&
         !state && !nstate && !mstate && !prob && !max_prob && !genoProb && !genoId && !htpp &&
         !pgen;
}

TEST(Unrelated, AllocationFailureStopsWithAMessageAndFreesEverything) {
  auto fresh = [] {
    Call c;
    c.mode = 1;
    c.g = {"3301", "3301", "1120", "0031"};
    c.hap_room.assign(16, std::string(13, ' '));
    c.pair_room.assign(4, std::string(500, ' '));
    c.prob_room.assign(4, std::string(2000, ' '));
    return c;
  };
  Call good = fresh();
  ASSERT_TRUE(good.exec());
  // n allocations succeed and the next one fails, so the loop moves the failure through the call
  // one block at a time until the call needs no more than n.
  for (long n = 0; n < 40; ++n) {
    Call c = fresh();
    korvessa::testing::fail_allocation_after(n);
    Rboolean ok = TRUE;
    korvessa_test::capture_console([&] { ok = c.exec(); });
    std::string console = R_curErrorBuf();
    // The hook is switched off before the checks and before the continue, so it cannot reach the
    // next round.
    korvessa::testing::fail_allocation_after(-1);
    if (ok) {  // fewer allocations than n: the call went through unchanged
      EXPECT_EQ(c.pair_room, good.pair_room);
      EXPECT_EQ(c.prob_room, good.prob_room);
      continue;
    }
    EXPECT_NE(console.find("Error in itegeppQMZ: not enough memory"), std::string::npos)
        << n << ": " << console;
    EXPECT_TRUE(all_tables_released()) << n;
  }
  // A last clean run must repeat the first one exactly, which shows that the failed runs left
  // nothing behind that changes a result.
  Call again = fresh();
  ASSERT_TRUE(again.exec());
  EXPECT_EQ(again.pair_room, good.pair_room);
  EXPECT_EQ(again.likelihood, good.likelihood);
}

TEST(Unrelated, RoomErrorFreesEverything) {
  Call c;
  c.mode = 0;
  c.lim = 0.01;
  c.g = {"33", "11"};
  c.hap_room.assign(2, std::string(11, ' '));
  // The first room passes and the second is one character short of its line. The message counts
  // elements from 1, hence element 2.
  c.pair_room = {std::string(45, ' '), std::string(44, ' ')};
  c.prob_room.assign(2, std::string(26, ' '));
  korvessa_test::capture_console([&] { EXPECT_FALSE(c.exec()); });
  std::string console = R_curErrorBuf();
  EXPECT_NE(console.find("element 2 of 'bestpairs' has room for 44 characters, the line needs 45."),
            std::string::npos)
      << console;
  EXPECT_TRUE(all_tables_released());
  EXPECT_EQ(c.hap_room[0], std::string(11, ' '));  // nothing written
}

TEST(Unrelated, CapErrorFreesEverything) {
  Call c;
  c.mode = 1;
  c.lim = 0;
  for (int code = 0; code <= 1500; ++code) {  // 1501 homozygous people, 1501 haplotypes
    std::string g;
    // Writes bit i as '2' or '1', so code 5 becomes 21211111111. Eleven SNPs give 2048 codes,
    // enough for 1501 different people.
    for (int i = 0; i < 11; ++i) g.push_back((code >> i) & 1 ? '2' : '1');
    c.g.push_back(g);
  }
  c.hap_room.assign(1501, std::string(20, ' '));
  c.pair_room.assign(1501, std::string(100, ' '));
  c.prob_room.assign(1501, std::string(10, ' '));
  korvessa_test::capture_console([&] { EXPECT_FALSE(c.exec()); });
  EXPECT_STREQ(R_curErrorBuf(),
               "Error: Error in itegeppQMZ: Too much estimated haplotypes. Increase option lim.\n");
  EXPECT_TRUE(all_tables_released());
  // The same data pass in mode 2. A homozygous person carries one haplotype with the same text as
  // the genotype, which is what the last row is compared with.
  c.mode = 2;
  EXPECT_TRUE(c.exec());
  EXPECT_EQ(c.hap_room[1500].substr(0, 11), c.g[1500]);
}

}  // namespace

namespace {
// The fixed-point formatter against the C library on values where rounding
// is delicate: near every multiple of 1e-6 and half of it, tiny values,
// random bit patterns in [0, 9], and the ends of the range.
TEST(Unrelated, FixedSixDigitsMatchesPrintf) {
  std::mt19937_64 rng(23);
  std::vector<double> values = {0.0,       9.0,       8.9999995, 8.99999949999,   1.0,      0.5,
                                0.0000005, 0.0000015, 0.0000025, 5e-324,          2.2e-308, 1e-300,
                                0.125,     0.1234565, 0.9999995, 0.99999949999999};
  for (int k = 0; k < 200000; ++k) {
    double base = static_cast<double>(rng() % 9000000) / 1e6 + ((rng() & 1) ? 5e-7 : 0.0);
    values.push_back(base);
    // The direct neighbours of a rounding boundary are the closest values that may have to round
    // the other way.
    values.push_back(std::nextafter(base, 0.0));
    values.push_back(std::nextafter(base, 10.0));
    // The mask clears the sign bit, and the result as an integer cannot exceed the mask. Positive
    // doubles order like their bit patterns, so r stays below 9 and is neither NaN nor infinite.
    uint64_t bits = rng() & 0x4021ffffffffffffULL;  // exponents up to 2^2 x [1, 2.25)
    double r;
    std::memcpy(&r, &bits, sizeof r);
    values.push_back(r);
  }
  for (double v : values) {
    char want[64];
    std::snprintf(want, sizeof want, "%8.6f", v);
    // Eight characters hold one digit, the point and six decimals, with no terminator; the string
    // below is therefore built with an explicit length.
    char got[8];
    if (!korvessa::unrelated::fixed6_digits(v, got)) {
      // The formatter may refuse a value, but not one from 0 to 9.
      EXPECT_FALSE(v >= 0 && v <= 9.0) << v;
      continue;
    }
    ASSERT_EQ(std::string(got, 8), std::string(want)) << std::hexfloat << v;
  }
  char got[8];
  // Negative zero is tested apart from the list because -0.0 >= 0 is true and the check above
  // would reject the refusal. printf writes it with a sign, in nine characters.
  EXPECT_FALSE(korvessa::unrelated::fixed6_digits(-0.0, got));
  EXPECT_FALSE(korvessa::unrelated::fixed6_digits(std::nan(""), got));
  EXPECT_FALSE(korvessa::unrelated::fixed6_digits(9.5, got));
}

// The probability-line formatter and its width as a whole, against the C
// library: exact decimal ties (dyadic values k/10^6 + 1/(2*10^6)), both
// zeros, both NaNs, both infinities, negatives, huge values and random bit
// patterns over every exponent.
TEST(Unrelated, ProbabilityFormatterAndWidthMatchPrintf) {
  std::mt19937_64 rng(29);
  double nan_neg = -std::numeric_limits<double>::quiet_NaN();
  // Negating a NaN need not set its sign bit, so copysign makes sure of it.
  if (!std::signbit(nan_neg)) nan_neg = std::copysign(std::nan(""), -1.0);
  std::vector<double> values = {0.0, -0.0, std::nan(""), nan_neg,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                -1e-17, -4.9999999e-7, -5e-7, 9.0, 9.4999995, 9.9999995,
                                9.99999949999, 10.0, 99.9999995, 1e15, 1e300, -2.0};
  // exact ties at the sixth decimal: (2j + 1) / (2 * 10^6) is dyadic when
  // 5^6 divides 2j + 1
  for (long odd = 15625; odd < 18000000; odd += 2 * 15625) {
    // The first value is 15625 / 2000000 = 0.0078125, exactly 1/128 and halfway between 0.007812
    // and 0.007813. The step of 31250 keeps the numerator odd and divisible by 15625.
    double v = static_cast<double>(odd) / 2e6;
    values.push_back(v);
    values.push_back(-v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, 20.0));
  }
  // Runs through the powers of two from the smallest subnormal to the largest finite one.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  for (int k = 0; k < 200000; ++k) {
    uint64_t bits = rng();
    double r;
    std::memcpy(&r, &bits, sizeof r);
    values.push_back(r);
  }
  for (double v : values) {
    // The longest finite text is that of the negative maximum: a sign, 309 digits, the point and
    // six decimals, 317 characters.
    char want[400];
    int n = std::snprintf(want, sizeof want, "%8.6f", v);
    std::string got;
    korvessa::unrelated::append_f86(got, v);
    ASSERT_EQ(got, std::string(want)) << std::hexfloat << v;
    // snprintf returns the length it wrote, padding included, so the width must count the blanks
    // before a short text such as nan.
    ASSERT_EQ(korvessa::unrelated::width_f86(v), n) << std::hexfloat << v;
  }
}
}  // namespace
