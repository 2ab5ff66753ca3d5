// The .Call entries of the association permutations.
//
// kv_assoc_perm(model, keys, seed, first, count, threads, progress)
//   model  list(Xc, H, D, y, offset, pos, eta0, dev0, family): Xc the covariate
//          design of the nc complete people (double matrix nc x >= 1), H the
//          haplotype codings of the nk people of the fit (double matrix
//          nk x >= 1), D NULL or the interaction columns (double matrix
//          nc x d), y the trait of the complete people (nc finite numbers),
//          offset NULL or their offset (nc finite numbers, moving with y),
//          pos the fit's people among the complete ones (nk integers from
//          1), eta0 NULL or the null fit's linear predictors (nk numbers;
//          only when nk = nc) with dev0 its deviance, family 0 gaussian, 1
//          binomial, 2 poisson
//   keys   list(key_index, by_id, key_ct): the draw keying each complete
//          person (nc integers from 1 to key_ct), the complete people in
//          identifier order (a permutation of 1..nc), the draws of a
//          permutation; or an integer matrix nc x count of the sources
//          (from 1) of permutations first .. first + count - 1
//   seed   whole number in [0, 2^31 - 1)
//   first, count  permutations first .. first + count - 1 (first >= 1)
//   threads whole number 1..1024
//   progress NULL or a function of the permutations done, called on the
//          main thread
// Returns the count statistics, in the order of the permutations.
//
// kv_assoc_perm_sources(keys, seed, first, count)
//   keys, seed, first, count as above (keys the list)
// Returns the integer matrix nc x count of the sources (from 1).
//
// Every argument is checked before anything with a destructor exists; the
// permutations run in a pool (util/pool.h) whose workers make no R call;
// errors and the user's interrupt are raised on the main thread after every
// worker has joined.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assoc/perm.h"
#include "assoc/scan.h"
#include "util/check.h"
#include "util/pool.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::assoc {
namespace {

using korvessa::check_whole;

SEXP list_elt(SEXP list, const char* name, const char* arg) {
  if (TYPEOF(list) != VECSXP) korvessa::stop_input(arg, "'%s' must be a list.", arg);
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP)
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  korvessa::stop_input(arg, "'%s' has no element '%s'.", arg, name);
}

// A double matrix of `rows` rows (any when rows < 0) and at least `min_cols`
// columns, every value finite.
const double* check_matrix(SEXP x, const char* name, int rows, int min_cols, int* cols) {
  const korvessa::MatrixDims d = korvessa::check_matrix(x, name, REALSXP);
  if (rows >= 0 && d.rows != rows)
    korvessa::stop_input(name, "'%s' has %d rows, not %d.", name, d.rows, rows);
  if (d.cols < min_cols)
    korvessa::stop_input(name, "'%s' has %d columns, fewer than %d.", name, d.cols, min_cols);
  for (R_xlen_t k = 0; k < XLENGTH(x); ++k)
    if (!std::isfinite(REAL(x)[k]))
      korvessa::raise_at(
          korvessa::ErrorText::input(name).cell(k % d.rows + 1, static_cast<int>(k / d.rows + 1)),
          "'%s' holds a value that is not a finite number at [%lld, %lld].", name,
          static_cast<long long>(k % d.rows + 1), static_cast<long long>(k / d.rows + 1));
  *cols = d.cols;
  return REAL(x);
}

// Integers from 1 to hi, `len` of them, turned into 0-based R_alloc memory.
const int* check_index(SEXP x, const char* name, R_xlen_t len, int hi) {
  const int* v = korvessa::check_ints(x, name, len, 1, hi);
  int* out = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(len) + 1, sizeof(int)));
  for (R_xlen_t i = 0; i < len; ++i) out[i] = v[i] - 1;
  return out;
}

