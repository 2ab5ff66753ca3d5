// Sorting and the Wichmann-Hill generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include <R_ext/Random.h>

#include <ctime>

#include "legacy/util_exports.h"
#include "r_session.h"
#include "util/rng.h"
#include "util/sort.h"

// Bounds are inclusive, the first element is the pivot, and the return value is where it ends: 5
// lands at index 2. Among equal elements it stays at the low end. i_quicksort takes the last index
// and not a length, so i_quicksort(c, 1) sorts two elements and leaves the third.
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

// Each companion entry moves with its key: the sorted keys come from positions 1, 2, 0, so c1
// becomes 11, 12, 10.
TEST(Sort, KeySortCarriesCompanions) {
  double k[] = {0.5, 0.1, 0.3};
  int c1[] = {10, 11, 12}, c2[] = {20, 21, 22};
  quicksort(k, c1, c2, 0, 2);
  EXPECT_EQ(std::vector<double>(k, k + 3), (std::vector<double>{0.1, 0.3, 0.5}));
  EXPECT_EQ(std::vector<int>(c1, c1 + 3), (std::vector<int>{11, 12, 10}));
  EXPECT_EQ(std::vector<int>(c2, c2 + 3), (std::vector<int>{21, 22, 20}));
}

// A step multiplies the seeds by 171, 172 and 170 modulo 30269, 30307 and 30323 and returns the
// fractional part of the summed quotients. From {1, 1, 1} that is 171/30269 + 172/30307 +
// 170/30323, about 0.01693.
TEST(Rng, ChanceKnownSteps) {
  RNGState s{1, 1, 1};
  EXPECT_NEAR(Chance(&s), 0.0169309062, 1e-10);
  EXPECT_EQ(s.s1, 171);
  EXPECT_EQ(s.s2, 172);
  EXPECT_EQ(s.s3, 170);
  EXPECT_NEAR(Chance(&s), 0.8952539112, 1e-10);
  EXPECT_EQ(s.s1, 29241);
  // Seeds may start at or above their moduli: 31000 * 171 mod 30269 is 3925, and 30323, equal to
  // the third modulus, becomes 0.
  RNGState t{31000, 32766, 30323};
  EXPECT_NEAR(Chance(&t), 0.0851264554, 1e-10);
  EXPECT_EQ(t.s1, 3925);
  EXPECT_EQ(t.s2, 28957);
  EXPECT_EQ(t.s3, 0);
}

// A last index of 0 or -1, or a low bound not below the high one, leaves the arrays unchanged.
// c_swap exchanges pointers and not characters.
TEST(Sort, IntSortEdgeCases) {
  int a[] = {3, 1, 2};
  i_quicksort(a, 0);
  i_quicksort(a, -1);
  EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{3, 1, 2}));
  int s[] = {7, 4};
  i_swap(s, 0, 1);
  EXPECT_EQ(s[0], 4);
  double d[] = {1.5, 2.5};
  d_swap(d, 0, 1);
  EXPECT_EQ(d[0], 2.5);
  char x[] = "x", y[] = "y";
  char* strs[] = {x, y};
  c_swap(strs, 0, 1);
  EXPECT_EQ(strs[0], y);
  double k[] = {0.3, 0.1};
  int c1[] = {1, 2}, c2[] = {3, 4};
  quicksort(k, c1, c2, 1, 1);
  quicksort(k, c1, c2, 1, 0);
  EXPECT_EQ(k[0], 0.3);
  EXPECT_EQ(c1[0], 1);
}

// Random arrays, and arrays of few distinct values, against std::sort; the
// partition against its own rule.
TEST(Sort, RandomArraysAgainstStdSort) {
  std::mt19937 gen(20261222);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(gen() % 60);
    const int spread = trial % 3 == 0 ? 3 : 1000;  // many equal values every third trial
    std::vector<int> a(n);
    for (int& v : a) v = static_cast<int>(gen() % spread) - spread / 2;

    std::vector<int> part = a;
    const int lo = static_cast<int>(gen() % n), hi = lo + static_cast<int>(gen() % (n - lo));
    const int pivot = part[lo];
    const int p = i_partions(part.data(), lo, hi);
    ASSERT_TRUE(p >= lo && p <= hi);
    EXPECT_EQ(part[p], pivot);
    for (int i = lo; i < p; ++i) EXPECT_LE(part[i], pivot);
    for (int i = p + 1; i <= hi; ++i) EXPECT_GE(part[i], pivot);

    std::vector<int> sorted = a, want = a;
    i_quicksort(sorted.data(), n - 1);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want) << "trial " << trial;

    // Keys with companions: key k carries c1 = k's original index and c2 = -index.
    std::vector<double> key(n);
    std::vector<int> c1(n), c2(n);
    for (int i = 0; i < n; ++i) {
      key[i] = a[i] / 7.0;
      c1[i] = i;
      c2[i] = -i;
    }
    quicksort(key.data(), c1.data(), c2.data(), 0, n - 1);
    EXPECT_TRUE(std::is_sorted(key.begin(), key.end()));
    std::vector<int> seen(n, 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(c1[i] >= 0 && c1[i] < n);
      // Equal keys may come out in either order, so c1 is not compared with a fixed answer; the
      // key it names is looked up instead.
      EXPECT_EQ(key[i], a[c1[i]] / 7.0);
      EXPECT_EQ(c2[i], -c1[i]);
      ++seen[c1[i]];
    }
    // With the range check, one sighting of each index shows that c1 is still a permutation, with
    // no entry lost or doubled.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
  }
}

