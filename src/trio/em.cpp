// Pair listing and the EM for parental haplotype frequencies, shared by both
// trio engines.
//
// Design: a parental state is four haplotype indices (father 1, father 2,
// mother 1, mother 2) into hc/hap; its probability is the left-to-right
// product of their frequencies.  Codes are turned into indices once
// (hapcount) through a hash index over hc, so the cost of counting is linear
// in the states; every E-step touches each state once and then only the
// haplotypes the family's states name (an entry of haptmp that a family does
// not name is 0 and would add nothing), so an iteration costs the number of
// states plus the number of haplotypes, never families times haplotypes.
#include <cmath>
#include <cstring>

#include "trio/trio.h"
#include "util/rglue.h"

namespace korvessa::trio {

// ---- pairs ---------------------------------------------------------------

void TrioState::rechap(RechapWork& w, int k, int depth, int snp_ct) {
  if (depth == 0) {
    w.first_code = 0;
    w.second_code = 0;
    w.pair_ct = 0;
    // A character outside '0'..'3' leaves the genotype without pairs.  Found
    // first, so that the walk does not branch through every resolution of
    // the SNPs before it (4^30 for thirty missing calls) to list nothing.
    if (pair_count(geno[k], snp_ct) == 0.0) return;
  }
  if (depth >= snp_ct) {
    state[k][w.pair_ct][0] = w.first_code;
    state[k][w.pair_ct][1] = w.second_code;
    nstate[k] = ++w.pair_ct;
    return;
  }
  // Branches per SNP, in listing order: '1' (0,0); '2' (1,1); '3' (0,1), (1,0);
  // '0' (0,0), (1,1), (0,1), (1,0).
  static const int kBranches[4][4][2] = {
      {{0, 0}, {1, 1}, {0, 1}, {1, 0}},  // '0'
      {{0, 0}},                          // '1'
      {{1, 1}},                          // '2'
      {{0, 1}, {1, 0}},                  // '3'
  };
  static const int kBranchCt[4] = {4, 1, 1, 2};
  const char c = geno[k][depth];
  if (c < '0' || c > '3') return;
  const int g = c - '0';
  for (int b = 0; b < kBranchCt[g]; ++b) {
    w.first_code = with_allele(w.first_code, depth, kBranches[g][b][0]);
    w.second_code = with_allele(w.second_code, depth, kBranches[g][b][1]);
    rechap(w, k, depth + 1, snp_ct);
  }
}

double pair_count(const char* g, int snp_ct) {
  double n = 1.0;
  for (int i = 0; i < snp_ct; ++i) {
    switch (g[i]) {
      case '0':
        n *= 4.0;
        break;
      case '3':
        n *= 2.0;
        break;
      case '1':
      case '2':
        break;
      default:
        return 0.0;
    }
  }
  return n;
}

ChildGenotype child_genotype(const GenotypeRows& rows, int row) {
  ChildGenotype c;
  c.masks = rows.masks(row);
  const unsigned called = c.masks.hom1 | c.masks.hom2 | c.masks.het | c.masks.other;
  const unsigned all = rows.snp_ct >= 32 ? ~0u : (1u << rows.snp_ct) - 1u;
  c.has_missing = (called & all) != all;
  return c;
}

// ---- haplotype lookup ----------------------------------------------------

namespace detail {
void CodeIndex::reset(const int* t, int want) {
  table = t;
  indexed_ct = 0;
  size_t size = 64;
  while (size < static_cast<size_t>(want) * 2) size <<= 1;
  slot.assign(size, 0);
  mask = static_cast<unsigned>(size - 1);
}
int CodeIndex::lookup(int code) const {
  for (unsigned i = hash(code) & mask;; i = (i + 1) & mask) {
    int s = slot[i];
    if (s == 0) return -1;
    if (table[s - 1] == code) return s - 1;
  }
}
void CodeIndex::insert(int pos) {
  int code = table[pos];
  for (unsigned i = hash(code) & mask;; i = (i + 1) & mask) {
    int s = slot[i];
    if (s == 0) {
      slot[i] = pos + 1;
      break;
    }
    if (table[s - 1] == code) break;  // keep the first position of a repeated code
  }
  ++indexed_ct;
  if (static_cast<size_t>(indexed_ct) * 2 > slot.size()) grow();
}
void CodeIndex::grow() {
  int n = indexed_ct;
  reset(table, n * 2);
  for (int p = 0; p < n; ++p) insert(p);
}
void CodeIndex::sync(const int* t, int count) {
  if (t != table || count < indexed_ct || slot.empty()) reset(t, count > 1024 ? count : 1024);
  while (indexed_ct < count) insert(indexed_ct);
}
}  // namespace detail

int TrioState::find_or_append(int code, int capacity, const char* lead) {
  detail::CodeIndex& ix = code_index;
  ix.sync(hc, nh);
  int pos = ix.lookup(code);
  if (pos >= 0) return pos;
  if (nh >= capacity)
    throw EngineError(
        strprintf("%smore than %d distinct haplotypes in the parental "
                  "states; the haplotype table holds %d.",
                  lead, capacity, capacity));
  hc[nh] = code;
  ix.insert(nh);
  return nh++;
}

int TrioState::code_index_lookup(int code) {
  detail::CodeIndex& ix = code_index;
  ix.sync(hc, nh);
  return ix.lookup(code);
}

void TrioState::release_code_index() {
  detail::CodeIndex& ix = code_index;
  ix.table = nullptr;
  ix.indexed_ct = 0;
  std::vector<int>().swap(ix.slot);
}

// ---- EM routines -----------------------------------------------------------

void TrioState::hapcount(int f, int capacity, const char* lead) {
  const int n = nfstate[f];
  for (int k = 0; k < n; ++k) {
    unsigned* row = fstate[f][k];
    for (int e = 0; e < 4; ++e) {
      if (nh >= capacity && code_index_lookup(static_cast<int>(row[e])) < 0)
        throw EngineError(
            strprintf("%smore than %d distinct haplotypes in the parental "
                      "states, reached at family %.*s; the haplotype table holds %d.",
                      lead, capacity, kIdRoom - 1, fam ? fam[f].fid : "?", capacity));
      int h = find_or_append(static_cast<int>(row[e]), capacity, lead);
      // a haploid father's one haplotype stands in both of his places
      if (!(x_linked && e == 1)) hap[h] += 1.0 / nfstate[f];
      row[e] = static_cast<unsigned>(h);
    }
  }
}

namespace {
inline double state_product(const double* p, const unsigned* row) {
  return ((p[row[0]] * p[row[1]]) * p[row[2]]) * p[row[3]];
}
}  // namespace

namespace detail {
int Tournament::winner(int a, int b) const {
  if (a < 0) return b;
  if (b < 0) return a;
  if (p[b] > p[a] || (p[b] == p[a] && b < a)) return b;
  return a;
}
void Tournament::build(const double* prob, int n) {
  p = prob;
  leaves = 1;
  while (leaves < n) leaves <<= 1;
  node.assign(static_cast<size_t>(2 * leaves), -1);
  for (int k = 0; k < n; ++k) node[static_cast<size_t>(leaves + k)] = k;
  for (int v = leaves - 1; v >= 1; --v) node[v] = winner(node[2 * v], node[2 * v + 1]);
}
void Tournament::update(int k, bool out) {
  int v = leaves + k;
  node[static_cast<size_t>(v)] = out ? -1 : k;
  for (v >>= 1; v >= 1; v >>= 1) node[v] = winner(node[2 * v], node[2 * v + 1]);
}
}  // namespace detail

void TrioState::release_em_scratch() {
  std::vector<std::pair<unsigned, int>>().swap(mother_keys);
  std::vector<double>().swap(state_prob);
  std::vector<int>().swap(tournament.node);
  std::vector<unsigned>().swap(stamp);
  epoch = 0;
}

void TrioState::recprob(int f) {
  prob[f] = 0.0;
  const int n = nfstate[f];
  for (int k = 0; k < n; ++k) {
    const unsigned* row = fstate[f][k];
    double p = state_product(hap, row);
    prob[f] += p;
    haptmp[row[0]] += p;
    haptmp[row[1]] += p;
    haptmp[row[2]] += p;
    haptmp[row[3]] += p;
  }
}

// haptmp is cleared once, then after each family only where that family
// wrote, which leaves every entry 0 at the start of each family as the
// full clear would.  Each haplotype a family names is added to hapnew once
// (a generation stamp marks the ones done).
double TrioState::likea() {
  TrioState& sc = *this;
  if (sc.stamp.size() < static_cast<size_t>(nh)) sc.stamp.assign(static_cast<size_t>(nh), 0u);
  for (int j = 0; j < nh; ++j) haptmp[j] = 0.0;
  double L = 0.0;
  int prev = -1;
  for (int f = 0; f < nf; ++f) {
    if (!xsk[f]) continue;
    if (prev >= 0)
      for (int k = 0; k < nfstate[prev]; ++k) {
        const unsigned* row = fstate[prev][k];
        haptmp[row[0]] = haptmp[row[1]] = haptmp[row[2]] = haptmp[row[3]] = 0.0;
      }
    recprob(f);
    const double p = prob[f];
    if (first == 0 && p > 0) {
      if (++sc.epoch == 0) {
        std::fill(sc.stamp.begin(), sc.stamp.end(), 0u);
        sc.epoch = 1;
      }
      for (int k = 0; k < nfstate[f]; ++k) {
        const unsigned* row = fstate[f][k];
        for (int e = 0; e < 4; ++e) {
          unsigned j = row[e];
          if (sc.stamp[j] == sc.epoch) continue;
          sc.stamp[j] = sc.epoch;
          hapnew[j] += haptmp[j] / p;
        }
      }
    }
    if (p <= 0)
      L += 10000;
    else
      L -= std::log(p);
    prev = f;
  }
  return L;
}

// Selection sort that stops at the first candidate more than a relative
// 0.001 below the best.  Each step takes, among positions i .. n-1, the
// first position of the largest probability (a strictly larger value
// replaces the candidate) and exchanges it with position i.  The candidate
// comes from a tournament tree over the positions (winner: larger value,
// then smaller position; a position already placed never wins), so a step
// costs log n and a call states + (top states + 1) log states, also when
// many states tie (an uninformative child makes every state a top state).
// Probabilities are computed once per call and move with their states.
// When the best is 0 no state is larger than any other, every exchange
// would be with itself, and all states are top states at once.  A NaN
// probability is not ordered, so such a list takes the plain scan.

void TrioState::selprob(int f) {
  mstate[f] = 0;
  const int n = nfstate[f];
  if (n == 0) {
    max_prob[f] = 0.0;
    return;
  }
  std::vector<double>& p = state_prob;
  if (p.size() < static_cast<size_t>(n)) p.resize(static_cast<size_t>(n));
  bool has_nan = false;
  for (int k = 0; k < n; ++k) {
    p[k] = state_product(hap, fstate[f][k]);
    if (std::isnan(p[k])) has_nan = true;
  }
  detail::Tournament& tour = tournament;
  if (!has_nan) tour.build(p.data(), n);
  double B = 0.0;
  for (int i = 0; i < n; ++i) {
    int c = i;
    if (has_nan) {
      for (int q = i + 1; q < n; ++q)
        if (p[q] > p[c]) c = q;
    } else {
      c = tour.best();
    }
    const double pc = p[c];
    if (i == 0) {
      B = pc;
      if (B == 0.0) {
        mstate[f] = n;
        break;
      }
    } else if (std::fabs(B - pc) / B > 0.001) {
      break;
    }
    if (c != i) {
      unsigned* a = fstate[f][i];
      unsigned* b = fstate[f][c];
      for (int e = 0; e < 4; ++e) std::swap(a[e], b[e]);
      std::swap(p[i], p[c]);
    }
    if (!has_nan) {
      tour.update(i, true);
      if (c != i) tour.update(c, false);
    }
    ++mstate[f];
  }
  max_prob[f] = B;
}

double TrioState::log_l(const int* counts, const double* p) const {
  double s = 0.0;
  for (int i = 0; i < ng; ++i) s += -counts[i] * std::log(p[i]);
  return s;
}

}  // namespace korvessa::trio