PermKeys check_keys(SEXP keys, int nc) {
  PermKeys k;
  k.complete_ct = nc;
  k.key_ct = static_cast<int>(
      check_whole(list_elt(keys, "key_ct", "keys"), "keys$key_ct", 1, 2147483647.0));
  k.key_index = check_index(list_elt(keys, "key_index", "keys"), "keys$key_index", nc, k.key_ct);
  k.by_id = check_index(list_elt(keys, "by_id", "keys"), "keys$by_id", nc, nc);
  char* seen = R_alloc(static_cast<size_t>(nc) + 1, 1);
  std::memset(seen, 0, static_cast<size_t>(nc) + 1);
  for (int j = 0; j < nc; ++j) {
    if (seen[k.by_id[j]])
      korvessa::stop_input("keys$by_id", "'keys$by_id' must be a permutation of 1..%d.", nc);
    seen[k.by_id[j]] = 1;
  }
  return k;
}

struct Range {
  double seed;
  long long first, count;
};

Range check_range(SEXP seed, SEXP first, SEXP count) {
  Range r;
  r.seed = check_whole(seed, "seed", 0, 2147483646.0);
  r.first = static_cast<long long>(check_whole(first, "first", 1, 1e9));
  r.count = static_cast<long long>(check_whole(count, "count", 0, 1e9));
  return r;
}

// The progress function, called so that no error or interrupt in it can
// jump over the engine's frames.
struct Progress {
  SEXP fn;
  double done;
};
void call_progress(void* data) {
  Progress* p = static_cast<Progress*>(data);
  SEXP arg = PROTECT(Rf_ScalarReal(p->done));
  SEXP call = PROTECT(Rf_lang2(p->fn, arg));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

}  // namespace
}  // namespace korvessa::assoc

using namespace korvessa::assoc;

