// The .Call entry kv_trio_fit: the haptdpnZR analysis (the same TrioRun
// steps) with its numbers returned as R vectors at full precision, and
// optionally a better estimator, permutations of the tally and the
// members' pair probabilities.
//
// kv_trio_fit(famid, pid, gtype, status, min_freq, method, tol, nperm,
//             keep_perm, phase, progress, threads, perm_keys, sons)
//   famid, pid  character, n >= 1, no NA: family and person identifiers (at
//               most 9 bytes); rows of a family adjacent: father, mother,
//               then its children (at most 10).
//   gtype       character, n, no NA: genotype strings of '0'..'3', all of one
//               length L <= 31 (left unchanged).
//   status      integer (or whole doubles), n, no NA: a child's 1 is counted
//               as affected, 2 in the opposite direction, anything else not.
//   min_freq    double, 1, in [0, 1]: a haplotype is selected when its
//               frequency reaches it.
//   method      integer, 1: 0 the entry's EM, 1 the full family likelihood,
//               2 the haptdpn engine (the entry's EM; no member
//               configurations).
//   tol         double, 1, > 0: the full EM's relative log-likelihood change.
//   nperm       integer, 1, 0 .. 1e7: permutations of the tally.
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
//               (their calls '1', '2' or '0'), and the children flagged
//               TRUE are sons, who receive one haplotype, from the mother
//               (their calls written as homozygotes).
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

