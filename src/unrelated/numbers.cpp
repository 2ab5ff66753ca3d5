// The .Call entry kv_unrelated_classic: the estimator's results as numbers.
//
// kv_unrelated_classic(code, min_freq, mode)
//   code      integer matrix, one row per person (at least one), L <= 16
//             columns of genotype codes 0 (missing), 1, 2 (homozygous), 3
//             (heterozygous), read in place
//   min_freq  double[1], not NA: a haplotype is reported when its final
//             frequency is >= min_freq
//   mode      integer[1], not NA: 0 expected haplotype counts per person,
//             1 pair probabilities per person, other values neither; 0 and 1
//             allow at most 1500 reported haplotypes
// Returns a named list:
//   haplotype   character[c]  allele strings ('1'/'2', SNP 1 first) of the
//                             reported haplotypes, in index order
//   code        integer[c]    their haplotype codes (bit i: allele at SNP i)
//   frequency   double[c]     their final frequencies
//   loglik      double[1]     log-likelihood of the last EM step (the value
//                             itegeppQMZ writes to *likelihood)
//   iterations  integer[1]    E-steps the EM ran
//   pairs       list of person (1-based), rank (1..), haplotype1, haplotype2,
//               P, D: each person's most probable pairs, the ones a best-pair
//               line lists, in that order
//   per_person  mode 0 / 1: double matrix, one row per person, the values of
//               the probs line (named columns), NaN for a person whose
//               genotype no listed pair explains; NULL in other modes
//   unexplained integer       1-based persons whose genotype probability is 0
//                             at the last EM step (those that add the
//                             log-likelihood penalty)
//
// Design: the run is the one of itegeppQMZ (estimate(), then the values its
// lines print, from the same functions), so the numbers equal the lines'.
// Three phases keep longjmps away from C++ objects: the arguments are checked
// and raised before anything is allocated; the engine runs under `guarded`
// and leaves its results in one heap object (per distinct genotype, so
// memory is the lines' own bound); the R vectors are built from that object
// under R_ExecWithCleanup, which deletes it however the building ends.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace korvessa::unrelated {
namespace {

constexpr const char* kEntry = "kv_unrelated_classic";

// Everything the R result needs, taken from the shared state before it is
// released.  Genotype-level rows are expanded to persons only in R vectors.
struct Numbers {
  int snp_ct = 0;
  int mode = 2;
  int person_ct = 0;
  int genotype_ct = 0;
  std::string patterns;            // allele strings of all nh haplotypes, snp_ct each
  std::vector<int> reported;       // haplotype indices
  std::vector<int> reported_code;
  std::vector<double> reported_freq;
  double loglik = 0.0;
  int iteration_ct = 0;
  std::vector<int> person_genotype;  // np
  std::vector<int> pair_start;       // ng + 1 offsets into pair_hap1 / pair_hap2
  std::vector<int> pair_hap1, pair_hap2;  // haplotype indices
  std::vector<double> pair_p, pair_d;     // per genotype
  std::vector<char> explained;            // per genotype
  long value_ct = 0;                      // per_person columns
  std::vector<double> values;             // ng * value_ct, row per genotype
  std::vector<int> char_made;             // per haplotype: slot in the CHARSXP cache + 1
};

void collect_numbers(const Classic& S, const Run& run, const Report& rep, Numbers& out) {
  out.snp_ct = rep.snp_ct;
  out.mode = rep.mode;
  out.person_ct = S.np;
  out.genotype_ct = S.ng;
  out.patterns.reserve(static_cast<size_t>(S.nh) * static_cast<size_t>(rep.snp_ct));
  for (int k = 0; k < S.nh; ++k) append_pattern(out.patterns, static_cast<unsigned>(S.hc[k]), rep.snp_ct);
  out.reported = rep.selected;
  for (int k : rep.selected) {
    out.reported_code.push_back(S.hc[k]);
    out.reported_freq.push_back(S.hapnew[k]);
  }
  out.loglik = run.loglik;
  out.iteration_ct = run.iteration_ct;
  out.person_genotype.assign(S.ge, S.ge + S.np);

  out.pair_start.assign(static_cast<size_t>(S.ng) + 1, 0);
  out.pair_p.resize(static_cast<size_t>(S.ng));
  out.pair_d.resize(static_cast<size_t>(S.ng));
  out.explained.resize(static_cast<size_t>(S.ng));
  for (int g = 0; g < S.ng; ++g) {
    const int* slot = &rep.top_pair[static_cast<size_t>(g) * kBestSlotCt];
    const unsigned* flat = S.nstate[g] > 0 ? S.state[g][0] : nullptr;
    for (int s = 0; s < kBestSlotCt && slot[s] != -1; ++s) {
      out.pair_hap1.push_back(static_cast<int>(flat[2 * slot[s]]));
      out.pair_hap2.push_back(static_cast<int>(flat[2 * slot[s] + 1]));
    }
    out.pair_start[g + 1] = static_cast<int>(out.pair_hap1.size());
    out.pair_p[g] = S.max_prob[g];
    out.pair_d[g] = S.max_prob[g] - rep.sec_prob[g];
    out.explained[g] = S.prob[g] > 0;  // the penalty's own test
  }

  out.value_ct = probs_value_ct(rep);
  if (out.value_ct > 0) {
    out.values.resize(static_cast<size_t>(S.ng) * static_cast<size_t>(out.value_ct));
    std::vector<double> scratch, row;
    for (int g = 0; g < S.ng; ++g) {
      S.probs_values(rep, g, scratch, row);
      std::copy(row.begin(), row.end(), out.values.begin() + static_cast<long>(g) * out.value_ct);
    }
  }
  out.char_made.assign(static_cast<size_t>(S.nh), 0);
}

// ---- R vectors (no C++ object is created from here on) ----------------------

struct Build {
  Numbers* numbers;
  SEXP char_cache;  // STRSXP, one slot per haplotype index, filled on demand
};

SEXP pattern_char(Build& b, int hap_idx) {
  Numbers& n = *b.numbers;
  int& made = n.char_made[hap_idx];
  if (made == 0) {
    SET_STRING_ELT(b.char_cache, hap_idx,
                   Rf_mkCharLen(n.patterns.data() + static_cast<size_t>(hap_idx) * n.snp_ct,
                                n.snp_ct));
    made = 1;
  }
  return STRING_ELT(b.char_cache, hap_idx);
}

SEXP build_pairs(Build& b) {
  const Numbers& n = *b.numbers;
  R_xlen_t row_ct = 0;
  for (int i = 0; i < n.person_ct; ++i) {
    int g = n.person_genotype[i];
    row_ct += n.pair_start[g + 1] - n.pair_start[g];
  }
  SEXP pairs = Rf_protect(new_pairs_table(row_ct));
  SEXP person = VECTOR_ELT(pairs, 0);
  SEXP rank = VECTOR_ELT(pairs, 1);
  SEXP hap1 = VECTOR_ELT(pairs, 2);
  SEXP hap2 = VECTOR_ELT(pairs, 3);
  SEXP p = VECTOR_ELT(pairs, 4);
  SEXP d = VECTOR_ELT(pairs, 5);
  R_xlen_t r = 0;
  for (int i = 0; i < n.person_ct; ++i) {
    int g = n.person_genotype[i];
    for (int q = n.pair_start[g]; q < n.pair_start[g + 1]; ++q, ++r) {
      INTEGER(person)[r] = i + 1;
      INTEGER(rank)[r] = q - n.pair_start[g] + 1;
      SET_STRING_ELT(hap1, r, pattern_char(b, n.pair_hap1[q]));
      SET_STRING_ELT(hap2, r, pattern_char(b, n.pair_hap2[q]));
      REAL(p)[r] = n.pair_p[g];
      REAL(d)[r] = n.pair_d[g];
    }
  }
  Rf_unprotect(1);
  return pairs;
}

SEXP build_per_person(Build& b) {
  const Numbers& n = *b.numbers;
  if (n.value_ct == 0) return R_NilValue;
  long c = static_cast<long>(n.reported.size());
  SEXP m = Rf_protect(Rf_allocMatrix(REALSXP, n.person_ct, static_cast<int>(n.value_ct)));
  double* dst = REAL(m);
  for (long j = 0; j < n.value_ct; ++j)
    for (int i = 0; i < n.person_ct; ++i)
      dst[static_cast<R_xlen_t>(j) * n.person_ct + i] =
          n.values[static_cast<size_t>(n.person_genotype[i]) * n.value_ct + j];

  SEXP cols = Rf_protect(Rf_allocVector(STRSXP, n.value_ct));
  if (n.mode == 1) {
    char name[2 * kMaxSnps + 2];
    long v = 0;
    for (long i1 = 0; i1 < c; ++i1)
      for (long i2 = i1; i2 < c; ++i2, ++v) {
        const char* a = n.patterns.data() + static_cast<size_t>(n.reported[i1]) * n.snp_ct;
        const char* z = n.patterns.data() + static_cast<size_t>(n.reported[i2]) * n.snp_ct;
        std::memcpy(name, a, static_cast<size_t>(n.snp_ct));
        name[n.snp_ct] = '/';
        std::memcpy(name + n.snp_ct + 1, z, static_cast<size_t>(n.snp_ct));
        SET_STRING_ELT(cols, v, Rf_mkCharLen(name, 2 * n.snp_ct + 1));
      }
  } else {
    for (long l = 0; l < c; ++l) SET_STRING_ELT(cols, l, pattern_char(b, n.reported[l]));
  }
  SET_STRING_ELT(cols, n.value_ct - 1, Rf_mkChar("other"));
  SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 1, cols);
  Rf_setAttrib(m, R_DimNamesSymbol, dimnames);
  Rf_unprotect(3);
  return m;
}

