// The .Call entry kv_trio_fit: the haptdpnZR analysis (the same TrioRun
// steps) with its numbers returned as R vectors at full precision, and
// optionally a better estimator, permutations of the tally and the
// members' pair probabilities.
//
// kv_trio_fit(famid, pid, code, status, min_freq, method, tol, nperm,
//             keep_perm, phase, progress, threads, perm_keys, sons)
//   famid, pid  character, n >= 1, no NA: family and person identifiers (at
//               most 9 bytes); rows of a family adjacent: father, mother,
//               then its children (at most 10).
//   code        integer matrix, n x L (L <= 31): genotype codes 0 (missing),
//               1, 2 (homozygous), 3 (heterozygous), read in place.
//   status      integer (or whole doubles), n, no NA: a child's 1 is counted
//               as affected, 2 in the opposite direction, anything else not.
//   min_freq    double, 1, in [0, 1]: a haplotype is selected when its
//               frequency reaches it.
//   method      integer, 1: 0 the entry's EM, 1 the full family likelihood,
//               2 the haptdpn engine (the entry's EM; no member
//               configurations).
//   tol         double, 1, > 0: the full EM's relative log-likelihood change.
//   nperm       integer, 1, 0 .. 1e7: permutations of the tally; or 2
//               numbers, the count and the first (from 1) of a slice of a
//               longer run (each permutation the one of the whole run).
//   keep_perm   logical, 1: return every permuted statistic.
//   phase       logical, 1: return the members' pair probabilities.
//   progress    NULL or a function of one argument (the fraction done),
//               called about every 0.1 s during the permutations.
//   threads     integer, 1, 1 .. 1024: threads of the permutations; the
//               numbers are the same for every count.
//   perm_keys   NULL, or a list of two character vectors (n, no NA): the
//               family and person identifiers that key each child's flips
//               (NULL: famid and pid).  A child's flip in permutation b is
//               a hash of the seed, b and its key, so leaving families out
//               leaves the others' flips unchanged.
//   sons        NULL for an autosomal region, or a logical vector (n, no NA)
//               for an X-linked one (method 1 only): fathers are haploid
//               (their calls 1, 2 or 0), and the children flagged TRUE are
//               sons, who receive one haplotype, from the mother (their
//               calls written as homozygotes).
// Returns a named list (README, "kv_trio_fit", lists every field).  Families without a
// parental state are left out and listed in `contradictions`; unlike the .C
// entry this prints nothing (the R function signals them as a warning).  Draws three numbers from R's uniform generator
// (InitRNG); the permutations draw from the generator seeded by them.
//
// Design: the checks run first, with no C++ object alive.  The engine
// writes into a heap TrioOutput owned by an external pointer whose
// finalizer deletes it, so an R allocation failure while the result list
// is built frees it too; on the normal path it is deleted before return.
#include <R.h>
#include <R_ext/Random.h>
#include <Rinternals.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "trio/result.h"
#include "trio/trio.h"
#include "util/check.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::trio {
namespace {

constexpr double kMaxPermutations = 1e7;

// kv_trio_fit's output on its way to R (see R_ExecWithCleanup there).
struct FitResult {
  const TrioOutput* out;
  SEXP famid, pid;
  GenotypeRows genotypes;
  bool phase;
};
SEXP fit_result(void* data) {
  const FitResult* r = static_cast<const FitResult*>(data);
  return build_result(*r->out, r->famid, r->pid, r->genotypes, r->phase);
}
void delete_fit_output(void* data) { delete static_cast<TrioOutput*>(data); }

// ---- argument checks (R errors, before anything is allocated) ----------------------

// `perm_keys`: NULL (flips keyed by famid and pid) or a list of two
// character vectors of n elements without NA, the identifiers that key each
// row's permutation flips.
void check_perm_keys(SEXP keys, R_xlen_t n) {
  if (keys == R_NilValue) return;
  if (TYPEOF(keys) != VECSXP || XLENGTH(keys) != 2)
    korvessa::stop_input("perm_keys",
                         "'perm_keys' must be NULL or a list of two character vectors.");
  for (int k = 0; k < 2; ++k) {
    SEXP v = VECTOR_ELT(keys, k);
    if (TYPEOF(v) != STRSXP || XLENGTH(v) != n)
      korvessa::stop_input("perm_keys",
                           "'perm_keys' must hold two character vectors of %lld elements.",
                           static_cast<long long>(n));
    for (R_xlen_t i = 0; i < n; ++i)
      if (STRING_ELT(v, i) == NA_STRING)
        korvessa::stop_input("perm_keys", "'perm_keys' is NA at row %lld.",
                             static_cast<long long>(i + 1));
  }
}
const char* key_part(SEXP keys, int k, SEXP fallback, R_xlen_t i) {
  return CHAR(STRING_ELT(keys == R_NilValue ? fallback : VECTOR_ELT(keys, k), i));
}

// The progress function, called so that no error or interrupt in it can
// jump over the engine's frames.
struct RProgress {
  SEXP fn;
  double fraction;
};
void call_progress(void* data) {
  RProgress* p = static_cast<RProgress*>(data);
  SEXP arg = PROTECT(Rf_ScalarReal(p->fraction));
  SEXP call = PROTECT(Rf_lang2(p->fn, arg));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}
bool report_progress(void* ctx, double fraction) {
  RProgress* p = static_cast<RProgress*>(ctx);
  p->fraction = fraction;
  return R_ToplevelExec(call_progress, p) != FALSE;
}

// The sons of an X-linked region: NULL (an autosomal region) or a logical
// vector of n elements without NA.  Returns nullptr for NULL.
const unsigned char* read_sons(SEXP sons, R_xlen_t n) {
  if (sons == R_NilValue) return nullptr;
  if (TYPEOF(sons) != LGLSXP || XLENGTH(sons) != n)
    korvessa::stop_input("sons", "'sons' must be NULL or a logical vector of %lld elements.",
                         static_cast<long long>(n));
  unsigned char* v = reinterpret_cast<unsigned char*>(R_alloc(static_cast<size_t>(n), 1));
  for (R_xlen_t i = 0; i < n; ++i) {
    const int x = LOGICAL(sons)[i];
    if (x == NA_LOGICAL)
      korvessa::stop_input("sons", "'sons' is NA at row %lld.", static_cast<long long>(i + 1));
    v[i] = x ? 1 : 0;
  }
  return v;
}

// ---- the arguments kv_trio_fit and kv_trio_scan share ------------------------------

// The rows: `famid` and `pid`, one element each (at least one row).
R_xlen_t check_rows(SEXP famid, SEXP pid) {
  if (TYPEOF(famid) != STRSXP) korvessa::stop_input("famid", "'famid' must be a character vector.");
  const R_xlen_t n = XLENGTH(famid);
  if (n < 1) korvessa::stop_input("famid", "no rows.");
  if (n > INT_MAX / 4) korvessa::stop_input("famid", "too many rows.");
  korvessa::check_strings(famid, "famid", n);
  korvessa::check_strings(pid, "pid", n);
  return n;
}

struct ModelArgs {
  double threshold, method, tol, nperm;
  double first = 1;  // the first permutation (from 1) of a slice of a longer run
};

// min_freq, method (0 .. last_method, as `methods` names them), tol, nperm;
// with `slice`, nperm may carry a second number, the first permutation of a
// slice of a longer run.
ModelArgs check_model_args(SEXP min_freq, SEXP method, int last_method, const char* methods,
                           SEXP tol, SEXP nperm, bool slice = false) {
  ModelArgs a;
  a.threshold = korvessa::check_number_in(min_freq, "min_freq", 0, 1);
  a.method = korvessa::check_number(method, "method");
  if (a.method < 0 || a.method > last_method || a.method != std::floor(a.method))
    korvessa::stop_input("method", "'method' must be %s.", methods);
  a.tol = korvessa::check_number(tol, "tol");
  if (!(a.tol > 0)) korvessa::stop_input("tol", "'tol' must be positive.");
  if (slice && (TYPEOF(nperm) == REALSXP || TYPEOF(nperm) == INTSXP) && XLENGTH(nperm) == 2) {
    // the count and the first permutation, each checked as a scalar nperm
    SEXP count = PROTECT(Rf_allocVector(TYPEOF(nperm), 1));
    SEXP first = PROTECT(Rf_allocVector(TYPEOF(nperm), 1));
    if (TYPEOF(nperm) == REALSXP) {
      REAL(count)[0] = REAL_RO(nperm)[0];
      REAL(first)[0] = REAL_RO(nperm)[1];
    } else {
      INTEGER(count)[0] = INTEGER_RO(nperm)[0];
      INTEGER(first)[0] = INTEGER_RO(nperm)[1];
    }
    a.nperm = korvessa::check_whole(count, "nperm", 0, kMaxPermutations);
    a.first = korvessa::check_whole(first, "nperm", 1, kMaxPermutations);
    UNPROTECT(2);
  } else {
    a.nperm = korvessa::check_whole(nperm, "nperm", 0, kMaxPermutations);
  }
  if (a.nperm + a.first - 1 > kMaxPermutations)
    korvessa::stop_input("nperm", "permutations up to %.0f; at most %.0f are supported.",
                         a.nperm + a.first - 1, kMaxPermutations);
  return a;
}

struct RunArgs {
  double threads;
  const unsigned char* sons;  // null: an autosomal region
};

// threads, perm_keys and sons (which need the full method).
RunArgs check_run_args(SEXP threads, SEXP perm_keys, SEXP sons, double method, R_xlen_t n) {
  RunArgs a;
  a.threads = korvessa::check_whole(threads, "threads", 1, 1024);
  check_perm_keys(perm_keys, n);
  a.sons = read_sons(sons, n);
  if (a.sons && method != 1)
    korvessa::stop_input("sons", "an X-linked region ('sons' given) needs method 1 (full).");
  return a;
}

// ---- the rows' genotypes and statuses ----------------------------------------------

// The code matrix: integer, n rows, values 0..3 (read in place, never
// copied); returns its column count.
int check_code_matrix(SEXP code, R_xlen_t n) {
  SEXP dim = Rf_getAttrib(code, R_DimSymbol);
  if (TYPEOF(code) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER_RO(dim)[0] != n)
    korvessa::stop_input("code", "'code' must be an integer matrix of %lld rows.",
                         static_cast<long long>(n));
  const int* cv = INTEGER_RO(code);
  for (R_xlen_t k = 0; k < XLENGTH(code); ++k)
    if (cv[k] < 0 || cv[k] > 3)
      korvessa::stop_input("code", "'code' holds a value outside 0..3 at row %lld, SNP %lld.",
                           static_cast<long long>(k % n + 1), static_cast<long long>(k / n + 1));
  return INTEGER_RO(dim)[1];
}

// Rows `columns` (from 0; null: all snp_ct of them) of the code matrix.
GenotypeRows code_rows(SEXP code, R_xlen_t n, const int* columns, int snp_ct) {
  GenotypeRows g;
  g.codes = INTEGER_RO(code);
  g.row_step = 1;
  g.column_step = static_cast<size_t>(n);
  g.columns = columns;
  g.snp_ct = snp_ct;
  return g;
}

// Statuses as whole numbers (R_alloc memory, released by R on return and
// on error alike).
const int* read_status(SEXP status, R_xlen_t n) {
  if ((TYPEOF(status) != INTSXP && TYPEOF(status) != REALSXP) || XLENGTH(status) != n)
    korvessa::stop_input("status", "'status' must be an integer vector of %lld elements.",
                         static_cast<long long>(n));
  if (TYPEOF(status) == INTSXP) {
    const int* v = INTEGER_RO(status);
    for (R_xlen_t i = 0; i < n; ++i)
      if (v[i] == NA_INTEGER)
        korvessa::stop_input("status", "'status' is NA at row %lld.", static_cast<long long>(i + 1));
    return v;
  }
  int* status_v = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(n), sizeof(int)));
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = REAL_RO(status)[i];
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9)
      korvessa::stop_input("status", "'status' holds %g at row %lld; statuses are whole numbers.",
                           v, static_cast<long long>(i + 1));
    status_v[i] = static_cast<int>(v);
  }
  return status_v;
}

