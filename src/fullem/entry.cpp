// The .Call entries of the full estimator.
//
// kv_hap_em_full(geno, min_freq, n_starts, tol, max_iter, seed, per_person, threads)
//   geno        integer matrix, people in rows, 1..64 SNPs in columns; 0
//               missing, 1 homozygous allele 1, 2 homozygous allele 2, 3
//               heterozygous, 4 and 5 a haploid call of allele 1 or 2, 6 a
//               haploid person's missing call (a person with a haploid
//               code is fitted as one haplotype: see genotable/genotable.h)
//   min_freq    double in [0, 1]: haplotypes at or above it are reported
//   n_starts    whole number >= 1: start 1 where the complement EM left the
//               frequencies (classic when no complement was added), the rest
//               Dirichlet draws
//   tol         double >= 0: relative change of the log-likelihood at
//               convergence (every frequency must also move by < 1e-8)
//   max_iter    whole number >= 1: EM map evaluations per start
//   seed        whole number in [0, 2^31): the random starts come from
//               (seed, window 1), as window 1 of kv_hap_scan_full
//   per_person  0 none, 1 pair probabilities, 2 expected haplotype copies
//   threads     whole number 1..1024: the starts of the final EM run on this
//               many threads (the same fit for every number)
// Returns list(haplotype, frequency, loglik, start_loglik,
// start_iterations, start_converged, best_start, pairs, per_person,
// n_fitted: the haplotypes of frequency above 0, the model's size,
// tie_count, tie_spread: on a fit over every compatible pair, the distinct
// maxima its starts reached within 0.5 of the best and the largest total
// variation distance of their frequencies from the best's; NA elsewhere).
//
// kv_hap_em_full_starts(same arguments, starts, added) runs only some of
// the starts of that fit, each drawing as in the whole run: starts lists
// 1-based starts among 1..n_starts (increasing, at least one), and added
// (TRUE/FALSE) whether the starts a fit over every compatible pair adds past
// n_starts run too.  The result is that of kv_hap_em_full over the starts
// run, listed in that order (those asked for, then any added), best_start a
// position among them; so the starts of one fit can be shared out between
// processes and the best of them refitted where the fit is wanted.
//
// kv_hap_scan_full(geno, windows, min_freq, n_starts, tol, max_iter, seed, threads)
//   geno        as above, any number of SNP columns
//   windows     list of integer vectors of 1-based columns (1..16 each, no
//               repeats)
//   seed        one seed (window k's random starts from (seed, k)) or one
//               per window (window k's from (seed[k], 1), as a single fit)
//   threads     whole number 1..1024: the windows run on this many threads
// Returns list(n_haplotypes, loglik, loglik_le, iterations, converged,
// seconds), one element per window.
//
// Every argument is checked before the engine starts, with R errors naming
// the argument (and for geno the row and column, for windows the window).
// The engine runs inside `guarded`; its result is held by one heap object
// that R_ExecWithCleanup frees however building the R value ends.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "fullem/fullem.h"
#include "util/check.h"
#include "util/pool.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::fullem {
namespace {

// ---- argument checks (plain frames: they raise) -------------------------------

CodeMatrix check_geno(SEXP geno, bool window_sized) {
  if (TYPEOF(geno) != INTSXP)
    korvessa::stop_input("geno", "'geno' must be an integer matrix (it is of type %s).",
                         Rf_type2char(TYPEOF(geno)));
  SEXP dim = Rf_getAttrib(geno, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_length(dim) != 2)
    korvessa::stop_input("geno", "'geno' must be a matrix (people in rows, SNPs in columns).");
  const int n = INTEGER(dim)[0], L = INTEGER(dim)[1];
  if (n < 1) korvessa::stop_input("geno", "'geno' has no rows; at least one person is needed.");
  if (L < 1) korvessa::stop_input("geno", "'geno' has no columns; at least one SNP is needed.");
  if (window_sized && L > kMaxSnps)
    korvessa::stop_input("geno", "'geno' has %d SNP columns; at most %d are supported.", L,
                         kMaxSnps);
  const int* x = INTEGER_RO(geno);
  for (int j = 0; j < L; ++j)
    for (int i = 0; i < n; ++i) {
      const int v = x[i + static_cast<R_xlen_t>(j) * n];
      if (v == NA_INTEGER)
        raise_at(ErrorText::input("geno").cell(i + 1, j + 1),
                 "geno[%d, %d] is NA; missing calls are coded 0.", i + 1, j + 1);
      if (v < 0 || v > genotable::kMaxCode)
        raise_at(ErrorText::input("geno").cell(i + 1, j + 1),
                 "geno[%d, %d] is %d; genotype codes are 0 (missing), 1, 2 "
                 "(homozygous), 3 (heterozygous), 4 and 5 (haploid), 6 (haploid, missing).",
                 i + 1, j + 1, v);
    }
  CodeMatrix m;
  m.code = x;
  m.person_ct = n;
  m.snp_ct = L;
  return m;
}

struct Settings {
  double min_freq;
  Options opt;
};

Settings check_settings(SEXP min_freq, SEXP n_starts, SEXP tol, SEXP max_iter, SEXP seed) {
  Settings s;
  s.min_freq = check_number_in(min_freq, "min_freq", 0, 1);
  s.opt.n_starts = static_cast<int>(check_whole(n_starts, "n_starts", 1, 1e6));
  s.opt.tol = check_number(tol, "tol");
  if (s.opt.tol < 0)
    korvessa::stop_input("tol", "'tol' must not be negative (it is %g).", s.opt.tol);
  s.opt.max_iter = static_cast<int>(check_whole(max_iter, "max_iter", 1, 2147483647.0));
  s.opt.seed = static_cast<uint64_t>(check_whole(seed, "seed", 0, 2147483647.0));
  s.opt.interrupted = &interrupt_pending;
  return s;
}

// ---- one window --------------------------------------------------------------

// The columns among cols[0..n) with at least one call (the
// first alone when none has one: then everyone is free).
std::vector<int> called_columns(const CodeMatrix& m, const int* cols, int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k) {
    const int* col = m.code + static_cast<size_t>(cols[k]) * m.person_ct;
    bool called = false;
    for (int i = 0; i < m.person_ct && !called; ++i) called = genotable::is_called(col[i]);
    if (called) out.push_back(cols[k]);
  }
  if (out.empty()) out.push_back(cols[0]);
  return out;
}