TEST(Rng, ChanceZeroStateAndExtendedSum) {
  RNGState z{0, 0, 0};
  EXPECT_EQ(Chance(&z), 0.0);
  EXPECT_EQ(z.s1, 0);
  EXPECT_EQ(z.s2, 0);
  EXPECT_EQ(z.s3, 0);

  // The three quotients are summed in extended precision and rounded once:
  // over many states this differs from a double sum at least once.
  int differs = 0;
  RNGState st{12345, 23456, 3456};
  for (int i = 0; i < 100000; ++i) {
    RNGState next = st;
    const double got = Chance(&next);
    const long double ext = static_cast<long double>(next.s1) / 30269.0L +
                            static_cast<long double>(next.s2) / 30307.0L +
                            static_cast<long double>(next.s3) / 30323.0L;
    const double once = static_cast<double>(ext);
    const double plain = next.s1 / 30269.0 + next.s2 / 30307.0 + next.s3 / 30323.0;
    ASSERT_EQ(got, once - std::floor(once));
    differs += (plain - std::floor(plain)) != got;
    st = next;
  }
  // Where long double is no wider than double the two sums need not differ, so the count is not
  // tested there.
  if (sizeof(long double) > sizeof(double)) EXPECT_GT(differs, 0);
}

// Seeds as InitRNG takes them from R's uniforms.
RNGState seeds_from(const std::vector<double>& u) {
  // Truncation gives seeds from 0 to 32766, for instance 16383 from 0.5.
  auto seed = [](double v) { return static_cast<int>(v * 32767.0) % 32767; };
  return RNGState{seed(u[0]), seed(u[1]), seed(u[2])};
}

TEST(Rng, InitRNGDrawsThreeUniformsInOrder) {
  // The seeds come from R's stream alone, so the argument must not change them. The state starts
  // at -1, which no seed can be, to expose a field left unset.
  for (int arg : {0, -5, 99}) {
    korvessa_test::r_eval("set.seed(11)");
    RNGState st{-1, -1, -1};
    InitRNG(arg, &st);
    const double fourth = unif_rand();
    std::vector<double> u = korvessa_test::r_doubles("set.seed(11); runif(4)");
    ASSERT_EQ(u.size(), 4u);
    RNGState want = seeds_from(u);
    EXPECT_EQ(st.s1, want.s1);
    EXPECT_EQ(st.s2, want.s2);
    EXPECT_EQ(st.s3, want.s3);
    EXPECT_EQ(fourth, u[3]);  // exactly three were drawn
  }
}

// The polar method read directly: returns y*r of the next accepted pair and
// the x*r that a second call gives back.
std::pair<double, double> polar_pair(RNGState* st) {
  // x is drawn before y, and swapping them would swap the two deviates. Points on or outside the
  // unit circle are redrawn, and so is s == 0, where the logarithm is not finite.
  double x, y, s;
  do {
    x = 2.0 * Chance(st) - 1.0;
    y = 2.0 * Chance(st) - 1.0;
    s = x * x + y * y;
  } while (s >= 1.0 || s == 0.0);
  const double r = std::sqrt(-2.0 * std::log(s) / s);
  return {y * r, x * r};
}

// The reset must precede the first SND(), which then seeds itself from u[0] to u[2]. Later
// deviates run on the generator's own state, so the plain draws in between see u[3] and u[4], and
// st continues from p1 into p2.
TEST(Rng, NormalDeviatesAreCachedInPairs) {
  korvessa::testing::reset_normal_state();
  korvessa_test::r_eval("set.seed(5)");
  const double first = SND();  // seeds itself: three uniforms
  const double after_seed = unif_rand();
  const double second = SND();  // the cached member: draws nothing
  const double after_cache = unif_rand();
  const double third = SND();
  const double fourth = SND();

  std::vector<double> u = korvessa_test::r_doubles("set.seed(5); runif(5)");
  ASSERT_EQ(u.size(), 5u);
  EXPECT_EQ(after_seed, u[3]);
  EXPECT_EQ(after_cache, u[4]);
  RNGState st = seeds_from(u);
  auto p1 = polar_pair(&st);
  auto p2 = polar_pair(&st);
  EXPECT_EQ(first, p1.first);
  EXPECT_EQ(second, p1.second);
  EXPECT_EQ(third, p2.first);
  EXPECT_EQ(fourth, p2.second);
}

// The clock may tick between the two readings, so up to 5 seconds of difference are allowed.
TEST(Rng, SomeNumberIsTheClock) {
  const long before = static_cast<long>(std::time(nullptr));
  const long got = SomeNumber();
  EXPECT_GE(got, before);
  EXPECT_LE(got, before + 5);
}
