// Korvessa trio: the code shared by both trio engines (haptdpnZR and haptdpn).
//
// This module owns the family records (records.h), the listing of ordered
// haplotype pairs and parental states, the EM for parental haplotype
// frequencies, the transmission tally with its statistics, the per-family
// report, the spare routines, and the pipeline that the two entries run
// (TrioRun).  The engines differ only in the parameters of EngineConfig
// (table size, identifier fields, what is reported) and in the small
// switches of the tally (the xsk test, how statuses are exchanged); every
// exported name of either engine is a one-line call into this code.
//
// The routines are members of TrioState, the working state of one call:
// its scalars and tables carry the names of the exported variables of
// legacy/state.h, which they replace inside the engine, so two calls on two
// threads share nothing.  The exported names reach one static instance
// (legacy/shim.h).  Nothing here makes an R API call apart from the interrupt
// polls that FitOptions can turn off; failure is reported by throwing
// EngineError (or std::bad_alloc), which the entry turns into an R error
// after freeing the call's tables.
#ifndef KORVESSA_TRIO_TRIO_H
#define KORVESSA_TRIO_TRIO_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <atomic>
#include <vector>

#include "trio/records.h"
#include "util/em_tables.h"
#include "util/genotype_rows.h"
#include "util/haplo.h"
#include "util/rglue.h"
#include "util/rng.h"