// The message of a region whose work would pass the memory budget: it
// names the people who make it so, those with the most heterozygous and
// missing calls over the columns cols[0..n) (a missing call weighs two: it
// admits four pairs where a heterozygous call admits two).
std::string budget_message(const CodeMatrix& m, const int* cols, int n, const char* where) {
  std::vector<std::pair<int, int>> score(m.person_ct);  // (-weight, row)
  for (int i = 0; i < m.person_ct; ++i) score[i] = {0, i};
  for (int k = 0; k < n; ++k) {
    const int* col = m.code + static_cast<size_t>(cols[k]) * m.person_ct;
    for (int i = 0; i < m.person_ct; ++i) score[i].first -= col[i] == 3 ? 1 : col[i] == 0 ? 2 : 0;
  }
  const size_t shown = std::min<size_t>(5, score.size());
  std::partial_sort(score.begin(), score.begin() + shown, score.end());
  std::string rows;
  for (size_t r = 0; r < shown; ++r)
    appendf(rows, "%s%d", r ? ", " : "", score[r].second + 1);
  return strprintf("'geno'%s needs more haplotype pairs than the memory budget allows "
                   "(%.0f pairs of at most %.0f haplotypes at a time, or %.0f members of "
                   "grouped lists); "
                   "the people with the most heterozygous and missing calls are rows %s: "
                   "fit fewer SNPs, or leave out people with many missing calls",
                   where, kMaxStagePairs, kMaxStageCandidates, kMaxGroupMembers, rows.c_str());
}

struct EmJob {
  int snp_total = 0;      // SNPs of the region
  std::vector<int> used;  // the fitted ones (bit k of a code is SNP used[k])
  Sample sample;
  Fit fit;
  std::vector<int> rep;
  BestPairs pairs;
  std::vector<double> table;
  int col_ct = 0;
  int per_person = 0;
};