KORVESSA_EXPORT SEXP kv_assoc_perm(SEXP model, SEXP keys, SEXP seed, SEXP first, SEXP count,
                                   SEXP threads, SEXP progress) {
  PermModel m;
  const double fam = check_whole(list_elt(model, "family", "model"), "model$family", 0, 2);
  m.family = static_cast<Family>(static_cast<int>(fam));
  SEXP y = list_elt(model, "y", "model");
  if (TYPEOF(y) != REALSXP || XLENGTH(y) < 2 || XLENGTH(y) > 1e9)
    korvessa::stop_input("model$y", "'model$y' must be a double vector of at least 2 values.");
  const int nc = static_cast<int>(XLENGTH(y));
  for (int i = 0; i < nc; ++i)
    if (!std::isfinite(REAL(y)[i]))
      korvessa::stop_input("model$y", "'model$y'[%d] is not a finite number.", i + 1);
  m.complete_ct = nc;
  m.y = REAL(y);
  m.Xc = check_matrix(list_elt(model, "Xc", "model"), "model$Xc", nc, 1, &m.xc_ct);
  SEXP H = list_elt(model, "H", "model");
  m.H = check_matrix(H, "model$H", -1, 1, &m.h_ct);
  m.fit_ct = INTEGER(Rf_getAttrib(H, R_DimSymbol))[0];
  if (m.fit_ct < 1 || m.fit_ct > nc)
    korvessa::stop_input("model$H", "'model$H' has %d rows; the fit has 1 to %d people.", m.fit_ct,
                         nc);
  SEXP offset = list_elt(model, "offset", "model");
  if (offset != R_NilValue) {
    if (TYPEOF(offset) != REALSXP || XLENGTH(offset) != nc)
      korvessa::stop_input("model$offset",
                           "'model$offset' must be NULL or a double vector of %d values.", nc);
    for (int i = 0; i < nc; ++i)
      if (!std::isfinite(REAL(offset)[i]))
        korvessa::stop_input("model$offset", "'model$offset'[%d] is not a finite number.", i + 1);
    m.offset = REAL(offset);
  }
  SEXP D = list_elt(model, "D", "model");
  if (D != R_NilValue) m.D = check_matrix(D, "model$D", nc, 0, &m.d_ct);
  if (static_cast<double>(m.h_ct) * (1 + m.d_ct) + m.xc_ct > 1e6)
    korvessa::stop_input("model", "the design has too many columns.");
  m.pos = check_index(list_elt(model, "pos", "model"), "model$pos", m.fit_ct, nc);
  SEXP eta0 = list_elt(model, "eta0", "model");
  if (eta0 != R_NilValue) {
    if (m.fit_ct != nc)
      korvessa::stop_input("model$eta0",
                           "'model$eta0' is given, but the fit has %d of the %d complete people.",
                           m.fit_ct, nc);
    if (TYPEOF(eta0) != REALSXP || XLENGTH(eta0) != nc)
      korvessa::stop_input("model$eta0", "'model$eta0' must be a double vector of %d values.", nc);
    for (int i = 0; i < nc; ++i)
      if (!std::isfinite(REAL(eta0)[i]))
        korvessa::stop_input("model$eta0", "'model$eta0'[%d] is not a finite number.", i + 1);
    for (int i = 0; i < nc; ++i)
      if (m.pos[i] != i)
        korvessa::stop_input("model$eta0", "with 'model$eta0', 'model$pos' must be 1..%d.", nc);
    m.eta0 = REAL(eta0);
    m.dev0 = korvessa::check_number(list_elt(model, "dev0", "model"), "model$dev0");
  }
  const Range r = check_range(seed, first, count);
  PermKeys k;
  const int* sources = nullptr;
  if (TYPEOF(keys) == VECSXP) {
    k = check_keys(keys, nc);
  } else {
    SEXP dim = Rf_getAttrib(keys, R_DimSymbol);
    if (TYPEOF(keys) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
        INTEGER(dim)[0] != nc || INTEGER(dim)[1] != r.count)
      korvessa::stop_input(
          "keys", "'keys' must be a list or an integer matrix of %d rows and %lld columns.", nc,
          r.count);
    sources = check_index(keys, "keys", XLENGTH(keys), nc);
  }
  const int thread_ct = static_cast<int>(check_whole(threads, "threads", 1, 1024));
  if (progress != R_NilValue && !Rf_isFunction(progress))
    korvessa::stop_input("progress", "'progress' must be NULL or a function.");

  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(r.count)));
  double* stat = REAL(out);
  korvessa::ErrorText err;
  err.clear();
  bool interrupted = false;
  korvessa::guarded(nullptr, err, [&] {
    std::vector<SourceScratch> src_scratch(static_cast<size_t>(thread_ct));
    std::vector<FitScratch> fit_scratch(static_cast<size_t>(thread_ct));
    std::vector<std::vector<int>> src(static_cast<size_t>(thread_ct),
                                      std::vector<int>(static_cast<size_t>(nc)));
    Progress tick{progress, 0};
    const korvessa::PoolOutcome res = korvessa::run_pool(
        r.count, thread_ct,
        [&](long long t, int w) {
          const int* s = nullptr;
          if (sources) {
            s = sources + static_cast<size_t>(t) * nc;
          } else {
            permutation_source(k, r.seed, r.first + t, src_scratch[w], src[w].data());
            s = src[w].data();
          }
          stat[t] = permuted_statistic(m, s, fit_scratch[w]);
        },
        [&](long long done) {
          if (korvessa::interrupt_pending()) {
            interrupted = true;
            return false;
          }
          if (progress != R_NilValue) {
            tick.done = static_cast<double>(done);
            if (R_ToplevelExec(call_progress, &tick) == FALSE) {
              interrupted = true;  // the progress call was interrupted or failed
              return false;
            }
          }
          return true;
        });
    if (res.failed_task >= 0 && !res.failure_interrupted)
      err.set("permutation %lld: %s", r.first + res.failed_task, res.message.c_str());
  });
  if (err.is_set) {
    UNPROTECT(1);
    korvessa::raise_condition(err);
  }
  if (interrupted) {
    UNPROTECT(1);
    err.clear();
    err.set("interrupted.");
    err.kind = korvessa::ErrorKind::interrupt;
    korvessa::raise_condition(err);
  }
  UNPROTECT(1);
  return out;
}

