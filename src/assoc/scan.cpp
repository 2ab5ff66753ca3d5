// The association test of the windows of a scan; see scan.h.
#include "assoc/scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "util/rglue.h"

namespace korvessa::assoc {

namespace {

// The likelihood-ratio statistic of nested fits, as hap_assoc() forms it.
double lr_statistic(Family f, double dev0, double dev1, int n) {
  // For the Gaussian family the statistic is n times the log of the deviance ratio: n = 100, dev0
  // = 50 and dev1 = 40 give 100 * ln(1.25), about 22.3. The other families take the plain
  // difference, here 10.
  const double s = f == Family::kGaussian ? n * std::log(dev0 / dev1) : dev0 - dev1;
  if (std::isnan(s)) return s;
  // Rounding or an early IRLS stop can leave dev1 slightly above dev0; that counts as no gain.
  return std::max(s, 0.0);
}

// The window's estimate; a window too large for the memory budget is an
// error naming its input, as a single fit's would be.
void fit_estimate(const fullem::CodeMatrix& m, const ScanSettings& set, int w,
                  ScanAssocLane& lane) {
  fullem::Options opt = set.opt;
  // The seed is the only setting that varies with w, so a window's estimate does not depend on
  // which lane runs it. One thread each, because the windows themselves are spread over threads.
  opt.seed = static_cast<uint64_t>(set.seeds[w]);
  opt.window = 1;
  opt.threads = 1;
  lane.ws.poll.interrupted = opt.interrupted;
  const int* cols = lane.cols.data();
  const int col_ct = static_cast<int>(lane.cols.size());
  fullem::decode(m, cols, col_ct, lane.ws, lane.s);
  try {
    fullem::fit_window(lane.s, opt, lane.ws, lane.fit, &m, cols);
  } catch (const fullem::WorkBudgetExceeded&) {
    // the stages are half built: nothing of this workspace is kept
    lane.ws.stage_cols.clear();
    lane.ws.stage_source = nullptr;
    throw EngineError(strprintf(
        "'geno' needs more haplotype pairs than the memory budget of %.0f allows in this window: "
        "fit fewer SNPs, or leave out people with many missing calls",
        fullem::kMaxStagePairs));
  }
}

}  // namespace

void permute_window(const ScanTrait& t, const ScanPerms& p, const double* H, int h_ct,
                    long long b0, long long b1, double* perm, bool (*stop)(),
                    ScanAssocLane& lane) {
  const int nc = t.complete_ct;
  const size_t un = static_cast<size_t>(nc);
  lane.pos.resize(un);
  // Everyone complete is in the fit, so positions are the identity; this is also what lets dev0
  // and eta0 serve every permutation unchanged.
  for (int j = 0; j < nc; ++j) lane.pos[static_cast<size_t>(j)] = j;
  PermModel pm;
  pm.family = t.family;
  pm.complete_ct = nc;
  pm.fit_ct = nc;
  pm.pos = lane.pos.data();
  pm.Xc = t.Xc;
  pm.xc_ct = t.xc_ct;
  pm.H = H;
  pm.h_ct = h_ct;
  pm.y = t.y;
  pm.offset = t.offset;
  pm.eta0 = t.eta0;
  pm.dev0 = t.dev0;
  lane.src.resize(un);
  FitScratch& fs = lane.fits;
  // The scratch is shared with scan_assoc_window, which fits at another tolerance, so it is set
  // again here.
  fs.tol = 1e-7;
  for (long long b = b0; b < b1; ++b) {
    if (stop && stop()) throw EngineInterrupted();
    const int* src = nullptr;
    if (p.sources) {
      // Sources lie permutation after permutation: with nc = 500, b = 2 starts at element 1000.
      src = p.sources + static_cast<size_t>(b) * un;
    } else {
      // Storage counts permutations from 0 but the random streams from 1. The draw depends on the
      // seed and b alone, so splitting b0 .. b1 differently changes nothing.
      permutation_source(p.keys, p.seed, b + 1, lane.draws, lane.src.data());
      src = lane.src.data();
    }
    // Indexed by the absolute b, so disjoint ranges can fill one array from separate lanes.
    perm[b] = permuted_statistic(pm, src, fs);
  }
}

void scan_assoc_window(const fullem::CodeMatrix& m, const int* cols, int col_ct, int w,
                       const ScanSettings& set, const ScanTrait& t, const ScanPerms& p,
                       bool (*stop)(), ScanAssocLane& lane, const ScanAssocOut& out,
                       WindowDesign* keep) {
  const auto t0 = std::chrono::steady_clock::now();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double* perm = out.perm ? out.perm + static_cast<size_t>(w) * p.count : nullptr;
  // The results of "no test" go in first, so every early return below leaves them standing.
  if (perm) std::fill(perm, perm + p.count, nan);
  out.statistic[w] = nan;
  out.df[w] = -1;
  out.reason[w] = static_cast<int>(NoTest::kNone);
  if (keep) keep->h_ct = 0;

  // as a single fit: SNPs without a call are left out
  lane.cols.clear();
  for (int k = 0; k < col_ct; ++k) {
    const int* col = m.code + static_cast<size_t>(cols[k]) * m.person_ct;
    bool called = false;
    for (int i = 0; i < m.person_ct && !called; ++i) called = genotable::is_called(col[i]);
    if (called) lane.cols.push_back(cols[k]);
  }
  // With no call at all, one SNP stays so that the window is not empty.
  if (lane.cols.empty()) lane.cols.push_back(cols[0]);
  fit_estimate(m, set, w, lane);
  const fullem::Fit& fit = lane.fit;
  const std::vector<int> rep = fullem::reported(fit, set.min_freq);
  out.n_haplotypes[w] = static_cast<int>(rep.size());
  out.loglik[w] = fit.loglik;
  long long iterations = 0;
  for (const fullem::StartRun& r : fit.starts) iterations += r.iterations;
  out.iterations[w] = static_cast<int>(std::min<long long>(iterations, 2147483647LL));
  // Also ends the function early: it returns void, so "return finish(...)" records the reason and
  // the time and leaves.
  auto finish = [&](NoTest why) {
    out.reason[w] = static_cast<int>(why);
    out.seconds[w] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  if (rep.empty()) return finish(NoTest::kNoneReported);

  // expected copies per distinct genotype: the reported haplotypes, then
  // the rest (2 minus their sum)
  int table_cols = 0;
  fullem::per_genotype_table(lane.s, fit, rep, 2, lane.ws, lane.table, table_cols);
  if (set.haploid_copies != 1)
    for (size_t g = 0; g < lane.s.geno.size(); ++g)
      if (genotable::is_haploid(lane.s.geno[g]))
        for (int c = 0; c < table_cols; ++c)
          lane.table[g * static_cast<size_t>(table_cols) + static_cast<size_t>(c)] *=
              set.haploid_copies;
  const int nc = t.complete_ct;
  const size_t un = static_cast<size_t>(nc);
  // The first reported haplotype is the reference and gets no column.
  const int own = static_cast<int>(rep.size()) - 1;
  auto copies = [&](int person, int col) {
    return lane.table[static_cast<size_t>(lane.s.of_person[person]) * table_cols + col];
  };
  double rest_sum = 0;
  for (int j = 0; j < nc; ++j) rest_sum += copies(t.rows[j], table_cols - 1);
  // Mean copies over two: a sum of 12 over 300 people is 12 / 300 / 2 = 0.02, pooled when min_freq
  // is 0.01.
  const double rest_freq = rest_sum / nc / 2;
  // The second bound matters when min_freq is 0, where a rounding residue would otherwise become a
  // column.
  const bool pooled = rest_freq >= set.min_freq && rest_freq > 1e-9;
  if (own == 0 && !pooled) return finish(NoTest::kOneHaplotype);

  // the codings of the people in the fit, clamped; constant columns leave
  const int cand = own + (pooled ? 1 : 0);
  lane.H.resize(un * static_cast<size_t>(cand));
  int h_ct = 0;
  for (int c = 0; c < cand; ++c) {
    // Table column 0 is the reference, hence c + 1; the last candidate, when pooled, reads the
    // rest column.
    const int col = c < own ? c + 1 : table_cols - 1;
    // The slot advances only for a column that varies, so the next candidate overwrites a constant
    // one.
    double* h = lane.H.data() + un * static_cast<size_t>(h_ct);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int j = 0; j < nc; ++j) {
      const double v = std::min(std::max(copies(t.rows[j], col), 0.0), 2.0);
      h[j] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (hi - lo >= 1e-12) ++h_ct;
  }

  // the alternative fit; columns glm would alias leave and the rest is
  // fitted again
  FitScratch& fs = lane.fits;
  double dev1 = 0;
  // Each repeat drops at least one haplotype column, so the loop ends. The design is rebuilt every
  // time because the fit overwrites X.
  for (;;) {
    if (h_ct == 0) return finish(NoTest::kNoColumn);
    const int p1 = t.xc_ct + h_ct;
    lane.X.resize(un * static_cast<size_t>(p1));
    std::copy(t.Xc, t.Xc + un * static_cast<size_t>(t.xc_ct), lane.X.begin());
    std::copy(lane.H.begin(), lane.H.begin() + static_cast<std::ptrdiff_t>(un * h_ct),
              lane.X.begin() + static_cast<std::ptrdiff_t>(un * t.xc_ct));
    fs.tol = 1e-11;
    dev1 = fit_deviance(t.family, lane.X.data(), nc, p1, t.y, t.offset, t.eta0, fs);
    fs.tol = 1e-7;
    std::vector<char> aliased(static_cast<size_t>(h_ct), 0);
    bool any = false;
    // Pivots from rank on are the columns left out. With xc_ct = 3, p1 = 7, rank = 6 and pivot[6]
    // = 5, haplotype column 2 goes. Aliased covariates stay in the design and cause no refit.
    for (int l = fs.rank; l < p1; ++l) {
      const int c = fs.pivot[static_cast<size_t>(l)];
      if (c >= t.xc_ct) {
        aliased[static_cast<size_t>(c - t.xc_ct)] = 1;
        any = true;
      }
    }
    if (!any) break;
    int kept = 0;
    for (int c = 0; c < h_ct; ++c) {
      if (aliased[static_cast<size_t>(c)]) continue;
      // Columns move down in place; kept < c here, so source and target never overlap.
      if (kept != c)
        std::copy(lane.H.begin() + static_cast<std::ptrdiff_t>(un * c),
                  lane.H.begin() + static_cast<std::ptrdiff_t>(un * (c + 1)),
                  lane.H.begin() + static_cast<std::ptrdiff_t>(un * kept));
      ++kept;
    }
    h_ct = kept;
  }
  out.statistic[w] = lr_statistic(t.family, t.dev0, dev1, nc);
  // A difference of ranks, not a column count, so aliased covariates add nothing: rank 6 against
  // rank0 = 3 gives 3.
  out.df[w] = fs.rank - t.rank0;

  if (keep) {
    // Copied because the next window reuses the lane; only the first h_ct columns are current, as
    // H keeps its larger size.
    keep->H.assign(lane.H.begin(), lane.H.begin() + static_cast<std::ptrdiff_t>(un * h_ct));
    keep->h_ct = h_ct;
  } else if (perm) {
    permute_window(t, p, lane.H.data(), h_ct, 0, p.count, perm, stop, lane);
  }
  // The recorded time includes the permutations when they ran here.
  finish(NoTest::kNone);
}

}  // namespace korvessa::assoc