void run_em_job(const CodeMatrix& m, double min_freq, Options opt, int per_person, EmJob& job) {
  Workspace ws;
  ws.poll.interrupted = opt.interrupted;
  // a SNP without a call carries no information: it is fitted as absent
  // (allele 1 in the strings), so it adds no haplotypes
  std::vector<int> cols(m.snp_ct);
  for (int k = 0; k < m.snp_ct; ++k) cols[k] = k;
  job.snp_total = m.snp_ct;
  job.used = called_columns(m, cols.data(), m.snp_ct);
  decode(m, job.used.data(), static_cast<int>(job.used.size()), ws, job.sample);
  // the per-person room of decoding (some 60 bytes a person) is not needed
  // again by a single fit, whose largest tables come after it
  ws.table.person = std::vector<genotable::Genotype>();
  ws.table.slot_hash = std::vector<uint64_t>();
  ws.table.slot_geno = std::vector<int>();
  opt.window = 1;
  try {
    fit_window(job.sample, opt, ws, job.fit);
  } catch (const WorkBudgetExceeded&) {
    throw EngineError(budget_message(m, job.used.data(), static_cast<int>(job.used.size()), ""),
                      ErrorKind::input, "geno");
  }
  job.rep = reported(job.fit, min_freq);
  best_pairs(job.sample, job.fit, ws, job.pairs);
  job.per_person = per_person;
  if (per_person) {
    // the R matrix has a row per person, not per distinct genotype
    const int64_t cols = per_person_columns(static_cast<int64_t>(job.rep.size()), per_person);
    if (cols * m.person_ct > kMaxTableCells)
      throw EngineError(strprintf(
          "per_person = \"%s\" would need a table of %d people x %lld columns (%d haplotypes "
          "of frequency at least min_freq = %g), more than %lld cells; raise 'min_freq'%s",
          per_person == 1 ? "pairs" : "counts", m.person_ct, static_cast<long long>(cols),
          static_cast<int>(job.rep.size()), min_freq, static_cast<long long>(kMaxTableCells),
          per_person == 1 ? " or use per_person = \"counts\"" : ""),
          ErrorKind::input, "per_person");
  }
  if (per_person) per_genotype_table(job.sample, job.fit, job.rep, per_person, ws, job.table, job.col_ct);
}

// Allele string over the region's SNPs of a haplotype code into buf (room
// kMaxSnps + 1): allele 1 at the SNPs fitted as absent.
void alleles_of(const EmJob& job, Code code, char* buf) {
  std::fill(buf, buf + job.snp_total, '1');
  for (size_t k = 0; k < job.used.size(); ++k)
    if ((code >> k) & 1u) buf[job.used[k]] = '2';
  buf[job.snp_total] = '\0';
}

