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

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "assoc/perm.h"
#include "util/check.h"
#include "util/pool.h"
#include "util/rglue.h"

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
