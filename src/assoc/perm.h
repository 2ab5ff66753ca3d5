// Korvessa assoc: the permuted global statistic of the haplotype
// association test, for hap_assoc() and hap_scan().
//
// Permutation b moves the (trait, covariates) rows of the people with both
// complete against the haplotype codings of the people in the fit, and
// refits the regression with and without the haplotype terms.  Its source
// of rows comes from the stream of (seed, b): R's Mersenne-Twister seeded
// by set.seed((seed + b * 2654435761) mod (2^31 - 1)) draws one uniform key
// per person keyed; the k-th complete person in identifier order takes the
// row of the k-th in key order.  The deviances are those of R's glm
// (least squares by Householder QR with R's limited pivoting at tolerance
// 1e-7; iteratively reweighted least squares for the logistic and
// log-linear fits).  Nothing here calls R, so permutations run on threads.
#ifndef KORVESSA_ASSOC_PERM_H
#define KORVESSA_ASSOC_PERM_H

#include <cstdint>
#include <vector>

namespace korvessa::assoc {

enum class Family { kGaussian = 0, kBinomial = 1, kPoisson = 2 };

// R's Mersenne-Twister after set.seed(seed) (any kind of normal and
// sample generator), drawing what runif() draws.
class RMersenneTwister {
 public:
  explicit RMersenneTwister(uint32_t seed);
  double uniform();

 private:
  uint32_t mt_[624];
  int mti_;
};

// The integer that set.seed() takes for permutation b of a run seeded by
// `seed` (as the R code computes it in doubles).
uint32_t permutation_seed(double seed, long long b);

// Which draw keys each complete person and who they are in identifier
// order: the rule of one run, shared by its permutations.
struct PermKeys {
  int key_ct = 0;                // draws per permutation (people keyed)
  int complete_ct = 0;           // people with complete trait and covariates
  const int* key_index = nullptr;  // complete_ct: the draw of each (from 0)
  const int* by_id = nullptr;      // complete_ct: complete positions in identifier order
};

// Scratch of one thread for the sources of permutations.
struct SourceScratch {
  std::vector<double> draws, key;
  std::vector<int> by_key;
};

// src[j] (from 0): the complete position whose row complete person j takes
// in permutation b.
void permutation_source(const PermKeys& k, double seed, long long b, SourceScratch& s, int* src);

// The regression of one run, in column-major arrays.
struct PermModel {
  Family family = Family::kGaussian;
  int complete_ct = 0;              // nc
  int fit_ct = 0;                   // nk: people of the fit
  const int* pos = nullptr;         // nk: their complete positions (from 0)
  const double* Xc = nullptr;       // nc x xc_ct: covariate design (intercept first)
  int xc_ct = 0;
  const double* H = nullptr;        // nk x h_ct: haplotype codings
  int h_ct = 0;
  const double* D = nullptr;        // nc x d_ct: interaction columns, or null
  int d_ct = 0;
  const double* y = nullptr;        // nc: trait
  const double* offset = nullptr;   // nc: offset() terms summed, moving with the trait, or null
  // With the same people in the fit as complete, the null fit of every
  // permutation is the observed one permuted: its deviance `dev0` and
  // linear predictors `eta0` (nk), which start the alternative's IRLS.
  const double* eta0 = nullptr;
  double dev0 = 0;
};

// Scratch of one thread for the fits.
struct FitScratch {
  std::vector<double> X, Xnull, yb, ob, start;                   // the permuted design
  std::vector<double> X0, eta, z, w, sw, col;                     // IRLS
  std::vector<double> qraux, norm0, norm, work, shifted;          // least squares
  std::vector<int> pivot;  // least squares: the column of X at each position
  // least squares: a column whose norm below the rows already reduced falls
  // under `tol` of its first norm leaves the fit (lm's 1e-7; glm's own fits
  // use 1e-11); `rank` is the count of columns kept by the last fit, which
  // are pivot[0 .. rank)
  double tol = 1e-7;
  int rank = 0;
};

// The deviance of the fit of y (n) on X (n x p, overwritten) with the
// offset (n, or null for none) for the family; eta_start null for glm's
// own start.  Logistic and log-linear fits iterate to
// |dev - dev_old| / (|dev| + 0.1) < 1e-8, at most 25 steps.
double fit_deviance(Family f, double* X, int n, int p, const double* y, const double* offset,
                    const double* eta_start, FitScratch& s);

// The residual sum of squares of y (n) on X (n x p, overwritten), and the
// residuals in r (n) when it is not null.
double least_squares(double* X, int n, int p, const double* y, double* r, FitScratch& s);

// The likelihood-ratio statistic of permutation with sources src (nc).
double permuted_statistic(const PermModel& m, const int* src, FitScratch& s);

}  // namespace korvessa::assoc

#endif
