// Korvessa util: the classic start of the EM, shared by the classic
// estimator, the trio engine and the full estimator.
//
// Each listed haplotype is seeded with the copies its genotypes' leading
// pairs give it; the seeded ones become frequencies over all copies, scaled
// so that the unseeded ones can share a small mass and none starts at zero.
#ifndef KORVESSA_UTIL_START_H
#define KORVESSA_UTIL_START_H

namespace korvessa {

constexpr double kStartShare = 0.0001;   // start mass shared by the unseeded haplotypes
constexpr double kStartFactor = 0.9999;  // factor of the seeded start frequencies

// mass[0..n): seeded copies in, start frequencies out; `copies` is the
// number of haplotype copies in the sample.
inline void classic_start(double* mass, int n, double copies) {
  int unseeded = 0;
  for (int k = 0; k < n; ++k) unseeded += mass[k] == 0.0;
  for (int k = 0; k < n; ++k)
    mass[k] = mass[k] == 0.0 ? kStartShare / unseeded : (mass[k] / copies) * kStartFactor;
}

}  // namespace korvessa

#endif