// Builds the R value of an EmJob; only R objects and plain buffers here.
SEXP em_result(void* data) {
  const EmJob& job = *static_cast<const EmJob*>(data);
  const Fit& fit = job.fit;
  const Sample& s = job.sample;
  const int c = static_cast<int>(job.rep.size());
  const int start_ct = static_cast<int>(fit.starts.size());
  const int n = static_cast<int>(s.of_person.size());
  char buf[2 * kMaxSnps + 2], buf2[kMaxSnps + 1];
  static const char* base_names[] = {"haplotype",        "frequency",       "loglik",
                                     "start_loglik",     "start_iterations", "start_converged",
                                     "best_start",       "pairs",           "per_person",
                                     "n_fitted",         "tie_count",       "tie_spread"};
  SEXP out = Rf_protect(korvessa::named_list(12, base_names));
  SEXP hap = Rf_allocVector(STRSXP, c);
  SET_VECTOR_ELT(out, 0, hap);
  SEXP freq = Rf_allocVector(REALSXP, c);
  SET_VECTOR_ELT(out, 1, freq);
  for (int i = 0; i < c; ++i) {
    alleles_of(job, fit.code[job.rep[i]], buf);
    SET_STRING_ELT(hap, i, Rf_mkChar(buf));
    REAL(freq)[i] = fit.freq[job.rep[i]];
  }
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(fit.loglik));
  SEXP sl = Rf_allocVector(REALSXP, start_ct);
  SET_VECTOR_ELT(out, 3, sl);
  SEXP si = Rf_allocVector(INTSXP, start_ct);
  SET_VECTOR_ELT(out, 4, si);
  SEXP sc = Rf_allocVector(LGLSXP, start_ct);
  SET_VECTOR_ELT(out, 5, sc);
  for (int k = 0; k < start_ct; ++k) {
    REAL(sl)[k] = fit.starts[k].loglik;
    INTEGER(si)[k] = fit.starts[k].iterations;
    LOGICAL(sc)[k] = fit.starts[k].converged;
  }
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(fit.best_start + 1));
  int fitted = 0;
  for (double f : fit.freq) fitted += f > 0;
  SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(fitted));
  // the search path does not compare its maxima: NA
  SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(fit.tie_spread < 0 ? NA_INTEGER : fit.tie_ct));
  SET_VECTOR_ELT(out, 11, Rf_ScalarReal(fit.tie_spread < 0 ? NA_REAL : fit.tie_spread));

  // pairs: one block per person, in person order
  const BestPairs& bp = job.pairs;
  R_xlen_t row_ct = 0;
  for (int i = 0; i < n; ++i) {
    const int g = s.of_person[i];
    row_ct += bp.start[g + 1] - bp.start[g];
  }
  SEXP pairs = korvessa::new_pairs_table(row_ct);
  SET_VECTOR_ELT(out, 7, pairs);
  SEXP person = VECTOR_ELT(pairs, 0);
  SEXP rank = VECTOR_ELT(pairs, 1);
  SEXP h1 = VECTOR_ELT(pairs, 2);
  SEXP h2 = VECTOR_ELT(pairs, 3);
  SEXP pp = VECTOR_ELT(pairs, 4);
  SEXP dd = VECTOR_ELT(pairs, 5);
  // one string per haplotype, made the first time a pair names it (a
  // label is never empty: allocVector's "" marks one not made yet)
  SEXP label = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(fit.code.size())));
  auto label_of = [&](int h) {
    if (STRING_ELT(label, h) == R_BlankString) {
      alleles_of(job, fit.code[h], buf2);
      SET_STRING_ELT(label, h, Rf_mkChar(buf2));
    }
    return STRING_ELT(label, h);
  };
  R_xlen_t r = 0;
  for (int i = 0; i < n; ++i) {
    const int g = s.of_person[i];
    for (int e = bp.start[g]; e < bp.start[g + 1]; ++e, ++r) {
      INTEGER(person)[r] = i + 1;
      INTEGER(rank)[r] = e - bp.start[g] + 1;
      SET_STRING_ELT(h1, r, label_of(bp.hap1[e]));
      // a haploid person carries one haplotype, not a pair
      SET_STRING_ELT(h2, r, genotable::is_haploid(s.geno[g]) ? NA_STRING : label_of(bp.hap2[e]));
      REAL(pp)[r] = bp.prob[e];
      REAL(dd)[r] = bp.gap[e];
    }
  }

  if (job.per_person) {
    const int cols = job.col_ct;
    SEXP mat = Rf_allocMatrix(REALSXP, n, cols);
    SET_VECTOR_ELT(out, 8, mat);
    double* x = REAL(mat);
    for (int i = 0; i < n; ++i) {
      const double* row = job.table.data() + static_cast<size_t>(s.of_person[i]) * cols;
      for (int k = 0; k < cols; ++k) x[i + static_cast<R_xlen_t>(k) * n] = row[k];
    }
    SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
    SEXP cn = Rf_allocVector(STRSXP, cols);
    SET_VECTOR_ELT(dimnames, 1, cn);
    int col = 0;
    if (job.per_person == 1) {
      for (int a = 0; a < c; ++a)
        for (int b = a; b < c; ++b) {
          alleles_of(job, fit.code[job.rep[a]], buf);
          buf[job.snp_total] = '/';
          alleles_of(job, fit.code[job.rep[b]], buf + job.snp_total + 1);
          SET_STRING_ELT(cn, col++, Rf_mkChar(buf));
        }
    } else {
      for (int a = 0; a < c; ++a) {
        alleles_of(job, fit.code[job.rep[a]], buf);
        SET_STRING_ELT(cn, col++, Rf_mkChar(buf));
      }
    }
    SET_STRING_ELT(cn, col, Rf_mkChar("other"));
    Rf_setAttrib(mat, R_DimNamesSymbol, dimnames);
    Rf_unprotect(1);
  }

  Rf_unprotect(2);
  return out;
}