SEXP build_result(void* data) {
  Build& b = *static_cast<Build*>(data);
  const Numbers& n = *b.numbers;
  b.char_cache = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n.char_made.size())));
  static const char* const names[] = {"haplotype", "code",  "frequency",  "loglik",
                                      "iterations", "pairs", "per_person", "unexplained"};
  SEXP out = Rf_protect(named_list(8, names));
  R_xlen_t c = static_cast<R_xlen_t>(n.reported.size());
  SEXP hap = Rf_allocVector(STRSXP, c);
  SET_VECTOR_ELT(out, 0, hap);
  SEXP code = Rf_allocVector(INTSXP, c);
  SET_VECTOR_ELT(out, 1, code);
  SEXP freq = Rf_allocVector(REALSXP, c);
  SET_VECTOR_ELT(out, 2, freq);
  for (R_xlen_t l = 0; l < c; ++l) {
    SET_STRING_ELT(hap, l, pattern_char(b, n.reported[l]));
    INTEGER(code)[l] = n.reported_code[l];
    REAL(freq)[l] = n.reported_freq[l];
  }
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(n.loglik));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(n.iteration_ct));
  SET_VECTOR_ELT(out, 5, build_pairs(b));
  SET_VECTOR_ELT(out, 6, build_per_person(b));
  int unexplained_ct = 0;
  for (int i = 0; i < n.person_ct; ++i) unexplained_ct += !n.explained[n.person_genotype[i]];
  SEXP unexplained = Rf_allocVector(INTSXP, unexplained_ct);
  SET_VECTOR_ELT(out, 7, unexplained);
  for (int i = 0, u = 0; i < n.person_ct; ++i)
    if (!n.explained[n.person_genotype[i]]) INTEGER(unexplained)[u++] = i + 1;
  Rf_unprotect(2);
  return out;
}

