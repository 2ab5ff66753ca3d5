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

void InitRNG(int unused, RNGState* st);
double Chance(RNGState* st);
double SND(void);
int SomeNumber(void);
}

namespace korvessa {
void seed_rng(RNGState* st);     // three draws of unif_rand
double chance(RNGState* st);     // one step; a value in [0, 1)
// One step; chance(st) < 0.5, decided in double precision unless the sum
// lies within 1e-9 of a multiple of 0.5, where chance itself decides.
bool chance_below_half(RNGState* st);
// Polar method over a private generator seeded on first use; returns the
// second member of each pair first and caches the other for the next call.
double standard_normal();
namespace testing {
// Forgets the private state of standard_normal (it seeds again on next use).
void reset_normal_state();
}  // namespace testing
}  // namespace korvessa

#endif