void delete_em_job(void* data) { delete static_cast<EmJob*>(data); }

SEXP em_full(SEXP geno, SEXP min_freq, SEXP n_starts, SEXP tol, SEXP max_iter, SEXP seed,
             SEXP per_person, SEXP threads, SEXP starts = R_NilValue,
             SEXP added = R_NilValue) {
  const CodeMatrix m = check_geno(geno, true);
  const Settings set = check_settings(min_freq, n_starts, tol, max_iter, seed);
  const int kind = static_cast<int>(check_whole(per_person, "per_person", 0, 2));
  Settings run_set = set;
  run_set.opt.threads = static_cast<int>(check_whole(threads, "threads", 1, 1024));
  if (starts != R_NilValue) {
    // R_alloc memory: R frees it when the call ends, also on an error
    const int n = set.opt.n_starts;
    if (TYPEOF(starts) != INTSXP || Rf_xlength(starts) < 1 || Rf_xlength(starts) > n)
      korvessa::stop_input("starts", "'starts' must be an integer vector of 1 to %d starts.", n);
    if (TYPEOF(added) != LGLSXP || Rf_xlength(added) != 1 || LOGICAL(added)[0] == NA_LOGICAL)
      korvessa::stop_input("added", "'added' must be TRUE or FALSE.");
    char* chosen = R_alloc(static_cast<size_t>(n), 1);
    std::fill(chosen, chosen + n, 0);
    const int* k = INTEGER_RO(starts);
    for (R_xlen_t i = 0; i < Rf_xlength(starts); ++i) {
      if (k[i] == NA_INTEGER || k[i] < 1 || k[i] > n || (i > 0 && k[i] <= k[i - 1]))
        korvessa::stop_input("starts",
                             "'starts'[%ld] must be a start from 1 to %d, above the one before.",
                             static_cast<long>(i) + 1, n);
      chosen[k[i] - 1] = 1;
    }
    run_set.opt.chosen = chosen;
    run_set.opt.chosen_added = LOGICAL(added)[0] != 0;
  }
  ErrorText err;
  err.clear();
  EmJob* job = nullptr;
  guarded(nullptr, err, [&] {
    std::unique_ptr<EmJob> owned(new EmJob);
    run_em_job(m, run_set.min_freq, run_set.opt, kind, *owned);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(em_result, job, delete_em_job, job);
}

// ---- scans -------------------------------------------------------------------

struct ScanWindows {
  int window_ct = 0;
  const int* offset = nullptr;  // window w: cols[offset[w] .. offset[w+1])
  const int* cols = nullptr;    // from 0
};

// Flattens and checks the windows into R_alloc memory (freed by R when the
// call ends, also on an error).
ScanWindows check_windows(SEXP windows, int snp_ct) {
  if (TYPEOF(windows) != VECSXP)
    korvessa::stop_input("windows", "'windows' must be a list of integer vectors of SNP columns.");
  const R_xlen_t wn = Rf_xlength(windows);
  if (wn > 2147483647 / (kMaxSnps + 1))
    korvessa::stop_input("windows", "'windows' has too many windows.");
  ScanWindows out;
  out.window_ct = static_cast<int>(wn);
  int* offset = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(wn) + 1, sizeof(int)));
  int* cols = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(wn) * kMaxSnps + 1, sizeof(int)));
  int at = 0;
  for (R_xlen_t w = 0; w < wn; ++w) {
    offset[w] = at;
    SEXP x = VECTOR_ELT(windows, w);
    const long wi = static_cast<long>(w) + 1;
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
      korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(static_cast<int>(wi)),
                         "window %ld must be a vector of SNP column numbers (it is of type %s).",
                         wi, Rf_type2char(TYPEOF(x)));
    const R_xlen_t len = Rf_xlength(x);
    if (len == 0)
      korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(static_cast<int>(wi)),
                         "window %ld is empty.", wi);
    if (len > kMaxSnps)
      korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(static_cast<int>(wi)),
                         "window %ld has %ld SNPs; at most %d are supported.", wi,
                         static_cast<long>(len), kMaxSnps);
    for (R_xlen_t k = 0; k < len; ++k) {
      double v = TYPEOF(x) == INTSXP
                     ? (INTEGER(x)[k] == NA_INTEGER ? NA_REAL : INTEGER(x)[k])
                     : REAL(x)[k];
      if (std::isnan(v))
        korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(static_cast<int>(wi)),
                           "window %ld holds NA.", wi);
      if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > snp_ct)
        korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(static_cast<int>(wi)),
                           "window %ld holds %g; SNP columns are 1 to %d.", wi, v, snp_ct);
      const int col = static_cast<int>(v) - 1;
      for (int q = offset[w]; q < at; ++q)
        if (cols[q] == col)
          korvessa::raise_at(
              korvessa::ErrorText::input("windows").names_window(static_cast<int>(wi)),
              "window %ld repeats SNP column %d.", wi, col + 1);
      cols[at++] = col;
    }
  }
  offset[wn] = at;
  out.offset = offset;
  out.cols = cols;
  return out;
}

