// The candidate haplotypes, the accelerated EM and the starts of one fit.
//
// Design.  Candidates are built by progressive insertion: the fit starts on
// SNP 1 alone, and each further SNP splits every candidate into its two
// extensions and every kept pair of a genotype into the pairs its call at
// the new SNP admits (one for a homozygous call, two for a heterozygous one,
// four for a missing one).  After each insertion an EM at a loose tolerance
// weighs the pairs; a pair whose posterior probability within its genotype
// falls below kTrimPosterior is dropped, but each genotype keeps its most
// probable pair, and a candidate that no kept pair uses goes.  A genotype
// whose calls so far are all missing, or that has more than
// kMaxInsertionMissing missing calls so far (its pairs would multiply by
// up to four per missing SNP), sits out: its probability counts as 1 and
// each person adds 2 p_a copies of haplotype a.  A genotype that gets its
// first call gets every compatible pair of the current candidates.  Cost
// per insertion: the pairs kept (a few per person on data with linkage
// disequilibrium) times the EM map evaluations.
//
// Insertion alone loses haplotypes that a prefix could do without: a
// person carrying a common haplotype and a private variant of another
// finds the variant's prefix explained by common ones, the EM drives it to
// zero and the trim drops it before the SNP that needs it arrives.  So once
// the last SNP is in, every genotype offers, for each candidate of at least
// kComplementShare copies that agrees with its homozygous calls, the
// partner that completes it; an offered haplotype joins when the
// log-likelihood would climb fast enough with it (add_complements), and a
// genotype that sat out and that no candidate completes gets a pair of its
// own, so that nobody is ever left unexplained.  An EM at a loose stop
// weighs the enlarged list, and the candidates that no person carries with
// at least kKeepCopies posterior copies go unless they make some genotype's
// most probable pair.
//
// From the complements on, the EM works on grouped lists (fullem.h): a
// genotype's consistent candidates by their alleles at its heterozygous
// SNPs, every member of a group pairing with every member of its partner
// group.  With Q_K the summed frequency of group K the genotype's
// probability is sum_K Q_K Q_K', and a member h of K receives 2 p_h Q_K' / P
// copies per person: O(members) per genotype where listing the pairs of a
// genotype with many missing calls would be O(members^2).  The final EM
// runs over every compatible pair of the final candidates, so the
// log-likelihood is exact for frequencies on them.
//
// EM: SQUAREM (the squared extrapolation, steplength -sqrt(r.r / v.v), at
// most -1) jumps from x over two map steps; the jump is taken only when its
// log-likelihood is at least that of x, else the step is halved towards
// the plain double step, so the log-likelihood of accepted points never
// decreases.  An extrapolated frequency below zero is set to a tenth of
// its value after the two plain steps: it stays positive, so the EM may
// still raise it.  Convergence: the relative change of the log-likelihood
// between accepted points at most tol, and one map step from the accepted
// point moving no frequency by kFreqTolerance or more.
//
// Starts: the first is the classic start: seed masses from resolving every
// common genotype (people per resolution at least 0.001) evenly, and rare
// genotypes spread over their pairs of seeded haplotypes; each genotype's
// people then go evenly to its pairs tied with the largest seed product;
// 0.9999 of the mass goes to the haplotypes so reached and 0.0001 to the
// rest in equal parts.  Further starts are Dirichlet(1, ..., 1) draws over
// the candidates from a xoshiro256** stream seeded by (seed, window).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/fullem.h"
#include "util/rglue.h"