namespace korvessa::trio {

// What distinguishes the two engines and the numeric entry.
struct EngineConfig {
  const char* lead;    // opens every message: "Error in <entry>: " for the
                       // legacy entries' text, "" for the .Call entries'
  int hap_capacity;    // room of `hc` and `hap`: distinct haplotypes of a call
  int person_id_room;  // characters of a person-identifier field, terminator included
  bool cut_long_ids;   // cut identifiers to their fields (else refuse them)
  bool lines;          // format the likelihood, haplotype, family and table lines
  bool members;        // the members' most probable configurations (numbers)
  // List each family's states under its children (family_states) instead of
  // through the parents' pair lists; a family with more than
  // kMaxFamilyStates states is left out (and counted in `left_out`), and the
  // haplotype table grows to whatever the states hold.
  bool conditioned;
};
inline constexpr EngineConfig kEngineZR{
    "Error in haptdpnZR: ", 40000, 10, false, true, false, false};
inline constexpr EngineConfig kEngineFit{"", 40000, 10, false, false, true, true};
inline constexpr EngineConfig kEngineHaptdpp{
    "Error in haptdpn: ", 10000, 4, true, false, false, false};
// The scan entry: kv_trio_fit's numbers without the members' configurations.
inline constexpr EngineConfig kEngineScan{"", 40000, 10, false, false, false, true};
// The older engine's statistic through the numeric entry.
inline constexpr EngineConfig kEngineFitHaptdpp{"", 10000, 10, false, false, false, true};

// Limits of the data model, checked before anything is allocated.
constexpr int kMaxSnps = 31;              // a haplotype code is a non-negative int
constexpr long kMaxPairs = 1L << 24;      // ordered pairs of one parental genotype
constexpr long kMaxAllPairs = 1L << 26;   // ordered pairs of all distinct parental genotypes
constexpr long kMaxStateRoom = 1L << 26;  // father pairs x 4 x mother pairs of one family
constexpr long kMaxStates = 1L << 26;     // parental states of a whole call
constexpr long kMaxFamilyStates = 1L << 20;  // conditioned states of one family

// The parental states of one family that agree with all its children, in
// the order of the walk over the parents' pair lists (list_states).
struct FamilyStates {
  std::vector<unsigned> codes;  // four per state: father 1, father 2, mother 1, mother 2
  std::vector<int> repeats;     // times list_states appends the state (at least 1)
  bool over_limit = false;
  // Scratch of the walk, reused from family to family.
  struct Found {
    uint64_t frank, mrank;  // ranks of the father's and the mother's pair
    unsigned codes[4];
  };
  std::vector<Found> found;
};
// Lists them from the genotype rows of the parents and children (a
// kNoCall allows nothing).
// Returns false, with over_limit set and no states, when there are more
// than `limit` or the walk gives up; a family without children has none.
// `repeats` is filled only when `want_repeats`.  Reads no shared state, so
// any thread may call it.
// With `x_linked` the region lies on the X outside the pseudo-autosomal
// regions: the father is haploid (his pairs are homozygous, and a
// heterozygous call allows nothing) and a child flagged in `haploid_child`
// (a son) receives one haplotype, from his mother.
bool family_states(const GenotypeRows& rows, int father_row, int mother_row,
                   const int* child_rows, int child_ct, long limit, FamilyStates& out,
                   bool want_repeats = true, bool x_linked = false,
                   const bool* haploid_child = nullptr);
struct ChildGenotype;
// How often the walk of list_states appends the state `codes`.
int classic_repeats(const unsigned* codes, const ChildGenotype* kids, int child_ct);

// ---- pairs and parental states ---------------------------------------------

// The working values of one engine's pair listing, kept across its recursion.
struct RechapWork {
  unsigned first_code = 0;
  unsigned second_code = 0;
  int pair_ct = 0;
};

// Number of ordered pairs explaining a genotype of the distinct-genotype
// table `geno` (snp_ct characters; 0 when one lies outside '0'..'3'), as a
// double so that it cannot overflow.
double pair_count(const char* g, int snp_ct);

// A child's genotype for the agreement test: masks over the SNPs.
struct ChildGenotype {
  GenotypeMasks masks;
  bool has_missing = false;  // some missing call among the SNPs
  bool haploid = false;      // a son on the X: one haplotype, from the mother
};
// Whether the child agrees with receiving f from the father and m from the
// mother; a haploid child receives only m.
inline bool child_agrees(const ChildGenotype& c, unsigned f, unsigned m) {
  return c.haploid ? c.masks.agrees_with_written(m, m) : c.masks.agrees_with_written(f, m);
}
ChildGenotype child_genotype(const GenotypeRows& rows, int row);

// ---- transmissions ---------------------------------------------------------

struct Transmission {
  unsigned tf, uf, tm, um;  // father's transmitted and kept, mother's likewise
};
// The transmissions of one child under one state, as the tally uses them.
struct ChildTransmissions {
  int fhet = 0, mhet = 0;
  int agree_ct = 0;  // transmissions that agree with the child, in walk order
  Transmission agree[4];
  bool single = false;  // the single-transmission rule applies
  int alt_ct = 0;       // alternatives stored in fdat (and shown in the report)
  Transmission alt[2];
  int used_ct = 0;  // transmissions the tally credits
  Transmission used[4];
  int divisor = 1;  // each credited with pep / divisor
};

// How a tally treats the children's statuses.
enum class StatusSwap { kNone, kAll, kRandom };
// Where the tally also puts what fathers (index 0) and mothers (1)
// transmitted; each vector has n + 1 entries, zero at the start.
struct ParentTallies {
  std::vector<double> T[2], N[2];
};
struct TallyOptions {
  bool test_xsk = false;  // skip families whose xsk is 0
  StatusSwap swap = StatusSwap::kNone;
  RNGState* rng = nullptr;            // for kRandom: one draw per child
  ParentTallies* by_parent = nullptr;  // when set, tallied as well
};
// Row of a code among the selected haplotypes.
class SelectedRows {
 public:
  // Codes below kDense find their row in a table, the others through a hash.
  static constexpr int kDense = 1 << 16;
  SelectedRows(int n, const int* hc_tab, const int* sel) : n_(n), hc_(hc_tab), sel_(sel) {
    rows_.reserve(static_cast<size_t>(n) * 2);
    dense_.assign(kDense, -1);
    for (int i = 0; i < n; ++i) {
      const int code = hc_tab[sel[i]];
      if (!rows_.emplace(code, i).second) repeated_ = true;
      if (code >= 0 && code < kDense && dense_[static_cast<size_t>(code)] < 0)
        dense_[static_cast<size_t>(code)] = i;
    }
  }
  // Calls add(i) for every row i whose code is `code`; returns whether any.
  template <class Add>
  bool each(int code, Add&& add) const {
    if (repeated_) {
      bool any = false;
      for (int i = 0; i < n_; ++i)
        if (hc_[sel_[i]] == code) {
          add(i);
          any = true;
        }
      return any;
    }
    if (code >= 0 && code < kDense) {
      const int row = dense_[static_cast<size_t>(code)];
      if (row < 0) return false;
      add(row);
      return true;
    }
    auto it = rows_.find(code);
    if (it == rows_.end()) return false;
    add(it->second);
    return true;
  }

