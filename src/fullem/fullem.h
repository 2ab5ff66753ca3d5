// Korvessa fullem: maximum-likelihood haplotype frequencies of unrelated
// people, every person explained, several starts, accelerated EM.
//
// A plain C++ engine with no shared working state: every table of a fit
// lives in a Workspace owned by the caller, so fits may run one after the
// other on many windows (a scan reuses one Workspace) and nothing is kept
// between calls.  The engine makes no R API calls; interrupts are polled
// through a callback the entry passes.
//
// Model: Hardy-Weinberg pairs of haplotypes.  The probability of a genotype
// is the sum over its compatible ordered pairs (a, b) of p_a p_b (both
// orders of two different haplotypes, an equal pair once), a missing call
// admitting either allele; the log-likelihood is the sum over people of the
// log of that probability (no combinatorial factor).  The engine keeps each
// genotype's compatible pairs unordered, a != b weighing 2 p_a p_b.  A
// haploid person (one X, a male) is one haplotype: his genotype's
// probability is the sum of p_h over its compatible haplotypes h, which the
// lists hold as pairs (h, h), and he carries one copy.
//
// Haplotype code: bit i is the allele at SNP i of the window (clear =
// allele 1, set = allele 2), read through util/haplo.h.
#ifndef KORVESSA_FULLEM_FULLEM_H
#define KORVESSA_FULLEM_FULLEM_H

#include <cstdint>
#include <string>
#include <vector>

#include "genotable/genotable.h"
#include "util/base.h"
#include "util/rng.h"

namespace korvessa::fullem {

// SNPs of a window: as many as the genotype table's masks hold
constexpr int kMaxSnps = genotable::kMaxSnps;
// A window whose distinct genotypes' compatible pairs over every haplotype
// come to at most this many is fitted on every haplotype they admit, with
// the phase search (whose work grows with these pairs) ...
constexpr double kPairBudget = 8e6;
// ... and at most this many people (a sample taken k times counts once):
// in larger samples the candidate search is close to the maximum, while
// the fit over every haplotype costs far more (2000 people x 16 SNPs of 30
// founders, 5e5 pairs: 1.8 s against 0.02 s); the pairs alone cannot tell
// them from small panels with many missing calls (100 people x 12 SNPs,
// 40% missing: 2.4e6 pairs, where the candidate search ends 20 units low)
constexpr double kEveryPairPeople = 1000;
// The most haplotype pairs an insertion stage keeps over all genotypes
// (two 4-byte indices each: 160 MB); a region that needs more stops with
// WorkBudgetExceeded instead of exhausting memory.
constexpr double kMaxStagePairs = 2e7;
// ... and the most candidates it splits into: a candidate holds a code, a
// frequency, their copies while a stage is rebuilt and a few slots of the
// code index, some 100 bytes, so that this many cost about as much as the
// pairs' budget
constexpr double kMaxStageCandidates = 2e6;
// ... and the most members of a fit's grouped lists (a genotype's
// consistent candidates): 4 bytes each, and at most as much again in the
// blocks the EM walks, some 500 MB in all
constexpr double kMaxGroupMembers = 6e7;
struct WorkBudgetExceeded {};
// A mark in PairLists::free_geno and GroupLists::free_geno: the genotype is
// in the other lists of an insertion stage (it has many missing calls, and
// the stage scores it through its groups), neither free nor listed here.
constexpr char kListedElsewhere = 2;
constexpr double kFreqTolerance = 1e-8;  // largest EM move of a frequency at convergence
constexpr double kTieTolerance = 1e-6;   // relative gap of a pair tied with the best

// Genotypes come from the shared genotype table (genotable/): its masks
// are as wide as a haplotype code.
using Genotype = genotable::Genotype;
using Sample = genotable::Table;  // a window's distinct genotypes in canonical order
using CodeMatrix = genotable::CodeMatrix;
using genotable::genotype_less;
using Code = genotable::Mask;  // a haplotype, or a set of SNPs

// A map from codes to values with a default for absent codes (-1 for an
// index): a direct array over every code while the window has at most
// kDenseSnps SNPs, an open-addressing table above.  Users set codes and
// put back the default when done, so that the map is all default between
// uses; switching the kind (configure) assumes it is.
template <class T>
class CodeMap {
 public:
  static constexpr int kDenseSnps = 16;
  explicit CodeMap(T none) : none_(none) {}
  // Chooses the kind for codes within `mask`.
  void configure(Code mask) {
    const bool dense = (mask >> kDenseSnps) == 0;
    if (dense == dense_ && (dense ? !direct_.empty() : !keys_.empty())) return;
    dense_ = dense;
    if (dense) {
      if (direct_.empty()) direct_.assign(size_t{1} << kDenseSnps, none_);
    } else {
      rehash(64);
    }
  }
  T operator[](Code c) const {
    if (dense_) return direct_[static_cast<size_t>(c)];
    size_t i = slot(c);
    for (;;) {
      if (!used_[i]) return none_;
      if (keys_[i] == c) return vals_[i];
      i = (i + 1) & (keys_.size() - 1);
    }
  }
  // The value of c, inserted as the default when absent.
  T& ref(Code c) {
    if (dense_) return direct_[static_cast<size_t>(c)];
    size_t i = slot(c);
    for (;;) {
      if (!used_[i]) break;
      if (keys_[i] == c) return vals_[i];
      i = (i + 1) & (keys_.size() - 1);
    }
    if (2 * (occupied_ + 1) > keys_.size()) {
      rehash(keys_.size() * 2);
      return ref(c);
    }
    used_[i] = 1;
    keys_[i] = c;
    vals_[i] = none_;
    ++occupied_;
    return vals_[i];
  }
  void set(Code c, T v) { ref(c) = v; }
  // Every code at the default (as between uses).
  bool is_clear() const {
    for (const T& v : dense_ ? direct_ : vals_)
      if (!(v == none_)) return false;
    return true;
  }

