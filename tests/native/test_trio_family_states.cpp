// The listing of a family's states under its children against the walk
// over the parents' pair lists, on random families with missing calls and
// Mendelian errors; and its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "trio_fixture.h"
#include "legacy/shim.h"
#include "trio/trio.h"
#include "legacy/state.h"

using korvessa::trio::FamilyStates;
using korvessa::trio::kEngineZR;
using korvessa::trio::TrioOutput;
using korvessa::trio::TrioRun;
using korvessa_test::TrioSample;

TEST(TrioFamilyStates, EqualTheWalkOverPairLists) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const int snp_ct = 1 + static_cast<int>(seed % 7);
    TrioSample s = korvessa_test::simulate_trios(seed, 12, snp_ct, 3, 5, seed % 3 ? 0.2 : 0.0);
    std::mt19937 rng(seed);
    // A few Mendelian errors: a child's call replaced at random.
    for (size_t r = 2; r < s.gtype.size(); r += 5)
      s.gtype[r][rng() % snp_ct] = "0123"[rng() % 4];
    const korvessa::trio::TrioInput in = s.input(0.0);
    TrioRun run(kEngineZR, in);
    TrioOutput out;
    run.read_families();
    korvessa::legacy::store(run);
    run.list_pairs_and_states(out);
    korvessa::legacy::store(run);
    int row = 0;
    for (int f = 0; f < nf; ++f) {
      const famrec& fr = fam[f];
      const int child_ct = fr.last - 1;
      FamilyStates listed;
      ASSERT_TRUE(korvessa::trio::family_states(in.genotypes, row, row + 1, fr.child, child_ct,
                                                1L << 20, listed));
      std::vector<unsigned> expanded;
      for (size_t k = 0; k < listed.repeats.size(); ++k)
        for (int t = 0; t < listed.repeats[k]; ++t)
          expanded.insert(expanded.end(), listed.codes.begin() + 4 * k,
                          listed.codes.begin() + 4 * k + 4);
      std::vector<unsigned> walked;
      for (int k = 0; k < nfstate[f]; ++k) walked.insert(walked.end(), fstate[f][k], fstate[f][k] + 4);
      EXPECT_EQ(expanded, walked) << "seed " << seed << " family " << f;
      row += 2 + child_ct;
    }
  }
}

TEST(TrioFamilyStates, PhaseFixedByAHomozygousChildAndTheLimit) {
  // Parents heterozygous at 20 SNPs, a child homozygous for allele 1: the
  // father and the mother each hand on the all-1 haplotype, so each has one
  // pair up to order; 4 states (2 orders each), not 2^20 x 2^20.
  const std::string het(20, '3'), hom(20, '1');
  const int kid[1] = {2};
  const auto text = korvessa_test::text_rows({het, het, hom});
  FamilyStates listed;
  ASSERT_TRUE(korvessa::trio::family_states(text.rows(), 0, 1, kid, 1, 1L << 20, listed));
  EXPECT_EQ(listed.repeats.size(), 4u);
  // A father with every call missing leaves his kept haplotype free: 2^20
  // of them times two orders passes a limit of 2^20.
  const std::string missing(20, '0');
  const auto text2 = korvessa_test::text_rows({missing, hom, hom});
  EXPECT_FALSE(korvessa::trio::family_states(text2.rows(), 0, 1, kid, 1, 1L << 20, listed));
  EXPECT_TRUE(listed.over_limit);
  EXPECT_TRUE(listed.codes.empty());
}

// On the X: a plain reading over every haploid father haplotype f (written
// as the homozygote f/f) and every ordered mother pair (m1, m2), keeping
// those that agree with both parents' calls and give every daughter (f, m_b)
// and every son m_b for some b.
TEST(TrioFamilyStates, XLinkedEqualThePlainReading) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const int snp_ct = 1 + static_cast<int>(rng() % 5);
    const int child_ct = 1 + static_cast<int>(rng() % 3);
    auto random_string = [&](const char* alphabet, int k) {
      std::string g(static_cast<size_t>(snp_ct), '0');
      for (char& c : g) c = alphabet[rng() % k];
      return g;
    };
    // fathers and sons mostly haploid-looking calls, now and then a
    // heterozygous one, which no haploid haplotype explains
    const std::string father = random_string(trial % 5 ? "0112" : "01123", trial % 5 ? 4 : 5);
    const std::string mother = random_string("01233", 5);
    std::vector<std::string> kids;
    bool sons[korvessa::trio::kMaxChildren] = {};
    for (int c = 0; c < child_ct; ++c) {
      sons[c] = rng() % 2;
      kids.push_back(sons[c] ? random_string("0112", 4) : random_string("01233", 5));
    }
    std::vector<std::string> members = {father, mother};
    members.insert(members.end(), kids.begin(), kids.end());
    const auto text = korvessa_test::text_rows(members);
    std::vector<int> kid_rows;
    for (int c = 0; c < child_ct; ++c) kid_rows.push_back(2 + c);
    FamilyStates listed;
    ASSERT_TRUE(korvessa::trio::family_states(text.rows(), 0, 1, kid_rows.data(), child_ct,
                                              1L << 20, listed, false, true, sons));
    auto masks = [&](const std::string& g) {
      return korvessa::GenotypeMasks::from_string(g.c_str(), snp_ct);
    };
    std::vector<std::vector<unsigned>> plain;
    const unsigned n_hap = 1u << snp_ct;
    for (unsigned f = 0; f < n_hap; ++f) {
      if (!masks(father).agrees_with_written(f, f)) continue;
      for (unsigned m1 = 0; m1 < n_hap; ++m1)
        for (unsigned m2 = 0; m2 < n_hap; ++m2) {
          if (!masks(mother).agrees_with_written(m1, m2)) continue;
          bool all = true;
          for (int c = 0; c < child_ct && all; ++c) {
            const korvessa::GenotypeMasks k = masks(kids[static_cast<size_t>(c)]);
            const unsigned from_father[2] = {sons[c] ? m1 : f, sons[c] ? m2 : f};
            all = k.agrees_with_written(from_father[0], m1) ||
                  k.agrees_with_written(from_father[1], m2);
          }
          if (all) plain.push_back({f, f, m1, m2});
        }
    }
    std::vector<std::vector<unsigned>> got;
    for (size_t k = 0; k < listed.codes.size(); k += 4)
      got.push_back({listed.codes[k], listed.codes[k + 1], listed.codes[k + 2],
                     listed.codes[k + 3]});
    std::sort(plain.begin(), plain.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, plain) << "trial " << trial << " father " << father << " mother " << mother;
  }
}
