// The text lines of the .C entry itegeppQMZ: the reported haplotypes, each
// person's best pairs and probs line, checked for room before anything is
// written into the caller's vectors (the design is told in
// unrelated/report.cpp), and the fixed "%8.6f" form of their values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/haplo.h"

namespace korvessa::unrelated {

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