// The identifiers as the engine reads them (only read).
void read_ids(SEXP famid, SEXP pid, R_xlen_t n, char**& fid_v, char**& pid_v) {
  fid_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  pid_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  for (R_xlen_t i = 0; i < n; ++i) {
    fid_v[i] = const_cast<char*>(CHAR(STRING_ELT(famid, i)));
    pid_v[i] = const_cast<char*>(CHAR(STRING_ELT(pid, i)));
  }
}

// Each child's flip is keyed by its family and person identifiers (or by
// `perm_keys`).
const uint64_t* row_keys_of(SEXP perm_keys, SEXP famid, SEXP pid, R_xlen_t n) {
  uint64_t* row_keys = reinterpret_cast<uint64_t*>(R_alloc(static_cast<size_t>(n), sizeof(uint64_t)));
  for (R_xlen_t i = 0; i < n; ++i)
    row_keys[i] = korvessa::string_pair_key(key_part(perm_keys, 0, famid, i),
                                            key_part(perm_keys, 1, pid, i));
  return row_keys;
}
}  // namespace
}  // namespace korvessa::trio

extern "C" {

KORVESSA_EXPORT SEXP kv_trio_fit(SEXP famid, SEXP pid, SEXP code, SEXP status, SEXP min_freq,
                                 SEXP method, SEXP tol, SEXP nperm, SEXP keep_perm, SEXP phase,
                                 SEXP progress, SEXP threads, SEXP perm_keys, SEXP sons) {
  using namespace korvessa::trio;
  const R_xlen_t n = check_rows(famid, pid);
  const int snp_ct = check_code_matrix(code, n);
  if (snp_ct > kMaxSnps)
    korvessa::stop_input("code", "'code' has %d SNPs; at most %d fit.", snp_ct, kMaxSnps);
  const int* status_v = read_status(status, n);
  const ModelArgs model =
      check_model_args(min_freq, method, 2, "0 (classic), 1 (full) or 2 (the haptdpn engine)",
                       tol, nperm, true);
  const double threshold = model.threshold, method_v = model.method, tol_v = model.tol,
               nperm_v = model.nperm, first_v = model.first;
  const bool keep_perm_v = korvessa::check_flag(keep_perm, "keep_perm");
  const bool phase_v = korvessa::check_flag(phase, "phase");
  if (progress != R_NilValue && !Rf_isFunction(progress))
    korvessa::stop_input("progress", "'progress' must be NULL or a function.");
  const RunArgs run_args = check_run_args(threads, perm_keys, sons, method_v, n);
  const double threads_v = run_args.threads;
  const unsigned char* son_v = run_args.sons;

  char** fid_v;
  char** pid_v;
  read_ids(famid, pid, n, fid_v, pid_v);
  const korvessa::GenotypeRows genotypes = code_rows(code, n, nullptr, snp_ct);
  const TrioInput in{fid_v, pid_v, genotypes, nullptr, status_v, static_cast<int>(n), threshold};
  korvessa::ErrorText err;
  err.clear();
  {
    std::string msg;
    if (!validate(kEngineFit, in, msg)) {
      err.set("%s", msg.c_str());
      err.kind = korvessa::ErrorKind::input;
    }
  }
  if (err.is_set) korvessa::raise_condition(err);

  // InitRNG's three draws, with no C++ object alive (R may raise here).
  RNGState rng;
  GetRNGstate();
  korvessa::seed_rng(&rng);
  PutRNGstate();
  const uint64_t* row_keys = row_keys_of(perm_keys, famid, pid, n);

  RProgress progress_call{progress, 0.0};
  FitOptions opt;
  opt.method = method_v == 1 ? EmMethod::kFull : EmMethod::kClassic;
  const EngineConfig& cfg = method_v == 2 ? kEngineFitHaptdpp : kEngineFit;
  opt.tol = tol_v;
  opt.phase = phase_v;
  opt.nperm = static_cast<int>(nperm_v);
  opt.perm_first = static_cast<int>(first_v) - 1;
  opt.keep_perm = keep_perm_v;
  opt.threads = static_cast<int>(threads_v);
  opt.rng = &rng;
  opt.row_keys = row_keys;
  opt.perm_seed = korvessa::permutation_seed(rng);
  if (progress != R_NilValue) opt.progress = ProgressHook{report_progress, &progress_call};
  opt.x_linked = son_v != nullptr;
  opt.son_row = son_v;
  TrioOutput* out = nullptr;
  korvessa::guarded(nullptr, err, [&] {
    std::unique_ptr<TrioOutput> owned(new TrioOutput);
    TrioRun run(cfg, in);
    run.set_options(opt);
    run.run(*owned);
    out = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  // Contradictions go back as a field; the R function signals them as one
  // warning with the caller's family identifiers (no console line here).
  // The output is freed however building the R value ends.
  FitResult res{out, famid, pid, genotypes, phase_v};
  return R_ExecWithCleanup(fit_result, &res, delete_fit_output, out);
}
}

// ---- kv_trio_scan ---------------------------------------------------------------------
//
// kv_trio_scan(famid, pid, code, windows, status, min_freq, method, tol, nperm, threads,
//              perm_keys, sons)
//   famid, pid, status  as for kv_trio_fit (n rows).
//   code      integer matrix n x S of genotype codes 0..3.
//   windows   non-empty list of integer vectors: SNP columns (from 1), 1..31 each.
//   min_freq, method (0 or 1), tol, nperm  as for kv_trio_fit.
//   threads   integer, 1 .. 1024: windows run on this many threads.
//   perm_keys NULL or list(family, person) identifiers keying the flips.
//   sons      NULL or, for an X-linked region, as for kv_trio_fit.
// Returns a list with one kv_trio_fit result per window.  Draws three
// numbers from R's uniform generator once; every window's permutations use
// the generator seeded by them, so window w's numbers equal kv_trio_fit's on
// that window's genotypes after the same set.seed(), whatever the threads.
//
// Design: every window's outputs live in one heap ScanJob, freed by the
// cleanup of R_ExecWithCleanup however the call ends, as kv_trio_fit frees
// its output.  Each window reads its columns of the code matrix in place.  Worker
// threads take the next window from an atomic counter and make no R call;
// the main thread polls for an interrupt while they run and, on one, tells
// them to stop after their current window.  Errors are raised on the main
// thread after every worker has joined, naming the first window that failed.
namespace korvessa::trio {
namespace {
struct ScanWindow {
  TrioOutput out;
  ErrorText err;
  bool done = false;
};
struct ScanJob {
  std::vector<ScanWindow> windows;
};
void delete_job(void* job) { delete static_cast<ScanJob*>(job); }

// The code matrix (n rows, values 0..3) and the windows (1 to kMaxSnps of
// its columns each); returns the matrix's column count.
int check_scan_code(SEXP code, SEXP windows, R_xlen_t n) {
  const int snp_total = check_code_matrix(code, n);
  if (TYPEOF(windows) != VECSXP || XLENGTH(windows) < 1 || XLENGTH(windows) > INT_MAX)
    korvessa::stop_input("windows", "'windows' must be a non-empty list.");
  const R_xlen_t nwin = XLENGTH(windows);
  for (R_xlen_t w = 0; w < nwin; ++w) {
    SEXP cols = VECTOR_ELT(windows, w);
    if (TYPEOF(cols) != INTSXP || XLENGTH(cols) < 1 || XLENGTH(cols) > kMaxSnps)
      korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(
                             static_cast<int>(static_cast<long long>(w + 1))),
                         "window %lld must be an integer vector of 1 to %d SNPs.",
                         static_cast<long long>(w + 1), kMaxSnps);
    for (R_xlen_t j = 0; j < XLENGTH(cols); ++j)
      if (INTEGER(cols)[j] == NA_INTEGER || INTEGER(cols)[j] < 1 ||
          INTEGER(cols)[j] > snp_total)
        korvessa::raise_at(korvessa::ErrorText::input("windows").names_window(
                               static_cast<int>(static_cast<long long>(w + 1))),
                           "window %lld holds a SNP outside 1..%d.", static_cast<long long>(w + 1),
                           snp_total);
  }
  return snp_total;
}

// Window w's columns (from 0) are cols[start[w] .. start[w + 1]).
struct WindowColumns {
  int* start;
  int* cols;
};

// Copied out while R is callable (R_alloc: released by R on return).
WindowColumns copy_window_columns(SEXP windows, R_xlen_t nwin) {
  int* col_start = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(nwin) + 1, sizeof(int)));
  col_start[0] = 0;
  for (R_xlen_t w = 0; w < nwin; ++w)
    col_start[w + 1] = col_start[w] + static_cast<int>(XLENGTH(VECTOR_ELT(windows, w)));
  int* col_v = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(col_start[nwin]) + 1, sizeof(int)));
  for (R_xlen_t w = 0; w < nwin; ++w) {
    SEXP cols = VECTOR_ELT(windows, w);
    for (R_xlen_t j = 0; j < XLENGTH(cols); ++j) col_v[col_start[w] + j] = INTEGER(cols)[j] - 1;
  }
  return {col_start, col_v};
}