struct ScanOut {
  int* n_haplotypes;
  double* loglik;
  double* loglik_le;
  int* iterations;
  int* converged;
  double* seconds;
};

// Set by the main thread to stop the workers of a threaded scan, read by
// their pollers: a worker makes no R call, so it cannot ask R itself.  One
// scan runs at a time (R calls the entry from its one thread).
std::atomic<bool> scan_cancel{false};
bool scan_cancelled() { return scan_cancel.load(std::memory_order_relaxed); }

// What one thread of a scan keeps from window to window.
struct ScanLane {
  Workspace ws;
  WindowClasses classes;
  Sample s;
  Fit fit;
};

// Window w's seeds: one seed for all with window w's own stream (w + 1), or
// the window's own seed with stream 1, as a single fit with that seed.
struct ScanSeeds {
  const double* per_window = nullptr;  // null: every window takes opt.seed
};

void fit_scan_window(const CodeMatrix& m, const ScanWindows& win, int w, double min_freq,
                     Options opt, const ScanSeeds& seeds, ScanLane& lane, const ScanOut& out) {
  const auto t0 = std::chrono::steady_clock::now();
  // as a single fit: the window's SNPs without a call are left out
  const std::vector<int> used =
      called_columns(m, win.cols + win.offset[w], win.offset[w + 1] - win.offset[w]);
  const int* cols = used.data();
  lane.ws.poll.interrupted = opt.interrupted;
  decode_window(m, cols, static_cast<int>(used.size()), lane.classes, lane.ws, lane.s);
  if (seeds.per_window) {
    opt.seed = static_cast<uint64_t>(seeds.per_window[w]);
    opt.window = 1;
  } else {
    opt.window = static_cast<uint64_t>(w) + 1;
  }
  // a failure names the window (from 1 in this call)
  try {
    fit_window(lane.s, opt, lane.ws, lane.fit, &m, cols);
  } catch (const WorkBudgetExceeded&) {
    // the window's stages are half built: nothing of this workspace is kept
    lane.ws.stage_cols.clear();
    lane.ws.stage_source = nullptr;
    EngineError e(budget_message(m, cols, static_cast<int>(used.size()), ""), ErrorKind::input,
                  "geno");
    e.window = w + 1;
    throw e;
  } catch (const EngineError& e) {
    EngineError at(e.what(), e.kind, e.argument.c_str());
    at.window = w + 1;
    throw at;
  }
  const Fit& fit = lane.fit;
  int above = 0;
  for (double f : fit.freq) above += f >= min_freq;
  out.n_haplotypes[w] = above;
  out.loglik[w] = fit.loglik;
  out.loglik_le[w] = single_snp_loglik(lane.ws.window_counts);
  out.iterations[w] = fit.starts[fit.best_start].iterations;
  out.converged[w] = fit.starts[fit.best_start].converged;
  out.seconds[w] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fits every window; with thread_ct > 1 on a pool of threads (util/pool.h)
// while this thread polls for the user's interrupt.  Every window's numbers
// are those of its own fit, whatever the thread that ran it.
void run_scan(const CodeMatrix& m, const ScanWindows& win, double min_freq, Options opt,
              const ScanSeeds& seeds, int thread_ct, const ScanOut& out) {
  // windows in lexicographic order of their columns, so that a window
  // mostly extends the one before it and takes its insertion stages over;
  // each thread takes runs of consecutive windows of that order
  const int wn = win.window_ct;
  std::vector<int> order(wn);
  for (int w = 0; w < wn; ++w) order[w] = w;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return std::lexicographical_compare(win.cols + win.offset[x], win.cols + win.offset[x + 1],
                                        win.cols + win.offset[y], win.cols + win.offset[y + 1]);
  });
  if (thread_ct > wn) thread_ct = wn;
  if (thread_ct <= 1) {
    ScanLane lane;
    for (int w : order) fit_scan_window(m, win, w, min_freq, opt, seeds, lane, out);
    return;
  }
  // Thread t starts on the t-th of thread_ct contiguous blocks of the order
  // and walks it forward; a thread whose block runs out takes the upper
  // half of the largest block left.  So a thread jumps only when it takes
  // such a half (about log2 of the windows per thread times at most), and
  // keeps the reuse from window to window everywhere else.
  struct Block {
    std::mutex lock;
    int next = 0, end = 0;  // positions in `order` not yet taken
  };
  std::vector<Block> blocks(static_cast<size_t>(thread_ct));
  for (int t = 0; t < thread_ct; ++t) {
    blocks[t].next = static_cast<int>(static_cast<long long>(wn) * t / thread_ct);
    blocks[t].end = static_cast<int>(static_cast<long long>(wn) * (t + 1) / thread_ct);
  }
  // The failure kept is that of the first failing position of the order, as
  // on one thread: every position below it is still run, none above it.
  std::atomic<int> first_failed{wn};
  std::mutex failure_lock;
  std::exception_ptr failure;
  std::vector<std::unique_ptr<ScanLane>> lanes(static_cast<size_t>(thread_ct));
  for (auto& lane : lanes) lane.reset(new ScanLane);
  Options worker_opt = opt;
  worker_opt.interrupted = &scan_cancelled;
  scan_cancel = false;
  bool interrupted = false;
  const auto take = [&](int t) -> int {
    {
      std::lock_guard<std::mutex> hold(blocks[t].lock);
      if (blocks[t].next < blocks[t].end) return blocks[t].next++;
    }
    for (;;) {
      int victim = -1, most = 0;
      for (int v = 0; v < thread_ct; ++v) {
        std::lock_guard<std::mutex> hold(blocks[v].lock);
        if (blocks[v].end - blocks[v].next > most) {
          most = blocks[v].end - blocks[v].next;
          victim = v;
        }
      }
      if (victim < 0) return -1;
      std::lock(blocks[t].lock, blocks[victim].lock);
      std::lock_guard<std::mutex> own(blocks[t].lock, std::adopt_lock);
      std::lock_guard<std::mutex> other(blocks[victim].lock, std::adopt_lock);
      Block& from = blocks[victim];
      const int left = from.end - from.next;
      if (left <= 0) continue;  // taken meanwhile: look again
      const int mid = from.next + left / 2;
      blocks[t].next = mid + 1;
      blocks[t].end = from.end;
      from.end = mid;
      return mid;
    }
  };
  const korvessa::PoolOutcome res = korvessa::run_pool(
      thread_ct, thread_ct,
      [&](long long, int t) {
        for (int i = take(t); i >= 0; i = take(t)) {
          if (i > first_failed.load() || scan_cancelled()) continue;
          try {
            fit_scan_window(m, win, order[i], min_freq, worker_opt, seeds, *lanes[t], out);
          } catch (...) {
            // what a failed fit left in the lane is not taken over
            lanes[t].reset(new ScanLane);
            std::lock_guard<std::mutex> hold(failure_lock);
            if (i < first_failed.load()) {
              first_failed = i;
              failure = std::current_exception();
            }
          }
        }
      },
      [&](long long) {
        if (opt.interrupted && opt.interrupted()) {
          interrupted = true;
          scan_cancel = true;
          return false;
        }
        return true;
      });
  scan_cancel = false;
  if (interrupted || res.failure_interrupted) throw EngineInterrupted();
  if (res.failed_task >= 0) std::rethrow_exception(res.error);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace korvessa::fullem

