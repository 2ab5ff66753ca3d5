// Pair lists of the distinct genotypes and the seed masses.
//
// Design: genotypes are ranked by weight mg / 2^k / 4^m (persons per ordered
// resolution).  Common genotypes (weight >= 0.001, so at most 1000 * mg
// resolutions each) are resolved by a depth-first walk whose leaf order fixes
// the haplotype list and the pair order; a code -> index table makes each
// find-or-add O(1) instead of a scan of the list.  Rare genotypes only pair
// haplotypes already listed, in the order of the k1 <= k2 double loop.  The
// first haplotype is fixed on the homozygous SNPs, so its candidates are the
// 2^(k+m) codes free on the others, looked up and read off a bit set over
// the indices in increasing order, or a scan of the
// list when that is shorter.  For a first haplotype k1 the second is fixed on
// every non-missing SNP: one table lookup (no missing SNP), the 2^m codes of
// the missing SNPs looked up and sorted (when 2^m is below the nh - k1
// candidates left), or a scan of k2 = k1 .. nh-1 with three mask tests.
// Cost per rare genotype: O(min(2^(k+m), nh) * min(2^m, nh)) instead of
// nh^2 * L character tests.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "unrelated/unrelated.h"
#include "util/arrays.h"
#include "util/haplo.h"

