// One run of the classic estimator: the tables of a call, the decoding of
// the genotype strings into the distinct-genotype table and the road from
// pair lists to the report that every entry of the estimator shares.  Every
// table is allocated with the toolkit into the call's state and freed
// before the entry returns or raises.
#include <R.h>
#include <Rinternals.h>

#include <cstring>
#include <unordered_map>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/rglue.h"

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

// assumes every code lies in 0..3.  The distinct-genotype table keeps each
// genotype written '0'..'3', as the pair listing and the report lines read it.
void Classic::decode_genotypes(const GenotypeRows& rows, int person_ct) {
  const int snp_ct = rows.snp_ct;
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
  // Equal genotypes of L codes from 0..3 have equal 2-bit packings.
  std::unordered_map<uint32_t, int> known;
  known.reserve(static_cast<size_t>(np) * 2 + 1);
  for (int i = 0; i < np; ++i) {
    int het_ct = 0, missing_ct = 0;
    uint32_t key = 0;
    for (int p = 0; p < snp_ct; ++p) {
      const int c = rows.at(i, p);
      het_ct += c == 3;
      missing_ct += c == 0;
      key |= static_cast<uint32_t>(c) << (2 * p);
    }
    auto hit = known.find(key);
    if (hit != known.end()) {
      ge[i] = hit->second;
      ++mg[hit->second];
      continue;
    }
    for (int p = 0; p < snp_ct; ++p) geno[ng][p] = static_cast<char>('0' + rows.at(i, p));
    geno[ng][snp_ct] = '\0';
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

void Classic::estimate(const GenotypeRows& rows, int person_ct, int mode, double lim,
                       const char* cap_error, Run& run, Report& rep, bool (*interrupted)()) {
  const int snp_ct = rows.snp_ct;
  // whatever way this ends, the legacy paths that share this object poll nothing
  struct PollScope {
    Classic& c;
    ~PollScope() { c.setup_interrupted = nullptr; }
  } scope{*this};
  setup_interrupted = interrupted;
  decode_genotypes(rows, person_ct);
  run.index.idx = need(init_i_array(nullptr, kCodeSpace, -1));
  run.state_ct = ng;
  build_pair_lists(snp_ct, run.index);
  start_frequencies();
  OwnHaplotypes own;
  collect_own_haplotypes(own);
  run.loglik = run_em(&own, interrupted, &run.iteration_ct);
  rank_report(mode, lim, snp_ct, cap_error, rep);
}

}  // namespace korvessa::unrelated
