// Fuzz target: the unrelated-sample estimator on arbitrary genotype strings,
// one per input line, through the .Call entry kv_unrelated_classic (what
// hap_em() calls) or the .C entry itegeppQMZ.  The first byte picks the
// entry, the mode and the reporting limit.  For the .C entry the output
// vectors are sized as a careful caller sizes them (the rules in the
// README), each element its own block.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "fuzz_support.h"
#include "legacy/classic_exports.h"
#include "unrelated/unrelated.h"

using korvessa_fuzz::CharVector;

namespace {

struct Args {
  int mode;
  double lim;
  int nrow;
  double likelihood;
  CharVector gtype, haplotypes, bestpairs, probs;
};

void call_entry(void* p) {
  Args* a = static_cast<Args*>(p);
  itegeppQMZ(&a->mode, &a->lim, a->gtype.data(), nullptr, &a->nrow, &a->likelihood,
             a->haplotypes.data(), a->bestpairs.data(), a->probs.data());
}

struct CallArgs {
  std::vector<std::string> gtype;
  double min_freq;
  int mode;
};

extern "C" SEXP kv_unrelated_classic(SEXP code, SEXP min_freq, SEXP mode);

void call_classic(void* p) {
  CallArgs* a = static_cast<CallArgs*>(p);
  // The lines as a code matrix over the first one's length: a character c
  // becomes c - '0' (stray ones fall outside 0..3), a position past a short
  // line's end -1.
  const size_t rows = a->gtype.size();
  const size_t cols = rows ? std::min<size_t>(a->gtype[0].size(), 40) : 0;
  SEXP g = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(rows), static_cast<int>(cols)));
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      INTEGER(g)[c * rows + r] = c < a->gtype[r].size() ? a->gtype[r][c] - '0' : -1;
  SEXP f = PROTECT(Rf_ScalarReal(a->min_freq));
  SEXP m = PROTECT(Rf_ScalarInteger(a->mode));
  kv_unrelated_classic(g, f, m);
  UNPROTECT(3);
}

size_t digits(long v) { return std::to_string(v).size(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvessa_fuzz::start_quiet_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Modes 0 and 1 get limits that keep the probability lines small (their
  // length grows with the square of the reported haplotypes).
  static const double kCappedLims[] = {0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 0.3, 0.07};
  static const double kOtherLims[] = {0.0, 0.001, 0.01, 0.1, 0.5, -1.0, 1e-300, 0.02};
  static const int kModes[] = {0, 1, 2, -1};
  const int mode = kModes[data[0] & 3];
  const double lim =
      mode == 0 || mode == 1 ? kCappedLims[(data[0] >> 2) & 7] : kOtherLims[(data[0] >> 2) & 7];
  std::vector<std::string> lines = korvessa_fuzz::split_lines(data + 1, size - 1);
  if (data[0] & 0x80) {
    CallArgs c{lines, lim, mode};
    korvessa_fuzz::call_catching_r_errors(call_classic, &c);
    return 0;
  }
  Args a;
  a.mode = mode;
  a.lim = lim;
  a.nrow = static_cast<int>(lines.size());
  a.likelihood = 0;
  for (const std::string& s : lines) a.gtype.push(s);
  if (lines.empty()) a.gtype.push("");  // gtype[0] is read even when nrow is 0

  const size_t L = lines.empty() ? 0 : lines[0].size();
  if (L <= 16) {
    double cap = std::ldexp(1.0, static_cast<int>(L));
    if (a.lim > 0) cap = std::min(cap, std::floor(1.0 / a.lim) + 1);
    if (a.mode == 0 || a.mode == 1) cap = std::min(cap, 1500.0);
    const size_t c = static_cast<size_t>(cap);
    a.haplotypes.blanks(c, L + 9);
    for (int i = 0; i < a.nrow; ++i)
      a.bestpairs.blanks(1, digits(i) + L + 5 + 2 * L + 33 + 8 * (3 * L + 43));
    size_t probs_room = 0;
    if (a.mode == 1) probs_room = 9 * (c * (c + 1) / 2 + 1) - 1;
    if (a.mode == 0) probs_room = 9 * (c + 1);
    a.probs.blanks(static_cast<size_t>(a.nrow), probs_room);
  }
  // More than 16 SNPs is refused before any output is touched.
  if (a.haplotypes.size() == 0) a.haplotypes.blanks(1, 0);
  if (a.bestpairs.size() == 0) a.bestpairs.blanks(1, 0);
  if (a.probs.size() == 0) a.probs.blanks(1, 0);
  korvessa_fuzz::call_catching_r_errors(call_entry, &a);
  return 0;
}