#include "trio_zr/trio.h"
#include "util/check.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::trio {
namespace {

constexpr double kMaxPermutations = 1e7;

// kv_trio_fit's output on its way to R (see R_ExecWithCleanup there).
struct FitResult {
  const TrioOutput* out;
  SEXP famid, pid, gtype;
  int snp_ct;
  bool phase;
};
SEXP build_result(const TrioOutput& o, SEXP famid, SEXP pid, SEXP gtype, int snp_ct, bool phase);
SEXP fit_result(void* data) {
  const FitResult* r = static_cast<const FitResult*>(data);
  return build_result(*r->out, r->famid, r->pid, r->gtype, r->snp_ct, r->phase);
}
void delete_fit_output(void* data) { delete static_cast<TrioOutput*>(data); }

// ---- argument checks (R errors, before anything is allocated) ----------------------

// The settings kv_trio_fit and kv_trio_scan share.  `haptdpn_method`: the
// entry also takes method 2 (the older engine's statistic).
struct TrioSettings {
  double min_freq, method, tol, nperm, threads;
};
TrioSettings check_trio_settings(SEXP min_freq, SEXP method, bool haptdpn_method, SEXP tol,
                                 SEXP nperm, SEXP threads) {
  TrioSettings s;
  s.min_freq = korvessa::check_number_in(min_freq, "min_freq", 0, 1);
  s.method = korvessa::check_number(method, "method");
  if (s.method != 0 && s.method != 1 && !(haptdpn_method && s.method == 2)) {
    if (haptdpn_method)
      korvessa::stop_input("method",
                           "'method' must be 0 (classic), 1 (full) or 2 (the haptdpn engine).");
    korvessa::stop_input("method", "'method' must be 0 (classic) or 1 (full).");
  }
  s.tol = korvessa::check_number(tol, "tol");
  if (!(s.tol > 0)) korvessa::stop_input("tol", "'tol' must be positive.");
  s.nperm = korvessa::check_whole(nperm, "nperm", 0, kMaxPermutations);
  s.threads = korvessa::check_whole(threads, "threads", 1, 1024);
  return s;
}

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

// ---- the result list --------------------------------------------------------------------

SEXP named_list(int n, const char* const* names, const SEXP* values) {
  SEXP out = korvessa::named_list(n, names);
  for (int i = 0; i < n; ++i) SET_VECTOR_ELT(out, i, values[i]);
  return out;
}

// Allele string of a code into buf (room for 32 characters and the end).
const char* alleles_of(unsigned code, int snp_ct, char* buf) {
  for (int i = 0; i < snp_ct; ++i) buf[i] = allele_char(code, i);
  buf[snp_ct] = '\0';
  return buf;
}

SEXP real_vector(const std::vector<double>& v, size_t n) {
  SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
  for (size_t i = 0; i < n; ++i) REAL(x)[i] = i < v.size() ? v[i] : NA_REAL;
  return x;
}

const char* const kRoleName[3] = {"father", "mother", "child"};

// The result list; every value is protected while the next is made.
SEXP build_result(const TrioOutput& o, SEXP famid, SEXP pid, SEXP gtype, int snp_ct,
                  bool want_phase) {
  const TrioNumbers& num = o.numbers;
  char buf[40];
  int prot = 0;
  auto keep = [&prot](SEXP x) {
    PROTECT(x);
    ++prot;
    return x;
  };
  const int n = static_cast<int>(num.sel_codes.size());

  // haplotypes
  SEXP h_code = keep(Rf_allocVector(INTSXP, n));
  SEXP h_hap = keep(Rf_allocVector(STRSXP, n));
  SEXP h_freq = keep(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; ++i) {
    INTEGER(h_code)[i] = num.sel_codes[i];
    SET_STRING_ELT(h_hap, i, Rf_mkChar(alleles_of(num.sel_codes[i], snp_ct, buf)));
    REAL(h_freq)[i] = num.sel_freq[i];
  }
  const char* h_names[] = {"code", "haplotype", "frequency"};
  const SEXP h_vals[] = {h_code, h_hap, h_freq};
  SEXP haplotypes = keep(named_list(3, h_names, h_vals));

  // transmissions: the selected rows, then the pooled row
  const size_t rows = static_cast<size_t>(n) + 1;
  SEXP t_code = keep(Rf_allocVector(INTSXP, n + 1));
  SEXP t_hap = keep(Rf_allocVector(STRSXP, n + 1));
  SEXP t_pooled = keep(Rf_allocVector(LGLSXP, n + 1));
  SEXP t_pp = keep(Rf_allocVector(REALSXP, n + 1));
  SEXP t_fwer = keep(Rf_allocVector(REALSXP, n + 1));
  const bool permuted = num.nperm > 0 && num.perm_s1_reached.size() == static_cast<size_t>(n);
  for (int i = 0; i <= n; ++i) {
    const bool pooled = i == n;
    INTEGER(t_code)[i] = pooled ? NA_INTEGER : num.sel_codes[i];
    SET_STRING_ELT(t_hap, i, pooled ? Rf_mkChar("") : STRING_ELT(h_hap, i));
    LOGICAL(t_pooled)[i] = pooled;
    REAL(t_pp)[i] = REAL(t_fwer)[i] = NA_REAL;
    if (permuted && !pooled) {
      REAL(t_pp)[i] = (1.0 + num.perm_s1_reached[i]) / (1.0 + num.nperm);
      REAL(t_fwer)[i] = (1.0 + num.perm_max_reached[i]) / (1.0 + num.nperm);
    }
  }
  const char* t_names[] = {"code",     "haplotype",  "tr",        "ntr",        "s1",
                           "pooled",   "tr_father",  "ntr_father", "tr_mother", "ntr_mother",
                           "p_perm",   "p_fwer"};
  const SEXP t_vals[] = {t_code,
                         t_hap,
                         keep(real_vector(num.T, rows)),
                         keep(real_vector(num.N, rows)),
                         keep(real_vector(num.S, rows)),
                         t_pooled,
                         keep(real_vector(num.by_parent.T[0], rows)),
                         keep(real_vector(num.by_parent.N[0], rows)),
                         keep(real_vector(num.by_parent.T[1], rows)),
                         keep(real_vector(num.by_parent.N[1], rows)),
                         t_pp,
                         t_fwer};
  SEXP transmissions = keep(named_list(12, t_names, t_vals));

  // contradictions
  const R_xlen_t nc = static_cast<R_xlen_t>(o.contradictions.size());
  SEXP contradictions = keep(Rf_allocVector(STRSXP, nc));
  for (R_xlen_t i = 0; i < nc; ++i)
    SET_STRING_ELT(contradictions, i, Rf_mkChar(o.contradictions[static_cast<size_t>(i)].c_str()));

  // families left out at the state limit: their index (from 1) and first row
  const R_xlen_t nl = static_cast<R_xlen_t>(o.left_out.size());
  SEXP l_family = keep(Rf_allocVector(INTSXP, nl));
  SEXP l_row = keep(Rf_allocVector(INTSXP, nl));
  SEXP l_limit = keep(Rf_allocVector(REALSXP, nl));
  for (R_xlen_t i = 0; i < nl; ++i) {
    INTEGER(l_family)[i] = o.left_out[static_cast<size_t>(i)].family + 1;
    INTEGER(l_row)[i] = o.left_out[static_cast<size_t>(i)].row + 1;
    REAL(l_limit)[i] = static_cast<double>(o.left_out[static_cast<size_t>(i)].limit);
  }
  const char* l_names[] = {"family", "row", "limit"};
  const SEXP l_vals[] = {l_family, l_row, l_limit};
  SEXP left_out = keep(named_list(3, l_names, l_vals));
  SEXP state_limit = keep(Rf_ScalarReal(static_cast<double>(kMaxFamilyStates)));

  // families
  const R_xlen_t nm = static_cast<R_xlen_t>(num.members.size());
  SEXP f_fid = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_iid = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_role = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_geno = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_h1 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_h2 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_a1 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_a2 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_P = keep(Rf_allocVector(REALSXP, nm));
  SEXP f_D = keep(Rf_allocVector(REALSXP, nm));
  SEXP f_product = keep(Rf_allocVector(REALSXP, nm));
  SEXP role_chr[3];
  for (int r = 0; r < 3; ++r) role_chr[r] = keep(Rf_mkChar(kRoleName[r]));
  SEXP empty = keep(Rf_mkChar(""));
  // Each haplotype's allele string made once: members share few haplotypes.
  SEXP cache = snp_ct <= 16 ? keep(Rf_allocVector(STRSXP, R_xlen_t{1} << snp_ct)) : R_NilValue;
  if (cache != R_NilValue)
    for (R_xlen_t c = 0; c < XLENGTH(cache); ++c) SET_STRING_ELT(cache, c, NA_STRING);
  auto allele_string = [&](unsigned code) {
    if (cache == R_NilValue) return Rf_mkChar(alleles_of(code, snp_ct, buf));
    SEXP c = STRING_ELT(cache, code);
    if (c == NA_STRING) {
      c = Rf_mkChar(alleles_of(code, snp_ct, buf));
      SET_STRING_ELT(cache, code, c);
    }
    return c;
  };
  for (R_xlen_t i = 0; i < nm; ++i) {
    const MemberConfiguration& m = num.members[static_cast<size_t>(i)];
    SET_STRING_ELT(f_fid, i, STRING_ELT(famid, m.row));
    SET_STRING_ELT(f_iid, i, STRING_ELT(pid, m.row));
    SET_STRING_ELT(f_role, i, role_chr[m.role]);
    SET_STRING_ELT(f_geno, i, STRING_ELT(gtype, m.row));
    SET_STRING_ELT(f_h1, i, allele_string(m.hap1));
    SET_STRING_ELT(f_h2, i, allele_string(m.hap2));
    SET_STRING_ELT(f_a1, i, m.has_alt ? allele_string(m.alt1) : empty);
    SET_STRING_ELT(f_a2, i, m.has_alt ? allele_string(m.alt2) : empty);
    REAL(f_P)[i] = m.P;
    REAL(f_D)[i] = m.D;
    REAL(f_product)[i] = m.product;
  }
  const char* f_names[] = {"fid",        "iid",        "role",           "genotype",
                           "haplotype1", "haplotype2", "haplotype1_alt", "haplotype2_alt",
                           "P",          "D",          "frequency_product"};
  const SEXP f_vals[] = {f_fid, f_iid, f_role, f_geno, f_h1, f_h2, f_a1, f_a2, f_P, f_D,
                         f_product};
  SEXP families = keep(named_list(11, f_names, f_vals));

  // permutations
  SEXP perm_statistic = R_NilValue;
  if (!num.perm_s.empty()) perm_statistic = keep(real_vector(num.perm_s, num.perm_s.size()));
  SEXP p_perm = keep(Rf_ScalarReal(num.nperm > 0 ? (1.0 + num.perm_s_reached) / (1.0 + num.nperm)
                                                 : NA_REAL));

  // phase
  SEXP phase = R_NilValue;
  if (want_phase) {
    const R_xlen_t np = static_cast<R_xlen_t>(num.phase.size());
    SEXP p_fid = keep(Rf_allocVector(STRSXP, np));
    SEXP p_iid = keep(Rf_allocVector(STRSXP, np));
    SEXP p_role = keep(Rf_allocVector(STRSXP, np));
    SEXP p_h1 = keep(Rf_allocVector(STRSXP, np));
    SEXP p_h2 = keep(Rf_allocVector(STRSXP, np));
    SEXP p_pr = keep(Rf_allocVector(REALSXP, np));
    SEXP other = keep(Rf_mkChar("other"));
    for (R_xlen_t i = 0; i < np; ++i) {
      const PhaseCell& c = num.phase[static_cast<size_t>(i)];
      SET_STRING_ELT(p_fid, i, STRING_ELT(famid, c.row));
      SET_STRING_ELT(p_iid, i, STRING_ELT(pid, c.row));
      SET_STRING_ELT(p_role, i, role_chr[c.role]);
      SET_STRING_ELT(p_h1, i, c.i == n ? other : STRING_ELT(h_hap, c.i));
      SET_STRING_ELT(p_h2, i, c.j == n ? other : STRING_ELT(h_hap, c.j));
      REAL(p_pr)[i] = c.probability;
    }
    const char* p_names[] = {"fid", "iid", "role", "haplotype1", "haplotype2", "probability"};
    const SEXP p_vals[] = {p_fid, p_iid, p_role, p_h1, p_h2, p_pr};
    phase = keep(named_list(6, p_names, p_vals));
  }

  const bool have_best = num.best_code >= 0;
  const char* names[] = {"loglik",         "iterations", "converged", "haplotypes",
                         "transmissions",  "statistic",  "best",      "best_code",
                         "contradictions", "families",   "nperm",     "p_perm",
                         "perm_statistic", "phase",      "left_out",  "state_limit"};
  const SEXP vals[] = {keep(Rf_ScalarReal(num.loglik)),
                       keep(Rf_ScalarInteger(num.iterations)),
                       keep(Rf_ScalarLogical(num.converged ? TRUE : FALSE)),
                       haplotypes,
                       transmissions,
                       keep(Rf_ScalarReal(num.s)),
                       keep(Rf_mkString(have_best ? alleles_of(static_cast<unsigned>(num.best_code),
                                                               snp_ct, buf)
                                                  : "")),
                       keep(Rf_ScalarInteger(have_best ? num.best_code : NA_INTEGER)),
                       contradictions,
                       families,
                       keep(Rf_ScalarInteger(num.nperm)),
                       p_perm,
                       perm_statistic,
                       phase,
                       left_out,
                       state_limit};
  SEXP result = named_list(16, names, vals);
  UNPROTECT(prot);
  return result;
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

}  // namespace
}  // namespace korvessa::trio

