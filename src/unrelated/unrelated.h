// Korvessa unrelated: the unrelated-sample haplotype estimator.
//
// Every routine of the estimator's road: decoding the
// genotype strings into the distinct-genotype table, the pair lists of each
// genotype (full enumeration for common genotypes, a pairwise test against
// the enumerated haplotypes for rare ones) with the seed masses, the ranking
// of the pair lists and the EM, and the report (its text lines for the .C
// entry in legacy/classic_lines.cpp: haplotypes, best pairs,
// per-person pair probabilities or haplotype doses).  The routines are
// members of Classic, the working state of one call, whose scalars and
// tables carry the names of the exported variables of the legacy layer
// (legacy/state.h): an entry owns one, allocates its tables with the array
// toolkit and frees all of them, also on every error, before it returns, so
// two calls on two threads share nothing.  The `.C` entry itegeppQMZ and
// the exported names of the engine live in src/legacy/.
#ifndef KORVESSA_UNRELATED_UNRELATED_H
#define KORVESSA_UNRELATED_UNRELATED_H

#include <new>
#include <string>
#include <vector>

#include "util/base.h"
#include "util/em_tables.h"
#include "util/genotype_rows.h"
#include "util/rglue.h"

namespace korvessa::unrelated {

// A toolkit array that could not be had stops the engine (the entry frees
// what was allocated and raises a memory error).
template <class T>
T* need(T* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

constexpr int kMaxSnps = 16;
constexpr int kHapCapacity = 65537;        // hc / hap: every 16-SNP code and one more
constexpr double kCommonWeight = 0.001;    // genotype weight from which it is enumerated
constexpr double kTieTolerance = 1e-6;     // relative gap of a tied pair product
constexpr double kConvergence = 1e-5;      // absolute change that keeps the EM going
constexpr double kEmptyPenalty = 10000.0;  // log-likelihood term of an impossible genotype
constexpr int kMaxReportedCapped = 1500;   // reported haplotypes allowed in modes 0 and 1

// ---- pair lists (pairs.cpp) -------------------------------------------------

// Code -> haplotype index over the 2^16 codes, -1 when the code is not listed.
// Kept in step with hc / nh by add_haplotype.
struct CodeIndex {
  int* idx = nullptr;  // kCodeSpace entries, toolkit array
};
constexpr int kCodeSpace = 1 << kMaxSnps;

void sort_by_weight(double* values, int* ids, int n);

// ---- EM (em.cpp) -------------------------------------------------------------

// Distinct haplotype indices of each genotype's pair list, flat.
struct OwnHaplotypes {
  std::vector<int> start;             // ng + 1 offsets into idx
  std::vector<int> idx;               // haplotype indices
  std::vector<long> pair_start;       // ng + 1 offsets (in pairs) into local_pairs
  std::vector<uint16_t> local_pairs;  // first, second as positions in the own set
  int widest = 0;                     // largest own set
};

// ---- report lines (report.cpp, legacy/classic_lines.cpp) -------------------

void append_pattern(std::string& dst, unsigned code, int snp_ct);
// Appends v as "%8.6f" formats it (values in [0, 9] without the C library).
void append_f86(std::string& dst, double v);
// The eight characters "%8.6f" gives for v in [0, 9]; false otherwise.
bool fixed6_digits(double v, char out[8]);
// Characters "%8.6f" gives for v.
int width_f86(double v);

constexpr int kBestSlotCt = 10;  // best-pair slots per genotype (at most 9 filled)

// The report of one run.  rank_report fills the numbers: the selected
// haplotypes and, per genotype, its most probable pairs (positions in
// state[g], -1 after the last; their frequency in max_prob[g], the next lower
// one in sec_prob[g]).  compose_lines adds the texts of the .C entry: the
// haplotype lines, each genotype's best-pair text (the line without the
// person number) and the room each probs line needs.
struct Report {
  int mode = 2;
  int snp_ct = 0;
  std::vector<int> selected;    // haplotype indices, increasing
  std::vector<int> report_pos;  // per haplotype index: position in selected or -1
  std::vector<int> top_pair;    // ng * kBestSlotCt
  std::vector<double> sec_prob;  // per genotype
  std::vector<std::string> hap_lines;
  std::vector<std::string> pair_text;  // per genotype: "<geno> >> ..." after "%i "
  std::vector<long> probs_len;         // per genotype: length of its probs line
};
// ---- one run (entry.cpp) -----------------------------------------------------

// What a run holds beside its tables.
struct Run {
  CodeIndex index;
  int state_ct = 0;  // pair lists allocated in state
  double loglik = 0.0;
  int iteration_ct = 0;
};

// The scalars and tables of one call (legacy/state.h describes each under
// the same name) and the routines that work on them.
struct Classic : EmTables {
  double* genoProb = nullptr;
  int* genoId = nullptr;
  unsigned** htpp = nullptr;
  double** pgen = nullptr;
  // The pair walk's own values: the two partial codes and the running pair
  // count, reset by the depth-0 call; the seed mass of one resolution of
  // genotype g_mass_of (-1: none yet).
  unsigned g_first_code = 0;
  unsigned g_second_code = 0;
  int g_pair_ct = 0;
  double g_mass = 0.0;
  int g_mass_of = -1;

  // ---- pair lists (pairs.cpp)
  int add_haplotype(int code, CodeIndex* index);
  bool pair_admitted(const char* genotype, unsigned h1, unsigned h2) const;
  int find_or_add_linear(int code);
  int find_or_add(int code, CodeIndex* index);  // index null: linear search
  void enumerate_genotype(int g, int depth, int snp_ct, CodeIndex* index);
  void spread_seed_mass(int g);
  // Ordered resolutions of genotype g, 4^m * 2^k: the room of a common
  // genotype's list, as a 64-bit count.
  long long resolution_count(int g) const;
  // Pair list of a rare genotype from the listed haplotypes, in the order of
  // the k1 <= k2 double loop; appends first/second index pairs to `out`.
  void rare_pairs(const char* genotype, int snp_ct, const CodeIndex& index,
                  std::vector<unsigned>& out);
  // The entry's pair-list stage: every genotype's list and the seed masses in hap.
  void build_pair_lists(int snp_ct, CodeIndex& index);
  // Polled between genotypes of the stages before the EM (null: never); a
  // true answer stops the estimate with EngineInterrupted.  Set by the
  // .Call path only.
  bool (*setup_interrupted)() = nullptr;
  void poll_setup(int step) const {
    if (setup_interrupted && (step & 255) == 255 && setup_interrupted())
      throw korvessa::EngineInterrupted();
  }

  // ---- EM (em.cpp)
  void rank_pairs(int g);
  void genotype_probability(int g);
  void collect_own_haplotypes(OwnHaplotypes& own);
  double e_step_local(const OwnHaplotypes& own, bool (*interrupted)() = nullptr);
  // One E-step into hapnew (while `first` is 0); returns the log-likelihood.
  // own null: clear and scan all nh entries per genotype.
  double e_step(const OwnHaplotypes* own, bool (*interrupted)() = nullptr);
  void start_frequencies();
  // Runs the EM to convergence; returns the log-likelihood of the last step
  // and counts the E-steps in *iteration_ct (when not null).  `interrupted`
  // (may be null) is polled once per iteration; true stops the EM with an
  // EngineError.
  double run_em(const OwnHaplotypes* own, bool (*interrupted)(), int* iteration_ct = nullptr);

  // ---- report (report.cpp)
  void pair_column_row(const Report& rep, int g, double* row, long column_ct) const;
  void dose_values(const Report& rep, int g, std::vector<double>& dose,
                   std::vector<double>& values) const;
  void best_pairs(int g, int* slot, double& best, double& second) const;
  // Selection (a haplotype is reported when hapnew >= lim; in modes 0 and 1
  // the 1501st raises `cap_error` through EngineError) and the best pairs;
  // mode 1 also numbers the pair columns (htpp) and allocates the row in
  // flight (pgen).
  void rank_report(int mode, double lim, int snp_ct, const char* cap_error, Report& rep);
  // The .C entry's text lines (legacy/classic_lines.cpp).
  void compose_lines(Report& rep) const;
  // Values of genotype g's probs line, in print order: mode 1 the pair
  // probabilities (i1 <= i2 over report positions, then the remainder),
  // mode 0 the expected copies of each reported haplotype, then 2 minus
  // their sum; empty in other modes.  `scratch` is working room.
  void probs_values(const Report& rep, int g, std::vector<double>& scratch,
                    std::vector<double>& values) const;
  // Room of every output element (legacy/classic_lines.cpp); false with
  // `err` set on the first short one.
  bool report_fits(const Report& rep, char** haplotypes, char** bestpairs, char** probs,
                   ErrorText& err) const;
  // Writes every output; call only after report_fits.
  void write_report(const Report& rep, double loglik, double* likelihood, char** haplotypes,
                    char** bestpairs, char** probs);

  // ---- one run (entry.cpp)
  // forget_tables before a run, release_tables after it, also when it
  // stopped with an exception.
  void forget_tables(Run& run);
  void release_tables(Run& run);
  void decode_genotypes(const GenotypeRows& rows, int person_ct);
  // assumes every code of the rows (people 0 .. person_ct - 1, at most
  // kMaxSnps SNPs) lies in 0..3.  Distinct-genotype table, pair lists,
  // start frequencies, EM, then rank_report: the road every entry of the
  // estimator shares.  `interrupted` as for run_em.
  void estimate(const GenotypeRows& rows, int person_ct, int mode, double lim,
                const char* cap_error, Run& run, Report& rep, bool (*interrupted)());
};

long probs_value_ct(const Report& rep);

// Modes 0 and 1 report at most 1500 haplotypes and write probs lines.
inline bool capped_mode(int mode) { return mode == 0 || mode == 1; }

}  // namespace korvessa::unrelated

#endif