namespace korvessa::fullem {

namespace {

constexpr double kTrimPosterior = 1e-9;  // pairs below this posterior are dropped
constexpr int kMaxInsertionMissing = 3;  // genotypes with more missing calls sit out the insertion
constexpr int kIdleCandidates = 256;     // candidates kept while everybody sits out
constexpr double kStageTol = 1e-7;       // relative log-likelihood change, insertion stages
constexpr double kStageFreqTol = 1e-6;   // frequency move, insertion stages
constexpr int kStageMaxIter = 400;
constexpr double kCommonWeight = 0.001;  // people per resolution of a common genotype
constexpr double kStartShare = 0.0001;
constexpr double kStartFactor = 0.9999;
constexpr int kComplementRounds = 1;
constexpr int kRoundMaxIter = 400;  // map evaluations weighing the complements
// The complement EM only decides which candidates carry weight: a looser
// stop than the insertion stages' (a tighter one gains up to about 20
// log-likelihood units on 2000 weak-LD people x 16 SNPs, at 1.5 times the
// time; the final EM then polishes)
constexpr double kRoundTol = 1e-6;
constexpr double kRoundFreqTol = 1e-5;
constexpr double kKeepCopies = 1e-3;  // after a complement round, candidates nobody carries
                                      // with this many posterior copies go (unless best)
constexpr double kComplementShare = 0.5;  // complements of candidates from this many copies
constexpr double kComplementMass = 0.1;   // start mass shared by the added complements
constexpr double kComplementGain = 0.3;
constexpr double kSearchedShare = 1e-4;
// fewest starts of a fit on every compatible pair: on 60 people x 8 SNPs
// with 15% missing calls 20 starts still moved with the SNP order by up to
// 0.14 units, 50 by 0.01
constexpr int kEveryPairStarts = 20;
constexpr int kEveryPairStartsSmall = 50;  // up to kManyStartsPeople people
constexpr double kManyStartsPeople = 200;
constexpr uint64_t kAddedStartSeed = 0x6b76;  // mass spread over every haplotype around the search's answer   // complements gaining below this share of 2N are not added

inline uint32_t low_mask(int n) { return n >= 32 ? 0xffffffffu : ((1u << n) - 1u); }
inline int bit_ct(uint32_t m) { return __builtin_popcount(m); }

// ---- random starts -----------------------------------------------------------

uint64_t splitmix64(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Xoshiro256 {
  uint64_t s[4];
  Xoshiro256(uint64_t seed, uint64_t window) {
    uint64_t sm = seed ^ (window * 0xD1B54A32D192ED03ull);
    for (auto& w : s) w = splitmix64(sm);
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  // uniform in (0, 1)
  double open01() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
};

void normalise(std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v;
  for (double& v : x) v /= sum;
}

// ---- pairs -------------------------------------------------------------------

// Candidates that agree with a genotype's homozygous calls into
// `consistent`, in increasing index order when `sorted`.
void consistent_candidates(uint32_t hom2, uint32_t het, uint32_t miss, uint32_t hom1,
                           const std::vector<uint32_t>& cand, const std::vector<int>& index_of,
                           IndexList& consistent, bool sorted) {
  const uint32_t cand_ct = static_cast<uint32_t>(cand.size());
  const uint32_t open = het | miss;
  const int open_ct = bit_ct(open);
  if (consistent.room.size() < cand_ct) consistent.room.resize(cand_ct);
  uint32_t* out = consistent.room.data();
  size_t ct = 0;
  if (open_ct < 20 && (size_t{1} << open_ct) < cand_ct) {
    // fewer codes agree with the homozygous calls than there are candidates:
    // look each up (write r lands at most at index r, below 2^open_ct, so
    // within the room of cand_ct)
    uint32_t sub = open;
    for (;;) {
      const int i = index_of[hom2 | sub];
      out[ct] = static_cast<uint32_t>(i);
      ct += i >= 0;
      if (sub == 0) break;
      sub = (sub - 1) & open;
    }
    if (sorted) std::sort(out, out + ct);
  } else {
    const uint32_t* c = cand.data();
    for (uint32_t i = 0; i < cand_ct; ++i) {
      out[ct] = i;
      ct += (c[i] & hom1) == 0 && (c[i] & hom2) == hom2;
    }
  }
  consistent.n = ct;
}

// Compatible unordered pairs of one genotype (masks over the current SNPs,
// `miss` the missing ones, not all) among the candidates, appended to out.
void genotype_pairs(uint32_t hom1, uint32_t hom2, uint32_t het, uint32_t miss,
                    const std::vector<uint32_t>& cand, const std::vector<int>& index_of,
                    IndexList& consistent, std::vector<uint32_t>& out_a,
                    std::vector<uint32_t>& out_b) {
  consistent_candidates(hom2, het, miss, hom1, cand, index_of, consistent, true);
  const int m = bit_ct(miss);
  if (miss == 0 || (m < 20 && (size_t{1} << m) <= consistent.size())) {
    // the partner is fixed off the missing SNPs: look up each completion
    for (uint32_t i : consistent) {
      const uint32_t base = hom2 | (het & ~cand[i]);
      uint32_t sub = miss;
      for (;;) {
        const int j = index_of[base | sub];
        if (j >= static_cast<int>(i)) {
          out_a.push_back(i);
          out_b.push_back(static_cast<uint32_t>(j));
        }
        if (sub == 0) break;
        sub = (sub - 1) & miss;
      }
    }
  } else {
    const size_t n = consistent.size();
    for (size_t x = 0; x < n; ++x)
      for (size_t y = x; y < n; ++y) {
        const uint32_t i = consistent[x], j = consistent[y];
        if (((cand[i] ^ cand[j]) & het) == het) {
          out_a.push_back(i);
          out_b.push_back(j);
        }
      }
  }
}

struct Masks {
  uint32_t hom1, hom2, het, miss;
};
inline Masks masks_of(const Genotype& g, uint32_t snp_mask) {
  Masks m;
  m.hom1 = g.hom1 & snp_mask;
  m.hom2 = g.hom2 & snp_mask;
  m.het = g.het & snp_mask;
  m.miss = snp_mask & ~(m.hom1 | m.hom2 | m.het);
  return m;
}

// Empties `out` for geno_ct genotypes, none of them free.
void clear_pairs(int geno_ct, PairLists& out) {
  out.start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.a.clear();
  out.b.clear();
  out.free_geno.assign(geno_ct, 0);
  out.free_ct = 0;
}

// A genotype whose calls within `mask` are all missing, or more than
// max_missing of them, sits out: marked free in `out`, with no pairs.
bool sits_out(const Sample& s, int g, const Masks& m, uint32_t mask, int max_missing,
              PairLists& out) {
  if (m.miss != mask && bit_ct(m.miss) <= max_missing) return false;
  out.free_geno[g] = 1;
  out.free_ct += s.count[g];
  return true;
}

// ---- EM ----------------------------------------------------------------------

// Sum over genotypes of count * log(P).  Genotypes of one person (most of
// them in wide windows) multiply into a running product instead, and those
// of a few people as the power P^count, rescaled by 2^kLogShift before it
// could underflow, so that one log serves many genotypes.
class LogSum {
 public:
  void add(double count, double total) {
    if (count == 1 && total >= kFloor) {
      prod_ *= total;
      if (prod_ < kFloor) {
        prod_ *= kScale;
        ++shifts_;
      }
    } else if (count <= kMaxPower && total >= kPowerFloor && count == static_cast<int>(count)) {
      // a few people of one genotype: their power joins the product
      // (above 2^-592, so the product stays normal before it is rescaled)
      double power = 1, base = total;
      for (int e = static_cast<int>(count); e > 0; e >>= 1) {
        if (e & 1) power *= base;
        base *= base;
      }
      prod_ *= power;
      while (prod_ < kFloor) {
        prod_ *= kScale;
        ++shifts_;
      }
    } else {
      direct_ += count * std::log(total);
    }
  }
  double value() const {
    return direct_ + std::log(prod_) - shifts_ * (kLogShift * 0.69314718055994530942);
  }

 private:
  static constexpr int kLogShift = 400;
  static constexpr double kFloor = 0x1p-400;  // prod_ and every factor stay above: no underflow
  static constexpr double kScale = 0x1p400;
  static constexpr int kMaxPower = 16;
  static constexpr double kPowerFloor = 0x1p-37;  // kPowerFloor^kMaxPower = 2^-592
  double prod_ = 1;
  double direct_ = 0;
  long shifts_ = 0;
};

// The EM contributions of genotypes given by their unordered pairs:
// genotypes listed in `geno` (or 0..geno_ct when null), genotype g owning
// pairs start[g] .. start[g+1); a pair a != b weighs 2 p_a p_b.  The
// log-likelihood goes to `loglik` when it is given.  Returns false when
// some genotype has probability 0.
inline bool pair_pass(const Sample& s, const uint32_t* start, const uint32_t* pa,
                      const uint32_t* pb, const char* skip, const uint32_t* geno, int geno_ct,
                      const double* p, double* next, double* pp, LogSum* loglik) {
  const double* count = s.count.data();
  for (int r = 0; r < geno_ct; ++r) {
    const int g = geno ? static_cast<int>(geno[r]) : r;
    if (skip && skip[g]) continue;
    const uint32_t q0 = start[g], q1 = start[g + 1];
    if (q1 == q0 + 1) {  // one pair: its posterior is 1, no division needed
      const uint32_t a = pa[q0], b = pb[q0];
      double w = p[a] * p[b];
      if (a != b) w += w;
      if (!(w > 0)) return false;
      if (loglik) loglik->add(count[g], w);
      next[a] += count[g];
      next[b] += count[g];
      continue;
    }
    double total = 0;
    for (uint32_t q = q0; q < q1; ++q) {  // cost: one pass over the genotype's pairs
      const uint32_t a = pa[q], b = pb[q];
      double w = p[a] * p[b];
      if (a != b) w += w;
      pp[q] = w;
      total += w;
    }
    if (!(total > 0)) return false;
    if (loglik) loglik->add(count[g], total);
    const double share = count[g] / total;
    for (uint32_t q = q0; q < q1; ++q) {
      const double w = pp[q] * share;
      next[pa[q]] += w;
      next[pb[q]] += w;
    }
  }
  return true;
}

// Free people carry 2 p copies each; then next is normalised.
inline void finish_map(double free_ct, const double* p, int cand_ct, double* next) {
  const double free_copies = 2.0 * free_ct;
  double sum = 0;
  for (int i = 0; i < cand_ct; ++i) {
    next[i] += free_copies * p[i];
    sum += next[i];
  }
  const double inv = 1.0 / sum;
  for (int i = 0; i < cand_ct; ++i) next[i] *= inv;
}

// One EM map: next = expected haplotype counts at p over 2N; returns the
// log-likelihood at p when `want_loglik` (else 0), -inf when some genotype
// has probability 0.
double em_map(const Sample& s, const PairLists& pl, const double* p, int cand_ct, double* next,
              std::vector<double>& pair_prob, bool want_loglik) {
  std::fill(next, next + cand_ct, 0.0);
  if (pair_prob.size() < pl.a.size()) pair_prob.resize(pl.a.size());
  LogSum loglik;
  if (!pair_pass(s, pl.start.data(), pl.a.data(), pl.b.data(), pl.free_geno.data(), nullptr,
                 static_cast<int>(s.geno.size()), p, next, pair_prob.data(),
                 want_loglik ? &loglik : nullptr))
    return -std::numeric_limits<double>::infinity();
  finish_map(pl.free_ct, p, cand_ct, next);
  return want_loglik ? loglik.value() : 0.0;
}

// The EM map on grouped lists: a genotype's consistent candidates fall
// into groups by their alleles at its heterozygous SNPs, and every member
// of group K pairs with every member of the partner group (the other
// alleles there; the missing SNPs are free).  With Q_K the summed
// frequency of group K, the genotype's probability is sum_K Q_K Q_K', and
// a member h of K gets 2 p_h Q_K' / P copies per person: O(members) per
// genotype where the pairs would be O(members^2 / groups).
void build_views(const Sample& s, uint32_t snp_mask, const std::vector<uint32_t>& cand,
                 GroupLists& out);

PairFound* pair_room(GroupLists& gl, size_t n) {
  if (gl.pair_found.size() < n) gl.pair_found.resize(n);
  return gl.pair_found.data();
}

// Appends a genotype's groups of one member each from its pairs, in their
// order: two groups partnering each other, or one partnering itself where
// both haplotypes are the same.
void add_single_groups(const PairFound* found, size_t n, GroupLists& out) {
  uint32_t k = static_cast<uint32_t>(out.partner.size());
  uint32_t r = static_cast<uint32_t>(out.member.size());
  out.partner.resize(k + 2 * n);
  out.member_start.resize(k + 2 * n);
  out.member.resize(r + 2 * n);
  for (size_t x = 0; x < n; ++x) {
    out.member_start[k] = r;
    out.member[r++] = found[x].small;
    if (found[x].large == found[x].small) {
      out.partner[k] = k;
      ++k;
      continue;
    }
    out.member_start[k + 1] = r;
    out.member[r++] = found[x].large;
    out.partner[k] = k + 1;
    out.partner[k + 1] = k;
    k += 2;
  }
  out.partner.resize(k);
  out.member_start.resize(k);
  out.member.resize(r);
}

}  // namespace

void build_groups(const Sample& s, uint32_t snp_mask, const std::vector<uint32_t>& cand,
                  const std::vector<int>& index_of, IndexList& consistent,
                  GroupLists& out, Poller* poll) {
  const uint32_t mask = snp_mask;
  const int geno_ct = static_cast<int>(s.geno.size());
  out.geno_start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.member_start.clear();
  out.partner.clear();
  out.member.clear();
  out.free_geno.assign(geno_ct, 0);
  out.free_ct = 0;
  std::vector<uint32_t> keys;  // alleles at the heterozygous SNPs
  std::vector<int> local;
  std::vector<uint32_t> key_fill;
  if (out.key_rank.empty()) out.key_rank.assign(size_t{1} << kMaxSnps, -1);
  for (int g = 0; g < geno_ct; ++g) {
    if (poll) poll->tick(1 + consistent.size());
    out.geno_start[g] = static_cast<uint32_t>(out.partner.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (m.miss == mask) {
      out.free_geno[g] = 1;
      out.free_ct += s.count[g];
      continue;
    }
    const uint32_t first_group = static_cast<uint32_t>(out.partner.size());
    if (m.miss == 0 && m.het != 0 && (size_t{1} << bit_ct(m.het)) < cand.size()) {
      // every group is one candidate: walk the consistent codes in
      // decreasing order and take a pair where the code is a candidate whose
      // partner has a larger index, with no branch on either
      PairFound* found = pair_room(out, size_t{1} << bit_ct(m.het));
      if (poll) poll->tick(size_t{1} << bit_ct(m.het));
      size_t n = 0;
      uint32_t sub = m.het;
      for (;;) {
        const int i = index_of[m.hom2 | sub], j = index_of[m.hom2 | (m.het & ~sub)];
        found[n].small = static_cast<uint32_t>(i);
        found[n].large = static_cast<uint32_t>(j);
        n += (i >= 0) & (j > i);
        if (sub == 0) break;
        sub = (sub - 1) & m.het;
      }
      add_single_groups(found, n, out);
      continue;
    }
    if (m.miss == 0) {
      // every group is one candidate and its partner one lookup away; a pair
      // is made when its smaller index comes up
      consistent_candidates(m.hom2, m.het, m.miss, m.hom1, cand, index_of, consistent, false);
      PairFound* found = pair_room(out, consistent.size());
      size_t n = 0;
      for (uint32_t i : consistent) {
        const int j = index_of[m.hom2 | (m.het & ~cand[i])];
        if (j < static_cast<int>(i)) continue;
        found[n].small = i;
        found[n++].large = static_cast<uint32_t>(j);
      }
      add_single_groups(found, n, out);
      continue;
    }
    // candidates by their alleles at the heterozygous SNPs (the key), keys in
    // increasing order, members in increasing index within a key: the
    // distinct keys are few, so only they are sorted and the members placed
    // by a counting pass
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, cand, index_of, consistent, true);
    std::vector<int>& key_rank = out.key_rank;
    keys.clear();
    for (uint32_t i : consistent) {
      const uint32_t key = cand[i] & m.het;
      if (key_rank[key] < 0) {
        key_rank[key] = 0;
        keys.push_back(key);
      }
    }
    std::sort(keys.begin(), keys.end());
    for (size_t k = 0; k < keys.size(); ++k) key_rank[keys[k]] = static_cast<int>(k);
    // groups whose partner group exists, numbered in key order
    local.assign(keys.size(), -1);
    int kept = 0;
    for (size_t k = 0; k < keys.size(); ++k)
      if (key_rank[m.het & ~keys[k]] >= 0) local[k] = kept++;
    key_fill.assign(keys.size() + 1, 0);
    for (uint32_t i : consistent) {
      const int k = key_rank[cand[i] & m.het];
      if (local[k] >= 0) ++key_fill[k + 1];
    }
    for (size_t k = 0; k < keys.size(); ++k) key_fill[k + 1] += key_fill[k];
    const uint32_t member0 = static_cast<uint32_t>(out.member.size());
    out.member.resize(member0 + key_fill[keys.size()]);
    for (size_t k = 0; k < keys.size(); ++k) {
      if (local[k] < 0) continue;
      out.member_start.push_back(member0 + key_fill[k]);
      out.partner.push_back(first_group +
                            static_cast<uint32_t>(local[key_rank[m.het & ~keys[k]]]));
    }
    for (uint32_t i : consistent) {
      const int k = key_rank[cand[i] & m.het];
      if (local[k] >= 0) out.member[member0 + key_fill[k]++] = i;
    }
    for (uint32_t key : keys) key_rank[key] = -1;
  }
  out.geno_start[geno_ct] = static_cast<uint32_t>(out.partner.size());
  out.member_start.push_back(static_cast<uint32_t>(out.member.size()));
  build_views(s, mask, cand, out);
}

// Drops the candidates that `remap` sends to -1 from the groups and
// renumbers the rest (remap keeps their order); a group left without
// members, or whose partner is, goes.  The lists equal those build_groups
// makes on the remaining candidates, up to the order of a genotype's groups.
void restrict_groups(const Sample& s, uint32_t snp_mask, const std::vector<uint32_t>& cand,
                     const std::vector<int>& remap, GroupLists& gl, std::vector<uint32_t>& renum,
                     std::vector<char>& stays) {
  const size_t group_ct = gl.partner.size();
  constexpr uint32_t kGone = ~uint32_t{0};
  // members kept by each group
  renum.assign(group_ct, 0);
  for (size_t k = 0; k < group_ct; ++k) {
    uint32_t kept = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
      kept += remap[gl.member[r]] >= 0;
    renum[k] = kept;
  }
  // new numbers of the groups that stay (kept members, and so has the partner)
  uint32_t next = 0;
  stays.assign(group_ct, 0);
  for (size_t k = 0; k < group_ct; ++k) stays[k] = renum[k] > 0 && renum[gl.partner[k]] > 0;
  for (size_t k = 0; k < group_ct; ++k) renum[k] = stays[k] ? next++ : kGone;
  // compact in place: every write lands at or before its read
  const int geno_ct = static_cast<int>(gl.free_geno.size());
  uint32_t member_out = 0;
  uint32_t k0 = gl.geno_start[0];
  for (int g = 0; g < geno_ct; ++g) {
    const uint32_t k1 = gl.geno_start[g + 1];
    bool first = true;
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t r0 = gl.member_start[k], r1 = gl.member_start[k + 1];
      if (!stays[k]) continue;
      const uint32_t nk = renum[k];
      if (first) gl.geno_start[g] = nk;
      first = false;
      gl.member_start[nk] = member_out;
      for (uint32_t r = r0; r < r1; ++r)
        if (remap[gl.member[r]] >= 0)
          gl.member[member_out++] = static_cast<uint32_t>(remap[gl.member[r]]);
      gl.partner[nk] = renum[gl.partner[k]];
    }
    if (first) gl.geno_start[g] = kGone;  // no group left: starts where the next one does
    k0 = k1;
  }
  gl.geno_start[geno_ct] = next;
  for (int g = geno_ct - 1; g >= 0; --g)
    if (gl.geno_start[g] == kGone) gl.geno_start[g] = gl.geno_start[g + 1];
  gl.member_start.resize(static_cast<size_t>(next) + 1);
  gl.member_start[next] = member_out;
  gl.member.resize(member_out);
  gl.partner.resize(next);
  build_views(s, snp_mask, cand, gl);
}

namespace {

// The pair view of the genotypes whose groups are all of one member, and
// the blocks of the others.
void build_views(const Sample& s, uint32_t snp_mask, const std::vector<uint32_t>& cand,
                 GroupLists& out) {
  const int geno_ct = static_cast<int>(out.free_geno.size());
  out.pair_geno.clear();
  out.group_geno.clear();
  out.pair_start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.pair_a.clear();
  out.pair_b.clear();
  for (int g = 0; g < geno_ct; ++g) {
    out.pair_start[g] = static_cast<uint32_t>(out.pair_a.size());
    if (out.free_geno[g]) continue;
    const uint32_t k0 = out.geno_start[g], k1 = out.geno_start[g + 1];
    bool singles = true;
    for (uint32_t k = k0; k < k1 && singles; ++k)
      singles = out.member_start[k + 1] - out.member_start[k] == 1;
    if (!singles) {
      out.group_geno.push_back(static_cast<uint32_t>(g));
      continue;
    }
    out.pair_geno.push_back(static_cast<uint32_t>(g));
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t pk = out.partner[k];
      if (pk < k) continue;  // each unordered pair of groups once
      const uint32_t a = out.member[out.member_start[k]], b = out.member[out.member_start[pk]];
      out.pair_a.push_back(std::min(a, b));
      out.pair_b.push_back(std::max(a, b));
    }
  }
  out.pair_start[geno_ct] = static_cast<uint32_t>(out.pair_a.size());
  // blocks: the group genotypes by missing SNPs (in genotype order within one)
  std::vector<uint32_t>& order = out.block_geno;
  order = out.group_geno;
  auto missing = [&](uint32_t g) {
    const Genotype& x = s.geno[g];
    return snp_mask & ~(x.hom1 | x.hom2 | x.het);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return missing(x) < missing(y); });
  out.block_geno_start.clear();
  out.block_cand_start.clear();
  out.block_cand.clear();
  out.block_pat.clear();
  out.block_pattern_ct.clear();
  out.group_pat.assign(out.partner.size(), 0);
  if (out.pattern_of.empty()) out.pattern_of.assign(size_t{1} << kMaxSnps, -1);
  out.cand_block.assign(cand.size(), -1);
  std::vector<uint32_t> patterns;
  for (size_t r = 0; r < order.size();) {
    const uint32_t miss = missing(order[r]);
    const int b = static_cast<int>(out.block_geno_start.size());
    out.block_geno_start.push_back(static_cast<uint32_t>(r));
    out.block_cand_start.push_back(static_cast<uint32_t>(out.block_cand.size()));
    patterns.clear();
    for (; r < order.size() && missing(order[r]) == miss; ++r) {
      const uint32_t g = order[r];
      for (uint32_t k = out.geno_start[g]; k < out.geno_start[g + 1]; ++k) {
        const uint32_t code = cand[out.member[out.member_start[k]]] & ~miss;
        int& pat = out.pattern_of[code];
        if (pat < 0) {
          pat = static_cast<int>(patterns.size());
          patterns.push_back(code);
        }
        out.group_pat[k] = static_cast<uint32_t>(pat);
        for (uint32_t m = out.member_start[k]; m < out.member_start[k + 1]; ++m) {
          const uint32_t h = out.member[m];
          if (out.cand_block[h] == b) continue;
          out.cand_block[h] = b;
          out.block_cand.push_back(h);
          out.block_pat.push_back(static_cast<uint32_t>(pat));
        }
      }
    }
    out.block_pattern_ct.push_back(static_cast<uint32_t>(patterns.size()));
    for (uint32_t code : patterns) out.pattern_of[code] = -1;
  }
  out.block_geno_start.push_back(static_cast<uint32_t>(order.size()));
  out.block_cand_start.push_back(static_cast<uint32_t>(out.block_cand.size()));
  // each block genotype's unordered pairs of groups as pattern pairs
  out.block_pair_start.assign(order.size() + 1, 0);
  out.block_pair.clear();
  for (size_t r = 0; r < order.size(); ++r) {
    out.block_pair_start[r] = static_cast<uint32_t>(out.block_pair.size());
    const uint32_t g = order[r];
    for (uint32_t k = out.geno_start[g]; k < out.geno_start[g + 1]; ++k) {
      const uint32_t pk = out.partner[k];
      if (pk < k) continue;
      out.block_pair.push_back(out.group_pat[k] | (out.group_pat[pk] << 16));
    }
  }
  out.block_pair_start[order.size()] = static_cast<uint32_t>(out.block_pair.size());
}

double em_map_grouped(const Sample& s, const GroupLists& gl, const double* p, int cand_ct,
                      double* next, std::vector<double>& group_sum, bool want_loglik) {
  std::fill(next, next + cand_ct, 0.0);
  if (group_sum.size() < gl.pair_a.size()) group_sum.resize(gl.pair_a.size());
  double* q = group_sum.data();
  LogSum loglik;
  if (!pair_pass(s, gl.pair_start.data(), gl.pair_a.data(), gl.pair_b.data(), nullptr,
                 gl.pair_geno.data(), static_cast<int>(gl.pair_geno.size()), p, next, q,
                 want_loglik ? &loglik : nullptr))
    return -std::numeric_limits<double>::infinity();
  const double* count = s.count.data();
  // The other genotypes block by block: the summed frequency of each
  // pattern of the block's called SNPs once, then every genotype's groups
  // from those sums, and each candidate's copies from what its pattern
  // received: 2 n_g p_h Q_K' / P for member h of group K of genotype g.
  const uint32_t* block_pair = gl.block_pair.data();
  const size_t block_ct = gl.block_pattern_ct.size();
  for (size_t b = 0; b < block_ct; ++b) {
    const uint32_t pattern_ct = gl.block_pattern_ct[b];
    if (group_sum.size() < 2 * static_cast<size_t>(pattern_ct))
      group_sum.resize(2 * static_cast<size_t>(pattern_ct));
    double* marg = group_sum.data();  // the pair view is done with it
    double* got = marg + pattern_ct;
    std::fill(marg, marg + 2 * static_cast<size_t>(pattern_ct), 0.0);
    const uint32_t c0 = gl.block_cand_start[b], c1 = gl.block_cand_start[b + 1];
    const uint32_t* bc = gl.block_cand.data();
    const uint32_t* bp = gl.block_pat.data();
    for (uint32_t r = c0; r < c1; ++r) marg[bp[r]] += p[bc[r]];
    // as in the pair view, on the patterns' sums: a pair of two groups
    // weighs 2 Q_K Q_K', the one group of a genotype without heterozygous
    // calls Q_K^2
    for (uint32_t r = gl.block_geno_start[b]; r < gl.block_geno_start[b + 1]; ++r) {
      const uint32_t g = gl.block_geno[r];
      const uint32_t q0 = gl.block_pair_start[r], q1 = gl.block_pair_start[r + 1];
      double sum = 0;
      for (uint32_t q = q0; q < q1; ++q) {
        const uint32_t x = block_pair[q];
        sum += marg[x & 0xffffu] * marg[x >> 16];
      }
      const bool one_group = q1 == q0 + 1 && (block_pair[q0] & 0xffffu) == (block_pair[q0] >> 16);
      const double total = one_group ? sum : 2 * sum;
      if (!(total > 0)) return -std::numeric_limits<double>::infinity();
      if (want_loglik) loglik.add(count[g], total);
      const double share = count[g] / sum;
      for (uint32_t q = q0; q < q1; ++q) {
        const uint32_t x = block_pair[q];
        got[x & 0xffffu] += share * marg[x >> 16];
        got[x >> 16] += share * marg[x & 0xffffu];
      }
    }
    for (uint32_t r = c0; r < c1; ++r) next[bc[r]] += p[bc[r]] * got[bp[r]];
  }
  finish_map(gl.free_ct, p, cand_ct, next);
  return want_loglik ? loglik.value() : 0.0;
}

double max_move(const std::vector<double>& a, const std::vector<double>& b, int n) {
  double m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

struct EmLimits {
  double tol;
  double freq_tol;
  int max_iter;
};

// SQUAREM from x (normalised, every genotype with positive probability);
// x ends at the last accepted point.  Returns the run's record.
template <class Map>
StartRun squarem(Map&& em, int cand_ct, uint64_t map_items, std::vector<double>& x,
                 const EmLimits& lim, bool keep_trace, Workspace& ws) {
  StartRun run;
  std::vector<double>&x1 = ws.x1, &x2 = ws.x2, &xp = ws.xp, &xp1 = ws.xp1;
  x1.assign(cand_ct, 0.0);
  x2.assign(cand_ct, 0.0);
  xp.assign(cand_ct, 0.0);
  xp1.assign(cand_ct, 0.0);
  double ll = em(x.data(), x1.data(), true);
  int it = 1;
  if (keep_trace) run.trace.push_back(ll);
  if (!(ll > -std::numeric_limits<double>::infinity())) {  // some genotype unexplained: no EM
    run.loglik = ll;
    run.iterations = it;
    return run;
  }
  bool have_prev = false;
  double ll_prev = 0;
  for (;;) {
    const double move = max_move(x1, x, cand_ct);
    if (have_prev && move < lim.freq_tol &&
        std::fabs(ll - ll_prev) <= lim.tol * std::fabs(ll_prev)) {
      run.converged = true;
      break;
    }
    if (it >= lim.max_iter) break;
    ws.poll.tick(3 * map_items);  // an iteration is two or three maps
    if (it + 1 == lim.max_iter) {
      // one map left: a plain EM step, which that map both scores and takes
      const double ll1 = em(x1.data(), x2.data(), true);
      ++it;
      if (!(ll1 >= ll)) break;
      ll_prev = ll;
      ll = ll1;
      have_prev = true;
      x.swap(x1);
      x1.swap(x2);
      if (keep_trace) run.trace.push_back(ll);
      continue;
    }
    // the log-likelihood at x1 is wanted only when the extrapolation fails
    double ll1 = em(x1.data(), x2.data(), false);
    bool have_ll1 = ll1 == -std::numeric_limits<double>::infinity();
    ++it;
    double sr2 = 0, sv2 = 0;
    for (int i = 0; i < cand_ct; ++i) {
      const double r = x1[i] - x[i], v = x2[i] - 2 * x1[i] + x[i];
      sr2 += r * r;
      sv2 += v * v;
    }
    double alpha = -1;
    if (sv2 > 0 && sr2 > 0) alpha = std::min(-1.0, -std::sqrt(sr2 / sv2));
    double ll_try = -std::numeric_limits<double>::infinity();
    for (int backtrack = 0;; ++backtrack) {
      if (alpha == -1) {
        xp = x2;
      } else {
        for (int i = 0; i < cand_ct; ++i) {
          const double r = x1[i] - x[i], v = x2[i] - 2 * x1[i] + x[i];
          const double y = x[i] - 2 * alpha * r + alpha * alpha * v;
          xp[i] = y > 0 ? y : 0.1 * x2[i];
        }
        normalise(xp);
      }
      ll_try = em(xp.data(), xp1.data(), true);
      ++it;
      if (ll_try >= ll || alpha == -1 || it >= lim.max_iter) break;
      alpha = backtrack >= 2 ? -1.0 : std::min(-1.0, (alpha - 1) / 2);
    }
    if (!(ll_try >= ll) && !have_ll1) {
      if (it >= lim.max_iter) break;  // no map left to score the plain step
      ll1 = em(x1.data(), x2.data(), true);
      ++it;
    }
    if (ll_try >= ll) {
      ll_prev = ll;
      ll = ll_try;
      have_prev = true;
      x.swap(xp);
      x1.swap(xp1);
    } else if (ll1 >= ll) {  // the plain step still climbs
      ll_prev = ll;
      ll = ll1;
      have_prev = true;
      x.swap(x1);
      x1.swap(x2);
    } else {
      // two plain steps lower the log-likelihood: x is at the peak to rounding
      run.converged = max_move(x1, x, cand_ct) < lim.freq_tol;
      break;
    }
    if (keep_trace) run.trace.push_back(ll);
  }
  run.loglik = ll;
  run.iterations = it;
  return run;
}

StartRun squarem_pairs(const Sample& s, const PairLists& pl, std::vector<double>& x,
                       const EmLimits& lim, bool keep_trace, const Options& opt, Workspace& ws) {
  const int cand_ct = static_cast<int>(x.size());
  auto em = [&](const double* p, double* next, bool want_loglik) {
    return em_map(s, pl, p, cand_ct, next, ws.pair_prob, want_loglik);
  };
  return squarem(em, cand_ct, pl.a.size() + s.geno.size(), x, lim, keep_trace, ws);
}

StartRun squarem_groups(const Sample& s, const GroupLists& gl, std::vector<double>& x,
                        const EmLimits& lim, bool keep_trace, const Options& opt, Workspace& ws) {
  const int cand_ct = static_cast<int>(x.size());
  auto em = [&](const double* p, double* next, bool want_loglik) {
    return em_map_grouped(s, gl, p, cand_ct, next, ws.pair_prob, want_loglik);
  };
  return squarem(em, cand_ct, gl.pair_a.size() + gl.block_cand.size() + gl.block_pair.size() +
                     s.geno.size(), x, lim, keep_trace, ws);
}

// ---- progressive insertion --------------------------------------------------

// Frequency of allele 2 at a SNP, kept off 0 and 1 so that both
// extensions of a candidate start with positive frequency.
double allele2_freq(const SnpCounts& c) {
  const double copies = 2 * c.hom2 + c.het, called = 2 * (c.hom1 + c.hom2 + c.het);
  const double f = called > 0 ? copies / called : 0.5;
  return std::min(0.999, std::max(0.001, f));
}

void set_index(Workspace& ws, const std::vector<uint32_t>& cand) {
  for (size_t i = 0; i < cand.size(); ++i) ws.index_of[cand[i]] = static_cast<int>(i);
}
void clear_index(Workspace& ws, const std::vector<uint32_t>& cand) {
  for (uint32_t c : cand) ws.index_of[c] = -1;
}

// Drops pairs below kTrimPosterior (keeping each genotype's best) and the
// candidates no kept pair uses; free genotypes keep the candidates of
// frequency kTrimPosterior or more.  Renumbers cand, freq and pairs.
void trim(const Sample& s, double min_freq, Workspace& ws) {
  PairLists& pl = ws.pairs;
  PairLists& kept = ws.scratch_pairs;
  const int geno_ct = static_cast<int>(s.geno.size());
  const int cand_ct = static_cast<int>(ws.cand.size());
  const std::vector<double>& p = ws.freq;
  kept.start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  kept.a.clear();
  kept.b.clear();
  kept.free_geno = pl.free_geno;
  kept.free_ct = pl.free_ct;
  ws.used.assign(cand_ct, 0);
  if (pl.a.empty()) {  // everybody sits out: keep the most frequent few
    std::vector<int> order(cand_ct);
    for (int i = 0; i < cand_ct; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return p[x] > p[y]; });
    for (int r = 0; r < std::min(cand_ct, kIdleCandidates); ++r) ws.used[order[r]] = 1;
  }
  for (int g = 0; g < geno_ct; ++g) {
    kept.start[g] = static_cast<uint32_t>(kept.a.size());
    if (pl.free_geno[g]) continue;
    const uint32_t q0 = pl.start[g], q1 = pl.start[g + 1];
    ws.poll.tick(1 + q1 - q0);
    double total = 0, best = -1;
    uint32_t best_q = q0;
    for (uint32_t q = q0; q < q1; ++q) {
      double w = p[pl.a[q]] * p[pl.b[q]] * (pl.a[q] != pl.b[q] ? 2.0 : 1.0);
      total += w;
      if (w > best) {
        best = w;
        best_q = q;
      }
    }
    for (uint32_t q = q0; q < q1; ++q) {
      double w = p[pl.a[q]] * p[pl.b[q]] * (pl.a[q] != pl.b[q] ? 2.0 : 1.0);
      if (q == best_q ||
          (w >= kTrimPosterior * total && p[pl.a[q]] >= min_freq && p[pl.b[q]] >= min_freq)) {
        kept.a.push_back(pl.a[q]);
        kept.b.push_back(pl.b[q]);
        ws.used[pl.a[q]] = ws.used[pl.b[q]] = 1;
      }
    }
  }
  kept.start[geno_ct] = static_cast<uint32_t>(kept.a.size());
  ws.remap.assign(cand_ct, -1);
  ws.cand_next.clear();
  ws.freq_next.clear();
  for (int i = 0; i < cand_ct; ++i)
    if (ws.used[i]) {
      ws.remap[i] = static_cast<int>(ws.cand_next.size());
      ws.cand_next.push_back(ws.cand[i]);
      ws.freq_next.push_back(p[i]);
    }
  for (size_t q = 0; q < kept.a.size(); ++q) {
    kept.a[q] = static_cast<uint32_t>(ws.remap[kept.a[q]]);
    kept.b[q] = static_cast<uint32_t>(ws.remap[kept.b[q]]);
  }
  clear_index(ws, ws.cand);
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  normalise(ws.freq);
  set_index(ws, ws.cand);
  pl.start.swap(kept.start);
  pl.a.swap(kept.a);
  pl.b.swap(kept.b);
}

// Keeps the candidates that some person carries with posterior at least
// min_copies copies and, for every genotype, both haplotypes of its most
// probable pair; renumbers cand and freq (ws.remap: old index to new, -1
// for those that went).
void trim_grouped(const Sample& s, const GroupLists& gl, double min_copies, Workspace& ws) {
  const std::vector<double>& p = ws.freq;
  const int cand_ct = static_cast<int>(ws.cand.size());
  ws.used.assign(cand_ct, 0);
  const size_t group_ct = gl.partner.size();
  std::vector<uint32_t> top(group_ct);  // most frequent member of each group
  std::vector<double> q(group_ct);
  for (size_t k = 0; k < group_ct; ++k) {
    uint32_t best = gl.member[gl.member_start[k]];
    double sum = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
      if (p[gl.member[r]] > p[best]) best = gl.member[r];
      sum += p[gl.member[r]];
    }
    top[k] = best;
    q[k] = sum;
  }
  if (gl.free_ct > 0)  // a free person carries 2 p_h copies of h
    for (int i = 0; i < cand_ct; ++i) ws.used[i] = ws.used[i] || 2 * p[i] >= min_copies;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    ws.poll.tick(1 + gl.geno_start[g + 1] - gl.geno_start[g]);
    double best = -1, total = 0;
    uint32_t best_k = 0;
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k) {
      const double w = p[top[k]] * p[top[gl.partner[k]]];
      total += q[k] * q[gl.partner[k]];
      if (w > best) {
        best = w;
        best_k = k;
      }
    }
    if (best < 0) continue;
    ws.used[top[best_k]] = ws.used[top[gl.partner[best_k]]] = 1;
    // copies of member h of K: 2 p_h Q_K' / P
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k) {
      const double per_freq = 2 * q[gl.partner[k]] / total;
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
        if (p[gl.member[r]] * per_freq >= min_copies) ws.used[gl.member[r]] = 1;
    }
  }
  clear_index(ws, ws.cand);
  ws.cand_next.clear();
  ws.freq_next.clear();
  ws.remap.assign(cand_ct, -1);
  for (int i = 0; i < cand_ct; ++i)
    if (ws.used[i]) {
      ws.remap[i] = static_cast<int>(ws.cand_next.size());
      ws.cand_next.push_back(ws.cand[i]);
      ws.freq_next.push_back(p[i]);
    }
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  normalise(ws.freq);
  set_index(ws, ws.cand);
}