extern "C" {

KORVESSA_EXPORT SEXP kv_trio_fit(SEXP famid, SEXP pid, SEXP gtype, SEXP status, SEXP min_freq,
                                 SEXP method, SEXP tol, SEXP nperm, SEXP keep_perm, SEXP phase,
                                 SEXP progress, SEXP threads, SEXP perm_keys, SEXP sons) {
  using namespace korvessa::trio;
  if (TYPEOF(famid) != STRSXP) korvessa::stop_input("famid", "'famid' must be a character vector.");
  const R_xlen_t n = XLENGTH(famid);
  if (n < 1) korvessa::stop_input("famid", "no rows.");
  if (n > INT_MAX / 4) korvessa::stop_input("famid", "too many rows.");
  korvessa::check_strings(famid, "famid", n);
  korvessa::check_strings(pid, "pid", n);
  korvessa::check_strings(gtype, "gtype", n);
  if ((TYPEOF(status) != INTSXP && TYPEOF(status) != REALSXP) || XLENGTH(status) != n)
    korvessa::stop_input("status", "'status' must be an integer vector of %lld elements.",
                         static_cast<long long>(n));
  const int snp_ct = static_cast<int>(std::strlen(CHAR(STRING_ELT(gtype, 0))));
  if (snp_ct > kMaxSnps)
    korvessa::stop_input("gtype", "genotype strings of %d SNPs; at most %d fit.", snp_ct, kMaxSnps);
  for (R_xlen_t i = 0; i < n; ++i) {
    const char* g = CHAR(STRING_ELT(gtype, i));
    const size_t gl = std::strlen(g);
    if (gl != static_cast<size_t>(snp_ct))
      korvessa::stop_input("gtype",
                           "the genotype string of row %lld has %lu characters; row 1 has %d.",
                           static_cast<long long>(i + 1), static_cast<unsigned long>(gl), snp_ct);
    for (int c = 0; c < snp_ct; ++c)
      if (g[c] < '0' || g[c] > '3')
        korvessa::stop_input("gtype",
                             "the genotype string of row %lld holds '%c' at SNP %d; only '0'..'3' "
                             "are genotype codes.",
                             static_cast<long long>(i + 1), g[c], c + 1);
  }
  const TrioSettings set = check_trio_settings(min_freq, method, true, tol, nperm, threads);
  const double threshold = set.min_freq, method_v = set.method, tol_v = set.tol,
               nperm_v = set.nperm, threads_v = set.threads;
  const bool keep_perm_v = korvessa::check_flag(keep_perm, "keep_perm");
  const bool phase_v = korvessa::check_flag(phase, "phase");
  if (progress != R_NilValue && !Rf_isFunction(progress))
    korvessa::stop_input("progress", "'progress' must be NULL or a function.");
  check_perm_keys(perm_keys, n);
  const unsigned char* son_v = read_sons(sons, n);
  if (son_v && method_v != 1)
    korvessa::stop_input("sons", "an X-linked region ('sons' given) needs method 1 (full).");

  // Row views: identifiers are only read; genotype strings get writable
  // copies (the engine writes their terminator).  R_alloc memory is
  // released by R on return and on error alike.
  const int nrow = static_cast<int>(n);
  char** fid_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  char** pid_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  char** g_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  char* g_store = R_alloc(static_cast<size_t>(n), static_cast<size_t>(snp_ct) + 1);
  int* status_v = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(n), sizeof(int)));
  for (int i = 0; i < nrow; ++i) {
    fid_v[i] = const_cast<char*>(CHAR(STRING_ELT(famid, i)));
    pid_v[i] = const_cast<char*>(CHAR(STRING_ELT(pid, i)));
    g_v[i] = g_store + static_cast<size_t>(i) * (static_cast<size_t>(snp_ct) + 1);
    std::memcpy(g_v[i], CHAR(STRING_ELT(gtype, i)), static_cast<size_t>(snp_ct) + 1);
    if (TYPEOF(status) == INTSXP) {
      status_v[i] = INTEGER(status)[i];
      if (status_v[i] == NA_INTEGER)
        korvessa::stop_input("status", "'status' is NA at row %d.", i + 1);
    } else {
      const double v = REAL(status)[i];
      if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9)
        korvessa::stop_input("status", "'status' holds %g at row %d; statuses are whole numbers.",
                             v, i + 1);
      status_v[i] = static_cast<int>(v);
    }
  }
  const TrioInput in{fid_v, pid_v, g_v, status_v, nrow, threshold};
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
  // Each child's flip is keyed by its family and person identifiers.
  uint64_t* row_keys = reinterpret_cast<uint64_t*>(R_alloc(static_cast<size_t>(n), sizeof(uint64_t)));
  for (int i = 0; i < nrow; ++i)
    row_keys[i] = korvessa::string_pair_key(key_part(perm_keys, 0, famid, i),
                                            key_part(perm_keys, 1, pid, i));

  RProgress progress_call{progress, 0.0};
  FitOptions opt;
  opt.method = method_v == 1 ? EmMethod::kFull : EmMethod::kClassic;
  const EngineConfig& cfg = method_v == 2 ? kEngineFitHaptdpp : kEngineFit;
  opt.tol = tol_v;
  opt.phase = phase_v;
  opt.nperm = static_cast<int>(nperm_v);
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
  FitResult res{out, famid, pid, gtype, snp_ct, phase_v};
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
// Design: every window's inputs and outputs live in one heap ScanJob owned
// by an external pointer (freed by its finalizer on any R error).  Worker
// threads take the next window from an atomic counter and make no R call;
// the main thread polls for an interrupt while they run and, on one, tells
// them to stop after their current window.  Errors are raised on the main
// thread after every worker has joined, naming the first window that failed.
namespace korvessa::trio {
namespace {
struct ScanWindow {
  std::vector<char> store;   // genotype strings, each with its terminator
  std::vector<char*> gtype;
  TrioOutput out;
  ErrorText err;
  bool done = false;
};
struct ScanJob {
  std::vector<ScanWindow> windows;
};
void delete_job(SEXP holder) {
  ScanJob* job = static_cast<ScanJob*>(R_ExternalPtrAddr(holder));
  delete job;
  R_ClearExternalPtr(holder);
}
}  // namespace
}  // namespace korvessa::trio

