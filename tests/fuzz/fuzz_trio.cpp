// Fuzz target: the trio engines on arbitrary rows, one per input line:
// "famid pid genotype status" (missing fields are empty, status 0).  Built
// as fuzz_trio_zr it drives the .Call entry kv_trio_fit (what trio_tdt()
// calls) or the .C entry haptdpnZR, as fuzz_trio_haptdpn (FUZZ_HAPTDPN) the
// .C entry haptdpn.  The first byte picks the threshold (bits 0-2) and, for
// kv_trio_fit (bit 3), the method (bit 4), the permutations (bits 5-6) and
// the phase table (bit 7).  .C output vectors are sized as the README tells
// a careful caller, each element its own block.
//
// Inputs whose parental state tables would exceed 2^16 rows in a family
// (father's pairs x 4 x mother's pairs), or 2^18 in all, are skipped: the
// engines accept up to 2^26 by design and take a minute on such a family
// under the fuzzing instrumentation, which would only slow the search.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "fuzz_support.h"
#include "r_session.h"
#include "legacy/haptdpn.h"
#include "legacy/trio_exports.h"

using korvessa_fuzz::CharVector;

namespace {

struct Args {
  CharVector famid, pid, gtype;
  std::vector<int> status;
  int nrow = 0;
  double threshold = 0.1;
  CharVector likelihood, haplotypes, families, transmissions, result;
};

void call_entry(void* p) {
  Args* a = static_cast<Args*>(p);
#ifdef FUZZ_HAPTDPN
  haptdpn(a->famid.data(), a->pid.data(), a->gtype.data(), a->status.data(), &a->nrow,
          &a->threshold, a->result.data());
#else
  haptdpnZR(a->famid.data(), a->pid.data(), a->gtype.data(), a->status.data(), &a->nrow,
            &a->threshold, a->likelihood.data(), a->haplotypes.data(), a->families.data(),
            a->transmissions.data(), a->result.data());
#endif
}

extern "C" SEXP kv_trio_fit(SEXP famid, SEXP pid, SEXP code, SEXP status, SEXP min_freq,
                            SEXP method, SEXP tol, SEXP nperm, SEXP keep_perm, SEXP phase,
                            SEXP progress, SEXP threads, SEXP perm_keys, SEXP sons);

struct FitArgs {
  std::vector<std::string> famid, pid, gtype;
  std::vector<int> status;
  double min_freq = 0.1;
  int method = 0, nperm = 0, phase = 0;
};

void call_fit(void* p) {
  FitArgs* a = static_cast<FitArgs*>(p);
  SEXP f = PROTECT(korvessa_fuzz::r_strings(a->famid));
  SEXP i = PROTECT(korvessa_fuzz::r_strings(a->pid));
  // The strings as a code matrix over the first one's length: a character
  // c becomes c - '0' (so stray ones fall outside 0..3) and a position
  // past a short string's end -1.
  const size_t rows = a->gtype.size();
  const size_t cols = rows ? std::min<size_t>(a->gtype[0].size(), 40) : 0;
  SEXP g = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(rows), static_cast<int>(cols)));
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      INTEGER(g)[c * rows + r] = c < a->gtype[r].size() ? a->gtype[r][c] - '0' : -1;
  SEXP st = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(a->status.size())));
  std::copy(a->status.begin(), a->status.end(), INTEGER(st));
  SEXP mf = PROTECT(Rf_ScalarReal(a->min_freq));
  SEXP me = PROTECT(Rf_ScalarInteger(a->method));
  SEXP tol = PROTECT(Rf_ScalarReal(1e-6));
  SEXP np = PROTECT(Rf_ScalarInteger(a->nperm));
  SEXP kp = PROTECT(Rf_ScalarLogical(a->phase));
  SEXP ph = PROTECT(Rf_ScalarLogical(a->phase));
  SEXP th = PROTECT(Rf_ScalarInteger(1 + (a->nperm & 1)));
  kv_trio_fit(f, i, g, st, mf, me, tol, np, kp, ph, R_NilValue, th, R_NilValue, R_NilValue);
  UNPROTECT(11);
}

