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
