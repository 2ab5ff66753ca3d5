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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "trio/trio.h"
#include "util/arrays.h"
#include "util/rglue.h"
#include "util/start.h"

namespace korvessa::trio {

namespace {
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
void copy_id(char* dst, const char* src, int room) {
  size_t n = std::strlen(src);
  if (n > static_cast<size_t>(room - 1)) n = static_cast<size_t>(room - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

// ---- checks before allocation ---------------------------------------------------

bool validate(const EngineConfig& cfg, const TrioInput& in, std::string& msg) {
  const char* E = cfg.lead;
  if (in.nrow < 1) {
    msg = strprintf("%sno rows (nrow is %d).", E, in.nrow);
    return false;
  }
  const size_t L = in.gtype ? std::strlen(in.gtype[0]) : static_cast<size_t>(in.genotypes.snp_ct);
  if (L > static_cast<size_t>(kMaxSnps)) {
    msg = strprintf("%sgenotype strings of %lu SNPs; a haplotype code holds at most %d.", E,
                    static_cast<unsigned long>(L), kMaxSnps);
    return false;
  }
  const int snp_ct = static_cast<int>(L);
  for (int l = 0; l < in.nrow; ++l) {
    const size_t gl = in.gtype ? std::strlen(in.gtype[l]) : L;
    if (gl < L) {
      msg = strprintf(
          "%sthe genotype string of row %d has %lu characters, fewer than "
          "the %d of row 1.",
          E, l + 1, static_cast<unsigned long>(gl), snp_ct);
      return false;
    }
    if (!cfg.cut_long_ids) {
      const size_t fl = std::strlen(in.famid[l]), pl = std::strlen(in.pid[l]);
      if (fl > static_cast<size_t>(kIdRoom - 1)) {
        msg = strprintf(
            "%sthe family identifier of row %d has %lu characters; at "
            "most %d fit.",
            E, l + 1, static_cast<unsigned long>(fl), kIdRoom - 1);
        return false;
      }
      if (pl > static_cast<size_t>(cfg.person_id_room - 1)) {
        msg = strprintf(
            "%sthe person identifier of row %d has %lu characters; at "
            "most %d fit.",
            E, l + 1, static_cast<unsigned long>(pl), cfg.person_id_room - 1);
        return false;
      }
    }
  }
  for (int start = 0; start < in.nrow;) {
    int end = start + 1;
    while (end < in.nrow && std::strcmp(in.famid[end], in.famid[end - 1]) == 0) ++end;
    const int rows = end - start;
    if (rows - 2 > kMaxChildren) {
      msg = strprintf("%sfamily %s (rows %d to %d) has %d children; at most %d fit.", E,
                      in.famid[start], start + 1, end, rows - 2, kMaxChildren);
      return false;
    }
    if (cfg.conditioned) {  // a family's states are bounded when they are listed
      start = end;
      continue;
    }
    double pairs[2] = {0, 0};
    for (int m = 0; m < 2 && m < rows; ++m) {
      pairs[m] = in.genotypes.pair_count(start + m);
      if (pairs[m] > static_cast<double>(kMaxPairs)) {
        msg = strprintf(
            "%sthe genotype of row %d (family %s) has %.0f ordered "
            "haplotype pairs; at most %ld fit (too many missing calls).",
            E, start + m + 1, in.famid[start], pairs[m], kMaxPairs);
        return false;
      }
    }
    if (rows > 2 && pairs[0] * 4.0 * pairs[1] > static_cast<double>(kMaxStateRoom)) {
      msg = strprintf(
          "%sfamily %s needs a state table of %.0f rows; at most %ld fit "
          "(a parent with many missing calls).",
          E, in.famid[start], pairs[0] * 4.0 * pairs[1], kMaxStateRoom);
      return false;
    }
    start = end;
  }
  return true;
}

// ---- the tables of a call ----------------------------------------------------------

void TrioState::forget_tables() {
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

struct TrioRun::Tables {
  TrioState* s;  // the run whose tables these are
  int nrow = 0, fam_ct = 0, geno_ct = 0, hap_room = 0;
  std::vector<unsigned**> pair_lists;  // state[k], freed after the states are listed
  std::vector<unsigned**> state_tables;
  std::vector<double*> pep_rows;
  int* best = nullptr;
  double* second = nullptr;
  std::vector<int> first_row;                    // per family, the father's input row
  std::vector<std::vector<double>> state_weight;  // full EM: per family and state

  ~Tables() {
    free_pair_lists();
    for (unsigned** t : state_tables) destroy2(t);
    for (double* p : pep_rows) destroy1(p);
    destroy1(s->fstate);
    destroy1(s->pep);
    destroy1(s->nfstate);
    destroy1(s->mstate);
    destroy1(s->xsk);
    destroy1(s->nstate);
    destroy1(s->hapnew);
    destroy1(s->haptmp);
    destroy1(s->mg);
    destroy1(s->merke);
    destroy1(s->nulmer);
    destroy1(s->ge);
    destroy1(s->po);
    destroy2(s->geno);
    destroy1(s->max_prob);
    destroy1(s->prob);
    destroy1(s->fam);
    destroy1(s->fdat);
    destroy1(s->hap);
    destroy1(s->hc);
    destroy1(best);
    destroy1(second);
    s->forget_tables();
    s->release_code_index();
    s->release_em_scratch();
  }
  void free_pair_lists() {
    for (unsigned** t : pair_lists) destroy2(t);
    pair_lists.clear();
    destroy1(s->state);
    s->state = nullptr;
  }
};

TrioRun::TrioRun(const EngineConfig& cfg, const TrioInput& in) : cfg_(cfg), in_(in) {
  t_ = new Tables;
  t_->s = this;
}

TrioRun::~TrioRun() { delete t_; }

// The tables of read_families for nrow rows and fam_ct families.
void TrioRun::allocate_tables(int nrow, int fam_ct) {
  mg = take<int>(nrow);
  merke = take<int>(nrow);
  nulmer = take<int>(nrow);
  ge = take<int>(nrow);
  for (int l = 0; l < nrow; ++l) mg[l] = merke[l] = nulmer[l] = 0, ge[l] = -1;
  po = take<unsigned>(len);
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
}

// Row l as member `member` (0 father, 1 mother, then the children) of
// family f: its genotype (parents) or row (children), identifier and status.
void TrioRun::record_member(int f, int member, int l) {
  famrec& fr = fam[f];
  if (member == 0) {
    fr.father = ge[l];
    copy_id(fr.fatherid, in_.pid[l], cfg_.person_id_room);
    fdat[f].status[0] = in_.status[l];
  } else if (member == 1) {
    fr.mother = ge[l];
    copy_id(fr.motherid, in_.pid[l], cfg_.person_id_room);
    fdat[f].status[1] = in_.status[l];
  } else {
    fr.child[member - 2] = l;
    fr.last = member;
    copy_id(fr.childid[member - 2], in_.pid[l], cfg_.person_id_room);
    fdat[f].status[member] = in_.status[l];
  }
}

void TrioRun::read_families() {
  const int nrow = in_.nrow;
  snp_ct_ = in_.genotypes.snp_ct;
  row_masks_.resize(static_cast<size_t>(nrow));
  genotypes = in_.genotypes.with_masks(nrow, row_masks_.data());
  len = snp_ct_ + 1;
  np = nrow;
  int fam_ct = 1;
  for (int l = 1; l < nrow; ++l)
    if (std::strcmp(in_.famid[l], in_.famid[l - 1]) != 0) ++fam_ct;
  t_->nrow = nrow;
  t_->fam_ct = fam_ct;

  allocate_tables(nrow, fam_ct);

  std::unordered_map<std::string, int> genotype_of;
  genotype_of.reserve(static_cast<size_t>(nrow));
  ng = 0;
  double all_pairs = 0;  // pair-list rows of the distinct genotypes so far
  std::string key;
  int f = 0, member = 0;
  for (int l = 0; l < nrow; ++l) {
    if (l == 0 || std::strcmp(in_.famid[l], in_.famid[l - 1]) != 0) {
      if (l > 0) ++f;
      copy_id(fam[f].fid, in_.famid[l], kIdRoom);
      member = 0;
      t_->first_row.push_back(l);
    }
    if (in_.gtype) in_.gtype[l][snp_ct_] = '\0';  // cut to the first string's length, in the caller's vector
    if (member < 2) {
      // The parent's genotype as the distinct-genotype table writes it: the
      // legacy entries' own string, else one character per code.
      int missing_ct = 0, het_ct = 0;
      key.resize(static_cast<size_t>(snp_ct_));
      for (int i = 0; i < snp_ct_; ++i) {
        const int c = genotypes.at(l, i);
        if (c == 0) ++missing_ct;
        if (c == 3) ++het_ct;
        key[static_cast<size_t>(i)] = in_.gtype ? in_.gtype[l][i] : static_cast<char>('0' + c);
      }
      auto hit = genotype_of.emplace(key, ng);
      int k = hit.first->second;
      if (hit.second) {
        if (!cfg_.conditioned) all_pairs += genotypes.pair_count(l);
        if (all_pairs > static_cast<double>(kMaxAllPairs))
          throw EngineError(strprintf(
              "%sthe distinct parental genotypes up to row %d have %.0f ordered "
              "haplotype pairs in all; at most %ld fit (parents with many missing calls).",
              cfg_.lead, l + 1, all_pairs, kMaxAllPairs));
        std::memcpy(geno[ng], key.c_str(), static_cast<size_t>(len));
        mg[ng] = 1;
        merke[ng] = het_ct;
        nulmer[ng] = missing_ct;
        ++ng;
      } else {
        ++mg[k];
        merke[k] = het_ct;
      }
      ge[l] = k;
    }
    record_member(f, member, l);
    ++member;
  }
  nf = fam_ct;
  People = 2 * nf;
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
  for (int f = 0; f < fam_ct; ++f) nfstate[f] = mstate[f] = 0, xsk[f] = 1;
  state = take<unsigned**>(ng);
  for (int k = 0; k < ng; ++k) state[k] = nullptr;
  fstate = take<unsigned**>(fam_ct);
  for (int f = 0; f < fam_ct; ++f) fstate[f] = nullptr;

  nh = 0;
  if (cfg_.conditioned) {
    list_conditioned_states(out);
    return;
  }
  RechapWork& work = cfg_.lines ? rechap_zr : rechap_haptdpp;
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
  // The full EM counts each state once: the walk appends a state once per
  // covering of the children, always in a row.
  const bool once = opt_.method == EmMethod::kFull;
  for (int f = 0; f < fam_ct; ++f) {
    scratch.clear();
    list_states(fam[f], [&](unsigned a, unsigned b, unsigned c, unsigned d) {
      const size_t at = scratch.size();
      if (once && at >= 4 && scratch[at - 4] == a && scratch[at - 3] == b &&
          scratch[at - 2] == c && scratch[at - 1] == d)
        return;
      scratch.push_back(a);
      scratch.push_back(b);
      scratch.push_back(c);
      scratch.push_back(d);
    });
    const long ct = static_cast<long>(scratch.size() / 4);
    total += ct;
    if (total > kMaxStates) {
      EngineError e(
          strprintf("%sthe parental states reach %ld at family %s; at "
                    "most %ld fit (parents with many missing calls).",
                    cfg_.lead, total, fam[f].fid, kMaxStates));
      e.family = fam[f].fid;
      throw e;
    }
    fstate[f] = take2<unsigned>(ct, 4);
    t_->state_tables.push_back(fstate[f]);
    if (ct > 0) std::memcpy(fstate[f][0], scratch.data(), scratch.size() * sizeof(unsigned));
    nfstate[f] = static_cast<int>(ct);
    if ((f & 255) == 255 && poll_interrupt()) throw EngineInterrupted();
  }
  for (int f = 0; f < fam_ct; ++f)
    if (nfstate[f] == 0) {
      xsk[f] = 0;
      nall -= 4;
      out.contradictions.push_back(fam[f].fid);
    }
  t_->free_pair_lists();
}

// Each family's states from family_states, with repeats for the classic
// EM and once for the full one, so that the tables hold what the walk over
// pair lists would have appended.  No pair list is built.
void TrioRun::list_conditioned_states(TrioOutput& out) {
  const int fam_ct = nf;
  const bool once = opt_.method == EmMethod::kFull;
  FamilyStates listed;
  std::vector<unsigned> rows;
  long total = 0;
  t_->state_tables.reserve(static_cast<size_t>(fam_ct));
  for (int f = 0; f < fam_ct; ++f) {
    const famrec& fr = fam[f];
    const int child_ct = fr.last - 1;
    const int r0 = t_->first_row[static_cast<size_t>(f)];
    rows.clear();
    if (child_ct >= 1) {
      bool sons[kMaxChildren] = {};
      for (int c = 0; c < child_ct; ++c) sons[c] = x_linked && son_row && son_row[fr.child[c]];
      if (!family_states(genotypes, r0, r0 + 1, fr.child, child_ct, kMaxFamilyStates, listed,
                         !once, x_linked, sons)) {
        out.left_out.push_back({f, r0, kMaxFamilyStates});
      } else {
        const size_t n = listed.codes.size() / 4;
        for (size_t k = 0; k < n; ++k) {
          const int times = once ? 1 : listed.repeats[k];
          for (int t = 0; t < times; ++t)
            rows.insert(rows.end(), listed.codes.begin() + 4 * k, listed.codes.begin() + 4 * k + 4);
        }
      }
    }
    // A family that would take the call past its room is left out as one
    // past its own limit.
    if (total + static_cast<long>(rows.size() / 4) > kMaxStates) {
      out.left_out.push_back({f, r0, kMaxStates});
      rows.clear();
    }
    const long ct = static_cast<long>(rows.size() / 4);
    total += ct;
    fstate[f] = take2<unsigned>(ct, 4);
    t_->state_tables.push_back(fstate[f]);
    if (ct > 0) std::memcpy(fstate[f][0], rows.data(), rows.size() * sizeof(unsigned));
    nfstate[f] = static_cast<int>(ct);
    if ((f & 255) == 255 && poll_interrupt()) throw EngineInterrupted();
  }
  size_t next_left_out = 0;
  for (int f = 0; f < fam_ct; ++f)
    if (nfstate[f] == 0) {
      xsk[f] = 0;
      nall -= 4;
      if (next_left_out < out.left_out.size() && out.left_out[next_left_out].family == f)
        ++next_left_out;
      else
        out.contradictions.push_back(fam[f].fid);
    }
  // Room for every haplotype the states name.
  double want = 4.0 * static_cast<double>(total);
  if (snp_ct_ < 31) want = std::min(want, std::ldexp(1.0, snp_ct_));
  if (want > t_->hap_room) {
    const int room = static_cast<int>(want);
    destroy1(hap);
    destroy1(hc);
    hap = nullptr;
    hc = nullptr;
    hap = take<double>(room);
    hc = take<int>(room);
    for (int h = 0; h < room; ++h) hap[h] = 0.0, hc[h] = -1;
    t_->hap_room = room;
  }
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

  // On the X a usable family holds three haplotype copies: the father's
  // one and the mother's two.
  if (x_linked) nall = nall / 4 * 3;
  for (int f = 0; f < fam_ct; ++f)
    if (xsk[f] == 1) hapcount(f, t_->hap_room, cfg_.lead);
  for (int h = 0; h < nh; ++h) hap[h] /= nall;
  if (opt_.method == EmMethod::kFull)
    estimate_full();
  else
    estimate_classic();
}

void TrioRun::estimate_classic() {
  const int fam_ct = nf;
  first = 1;
  hapnew = take<double>(nh);
  haptmp = take<double>(nh);
  for (int h = 0; h < nh; ++h) hapnew[h] = haptmp[h] = 0.0;
  for (int f = 0; f < fam_ct; ++f)
    if (xsk[f] == 1) selprob(f);
  // Starting values: each family's top states share its four copies.
  for (int f = 0; f < fam_ct; ++f) {
    if (!xsk[f] || mstate[f] <= 0) continue;
    const double w = 1.0 / mstate[f];
    for (int k = 0; k < mstate[f]; ++k)
      for (int e = 0; e < 4; ++e) hapnew[fstate[f][k][e]] += w;
  }
  classic_start(hapnew, nh, nall);
  first = 0;

  // Iterations until no frequency moves by more than 0.001.
  // Cost per iteration: states (selprob, likea) + haplotypes + rows.
  for (;;) {
    bool moving = false;
    for (int h = 0; h < nh; ++h) {
      if (std::fabs(hap[h] - hapnew[h]) > 0.001) moving = true;
      hap[h] = hapnew[h];
    }
    for (int f = 0; f < fam_ct; ++f)
      if (xsk[f] == 1) selprob(f);
    for (int l = 0; l < t_->nrow; ++l) prob[l] = 0.0;
    for (int h = 0; h < nh; ++h) haptmp[h] = hapnew[h] = 0.0;
    likelihood_ = likea();
    ++iterations_;
    for (int h = 0; h < nh; ++h) hapnew[h] /= nall;
    if (!moving) break;
    if (poll_interrupt()) throw EngineInterrupted();
  }
}

namespace {
// Agreeing transmissions among the four equally likely ones (each parent
// hands on either of its two copies), over 4, multiplied over the children.
double family_share(const famrec& fr, const ChildGenotype* kids, const unsigned* codes) {
  double w = 1.0;
  for (int c = 0; c < fr.last - 1; ++c) {
    int agree_ct = 0;
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        if (child_agrees(kids[c], codes[a], codes[2 + b])) ++agree_ct;
    w *= agree_ct / 4.0;
  }
  return w;
}

// One E-step of the full EM at frequencies `freq`: returns the
// log-likelihood and, when `counts` is given, adds each usable family's
// expected haplotype copies to it.  p is scratch.
double full_estep(const TrioState& st, const std::vector<std::vector<double>>& weight,
                  const double* freq, double* counts, std::vector<double>& p) {
  double ll = 0.0;
  for (int f = 0; f < st.nf; ++f) {
    if (!st.xsk[f]) continue;
    const int n = st.nfstate[f];
    if (p.size() < static_cast<size_t>(n)) p.resize(static_cast<size_t>(n));
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      const unsigned* row = st.fstate[f][k];
      // a haploid father (the X) carries his one haplotype in both places
      p[k] = weight[f][k] * (st.x_linked ? (freq[row[0]] * freq[row[2]]) * freq[row[3]]
                                         : ((freq[row[0]] * freq[row[1]]) * freq[row[2]]) *
                                               freq[row[3]]);
      sum += p[k];
    }
    if (!(sum > 0)) continue;  // only through underflow
    ll += std::log(sum);
    if (!counts) continue;
    for (int k = 0; k < n; ++k) {
      const double r = p[k] / sum;
      const unsigned* row = st.fstate[f][k];
      counts[row[0]] += r;
      if (!st.x_linked) counts[row[1]] += r;
      counts[row[2]] += r;
      counts[row[3]] += r;
    }
  }
  return ll;
}
}  // namespace

// Design: plain EM on the family likelihood, from the frequencies of the
// initial counts (every listed state of a family equally likely).  Each
// step costs the states plus the haplotypes.  Stops when the
// log-likelihood changes by less than tol relative to it and no frequency
// by 1e-8 or more; the reported log-likelihood is that of the final
// frequencies.
void TrioRun::estimate_full() {
  const int fam_ct = nf;
  std::vector<std::vector<double>>& weight = t_->state_weight;
  weight.assign(static_cast<size_t>(fam_ct), {});
  ChildGenotype kids[kMaxChildren];
  for (int f = 0; f < fam_ct; ++f) {
    if (!xsk[f]) continue;
    const famrec& fr = fam[f];
    for (int c = 0; c < fr.last - 1; ++c) kids[c] = child_for(fr.child[c]);
    weight[f].resize(static_cast<size_t>(nfstate[f]));
    for (int k = 0; k < nfstate[f]; ++k) {
      const unsigned* row = fstate[f][k];
      const unsigned codes[4] = {static_cast<unsigned>(hc[row[0]]), static_cast<unsigned>(hc[row[1]]),
                                 static_cast<unsigned>(hc[row[2]]), static_cast<unsigned>(hc[row[3]])};
      weight[f][k] = family_share(fr, kids, codes);
    }
  }
  first = 0;
  hapnew = take<double>(nh);
  haptmp = take<double>(nh);
  for (int h = 0; h < nh; ++h) hapnew[h] = haptmp[h] = 0.0;
  std::vector<double> p;
  double ll_prev = 0.0;
  converged_ = false;
  for (long it = 0; it < opt_.full_max_iterations; ++it) {
    for (int h = 0; h < nh; ++h) hapnew[h] = 0.0;
    const double ll = full_estep(*this, weight, hap, hapnew, p);
    ++iterations_;
    double moved = 0.0;
    for (int h = 0; h < nh; ++h) {
      hapnew[h] /= nall;
      moved = std::max(moved, std::fabs(hapnew[h] - hap[h]));
      hap[h] = hapnew[h];
    }
    if (it > 0 && std::fabs(ll - ll_prev) <= opt_.tol * std::fabs(ll) && moved < 1e-8) {
      converged_ = true;
      break;
    }
    ll_prev = ll;
    if (poll_interrupt()) throw EngineInterrupted();
  }
  likelihood_ = -full_estep(*this, weight, hapnew, nullptr, p);
}

void TrioRun::select(TrioOutput& out) {
  jjx = 0;
  sel_.clear();
  for (int h = 0; h < nh; ++h) {
    if (!(hapnew[h] >= in_.threshold)) continue;
    sel_.push_back(h);
    out.numbers.sel_codes.push_back(hc[h]);
    out.numbers.sel_freq.push_back(hapnew[h]);
    if (cfg_.lines) {
      std::string line = strprintf("%2d >> %s", h + 1, "");
      append_alleles(line, static_cast<unsigned>(hc[h]), snp_ct_);
      appendf(line, " >> %8d >> %7.4f%s", hc[h], hapnew[h], "");
      out.haplotypes.push_back(std::move(line));
      ++jjx;
    }
  }
  if (cfg_.lines) out.likelihood = strprintf("Likelihood = %f%s", likelihood_, "");
}

namespace {
// (a.b).(c.d) of the final frequencies, doubled for each heterozygous parent.
double configuration_probability(const double* freq, const unsigned* row,
                                 bool haploid_father = false) {
  if (haploid_father) {
    double p = freq[row[0]] * (freq[row[2]] * freq[row[3]]);
    if (row[2] != row[3]) p *= 2;
    return p;
  }
  double p = (freq[row[0]] * freq[row[1]]) * (freq[row[2]] * freq[row[3]]);
  if (row[0] != row[1]) p *= 2;
  if (row[2] != row[3]) p *= 2;
  return p;
}
}  // namespace

namespace {
// The most probable configuration of family f by its posterior: the
// states' posteriors `post` (ordered pairs, duplicates included, summing
// to 1) added over the orderings of each parent's pair.  Returns the
// first state of the best configuration; `p` is its posterior and `lead`
// its margin over the next configuration.  Cost: a sort of the states.
int best_by_posterior(unsigned* const* states, const double* post, int n, double& p,
                      double& lead) {
  struct Keyed {
    unsigned a, b, c, d;
    int k;
  };
  std::vector<Keyed> keyed(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const unsigned* r = states[k];
    keyed[static_cast<size_t>(k)] = {std::min(r[0], r[1]), std::max(r[0], r[1]),
                                     std::min(r[2], r[3]), std::max(r[2], r[3]), k};
  }
  auto before = [](const Keyed& x, const Keyed& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    if (x.c != y.c) return x.c < y.c;
    if (x.d != y.d) return x.d < y.d;
    return x.k < y.k;
  };
  std::sort(keyed.begin(), keyed.end(), before);
  double top = -1.0, next = 0.0;
  int top_k = 0;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    double sum = 0.0;
    int first_k = keyed[i].k;
    for (; j < keyed.size() && keyed[j].a == keyed[i].a && keyed[j].b == keyed[i].b &&
           keyed[j].c == keyed[i].c && keyed[j].d == keyed[i].d;
         ++j) {
      sum += post[keyed[j].k];
      first_k = std::min(first_k, keyed[j].k);
    }
    // ties go to the configuration listed first, as the frequency ranking does
    if (sum > top || (sum == top && first_k < top_k)) {
      next = std::max(next, top);
      top = sum;
      top_k = first_k;
    } else {
      next = std::max(next, sum);
    }
    i = j;
  }
  p = std::max(top, 0.0);
  lead = p - next;
  return top_k;
}
}  // namespace

// Each usable family's configurations ranked by the product of their
// haplotype frequencies: the best (best, max_prob; a tie keeps the first)
// and the runner-up's product (second), which a tenth state tied with the
// best sets.
void TrioRun::rank_configurations() {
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
      const double P = configuration_probability(hapnew, fstate[f][k], x_linked);
      if (P <= second[f]) continue;
      if (P > max_prob[f]) {
        second[f] = max_prob[f];
        max_prob[f] = P;
        best[f] = k;
        tie_ct = 1;
      } else if (P == max_prob[f] && tie_ct <= 8) {
        ++tie_ct;
      } else {
        second[f] = P;
      }
    }
  }
}

void TrioRun::report_families(TrioOutput& out) {
  rank_configurations();
  const int fam_ct = nf;
  int* best = t_->best;
  double* second = t_->second;
  // The numbers report each family's configuration by its posterior given
  // the family's genotypes (pep, from state_probabilities); the text lines
  // keep the library's ranking by the product of the frequencies.
  std::vector<double> posterior(static_cast<size_t>(fam_ct), 0.0), lead(posterior);
  if (!cfg_.lines) {
    for (int f = 0; f < fam_ct; ++f) {
      if (xsk[f] != 1 || nfstate[f] == 0) continue;
      best[f] = best_by_posterior(fstate[f], pep[f], nfstate[f], posterior[static_cast<size_t>(f)],
                                  lead[static_cast<size_t>(f)]);
    }
  }
  jjx = 0;
  ChildTransmissions t;
  for (int f = 0; f < fam_ct; ++f) {
    if (xsk[f] != 1 || nfstate[f] == 0) continue;
    const famrec& fr = fam[f];
    const int k0 = best[f];
    const unsigned* row = fstate[f][k0];
    const double P = cfg_.lines ? max_prob[f] : posterior[static_cast<size_t>(f)];
    const double D = cfg_.lines ? max_prob[f] - second[f] : lead[static_cast<size_t>(f)];
    const double product = configuration_probability(hapnew, row, x_linked);
    auto code = [&](int e) { return static_cast<unsigned>(hc[row[e]]); };
    if (cfg_.members) {
      const int r0 = t_->first_row[static_cast<size_t>(f)];
      out.numbers.members.push_back({f, r0, 0, code(0), code(1), false, 0u, 0u, P, D, product});
      out.numbers.members.push_back(
          {f, r0 + 1, 1, code(2), code(3), false, 0u, 0u, P, D, product});
    }
    if (cfg_.lines) {
      std::string line = strprintf("%8s %8s %s >> %s", fr.fid, fr.fatherid, geno[fr.father], "");
      append_alleles(line, code(0), snp_ct_);
      line += " <> ";
      append_alleles(line, code(1), snp_ct_);
      appendf(line, "  P>> %9.7f D>> %9.7f%s", max_prob[f], max_prob[f] - second[f], "");
      out.families.push_back(std::move(line));
      line = strprintf("%8s %8s %s >> %s", fr.fid, fr.motherid, geno[fr.mother], "");
      append_alleles(line, code(2), snp_ct_);
      line += " <> ";
      append_alleles(line, code(3), snp_ct_);
      out.families.push_back(std::move(line));
    }
    for (int j = 0; j < fr.last - 1; ++j) {
      transmissions_of(f, j, k0, child_for(fr.child[j]), t);
      if (cfg_.lines) {
        std::string written;
        if (!in_.gtype)
          for (int i = 0; i < snp_ct_; ++i)
            written.push_back(static_cast<char>('0' + genotypes.at(fr.child[j], i)));
        std::string line = strprintf("%8s %8s %s >> %s", fr.fid, fr.childid[j],
                                     in_.gtype ? in_.gtype[fr.child[j]] : written.c_str(), "");
        line += child_text(t, snp_ct_);
        out.families.push_back(std::move(line));
      }
      if (cfg_.members) {
        const bool alt = t.alt_ct > 1;
        // a son's one haplotype is his mother's, written in both places
        const bool son = x_linked && son_row && son_row[fr.child[j]];
        out.numbers.members.push_back({f, fr.child[j], 2, son ? t.alt[0].tm : t.alt[0].tf,
                                       t.alt[0].tm, alt,
                                       alt ? (son ? t.alt[1].tm : t.alt[1].tf) : 0u,
                                       alt ? t.alt[1].tm : 0u, P, D, product});
      }
    }
    jjx += fr.last + 1;
  }
}

void TrioRun::state_probabilities() {
  for (int f = 0; f < nf; ++f) {
    if (!xsk[f] || nfstate[f] == 0) continue;
    double sum = 0.0;
    const bool weighted = opt_.method == EmMethod::kFull;
    for (int k = 0; k < nfstate[f]; ++k) {
      const unsigned* row = fstate[f][k];
      pep[f][k] = x_linked ? (hapnew[row[0]] * hapnew[row[2]]) * hapnew[row[3]]
                           : ((hapnew[row[0]] * hapnew[row[1]]) * hapnew[row[2]]) * hapnew[row[3]];
      if (weighted) pep[f][k] *= t_->state_weight[static_cast<size_t>(f)][static_cast<size_t>(k)];
      sum += pep[f][k];
    }
    for (int k = 0; k < nfstate[f]; ++k) pep[f][k] /= sum;
  }
}

void TrioRun::transmissions(TrioOutput& out) {
  const int n = static_cast<int>(sel_.size());
  std::vector<double> T, N, S;
  TallyOptions opt;
  opt.test_xsk = !cfg_.lines;  // the haptdpn engine skips dropped families up front
  TrioNumbers& num = out.numbers;
  opt.by_parent = &num.by_parent;
  const double s = tally(nf, n, hc, sel_.data(), snp_ct_, opt, T, N, S);
  int b = -1;
  const bool have_best = best_haplotype(n, sel_.data(), S, &b);
  num.T = T;
  num.N = N;
  num.S = S;
  num.s = s;
  num.best_code = have_best ? hc[b] : -1;
  out.result = strprintf("%g %s", s, "");
  if (have_best) append_alleles(out.result, static_cast<unsigned>(hc[b]), snp_ct_);
  if (cfg_.lines) {
    out.transmissions = table_lines(n, hc, sel_.data(), snp_ct_, T, N, S, s);
    appendf(out.result, " nhap: %3d%s", n, "");
    jjx = n + 1;
  } else {
    jjx = 0;
  }
}

void TrioRun::phase_probabilities(TrioOutput& out) {
  const int n = static_cast<int>(sel_.size());
  const size_t side = static_cast<size_t>(n) + 1;
  std::vector<double> cells(side * side, 0.0);
  std::vector<double*> table(side);
  for (size_t i = 0; i < side; ++i) table[i] = cells.data() + i * side;
  std::vector<PhaseCell>& phase = out.numbers.phase;
  for (int f = 0; f < nf; ++f) {
    if (!xsk[f] || nfstate[f] == 0) continue;
    const famrec& fr = fam[f];
    const int r0 = t_->first_row[static_cast<size_t>(f)];
    pair_tables(f, hc, sel_.data(), n, table.data(), [&](int member) {
      const int row = member < 2 ? r0 + member : fr.child[member - 2];
      const int role = member < 2 ? member : 2;
      auto take_cell = [&](int i, int j) {
        double& c = table[static_cast<size_t>(i)][j];
        if (c > 0) phase.push_back({f, row, role, i, j, c});
        c = 0.0;
      };
      for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) take_cell(i, j);
      take_cell(n, n);
    });
  }
}

void TrioRun::run(TrioOutput& out) {
  read_families();
  list_pairs_and_states(out);
  estimate();
  select(out);
  state_probabilities();
  if (cfg_.lines || cfg_.members) report_families(out);
  transmissions(out);
  out.numbers.loglik = -likelihood_;
  out.numbers.iterations = iterations_;
  out.numbers.converged = converged_;
  if (opt_.phase) phase_probabilities(out);
  if (opt_.nperm > 0) permutations(out);
}

}  // namespace korvessa::trio