// Ordered pairs of the first snp_ct characters of g ('0': 4, '3': 2).
double pair_count(const std::string& g, size_t snp_ct) {
  double n = 1;
  for (size_t i = 0; i < snp_ct && i < g.size(); ++i) n *= g[i] == '0' ? 4 : g[i] == '3' ? 2 : 1;
  return n;
}

// The rows of a family are adjacent, father and mother first.
bool too_many_states(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines) {
    rows.push_back(korvessa_fuzz::split_fields(line));
    rows.back().resize(std::max<size_t>(rows.back().size(), 4));
  }
  if (rows.empty()) return false;
  const size_t L = rows[0][2].size();
  double all = 0;
  for (size_t start = 0; start < rows.size();) {
    size_t end = start + 1;
    while (end < rows.size() && rows[end][0] == rows[end - 1][0]) ++end;
    if (end - start >= 3) {
      const double room = pair_count(rows[start][2], L) * 4 * pair_count(rows[start + 1][2], L);
      if (room > 65536) return true;
      all += room;
    }
    start = end;
  }
  return all > 262144;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvessa_fuzz::start_quiet_r();
  // haptdpnZR saves R's generator state on every call.  A generator with a
  // short state keeps that save inside R's small-vector pages, so a call
  // leaves no new heap block behind and the leak check after each input
  // stays cheap (with the default generator it scans R's heap every time).
  korvessa_test::r_eval("RNGkind('Wichmann-Hill'); set.seed(1)");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const double kThresholds[] = {0.1, 0.05, 0.2, 0.5, 1.0, 0.01, 0.001, 2.0};
  Args a;
  FitArgs fit;
  a.threshold = fit.min_freq = kThresholds[data[0] & 7];
  fit.method = (data[0] >> 4) & 1;
  fit.nperm = (data[0] >> 5) & 3;
  fit.phase = (data[0] >> 7) & 1;
#ifdef FUZZ_HAPTDPN
  const bool through_call = false;
#else
  const bool through_call = (data[0] >> 3) & 1;
#endif
  std::vector<std::string> lines = korvessa_fuzz::split_lines(data + 1, size - 1);
  if (too_many_states(lines)) return 0;
  size_t L = 0, id_width = 8;
  bool first = true;
  for (const std::string& line : lines) {
    std::vector<std::string> f = korvessa_fuzz::split_fields(line);
    f.resize(std::max<size_t>(f.size(), 4));
    if (first) L = f[2].size();
    first = false;
    if (through_call) {
      fit.famid.push_back(f[0]);
      fit.pid.push_back(f[1]);
      fit.gtype.push_back(f[2]);
      fit.status.push_back(std::atoi(f[3].c_str()));
      continue;
    }
    a.famid.push(f[0]);
    a.pid.push(f[1]);
    a.gtype.push(f[2]);
    a.status.push_back(std::atoi(f[3].c_str()));
    id_width = std::max({id_width, f[0].size(), f[1].size()});
  }
  if (through_call) {
    korvessa_fuzz::call_catching_r_errors(call_fit, &fit);
    return 0;
  }
  a.nrow = static_cast<int>(lines.size());
  if (lines.empty()) {  // the entry reads the first element before it sees nrow
    a.famid.push("");
    a.pid.push("");
    a.gtype.push("");
    a.status.push_back(0);
  }
  const size_t snps = std::min<size_t>(L, 31);
  double listed = std::min({40000.0, std::ldexp(1.0, static_cast<int>(snps)),
                            a.threshold > 0 ? std::floor(1.0 / a.threshold) + 1 : 40000.0});
  const size_t n_listed = static_cast<size_t>(listed);
  a.likelihood.blanks(1, 40);
  a.haplotypes.blanks(n_listed, L + 40);
  a.families.blanks(std::max<size_t>(lines.size(), 1), 2 * id_width + 5 * L + 40);
  a.transmissions.blanks(n_listed + 1, L + 120);
  a.result.blanks(1, L + 40);
  korvessa_fuzz::call_catching_r_errors(call_entry, &a);
  return 0;
}
