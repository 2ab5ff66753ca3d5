// The pipeline of a trio engine call: rows to families, pair lists and
// parental states, EM, selected haplotypes, family report, state
// probabilities, transmission tally and the output lines.
//
// Design: everything is checked against the data model first (validate),
// so a refused call allocates nothing.  Tables come from the array toolkit
// and are owned by TrioRun::Tables, whose destructor frees them (and clears
// the shared pointers) on every path, errors included.  Distinct parental
// genotypes are found through a hash map, and each family's states are
// listed into a reused scratch buffer and then copied into a table of
// exactly their number, so the call's memory is the states it keeps, not
// the worst case of every family.  Cost: linear in rows and states; the EM
// costs states + haplotypes per iteration.
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "trio_zr/trio.h"
#include "util/arrays.h"
#include "util/rglue.h"
#include "util/state.h"

extern "C" {
__attribute__((visibility("default"))) famrec* fam = nullptr;
__attribute__((visibility("default"))) fdatrec* fdat = nullptr;
}

namespace korvessa::trio {

namespace {
// Turns a null result of the toolkit into an exception, so callers need no test of their own. They
// also set the starting values themselves.
template <class T>
T* take(long n) {
  T* p = array1<T>(n);
  if (!p) throw std::bad_alloc();
  return p;
}
template <class T>
T** take2(long rows, long cols) {
  T** p = array2<T>(rows, cols);
  if (!p) throw std::bad_alloc();
  return p;
}
// room counts the terminator and must be at least 1. With room for 9, an identifier of 12
// characters keeps its first 8.
void copy_id(char* dst, const char* src, int room) {
  size_t n = std::strlen(src);
  if (n > static_cast<size_t>(room - 1)) n = static_cast<size_t>(room - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

// ---- checks before allocation ---------------------------------------------------

bool validate(const EngineConfig& cfg, const TrioInput& in, std::string& msg) {
  const char* E = cfg.name;
  if (in.nrow < 1) {
    msg = strprintf("Error in %s: no rows (nrow is %d).", E, in.nrow);
    return false;
  }
  // Row 1 sets the SNP count of the call. Longer strings in later rows pass the check below and
  // are cut in read_families; shorter ones are refused.
  const size_t L = std::strlen(in.gtype[0]);
  if (L > static_cast<size_t>(kMaxSnps)) {
    msg = strprintf("Error in %s: genotype strings of %lu SNPs; a haplotype code holds at most %d.",
                    E, static_cast<unsigned long>(L), kMaxSnps);
    return false;
  }
  const int snp_ct = static_cast<int>(L);
  for (int l = 0; l < in.nrow; ++l) {
    const size_t gl = std::strlen(in.gtype[l]);
    if (gl < L) {
      msg = strprintf(
          "Error in %s: the genotype string of row %d has %lu characters, fewer than "
          "the %d of row 1.",
          E, l + 1, static_cast<unsigned long>(gl), snp_ct);
      return false;
    }
    // With cut_long_ids set, long identifiers are accepted here and shortened later by copy_id.
    if (!cfg.cut_long_ids) {
      const size_t fl = std::strlen(in.famid[l]), pl = std::strlen(in.pid[l]);
      if (fl > static_cast<size_t>(kIdRoom - 1)) {
        msg = strprintf(
            "Error in %s: the family identifier of row %d has %lu characters; at "
            "most %d fit.",
            E, l + 1, static_cast<unsigned long>(fl), kIdRoom - 1);
        return false;
      }
      if (pl > static_cast<size_t>(cfg.person_id_room - 1)) {
        msg = strprintf(
            "Error in %s: the person identifier of row %d has %lu characters; at "
            "most %d fit.",
            E, l + 1, static_cast<unsigned long>(pl), cfg.person_id_room - 1);
        return false;
      }
    }
  }
  // A family is a run of consecutive rows with equal identifiers, so an identifier that returns
  // after another family starts a new one. The first two rows are the parents, the rest children.
  for (int start = 0; start < in.nrow;) {
    int end = start + 1;
    while (end < in.nrow && std::strcmp(in.famid[end], in.famid[end - 1]) == 0) ++end;
    const int rows = end - start;
    if (rows - 2 > kMaxChildren) {
      msg = strprintf("Error in %s: family %s (rows %d to %d) has %d children; at most %d fit.", E,
                      in.famid[start], start + 1, end, rows - 2, kMaxChildren);
      return false;
    }
    // Kept as doubles so that the limits are compared before any count is narrowed to an integer;
    // a family of one row leaves the second at 0.
    double pairs[2] = {0, 0};
    for (int m = 0; m < 2 && m < rows; ++m) {
      pairs[m] = pair_count(in.gtype[start + m], snp_ct);
      if (pairs[m] > static_cast<double>(kMaxPairs)) {
        msg = strprintf(
            "Error in %s: the genotype of row %d (family %s) has %.0f ordered "
            "haplotype pairs; at most %ld fit (too many missing calls).",
            E, start + m + 1, in.famid[start], pairs[m], kMaxPairs);
        return false;
      }
    }
    // The room grows with the product of the parents' counts: 8 pairs and 4 pairs give 8 * 4 * 4 =
    // 128 rows.
    if (rows > 2 && pairs[0] * 4.0 * pairs[1] > static_cast<double>(kMaxStateRoom)) {
      msg = strprintf(
          "Error in %s: family %s needs a state table of %.0f rows; at most %ld fit "
          "(a parent with many missing calls).",
          E, in.famid[start], pairs[0] * 4.0 * pairs[1], kMaxStateRoom);
      return false;
    }
    start = end;
  }
  return true;
}

// ---- the tables of a call ----------------------------------------------------------

namespace {
// Points every shared table pointer of the trio engines at nothing.
void forget_shared_tables() {
  // Only drops the addresses and frees nothing, so any table owned by the call must be released
  // before this runs.
  fstate = nullptr;
  pep = nullptr;
  nfstate = mstate = xsk = nstate = nullptr;
  hapnew = haptmp = nullptr;
  mg = merke = nulmer = ge = nullptr;
  po = nullptr;
  geno = nullptr;
  max_prob = prob = nullptr;
  fam = nullptr;
  fdat = nullptr;
  hap = nullptr;
  hc = nullptr;
  state = nullptr;
}
}  // namespace

// The tables hang on shared pointers rather than on members, so two TrioRun objects must not be
// alive at once: building the second would drop the first one's addresses.
struct TrioRun::Tables {
  int nrow = 0, fam_ct = 0, geno_ct = 0, hap_room = 0;
  std::vector<unsigned**> pair_lists;  // state[k], freed after the states are listed
  std::vector<unsigned**> state_tables;
  std::vector<double*> pep_rows;
  int* best = nullptr;
  double* second = nullptr;

  ~Tables() {
    free_pair_lists();
    // The inner tables are freed from the vectors, not through fstate or pep, whose outer arrays
    // go afterwards. This also holds when a call stops with those arrays half filled.
    for (unsigned** t : state_tables) destroy2(t);
    for (double* p : pep_rows) destroy1(p);
    destroy1(fstate);
    destroy1(pep);
    destroy1(nfstate);
    destroy1(mstate);
    destroy1(xsk);
    destroy1(nstate);
    destroy1(hapnew);
    destroy1(haptmp);
    destroy1(mg);
    destroy1(merke);
    destroy1(nulmer);
    destroy1(ge);
    destroy1(po);
    destroy2(geno);
    destroy1(max_prob);
    destroy1(prob);
    destroy1(fam);
    destroy1(fdat);
    destroy1(hap);
    destroy1(hc);
    destroy1(best);
    destroy1(second);
    forget_shared_tables();
    release_code_index();
    release_em_scratch();
  }
  void free_pair_lists() {
    for (unsigned** t : pair_lists) destroy2(t);
    pair_lists.clear();
    // Both the list and the pointer are emptied because this runs twice in a normal call, after
    // the states are listed and again from the destructor.
    destroy1(state);
    state = nullptr;
  }
};

// The pointers must be cleared before anything can fail: the destructor frees whatever they hold,
// and would otherwise free tables that this call never allocated.
TrioRun::TrioRun(const EngineConfig& cfg, const TrioInput& in) : cfg_(cfg), in_(in) {
  t_ = new Tables;
  // Nothing of an earlier call is reachable through the shared pointers.
  forget_shared_tables();
}

TrioRun::~TrioRun() { delete t_; }

void TrioRun::read_families() {
  const int nrow = in_.nrow;
  snp_ct_ = static_cast<int>(std::strlen(in_.gtype[0]));
  // Counts the terminator as well, so a row of geno has room for a complete C string.
  len = snp_ct_ + 1;
  np = nrow;
  int fam_ct = 1;
  for (int l = 1; l < nrow; ++l)
    if (std::strcmp(in_.famid[l], in_.famid[l - 1]) != 0) ++fam_ct;
  t_->nrow = nrow;
  t_->fam_ct = fam_ct;

  mg = take<int>(nrow);
  merke = take<int>(nrow);
  nulmer = take<int>(nrow);
  ge = take<int>(nrow);
  // Children's rows keep -1 in ge, since only the first two rows of a family receive a genotype
  // index.
  for (int l = 0; l < nrow; ++l) mg[l] = merke[l] = nulmer[l] = 0, ge[l] = -1;
  po = take<unsigned>(len);
  // One entry more than there are SNPs: three SNPs give 1, 2, 4, 8.
  for (int i = 0; i < len; ++i) po[i] = 1u << i;
  geno = take2<char>(nrow, len);
  max_prob = take<double>(nrow);
  prob = take<double>(nrow);
  for (int l = 0; l < nrow; ++l) max_prob[l] = prob[l] = 0.0;
  fam = take<famrec>(fam_ct + 1);
  fdat = take<fdatrec>(fam_ct + 1);
  std::memset(fam, 0, sizeof(famrec) * static_cast<size_t>(fam_ct + 1));
  std::memset(fdat, 0, sizeof(fdatrec) * static_cast<size_t>(fam_ct + 1));
  t_->hap_room = cfg_.hap_capacity;
  hap = take<double>(cfg_.hap_capacity);
  hc = take<int>(cfg_.hap_capacity);
  for (int h = 0; h < cfg_.hap_capacity; ++h) hap[h] = 0.0, hc[h] = -1;

  std::unordered_map<std::string, int> genotype_of;
  genotype_of.reserve(static_cast<size_t>(nrow));
  ng = 0;
  double all_pairs = 0;  // pair-list rows of the distinct genotypes so far
  int f = 0, member = 0;
  for (int l = 0; l < nrow; ++l) {
    if (l == 0 || std::strcmp(in_.famid[l], in_.famid[l - 1]) != 0) {
      if (l > 0) ++f;
      copy_id(fam[f].fid, in_.famid[l], kIdRoom);
      member = 0;
    }
    char* g = in_.gtype[l];
    // Later steps read the same strings again, both for printing and for the tally, so they rely
    // on this cut having been made.
    g[snp_ct_] = '\0';  // cut to the first string's length, in the caller's vector
    int missing_ct = 0, het_ct = 0;
    for (int i = 0; i < snp_ct_; ++i) {
      if (g[i] == '0') ++missing_ct;
      if (g[i] == '3') ++het_ct;
    }
    famrec& fr = fam[f];
    if (member < 2) {
      // ng is offered as the index of a new genotype; for a known one emplace inserts nothing and
      // returns the index already stored. Parents with genotypes A, B, A get 0, 1, 0, and mg[0]
      // ends at 2.
      auto hit = genotype_of.emplace(std::string(g, static_cast<size_t>(snp_ct_)), ng);
      int k = hit.first->second;
      if (hit.second) {
        all_pairs += pair_count(g, snp_ct_);
        // validate limits each parent alone; this limits the sum over distinct genotypes, whose
        // pair lists are all held at the same time.
        if (all_pairs > static_cast<double>(kMaxAllPairs))
          throw EngineError(strprintf(
              "Error in %s: the distinct parental genotypes up to row %d have %.0f ordered "
              "haplotype pairs in all; at most %ld fit (parents with many missing calls).",
              cfg_.name, l + 1, all_pairs, kMaxAllPairs));
        std::memcpy(geno[ng], g, static_cast<size_t>(len));
        mg[ng] = 1;
        merke[ng] = het_ct;
        nulmer[ng] = missing_ct;
        ++ng;
      } else {
        ++mg[k];
        // Equal strings have equal counts, so this stores the value already there.
        merke[k] = het_ct;
      }
      ge[l] = k;
    }
    if (member == 0) {
      fr.father = ge[l];
      copy_id(fr.fatherid, in_.pid[l], cfg_.person_id_room);
      fdat[f].status[0] = in_.status[l];
    } else if (member == 1) {
      fr.mother = ge[l];
      copy_id(fr.motherid, in_.pid[l], cfg_.person_id_room);
      fdat[f].status[1] = in_.status[l];
    } else {
      // A child is kept by its row number, whereas father and mother hold indexes into the
      // distinct genotypes. Mixing the two would read the wrong string. validate has already
      // bounded the number of children.
      fr.child[member - 2] = l;
      fr.last = member;
      copy_id(fr.childid[member - 2], in_.pid[l], cfg_.person_id_room);
      fdat[f].status[member] = in_.status[l];
    }
    ++member;
  }
  nf = fam_ct;
  People = 2 * nf;
  // Four parental haplotypes per family. This is the divisor that turns haplotype counts into
  // frequencies, so it must follow the families still in use.
  nall = 4 * nf;
  Loci = snp_ct_;
  t_->geno_ct = ng;
}

void TrioRun::list_pairs_and_states(TrioOutput& out) {
  const int fam_ct = nf;
  nstate = take<int>(ng);
  for (int k = 0; k < ng; ++k) nstate[k] = 0;
  nfstate = take<int>(fam_ct);
  mstate = take<int>(fam_ct);
  xsk = take<int>(fam_ct);
  // xsk is 1 for a family that takes part and becomes 0 once it is found to have no states.
  for (int f = 0; f < fam_ct; ++f) nfstate[f] = mstate[f] = 0, xsk[f] = 1;
  state = take<unsigned**>(ng);
  for (int k = 0; k < ng; ++k) state[k] = nullptr;
  fstate = take<unsigned**>(fam_ct);
  for (int f = 0; f < fam_ct; ++f) fstate[f] = nullptr;

  RechapWork& work = cfg_.report ? rechap_work_zr() : rechap_work_haptdpp();
  nh = 0;
  // Reserving first means push_back cannot throw for lack of memory between the allocation of a
  // table and its entry in the list that frees it. The state tables and pep rows are handled in
  // the same way.
  t_->pair_lists.reserve(static_cast<size_t>(ng));
  for (int k = 0; k < ng; ++k) {
    const long rows = static_cast<long>(pair_count(geno[k], snp_ct_));
    state[k] = take2<unsigned>(rows, 2);
    t_->pair_lists.push_back(state[k]);
    rechap(work, k, 0, snp_ct_);
  }

  std::vector<unsigned> scratch;
  long total = 0;
  t_->state_tables.reserve(static_cast<size_t>(fam_ct));
  for (int f = 0; f < fam_ct; ++f) {
    // Clearing keeps the capacity, so the buffer grows only for a family larger than those before
    // it.
    scratch.clear();
    list_states(fam[f], in_.gtype, snp_ct_, [&](unsigned a, unsigned b, unsigned c, unsigned d) {
      scratch.push_back(a);
      scratch.push_back(b);
      scratch.push_back(c);
      scratch.push_back(d);
    });
    const long ct = static_cast<long>(scratch.size() / 4);
    total += ct;
    // The running total is tested before this family's table is allocated, and before the count is
    // narrowed to int.
    if (total > kMaxStates)
      throw EngineError(
          strprintf("Error in %s: the parental states reach %ld at family %s; at "
                    "most %ld fit (parents with many missing calls).",
                    cfg_.name, total, fam[f].fid, kMaxStates));
    fstate[f] = take2<unsigned>(ct, 4);
    t_->state_tables.push_back(fstate[f]);
    // One copy fills the whole table, which relies on array2 laying its rows end to end. With no
    // states there is no row 0 to address.
    if (ct > 0) std::memcpy(fstate[f][0], scratch.data(), scratch.size() * sizeof(unsigned));
    nfstate[f] = static_cast<int>(ct);
    // Tested at families 255, 511 and so on, to keep the check cheap.
    if ((f & 255) == 255 && interrupt_pending())
      throw EngineError(strprintf("Error in %s: interrupted.", cfg_.name));
  }
  for (int f = 0; f < fam_ct; ++f)
    if (nfstate[f] == 0) {
      // The family keeps its index but leaves the divisor: with ten families and one
      // contradiction, nall goes from 40 to 36 while nf stays 10.
      xsk[f] = 0;
      nall -= 4;
      out.contradictions.push_back(fam[f].fid);
    }
  t_->free_pair_lists();
}

void TrioRun::estimate() {
  const int fam_ct = nf;
  pep = take<double*>(fam_ct);
  t_->pep_rows.reserve(static_cast<size_t>(fam_ct));
  for (int f = 0; f < fam_ct; ++f) {
    pep[f] = take<double>(nfstate[f]);
    t_->pep_rows.push_back(pep[f]);
    for (int k = 0; k < nfstate[f]; ++k) pep[f][k] = 0.0;
  }

  for (int f = 0; f < fam_ct; ++f)
    if (xsk[f] == 1) hapcount(f, cfg_.hap_capacity, cfg_.name);
  for (int h = 0; h < nh; ++h) hap[h] /= nall;
  // The flag is up only for the selprob pass that prepares the starting values, and must be down
  // again before the iterations.
  first = 1;
  hapnew = take<double>(nh);
  haptmp = take<double>(nh);
  for (int h = 0; h < nh; ++h) hapnew[h] = haptmp[h] = 0.0;
  for (int f = 0; f < fam_ct; ++f)
    if (xsk[f] == 1) selprob(f);
  // Starting values: each family's top states share its four copies.
  for (int f = 0; f < fam_ct; ++f) {
    // mstate starts at 0 and is needed here, so the preparing calls above must come first; a
    // family still at 0 adds nothing.
    if (!xsk[f] || mstate[f] <= 0) continue;
    // With two top states w is 0.5, and each state adds it four times, so the family contributes 4
    // in total, matching its share of nall.
    const double w = 1.0 / mstate[f];
    for (int k = 0; k < mstate[f]; ++k)
      for (int e = 0; e < 4; ++e) hapnew[fstate[f][k][e]] += w;
  }
  int zero_ct = 0;
  for (int h = 0; h < nh; ++h)
    if (hapnew[h] == 0.0) ++zero_ct;
  for (int h = 0; h < nh; ++h) {
    // Haplotypes absent from the top states get a small positive start, because a product with a
    // zero frequency would stay zero. Four of them get 0.000025 each, while a count of 2 with nall
    // 8 becomes 0.25 * 0.9999 = 0.249975. The division is reached only when zero_ct is at least 1.
    if (hapnew[h] == 0.0)
      hapnew[h] = 0.0001 / zero_ct;
    else
      hapnew[h] = (hapnew[h] / nall) * 0.9999;
  }
  first = 0;

  // Iterations until no frequency moves by more than 0.001.
  // Cost per iteration: states (selprob, likea) + haplotypes + rows.
  for (;;) {
    // Movement is judged before the step but acted on after it, so one more full step runs once
    // the values have settled. Hence hapnew and likelihood_ come from that last step, with hap
    // holding the frequencies that went into it.
    bool moving = false;
    for (int h = 0; h < nh; ++h) {
      if (std::fabs(hap[h] - hapnew[h]) > 0.001) moving = true;
      hap[h] = hapnew[h];
    }
    for (int f = 0; f < fam_ct; ++f)
      if (xsk[f] == 1) selprob(f);
    for (int l = 0; l < t_->nrow; ++l) prob[l] = 0.0;
    // likea leaves counts in hapnew, which the division by nall turns into frequencies, so the
    // sums must start from zero each time.
    for (int h = 0; h < nh; ++h) haptmp[h] = hapnew[h] = 0.0;
    likelihood_ = likea();
    for (int h = 0; h < nh; ++h) hapnew[h] /= nall;
    if (!moving) break;
    if (interrupt_pending()) throw EngineError(strprintf("Error in %s: interrupted.", cfg_.name));
  }
}

void TrioRun::select(TrioOutput& out) {
  jjx = 0;
  sel_.clear();
  for (int h = 0; h < nh; ++h) {
    // Written as a negation so that a frequency that is not a number is skipped too; one equal to
    // the threshold is selected.
    if (!(hapnew[h] >= in_.threshold)) continue;
    sel_.push_back(h);
    if (cfg_.report) {
      std::string line = strprintf("%2d >> %s", h + 1, "");
      append_alleles(line, static_cast<unsigned>(hc[h]), snp_ct_);
      appendf(line, " >> %8d >> %7.4f%s", hc[h], hapnew[h], "");
      out.haplotypes.push_back(std::move(line));
      ++jjx;
    }
  }
  if (cfg_.report) out.likelihood = strprintf("Likelihood = %f%s", likelihood_, "");
}

namespace {
// (a.b).(c.d) of the final frequencies, doubled for each heterozygous parent.
double configuration_probability(const unsigned* row) {
  // Frequencies 0.5 and 0.2 for the father and 0.1 twice for the same haplotype in the mother give
  // 0.1 * 0.01 = 0.001, doubled once to 0.002. The grouping matters, since report_families
  // compares results for exact equality.
  double p = (hapnew[row[0]] * hapnew[row[1]]) * (hapnew[row[2]] * hapnew[row[3]]);
  if (row[0] != row[1]) p *= 2;
  if (row[2] != row[3]) p *= 2;
  return p;
}
}  // namespace

void TrioRun::report_families(TrioOutput& out) {
  const int fam_ct = nf;
  t_->best = take<int>(fam_ct);
  t_->second = take<double>(fam_ct);
  int* best = t_->best;
  double* second = t_->second;
  for (int f = 0; f < fam_ct; ++f) {
    best[f] = 0;  // kept when no state has a positive probability
    second[f] = 0.0;
    if (xsk[f] == 1) max_prob[f] = 0.0;
  }
  for (int f = 0; f < fam_ct; ++f) {
    if (xsk[f] != 1) continue;
    int tie_ct = 1;
    for (int k = 0; k < nfstate[f]; ++k) {
      const double P = configuration_probability(fstate[f][k]);
      // Probabilities 0.02, 0.05, 0.03 leave 0.05 as the best and 0.03 as the second, a difference
      // of 0.02. Zero never passes this test.
      if (P <= second[f]) continue;
      if (P > max_prob[f]) {
        second[f] = max_prob[f];
        max_prob[f] = P;
        best[f] = k;
        tie_ct = 1;
      } else if (P == max_prob[f] && tie_ct <= 8) {
        // Up to eight further states equal to the best leave second alone, and best stays at the
        // first of them. A ninth falls to the last branch, sets second to the same value and makes
        // the printed difference 0.
        ++tie_ct;
      } else {
        second[f] = P;
      }
    }
  }
  jjx = 0;
  ChildTransmissions t;
  for (int f = 0; f < fam_ct; ++f) {
    if (xsk[f] != 1 || nfstate[f] == 0) continue;
    const famrec& fr = fam[f];
    const int k0 = best[f];
    const unsigned* row = fstate[f][k0];
    std::string line = strprintf("%8s %8s %s >> %s", fr.fid, fr.fatherid, geno[fr.father], "");
    append_alleles(line, static_cast<unsigned>(hc[row[0]]), snp_ct_);
    line += " <> ";
    append_alleles(line, static_cast<unsigned>(hc[row[1]]), snp_ct_);
    appendf(line, "  P>> %9.7f D>> %9.7f%s", max_prob[f], max_prob[f] - second[f], "");
    out.families.push_back(std::move(line));
    line = strprintf("%8s %8s %s >> %s", fr.fid, fr.motherid, geno[fr.mother], "");
    append_alleles(line, static_cast<unsigned>(hc[row[2]]), snp_ct_);
    line += " <> ";
    append_alleles(line, static_cast<unsigned>(hc[row[3]]), snp_ct_);
    out.families.push_back(std::move(line));
    // last is the member index of the last child: with two children it is 3, so this loop runs
    // twice and jjx grows by 4, the lines of the family.
    for (int j = 0; j < fr.last - 1; ++j) {
      const char* g = in_.gtype[fr.child[j]];
      line = strprintf("%8s %8s %s >> %s", fr.fid, fr.childid[j], g, "");
      transmissions_of(f, j, k0, child_genotype(g, snp_ct_), t);
      line += child_text(t, snp_ct_);
      out.families.push_back(std::move(line));
    }
    jjx += fr.last + 1;
  }
}

void TrioRun::state_probabilities() {
  for (int f = 0; f < nf; ++f) {
    if (!xsk[f] || nfstate[f] == 0) continue;
    double sum = 0.0;
    for (int k = 0; k < nfstate[f]; ++k) {
      const unsigned* row = fstate[f][k];
      // Unlike configuration_probability, this does not double for heterozygous parents, so these
      // values are not rescaled forms of the reported ones.
      pep[f][k] = ((hapnew[row[0]] * hapnew[row[1]]) * hapnew[row[2]]) * hapnew[row[3]];
      sum += pep[f][k];
    }
    // Scales the family's values to sum to 1: products 0.01 and 0.03 become 0.25 and 0.75.
    for (int k = 0; k < nfstate[f]; ++k) pep[f][k] /= sum;
  }
}

void TrioRun::transmissions(TrioOutput& out) {
  const int n = static_cast<int>(sel_.size());
  std::vector<double> T, N, S;
  TallyOptions opt;
  opt.test_xsk = !cfg_.report;  // the haptdpn engine skips dropped families up front
  const double s = tally(nf, n, hc, sel_.data(), in_.gtype, snp_ct_, opt, T, N, S);
  // b is read only when best_haplotype reports success; otherwise the result line carries the
  // statistic without a haplotype.
  int b = -1;
  const bool have_best = best_haplotype(n, sel_.data(), S, &b);
  out.result = strprintf("%g %s", s, "");
  if (have_best) append_alleles(out.result, static_cast<unsigned>(hc[b]), snp_ct_);
  if (cfg_.report) {
    out.transmissions = table_lines(n, hc, sel_.data(), snp_ct_, T, N, S, s);
    appendf(out.result, " nhap: %3d%s", n, "");
    // Replaces the line count left by the earlier stages; three selected haplotypes give 4.
    jjx = n + 1;
  } else {
    jjx = 0;
  }
}

// The order is fixed: the states settle nall and xsk for the EM, the EM leaves hapnew for every
// later step, and select fills sel_ for the tally. Only the family report can be left out, as
// nothing after it reads its results.
void TrioRun::run(TrioOutput& out) {
  read_families();
  list_pairs_and_states(out);
  estimate();
  select(out);
  if (cfg_.report) report_families(out);
  state_probabilities();
  transmissions(out);
}

}  // namespace korvessa::trio
