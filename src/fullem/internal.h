// Korvessa fullem: what the engine's files share (not part of the engine's
// interface, fullem.h).  The engine's files, one phase each:
//   sample.cpp       decoding a window into distinct genotypes
//   pairs.cpp        compatible pairs and grouped lists of the genotypes
//   em.cpp           the EM maps and their acceleration
//   insertion.cpp    candidates by progressive insertion, and trimming
//   complements.cpp  the complements that rare genotypes need
//   starts.cpp       the classic and random starts
//   phase_search.cpp the phase search's starts on small samples
//   search.cpp       the driver: the candidate search, the fit over every
//                    pair, one window
#ifndef KORVESSA_FULLEM_INTERNAL_H
#define KORVESSA_FULLEM_INTERNAL_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "fullem/fullem.h"
#include "util/rng.h"
#include "util/start.h"

namespace korvessa::fullem {

constexpr double kTrimPosterior = 1e-9;  // pairs below this posterior are dropped
// ... and this one in samples of more than kTrimLargePeople people, where
// the stages' frequencies are precise enough that a pair this improbable
// on a prefix stays so: at 50,000 to 500,000 people x 16 SNPs with
// genotyping errors the log-likelihood came out 0.8-1.2 units higher, and
// half the stage pairs went (at 2,000-5,000 people the answer moved by up
// to 100 units either way, so small samples keep the lower one)
constexpr double kTrimPosteriorLarge = 1e-6;
constexpr double kTrimLargePeople = 20000;
// genotypes with more missing calls take part in the insertion through
// grouped lists (their pairs would multiply by up to four per missing SNP)
constexpr int kMaxInsertionMissing = 3;
constexpr int kIdleCandidates = 256;     // candidates kept while everybody sits out
// posterior copies per person by which a genotype scored through groups
// keeps a candidate at an insertion stage
constexpr double kStageKeepCopies = 1e-3;
constexpr double kStageTol = 1e-7;       // relative log-likelihood change, insertion stages
constexpr double kStageFreqTol = 1e-6;   // frequency move, insertion stages
constexpr int kStageMaxIter = 400;
constexpr double kCommonWeight = 0.001;  // people per resolution of a common genotype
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
// the most complements one round adds: those of the largest gain
constexpr int kMaxComplements = 4096;
constexpr double kSearchedShare = 1e-4;
// fewest starts of a fit on every compatible pair: on 60 people x 8 SNPs
// with 15% missing calls 20 starts still moved with the SNP order by up to
// 0.14 units, 50 by 0.01
constexpr int kEveryPairStarts = 20;
constexpr int kEveryPairStartsSmall = 50;  // up to kManyStartsPeople people
constexpr double kManyStartsPeople = 200;
// the stream of the starts added beyond the user's n_starts
constexpr uint64_t kAddedStartSeed = 0x6b76;

using genotable::bit_ct;
using genotable::low_mask;
// 2^n as a count, for n that may pass 63
inline double pow2(int n) { return std::ldexp(1.0, n); }

// ---- random starts -----------------------------------------------------------

// splitmix64: the next output of the stream at state s
inline uint64_t splitmix64(uint64_t& s) {
  const uint64_t z = mix64(s);
  s += 0x9E3779B97F4A7C15ull;
  return z;
}

struct Xoshiro256 {
  uint64_t s[4];
  // stream 1 of (seed, window) is the first; others are as far apart
  Xoshiro256(uint64_t seed, uint64_t window, uint64_t stream = 1) {
    uint64_t sm = seed ^ (window * 0xD1B54A32D192ED03ull) ^ ((stream - 1) * 0xA0761D6478BD642Full);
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

inline void normalise(std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v;
  for (double& v : x) v /= sum;
}

// ---- one genotype's masks --------------------------------------------------------

// A genotype over the SNPs of snp_mask: every SNP of the mask without a
// call is missing.
using Masks = Genotype;
inline Masks masks_of(const Genotype& g, Code snp_mask) {
  Masks m = genotable::restrict_to(g, snp_mask);
  m.miss = snp_mask & ~(m.hom1 | m.hom2 | m.het);
  return m;
}

// ---- pairs (pairs.cpp) ----------------------------------------------------------

// Candidates that agree with a genotype's homozygous calls into
// `consistent`, in increasing index order when `sorted`.
void consistent_candidates(Code hom2, Code het, Code miss, Code hom1,
                           const std::vector<Code>& cand, const CodeIndex& index_of,
                           IndexList& consistent, bool sorted);

// Compatible unordered pairs of one genotype (masks over the current SNPs,
// `miss` the missing ones, not all) among the candidates, appended to out;
// a haploid genotype's compatible haplotypes h as (h, h).
void genotype_pairs(Code hom1, Code hom2, Code het, Code miss,
                    const std::vector<Code>& cand, const CodeIndex& index_of,
                    IndexList& consistent, std::vector<uint32_t>& out_a,
                    std::vector<uint32_t>& out_b, bool haploid = false);

// Empties `out` for geno_ct genotypes, none of them free.
void clear_pairs(int geno_ct, PairLists& out);

// A genotype whose calls within `mask` are all missing is marked free in
// `out`, one with more than max_missing missing calls kListedElsewhere (the
// stage's grouped lists score it); neither gets pairs.
bool sits_out(const Sample& s, int g, const Masks& m, Code mask, int max_missing,
              PairLists& out);

// ---- EM (em.cpp) ------------------------------------------------------------------

struct EmLimits {
  double tol;
  double freq_tol;
  int max_iter;
};

// SQUAREM from x over the kept pairs, or over grouped lists; x ends at the
// last accepted point.
StartRun squarem_pairs(const Sample& s, const PairLists& pl, std::vector<double>& x,
                       const EmLimits& lim, bool keep_trace, const Options& opt, Workspace& ws);
StartRun squarem_groups(const Sample& s, const GroupLists& gl, std::vector<double>& x,
                        const EmLimits& lim, bool keep_trace, const Options& opt, Workspace& ws);
// ... and over an insertion stage's pairs together with the grouped lists
// of its genotypes with many missing calls (gl lists no other genotype).
StartRun squarem_stage(const Sample& s, const PairLists& pl, const GroupLists& gl,
                       std::vector<double>& x, const EmLimits& lim, const Options& opt,
                       Workspace& ws);

// ---- insertion (insertion.cpp) ------------------------------------------------------

// Frequency of allele 2 at a SNP, kept off 0 and 1.
double allele2_freq(const SnpCounts& c);
// index_of over cand set, and cleared again
void set_index(Workspace& ws, const std::vector<Code>& cand);
void clear_index(Workspace& ws, const std::vector<Code>& cand);
// The candidates marked in ws.used, renumbered (insertion.cpp).
void gather_used(Workspace& ws);
// Trims the kept pairs after an insertion stage's EM (insertion.cpp), and
// keeps what the genotypes of `grouped` (the stage's grouped lists) carry.
void trim(const Sample& s, double min_freq, Workspace& ws, const GroupLists* grouped = nullptr);
// Keeps the candidates some person carries with min_copies posterior copies.
void trim_grouped(const Sample& s, const GroupLists& gl, double min_copies, Workspace& ws);
// Marks in ws.used the candidates that trim_grouped keeps for the
// genotypes of gl (ws.used sized to the candidates).
void mark_grouped(const Sample& s, const GroupLists& gl, double min_copies, Workspace& ws);
// An insertion stage's grouped lists (ws.stage_groups) for the genotypes
// that ws.pairs leaves to them; false, and nothing built, when there are none.
bool build_stage_groups(const Sample& s, Workspace& ws);
// Inserts SNP `snp` into the candidates and the kept pairs.
void insert_snp(const Sample& s, const std::vector<int>& parent, int snp, Workspace& ws);
// The genotypes of `full` over its first snp_ct SNPs (a stage's sample).
void prefix_sample(const Sample& full, int snp_ct, const Sample* prev, Workspace& ws,
                   Sample& out, std::vector<int>& parent);

// ---- complements (complements.cpp) ----------------------------------------------------

bool add_complements(const Sample& s, const PairLists& pl, double min_freq, Workspace& ws);
void drop_unadmitted(const Sample& s, Workspace& ws);

// ---- starts (starts.cpp) -------------------------------------------------------------

void classic_start(const Sample& s, const GroupLists& gl, const std::vector<Code>& cand,
                   const CodeIndex& index_of, IndexList& consistent,
                   std::vector<double>& out);
void dirichlet_start(Xoshiro256& rng, int cand_ct, std::vector<double>& out);

// ---- phase search (phase_search.cpp) ----------------------------------------------

// Each distinct genotype's pairs that the search tries, from setup's grouped lists.
void build_phase_pairs(const Sample& s, const EveryPairSetup& setup, PhasePairs& out);
// Chains that the pairs' work allows (0 without pairs): chain 0 the
// parsimony start, the others annealed.
int phase_chain_count(const PhasePairs& pp);
// The pairs of the genotypes that have a choice (two pairs or more): what
// the search can move.
double phase_open_pairs(const PhasePairs& pp);
// The phase assignment that chain `chain` reaches, from the stream (seed,
// chain): the pair pick[i] (an index into pp.a) of each genotype i of pp,
// and n, the copies of each of the cand_ct candidates.
void phase_chain(const PhasePairs& pp, int cand_ct, uint64_t seed, int chain, std::vector<int>& n,
                 std::vector<int>& pick, Poller& poll);
// Greedy sweeps from (n, pick): each genotype to its best pair, ties at
// random, until a sweep changes nothing.
void phase_greedy(const PhasePairs& pp, std::vector<int>& n, std::vector<int>& pick,
                  Xoshiro256& rng, Poller& poll);
// The gain of the complete-data log-likelihood when genotype g (its own
// pair removed from n) takes pair q.
double phase_pair_gain(const PhasePairs& pp, const std::vector<int>& n, int g, uint32_t q);

// ---- the pool of maxima (phase_pool.cpp) -----------------------------------------

// The phase search's best maxima that the fit's final EM starts from; the
// others within kTieWidth of the best are reported as ties.
constexpr int kPhaseStarts = 3;
// The phase search on the sample's genotypes with their counts: the
// chains, each polished by EM, fill a pool of the best distinct maxima,
// which crossings and kicks then improve; `out` gets the best maxima
// found, the best first: at least kPhaseStarts, and all within kTieWidth
// of the best.  ws.index_of must be set for setup.every.
void phase_pool_search(const Sample& s, const EveryPairSetup& setup, const Options& opt,
                       Workspace& ws, std::vector<PhaseMaximum>& out);

// ---- sample (sample.cpp) --------------------------------------------------------------

// The calls at one SNP of a window's distinct genotypes.
SnpCounts snp_counts(const Sample& s, int snp);
// The calls at every column of m.
void count_columns(const CodeMatrix& m, std::vector<SnpCounts>& out);

}  // namespace korvessa::fullem

#endif