namespace korvessa::unrelated {

int Classic::add_haplotype(int code, CodeIndex* index) {
  hc[nh] = code;
  if (index) index->idx[code] = nh;
  return nh++;
}

// assumes `len` and `po` describe the genotype; position L (the terminator)
// imposes nothing.
bool Classic::pair_admitted(const char* genotype, unsigned h1, unsigned h2) const {
  for (int i = 0; i < len; ++i) {
    unsigned b = po[i];
    switch (genotype[i]) {
      case '2':
        if (!(h1 & b) || !(h2 & b)) return false;
        break;
      case '3':
        if ((h1 & b) == (h2 & b)) return false;
        break;
      case '1':
        if ((h1 & b) || (h2 & b)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

int Classic::find_or_add_linear(int code) {
  for (int i = 0; i < nh; ++i)
    if (hc[i] == code) return i;
  return add_haplotype(code, nullptr);
}

// assumes 0 <= code < kCodeSpace when index is given.
int Classic::find_or_add(int code, CodeIndex* index) {
  if (!index) return find_or_add_linear(code);
  int i = index->idx[code];
  return i >= 0 ? i : add_haplotype(code, index);
}

void Classic::enumerate_genotype(int g, int depth, int snp_ct, CodeIndex* index) {
  if (depth == 0) {
    g_first_code = 0;
    g_second_code = 0;
    g_pair_ct = 0;
    g_mass_of = -1;
  }
  if (depth == snp_ct) {
    if (g_mass_of != g) {  // the same for every leaf of the walk
      g_mass = static_cast<double>(mg[g]) / static_cast<double>(po[merke[g]]) /
               static_cast<double>(nall);
      if (nulmer[g] != 0) g_mass *= 1.0 / std::pow(4.0, nulmer[g]);
      g_mass_of = g;
    }
    double w = g_mass;
    unsigned* pair = state[g][g_pair_ct];
    int i1 = find_or_add(static_cast<int>(g_first_code), index);
    pair[0] = static_cast<unsigned>(i1);
    hap[i1] += w;
    int i2 = find_or_add(static_cast<int>(g_second_code), index);
    pair[1] = static_cast<unsigned>(i2);
    hap[i2] += w;
    nstate[g] = ++g_pair_ct;
    return;
  }
  char c = geno[g][depth];
  unsigned b = po[depth];
  if (c == '0' || c == '1') {
    g_first_code &= ~b;
    g_second_code &= ~b;
    enumerate_genotype(g, depth + 1, snp_ct, index);
  }
  if (c == '0' || c == '2') {
    g_first_code |= b;
    g_second_code |= b;
    enumerate_genotype(g, depth + 1, snp_ct, index);
  }
  if (c == '0' || c == '3') {
    g_first_code &= ~b;
    g_second_code |= b;
    enumerate_genotype(g, depth + 1, snp_ct, index);
    g_first_code |= b;
    g_second_code &= ~b;
    enumerate_genotype(g, depth + 1, snp_ct, index);
  }
}

void Classic::spread_seed_mass(int g) {
  int n = nstate[g];
  if (n == 0) return;
  double w = static_cast<double>(mg[g]) / static_cast<double>(n) / static_cast<double>(nall);
  const unsigned* flat = state[g][0];
  for (int q = 0; q < n; ++q) {
    hap[flat[2 * q]] += w;
    hap[flat[2 * q + 1]] += w;
  }
}

// Stable sort by decreasing value.  Without NaNs a merge sort gives exactly
// the order of the insertion rule (a value moves ahead only past strictly
// smaller ones); with a NaN the rule's own walk is used.
void sort_by_weight(double* values, int* ids, int n) {
  bool has_nan = false;
  for (int i = 0; i < n; ++i) has_nan |= std::isnan(values[i]);
  if (has_nan || n <= 16) {
    for (int i = 1; i < n; ++i)
      for (int j = i; j > 0 && values[j] > values[j - 1]; --j) {
        std::swap(values[j], values[j - 1]);
        std::swap(ids[j], ids[j - 1]);
      }
    return;
  }
  std::vector<std::pair<double, int>> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = {values[i], ids[i]};
  std::stable_sort(v.begin(), v.end(),
                   [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                     return a.first > b.first;
                   });
  for (int i = 0; i < n; ++i) {
    values[i] = v[i].first;
    ids[i] = v[i].second;
  }
}

long long Classic::resolution_count(int g) const { return (1LL << (2 * nulmer[g])) << merke[g]; }

void Classic::rare_pairs(const char* genotype, int snp_ct, const CodeIndex& index,
                std::vector<unsigned>& out) {
  GenotypeMasks gm = GenotypeMasks::from_string(genotype, snp_ct);
  if (gm.other) return;
  unsigned all = snp_ct >= 32 ? ~0u : ((1u << snp_ct) - 1u);
  unsigned missing = all & ~(gm.hom1 | gm.hom2 | gm.het);
  int missing_ct = __builtin_popcount(missing);
  long long partner_ct = 1LL << missing_ct;
  auto emit = [&out](unsigned k1, unsigned k2) {
    out.push_back(k1);
    out.push_back(k2);
    if (k1 != k2) {
      out.push_back(k2);
      out.push_back(k1);
    }
  };
  // First haplotypes: codes fixed on the homozygous SNPs.  When there are
  // fewer such codes than listed haplotypes, look them up and sort the
  // indices; otherwise scan the list.  Either way k1 runs upwards.
  unsigned free_bits = gm.het | missing;
  std::vector<int> firsts;
  if ((1LL << __builtin_popcount(free_bits)) < nh) {
    // mark the listed candidates in a bit set over the indices, read upwards
    std::vector<uint64_t> listed(static_cast<size_t>(nh) / 64 + 1, 0);
    unsigned s = 0;
    do {
      int k1 = index.idx[gm.hom2 | s];
      if (k1 >= 0) listed[k1 >> 6] |= uint64_t{1} << (k1 & 63);
      s = (s - free_bits) & free_bits;
    } while (s != 0);
    for (size_t w = 0; w < listed.size(); ++w)
      for (uint64_t bits = listed[w]; bits != 0; bits &= bits - 1)
        firsts.push_back(static_cast<int>(w * 64 + __builtin_ctzll(bits)));
  } else {
    for (int k1 = 0; k1 < nh; ++k1) {
      unsigned h1 = static_cast<unsigned>(hc[k1]);
      if ((h1 & gm.hom1) == 0 && (h1 & gm.hom2) == gm.hom2) firsts.push_back(k1);
    }
  }
  std::vector<unsigned> partners;
  for (int k1 : firsts) {
    unsigned h1 = static_cast<unsigned>(hc[k1]);
    // the second haplotype on the non-missing SNPs: hom2 set, het flipped
    unsigned base = gm.hom2 | (~h1 & gm.het);
    if (missing == 0) {
      int k2 = index.idx[base];
      if (k2 >= k1) emit(k1, k2);
    } else if (partner_ct <= nh - k1) {
      partners.clear();
      unsigned s = 0;
      do {  // every subset s of the missing SNPs
        int k2 = index.idx[base | s];
        if (k2 >= k1) partners.push_back(static_cast<unsigned>(k2));
        s = (s - missing) & missing;
      } while (s != 0);
      std::sort(partners.begin(), partners.end());
      for (unsigned k2 : partners) emit(k1, k2);
    } else {
      for (int k2 = k1; k2 < nh; ++k2)
        if (gm.admits(h1, static_cast<unsigned>(hc[k2]))) emit(k1, k2);
    }
  }
}

void Classic::build_pair_lists(int snp_ct, CodeIndex& index) {
  nstate = need(init_i_array(nullptr, ng, 0));
  mstate = need(init_i_array(nullptr, ng, 0));
  state = need(array1<unsigned**>(ng));
  for (int g = 0; g < ng; ++g) state[g] = nullptr;

  genoProb = need(d_array(ng));
  genoId = need(i_array(ng));
  for (int g = 0; g < ng; ++g) {
    genoId[g] = g;
    genoProb[g] =
        static_cast<double>(mg[g]) / static_cast<double>(po[merke[g]]) / std::pow(4.0, nulmer[g]);
  }
  sort_by_weight(genoProb, genoId, ng);
  int common_ct = 0;
  while (common_ct < ng && genoProb[common_ct] >= kCommonWeight) ++common_ct;

  nh = 0;
  for (int t = 0; t < common_ct; ++t) {
    poll_setup(t);
    int g = genoId[t];
    long long room = resolution_count(g);
    if (room > 0x7fffffffLL) throw std::bad_alloc();
    state[g] = need(u_array2(static_cast<int>(room), 2));
    enumerate_genotype(g, 0, snp_ct, &index);
  }

  std::vector<unsigned> found;
  for (int t = common_ct; t < ng; ++t) {
    poll_setup(t);
    int g = genoId[t];
    found.clear();
    rare_pairs(geno[g], snp_ct, index, found);
    long long pair_ct = static_cast<long long>(found.size() / 2);
    if (pair_ct > 0x7fffffffLL) throw std::bad_alloc();
    state[g] = need(u_array2(static_cast<int>(pair_ct), 2));
    if (pair_ct > 0) std::memcpy(state[g][0], found.data(), found.size() * sizeof(unsigned));
    nstate[g] = static_cast<int>(pair_ct);
  }
  for (int t = common_ct; t < ng; ++t) spread_seed_mass(genoId[t]);
}

}  // namespace korvessa::unrelated