// Inserts SNP `snp` (SNPs 0..snp-1 are in, ws.pairs over their genotypes):
// candidates split, pairs extend to the genotypes `s` over SNPs 0..snp
// (genotype g of s extends genotype parent[g]), genotypes whose first call
// this is get all their pairs, unused candidates go.
void insert_snp(const Sample& s, const std::vector<int>& parent, int snp, Workspace& ws) {
  const uint32_t bit = 1u << snp;
  const uint32_t mask = low_mask(snp + 1);
  const double f = allele2_freq(ws.window_counts[snp]);
  PairLists& pl = ws.pairs;
  PairLists& out = ws.scratch_pairs;
  const int geno_ct = static_cast<int>(s.geno.size());
  const int old_ct = static_cast<int>(ws.cand.size());
  clear_index(ws, ws.cand);
  ws.cand_next.resize(2 * static_cast<size_t>(old_ct));
  ws.freq_next.resize(2 * static_cast<size_t>(old_ct));
  for (int i = 0; i < old_ct; ++i) {
    ws.cand_next[2 * i] = ws.cand[i];
    ws.cand_next[2 * i + 1] = ws.cand[i] | bit;
    ws.freq_next[2 * i] = ws.freq[i] * (1 - f);
    ws.freq_next[2 * i + 1] = ws.freq[i] * f;
  }
  set_index(ws, ws.cand_next);
  clear_pairs(geno_ct, out);
  for (int g = 0; g < geno_ct; ++g) {
    ws.poll.tick(1 + (g ? out.a.size() - out.start[g - 1] : 0));
    out.start[g] = static_cast<uint32_t>(out.a.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (sits_out(s, g, m, mask, kMaxInsertionMissing, out)) continue;
    const int pg = parent[g];
    if (pl.free_geno[pg]) {
      genotype_pairs(m.hom1, m.hom2, m.het, m.miss, ws.cand_next, ws.index_of, ws.consistent,
                     out.a, out.b);
      continue;
    }
    const bool one = (m.hom1 & bit) != 0, two = (m.hom2 & bit) != 0, het = (m.het & bit) != 0;
    for (uint32_t q = pl.start[pg]; q < pl.start[pg + 1]; ++q) {
      const uint32_t a0 = 2 * pl.a[q], a1 = a0 + 1, b0 = 2 * pl.b[q], b1 = b0 + 1;
      const bool same = pl.a[q] == pl.b[q];
      auto add = [&](uint32_t x, uint32_t y) {
        out.a.push_back(x);
        out.b.push_back(y);
      };
      if (one) {
        add(a0, b0);
      } else if (two) {
        add(a1, b1);
      } else if (het) {
        add(a0, b1);
        if (!same) add(a1, b0);
      } else {
        add(a0, b0);
        add(a1, b1);
        add(a0, b1);
        if (!same) add(a1, b0);
      }
    }
  }
  out.start[geno_ct] = static_cast<uint32_t>(out.a.size());
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  pl.start.swap(out.start);
  pl.a.swap(out.a);
  pl.b.swap(out.b);
  pl.free_geno.swap(out.free_geno);
  pl.free_ct = out.free_ct;
  // candidates that no pair uses leave (the free people alone would only
  // carry them along)
  ws.used.assign(ws.cand.size(), 0);
  for (size_t q = 0; q < pl.a.size(); ++q) ws.used[pl.a[q]] = ws.used[pl.b[q]] = 1;
  bool all_used = true, any_used = false;
  for (char u : ws.used) {
    all_used = all_used && u;
    any_used = any_used || u;
  }
  if (!all_used && any_used) {
    ws.remap.assign(ws.cand.size(), -1);
    ws.cand_next.clear();
    ws.freq_next.clear();
    clear_index(ws, ws.cand);
    for (size_t i = 0; i < ws.cand.size(); ++i)
      if (ws.used[i]) {
        ws.remap[i] = static_cast<int>(ws.cand_next.size());
        ws.cand_next.push_back(ws.cand[i]);
        ws.freq_next.push_back(ws.freq[i]);
      }
    for (size_t q = 0; q < pl.a.size(); ++q) {
      pl.a[q] = static_cast<uint32_t>(ws.remap[pl.a[q]]);
      pl.b[q] = static_cast<uint32_t>(ws.remap[pl.b[q]]);
    }
    ws.cand.swap(ws.cand_next);
    ws.freq.swap(ws.freq_next);
    set_index(ws, ws.cand);
  }
  normalise(ws.freq);
}

// Adds, for every genotype and every candidate of frequency >= min_freq
// that agrees with its homozygous calls, the partner that completes the
// genotype (at missing SNPs every allele combination when there are at most
// two, else the candidate's own alleles), when the log-likelihood would
// climb with it.  `pl` holds the kept pairs of the genotypes of `s` (the
// last insertion stage): P_g, the probability of genotype g, is their sum.
// A haplotype h absent from the list gains at the rate
// D_h = sum_g n_g (dP_g / dp_h) / P_g = sum_g n_g 2 p_c / P_g over the
// genotypes g it completes with candidate c; the EM map multiplies a small
// p_h by D_h / 2N, so a complement with D_h well below 2N would only shrink
// away.  Those below kComplementGain * 2N are not added: nearly all of the
// complements, and they cost the complement EM most of its time.  New
// candidates share kComplementMass.  Returns false when nothing was new.
bool add_complements(const Sample& s, const PairLists& pl, double min_freq, Workspace& ws) {
  const uint32_t mask = low_mask(s.snp_ct);
  const int old_ct = static_cast<int>(ws.cand.size());
  const double two_n = 2 * s.person_ct;
  std::vector<double>& gain = ws.gain;  // D_h / 2N of candidate old_ct + j
  gain.clear();
  auto add = [&](uint32_t code) {
    if (ws.index_of[code] >= 0) return;
    ws.index_of[code] = static_cast<int>(ws.cand.size());
    ws.cand.push_back(code);
  };
  for (size_t g = 0; g < s.geno.size(); ++g) {
    ws.poll.tick(1 + ws.consistent.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (m.miss == mask) continue;
    double prob = 0;
    if (!pl.free_geno[g]) {
      for (uint32_t q = pl.start[g]; q < pl.start[g + 1]; ++q) {
        const double w = ws.freq[pl.a[q]] * ws.freq[pl.b[q]];
        prob += pl.a[q] != pl.b[q] ? 2 * w : w;
      }
    } else {
      // sat out the insertion: its probability over the old candidates, the
      // sum over ordered compatible pairs, is sum_K Q_K Q_K' over the groups
      // of its consistent candidates by their alleles at its heterozygous
      // SNPs (the missing ones are free): linear in them, where listing the
      // pairs of a genotype with many missing calls is quadratic
      consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                            false);
      if (ws.key_sum.empty()) ws.key_sum.assign(size_t{1} << kMaxSnps, -1.0);
      ws.key_list.clear();
      for (uint32_t i : ws.consistent) {
        if (static_cast<int>(i) >= old_ct) continue;
        const uint32_t key = ws.cand[i] & m.het;
        if (ws.key_sum[key] < 0) {
          ws.key_sum[key] = 0;
          ws.key_list.push_back(key);
        }
        ws.key_sum[key] += ws.freq[i];
      }
      for (uint32_t key : ws.key_list) {
        const double partner = ws.key_sum[m.het & ~key];
        if (partner > 0) prob += ws.key_sum[key] * partner;
      }
      for (uint32_t key : ws.key_list) ws.key_sum[key] = -1.0;
    }
    // with no pair yet every complement is worth a try
    const double per_freq = prob > 0 ? 2 * s.count[g] / prob / two_n
                                     : std::numeric_limits<double>::infinity();
    auto offer = [&](uint32_t code, double p_c) {
      int j = ws.index_of[code];
      if (j < 0) {
        add(code);
        gain.push_back(0);
        j = static_cast<int>(ws.cand.size()) - 1;
      }
      if (j >= old_ct) gain[j - old_ct] += per_freq * p_c;
    };
    const bool all_missing_combos = bit_ct(m.miss) <= 2;
    // the old candidates that agree with the homozygous calls
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                          false);
    for (uint32_t i : ws.consistent) {
      if (static_cast<int>(i) >= old_ct) continue;
      const uint32_t c = ws.cand[i];
      if (ws.freq[i] < min_freq) continue;
      const uint32_t base = m.hom2 | (m.het & ~c);
      if (!all_missing_combos) {
        offer(base | (c & m.miss), ws.freq[i]);
        continue;
      }
      uint32_t sub = m.miss;
      for (;;) {
        offer(base | sub, ws.freq[i]);
        if (sub == 0) break;
        sub = (sub - 1) & m.miss;
      }
    }
  }
  // the complements that gain too little go again
  int kept = old_ct;
  for (size_t j = 0; j < gain.size(); ++j) {
    const uint32_t code = ws.cand[old_ct + j];
    if (gain[j] >= kComplementGain) {
      ws.index_of[code] = kept;
      ws.cand[kept++] = code;
    } else {
      ws.index_of[code] = -1;
    }
  }
  ws.cand.resize(kept);
  // a genotype without a kept pair that none of the old candidates completes
  // (it sat out the insertion) gets one pair of its own: allele 2 at its missing SNPs where
  // that is the common allele, the first haplotype allele 1 at every
  // heterozygous SNP
  uint32_t common2 = 0;
  for (int k = 0; k < s.snp_ct; ++k)
    if (allele2_freq(ws.window_counts[k]) > 0.5) common2 |= 1u << k;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    ws.poll.tick(1 + ws.consistent.size());
    const Masks m = masks_of(s.geno[g], mask);
    if (m.miss == mask) continue;
    if (!pl.free_geno[g] && pl.start[g + 1] > pl.start[g]) continue;  // it has a kept pair
    bool completed = false;
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, ws.cand, ws.index_of, ws.consistent,
                          false);
    for (uint32_t i : ws.consistent) {
      if (static_cast<int>(i) >= old_ct) continue;
      const uint32_t c = ws.cand[i];
      if (ws.index_of[(m.hom2 | (m.het & ~c)) | (c & m.miss)] >= 0) {
        completed = true;
        break;
      }
    }
    if (completed) continue;
    const uint32_t first = m.hom2 | (common2 & m.miss);
    add(first);
    add(first | m.het);
  }
  const int new_ct = static_cast<int>(ws.cand.size()) - old_ct;
  if (new_ct == 0) return false;
  const double share = std::min(1.0 / (2 * s.unit_people()), kComplementMass / new_ct);
  ws.freq.resize(ws.cand.size(), share);
  normalise(ws.freq);
  return true;
}