// What every window's fit reads.
struct ScanContext {
  char** fid;
  char** pid;
  const int* status;
  const int* code_values;  // the code matrix, read in place
  R_xlen_t n;
  int nrow;
  WindowColumns columns;
  RNGState rng;
  const uint64_t* row_keys;
  double threshold, method, tol, nperm;
  const unsigned char* sons;
};

// Window w's columns of the code matrix.
GenotypeRows window_rows(const ScanContext& ctx, R_xlen_t w) {
  GenotypeRows g;
  g.codes = ctx.code_values;
  g.row_step = 1;
  g.column_step = static_cast<size_t>(ctx.n);
  g.columns = ctx.columns.cols + ctx.columns.start[w];
  g.snp_ct = ctx.columns.start[w + 1] - ctx.columns.start[w];
  return g;
}

// Fits window w into sw; a failure sets `stop` for the other windows.
void fit_window(const ScanContext& ctx, long long w, bool on_main, std::atomic<bool>& stop,
                ScanWindow& sw) {
  sw.err.clear();
  korvessa::guarded(nullptr, sw.err, [&] {
    const TrioInput in{ctx.fid, ctx.pid, window_rows(ctx, w), nullptr, ctx.status, ctx.nrow,
                       ctx.threshold};
    std::string msg;
    if (!validate(kEngineScan, in, msg)) throw korvessa::EngineError(msg, korvessa::ErrorKind::input);
    RNGState st = ctx.rng;
    FitOptions opt;
    opt.method = ctx.method == 1 ? EmMethod::kFull : EmMethod::kClassic;
    opt.tol = ctx.tol;
    opt.nperm = static_cast<int>(ctx.nperm);
    opt.keep_perm = opt.nperm > 0;  // the scan-wide maxima need every permuted s
    opt.threads = 1;
    opt.rng = &st;
    opt.row_keys = ctx.row_keys;
    opt.perm_seed = korvessa::permutation_seed(ctx.rng);
    opt.poll_interrupts = on_main;
    opt.cancel = &stop;
    opt.x_linked = ctx.sons != nullptr;
    opt.son_row = ctx.sons;
    TrioRun run(kEngineScan, in);
    run.set_options(opt);
    run.run(sw.out);
    sw.done = true;
  });
  if (sw.err.is_set) stop = true;
}