 private:
  int n_;
  const int* hc_;
  const int* sel_;
  std::unordered_map<int, int> rows_;
  std::vector<int> dense_;
  bool repeated_ = false;
};

// s1 of every selected row from T and N (0 when T + N is 0) and their sum.
double row_statistics(int n, const double* T, const double* N, double* S);
// The last selected haplotype whose S reaches the running maximum (from 0);
// false when n < 1.
bool best_haplotype(int n, const int* sel, const std::vector<double>& S, int* best);
// The n + 1 lines of the transmission table.
std::vector<std::string> table_lines(int n, const int* hc_tab, const int* sel, int snp_ct,
                                     const std::vector<double>& T, const std::vector<double>& N,
                                     const std::vector<double>& S, double s);

// ---- reports -----------------------------------------------------------------

void pspace(char* buf, int n);
void print_haplotype(int code, int len_arg, char* dst);
void sort_by_prob(double* p, int* idx, int n);
// The transmission text of a child line (after "... >> ").
std::string child_text(const ChildTransmissions& t, int snp_ct);

// ---- spare routines ------------------------------------------------------------

void pair_weight(unsigned x, unsigned y, double w, const int* hc_tab, const int* sel, int n,
                 double** table);
template <class T>
void swap_values(T* a, T* b) {
  T t = *a;
  *a = *b;
  *b = t;
}
int repeating(const int* v, int a);
int comp(const char* s, const char* t);
int* init_position(int* v, int c);
int draw_haplo(const double* p, double u);


// ---- the working state of one call -------------------------------------------------

namespace detail {
// Open-addressing index code -> position in hc, kept in step with
// hc[0 .. nh-1].  Rebuilt when hc moves or shrinks; entries appended to hc
// by anyone are indexed on the next lookup.  Codes are distinct in hc, so a
// hit is the first match.
struct CodeIndex {
  const int* table = nullptr;
  int indexed_ct = 0;
  std::vector<int> slot;  // position + 1, 0 for empty
  unsigned mask = 0;

  static unsigned hash(int code) { return static_cast<unsigned>(code) * 2654435761u; }
  void reset(const int* t, int want);
  int lookup(int code) const;
  void insert(int pos);
  void grow();
  void sync(const int* t, int count);
};
// Tournament tree of selprob (see there).
struct Tournament {
  std::vector<int> node;  // winning position of each subtree, -1 for none
  int leaves = 1;
  const double* p = nullptr;
  int winner(int a, int b) const;
  void build(const double* prob, int n);
  void update(int k, bool out);  // position k changed value (or left when `out`)
  int best() const { return node[1]; }
};
}  // namespace detail

// The scalars and tables of one engine call (legacy/state.h describes each
// under the same name), with the routines that work on them.  Pointers are
// borrowed: whoever fills them frees them (TrioRun, or a native caller of
// the exported names).
struct TrioState : EmTables {
  int nf = 0;
  int itp = 0, itn = 0;
  unsigned*** fstate = nullptr;
  int* nfstate = nullptr;
  double** pep = nullptr;
  int* xsk = nullptr;
  famrec* fam = nullptr;
  fdatrec* fdat = nullptr;
  // An X-linked region of the numeric entries: fathers are haploid (their
  // states carry their one haplotype twice, counted once) and the input
  // rows flagged in son_row receive one haplotype, from their mother.
  bool x_linked = false;
  const unsigned char* son_row = nullptr;
  // The genotypes of the input rows, which the routines below read.
  GenotypeRows genotypes;
  // The child's genotype for the agreement tests, haploid for a son.
  ChildGenotype child_for(int row) const {
    ChildGenotype c = child_genotype(genotypes, row);
    c.haploid = x_linked && son_row && son_row[row];
    return c;
  }