// ---- starts ------------------------------------------------------------------

void classic_start(const Sample& s, const GroupLists& gl, const std::vector<uint32_t>& cand,
                   const std::vector<int>& index_of, IndexList& consistent,
                   std::vector<double>& out) {
  const int cand_ct = static_cast<int>(cand.size());
  const int geno_ct = static_cast<int>(s.geno.size());
  const uint32_t mask = low_mask(s.snp_ct);
  const double nall = 2 * s.person_ct;
  std::vector<double> seed(cand_ct, 0.0);
  std::vector<char> common(geno_ct, 0);
  for (int g = 0; g < geno_ct; ++g) {
    const Masks m = masks_of(s.geno[g], mask);
    const int k = bit_ct(m.het), mi = bit_ct(m.miss);
    const double weight = s.count[g] / s.copies / std::ldexp(1.0, k + 2 * mi);
    if (weight < kCommonWeight) continue;
    common[g] = 1;
    // each of its 2^k 4^m ordered resolutions adds mg / 2^k / 4^m / nall to
    // both haplotypes: a consistent haplotype is first in 2^m of them and
    // second in 2^m
    const double mass = 2 * s.count[g] / std::ldexp(1.0, k + mi) / nall;
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, cand, index_of, consistent, false);
    for (uint32_t i : consistent) seed[i] += mass;
  }
  std::vector<char> listed(cand_ct);
  int listed_ct = 0;
  for (int i = 0; i < cand_ct; ++i) listed_ct += listed[i] = seed[i] > 0;
  // rare genotypes spread their people over their ordered pairs of listed
  // haplotypes: a listed member h of group K is first in L_K' of them and
  // second in as many
  std::vector<double> listed_in(gl.partner.size());
  for (size_t k = 0; k < gl.partner.size(); ++k) {
    double ct = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) ct += listed[gl.member[r]];
    listed_in[k] = ct;
  }
  for (int g = 0; g < geno_ct; ++g) {
    if (common[g]) continue;
    if (gl.free_geno[g]) {
      if (listed_ct == 0) continue;
      for (int i = 0; i < cand_ct; ++i)
        if (listed[i]) seed[i] += 2 * s.count[g] / listed_ct / nall;
      continue;
    }
    double ordered = 0;
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
      ordered += listed_in[k] * listed_in[gl.partner[k]];
    if (ordered == 0) continue;
    const double w = s.count[g] / ordered / nall;
    for (uint32_t k = gl.geno_start[g]; k < gl.geno_start[g + 1]; ++k)
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
        if (listed[gl.member[r]]) seed[gl.member[r]] += 2 * w * listed_in[gl.partner[k]];
  }
  // each genotype's people to its ordered pairs tied with the largest seed
  // product; a haplotype first in t of them is second in t as well
  out.assign(cand_ct, 0.0);
  auto tied = [](double best, double prod) { return !((best - prod) / best > kTieTolerance); };
  double seed_max = 0;
  for (double v : seed) seed_max = std::max(seed_max, v);
  std::vector<double> group_max(gl.partner.size());
  for (size_t k = 0; k < gl.partner.size(); ++k) {
    double mx = 0;
    for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
      mx = std::max(mx, seed[gl.member[r]]);
    group_max[k] = mx;
  }
  std::vector<double> firsts(cand_ct, 0.0);
  for (int g = 0; g < geno_ct; ++g) {
    if (gl.free_geno[g]) {
      int top = 0;
      for (int i = 0; i < cand_ct; ++i) top += tied(seed_max * seed_max, seed[i] * seed_max);
      for (int i = 0; i < cand_ct; ++i)
        if (tied(seed_max * seed_max, seed[i] * seed_max)) out[i] += 2 * s.count[g] / top;
      continue;
    }
    const uint32_t k0 = gl.geno_start[g], k1 = gl.geno_start[g + 1];
    double best = 0;
    for (uint32_t k = k0; k < k1; ++k) best = std::max(best, group_max[k] * group_max[gl.partner[k]]);
    double ordered = 0;
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t pk = gl.partner[k];
      if (!tied(best, group_max[k] * group_max[pk])) continue;
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
        const uint32_t a = gl.member[r];
        if (!tied(best, seed[a] * group_max[pk])) continue;
        double t = 0;
        for (uint32_t q = gl.member_start[pk]; q < gl.member_start[pk + 1]; ++q)
          t += tied(best, seed[a] * seed[gl.member[q]]);
        firsts[a] += t;
        ordered += t;
      }
    }
    for (uint32_t k = k0; k < k1; ++k)
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r) {
        const uint32_t a = gl.member[r];
        if (firsts[a] > 0) {
          out[a] += 2 * s.count[g] * firsts[a] / ordered;
          firsts[a] = 0;
        }
      }
  }
  int unseeded = 0;
  for (double v : out) unseeded += v == 0;
  for (double& v : out) v = v == 0 ? kStartShare / unseeded : kStartFactor * v / nall;
  normalise(out);
}

