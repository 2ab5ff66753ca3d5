// A window of the code matrix decoded into its distinct genotypes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

Workspace::Workspace() { index_of.configure(low_mask(CodeIndex::kDenseSnps)); }

void decode(const CodeMatrix& mat, const int* cols, int snp_ct, Workspace& ws, Sample& out) {
  genotable::build(mat, cols, snp_ct, ws.table, out,
                   [](void* poll, uint64_t n) { static_cast<Poller*>(poll)->tick(n); }, &ws.poll);
}

namespace {
// a code as the table reads it: anything outside 1 to kMaxCode is a
// missing call
constexpr int kCodeLevels = genotable::kMaxCode + 1;
inline int code_at(const int* col, int i) {
  const int v = col[i];
  return v >= 1 && v <= genotable::kMaxCode ? v : 0;
}
}  // namespace

void decode_window(const CodeMatrix& mat, const int* cols, int snp_ct, WindowClasses& wc,
                   Workspace& ws, Sample& out) {
  const int n = mat.person_ct;
  if (static_cast<double>(n) * snp_ct > kClassLevelPeople || n == 0) {
    wc.source = nullptr;
    wc.cols.clear();
    decode(mat, cols, snp_ct, ws, out);
    return;
  }
  // the levels still valid: those of the columns this window starts with
  int reuse = 0;
  if (wc.source == mat.code) {
    const int kept = static_cast<int>(wc.cols.size());
    while (reuse < snp_ct && reuse < kept && wc.cols[reuse] == cols[reuse]) ++reuse;
  }
  // until the new levels are made, only the shared ones hold (an interrupt
  // may stop this call on the way)
  wc.source = mat.code;
  wc.cols.resize(reuse);
  if (wc.of_person.size() < static_cast<size_t>(snp_ct)) {
    wc.of_person.resize(snp_ct);
    wc.class_ct.resize(snp_ct);
  }
  for (int d = reuse; d < snp_ct; ++d) {
    // level d: the classes of level d - 1 split by the code at cols[d]
    ws.poll.tick(static_cast<uint64_t>(n));
    const int* col = mat.code + static_cast<size_t>(cols[d]) * static_cast<size_t>(n);
    std::vector<int>& to = wc.of_person[d];
    to.resize(n);
    int ct = 0;
    if (d == 0) {
      int label[kCodeLevels];
      std::fill(label, label + kCodeLevels, -1);
      for (int i = 0; i < n; ++i) {
        int& l = label[code_at(col, i)];
        if (l < 0) l = ct++;
        to[i] = l;
      }
    } else {
      const std::vector<int>& from = wc.of_person[d - 1];
      wc.relabel.assign(static_cast<size_t>(wc.class_ct[d - 1]) * kCodeLevels, -1);
      for (int i = 0; i < n; ++i) {
        int& l = wc.relabel[static_cast<size_t>(from[i]) * kCodeLevels + code_at(col, i)];
        if (l < 0) l = ct++;
        to[i] = l;
      }
    }
    wc.class_ct[d] = ct;
    wc.cols.push_back(cols[d]);
  }
  // one genotype per class, read from its first person as the table reads
  // every person; classes of the same genotype (a haploid person's
  // homozygous and haploid calls read alike) merge
  const std::vector<int>& cls = wc.of_person[snp_ct - 1];
  const int class_ct = wc.class_ct[snp_ct - 1];
  wc.first.assign(class_ct, -1);
  wc.class_people.assign(class_ct, 0.0);
  for (int i = 0; i < n; ++i) {
    if (wc.first[cls[i]] < 0) wc.first[cls[i]] = i;
    wc.class_people[cls[i]] += 1;
  }
  std::vector<Genotype>& geno = ws.table.person;
  geno.assign(class_ct, Genotype());
  for (int k = 0; k < snp_ct; ++k) {
    const int* col = mat.code + static_cast<size_t>(cols[k]) * static_cast<size_t>(n);
    const Code bit = Code{1} << k;
    for (int c = 0; c < class_ct; ++c) {
      genotable::add_code(geno[c], col[wc.first[c]], bit);
    }
  }
  const Code window = low_mask(snp_ct);
  for (Genotype& g : geno) genotable::settle_ploidy(g, window);
  // the distinct genotypes in canonical order, each class to its own
  std::vector<int>& order = ws.table.order;
  order.resize(class_ct);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int x, int y) { return genotype_less(geno[x], geno[y]); });
  out.snp_ct = snp_ct;
  out.person_ct = n;
  out.geno.clear();
  out.count.clear();
  wc.geno_of.assign(class_ct, 0);
  for (int r = 0; r < class_ct; ++r) {
    const Genotype& g = geno[order[r]];
    if (out.geno.empty() || genotype_less(out.geno.back(), g)) {
      out.geno.push_back(g);
      out.count.push_back(0);
    }
    out.count.back() += wc.class_people[order[r]];
    wc.geno_of[order[r]] = static_cast<int>(out.geno.size()) - 1;
  }
  out.of_person.resize(n);
  for (int i = 0; i < n; ++i) out.of_person[i] = wc.geno_of[cls[i]];
  out.copies = genotable::repeat_factor(out.count);
}

double single_snp_loglik(const std::vector<SnpCounts>& snps) {
  double total = 0;
  for (const SnpCounts& c : snps) {
    const double copies = 2 * (c.hom1 + c.hom2 + c.het) + c.hap1 + c.hap2;
    if (copies == 0) continue;
    const double f = (2 * c.hom2 + c.het + c.hap2) / copies;
    if (c.hom1 + c.hap1 > 0) total += (2 * c.hom1 + c.hap1) * std::log(1 - f);
    if (c.hom2 + c.hap2 > 0) total += (2 * c.hom2 + c.hap2) * std::log(f);
    if (c.het > 0) total += c.het * std::log(2 * f * (1 - f));
  }
  return total;
}

SnpCounts snp_counts(const Sample& s, int snp) {
  const Code bit = Code{1} << snp;
  SnpCounts c;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    const bool one = (s.geno[g].hap & bit) != 0;
    if (s.geno[g].hom1 & bit) (one ? c.hap1 : c.hom1) += s.count[g];
    if (s.geno[g].hom2 & bit) (one ? c.hap2 : c.hom2) += s.count[g];
    if (s.geno[g].het & bit) c.het += s.count[g];
  }
  return c;
}

// The calls at every column of m (people counted as the distinct genotypes
// of a window would count them, so the sums are the same: a caller marks
// every homozygous call of a haploid person as haploid).
void count_columns(const CodeMatrix& m, std::vector<SnpCounts>& out) {
  out.assign(m.snp_ct, SnpCounts());
  for (int c = 0; c < m.snp_ct; ++c) {
    const int* col = m.code + static_cast<size_t>(c) * m.person_ct;
    double n[genotable::kMaxCode + 1] = {};
    for (int i = 0; i < m.person_ct; ++i) n[col[i]] += 1;
    out[c].hom1 = n[1];
    out[c].hom2 = n[2];
    out[c].het = n[3];
    out[c].hap1 = n[4];
    out[c].hap2 = n[5];
  }
}

}  // namespace korvessa::fullem