  // Scratch kept across the routines' calls.
  RechapWork rechap_zr, rechap_haptdpp;  // each engine's pair-listing recursion
  detail::CodeIndex code_index;
  std::vector<double> state_prob;  // selprob
  std::vector<unsigned> stamp;     // likea
  unsigned epoch = 0;
  detail::Tournament tournament;
  std::vector<std::pair<unsigned, int>> mother_keys;  // list_states

  // Points every table at nothing (the scalars stay).
  void forget_tables();
  // Drop the lookup index of find_or_append and the EM's scratch.
  void release_code_index();
  void release_em_scratch();

  // ---- pairs and parental states
  // Lists the ordered pairs of genotype k (row k of `geno`) from SNP
  // `depth` on into state[k]; depth 0 starts afresh.  assumes state[k] has
  // room for every ordered resolution of the genotype.
  void rechap(RechapWork& w, int k, int depth, int snp_ct);
  // Appends the parental states of family `fr` through append(f1, f2, m1,
  // m2), in the order of the walk over father pairs, mother pairs and
  // transmissions (a state repeats once per covering of all children).
  // Reads state/nstate of the parents' genotypes.
  template <class Append>
  void list_states(const famrec& fr, Append&& append);
  // Appends family f's states to the caller's fstate[f] rows, counting them
  // in nfstate[f] (the exported states routines of both engines).
  void append_states(int f, famrec* families);

  // ---- EM
  // Index of `code` in hc[0 .. nh-1] (first match); appends it when absent.
  // Throws EngineError when the table already holds `capacity` codes; its
  // message opens with `lead` (see EngineConfig::lead).
  int find_or_append(int code, int capacity, const char* lead);
  // Index of `code` in hc[0 .. nh-1], or -1.
  int code_index_lookup(int code);
  void hapcount(int f, int capacity, const char* lead);
  void recprob(int f);
  double likea();
  void selprob(int f);
  double log_l(const int* counts, const double* p) const;

  // ---- transmissions
  // Decides the transmissions of child j of family f under state k
  // (haplotype indices in fstate) and writes fdat[f]'s entries as trchild
  // does.
  void transmissions_of(int f, int j, int k, const ChildGenotype& child, ChildTransmissions& out);
  void trchild(int f, int j, int k);
  // Adds child j of family f, counted with `status`, to T and N (and to the
  // by-parent tallies when given): every state's credited transmissions
  // with the state's pep divided by their count.  Touches no fdat status.
  void tally_child(const SelectedRows& rows, int n, int f, int j, int status,
                   const ChildGenotype& child, double* T, double* N, ParentTallies* by_parent);
  // Sums tr (T), ntr (N) over families 0 .. nfam-1 for the n selected
  // haplotypes; row n of T and N is the other row.  Fills S and returns s.
  double tally(int nfam, int n, const int* hc_tab, const int* sel, int snp_ct,
               const TallyOptions& opt, std::vector<double>& T, std::vector<double>& N,
               std::vector<double>& S);

