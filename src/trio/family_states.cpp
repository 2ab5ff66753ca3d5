// The parental states of one family, listed under the constraints of its
// children.
//
// Design: a depth-first walk over the SNPs chooses, at each SNP, an allele
// pair for the father and one for the mother among those their genotype
// calls allow, and keeps for every child the set of transmissions
// (father copy a, mother copy b; four in all) that still agree with it.  A
// branch whose child has no transmission left is cut at that SNP, so the
// parents' pairs that no child allows are never formed: a parent
// heterozygous at every SNP with a fully typed child costs about as much as
// the states that survive, not 2^L x 2^L.  Each surviving state is ranked
// by (father pair, mother pair) in the order of the pair lists (SNP 0 the
// most significant digit, a SNP's alternatives in the listing order), and
// the states are sorted by that rank, which is the order of the walk over
// pair lists (list_states).  How often that walk appends a state is found
// by replaying it on the state alone.
// Cost: the nodes of the walk (at most `limit` x (L + 1) x 16 before it
// gives up) and a sort of the states.
#include <algorithm>
#include <cstdint>

#include "trio/trio.h"

namespace korvessa::trio {

namespace {

// The allele pairs a genotype call allows at one SNP, in listing order;
// radix 0 for kNoCall.
struct SnpChoices {
  int radix = 0;
  int first[4], second[4];
};
SnpChoices choices_of(int g, bool haploid = false) {
  SnpChoices s;
  static const int kFirst[4][4] = {{0, 1, 0, 1}, {0}, {1}, {0, 1}};
  static const int kSecond[4][4] = {{0, 1, 1, 0}, {0}, {1}, {1, 0}};
  static const int kRadix[4] = {4, 1, 1, 2};
  if (g < 0 || g > 3) return s;
  if (haploid) {
    // one allele, written as its homozygote: a missing call is either
    // allele, and a heterozygous call allows nothing
    static const int kHaploidRadix[4] = {2, 1, 1, 0};
    s.radix = kHaploidRadix[g];
    for (int b = 0; b < s.radix; ++b) s.first[b] = s.second[b] = g == 0 ? b : g - 1;
    return s;
  }
  s.radix = kRadix[g];
  for (int b = 0; b < s.radix; ++b) s.first[b] = kFirst[g][b], s.second[b] = kSecond[g][b];
  return s;
}

// Bit (2a + b) set when the child's call agrees with the genotype written
// from father allele fa[a] and mother allele mb[b].
// A haploid child (a son on the X) is written from the mother's allele alone.
unsigned transmissions_agreeing(int child, const int fa[2], const int mb[2], bool haploid) {
  if (child == 0) return 15u;
  unsigned mask = 0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      const int from_father = haploid ? mb[b] : fa[a];
      const int written = from_father != mb[b] ? 3 : mb[b] == 0 ? 1 : 2;
      if (written == child) mask |= 1u << (2 * a + b);
    }
  return mask;
}

// Children's transmission sets packed four bits a child (child c in bits
// 4c .. 4c+3), so that one AND narrows all of them and one test finds an
// empty one.
using Packed = uint64_t;

struct Walk {
  int snp_ct;              // SNPs where a parent has a choice (the walk's depth)
  int snp_of[32];          // those SNPs, in order
  long limit;
  long node_cap;
  long nodes = 0;
  bool over = false;
  Packed live_bits;  // bit 4c set for every child c
  SnpChoices fch[32], mch[32];
  Packed allow[32][4][4];  // per SNP and (father, mother) choice: what each child allows
  using Found = FamilyStates::Found;
  std::vector<Found>* found;

  bool all_open(Packed x) const {
    x |= x >> 1;
    x |= x >> 2;
    return (x & live_bits) == live_bits;
  }

  void step(int i, unsigned f1, unsigned f2, unsigned m1, unsigned m2, uint64_t frank,
            uint64_t mrank, Packed open) {
    if (over) return;
    if (++nodes > node_cap) {
      over = true;
      return;
    }
    if (i == snp_ct) {  // i counts the SNPs with a choice
      if (static_cast<long>(found->size()) >= limit) {
        over = true;
        return;
      }
      found->push_back({frank, mrank, {f1, f2, m1, m2}});
      return;
    }
    const int snp = snp_of[i];
    const SnpChoices& F = fch[snp];
    const SnpChoices& M = mch[snp];
    for (int s = 0; s < F.radix; ++s) {
      for (int r = 0; r < M.radix; ++r) {
        const Packed next = open & allow[snp][s][r];
        if (!all_open(next)) continue;
        step(i + 1, with_allele(f1, snp, F.first[s]), with_allele(f2, snp, F.second[s]),
             with_allele(m1, snp, M.first[r]), with_allele(m2, snp, M.second[r]),
             frank * static_cast<uint64_t>(F.radix) + static_cast<uint64_t>(s),
             mrank * static_cast<uint64_t>(M.radix) + static_cast<uint64_t>(r), next);
        if (over) return;
      }
    }
  }
};

}  // namespace

