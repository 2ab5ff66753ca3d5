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

// "%8.6f" of v in [0, 9]: the digits of v * 10^6 rounded to nearest, ties to
// even, from the exact binary value v = m * 2^e (m < 2^53), as the C library
// rounds; false for anything else (the caller then asks the C library).
bool fixed6_digits(double v, char out[8]) {
  if (!(v >= 0.0 && v <= 9.0) || std::signbit(v)) return false;  // -0.0 prints a minus
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = biased == 0 ? -1074 : biased - 1075;
  if (biased != 0) m |= uint64_t{1} << 52;
  unsigned __int128 scaled = static_cast<unsigned __int128>(m) * 1000000u;  // < 2^73
  uint64_t q;
  if (e >= 0) {
    q = static_cast<uint64_t>(scaled << e);  // v >= 2^52 cannot pass the range test
  } else if (-e >= 120) {
    q = 0;  // v < 2^-67: far below half a unit of the sixth decimal
  } else {
    int shift = -e;
    unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    q = static_cast<uint64_t>(scaled >> shift);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  if (q >= 10000000u) return false;  // 10.000000 would need a ninth character
  out[0] = static_cast<char>('0' + q / 1000000u);
  out[1] = '.';
  uint64_t frac = q % 1000000u;
  for (int k = 7; k >= 2; --k) {
    out[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return true;
}

void append_f86(std::string& dst, double v) {
  char digits[8];
  if (fixed6_digits(v, digits)) {
    dst.append(digits, 8);
    return;
  }
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%8.6f", v);
  if (n >= 0 && n < static_cast<int>(sizeof buf))
    dst.append(buf, static_cast<size_t>(n));
  else
    appendf(dst, "%8.6f", v);
}

int width_f86(double v) {
  // -0.0 passes v >= 0.0 but prints with its minus sign
  if (std::isnan(v) || (v >= 0.0 && v < 9.0 && !std::signbit(v))) return 8;
  return std::snprintf(nullptr, 0, "%8.6f", v);
}

namespace {

bool capped_mode(int mode) { return mode == 0 || mode == 1; }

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

void Classic::compose_lines(Report& rep) const {
  int snp_ct = rep.snp_ct;
  rep.hap_lines.clear();
  for (int k : rep.selected) {
    std::string line;
    append_pattern(line, static_cast<unsigned>(hc[k]), snp_ct);
    appendf(line, "%9.6f%s", hapnew[k], "");
    rep.hap_lines.push_back(std::move(line));
  }
  rep.pair_text.assign(static_cast<size_t>(ng), std::string());
  for (int g = 0; g < ng; ++g) {
    std::string& t = rep.pair_text[g];
    appendf(t, "%s >> %s", geno[g], "");
    const int* slot = &rep.top_pair[static_cast<size_t>(g) * kBestSlotCt];
    const unsigned* flat = nstate[g] > 0 ? state[g][0] : nullptr;
    for (int s = 0; s < kBestSlotCt && slot[s] != -1; ++s) {
      if (s > 0) {
        t += "   ***";
        t.append(static_cast<size_t>(snp_ct) + 4, ' ');
      }
      append_pattern(t, static_cast<unsigned>(hc[flat[2 * slot[s]]]), snp_ct);
      t += " <> ";
      append_pattern(t, static_cast<unsigned>(hc[flat[2 * slot[s] + 1]]), snp_ct);
      appendf(t, "  P>> %9.7f D>> %9.7f", max_prob[g], max_prob[g] - rep.sec_prob[g]);
    }
  }

  // lengths of the probs lines: value widths only, the text comes later
  rep.probs_len.clear();
  if (!capped_mode(rep.mode)) return;
  rep.probs_len.assign(static_cast<size_t>(ng), 0);
  std::vector<double> scratch, values;
  for (int g = 0; g < ng; ++g) {
    probs_values(rep, g, scratch, values);
    long n = static_cast<long>(values.size()) - 1;  // separators
    for (double v : values) n += width_f86(v);
    rep.probs_len[g] = n;
  }
}

namespace {
bool element_fits(char** out, long idx, size_t need_len, const char* arg, ErrorText& err) {
  size_t room = std::strlen(out[idx]);
  if (room >= need_len) return true;
  err.set(
      "Error in itegeppQMZ: element %ld of '%s' has room for %lu characters, the line needs %lu.",
      idx + 1, arg, static_cast<unsigned long>(room), static_cast<unsigned long>(need_len));
  return false;
}

int digit_ct(int i) { return std::snprintf(nullptr, 0, "%i", i); }
}  // namespace

bool Classic::report_fits(const Report& rep, char** haplotypes, char** bestpairs, char** probs,
                          ErrorText& err) const {
  for (size_t l = 0; l < rep.hap_lines.size(); ++l)
    if (!element_fits(haplotypes, static_cast<long>(l), rep.hap_lines[l].size(), "haplotypes", err))
      return false;
  for (int i = 0; i < np; ++i)
    if (!element_fits(bestpairs, i, digit_ct(i) + 1 + rep.pair_text[ge[i]].size(), "bestpairs",
                      err))
      return false;
  if (rep.mode == 0 || rep.mode == 1)
    for (int i = 0; i < np; ++i)
      if (!element_fits(probs, i, static_cast<size_t>(rep.probs_len[ge[i]]), "probs", err))
        return false;
  return true;
}

void Classic::write_report(const Report& rep, double loglik, double* likelihood,
                           char** haplotypes, char** bestpairs, char** probs) {
  for (size_t l = 0; l < rep.hap_lines.size(); ++l)
    std::memcpy(haplotypes[l], rep.hap_lines[l].c_str(), rep.hap_lines[l].size() + 1);

  std::string line;
  for (jjx = 0; jjx < np; ++jjx) {
    line.clear();
    appendf(line, "%i ", jjx);
    line += rep.pair_text[ge[jjx]];
    std::memcpy(bestpairs[jjx], line.c_str(), line.size() + 1);
  }
  *likelihood = loglik;
  if (rep.mode != 0 && rep.mode != 1) return;

  // persons grouped by genotype, in input order within each genotype
  std::vector<int> start(static_cast<size_t>(ng) + 1, 0), persons(static_cast<size_t>(np));
  for (int i = 0; i < np; ++i) ++start[ge[i] + 1];
  for (int g = 0; g < ng; ++g) start[g + 1] += start[g];
  {
    std::vector<int> next(start.begin(), start.end() - 1);
    for (int i = 0; i < np; ++i) persons[next[ge[i]]++] = i;
  }
  std::vector<double> scratch, values;
  for (int g = 0; g < ng; ++g) {
    line.clear();
    line.reserve(static_cast<size_t>(rep.probs_len[g]) + 1);
    probs_values(rep, g, scratch, values);
    for (size_t v = 0; v < values.size(); ++v) {
      if (v > 0) line += ' ';
      append_f86(line, values[v]);
    }
    for (int t = start[g]; t < start[g + 1]; ++t)
      std::memcpy(probs[persons[t]], line.c_str(), line.size() + 1);
  }
  jjx = np;
}

}  // namespace korvessa::unrelated
