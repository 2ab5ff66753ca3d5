// Korvessa assoc: the haplotype association test of every window of a scan
// of unrelated people, each window's estimate and regression in native code
// so that windows run on threads.
//
// Window w is fitted as a single full-method estimate with its own seed
// (window stream 1), then tested as hap_assoc() tests one estimate with the
// additive coding: the reported haplotypes (frequency >= min_freq, most
// frequent first) give one column of expected copies each except the most
// frequent, the reference; the copies of the others are pooled into a
// "rare" column when their mean frequency over the people in the fit
// reaches min_freq.  Codings are clamped to [0, 2]; columns constant over
// the people in the fit and columns collinear with the covariates and the
// columns before them (glm's pivoting, tolerance 1e-11) leave the model.
// A haploid person's expected copies (at most 1) are multiplied by the
// settings' haploid_copies before the clamping.
// The global statistic is the likelihood ratio against the covariates
// alone; with permutations, permutation b's statistic on the window's
// final design is permuted_statistic() with the sources of (seed, b), the
// same permutation in every window.  Nothing here calls R.
#ifndef KORVESSA_ASSOC_SCAN_H
#define KORVESSA_ASSOC_SCAN_H

#include <vector>

#include "assoc/perm.h"
#include "fullem/fullem.h"

namespace korvessa::assoc {

// Why a window has no test (0: it has one).
enum class NoTest { kNone = 0, kOneHaplotype = 1, kNoColumn = 2, kNoneReported = 3 };

// The covariate regression shared by every window: the complete people
// (rows of the code matrix, increasing) and the null fit over them.
struct ScanTrait {
  Family family = Family::kBinomial;
  int complete_ct = 0;            // nc
  const int* rows = nullptr;      // nc rows of the code matrix (from 0)
  const double* Xc = nullptr;     // nc x xc_ct covariate design, intercept first
  int xc_ct = 0;
  const double* y = nullptr;      // nc
  const double* offset = nullptr; // nc or null
  const double* eta0 = nullptr;   // nc: the null fit's linear predictors
  double dev0 = 0;                // its deviance
  int rank0 = 0;                  // its rank
};

// The permutations of a scan: count of them, and either the sources of
// every one (complete_ct x count, from 0) or the keys to draw them.
struct ScanPerms {
  long long count = 0;
  double seed = 0;
  const int* sources = nullptr;
  PermKeys keys;
};

struct ScanSettings {
  double min_freq = 0.01;
  // the copies a haploid person's (a male's) one haplotype counts as in the
  // coding: 1, what he carries, or 2, as an X-inactivated female homozygote
  double haploid_copies = 1;
  fullem::Options opt;            // n_starts, tol, max_iter (seed set per window)
  const double* seeds = nullptr;  // per window
};

// Per window results (arrays of the window count; perm window-major,
// count values per window, NaN where the window has no test).
struct ScanAssocOut {
  int* n_haplotypes;
  double* loglik;
  int* iterations;
  double* statistic;  // NaN without a test
  int* df;            // -1 without a test
  int* reason;        // NoTest
  double* seconds;
  double* perm;
};

// What one thread keeps from window to window.
struct ScanAssocLane {
  fullem::Workspace ws;
  fullem::Sample s;
  fullem::Fit fit;
  std::vector<int> cols;
  std::vector<double> table, H, X;
  std::vector<int> pos, src;
  FitScratch fits;
  SourceScratch draws;
};

// A window's final haplotype codings (complete_ct x h_ct), kept for its
// permutations when they run apart from its fit.
struct WindowDesign {
  std::vector<double> H;
  int h_ct = 0;  // 0: no test
};

// Window w (columns cols[0 .. col_ct), from 0) of m, with its
// permutations; with `keep`, its codings go there and its permutations are
// left to permute_window.  `stop`, when not null, is polled between
// permutations; true throws EngineInterrupted.
void scan_assoc_window(const fullem::CodeMatrix& m, const int* cols, int col_ct, int w,
                       const ScanSettings& set, const ScanTrait& t, const ScanPerms& p,
                       bool (*stop)(), ScanAssocLane& lane, const ScanAssocOut& out,
                       WindowDesign* keep = nullptr);

// Permutations b0 .. b1 - 1 (from 0) of a window with codings H (h_ct >= 1
// columns) into perm[b0 .. b1).
void permute_window(const ScanTrait& t, const ScanPerms& p, const double* H, int h_ct,
                    long long b0, long long b1, double* perm, bool (*stop)(),
                    ScanAssocLane& lane);

}  // namespace korvessa::assoc

#endif
