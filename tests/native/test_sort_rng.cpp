// Sorting and the Wichmann-Hill generator.
#include <gtest/gtest.h>

#include <vector>

#include "r_session.h"
#include "util/rng.h"
#include "util/sort.h"

TEST(Sort, PartitionAndIntSortCases) {
  int a[] = {5, 1, 2};
  EXPECT_EQ(i_partions(a, 0, 2), 2);
  EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{2, 1, 5}));
  int b[] = {2, 2, 2};
  EXPECT_EQ(i_partions(b, 0, 2), 0);
  int c[] = {3, 1, 2};
  i_quicksort(c, 1);
  EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{1, 3, 2}));
  i_quicksort(c, 2);
  EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{1, 2, 3}));
}

TEST(Sort, KeySortCarriesCompanions) {
  double k[] = {0.5, 0.1, 0.3};
  int c1[] = {10, 11, 12}, c2[] = {20, 21, 22};
  quicksort(k, c1, c2, 0, 2);
  EXPECT_EQ(std::vector<double>(k, k + 3), (std::vector<double>{0.1, 0.3, 0.5}));
  EXPECT_EQ(std::vector<int>(c1, c1 + 3), (std::vector<int>{11, 12, 10}));
  EXPECT_EQ(std::vector<int>(c2, c2 + 3), (std::vector<int>{21, 22, 20}));
}

TEST(Rng, ChanceKnownSteps) {
  RNGState s{1, 1, 1};
  EXPECT_NEAR(Chance(&s), 0.0169309062, 1e-10);
  EXPECT_EQ(s.s1, 171);
  EXPECT_EQ(s.s2, 172);
  EXPECT_EQ(s.s3, 170);
  EXPECT_NEAR(Chance(&s), 0.8952539112, 1e-10);
  EXPECT_EQ(s.s1, 29241);
  RNGState t{31000, 32766, 30323};
  EXPECT_NEAR(Chance(&t), 0.0851264554, 1e-10);
  EXPECT_EQ(t.s1, 3925);
  EXPECT_EQ(t.s2, 28957);
  EXPECT_EQ(t.s3, 0);
}