void delete_numbers(void* data) {
  Build& b = *static_cast<Build*>(data);
  delete b.numbers;
  b.numbers = nullptr;
}

// ---- argument checks (raise at once: nothing is allocated yet) --------------

// The code matrix (one row per person, 1 to kMaxSnps columns, codes
// 0..3), read in place; returns its column count.
int checked_codes(SEXP code) {
  SEXP dim = Rf_getAttrib(code, R_DimSymbol);
  if (TYPEOF(code) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    korvessa::stop_input("code", "'code' must be an integer matrix of genotype codes.");
  const int person_ct = INTEGER_RO(dim)[0], snp_ct = INTEGER_RO(dim)[1];
  if (person_ct < 1) korvessa::stop_input("code", "'code' must hold at least one person.");
  if (snp_ct > kMaxSnps)
    korvessa::stop_input("code", "'code' has %d SNPs; at most %d SNPs are allowed.", snp_ct,
                         kMaxSnps);
  const int* v = INTEGER_RO(code);
  for (R_xlen_t k = 0; k < XLENGTH(code); ++k)
    if (v[k] < 0 || v[k] > 3)
      korvessa::raise_at(korvessa::ErrorText::input("code").cell(k % person_ct + 1,
                                                                 static_cast<int>(k / person_ct) + 1),
                         "'code' holds a value outside 0..3 at person %lld, SNP %lld.",
                         static_cast<long long>(k % person_ct + 1),
                         static_cast<long long>(k / person_ct + 1));
  return snp_ct;
}

double checked_min_freq(SEXP min_freq) {
  if (TYPEOF(min_freq) != REALSXP || Rf_xlength(min_freq) != 1)
    korvessa::stop_input("min_freq",
                         "'min_freq' must be one double (a numeric vector of length 1).");
  double v = REAL(min_freq)[0];
  if (ISNAN(v)) korvessa::stop_input("min_freq", "'min_freq' must not be NA.");
  return v;
}

int checked_mode(SEXP mode) {
  if (TYPEOF(mode) != INTSXP || Rf_xlength(mode) != 1)
    korvessa::stop_input("mode", "'mode' must be one integer (an integer vector of length 1).");
  int v = INTEGER(mode)[0];
  if (v == NA_INTEGER) korvessa::stop_input("mode", "'mode' must not be NA.");
  return v;
}

}  // namespace
}  // namespace korvessa::unrelated