KORVESSA_EXPORT SEXP kv_assoc_perm_sources(SEXP keys, SEXP seed, SEXP first, SEXP count) {
  SEXP by_id = list_elt(keys, "by_id", "keys");
  if (TYPEOF(by_id) != INTSXP || XLENGTH(by_id) < 1 || XLENGTH(by_id) > 1e9)
    korvessa::stop_input("keys$by_id", "'keys$by_id' must be a non-empty integer vector.");
  const int nc = static_cast<int>(XLENGTH(by_id));
  const PermKeys k = check_keys(keys, nc);
  const Range r = check_range(seed, first, count);
  if (static_cast<double>(nc) * r.count > 1e9)
    korvessa::stop_input("count", "%d people x %lld permutations is too large a table.", nc,
                         r.count);
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, nc, static_cast<int>(r.count)));
  int* o = INTEGER(out);
  korvessa::ErrorText err;
  err.clear();
  korvessa::guarded(nullptr, err, [&] {
    SourceScratch s;
    for (long long t = 0; t < r.count; ++t) {
      int* col = o + static_cast<size_t>(t) * nc;
      permutation_source(k, r.seed, r.first + t, s, col);
      for (int j = 0; j < nc; ++j) ++col[j];
    }
  });
  if (err.is_set) {
    UNPROTECT(1);
    korvessa::raise_condition(err);
  }
  UNPROTECT(1);
  return out;
}

// ---- the association scan ------------------------------------------------------
//
// kv_hap_scan_assoc(geno, windows, min_freq, n_starts, tol, max_iter, seeds, threads,
//                   trait, keys, perm_seed, nperm, haploid_copies)
//   geno      integer matrix, people in rows, SNPs in columns, codes 0..6 (0 missing,
//             1 and 2 homozygous, 3 heterozygous, 4 and 5 haploid, 6 haploid
//             missing: see genotable/genotable.h)
//   windows   list of integer vectors of 1-based columns (1..kMaxSnps each, no repeats)
//   min_freq  double in [0, 1]; n_starts, tol, max_iter as for kv_hap_em_full
//   seeds     one whole number in [0, 2^31) per window: window w's estimate is a
//             single fit with seed seeds[w]
//   threads   whole number 1..1024: the windows run on this many threads
//   trait     list(Xc, y, offset, rows, eta0, dev0, rank0, family): the covariate
//             design of the nc complete people (double matrix nc x >= 1, intercept
//             first), their trait (nc finite numbers) and offset (NULL or nc),
//             their rows of geno (nc increasing integers from 1), the null fit's
//             linear predictors (nc), deviance and rank, family 0 gaussian, 1
//             binomial, 2 poisson
//   keys      NULL when nperm is 0; else the keys list of kv_assoc_perm or the
//             integer matrix nc x nperm of the sources (from 1)
//   perm_seed whole number in [0, 2^31 - 1); nperm whole number >= 0
//   haploid_copies 1 or 2: the copies a haploid person's haplotype counts as
//             in the coding (x_dose "haploid" or "inactivation")
// Returns list(n_haplotypes, loglik, iterations, statistic, df, reason, seconds,
// perm): per window, statistic NA and df NA where reason is not 0 (1 one
// haplotype reaches min_freq, 2 every column constant or collinear, 3 no
// haplotype reaches min_freq), perm the nperm x windows matrix of permuted
// statistics (NULL for none).  A window's failure names it (from 1).
namespace {

// Set by the main thread to stop the workers of a threaded scan.
std::atomic<bool> assoc_scan_cancel{false};
bool assoc_scan_cancelled() { return assoc_scan_cancel.load(std::memory_order_relaxed); }

struct WindowList {
  int window_ct = 0;
  const int* offset = nullptr;  // window w owns cols[offset[w] .. offset[w + 1])
  const int* cols = nullptr;    // from 0
};

WindowList check_window_list(SEXP windows, int snp_ct) {
  if (TYPEOF(windows) != VECSXP || XLENGTH(windows) < 1 || XLENGTH(windows) > 1e8)
    korvessa::stop_input("windows", "'windows' must be a non-empty list.");
  WindowList out;
  out.window_ct = static_cast<int>(XLENGTH(windows));
  int* offset = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(out.window_ct) + 1,
                                               sizeof(int)));
  double total = 0;
  for (int w = 0; w < out.window_ct; ++w) {
    SEXP v = VECTOR_ELT(windows, w);
    if (TYPEOF(v) != INTSXP || XLENGTH(v) < 1 || XLENGTH(v) > korvessa::fullem::kMaxSnps)
      korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(w + 1),
                         "window %d must be an integer vector of 1 to %d columns.", w + 1,
                         korvessa::fullem::kMaxSnps);
    total += static_cast<double>(XLENGTH(v));
  }
  int* cols = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(total) + 1, sizeof(int)));
  int at = 0;
  for (int w = 0; w < out.window_ct; ++w) {
    SEXP v = VECTOR_ELT(windows, w);
    offset[w] = at;
    for (R_xlen_t k = 0; k < XLENGTH(v); ++k) {
      const int c = INTEGER(v)[k];
      if (c == NA_INTEGER || c < 1 || c > snp_ct)
        korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(w + 1),
                           "window %d: column %lld is not between 1 and %d.", w + 1,
                           static_cast<long long>(k + 1), snp_ct);
      for (int q = offset[w]; q < at; ++q)
        if (cols[q] == c - 1)
          korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(w + 1),
                             "window %d repeats SNP column %d.", w + 1, c);
      cols[at++] = c - 1;
    }
  }
  offset[out.window_ct] = at;
  out.offset = offset;
  out.cols = cols;
  return out;
}