extern "C" {

KORVESSA_EXPORT SEXP kv_trio_scan(SEXP famid, SEXP pid, SEXP code, SEXP windows, SEXP status,
                                  SEXP min_freq, SEXP method, SEXP tol, SEXP nperm,
                                  SEXP threads, SEXP perm_keys, SEXP sons) {
  using namespace korvessa::trio;
  if (TYPEOF(famid) != STRSXP) korvessa::stop_input("famid", "'famid' must be a character vector.");
  const R_xlen_t n = XLENGTH(famid);
  if (n < 1) korvessa::stop_input("famid", "no rows.");
  if (n > INT_MAX / 4) korvessa::stop_input("famid", "too many rows.");
  korvessa::check_strings(famid, "famid", n);
  korvessa::check_strings(pid, "pid", n);
  if (TYPEOF(status) != INTSXP || XLENGTH(status) != n)
    korvessa::stop_input("status", "'status' must be an integer vector of %lld elements.",
                         static_cast<long long>(n));
  for (R_xlen_t i = 0; i < n; ++i)
    if (INTEGER(status)[i] == NA_INTEGER)
      korvessa::stop_input("status", "'status' is NA at row %lld.", static_cast<long long>(i + 1));
  SEXP dim = Rf_getAttrib(code, R_DimSymbol);
  if (TYPEOF(code) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != n)
    korvessa::stop_input("code", "'code' must be an integer matrix of %lld rows.",
                         static_cast<long long>(n));
  const int snp_total = INTEGER(dim)[1];
  const int* cv = INTEGER(code);
  for (R_xlen_t k = 0; k < XLENGTH(code); ++k)
    if (cv[k] < 0 || cv[k] > 3)
      korvessa::stop_input("code", "'code' holds a value outside 0..3 at row %lld, SNP %lld.",
                           static_cast<long long>(k % n + 1), static_cast<long long>(k / n + 1));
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
  const TrioSettings set = check_trio_settings(min_freq, method, false, tol, nperm, threads);
  const double threshold = set.min_freq, method_v = set.method, tol_v = set.tol,
               nperm_v = set.nperm, threads_v = set.threads;
  check_perm_keys(perm_keys, n);
  const unsigned char* son_v = read_sons(sons, n);
  if (son_v && method_v != 1)
    korvessa::stop_input("sons", "an X-linked region ('sons' given) needs method 1 (full).");

  const int nrow = static_cast<int>(n);
  char** fid_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  char** pid_v = reinterpret_cast<char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  for (int i = 0; i < nrow; ++i) {
    fid_v[i] = const_cast<char*>(CHAR(STRING_ELT(famid, i)));
    pid_v[i] = const_cast<char*>(CHAR(STRING_ELT(pid, i)));
  }
  // Window columns (from 0) copied out while R is callable.
  int* col_start = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(nwin) + 1, sizeof(int)));
  col_start[0] = 0;
  for (R_xlen_t w = 0; w < nwin; ++w)
    col_start[w + 1] = col_start[w] + static_cast<int>(XLENGTH(VECTOR_ELT(windows, w)));
  int* col_v = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(col_start[nwin]) + 1, sizeof(int)));
  for (R_xlen_t w = 0; w < nwin; ++w) {
    SEXP cols = VECTOR_ELT(windows, w);
    for (R_xlen_t j = 0; j < XLENGTH(cols); ++j) col_v[col_start[w] + j] = INTEGER(cols)[j] - 1;
  }
  const int* status_v = INTEGER(status);
  uint64_t* row_keys = reinterpret_cast<uint64_t*>(R_alloc(static_cast<size_t>(n), sizeof(uint64_t)));
  for (int i = 0; i < nrow; ++i)
    row_keys[i] = korvessa::string_pair_key(key_part(perm_keys, 0, famid, i),
                                            key_part(perm_keys, 1, pid, i));

  RNGState rng;
  GetRNGstate();
  korvessa::seed_rng(&rng);
  PutRNGstate();

  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, delete_job, TRUE);
  korvessa::ErrorText err;
  err.clear();
  int thread_ct = static_cast<int>(threads_v);
  if (thread_ct > nwin) thread_ct = static_cast<int>(nwin);
  bool interrupted = false;
  bool ok = korvessa::guarded(nullptr, err, [&] {
    ScanJob* job = new ScanJob;
    R_SetExternalPtrAddr(holder, job);
    job->windows.resize(static_cast<size_t>(nwin));
    std::atomic<long long> next{0};
    std::atomic<bool> stop{false};
    auto run_window = [&](long long w, bool on_main) {
      ScanWindow& sw = job->windows[static_cast<size_t>(w)];
      sw.err.clear();
      korvessa::guarded(nullptr, sw.err, [&] {
        const int len = col_start[w + 1] - col_start[w];
        const int* cols = col_v + col_start[w];
        sw.store.assign(static_cast<size_t>(n) * (len + 1), '\0');
        sw.gtype.resize(static_cast<size_t>(n));
        for (int i = 0; i < nrow; ++i) {
          char* g = sw.store.data() + static_cast<size_t>(i) * (len + 1);
          for (int c = 0; c < len; ++c)
            g[c] = static_cast<char>('0' + cv[static_cast<size_t>(cols[c]) * n + i]);
          sw.gtype[i] = g;
        }
        const TrioInput in{fid_v, pid_v, sw.gtype.data(), const_cast<int*>(status_v), nrow,
                           threshold};
        std::string msg;
        if (!validate(kEngineScan, in, msg))
          throw korvessa::EngineError(msg, korvessa::ErrorKind::input);
        RNGState st = rng;
        FitOptions opt;
        opt.method = method_v == 1 ? EmMethod::kFull : EmMethod::kClassic;
        opt.tol = tol_v;
        opt.nperm = static_cast<int>(nperm_v);
        opt.keep_perm = opt.nperm > 0;  // the scan-wide maxima need every permuted s
        opt.threads = 1;
        opt.rng = &st;
        opt.row_keys = row_keys;
        opt.perm_seed = korvessa::permutation_seed(rng);
        opt.poll_interrupts = on_main;
        opt.cancel = &stop;
        opt.x_linked = son_v != nullptr;
        opt.son_row = son_v;
        TrioRun run(kEngineScan, in);
        run.set_options(opt);
        run.run(sw.out);
        sw.done = true;
      });
      if (sw.err.is_set) stop = true;
    };
    if (thread_ct <= 1) {
      for (long long w = 0; w < nwin && !stop; ++w) {
        run_window(w, true);
        if (!stop && korvessa::interrupt_pending()) {
          interrupted = true;
          stop = true;
        }
      }
      return;
    }
    std::vector<std::thread> workers;
    std::atomic<int> running{thread_ct};
    for (int t = 0; t < thread_ct; ++t)
      workers.emplace_back([&] {
        for (;;) {
          if (stop.load()) break;
          const long long w = next++;
          if (w >= nwin) break;
          run_window(w, false);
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
  });
  // A failing window stops the others as interrupted: the first window that
  // failed on its own is the one named.
  ScanJob* job = static_cast<ScanJob*>(R_ExternalPtrAddr(holder));
  if (ok && job) {
    auto cancelled = [](const korvessa::ErrorText& e) {
      return e.kind == korvessa::ErrorKind::interrupt;
    };
    for (R_xlen_t w = 0; w < nwin && ok; ++w) {
      const ScanWindow& sw = job->windows[static_cast<size_t>(w)];
      if (sw.err.is_set && !cancelled(sw.err)) {
        ok = false;
        err = sw.err;
        err.at_window(static_cast<int>(w + 1));
      }
      if (sw.err.is_set) interrupted = interrupted || cancelled(sw.err);
    }
  }
  if (ok && interrupted) {
    ok = false;
    err.set("interrupted.");
    err.kind = korvessa::ErrorKind::interrupt;
  }
  if (!ok) {
    delete_job(holder);
    UNPROTECT(1);
    korvessa::raise_condition(err);
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, nwin));
  for (R_xlen_t w = 0; w < nwin; ++w) {
    ScanWindow& sw = job->windows[static_cast<size_t>(w)];
    const int len = static_cast<int>(XLENGTH(VECTOR_ELT(windows, w)));
    // build_result reads the genotype strings only for member lines, which
    // the scan does not ask for.
    SET_VECTOR_ELT(result, w, build_result(sw.out, famid, pid, R_NilValue, len, false));
    sw.out = TrioOutput();
    sw.store.clear();
    sw.store.shrink_to_fit();
  }
  delete_job(holder);
  UNPROTECT(2);
  return result;
}
}
