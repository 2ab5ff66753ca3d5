// The shared genotype table against a plain reading of the code matrix:
// distinct rows with their counts and each person's, in an order that no
// reordering of the people changes; prefixes; and the pair lister against
// every pair of haplotypes tested directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "genotable/genotable.h"

namespace {

using namespace korvessa::genotable;

std::vector<int> random_codes(std::mt19937& rng, int n, int L, double missing) {
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> call(1, 3);
  // few distinct rows, so that rows repeat: each person copies one of a few
  // templates and changes a call now and then
  std::vector<std::vector<int>> templ(4, std::vector<int>(L));
  for (auto& t : templ)
    for (int& v : t) v = call(rng);
  std::vector<int> code(static_cast<size_t>(n) * L);
  for (int i = 0; i < n; ++i) {
    const auto& t = templ[rng() % templ.size()];
    for (int k = 0; k < L; ++k) {
      int v = u(rng) < 0.1 ? call(rng) : t[k];
      if (u(rng) < missing) v = 0;
      code[i + static_cast<size_t>(k) * n] = v;
    }
  }
  return code;
}

TEST(GenoTable, DistinctRowsCountsAndPeopleAsAPlainReading) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 300);
    const int total = 1 + static_cast<int>(rng() % kMaxSnps);
    const int L = 1 + static_cast<int>(rng() % total);
    const std::vector<int> code = random_codes(rng, n, total, trial % 3 * 0.2);
    std::vector<int> cols(L);
    for (int& c : cols) c = static_cast<int>(rng() % total);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    std::shuffle(cols.begin(), cols.end(), rng);
    const int W = static_cast<int>(cols.size());
    CodeMatrix m{code.data(), n, total};
    Scratch sc;
    Table t;
    build(m, cols.data(), W, sc, t);
    // plain: each person's row of codes over the window, its count
    std::map<std::vector<int>, double> plain;
    std::vector<std::vector<int>> row(n, std::vector<int>(W));
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < W; ++k) row[i][k] = code[i + static_cast<size_t>(cols[k]) * n];
      plain[row[i]] += 1;
    }
    ASSERT_EQ(t.geno.size(), plain.size());
    ASSERT_EQ(t.person_ct, n);
    for (int i = 0; i < n; ++i) {
      const Genotype& g = t.geno[t.of_person[i]];
      for (int k = 0; k < W; ++k) {
        const Mask bit = Mask{1} << k;
        const int v = row[i][k];
        EXPECT_EQ((g.hom1 & bit) != 0, v == 1);
        EXPECT_EQ((g.hom2 & bit) != 0, v == 2);
        EXPECT_EQ((g.het & bit) != 0, v == 3);
        EXPECT_EQ((g.miss & bit) != 0, v == 0);
      }
      EXPECT_EQ((g.hom1 | g.hom2 | g.het | g.miss) & ~low_mask(W), Mask{0});
      EXPECT_EQ(t.count[t.of_person[i]], plain[row[i]]);
    }
    for (size_t g = 1; g < t.geno.size(); ++g) EXPECT_TRUE(genotype_less(t.geno[g - 1], t.geno[g]));
    // the people in another order: the same table, the map permuted alike
    std::vector<int> perm(n);
    for (int i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<int> shuffled(code.size());
    for (int k = 0; k < total; ++k)
      for (int i = 0; i < n; ++i)
        shuffled[i + static_cast<size_t>(k) * n] = code[perm[i] + static_cast<size_t>(k) * n];
    Table u;
    build(CodeMatrix{shuffled.data(), n, total}, cols.data(), W, sc, u);
    ASSERT_EQ(u.count, t.count);
    for (int i = 0; i < n; ++i) EXPECT_EQ(u.of_person[i], t.of_person[perm[i]]);
    // prefixes: the table of the first k columns, each genotype's parent
    Table prev, cur;
    std::vector<int> parent;
    for (int k = 1; k <= W; ++k) {
      prefix(t, k, k > 1 ? &prev : nullptr, sc, cur, parent);
      Table direct;
      build(m, cols.data(), k, sc, direct);
      ASSERT_EQ(cur.count, direct.count);
      for (size_t g = 0; g < cur.geno.size(); ++g) {
        EXPECT_EQ(cur.geno[g].het, direct.geno[g].het);
        EXPECT_EQ(cur.geno[g].hom2, direct.geno[g].hom2);
        EXPECT_EQ(cur.geno[g].hom1, direct.geno[g].hom1);
        if (k > 1) {
          const Genotype up = restrict_to(cur.geno[g], low_mask(k - 1));
          EXPECT_EQ(prev.geno[parent[g]].het, up.het);
          EXPECT_EQ(prev.geno[parent[g]].hom2, up.hom2);
        }
      }
      prev = cur;
    }
  }
}