// Fits every window, on thread_ct threads beside a main thread that polls
// for an interrupt; true when the user interrupted.
bool run_windows(const ScanContext& ctx, ScanJob& job, long long nwin, int thread_ct) {
  std::atomic<long long> next{0};
  std::atomic<bool> stop{false};
  bool interrupted = false;
  if (thread_ct <= 1) {
    for (long long w = 0; w < nwin && !stop; ++w) {
      fit_window(ctx, w, true, stop, job.windows[static_cast<size_t>(w)]);
      if (!stop && korvessa::interrupt_pending()) {
        interrupted = true;
        stop = true;
      }
    }
    return interrupted;
  }
  std::vector<std::thread> workers;
  std::atomic<int> running{thread_ct};
  for (int t = 0; t < thread_ct; ++t)
    workers.emplace_back([&] {
      for (;;) {
        if (stop.load()) break;
        const long long w = next++;
        if (w >= nwin) break;
        fit_window(ctx, w, false, stop, job.windows[static_cast<size_t>(w)]);
      }
      --running;
    });
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!stop.load() && korvessa::interrupt_pending()) {
      interrupted = true;
      stop = true;
    }
  }
  for (std::thread& t : workers) t.join();
  return interrupted;
}

// One fit result per window; each window's tables are released as soon as
// its result is built.
SEXP scan_result(ScanJob& job, const ScanContext& ctx, SEXP famid, SEXP pid, R_xlen_t nwin) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, nwin));
  for (R_xlen_t w = 0; w < nwin; ++w) {
    ScanWindow& sw = job.windows[static_cast<size_t>(w)];
    SET_VECTOR_ELT(result, w, build_result(sw.out, famid, pid, window_rows(ctx, w), false));
    sw.out = TrioOutput();
  }
  UNPROTECT(1);
  return result;
}
// What run_scan works on.
struct ScanCall {
  const ScanContext* ctx;
  ScanJob* job;
  SEXP famid, pid;
  R_xlen_t nwin;
  int thread_ct;
};