  // ---- reports and spare routines
  void print_child(int f, int j, int k, int print, char* dst);
  // tdtstat when rng is null or permute is 0; `routine` names it in errors.
  double tdtmax_zr(RNGState* rng, int nfam, int n, int* hc_tab, int* sel, int* best, int len_arg,
                   int permute, char** lines, const char* routine);
  double tdtmax_haptdpp(int nfam, int nsel, int* hc_tab, int* sel, int* bestidx, char* hapstr,
                        int len_arg, int exchange);
  void tdtpchi(int f, int* hc_tab, int* sel, int n, double** table, char** lines);
  // The pair-probability tables of family f's members, one at a time:
  // fills the upper triangle of `table` ((n + 1) x (n + 1); cell (n, n)
  // pools the pairs with an unselected haplotype) for the father (member
  // 0), the mother (1) and each child (2, 3, ...), calling read(member)
  // after each.  read must leave every cell of the triangle 0.
  void pair_tables(int f, const int* hc_tab, const int* sel, int n, double** table,
                   const std::function<void(int member)>& read);
  // Writes lines into out[jjx ..], checking every element's room first;
  // throws EngineError naming `routine` when one is too short.
  void write_lines_checked(char** out, const std::vector<std::string>& lines,
                           const char* routine);
};

// ---- the pipeline ------------------------------------------------------------------

struct TrioInput {
  char** famid;
  char** pid;
  GenotypeRows genotypes;  // the rows' calls
  // The legacy entries' genotype strings, for their text lines (cut in
  // place to the first one's length); null for the numeric entries.
  char** gtype;
  const int* status;
  int nrow;
  double threshold;
};

// How the parental haplotype frequencies are estimated.
//   kClassic  the entry's EM (stops when no frequency moves by more than
//             0.001; a state weighs the product of its four frequencies, and
//             it is listed once per covering of the children).
//   kFull     the likelihood of the whole family: each distinct state once,
//             weighing the product of its four frequencies times, per child,
//             the share of the four equally likely transmissions that agree
//             with the child; iterated until the log-likelihood changes by
//             less than `tol` (relative) and no frequency by 1e-8 or more.
enum class EmMethod { kClassic = 0, kFull = 1 };

// Called now and then by long steps with the fraction done; returning false
// stops the call (an interrupt or a failing callback).
struct ProgressHook {
  bool (*report)(void* ctx, double fraction) = nullptr;
  void* ctx = nullptr;
};

// What a call computes beyond the entry's lines.
struct FitOptions {
  EmMethod method = EmMethod::kClassic;
  double tol = 1e-9;
  long full_max_iterations = 100000;
  bool phase = false;      // the members' pair probabilities
  int nperm = 0;           // permutations of the tally
  int perm_first = 0;      // they are permutations perm_first .. perm_first + nperm - 1
  bool keep_perm = false;  // keep every permuted s
  int threads = 1;         // threads of the permutations (the numbers do not depend on it)
  RNGState* rng = nullptr;  // the permutations' generator (one draw per child)
  // With keys (one per input row, from the family and person identifiers),
  // child c's flip in permutation b is a hash of (perm_seed, b, key of c)
  // instead of a draw of `rng`: a child's flip does not depend on which
  // other families are present, so every window of a scan sees the same
  // permutation.  `rng` is then left unchanged.
  const uint64_t* row_keys = nullptr;
  uint64_t perm_seed = 0;
  ProgressHook progress;
  // Poll R for an interrupt now and then (an R API call: only on R's main
  // thread; a run on another thread turns it off).
  bool poll_interrupts = true;
  // Set by another thread to stop the run as interrupted (no R call).
  const std::atomic<bool>* cancel = nullptr;
  // An X-linked region (numeric entries, full method only): fathers are
  // haploid; son_row flags, per input row, the children who are sons.
  bool x_linked = false;
  const unsigned char* son_row = nullptr;
};

// One member of a usable family under its most probable configuration.
struct MemberConfiguration {
  int family;  // family index
  int row;     // input row
  int role;    // 0 father, 1 mother, 2 child
  // Parents: their two haplotype codes.  Children: the codes received from
  // the father and the mother; with two alternatives, the second in alt1,
  // alt2 (has_alt).
  unsigned hap1, hap2;
  bool has_alt;
  unsigned alt1, alt2;
  // The numeric entry: the configuration's posterior given the family's
  // genotypes and its lead over the next; the text lines: the product of
  // the frequencies and its lead.
  double P, D;
  double product;  // the product of the frequencies, doubled per heterozygous parent
};

// One cell of a member's pair-probability table.
struct PhaseCell {
  int family, row, role;
  int i, j;  // rows of the selected haplotypes, i <= j; i = j = n pools the rest
  double probability;
};

// The numbers of a call at full precision.
struct TrioNumbers {
  double loglik = 0;   // the log-likelihood (the entry's likelihood line shows its negative)
  int iterations = 0;  // E-steps of the EM
  bool converged = true;
  std::vector<int> sel_codes;  // selected haplotypes, in the lines' order
  std::vector<double> sel_freq;
  std::vector<double> T, N, S;  // n + 1 rows, the last the other row
  ParentTallies by_parent;
  double s = 0;
  int best_code = -1;  // -1: none
  std::vector<MemberConfiguration> members;
  std::vector<PhaseCell> phase;
  // Permutations: how often a permuted value reached the observed one.
  int nperm = 0;
  std::vector<double> perm_s;  // when kept
  long perm_s_reached = 0;
  std::vector<long> perm_s1_reached;  // per selected row
  std::vector<long> perm_max_reached;  // the largest permuted s1 reached this row's s1
};

// What a call hands back to R.
struct TrioOutput {
  std::string likelihood;
  std::vector<std::string> haplotypes;
  std::vector<std::string> families;
  std::vector<std::string> transmissions;
  std::string result;
  std::vector<std::string> contradictions;  // family identifiers, in order
  // Families left out because their states pass the limit (conditioned
  // engines): family index, first input row, the limit.
  struct LeftOut {
    int family;
    int row;
    long limit;
  };
  std::vector<LeftOut> left_out;
  TrioNumbers numbers;
};

// Permuted statistics compare with observed ones up to this relative
// difference, so that the order of additions never flips a tie.
constexpr double kPermTieTolerance = 1e-9;
inline bool reaches(double permuted, double observed) {
  return permuted >= observed - kPermTieTolerance * std::fabs(observed);
}

// Checks the rows against the data model before anything is allocated.
// Returns false with the message in `msg`.
bool validate(const EngineConfig& cfg, const TrioInput& in, std::string& msg);

// One call of an engine: owns every table it allocates (through the array
// toolkit) and points the shared variables at them; the destructor frees
// them and clears the pointers.  The steps run in the order of the
// declarations; native tests stop after any step to call routines on the
// state built so far.
struct PermutationPlan;

class TrioRun : public TrioState {
 public:
  TrioRun(const EngineConfig& cfg, const TrioInput& in);
  ~TrioRun();
  TrioRun(const TrioRun&) = delete;
  TrioRun& operator=(const TrioRun&) = delete;

