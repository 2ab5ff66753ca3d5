// Report of the estimator: reported haplotypes, best pairs, per-person lines.
//
// Design: nothing is written into the caller's vectors until every line's
// room is known to fit.  A person's lines depend only on the person number
// and the genotype, so the texts are built once per distinct genotype: the
// best-pair text without the person number, and for modes 1 and 0 the probs
// line, whose length is found in a first pass (value widths only; mode 0's
// remainder may print with a minus sign) and whose text is built in a second
// pass, one genotype at a time, and copied into that genotype's persons.
// Mode 1 therefore keeps one row of pair-column probabilities in flight
// (pgen has a single row) instead of the whole ng x R table.
// Best-pair search: one pass over each list, O(9) per tied pair.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/haplo.h"

namespace korvessa::unrelated {

constexpr int kSlotsFilled = 9;  // best-pair slots ever filled; the tenth stays -1

void append_pattern(std::string& dst, unsigned code, int snp_ct) {
  append_alleles(dst, code, snp_ct);
}

namespace {

// Column of the pair of report positions (i, j), i <= j <= c, in the upper
// triangle numbered row by row.
inline long pair_column(long i, long j, long c) { return i * (c + 1) - i * (i - 1) / 2 + (j - i); }

}  // namespace

// Mode 1: probability of each pair column given genotype g, into row[0..R-1].
void Classic::pair_column_row(const Report& rep, int g, double* row, long column_ct) const {
  for (long k = 0; k < column_ct; ++k) row[k] = 0.0;
  double total = 0.0;
  const unsigned* flat = nstate[g] > 0 ? state[g][0] : nullptr;
  for (int q = 0; q < nstate[g]; ++q) {
    unsigned a = flat[2 * q], b = flat[2 * q + 1];
    double p = hapnew[a] * hapnew[b];
    int ra = rep.report_pos[a], rb = rep.report_pos[b];
    long col = column_ct - 1;
    if (ra >= 0 && rb >= 0) col = ra <= rb ? htpp[ra][rb] : htpp[rb][ra];
    row[col] += p;
    total += p;
  }
  for (long k = 0; k < column_ct; ++k) row[k] /= total;
}

// Mode 0: expected copies of each reported haplotype (values[0..c-1]) and the
// remainder (values[c]) for genotype g.
void Classic::dose_values(const Report& rep, int g, std::vector<double>& dose,
                          std::vector<double>& values) const {
  size_t c = rep.selected.size();
  dose.assign(c, 0.0);
  values.resize(c + 1);
  double total = 0.0;
  const unsigned* flat = nstate[g] > 0 ? state[g][0] : nullptr;
  for (int q = 0; q < nstate[g]; ++q) {
    unsigned a = flat[2 * q], b = flat[2 * q + 1];
    total += 2 * hapnew[a] * hapnew[b];
    double p = hapnew[a] * hapnew[b];
    int ra = rep.report_pos[a], rb = rep.report_pos[b];
    if (a == b) {
      if (ra >= 0) dose[ra] += p * 2;
    } else {
      if (ra >= 0) dose[ra] += p;
      if (rb >= 0) dose[rb] += p;
    }
  }
  double sum = 0.0;
  for (size_t l = 0; l < c; ++l) {
    values[l] = 2 * dose[l] / total;
    sum += values[l];
  }
  values[c] = 2 - sum;
}

void Classic::best_pairs(int g, int* slot, double& best, double& second) const {
  for (int s = 0; s < kBestSlotCt; ++s) slot[s] = -1;
  best = 0.0;
  second = 0.0;
  int filled = 1;
  const unsigned* flat = nstate[g] > 0 ? state[g][0] : nullptr;
  for (int q = 0; q < nstate[g]; ++q) {
    unsigned a = flat[2 * q], b = flat[2 * q + 1];
    double u = hapnew[a] * hapnew[b];
    if (a != b) u *= 2;
    if (!(u > second)) continue;
    if (u > best) {
      second = best;
      best = u;
      slot[0] = q;
      for (int s = 1; s < kBestSlotCt; ++s) slot[s] = -1;
      filled = 1;
    } else if (u == best) {
      if (filled == kSlotsFilled) {
        second = u;
      } else {
        bool reversed = false;
        for (int s = 0; s < filled; ++s)
          if (slot[s] >= 0 && a == flat[2 * slot[s] + 1]) reversed = true;
        if (!reversed) slot[filled++] = q;
      }
    } else {
      second = u;
    }
  }
}


long probs_value_ct(const Report& rep) {
  long c = static_cast<long>(rep.selected.size());
  if (rep.mode == 1) return c * (c + 1) / 2 + 1;
  if (rep.mode == 0) return c + 1;
  return 0;
}

void Classic::probs_values(const Report& rep, int g, std::vector<double>& scratch,
                           std::vector<double>& values) const {
  long c = static_cast<long>(rep.selected.size());
  if (rep.mode == 1) {
    long column_ct = (c + 1) * (c + 2) / 2;
    pair_column_row(rep, g, pgen[0], column_ct);
    values.resize(static_cast<size_t>(probs_value_ct(rep)));
    size_t v = 0;
    for (long i1 = 0; i1 < c; ++i1)
      for (long i2 = i1; i2 < c; ++i2) values[v++] = pgen[0][pair_column(i1, i2, c)];
    values[v] = pgen[0][column_ct - 1];
  } else if (rep.mode == 0) {
    dose_values(rep, g, scratch, values);
  } else {
    values.clear();
  }
}

void Classic::rank_report(int mode, double lim, int snp_ct, const char* cap_error, Report& rep) {
  rep.mode = mode;
  rep.snp_ct = snp_ct;
  rep.report_pos.assign(static_cast<size_t>(nh), -1);
  rep.selected.clear();
  for (int k = 0; k < nh; ++k) {
    if (!(hapnew[k] >= lim)) continue;
    if (capped_mode(mode) && rep.selected.size() == kMaxReportedCapped) throw EngineError(cap_error);
    rep.report_pos[k] = static_cast<int>(rep.selected.size());
    rep.selected.push_back(k);
  }
  long c = static_cast<long>(rep.selected.size());

  // best pairs, walked in genoId order; each genotype is independent
  rep.top_pair.assign(static_cast<size_t>(ng) * kBestSlotCt, -1);
  rep.sec_prob.assign(static_cast<size_t>(ng), 0.0);
  init_d_array(max_prob, np, 0.0);
  for (int t = 0; t < ng; ++t) {
    int g = genoId[t];
    best_pairs(g, &rep.top_pair[static_cast<size_t>(g) * kBestSlotCt], max_prob[g],
               rep.sec_prob[g]);
  }

  if (mode == 1) {  // pair-column numbering and the one row in flight
    long column_ct = (c + 1) * (c + 2) / 2;
    htpp = need(init_u_array2(nullptr, static_cast<int>(c + 1), static_cast<int>(c + 1), 0));
    for (long i = 0; i <= c; ++i)
      for (long j = i; j <= c; ++j) htpp[i][j] = static_cast<unsigned>(pair_column(i, j, c));
    pgen = need(d_array2(1, static_cast<int>(column_ct)));
  }
}

}  // namespace korvessa::unrelated