void dirichlet_start(Xoshiro256& rng, int cand_ct, std::vector<double>& out) {
  out.resize(cand_ct);
  for (int i = 0; i < cand_ct; ++i) out[i] = -std::log(rng.open01());
  normalise(out);
}

}  // namespace

Workspace::Workspace() : index_of(size_t{1} << kMaxSnps, -1) {}

void all_pairs(const Sample& s, uint32_t snp_mask, int max_missing,
               const std::vector<uint32_t>& cand, const std::vector<int>& index_of,
               IndexList& consistent, PairLists& out, Poller* poll) {
  const int geno_ct = static_cast<int>(s.geno.size());
  clear_pairs(geno_ct, out);
  for (int g = 0; g < geno_ct; ++g) {
    if (poll) poll->tick(1 + consistent.size() + (g ? out.a.size() - out.start[g - 1] : 0));
    out.start[g] = static_cast<uint32_t>(out.a.size());
    const Masks m = masks_of(s.geno[g], snp_mask);
    if (sits_out(s, g, m, snp_mask, max_missing, out)) continue;
    genotype_pairs(m.hom1, m.hom2, m.het, m.miss, cand, index_of, consistent, out.a, out.b);
  }
  out.start[geno_ct] = static_cast<uint32_t>(out.a.size());
}