KORVESSA_EXPORT SEXP kv_unrelated_classic(SEXP code, SEXP min_freq, SEXP mode) {
  using namespace korvessa::unrelated;
  const int snp_ct = checked_codes(code);
  double lim = checked_min_freq(min_freq);
  int mode_value = checked_mode(mode);
  const int person_ct = INTEGER_RO(Rf_getAttrib(code, R_DimSymbol))[0];
  korvessa::GenotypeRows rows;
  rows.codes = INTEGER_RO(code);
  rows.row_step = 1;
  rows.column_step = static_cast<size_t>(person_ct);
  rows.snp_ct = snp_ct;

  korvessa::ErrorText err;
  err.clear();
  Build build{nullptr, R_NilValue};
  {
    Run run;
    Classic c;
    c.forget_tables(run);
    korvessa::guarded(nullptr, err, [&] {
      Report rep;
      c.estimate(rows, person_ct, mode_value, lim,
                 "more than 1500 haplotypes reach 'min_freq' in "
                 "modes 0 and 1; raise 'min_freq'.",
                 run, rep, &korvessa::interrupt_pending);
      build.numbers = new Numbers;
      collect_numbers(c, run, rep, *build.numbers);
    });
    c.release_tables(run);
  }
  if (err.is_set) {
    delete_numbers(&build);
    korvessa::raise_condition(err);
  }
  SEXP out = Rf_protect(R_ExecWithCleanup(build_result, &build, delete_numbers, &build));
  Rf_unprotect(1);
  return out;
}