using namespace korvessa::fullem;
using korvessa::check_whole;

KORVESSA_EXPORT SEXP kv_hap_em_full(SEXP geno, SEXP min_freq, SEXP n_starts, SEXP tol,
                                    SEXP max_iter, SEXP seed, SEXP per_person, SEXP threads) {
  return em_full(geno, min_freq, n_starts, tol, max_iter, seed, per_person, threads);
}

KORVESSA_EXPORT SEXP kv_hap_em_full_starts(SEXP geno, SEXP min_freq, SEXP n_starts, SEXP tol,
                                           SEXP max_iter, SEXP seed, SEXP per_person,
                                           SEXP threads, SEXP starts, SEXP added) {
  if (starts == R_NilValue) korvessa::stop_input("starts", "'starts' must list starts to run.");
  return em_full(geno, min_freq, n_starts, tol, max_iter, seed, per_person, threads, starts,
                 added);
}

KORVESSA_EXPORT SEXP kv_hap_scan_full(SEXP geno, SEXP windows, SEXP min_freq, SEXP n_starts,
                                      SEXP tol, SEXP max_iter, SEXP seed, SEXP threads) {
  const CodeMatrix m = check_geno(geno, false);
  const ScanWindows win = check_windows(windows, m.snp_ct);
  // one seed, or one per window
  ScanSeeds seeds;
  if ((TYPEOF(seed) == REALSXP || TYPEOF(seed) == INTSXP) && Rf_xlength(seed) > 1) {
    if (Rf_xlength(seed) != win.window_ct)
      korvessa::stop_input("seed", "'seed' has %ld values for %d windows.",
                           static_cast<long>(Rf_xlength(seed)), win.window_ct);
    double* per = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(win.window_ct), sizeof(double)));
    for (int w = 0; w < win.window_ct; ++w) {
      const double v = TYPEOF(seed) == REALSXP ? REAL(seed)[w]
                       : (INTEGER(seed)[w] == NA_INTEGER ? NA_REAL : INTEGER(seed)[w]);
      if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v > 2147483647.0)
        korvessa::stop_input("seed", "'seed'[%d] must be a whole number from 0 to 2147483647.",
                             w + 1);
      per[w] = v;
    }
    seeds.per_window = per;
    seed = Rf_ScalarReal(per[0]);  // the settings' seed, unused (R_alloc keeps per)
  }
  PROTECT(seed);
  const Settings set = check_settings(min_freq, n_starts, tol, max_iter, seed);
  UNPROTECT(1);
  const int thread_ct = static_cast<int>(check_whole(threads, "threads", 1, 1024));
  static const char* names[] = {"n_haplotypes", "iterations", "converged",
                                "loglik",       "loglik_le",  "seconds"};
  SEXP out = Rf_protect(korvessa::named_list(6, names));
  const int wn = win.window_ct;
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, wn));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, wn));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(LGLSXP, wn));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, wn));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, wn));
  SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, wn));
  ScanOut res{INTEGER(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 3)), REAL(VECTOR_ELT(out, 4)),
              INTEGER(VECTOR_ELT(out, 1)), LOGICAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 5))};
  korvessa::ErrorText err;
  err.clear();
  korvessa::guarded(nullptr, err,
                    [&] { run_scan(m, win, set.min_freq, set.opt, seeds, thread_ct, res); });
  if (err.is_set) korvessa::raise_condition(err);
  Rf_unprotect(1);
  return out;
}