// Codes 4 and 5 are a haploid call, 6 a haploid person's missing call: a
// person with one is haploid over the window (his homozygous and missing
// calls too), and stays apart from the diploid homozygote of the same
// alleles; with a heterozygous call he is read as diploid.  Prefixes keep
// the ploidy, also where they hold none of his calls.
TEST(GenoTable, HaploidCallsMakeAPersonHaploidOverTheWindow) {
  // people in rows, 3 SNPs: a haploid male (one call written diploid), the
  // diploid homozygote of his alleles, a male with a missing call, a
  // haploid call beside a heterozygous one, and a male without a call
  const int n = 5, L = 3;
  const int rows[n][L] = {{4, 2, 5}, {1, 2, 2}, {6, 5, 4}, {4, 3, 1}, {6, 6, 6}};
  std::vector<int> code(n * L);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < L; ++k) code[i + k * n] = rows[i][k];
  CodeMatrix m{code.data(), n, L};
  const int cols[L] = {0, 1, 2};
  Scratch sc;
  Table t;
  build(m, cols, L, sc, t);
  ASSERT_EQ(t.geno.size(), 5u);
  const Genotype& male = t.geno[t.of_person[0]];
  const Genotype& female = t.geno[t.of_person[1]];
  EXPECT_TRUE(is_haploid(male));
  EXPECT_FALSE(is_haploid(female));
  EXPECT_EQ(male.hap, Mask{7});
  EXPECT_EQ(male.hom2, female.hom2);
  EXPECT_EQ(male.hom1, female.hom1);
  EXPECT_TRUE(is_haploid(t.geno[t.of_person[2]]));
  EXPECT_EQ(t.geno[t.of_person[2]].miss, Mask{1});
  EXPECT_FALSE(is_haploid(t.geno[t.of_person[3]]));
  EXPECT_EQ(t.geno[t.of_person[3]].het, Mask{2});
  const Genotype& blank = t.geno[t.of_person[4]];
  EXPECT_TRUE(is_haploid(blank));
  EXPECT_EQ(blank.miss, Mask{7});
  // over the first SNP alone the males without a call there stay haploid
  Table p;
  std::vector<int> parent;
  prefix(t, 1, nullptr, sc, p, parent);
  int haploid_ct = 0;
  for (const Genotype& g : p.geno) haploid_ct += is_haploid(g);
  // haploid missing (people 3 and 5); allele 1 haploid; allele 1 diploid
  // (people 2 and 4)
  EXPECT_EQ(p.geno.size(), 3u);
  EXPECT_EQ(haploid_ct, 2);
}

TEST(GenoTable, RepeatFactorOfDuplicatedSamples) {
  EXPECT_EQ(repeat_factor({}), 1.0);
  EXPECT_EQ(repeat_factor({1, 3, 2}), 1.0);
  EXPECT_EQ(repeat_factor({2, 4, 6}), 2.0);
  EXPECT_EQ(repeat_factor({3}), 3.0);
}

TEST(GenoTable, PairListerListsEveryCompatiblePairOnce) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 300; ++trial) {
    const int L = 1 + static_cast<int>(rng() % 7);
    std::vector<int> g(L);
    for (int& v : g) v = static_cast<int>(rng() % 4);
    Genotype x;
    for (int k = 0; k < L; ++k) {
      const Mask bit = Mask{1} << k;
      (g[k] == 0 ? x.miss : g[k] == 1 ? x.hom1 : g[k] == 2 ? x.hom2 : x.het) |= bit;
    }
    std::set<std::pair<Mask, Mask>> want;
    for (Mask a = 0; a < (Mask{1} << L); ++a)
      for (Mask b = a; b < (Mask{1} << L); ++b) {
        bool ok = true;
        for (int k = 0; k < L && ok; ++k) {
          const int p = (a >> k) & 1, q = (b >> k) & 1;
          ok = g[k] == 0 || (g[k] == 1 && !p && !q) || (g[k] == 2 && p && q) ||
               (g[k] == 3 && p != q);
        }
        if (ok) want.insert({a, b});
      }
    std::vector<std::pair<Mask, Mask>> got;
    for_each_pair(x, [&](Mask a, Mask b) { got.push_back({a, b}); });
    std::set<std::pair<Mask, Mask>> got_set(got.begin(), got.end());
    EXPECT_EQ(got.size(), got_set.size());  // each once
    EXPECT_EQ(got_set, want);
  }
  // SNP 63: the top bit of a mask
  Genotype top;
  top.het = Mask{1} << 63;
  top.hom2 = 1;
  std::vector<std::pair<Mask, Mask>> got;
  for_each_pair(top, [&](Mask a, Mask b) { got.push_back({a, b}); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, Mask{1});
  EXPECT_EQ(got[0].second, (Mask{1} << 63) | 1);
}

}  // namespace
