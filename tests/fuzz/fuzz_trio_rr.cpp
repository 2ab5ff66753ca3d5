// Fuzz target: the triad relative-risk entries (what trio_rr() calls) on
// arbitrary pedigrees of case-parent triads and dyads.
//   byte 0   SNPs L = 1 + byte % 12 (past 10 with missing calls, families
//            reach the listing's limits and must be left out, not listed)
//   byte 1   categories K = 1 + byte % 4; bit 7 asks for the gradient
//   then     per family one byte (bit 0 the mother present, bit 1 the
//            father, bit 2 a bad presence flag NA) and 3 L genotype bytes
//            (child, mother, father), each byte % 5 (4 is out of range)
// The listed states then go through the null EM and the log-likelihood
// with categories h % K and relative risks from the input.
#include <cstdint>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "fuzz_support.h"

extern "C" {
SEXP kv_trio_rr_states(SEXP child, SEXP mother, SEXP father, SEXP mother_present,
                       SEXP father_present);
SEXP kv_trio_rr_loglik(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu, SEXP hap_cat, SEXP p,
                       SEXP lc, SEXP lm, SEXP gradient, SEXP threads);
SEXP kv_trio_rr_null_em(SEXP fam_start, SEXP mt, SEXP mu, SEXP ft, SEXP fu, SEXP hap_ct,
                        SEXP tol, SEXP max_iter);
}

namespace {

struct Args {
  int snps = 1, cats = 1, fams = 0;
  bool gradient = false;
  std::vector<int> child, mother, father;  // column-major, fams x snps
  std::vector<int> mother_present, father_present;
  std::vector<double> risks;
};

void call_entry(void* p) {
  Args* a = static_cast<Args*>(p);
  auto matrix = [&](const std::vector<int>& v) {
    SEXP m = Rf_allocMatrix(INTSXP, a->fams, a->snps);
    for (size_t i = 0; i < v.size(); ++i) INTEGER(m)[i] = v[i];
    return m;
  };
  auto flags = [&](const std::vector<int>& v) {
    SEXP x = Rf_allocVector(LGLSXP, a->fams);
    for (int i = 0; i < a->fams; ++i) LOGICAL(x)[i] = v[i];
    return x;
  };
  SEXP c = PROTECT(matrix(a->child));
  SEXP m = PROTECT(matrix(a->mother));
  SEXP f = PROTECT(matrix(a->father));
  SEXP mp = PROTECT(flags(a->mother_present));
  SEXP fp = PROTECT(flags(a->father_present));
  SEXP st = PROTECT(kv_trio_rr_states(c, m, f, mp, fp));
  SEXP code = VECTOR_ELT(st, 0);
  const int H = Rf_length(code);
  SEXP fam_start = VECTOR_ELT(st, 1), mt = VECTOR_ELT(st, 2), mu = VECTOR_ELT(st, 3),
       ft = VECTOR_ELT(st, 4), fu = VECTOR_ELT(st, 5);
  SEXP hap_ct = PROTECT(Rf_ScalarInteger(H));
  SEXP tol = PROTECT(Rf_ScalarReal(1e-8));
  SEXP iters = PROTECT(Rf_ScalarInteger(30));
  SEXP null = PROTECT(kv_trio_rr_null_em(fam_start, mt, mu, ft, fu, hap_ct, tol, iters));
  if (H > 0) {
    const int K = a->cats;
    SEXP cat = PROTECT(Rf_allocVector(INTSXP, H));
    for (int h = 0; h < H; ++h) INTEGER(cat)[h] = h % K;
    SEXP lc = PROTECT(Rf_allocMatrix(REALSXP, K, K));
    SEXP lm = PROTECT(Rf_allocMatrix(REALSXP, K, K));
    for (int i = 0; i < K * K; ++i) {
      REAL(lc)[i] = a->risks[i % a->risks.size()];
      REAL(lm)[i] = a->risks[(i + 1) % a->risks.size()];
    }
    SEXP grad = PROTECT(Rf_ScalarLogical(a->gradient));
    SEXP threads = PROTECT(Rf_ScalarInteger(a->gradient ? 2 : 1));
    kv_trio_rr_loglik(fam_start, mt, mu, ft, fu, cat, VECTOR_ELT(null, 0), lc, lm, grad, threads);
    UNPROTECT(5);
  }
  UNPROTECT(10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvessa_fuzz::start_quiet_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Args a;
  a.snps = 1 + data[0] % 12;
  a.cats = 1 + data[1] % 4;
  a.gradient = (data[1] >> 7) & 1;
  const size_t per_family = 1 + 3 * static_cast<size_t>(a.snps);
  a.fams = static_cast<int>((size - 2) / per_family);
  if (a.fams > 64) a.fams = 64;
  const size_t cells = static_cast<size_t>(a.fams) * a.snps;
  a.child.resize(cells);
  a.mother.resize(cells);
  a.father.resize(cells);
  for (int fam = 0; fam < a.fams; ++fam) {
    const uint8_t* b = data + 2 + fam * per_family;
    const int bad = (b[0] >> 2) & 1;
    a.mother_present.push_back(bad ? NA_LOGICAL : (b[0] & 1));
    a.father_present.push_back((b[0] >> 1) & 1);
    for (int s = 0; s < a.snps; ++s) {
      const size_t at = static_cast<size_t>(s) * a.fams + fam;
      a.child[at] = b[1 + s] % 5;
      a.mother[at] = b[1 + a.snps + s] % 5;
      a.father[at] = b[1 + 2 * a.snps + s] % 5;
    }
  }
  a.risks.push_back(size > 0 ? (static_cast<int>(data[size - 1]) - 128) / 32.0 : 0.0);
  a.risks.push_back(0.3);
  korvessa_fuzz::call_catching_r_errors(call_entry, &a);
  return 0;
}
