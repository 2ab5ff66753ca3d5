// Wichmann-Hill generator, polar normal deviates, clock.
#include "util/rng.h"

#include <R_ext/Random.h>

#include <cmath>
#include <ctime>

namespace korvessa {

namespace {
int seed_from_uniform() {
  double u = unif_rand();
  int t = static_cast<int>(u * 32767.0);
  return t % 32767;
}

struct NormalState {
  bool seeded = false;
  RNGState rng{0, 0, 0};
  int have_cached = 0;
  double cached = 0.0;
};
NormalState g_normal;

// 2u - 1 for the next step of st, rounded to double.
double symmetric_uniform(RNGState* st) { return 2.0 * chance(st) - 1.0; }
}  // namespace

namespace testing {
void reset_normal_state() { g_normal = NormalState(); }
}  // namespace testing

void seed_rng(RNGState* st) {
  st->s1 = seed_from_uniform();
  st->s2 = seed_from_uniform();
  st->s3 = seed_from_uniform();
}

double chance_value(const RNGState* st) {
  // The three quotients are summed in extended precision and rounded once.
  long double u = static_cast<long double>(st->s1) / 30269.0L +
                  static_cast<long double>(st->s2) / 30307.0L +
                  static_cast<long double>(st->s3) / 30323.0L;
  double d = static_cast<double>(u);
  return d - std::floor(d);
}

RngLeap rng_leap(long k) {
  auto power = [k](unsigned a, unsigned m) {
    unsigned long long result = 1, base = a % m;
    for (long e = k; e > 0; e >>= 1) {
      if (e & 1) result = result * base % m;
      base = base * base % m;
    }
    return static_cast<unsigned>(result);
  };
  return RngLeap{power(171, 30269), power(172, 30307), power(170, 30323)};
}

RngFractions rng_fractions(const RNGState& st) {
  // floor(2^64 f / m) = f q + floor(f r / m) with 2^64 = q m + r; f r < 2^30.
  auto fixed = [](int s, uint64_t m) {
    const uint64_t f = static_cast<uint64_t>(static_cast<unsigned>(s)) % m;
    const uint64_t q = UINT64_MAX / m, r = UINT64_MAX - q * m + 1;
    return f * q + f * r / m;
  };
  return RngFractions{fixed(st.s1, 30269), fixed(st.s2, 30307), fixed(st.s3, 30323)};
}

double chance(RNGState* st) {
  rng_step(st);
  return chance_value(st);
}

double standard_normal() {
  NormalState& n = g_normal;
  if (!n.seeded) {
    n.seeded = true;
    seed_rng(&n.rng);
  }
  if (n.have_cached) {
    n.have_cached = 0;
    return n.cached;
  }
  double x, y, s;
  do {
    x = symmetric_uniform(&n.rng);
    y = symmetric_uniform(&n.rng);
    s = x * x + y * y;
  } while (s >= 1.0 || s == 0.0);
  double r = std::sqrt(-2.0 * std::log(s) / s);
  n.cached = x * r;
  n.have_cached = 1;
  return y * r;
}

}  // namespace korvessa