korvessa::fullem::CodeMatrix check_code_matrix(SEXP geno) {
  SEXP dim = Rf_getAttrib(geno, R_DimSymbol);
  if (TYPEOF(geno) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    korvessa::stop_input("geno", "'geno' must be an integer matrix.");
  const int n = INTEGER(dim)[0], L = INTEGER(dim)[1];
  if (n < 1 || L < 1) korvessa::stop_input("geno", "'geno' must have people and SNPs.");
  const int* x = INTEGER(geno);
  for (R_xlen_t k = 0; k < XLENGTH(geno); ++k)
    if (x[k] == NA_INTEGER || x[k] < 0 || x[k] > korvessa::genotable::kMaxCode)
      korvessa::raise_at(korvessa::ErrorText::input("geno").cell(k % n + 1,
                                                                 static_cast<int>(k / n + 1)),
                         "geno[%lld, %lld] is not a genotype code 0..6.",
                         static_cast<long long>(k % n + 1), static_cast<long long>(k / n + 1));
  korvessa::fullem::CodeMatrix m;
  m.code = x;
  m.person_ct = n;
  m.snp_ct = L;
  return m;
}

const double* check_finite(SEXP x, const char* name, R_xlen_t len) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != len)
    korvessa::stop_input(name, "'%s' must be a double vector of %lld values.", name,
                         static_cast<long long>(len));
  for (R_xlen_t i = 0; i < len; ++i)
    if (!std::isfinite(REAL(x)[i]))
      korvessa::stop_input(name, "'%s'[%lld] is not a finite number.", name,
                           static_cast<long long>(i + 1));
  return REAL(x);
}

}  // namespace

