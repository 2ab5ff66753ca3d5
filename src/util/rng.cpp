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

namespace {
inline void advance(RNGState* st) {
  st->s1 = 171 * (st->s1 % 177) - 2 * (st->s1 / 177);
  st->s2 = 172 * (st->s2 % 176) - 35 * (st->s2 / 176);
  st->s3 = 170 * (st->s3 % 178) - 63 * (st->s3 / 178);
  if (st->s1 < 0) st->s1 += 30269;
  if (st->s2 < 0) st->s2 += 30307;
  if (st->s3 < 0) st->s3 += 30323;
}
// The three quotients are summed in extended precision and rounded once.
inline double fraction_of_state(const RNGState* st) {
  long double u = static_cast<long double>(st->s1) / 30269.0L +
                  static_cast<long double>(st->s2) / 30307.0L +
                  static_cast<long double>(st->s3) / 30323.0L;
  double d = static_cast<double>(u);
  return d - std::floor(d);
}
}  // namespace

double chance(RNGState* st) {
  advance(st);
  return fraction_of_state(st);
}

// The double sum differs from the extended one by a few units in the last
// place (below 1e-15 for a sum under 3); away from multiples of 0.5 the
// integer part of twice the sum then decides alike: even means a fraction
// below 0.5.
bool chance_below_half(RNGState* st) {
  advance(st);
  const double twice = 2.0 * (st->s1 * (1.0 / 30269.0) + st->s2 * (1.0 / 30307.0) +
                              st->s3 * (1.0 / 30323.0));
  const double whole = std::floor(twice);
  if (twice - whole < 1e-9 || twice - whole > 1.0 - 1e-9) return fraction_of_state(st) < 0.5;
  return (static_cast<long>(whole) & 1L) == 0;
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

extern "C" {
KORVESSA_EXPORT void InitRNG(int, RNGState* st) { korvessa::seed_rng(st); }
KORVESSA_EXPORT double Chance(RNGState* st) { return korvessa::chance(st); }
KORVESSA_EXPORT double SND(void) { return korvessa::standard_normal(); }
KORVESSA_EXPORT int SomeNumber(void) { return static_cast<int>(std::time(nullptr)); }
}
