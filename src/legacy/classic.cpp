// The .C entry itegeppQMZ and the exported routines of the classic engine.
//
// Arguments (R's .C copies; every pointer addresses the first element):
//   mode        int[1]   in   1: pair probabilities in probs, 0: haplotype
//                             doses in probs, other: probs untouched; 0 and 1
//                             allow at most 1500 reported haplotypes
//   lim         double[1] in  a haplotype is reported when its frequency >= *lim
//   gtype       char*[nrow] in, cut: genotype strings ('0'..'3', at most 16);
//                             all take the length L of the first, longer ones
//                             are cut in place; gtype[0] is read even when
//                             nrow is 0
//   (fourth)    never read
//   nrow        int[1]   in   persons
//   likelihood  double[1] out log-likelihood of the last EM step
//   haplotypes  char*[c] out  one line per reported haplotype, L + 9 characters
//   bestpairs   char*[nrow] out one line per person with its most probable pairs
//   probs       char*[nrow] out modes 1 and 0: one line per person
// Every output element must already be at least as long as its line (under
// .C an element's length is its room); the entry checks every element before
// it writes anything and stops with an error naming the first short one.
//
// Order: the two genotype checks (before anything is allocated), decoding
// into the distinct-genotype table, pair lists, EM, report (unrelated/run.cpp).
#include <R.h>
#include <Rinternals.h>

#include <cstring>
#include <string>
#include <utility>

#include "legacy/classic_exports.h"
#include "legacy/genotype_text.h"
#include "legacy/shim.h"
#include "unrelated/unrelated.h"
#include "util/rglue.h"

KORVESSA_EXPORT void itegeppQMZ(int* mode, double* lim, char** gtype, void*, int* nrow,
                           double* likelihood, char** haplotypes, char** bestpairs, char** probs) {
  using namespace korvessa::unrelated;
  size_t snp_len = std::strlen(gtype[0]);
  if (snp_len > kMaxSnps) Rf_error("Number of SNPs should smaller than 17.");
  int snp_ct = static_cast<int>(snp_len);
  int person_ct = *nrow;
  if (person_ct < 0)
    Rf_error("Error in itegeppQMZ: nrow must not be negative (it is %d).", person_ct);
  for (int i = 0; i < person_ct; ++i) {
    const char* s = gtype[i];
    for (int p = 0; p < snp_ct; ++p) {
      char c = s[p];
      if (c < '0' || c > '3') {
        Rprintf("%d %d %d\n", i, p, static_cast<int>(static_cast<signed char>(c)));
        Rf_error("\n Error in data person %d\n", i + 1);
      }
    }
  }
  for (int i = 0; i < person_ct; ++i) gtype[i][snp_ct] = '\0';  // longer strings are cut
  int mode_value = *mode;
  double lim_value = *lim;

  korvessa::ErrorText err;
  err.clear();
  {
    Run run;
    Classic c;
    c.forget_tables(run);
    korvessa::guarded("itegeppQMZ", err, [&] {
      Report rep;
      const korvessa::legacy::TextGenotypes text(gtype, person_ct, snp_ct);
      c.estimate(text.rows(), person_ct, mode_value, lim_value,
                 "Error in itegeppQMZ: Too much estimated haplotypes. Increase option lim.", run,
                 rep, &korvessa::interrupt_pending);
      c.compose_lines(rep);
      if (!c.report_fits(rep, haplotypes, bestpairs, probs, err)) return;
      c.write_report(rep, run.loglik, likelihood, haplotypes, bestpairs, probs);
    });
    c.release_tables(run);
    korvessa::legacy::publish_scalars(c);
  }
  if (err.is_set) korvessa_raise(err);
}

// ---- routines of the engine, on the exported working state ---------------------------

using namespace korvessa::unrelated;
using korvessa::legacy::classic_call;

extern "C" {

int compatible(const char* genotype, int* pair) {
  bool admitted = false;
  classic_call("compatible", [&](Classic& c) {
    admitted = c.pair_admitted(genotype, static_cast<unsigned>(pair[0]),
                               static_cast<unsigned>(pair[1]));
  });
  return admitted ? 1 : 0;
}
void rechap(int g, int depth, int L) {
  classic_call("rechap", [&](Classic& c) { c.enumerate_genotype(g, depth, L, nullptr); });
}
int fill(int code) {
  int h = 0;
  classic_call("fill", [&](Classic& c) { h = c.find_or_add_linear(code); });
  return h;
}
void addon(int g) {
  classic_call("addon", [&](Classic& c) { c.spread_seed_mass(g); });
}
void sortByProb(double* values, int* ids, int n) { sort_by_weight(values, ids, n); }
void selprob(int g) {
  classic_call("selprob", [&](Classic& c) { c.rank_pairs(g); });
}
void recprob(int g) {
  classic_call("recprob", [&](Classic& c) { c.genotype_probability(g); });
}
double likea(void) {
  double L = 0;
  classic_call("likea", [&](Classic& c) { L = c.e_step(nullptr); });
  return L;
}

void printHaplotype(int code, int len, char* dst) {
  std::string s;
  append_pattern(s, static_cast<unsigned>(code), len - 1);
  std::memcpy(dst + std::strlen(dst), s.c_str(), s.size() + 1);
}

void pspace(int n, char* dst) {
  std::string s("   ***");
  if (n > 0) s.append(static_cast<size_t>(n), ' ');
  std::memcpy(dst + std::strlen(dst), s.c_str(), s.size() + 1);
}

void swap_i(int* p, int* q) { std::swap(*p, *q); }
void swap_ui(unsigned* p, unsigned* q) { std::swap(*p, *q); }
void swap_d(double* p, double* q) { std::swap(*p, *q); }
}