KORVESSA_EXPORT SEXP kv_hap_scan_assoc(SEXP geno, SEXP windows, SEXP min_freq, SEXP n_starts,
                                       SEXP tol, SEXP max_iter, SEXP seeds, SEXP threads,
                                       SEXP trait, SEXP keys, SEXP perm_seed, SEXP nperm,
                                       SEXP haploid_copies) {
  const korvessa::fullem::CodeMatrix m = check_code_matrix(geno);
  const WindowList win = check_window_list(windows, m.snp_ct);
  const int wn = win.window_ct;
  ScanSettings set;
  set.min_freq = korvessa::check_number_in(min_freq, "min_freq", 0, 1);
  set.opt.n_starts = static_cast<int>(check_whole(n_starts, "n_starts", 1, 1e6));
  set.opt.tol = korvessa::check_number(tol, "tol");
  if (!(set.opt.tol >= 0)) korvessa::stop_input("tol", "'tol' must not be negative.");
  set.opt.max_iter = static_cast<int>(check_whole(max_iter, "max_iter", 1, 2147483647.0));
  if (TYPEOF(seeds) != REALSXP || XLENGTH(seeds) != wn)
    korvessa::stop_input("seeds", "'seeds' must be a double vector of one seed per window (%d).",
                         wn);
  for (int w = 0; w < wn; ++w) {
    const double v = REAL(seeds)[w];
    if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v > 2147483647.0)
      korvessa::stop_input("seeds", "'seeds'[%d] must be a whole number from 0 to 2147483647.",
                           w + 1);
  }
  set.seeds = REAL(seeds);
  const int thread_ct = static_cast<int>(check_whole(threads, "threads", 1, 1024));
  set.haploid_copies = check_whole(haploid_copies, "haploid_copies", 1, 2);

  ScanTrait t;
  const double fam = check_whole(list_elt(trait, "family", "trait"), "trait$family", 0, 2);
  t.family = static_cast<Family>(static_cast<int>(fam));
  SEXP y = list_elt(trait, "y", "trait");
  if (TYPEOF(y) != REALSXP || XLENGTH(y) < 2 || XLENGTH(y) > m.person_ct)
    korvessa::stop_input("trait$y", "'trait$y' must be a double vector of 2 to %d values.",
                         m.person_ct);
  const int nc = static_cast<int>(XLENGTH(y));
  t.complete_ct = nc;
  t.y = check_finite(y, "trait$y", nc);
  t.Xc = check_matrix(list_elt(trait, "Xc", "trait"), "trait$Xc", nc, 1, &t.xc_ct);
  if (static_cast<double>(t.xc_ct) + 2.0 * korvessa::fullem::kMaxSnps > 1e5)
    korvessa::stop_input("trait$Xc", "'trait$Xc' has too many columns.");
  SEXP offset = list_elt(trait, "offset", "trait");
  if (offset != R_NilValue) t.offset = check_finite(offset, "trait$offset", nc);
  t.eta0 = check_finite(list_elt(trait, "eta0", "trait"), "trait$eta0", nc);
  t.dev0 = korvessa::check_number(list_elt(trait, "dev0", "trait"), "trait$dev0");
  t.rank0 = static_cast<int>(check_whole(list_elt(trait, "rank0", "trait"),
                                         "trait$rank0", 0, t.xc_ct));
  t.rows = check_index(list_elt(trait, "rows", "trait"), "trait$rows", nc, m.person_ct);
  for (int j = 1; j < nc; ++j)
    if (t.rows[j] <= t.rows[j - 1])
      korvessa::stop_input("trait$rows", "'trait$rows' must be increasing.");

  ScanPerms p;
  p.count = static_cast<long long>(check_whole(nperm, "nperm", 0, 1e7));
  p.seed = check_whole(perm_seed, "perm_seed", 0, 2147483646.0);
  if (p.count > 0) {
    if (TYPEOF(keys) == VECSXP) {
      p.keys = check_keys(keys, nc);
    } else {
      SEXP dim = Rf_getAttrib(keys, R_DimSymbol);
      if (TYPEOF(keys) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
          INTEGER(dim)[0] != nc || INTEGER(dim)[1] != p.count)
        korvessa::stop_input("keys",
                             "'keys' must be a list or an integer matrix of %d rows and %lld "
                             "columns.",
                             nc, p.count);
      p.sources = check_index(keys, "keys", XLENGTH(keys), nc);
    }
    if (static_cast<double>(p.count) * wn > 2e9)
      korvessa::stop_input("nperm", "%d windows x %lld permutations is too large a table.", wn,
                           p.count);
  }

  static const char* names[] = {"n_haplotypes", "loglik", "iterations", "statistic",
                                "df",           "reason", "seconds",    "perm"};
  SEXP out = PROTECT(korvessa::named_list(8, names));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, wn));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, wn));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, wn));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, wn));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, wn));
  SET_VECTOR_ELT(out, 5, Rf_allocVector(INTSXP, wn));
  SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, wn));
  if (p.count > 0)
    SET_VECTOR_ELT(out, 7, Rf_allocMatrix(REALSXP, static_cast<int>(p.count), wn));
  ScanAssocOut res{INTEGER(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
                   INTEGER(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
                   INTEGER(VECTOR_ELT(out, 4)), INTEGER(VECTOR_ELT(out, 5)),
                   REAL(VECTOR_ELT(out, 6)),
                   p.count > 0 ? REAL(VECTOR_ELT(out, 7)) : nullptr};

  korvessa::ErrorText err;
  err.clear();
  bool interrupted = false;
  korvessa::guarded(nullptr, err, [&] {
    const int lane_ct = std::max(1, std::min(thread_ct, wn));
    // one thread: the windows run here and poll R themselves; more: the
    // workers poll a flag this thread sets
    bool (*stop)() = lane_ct == 1 ? &korvessa::interrupt_pending : &assoc_scan_cancelled;
    set.opt.interrupted = stop;
    assoc_scan_cancel = false;
    std::vector<std::unique_ptr<ScanAssocLane>> lanes(static_cast<size_t>(lane_ct));
    for (auto& lane : lanes) lane.reset(new ScanAssocLane);
    auto poll = [&](long long) {
      if (lane_ct > 1 && korvessa::interrupt_pending()) {
        interrupted = true;
        assoc_scan_cancel = true;
        return false;
      }
      return true;
    };
    // Fewer windows than keep the threads busy: the windows are fitted
    // first, then their permutations run in blocks (each permutation's
    // statistic is the same wherever it runs).
    const bool apart = p.count > 1 && thread_ct > 1 && wn < 4 * thread_ct;
    std::vector<WindowDesign> designs(apart ? static_cast<size_t>(wn) : 0);
    // a thread takes runs of consecutive windows (the caller lists them so
    // that a window mostly extends the one before it, whose insertion stages
    // the estimate takes over)
    const int run = std::max(1, std::min(64, wn / (16 * lane_ct)));
    const long long run_ct = (wn + run - 1) / run;
    korvessa::PoolOutcome outcome = korvessa::run_pool(
        run_ct, lane_ct,
        [&](long long r, int lane) {
          const int end = static_cast<int>(std::min<long long>(wn, (r + 1) * run));
          for (int w = static_cast<int>(r * run); w < end; ++w) {
            try {
              scan_assoc_window(m, win.cols + win.offset[w], win.offset[w + 1] - win.offset[w],
                                w, set, t, p, stop, *lanes[static_cast<size_t>(lane)], res,
                                apart ? &designs[static_cast<size_t>(w)] : nullptr);
            } catch (const korvessa::EngineError& e) {
              korvessa::EngineError at(e.what(), e.kind, e.argument.c_str());
              at.window = w + 1;
              throw at;
            } catch (const std::bad_alloc&) {
              korvessa::EngineError at("not enough memory for the working tables.",
                                       korvessa::ErrorKind::engine);
              at.window = w + 1;
              throw at;
            }
          }
        },
        poll);
    if (apart && outcome.failed_task < 0 && !outcome.stopped && !interrupted) {
      // every thread on the permutations: blocks of each window's
      const int perm_lanes = thread_ct;
      while (static_cast<int>(lanes.size()) < perm_lanes) lanes.emplace_back(new ScanAssocLane);
      const long long per_window =
          std::min<long long>(p.count, std::max(1, (8 * perm_lanes + wn - 1) / wn));
      const long long block = (p.count + per_window - 1) / per_window;
      bool (*perm_stop)() = &assoc_scan_cancelled;
      outcome = korvessa::run_pool(
          static_cast<long long>(wn) * per_window, perm_lanes,
          [&](long long task, int lane) {
            const int w = static_cast<int>(task / per_window);
            const WindowDesign& d = designs[static_cast<size_t>(w)];
            if (d.h_ct == 0) return;
            const long long b0 = (task % per_window) * block;
            const long long b1 = std::min(p.count, b0 + block);
            if (b0 >= b1) return;
            try {
              permute_window(t, p, d.H.data(), d.h_ct, b0, b1,
                             res.perm + static_cast<size_t>(w) * p.count, perm_stop,
                             *lanes[static_cast<size_t>(lane)]);
            } catch (const korvessa::EngineError& e) {
              korvessa::EngineError at(e.what(), e.kind, e.argument.c_str());
              at.window = w + 1;
              throw at;
            }
          },
          [&](long long) {
            if (korvessa::interrupt_pending()) {
              interrupted = true;
              assoc_scan_cancel = true;
              return false;
            }
            return true;
          });
    }
    assoc_scan_cancel = false;
    if (outcome.failure_interrupted) interrupted = true;
    else if (outcome.failed_task >= 0) std::rethrow_exception(outcome.error);
  });
  if (interrupted) {
    err.clear();
    err.set("interrupted.");
    err.kind = korvessa::ErrorKind::interrupt;
  }
  if (err.is_set) {
    UNPROTECT(1);
    korvessa::raise_condition(err);
  }
  UNPROTECT(1);
  return out;
}