namespace {

// The genotypes of `full` over its first snp_ct SNPs, distinct ones in
// canonical order (genotype_less); parent[g] is the genotype of `prev` (the
// genotypes over one SNP fewer, also in canonical order) that genotype g
// extends.  Stage samples list no people (of_person stays empty): what a
// stage needs is a function of the distinct genotypes of its columns, so
// that the people's order cannot change it and a scan may reuse it.
void prefix_sample(const Sample& full, int snp_ct, const Sample* prev, Workspace& ws,
                   Sample& out, std::vector<int>& parent) {
  const uint32_t mask = low_mask(snp_ct);
  const int full_ct = static_cast<int>(full.geno.size());
  out.snp_ct = snp_ct;
  out.of_person.clear();
  out.person_ct = full.person_ct;
  out.copies = full.copies;
  // the full genotypes by their prefix, then runs of one prefix merged
  std::vector<Genotype>& key = ws.prefix_key;
  key.resize(full_ct);
  std::vector<int>& order = ws.prefix_order;
  order.resize(full_ct);
  for (int g = 0; g < full_ct; ++g) {
    const Genotype& x = full.geno[g];
    key[g].hom1 = x.hom1 & mask;
    key[g].hom2 = x.hom2 & mask;
    key[g].het = x.het & mask;
    order[g] = g;
  }
  ws.poll.tick(static_cast<uint64_t>(full_ct) * 8);
  std::sort(order.begin(), order.end(),
            [&](int x, int y) { return genotype_less(key[x], key[y]); });
  out.geno.clear();
  out.count.clear();
  for (int r = 0; r < full_ct; ++r) {
    const Genotype& k = key[order[r]];
    if (out.geno.empty() || genotype_less(out.geno.back(), k)) {
      out.geno.push_back(k);
      out.count.push_back(0);
    }
    out.count.back() += full.count[order[r]];
  }
  parent.assign(out.geno.size(), 0);
  if (!prev) return;
  const uint32_t prev_mask = low_mask(snp_ct - 1);
  for (size_t g = 0; g < out.geno.size(); ++g) {
    Genotype up;
    up.hom1 = out.geno[g].hom1 & prev_mask;
    up.hom2 = out.geno[g].hom2 & prev_mask;
    up.het = out.geno[g].het & prev_mask;
    const auto at = std::lower_bound(prev->geno.begin(), prev->geno.end(), up, genotype_less);
    parent[g] = static_cast<int>(at - prev->geno.begin());
  }
}

}  // namespace