// Fits every window and builds the result list; raises the first window's
// error (the job is freed by the caller's cleanup).
SEXP run_scan(void* data) {
  const ScanCall& c = *static_cast<const ScanCall*>(data);
  korvessa::ErrorText err;
  err.clear();
  bool interrupted = false;
  bool ok = korvessa::guarded(nullptr, err, [&] {
    interrupted = run_windows(*c.ctx, *c.job, c.nwin, c.thread_ct);
  });
  // A failing window stops the others as interrupted: the first window that
  // failed on its own is the one named.
  for (R_xlen_t w = 0; w < c.nwin && ok; ++w) {
    const ScanWindow& sw = c.job->windows[static_cast<size_t>(w)];
    const bool cancelled = sw.err.is_set && sw.err.kind == korvessa::ErrorKind::interrupt;
    if (sw.err.is_set && !cancelled) {
      ok = false;
      err = sw.err;
      err.at_window(static_cast<int>(w + 1));
    }
    interrupted = interrupted || cancelled;
  }
  if (ok && interrupted) {
    ok = false;
    err.set("interrupted.");
    err.kind = korvessa::ErrorKind::interrupt;
  }
  if (!ok) korvessa::raise_condition(err);
  return scan_result(*c.job, *c.ctx, c.famid, c.pid, c.nwin);
}
}  // namespace
}  // namespace korvessa::trio