 private:
  size_t slot(Code c) const {
    return static_cast<size_t>(mix64(c)) & (keys_.size() - 1);
  }
  // Room for at least `cap` slots, keeping the codes whose value is not
  // the default (the others were put back by their users).
  void rehash(size_t cap) {
    std::vector<Code> keys;
    std::vector<T> vals;
    for (size_t i = 0; i < keys_.size(); ++i)
      if (used_[i] && !(vals_[i] == none_)) {
        keys.push_back(keys_[i]);
        vals.push_back(vals_[i]);
      }
    while (cap < 4 * keys.size() + 64) cap *= 2;
    keys_.assign(cap, 0);
    vals_.assign(cap, none_);
    used_.assign(cap, 0);
    occupied_ = 0;
    for (size_t j = 0; j < keys.size(); ++j) ref(keys[j]) = vals[j];
  }
  T none_;
  bool dense_ = true;
  std::vector<T> direct_;
  std::vector<Code> keys_;
  std::vector<T> vals_;
  std::vector<unsigned char> used_;
  size_t occupied_ = 0;
};
using CodeIndex = CodeMap<int>;

struct Options {
  double tol = 1e-9;  // relative change of the log-likelihood at convergence
  int max_iter = 10000;  // EM map evaluations per start
  int n_starts = 1;
  uint64_t seed = 0;
  uint64_t window = 1;  // random starts come from (seed, window)
  bool keep_trace = false;
  bool (*interrupted)() = nullptr;  // polled now and then; true stops the fit
  // threads of the final EM's starts (a fit called on R's thread only:
  // `interrupted` is then asked on it alone, while the starts run)
  int threads = 1;
  // when set (n_starts flags, owned by the caller): only the starts k below
  // n_starts with chosen[k] run, and the starts a fit adds past n_starts
  // run when chosen_added; Fit::starts then holds the starts run, in order,
  // and best_start is a position in it.  Every start draws as in the whole
  // run, so pieces of one fit can run in other processes.
  const char* chosen = nullptr;
  bool chosen_added = true;
};

struct StartRun {
  double loglik = 0;
  int iterations = 0;  // EM map evaluations
  bool converged = false;
  std::vector<double> trace;  // log-likelihood of every accepted point (keep_trace)
  std::vector<double> start;  // start frequencies over the candidates (keep_trace)
};

// A fit: the candidate haplotypes and the best start's frequencies.
struct Fit {
  int snp_ct = 0;
  std::vector<Code> code;  // candidate haplotypes
  std::vector<double> freq;    // their frequencies (best start), sum 1
  double loglik = 0;
  int best_start = 0;  // from 0
  std::vector<StartRun> starts;
  // with keep_trace: the haplotypes StartRun::start is over when they are
  // not `code` (a fit on every compatible pair starts on all of them)
  std::vector<Code> start_code;
  // a fit over every compatible pair: the distinct maxima its starts reached
  // within kTieWidth of the best (the best among them), and the largest
  // total variation distance of their frequencies from the best's (0 for
  // one; -1 on the candidate search, which does not look)
  int tie_ct = 0;
  double tie_spread = -1;
};

// Maxima whose log-likelihoods are closer than this count as tied.
constexpr double kTieWidth = 0.5;
// Maxima whose frequencies are closer than this in total variation are one.
constexpr double kSameMaximum = 1e-3;

class Workspace;

// Interrupt polling by work done: every stage ticks it with the items it
// has handled (pairs, group members, people), and about every 2^20 items,
// a millisecond or two of work, it asks `interrupted` and throws
// EngineInterrupted (util/base.h) on a yes.
struct Poller {
  bool (*interrupted)() = nullptr;
  uint64_t work = 0;
  static constexpr uint64_t kEvery = uint64_t{1} << 20;
  void tick(uint64_t items) {
    work += items;
    if (work < kEvery) return;
    work = 0;
    if (interrupted && interrupted()) throw EngineInterrupted();
  }
};

// Decodes columns cols[0..snp_ct) (from 0) of m into distinct genotypes.
// assumes 1 <= snp_ct <= kMaxSnps and every column in range.
void decode(const CodeMatrix& m, const int* cols, int snp_ct, Workspace& ws, Sample& out);

// The people of a code matrix split into classes by their codes over the
// leading columns of the last window decoded with it: a scan keeps one per
// thread, so that a window sharing its first columns with the one before
// splits only on its new columns.
struct WindowClasses {
  const int* source = nullptr;  // the matrix the levels were made on
  std::vector<int> cols;        // level d split on cols[0..d]
  std::vector<std::vector<int>> of_person;  // level d: class of each person
  std::vector<int> class_ct;
  std::vector<int> relabel, first, geno_of;  // scratch
  std::vector<double> class_people;
};
// The most entries (people times the window's SNPs) that the levels of one
// WindowClasses hold, 32 MB: a window of a biobank that would pass it is
// decoded from the matrix instead.
constexpr double kClassLevelPeople = 1 << 23;

// As decode (the same table, bit for bit), reusing and updating `wc`.
void decode_window(const CodeMatrix& m, const int* cols, int snp_ct, WindowClasses& wc,
                   Workspace& ws, Sample& out);

// Fits one window.  Throws EngineInterrupted (util/base.h), std::bad_alloc.
// A scan passes the window's columns `cols` of the code matrix `source`
// that `s` was decoded from: the insertion stages of a leading run of
// columns that the previous window of the same Workspace shared are then
// taken from it (a stage depends on its columns alone, so the fit is the
// same as without them).
void fit_window(const Sample& s, const Options& opt, Workspace& ws, Fit& fit,
                const CodeMatrix* source = nullptr, const int* cols = nullptr);

// People by their call at one SNP (hap1, hap2: haploid calls).
struct SnpCounts {
  double hom1 = 0, hom2 = 0, het = 0;
  double hap1 = 0, hap2 = 0;
};

// Sum over a window's SNPs (their calls, in SNP order) of the single-SNP
// log-likelihood at the allele-frequency estimate (the model of linkage
// equilibrium); fit_window leaves the calls of its window in
// Workspace::window_counts.
double single_snp_loglik(const std::vector<SnpCounts>& snps);

// ---- reports of a fit -------------------------------------------------------

// Indices of the candidates with frequency >= min_freq and above 0 (those
// of the fitted model), by decreasing frequency, ties by allele string.
std::vector<int> reported(const Fit& fit, double min_freq);

std::string allele_string(Code code, int snp_ct);

// Most probable unordered pairs of each distinct genotype: the best and
// those tied with it within kTieTolerance relative; `gap` is P minus the P
// of the next pair in decreasing order (0 when there is none).
struct BestPairs {
  std::vector<int> start;  // distinct genotype g lists entries start[g] .. start[g+1)
  std::vector<int> hap1, hap2;  // candidate indices, hap1 before hap2 in string order
  std::vector<double> prob, gap;
};
void best_pairs(const Sample& s, const Fit& fit, Workspace& ws, BestPairs& out);

// Columns of a per-person table of kind 1 (pairs) or 2 (copies) over
// `reported` haplotypes, in 64 bits: the pairs table grows with the square.
inline int64_t per_person_columns(int64_t reported, int kind) {
  return kind == 1 ? reported * (reported + 1) / 2 + 1 : reported + 1;
}

// Cells (people times columns) of the largest per-person table made:
// 800 MB of doubles, and a column count that R's matrices hold.
constexpr int64_t kMaxTableCells = int64_t{100} * 1000 * 1000;

// Per distinct genotype, row-major: kind 1, posterior probability of each
// unordered pair (i <= j) of the reported haplotypes `rep`, in the order
// (0,0), (0,1), ..., (c-1,c-1), then "other"; kind 2, expected copies of
// each reported haplotype, then 2 minus their sum.  Throws EngineError
// (util/rglue.h) when the distinct genotypes' table would pass
// kMaxTableCells.
void per_genotype_table(const Sample& s, const Fit& fit, const std::vector<int>& rep, int kind,
                        Workspace& ws, std::vector<double>& out, int& col_ct);

// ---- internals shared by the engine files ------------------------------------

// Unordered compatible pairs of each distinct genotype over a candidate
// list: genotype g owns pairs start[g] .. start[g+1).  `free_geno` marks
// genotypes with every call missing: they admit every pair and keep none.
struct PairLists {
  std::vector<uint32_t> start;
  std::vector<uint32_t> a, b;  // candidate indices, a <= b
  std::vector<char> free_geno;
  double free_ct = 0;  // people with every call missing
};

// A compatible pair of one genotype while its groups are built: candidate
// indices small <= large.
struct PairFound {
  uint32_t small, large;
};

// The compatible pairs of each genotype, grouped.  A genotype's consistent
// candidates (those agreeing with its homozygous calls) fall into groups by
// their alleles at its heterozygous SNPs; a member of group K forms a
// compatible ordered pair with every member of the partner group K' (the
// other allele at every heterozygous SNP; missing SNPs are free), and with
// no other candidate.  Groups without a partner are left out.  A genotype
// has K' = K only when it has no heterozygous SNP.  `free_geno` marks
// genotypes with every call missing: they admit every pair and own no group.
struct GroupLists {
  std::vector<uint32_t> geno_start;    // genotype g owns groups geno_start[g] .. [g+1)
  std::vector<uint32_t> member_start;  // group k owns members member_start[k] .. [k+1)
  std::vector<uint32_t> partner;       // partner group of each group
  std::vector<uint32_t> member;        // candidate indices
  std::vector<char> free_geno;
  double free_ct = 0;
  // The same lists as unordered pairs for the genotypes whose groups all
  // have one member (those without missing calls, most of a sample): the
  // EM walks their pairs, which is cheaper than walking groups of one.
  // pair_geno lists those genotypes, group_geno the others that are not
  // free; genotype g of pair_geno owns pairs pair_start[g] .. [g+1).
  std::vector<uint32_t> pair_geno, group_geno;
  std::vector<uint32_t> pair_start;
  std::vector<uint32_t> pair_a, pair_b;
  // The genotypes of group_geno by their missing SNPs, for the EM: all
  // members of a group share their alleles at the called SNPs (a
  // pattern), so its summed frequency is a marginal sum that the genotypes
  // with the same missing SNPs share.  Block b holds the genotypes
  // block_geno[block_geno_start[b] .. [b+1]) and the candidates in their
  // groups, block_cand[block_cand_start[b] .. [b+1]), candidate r of the
  // block of pattern block_pat[r] (from 0 within the block, block_pattern_ct[b]
  // of them).
  std::vector<uint32_t> block_geno_start, block_geno;
  std::vector<uint32_t> block_cand_start, block_cand, block_pat, block_pattern_ct;
  // a block's candidates come by pattern: those of pattern j of block b are
  // block_cand[block_run[block_run_start[b] + j] .. [.. + j + 1])
  std::vector<uint32_t> block_run_start, block_run;
  // people of each block genotype, and whether it is haploid
  std::vector<double> block_count;
  std::vector<char> block_haploid;
  // block genotype r (of block_geno) owns the pattern pairs
  // block_pair[block_pair_start[r] .. [r+1]), a | b << 32, one per
  // unordered pair of partner groups
  std::vector<uint32_t> block_pair_start;
  std::vector<uint64_t> block_pair;
  CodeIndex pattern_of{-1};  // scratch: pattern code -> index, -1 between uses
  CodeIndex key_rank{-1};    // scratch: alleles at heterozygous SNPs -> group, -1 between uses
  std::vector<int> cand_block;  // scratch: last block that listed a candidate
  std::vector<PairFound> pair_found;  // scratch: one genotype's pairs
};

// Candidate indices, written through a pointer into room kept between uses:
// such a list is made for every genotype of every list built.
struct IndexList {
  std::vector<uint32_t> room;
  size_t n = 0;
  const uint32_t* begin() const { return room.data(); }
  const uint32_t* end() const { return room.data() + n; }
  size_t size() const { return n; }
  uint32_t operator[](size_t i) const { return room[i]; }
};

// The state after the insertion stage of a window's first k SNPs: the
// genotypes over those SNPs (distinct ones in canonical order, each with
// its genotype over the first k - 1 SNPs), the candidates, their
// frequencies and the kept pairs.
struct Stage {
  Sample sample;
  std::vector<int> parent;
  std::vector<Code> cand;
  std::vector<double> freq;
  PairLists pairs;
  std::vector<char> grouped_keep;  // Workspace::grouped_keep after the stage
};

class Workspace {
 public:
  Workspace();
  // stages[k - 1] after the stage of k SNPs; the first stage_ct hold the
  // stages of columns stage_cols of stage_source (none without a source)
  std::vector<Stage> stages;
  std::vector<int> stage_cols;
  const int* stage_source = nullptr;
  // code -> candidate index, -1 when absent; kept all
  // -1 between uses (every user clears the codes it set).
  CodeIndex index_of{-1};
  genotable::Scratch table;  // decode and the stages' samples
  // EM buffers
  std::vector<double> x, x1, x2, xp, xp1, r, v, best;
  std::vector<double> group_sum;  // the grouped EM map's sums by pattern
  std::vector<double> gain;  // add_complements: gain rate of each new complement
  std::vector<uint32_t> complement_pass;  // add_complements: those gaining enough
  // add_complements: summed frequency by alleles at a genotype's
  // heterozygous SNPs (-1 between uses) and the keys set
  CodeMap<double> key_sum{-1.0};
  std::vector<Code> key_list;
  std::vector<uint32_t> group_renum;  // restricting groups to fewer candidates
  std::vector<char> group_stays;
  PairLists pairs, scratch_pairs;
  GroupLists groups;
  // an insertion stage's grouped lists of the genotypes with many missing
  // calls, and which genotypes have pairs instead
  GroupLists stage_groups;
  std::vector<char> stage_skip;
  // the candidates the last stage's trim kept for the genotypes scored
  // through groups (empty when it had none), and scratch of insert_snp
  std::vector<char> grouped_keep, insert_keep;
  // groups are the lists over the candidates groups_code (when
  // groups_ready): the reports of a fit reuse them
  bool groups_ready = false;
  std::vector<Code> groups_code;
  std::vector<Code> cand, cand_next;
  std::vector<double> freq, freq_next;
  IndexList consistent;
  std::vector<int> remap;
  std::vector<char> used;
  Poller poll;  // set from Options::interrupted by fit_window; decode uses it as it is
  // the calls at each SNP of the window last fitted; a scan counts every
  // column of its source once (column_counts)
  std::vector<SnpCounts> window_counts;
  std::vector<SnpCounts> column_counts;
  const int* counts_source = nullptr;
};

// Rebuilds `out` for genotypes whose masks are restricted to `snp_mask`:
// every compatible unordered pair of candidates (cand codes, index_of set).
// Genotypes with more than max_missing missing calls there sit out: they
// are marked free like those with every call missing.
void all_pairs(const Sample& s, Code snp_mask, int max_missing,
               const std::vector<Code>& cand, const CodeIndex& index_of,
               IndexList& consistent, PairLists& out, Poller* poll = nullptr);

// Rebuilds `out` for genotypes whose masks are restricted to `snp_mask`
// over the candidates (codes `cand`, index_of set for them): a genotype
// with every call missing there is free, the others get their groups.
// Genotypes with skip[g] set (when given) are left to other lists: marked
// kListedElsewhere in free_geno, with no group, not counted as free.
// Throws WorkBudgetExceeded past kMaxGroupMembers members.
void build_groups(const Sample& s, Code snp_mask, const std::vector<Code>& cand,
                  const CodeIndex& index_of, IndexList& consistent,
                  GroupLists& out, Poller* poll = nullptr, const char* skip = nullptr);

// Drops the candidates that `remap` sends to -1 (it keeps the order of the
// others; `cand` are the codes of those that stay) from the lists: the
// same lists as build_groups on the remaining candidates, up to the order
// of a genotype's groups.  renum and stays are scratch.
void restrict_groups(const Sample& s, Code snp_mask, const std::vector<Code>& cand,
                     const std::vector<int>& remap, GroupLists& gl, std::vector<uint32_t>& renum,
                     std::vector<char>& stays);

// ---- one start of a fit ----------------------------------------------------------
// fit_window runs the starts one after the other; each is a plain function
// of its inputs and k, so that starts may run on threads, each thread with
// a Workspace of its own as `scratch` (its poller set from
// Options::interrupted; the shared inputs are only read).

// The final EM of the candidate search from start k: 0 the frequencies
// `searched` over cand when given (the complement EM's), else the classic start,
// k >= 1 a Dirichlet(1, ..., 1) draw from the stream (opt.seed,
// opt.window, k), over the candidates `cand` (index_of set for them) and
// their grouped lists.  x ends at the frequencies reached.
StartRun fit_search_start(const Sample& s, const GroupLists& groups,
                          const std::vector<Code>& cand, const CodeIndex& index_of,
                          const Options& opt, int k, Workspace& scratch, std::vector<double>& x,
                          const std::vector<double>* searched = nullptr);

// Each distinct genotype's compatible unordered pairs that the phase search tries
// (phase_search.cpp): genotype geno[i] (of the sample, every call missing
// left out) with people[i] people owns pairs start[i] .. start[i+1) of
// every candidate indices a <= b.
struct PhasePairs {
  std::vector<uint32_t> start;
  std::vector<uint32_t> a, b;
  std::vector<int> geno, people;
};

// A maximum the phase search reached: its frequencies over `every` (the
// indices with frequency above 0, increasing) and its log-likelihood.
struct PhaseMaximum {
  std::vector<uint32_t> idx;
  std::vector<double> p;
  double loglik = 0;
};

// What every start of a fit over every compatible pair shares: every
// haplotype some genotype admits, by increasing code, their grouped lists
// and the candidate search's answer.
struct EveryPairSetup {
  std::vector<Code> every;
  GroupLists every_groups;
  std::vector<Code> searched_code;
  std::vector<double> searched_freq;
  // starts phase_first and on begin at the phase search's maxima, the best first
  PhasePairs phase;
  int phase_first = 0;
  std::vector<PhaseMaximum> phase_found;
};

// Starts of a fit over every compatible pair before the phase search's
// maxima: at least n_starts, more on small samples where the phase search
// found nothing.
int every_pair_start_count(const Sample& s, const Options& opt, bool phase_searched);

// Start k of a fit over every compatible pair: 0 the candidate search's
// answer, 1 the classic start, k >= 2 a Dirichlet draw (from the stream
// (opt.seed, 1, k - 1) for k < n_starts, from a fixed stream beyond), and
// from setup.phase_first on the phase search's chain k - phase_first; a
// loose EM on every candidate, then the candidates nobody carries go and
// the EM polishes.  cand and freq end at the start's candidates and
// frequencies.  scratch's index_of must be clear (all -1), as it is left.
StartRun fit_every_pair_start(const Sample& s, const EveryPairSetup& setup, const Options& opt,
                              int k, Workspace& scratch, std::vector<Code>& cand,
                              std::vector<double>& freq);

}  // namespace korvessa::fullem

#endif