void decode(const CodeMatrix& mat, const int* cols, int snp_ct, Workspace& ws, Sample& out) {
  const int n = mat.person_ct;
  out.snp_ct = snp_ct;
  out.geno.clear();
  out.count.clear();
  out.of_person.assign(n, 0);
  out.person_ct = n;
  size_t cap = 16;
  while (cap < 2 * static_cast<size_t>(n)) cap <<= 1;
  const uint64_t empty = ~uint64_t{0};
  ws.key_slot.assign(cap, empty);
  ws.key_geno.resize(cap);
  int shift = 64;
  for (size_t c = cap; c > 1; c >>= 1) --shift;
  for (int i = 0; i < n; ++i) {
    if ((i & 4095) == 0) ws.poll.tick(4096);
    uint64_t key = 0;
    for (int k = 0; k < snp_ct; ++k) {
      const int v = mat.code[i + static_cast<size_t>(cols[k]) * n];
      key |= static_cast<uint64_t>(v) << (2 * k);
    }
    size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    for (;;) {
      if (ws.key_slot[slot] == empty) {
        ws.key_slot[slot] = key;
        ws.key_geno[slot] = static_cast<int>(out.geno.size());
        Genotype gt;
        for (int k = 0; k < snp_ct; ++k) {
          const unsigned v = (key >> (2 * k)) & 3u;
          if (v == 1) gt.hom1 |= 1u << k;
          if (v == 2) gt.hom2 |= 1u << k;
          if (v == 3) gt.het |= 1u << k;
        }
        out.geno.push_back(gt);
        out.count.push_back(0);
        break;
      }
      if (ws.key_slot[slot] == key) break;
      slot = (slot + 1) & (cap - 1);
    }
    const int g = ws.key_geno[slot];
    out.of_person[i] = g;
    out.count[g] += 1;
  }
  // canonical order: the fit sees the distinct genotypes and their counts
  // in an order that no reordering of the people changes
  const int geno_ct = static_cast<int>(out.geno.size());
  std::vector<int>& order = ws.prefix_order;
  order.resize(geno_ct);
  for (int g = 0; g < geno_ct; ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](int x, int y) { return genotype_less(out.geno[x], out.geno[y]); });
  std::vector<int>& rank = ws.remap;
  rank.assign(geno_ct, 0);
  std::vector<Genotype> geno(geno_ct);
  std::vector<double> count(geno_ct);
  for (int r = 0; r < geno_ct; ++r) {
    rank[order[r]] = r;
    geno[r] = out.geno[order[r]];
    count[r] = out.count[order[r]];
  }
  out.geno.swap(geno);
  out.count.swap(count);
  for (int i = 0; i < n; ++i) out.of_person[i] = rank[out.of_person[i]];
  out.copies = repeat_factor(out.count);
}

double repeat_factor(const std::vector<double>& count) {
  int64_t g = 0;
  for (double c : count) g = std::gcd(g, static_cast<int64_t>(c));
  return g > 0 ? static_cast<double>(g) : 1.0;
}

double single_snp_loglik(const std::vector<SnpCounts>& snps) {
  double total = 0;
  for (const SnpCounts& c : snps) {
    const double called = c.hom1 + c.hom2 + c.het;
    if (called == 0) continue;
    const double f = (2 * c.hom2 + c.het) / (2 * called);
    if (c.hom1 > 0) total += 2 * c.hom1 * std::log(1 - f);
    if (c.hom2 > 0) total += 2 * c.hom2 * std::log(f);
    if (c.het > 0) total += c.het * std::log(2 * f * (1 - f));
  }
  return total;
}

namespace {

SnpCounts snp_counts(const Sample& s, int snp) {
  const uint32_t bit = 1u << snp;
  SnpCounts c;
  for (size_t g = 0; g < s.geno.size(); ++g) {
    if (s.geno[g].hom1 & bit) c.hom1 += s.count[g];
    if (s.geno[g].hom2 & bit) c.hom2 += s.count[g];
    if (s.geno[g].het & bit) c.het += s.count[g];
  }
  return c;
}

// The calls at every column of m (people counted as the distinct genotypes
// of a window would count them, so the sums are the same).
void count_columns(const CodeMatrix& m, std::vector<SnpCounts>& out) {
  out.assign(m.snp_ct, SnpCounts());
  for (int c = 0; c < m.snp_ct; ++c) {
    const int* col = m.code + static_cast<size_t>(c) * m.person_ct;
    double n[4] = {0, 0, 0, 0};
    for (int i = 0; i < m.person_ct; ++i) n[col[i]] += 1;
    out[c].hom1 = n[1];
    out[c].hom2 = n[2];
    out[c].het = n[3];
  }
}

}  // namespace