int classic_repeats(const unsigned* codes, const ChildGenotype* kids, int child_ct) {
  const unsigned all = (1u << child_ct) - 1u;
  const unsigned F[2] = {codes[0], codes[1]};
  const unsigned M[2] = {codes[2], codes[3]};
  const int nf_hap = F[0] != F[1] ? 2 : 1;
  const int nm_hap = M[0] != M[1] ? 2 : 1;
  unsigned marks = 0;
  int appended = 0;
  for (int a = 0; a < nf_hap; ++a)
    for (int b = 0; b < nm_hap; ++b) {
      for (int c = 0; c < child_ct; ++c)
        if (child_agrees(kids[c], F[a], M[b])) marks |= 1u << c;
      if (marks == all) {
        ++appended;
        marks = 0;
      }
    }
  return appended;
}

bool family_states(const GenotypeRows& rows, int father_row, int mother_row,
                   const int* child_rows, int child_ct, long limit, FamilyStates& out,
                   bool want_repeats, bool x_linked, const bool* haploid_child) {
  const int snp_ct = rows.snp_ct;
  out.codes.clear();
  out.repeats.clear();
  out.over_limit = false;
  if (child_ct < 1 || child_ct > kMaxChildren || snp_ct < 0 || snp_ct > kMaxSnps) return true;
  static_assert(4 * kMaxChildren <= 64, "a child's transmissions take four bits");
  std::vector<FamilyStates::Found>& found = out.found;
  found.clear();
  Walk w;
  w.limit = limit;
  w.node_cap = limit * (static_cast<long>(snp_ct) + 1) * 16 + 16;
  w.found = &found;
  w.live_bits = 0;
  Packed open = 0;
  for (int c = 0; c < child_ct; ++c) {
    w.live_bits |= Packed{1} << (4 * c);
    open |= Packed{15} << (4 * c);
  }
  for (int i = 0; i < snp_ct; ++i) {
    w.fch[i] = choices_of(rows.at(father_row, i), x_linked);
    w.mch[i] = choices_of(rows.at(mother_row, i));
    for (int s = 0; s < w.fch[i].radix; ++s)
      for (int r = 0; r < w.mch[i].radix; ++r) {
        const int fa[2] = {w.fch[i].first[s], w.fch[i].second[s]};
        const int mb[2] = {w.mch[i].first[r], w.mch[i].second[r]};
        Packed allowed = 0;
        for (int c = 0; c < child_ct; ++c)
          allowed |= static_cast<Packed>(transmissions_agreeing(
                         rows.at(child_rows[c], i), fa, mb,
                         x_linked && haploid_child && haploid_child[c]))
                     << (4 * c);
        w.allow[i][s][r] = allowed;
      }
  }
  // SNPs where neither parent has a choice only narrow the children's
  // transmissions and fix the alleles; the walk branches over the others.
  // A radix-1 digit leaves a rank as it is, so the ranks do not change.
  unsigned f1 = 0, f2 = 0, m1 = 0, m2 = 0;
  w.snp_ct = 0;
  for (int i = 0; i < snp_ct; ++i) {
    const SnpChoices& F = w.fch[i];
    const SnpChoices& M = w.mch[i];
    if (F.radix == 0 || M.radix == 0) return true;  // a call that allows nothing
    if (F.radix * M.radix > 1) {
      w.snp_of[w.snp_ct++] = i;
      continue;
    }
    open &= w.allow[i][0][0];
    f1 = with_allele(f1, i, F.first[0]);
    f2 = with_allele(f2, i, F.second[0]);
    m1 = with_allele(m1, i, M.first[0]);
    m2 = with_allele(m2, i, M.second[0]);
  }
  if (w.all_open(open)) w.step(0, f1, f2, m1, m2, 0, 0, open);
  if (w.over) {
    out.over_limit = true;
    return false;
  }
  auto by_rank = [](const Walk::Found& a, const Walk::Found& b) {
    return a.frank != b.frank ? a.frank < b.frank : a.mrank < b.mrank;
  };
  if (!std::is_sorted(found.begin(), found.end(), by_rank))
    std::sort(found.begin(), found.end(), by_rank);
  ChildGenotype kids[kMaxChildren];
  if (want_repeats)
    for (int c = 0; c < child_ct; ++c) {
      kids[c] = child_genotype(rows, child_rows[c]);
      kids[c].haploid = x_linked && haploid_child && haploid_child[c];
    }
  out.codes.reserve(found.size() * 4);
  for (const Walk::Found& st : found) {
    out.codes.insert(out.codes.end(), st.codes, st.codes + 4);
    if (want_repeats) out.repeats.push_back(classic_repeats(st.codes, kids, child_ct));
  }
  return true;
}

}  // namespace korvessa::trio