  void read_families();                         // records, distinct parental genotypes
  void list_pairs_and_states(TrioOutput& out);  // pair lists, states, contradictions
  void estimate();                              // EM; sets likelihood()
  void select(TrioOutput& out);                 // selected haplotypes (and their lines)
  void report_families(TrioOutput& out);        // per-family lines (report engines)
  void state_probabilities();                   // pep
  void transmissions(TrioOutput& out);          // tally, table lines, result line
  void phase_probabilities(TrioOutput& out);    // members' pair probabilities
  void permutations(TrioOutput& out);           // permuted tallies

  // What the steps compute beyond the entry's (set before read_families).
  void set_options(const FitOptions& opt) {
    opt_ = opt;
    x_linked = opt.x_linked;
    son_row = opt.son_row;
  }

  // All steps.
  void run(TrioOutput& out);

  double likelihood() const { return likelihood_; }
  const std::vector<int>& selected() const { return sel_; }
  int snp_ct() const { return snp_ct_; }

 private:
  void allocate_tables(int nrow, int fam_ct);  // read_families' tables
  void record_member(int f, int member, int l);
  void rank_configurations();  // report_families' first step
  void estimate_classic();
  void estimate_full();
  void list_conditioned_states(TrioOutput& out);
  // The permutations' first step: the drawn children, their leaps (or keys)
  // and their nonzero differences (permute.cpp).
  void plan_permutations(const TrioNumbers& num, PermutationPlan& plan);
  bool poll_interrupt() const {
    if (opt_.cancel && opt_.cancel->load(std::memory_order_relaxed)) return true;
    return opt_.poll_interrupts && interrupt_pending();
  }
  const EngineConfig& cfg_;
  TrioInput in_;
  FitOptions opt_;
  int snp_ct_ = 0;
  double likelihood_ = 0.0;
  int iterations_ = 0;
  bool converged_ = true;
  std::vector<int> sel_;
  std::vector<GenotypeMasks> row_masks_;  // what `genotypes` reads
  struct Tables;
  Tables* t_;
};

// ---- template bodies ---------------------------------------------------------------


// Design: a state (father pair s, mother pair r) is appended only after
// every child agreed with one of its transmissions, so in particular the
// pivot child (the one with the most called SNPs).  A transmission (x, y)
// agrees with it only when x fits its homozygous calls and y carries, at
// its called SNPs, exactly the alleles that x and the calls leave:
// hom2 | (~x & het).  The mother pairs are indexed by those alleles once
// per family; for each father pair only the mother pairs found under its
// (at most two) keys are walked, in increasing order, through the exact
// marking walk.  The pairs skipped append nothing.  Cost: nM log nM + nF x
// (log nM + candidates x children).  A pivot without called SNPs falls back
// to walking all nF x nM combinations.
template <class Append>
void TrioState::list_states(const famrec& fr, Append&& append) {
  const int child_ct = fr.last - 1;
  if (child_ct < 1) return;  // no child: no state can cover all children
  const int nF = nstate[fr.father];
  const int nM = nstate[fr.mother];
  if (nF == 0 || nM == 0) return;
  ChildGenotype kids[kMaxChildren];
  int pivot = 0, pivot_called = -1;
  for (int c = 0; c < child_ct; ++c) {
    kids[c] = child_genotype(genotypes, fr.child[c]);
    const GenotypeMasks& m = kids[c].masks;
    int called = __builtin_popcount(m.hom1 | m.hom2 | m.het | m.other);
    if (called > pivot_called) pivot = c, pivot_called = called;
  }
  const unsigned all = (1u << child_ct) - 1u;
  unsigned** fpairs = state[fr.father];
  unsigned** mpairs = state[fr.mother];
  // The walk of the description for one combination.
  auto walk = [&](int s, int r) {
    const unsigned F[2] = {fpairs[s][0], fpairs[s][1]};
    const unsigned M[2] = {mpairs[r][0], mpairs[r][1]};
    const int nf_hap = F[0] != F[1] ? 2 : 1;
    const int nm_hap = M[0] != M[1] ? 2 : 1;
    unsigned marks = 0;
    for (int a = 0; a < nf_hap; ++a)
      for (int b = 0; b < nm_hap; ++b) {
        for (int c = 0; c < child_ct; ++c)
          if (kids[c].masks.agrees_with_written(F[a], M[b])) marks |= 1u << c;
        if (marks == all) {
          append(F[0], F[1], M[0], M[1]);
          marks = 0;
        }
      }
  };
  const GenotypeMasks& p = kids[pivot].masks;
  if (p.other) return;  // the pivot agrees with no transmission
  const unsigned called = p.hom1 | p.hom2 | p.het;
  if (called == 0) {
    for (int s = 0; s < nF; ++s)
      for (int r = 0; r < nM; ++r) walk(s, r);
    return;
  }
  // Mother pairs keyed by one haplotype's alleles at the pivot child's
  // called SNPs: (key, pair) sorted, a pair listed once per distinct key.
  std::vector<std::pair<unsigned, int>>& keyed = mother_keys;
  keyed.clear();
  for (int r = 0; r < nM; ++r) {
    const unsigned k0 = mpairs[r][0] & called, k1 = mpairs[r][1] & called;
    keyed.emplace_back(k0, r);
    if (k1 != k0) keyed.emplace_back(k1, r);
  }
  std::sort(keyed.begin(), keyed.end());
  auto range_of = [&](unsigned x, const std::pair<unsigned, int>*& lo,
                      const std::pair<unsigned, int>*& hi) {
    lo = hi = nullptr;
    if ((x & p.hom1) != 0 || (x & p.hom2) != p.hom2) return;
    const unsigned key = p.hom2 | (~x & p.het);
    auto it = std::lower_bound(keyed.begin(), keyed.end(), std::make_pair(key, -1));
    auto end = it;
    while (end != keyed.end() && end->first == key) ++end;
    lo = keyed.data() + (it - keyed.begin());
    hi = keyed.data() + (end - keyed.begin());
  };
  for (int s = 0; s < nF; ++s) {
    const std::pair<unsigned, int>*a_lo, *a_hi, *b_lo = nullptr, *b_hi = nullptr;
    range_of(fpairs[s][0], a_lo, a_hi);
    if (fpairs[s][1] != fpairs[s][0]) range_of(fpairs[s][1], b_lo, b_hi);
    // Merge the two increasing lists of mother pairs, each pair once.
    int last = -1;
    while (a_lo != a_hi || b_lo != b_hi) {
      int r;
      if (b_lo == b_hi || (a_lo != a_hi && a_lo->second <= b_lo->second))
        r = (a_lo++)->second;
      else
        r = (b_lo++)->second;
      if (r == last) continue;
      last = r;
      walk(s, r);
    }
  }
}

}  // namespace korvessa::trio

#endif
