// Korvessa util: the library's own random numbers.
//
// A Wichmann-Hill combination of three multiplicative congruential
// generators, seeded from R's uniform generator (three draws, without
// loading or saving R's generator state), a polar-method normal generator
// with a process-wide state of its own, and a clock reading.
#ifndef KORVESSA_UTIL_RNG_H
#define KORVESSA_UTIL_RNG_H

#include "util/base.h"

extern "C" {
typedef struct RNGState {
  int s1;  // modulus 30269, multiplier 171
  int s2;  // modulus 30307, multiplier 172
  int s3;  // modulus 30323, multiplier 170
} RNGState;
}

namespace korvessa {
void seed_rng(RNGState* st);     // three draws of unif_rand
double chance(RNGState* st);     // one step; a value in [0, 1)

// One step of the three generators (what chance does before it sums).
inline void rng_step(RNGState* st) {
  st->s1 = 171 * (st->s1 % 177) - 2 * (st->s1 / 177);
  st->s2 = 172 * (st->s2 % 176) - 35 * (st->s2 / 176);
  st->s3 = 170 * (st->s3 % 178) - 63 * (st->s3 / 178);
  if (st->s1 < 0) st->s1 += 30269;
  if (st->s2 < 0) st->s2 += 30307;
  if (st->s3 < 0) st->s3 += 30323;
}
// The value chance returns for the state st is in (after its step).
double chance_value(const RNGState* st);

// Each generator's step is s -> (a s) mod m (Schrage's form of it, exact
// for every s below 2^15), so k >= 1 steps take s to (a^k mod m)(s mod m)
// mod m: far states without the steps between.  Products stay below 2^31.
struct RngLeap {
  unsigned a1, a2, a3;  // a^k mod m of each generator
};
RngLeap rng_leap(long k);  // assumes k >= 1
inline RNGState rng_leaped(const RNGState& st, const RngLeap& j) {
  RNGState out;
  out.s1 = static_cast<int>(j.a1 * (static_cast<unsigned>(st.s1) % 30269u) % 30269u);
  out.s2 = static_cast<int>(j.a2 * (static_cast<unsigned>(st.s2) % 30307u) % 30307u);
  out.s3 = static_cast<int>(j.a3 * (static_cast<unsigned>(st.s3) % 30323u) % 30323u);
  return out;
}

// Whether chance() < 0.5 at the state a leap reaches, without the state.
// There s / m = frac((a^k mod m) f / m) with f = s mod m at the start, so in
// 0.64 fixed point (F = floor(2^64 f / m)) the fraction of the three
// quotients' sum is the wrapping sum of (a^k mod m) F, and it lies below
// 0.5 when the top bit is clear.  The floors cost less than 3 x 2^15 / 2^64
// < 6e-15; the moduli being prime, a true sum N / (m1 m2 m3) is at least
// 1 / (2 m1 m2 m3) > 1.7e-14 from every multiple of 0.5 except for the zero
// state (sum 0, fixed-point sum 0), and chance's own rounding (below 1e-15)
// decides alike.
struct RngFractions {
  uint64_t f1, f2, f3;
};
RngFractions rng_fractions(const RNGState& st);
inline bool leaped_below_half(const RngFractions& fr, unsigned a1, unsigned a2, unsigned a3) {
  const uint64_t t = a1 * fr.f1 + a2 * fr.f2 + a3 * fr.f3;  // wraps: the fraction
  return (t >> 63) == 0;
}
// A 64-bit finaliser (splitmix64's): every input bit moves every output
// bit, so nearby inputs give unrelated values.
inline uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
// The key of a string pair (FNV-1a over both, a separator between, mixed).
inline uint64_t string_pair_key(const char* a, const char* b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char* s = a; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
  h = (h ^ 0x1fu) * 0x100000001b3ULL;
  for (const char* s = b; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
  return mix64(h);
}
// The seed of keyed permutation streams from a seeded generator's state.
inline uint64_t permutation_seed(const RNGState& st) {
  return mix64((static_cast<uint64_t>(st.s1) << 32) ^ (static_cast<uint64_t>(st.s2) << 16) ^
               static_cast<uint64_t>(st.s3));
}
// Polar method over a private generator seeded on first use; returns the
// second member of each pair first and caches the other for the next call.
double standard_normal();
namespace testing {
// Forgets the private state of standard_normal (it seeds again on next use).
void reset_normal_state();
}  // namespace testing
}  // namespace korvessa

#endif