extern "C" {

KORVESSA_EXPORT SEXP kv_trio_scan(SEXP famid, SEXP pid, SEXP code, SEXP windows, SEXP status,
                                  SEXP min_freq, SEXP method, SEXP tol, SEXP nperm,
                                  SEXP threads, SEXP perm_keys, SEXP sons) {
  using namespace korvessa::trio;
  const R_xlen_t n = check_rows(famid, pid);
  const int* status_v = read_status(status, n);
  check_scan_code(code, windows, n);
  const R_xlen_t nwin = XLENGTH(windows);
  const ModelArgs model = check_model_args(min_freq, method, 1, "0 (classic) or 1 (full)", tol,
                                           nperm);
  const double threshold = model.threshold, method_v = model.method, tol_v = model.tol,
               nperm_v = model.nperm;
  const RunArgs run_args = check_run_args(threads, perm_keys, sons, method_v, n);
  const double threads_v = run_args.threads;
  const unsigned char* son_v = run_args.sons;

  const int nrow = static_cast<int>(n);
  char** fid_v;
  char** pid_v;
  read_ids(famid, pid, n, fid_v, pid_v);
  const WindowColumns columns = copy_window_columns(windows, nwin);
  const uint64_t* row_keys = row_keys_of(perm_keys, famid, pid, n);

  RNGState rng;
  GetRNGstate();
  korvessa::seed_rng(&rng);
  PutRNGstate();

  int thread_ct = static_cast<int>(threads_v);
  if (thread_ct > nwin) thread_ct = static_cast<int>(nwin);
  const ScanContext ctx{fid_v, pid_v, status_v, INTEGER_RO(code), n, nrow, columns, rng,
                        row_keys, threshold, method_v, tol_v, nperm_v, son_v};
  korvessa::ErrorText err;
  err.clear();
  ScanJob* job = nullptr;
  korvessa::guarded(nullptr, err, [&] {
    std::unique_ptr<ScanJob> owned(new ScanJob);
    owned->windows.resize(static_cast<size_t>(nwin));
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  ScanCall call{&ctx, job, famid, pid, nwin, thread_ct};
  return R_ExecWithCleanup(run_scan, &call, delete_job, job);
}
}
