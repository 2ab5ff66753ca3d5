// The .C entry itegeppQMZ.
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
// into the distinct-genotype table, pair lists, EM, report.  Every table is
// allocated with the toolkit into the shared state and freed before the
// entry returns or raises.
#include <R.h>
#include <Rinternals.h>

#include <cstring>
#include <unordered_map>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/rglue.h"
#include "util/state.h"

namespace korvessa::unrelated {

// Points every table at nothing, so that releasing frees only this call's
// tables.
void Classic::forget_tables(Run& run) {
  po = nullptr;
  geno = nullptr;
  mg = merke = nulmer = ge = nullptr;
  hc = nullptr;
  hap = hapnew = haptmp = nullptr;
  state = nullptr;
  nstate = mstate = nullptr;
  prob = max_prob = nullptr;
  genoProb = nullptr;
  genoId = nullptr;
  htpp = nullptr;
  pgen = nullptr;
  run.index.idx = nullptr;
  run.state_ct = 0;
}

void Classic::release_tables(Run& run) {
  if (state) {
    for (int g = 0; g < run.state_ct; ++g) destroy_u_array2(state[g]);
    destroy1(state);
  }
  destroy_u_array(po);
  destroy_c_array2(geno);
  destroy_i_array(mg);
  destroy_i_array(merke);
  destroy_i_array(nulmer);
  destroy_i_array(ge);
  destroy_i_array(hc);
  destroy_d_array(hap);
  destroy_d_array(hapnew);
  destroy_d_array(haptmp);
  destroy_i_array(nstate);
  destroy_i_array(mstate);
  destroy_d_array(prob);
  destroy_d_array(max_prob);
  destroy_d_array(genoProb);
  destroy_i_array(genoId);
  destroy_u_array2(htpp);
  destroy_d_array2(pgen);
  destroy_i_array(run.index.idx);
  forget_tables(run);
}

// assumes every string holds snp_ct characters from '0'..'3' and a
// terminator at snp_ct.
void Classic::decode_genotypes(const char* const* gtype, int person_ct, int snp_ct) {
  np = person_ct;
  len = snp_ct + 1;
  mg = need(i_array(np));
  merke = need(i_array(np));
  nulmer = need(i_array(np));
  ge = need(i_array(np));
  po = need(u_array(len));
  geno = need(c_array2(np, len));
  max_prob = need(init_d_array(nullptr, np, 0.0));
  prob = need(init_d_array(nullptr, np, 0.0));
  hap = need(init_d_array(nullptr, kHapCapacity, 0.0));
  hc = need(init_i_array(nullptr, kHapCapacity, -1));
  for (int i = 0; i <= snp_ct; ++i) po[i] = 1u << i;
  ng = 0;
  // Equal strings of L characters from '0'..'3' have equal 2-bit packings.
  std::unordered_map<uint32_t, int> known;
  known.reserve(static_cast<size_t>(np) * 2 + 1);
  for (int i = 0; i < np; ++i) {
    const char* s = gtype[i];
    int het_ct = 0, missing_ct = 0;
    uint32_t key = 0;
    for (int p = 0; p < snp_ct; ++p) {
      het_ct += s[p] == '3';
      missing_ct += s[p] == '0';
      key |= static_cast<uint32_t>(s[p] - '0') << (2 * p);
    }
    auto hit = known.find(key);
    if (hit != known.end()) {
      ge[i] = hit->second;
      ++mg[hit->second];
      continue;
    }
    std::memcpy(geno[ng], s, static_cast<size_t>(len));
    known.emplace(key, ng);
    ge[i] = ng;
    mg[ng] = 1;
    merke[ng] = het_ct;
    nulmer[ng] = missing_ct;
    ++ng;
  }
  People = np;
  nall = 2 * np;
  Loci = snp_ct;
}

void Classic::estimate(const char* const* gtype, int person_ct, int snp_ct, int mode, double lim,
                       const char* cap_error, Run& run, Report& rep, bool (*interrupted)()) {
  // whatever way this ends, the legacy paths that share this object poll nothing
  struct PollScope {
    Classic& c;
    ~PollScope() { c.setup_interrupted = nullptr; }
  } scope{*this};
  setup_interrupted = interrupted;
  decode_genotypes(gtype, person_ct, snp_ct);
  run.index.idx = need(init_i_array(nullptr, kCodeSpace, -1));
  run.state_ct = ng;
  build_pair_lists(snp_ct, run.index);
  start_frequencies();
  OwnHaplotypes own;
  collect_own_haplotypes(own);
  run.loglik = run_em(&own, interrupted, &run.iteration_ct);
  rank_report(mode, lim, snp_ct, cap_error, rep);
}

Classic& legacy_classic() {
  static Classic s;
  return s;
}

namespace {
// One list of every exported variable, for both directions.
template <class S, class Copy>
void each_variable(S& s, Copy&& copy) {
  copy(s.np, ::np);
  copy(s.len, ::len);
  copy(s.Loci, ::Loci);
  copy(s.People, ::People);
  copy(s.nall, ::nall);
  copy(s.ng, ::ng);
  copy(s.nh, ::nh);
  copy(s.first, ::first);
  copy(s.jjx, ::jjx);
  copy(s.po, ::po);
  copy(s.geno, ::geno);
  copy(s.mg, ::mg);
  copy(s.merke, ::merke);
  copy(s.nulmer, ::nulmer);
  copy(s.ge, ::ge);
  copy(s.hc, ::hc);
  copy(s.hap, ::hap);
  copy(s.hapnew, ::hapnew);
  copy(s.haptmp, ::haptmp);
  copy(s.state, ::state);
  copy(s.nstate, ::nstate);
  copy(s.mstate, ::mstate);
  copy(s.prob, ::prob);
  copy(s.max_prob, ::max_prob);
  copy(s.genoProb, ::genoProb);
  copy(s.genoId, ::genoId);
  copy(s.htpp, ::htpp);
  copy(s.pgen, ::pgen);
}
}  // namespace

void load_legacy(Classic& s) {
  each_variable(s, [](auto& member, auto& global) { member = global; });
}
void store_legacy(const Classic& s) {
  each_variable(s, [](const auto& member, auto& global) { global = member; });
}
void publish_scalars(const Classic& s) {
  Classic scalars;
  scalars.np = s.np;
  scalars.len = s.len;
  scalars.Loci = s.Loci;
  scalars.People = s.People;
  scalars.nall = s.nall;
  scalars.ng = s.ng;
  scalars.nh = s.nh;
  scalars.first = s.first;
  scalars.jjx = s.jjx;
  store_legacy(scalars);
}

}  // namespace korvessa::unrelated

extern "C" void itegeppQMZ(int* mode, double* lim, char** gtype, void*, int* nrow,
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
      c.estimate(gtype, person_ct, snp_ct, mode_value, lim_value,
                 "Error in itegeppQMZ: Too much estimated haplotypes. Increase option lim.", run,
                 rep, &korvessa::interrupt_pending);
      c.compose_lines(rep);
      if (!c.report_fits(rep, haplotypes, bestpairs, probs, err)) return;
      c.write_report(rep, run.loglik, likelihood, haplotypes, bestpairs, probs);
    });
    c.release_tables(run);
    publish_scalars(c);
  }
  if (err.is_set) korvessa_raise(err);
}