namespace {

// Drops the candidates that no genotype with a call admits, and renumbers
// cand, freq and the groups.  Only people without a call carry such a
// candidate (the insertion keeps some while everybody sits it out, and
// trim_grouped keeps those free people carry): its maximum-likelihood
// frequency is 0 whenever somebody has a call, and a fit's candidates must
// be haplotypes of the model, which every_candidate lists.
void drop_unadmitted(const Sample& s, Workspace& ws) {
  GroupLists& gl = ws.groups;
  if (!(gl.free_ct < s.person_ct)) return;  // nobody has a call: every haplotype is alike
  const int cand_ct = static_cast<int>(ws.cand.size());
  ws.used.assign(cand_ct, 0);
  for (uint32_t h : gl.member) ws.used[h] = 1;
  if (std::find(ws.used.begin(), ws.used.end(), 0) == ws.used.end()) return;
  clear_index(ws, ws.cand);
  ws.cand_next.clear();
  ws.freq_next.clear();
  ws.remap.assign(cand_ct, -1);
  for (int i = 0; i < cand_ct; ++i)
    if (ws.used[i]) {
      ws.remap[i] = static_cast<int>(ws.cand_next.size());
      ws.cand_next.push_back(ws.cand[i]);
      ws.freq_next.push_back(ws.freq[i]);
    }
  ws.cand.swap(ws.cand_next);
  ws.freq.swap(ws.freq_next);
  double sum = 0;
  for (double v : ws.freq) sum += v;
  if (sum > 0) {
    normalise(ws.freq);
  } else {
    ws.freq.assign(ws.cand.size(), 1.0 / static_cast<double>(ws.cand.size()));
  }
  set_index(ws, ws.cand);
  restrict_groups(s, low_mask(s.snp_ct), ws.cand, ws.remap, gl, ws.group_renum, ws.group_stays);
}

// The candidate search by insertion and complements, then the final EM from
// opt.n_starts starts on its candidates (the design note at the top).
void search_fit(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source, const int* cols) {
  const int L = s.snp_ct;
  fit.snp_ct = L;
  fit.starts.clear();
  fit.start_code.clear();
  const EmLimits stage{std::max(opt.tol, kStageTol), kStageFreqTol,
                       std::min(opt.max_iter, kStageMaxIter)};
  // the stages still valid: those of the leading columns this window shares
  // with the last window of the same source
  int reuse = 0;
  if (source && cols && ws.stage_source == source->code) {
    const int cached = static_cast<int>(ws.stage_cols.size());
    while (reuse < L && reuse < cached && ws.stage_cols[reuse] == cols[reuse]) ++reuse;
  } else {
    ws.stage_cols.clear();
  }
  ws.stage_source = source && cols ? source->code : nullptr;
  ws.stage_cols.resize(reuse);
  if (ws.stages.size() < static_cast<size_t>(L)) ws.stages.resize(L);
  clear_index(ws, ws.cand);
  if (reuse > 0) {
    const Stage& st = ws.stages[reuse - 1];
    ws.cand = st.cand;
    ws.freq = st.freq;
    set_index(ws, ws.cand);
  }
  for (int k = reuse + 1; k <= L; ++k) {
    // stage k: SNPs 0..k-1, on the genotypes over those SNPs
    Stage& st = ws.stages[k - 1];
    prefix_sample(s, k, k > 1 ? &ws.stages[k - 2].sample : nullptr, ws, st.sample, st.parent);
    if (k == 1) {
      ws.cand.assign({0u, 1u});
      const double f0 = allele2_freq(ws.window_counts[0]);
      ws.freq.assign({1 - f0, f0});
      set_index(ws, ws.cand);
      all_pairs(st.sample, 1u, kMaxInsertionMissing, ws.cand, ws.index_of, ws.consistent,
                ws.pairs, &ws.poll);
    } else {
      if (k == reuse + 1) ws.pairs = ws.stages[k - 2].pairs;
      insert_snp(st.sample, st.parent, k - 1, ws);
    }
    squarem_pairs(st.sample, ws.pairs, ws.freq, stage, false, opt, ws);
    trim(st.sample, 0.0, ws);
    st.cand = ws.cand;
    st.freq = ws.freq;
    st.pairs = ws.pairs;
    if (ws.stage_source) ws.stage_cols.push_back(cols[k - 1]);
  }
  const EmLimits round_lim{std::max(opt.tol, kRoundTol), kRoundFreqTol,
                           std::min(opt.max_iter, kRoundMaxIter)};
  if (reuse == L) ws.pairs = ws.stages[L - 1].pairs;  // the same columns as the window before
  bool grouped = false;  // ws.groups holds the lists of the candidates
  for (int round = 0; round < kComplementRounds; ++round) {
    if (!add_complements(ws.stages[L - 1].sample, ws.pairs, kComplementShare / (2 * s.unit_people()), ws))
      break;
    build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
    squarem_groups(s, ws.groups, ws.freq, round_lim, false, opt, ws);
    trim_grouped(s, ws.groups, kKeepCopies, ws);
    restrict_groups(s, low_mask(L), ws.cand, ws.remap, ws.groups, ws.group_renum, ws.group_stays);
    grouped = true;
  }
  if (!grouped) build_groups(s, low_mask(L), ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  drop_unadmitted(s, ws);
  const int cand_ct = static_cast<int>(ws.cand.size());
  const EmLimits final_lim{opt.tol, kFreqTolerance, opt.max_iter};
  Xoshiro256 rng(opt.seed, opt.window);
  fit.best_start = 0;
  for (int st = 0; st < opt.n_starts; ++st) {
    if (st == 0)
      classic_start(s, ws.groups, ws.cand, ws.index_of, ws.consistent, ws.x);
    else
      dirichlet_start(rng, cand_ct, ws.x);
    std::vector<double> start_copy;
    if (opt.keep_trace) start_copy = ws.x;
    StartRun run = squarem_groups(s, ws.groups, ws.x, final_lim, opt.keep_trace, opt, ws);
    run.start.swap(start_copy);
    if (st == 0 || run.loglik > fit.starts[fit.best_start].loglik) {
      fit.best_start = st;
      ws.best = ws.x;
    }
    fit.starts.push_back(std::move(run));
  }
  clear_index(ws, ws.cand);
  fit.code = ws.cand;
  fit.freq = ws.best;
  fit.loglik = fit.starts[fit.best_start].loglik;
  ws.cand.clear();
}

// Unordered compatible pairs over every haplotype, summed over the distinct
// genotypes with a call: 2^h 4^m ordered pairs for h heterozygous and m
// missing calls, and the 2^m pairs of a haplotype with itself when h = 0.
double every_pair_count(const Sample& s) {
  const uint32_t mask = low_mask(s.snp_ct);
  double total = 0;
  for (const Genotype& g : s.geno) {
    const Masks m = masks_of(g, mask);
    if (m.miss == mask) continue;
    const int h = bit_ct(m.het), mi = bit_ct(m.miss);
    total += (std::ldexp(1.0, h + 2 * mi) + (h == 0 ? std::ldexp(1.0, mi) : 0.0)) / 2;
  }
  return total;
}

// Every haplotype that some genotype with a call admits (those agreeing
// with its homozygous calls: each has a partner), by increasing code.
void every_candidate(const Sample& s, Workspace& ws, std::vector<uint32_t>& out) {
  const uint32_t mask = low_mask(s.snp_ct);
  out.clear();
  for (const Genotype& g : s.geno) {
    const Masks m = masks_of(g, mask);
    if (m.miss == mask) continue;
    const uint32_t open = m.het | m.miss;
    ws.poll.tick(size_t{1} << bit_ct(open));
    uint32_t sub = open;
    for (;;) {
      const uint32_t code = m.hom2 | sub;
      if (ws.index_of[code] < 0) {
        ws.index_of[code] = 0;
        out.push_back(code);
      }
      if (sub == 0) break;
      sub = (sub - 1) & open;
    }
  }
  for (uint32_t c : out) ws.index_of[c] = -1;
  std::sort(out.begin(), out.end());
}

// The EM over every compatible pair: from each start the final EM on every
// candidate, then the candidates that nobody carries with kKeepCopies
// posterior copies go (each genotype's most probable pair stays: the EM
// only drives them towards 0, and the model's size should not depend on how
// far it got), and the EM polishes on the rest.  Each start keeps its own
// candidates; the best start's are the fit's.
void fit_every_pair(const Sample& s, const Options& opt, Workspace& ws, Fit& fit) {
  const int L = s.snp_ct;
  const uint32_t mask = low_mask(L);
  // the first start is the candidate search's answer, with a little mass
  // on every other haplotype: the EM on every pair never goes below it, and
  // it is where the EM over tens of thousands of haplotypes, which crawls
  // near its peak, starts closest to it
  Options one = opt;
  one.n_starts = 1;
  one.keep_trace = false;
  Fit searched;
  search_fit(s, one, ws, searched, nullptr, nullptr);
  fit.snp_ct = L;
  fit.starts.clear();
  std::vector<uint32_t> every;
  every_candidate(s, ws, every);
  const int every_ct = static_cast<int>(every.size());
  ws.cand = every;
  set_index(ws, ws.cand);
  build_groups(s, mask, ws.cand, ws.index_of, ws.consistent, ws.groups, &ws.poll);
  const GroupLists every_groups = ws.groups;
  const EmLimits final_lim{opt.tol, kFreqTolerance, opt.max_iter};
  const EmLimits loose{std::max(opt.tol, kRoundTol), kRoundFreqTol,
                       std::min(opt.max_iter, kRoundMaxIter)};
  // every window draws as a single fit with the seed does: a scan that asks
  // for one start passes one seed for all its windows, and each window still
  // equals a single fit
  Xoshiro256 rng(opt.seed, 1);
  // the starts added beyond the user's n_starts draw from a stream of their
  // own that no seed moves: one or two starts stay deterministic
  Xoshiro256 added_rng(kAddedStartSeed, 1);
  std::vector<uint32_t> best_cand;
  fit.start_freq.clear();
  fit.start_code.clear();
  if (opt.keep_trace) fit.start_code = every;
  fit.best_start = 0;
  // the likelihood over every haplotype has many local maxima on small
  // samples: a few starts find different ones
  const int start_ct = std::max(
      opt.n_starts, s.unit_people() <= kManyStartsPeople ? kEveryPairStartsSmall : kEveryPairStarts);
  for (int st = 0; st < start_ct; ++st) {
    if (st > 0) {
      clear_index(ws, ws.cand);
      ws.cand = every;
      set_index(ws, ws.cand);
      ws.groups = every_groups;
    }
    if (st == 0) {
      ws.freq.assign(every_ct, kSearchedShare / every_ct);
      for (size_t i = 0; i < searched.code.size(); ++i) {
        const int at = ws.index_of[searched.code[i]];
        // the search keeps only haplotypes some genotype admits (drop_unadmitted)
        if (at < 0) throw EngineError("the candidate search returned a haplotype that no genotype admits");
        ws.freq[at] += (1 - kSearchedShare) * searched.freq[i];
      }
      normalise(ws.freq);
    } else if (st == 1) {
      classic_start(s, ws.groups, ws.cand, ws.index_of, ws.consistent, ws.freq);
    } else {
      dirichlet_start(st < opt.n_starts ? rng : added_rng, every_ct, ws.freq);
    }
    if (opt.keep_trace) fit.start_freq.push_back(ws.freq);
    StartRun run = squarem_groups(s, ws.groups, ws.freq, loose, opt.keep_trace, opt, ws);
    if (run.loglik > -std::numeric_limits<double>::infinity() && run.iterations < opt.max_iter) {
      trim_grouped(s, ws.groups, kKeepCopies, ws);
      restrict_groups(s, mask, ws.cand, ws.remap, ws.groups, ws.group_renum, ws.group_stays);
      // max_iter bounds both EM runs of the start together
      const EmLimits polish_lim{final_lim.tol, final_lim.freq_tol, opt.max_iter - run.iterations};
      const StartRun polish =
          squarem_groups(s, ws.groups, ws.freq, polish_lim, opt.keep_trace, opt, ws);
      run.trace.insert(run.trace.end(), polish.trace.begin(), polish.trace.end());
      run.loglik = polish.loglik;
      run.iterations += polish.iterations;
      run.converged = polish.converged;
    } else {
      run.converged = false;  // stopped at the loose stop or without an explained genotype
    }
    // a later start must be higher beyond rounding: on a ridge of equal
    // likelihood (a genotype no other person resolves) the first start's
    // point stays
    const double best_ll = st == 0 ? 0 : fit.starts[fit.best_start].loglik;
    if (st == 0 || run.loglik > best_ll + 1e-10 * std::fabs(best_ll)) {
      fit.best_start = st;
      ws.best = ws.freq;
      best_cand = ws.cand;
    }
    fit.starts.push_back(std::move(run));
  }
  clear_index(ws, ws.cand);
  ws.cand.clear();
  fit.code = best_cand;
  fit.freq = ws.best;
  fit.loglik = fit.starts[fit.best_start].loglik;
  for (size_t st = 0; st < fit.start_freq.size(); ++st) fit.starts[st].start.swap(fit.start_freq[st]);
}

}  // namespace

void fit_window(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source, const int* cols) {
  const int L = s.snp_ct;
  ws.poll.interrupted = opt.interrupted;
  ws.window_counts.resize(L);
  if (source && cols) {
    if (ws.counts_source != source->code) {
      count_columns(*source, ws.column_counts);
      ws.counts_source = source->code;
    }
    for (int k = 0; k < L; ++k) ws.window_counts[k] = ws.column_counts[cols[k]];
  } else {
    for (int k = 0; k < L; ++k) ws.window_counts[k] = snp_counts(s, k);
  }
  const double pair_ct = every_pair_count(s);
  if (pair_ct > 0 && pair_ct <= kPairBudget && s.unit_people() <= kEveryPairPeople) {
    // the stages this fit skips no longer match the columns they were made on
    ws.stage_cols.clear();
    ws.stage_source = nullptr;
    fit_every_pair(s, opt, ws, fit);
    return;
  }
  search_fit(s, opt, ws, fit, source, cols);
}

}  // namespace korvessa::fullem
