// Korvessa trio_rr: listing each family's admissible configurations.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "trio_rr/trio_rr.h"
#include "util/base.h"
#include "util/rglue.h"

namespace korvessa::trio_rr {
namespace {

int popcount(unsigned x) { return __builtin_popcount(x); }

unsigned snp_mask(int snp_ct) { return snp_ct >= 32 ? ~0u : ((1u << snp_ct) - 1u); }

// Calls f(h1, h2) for every ordered pair that explains genotype g: the
// homozygous-2 bits set in both, each heterozygous bit in exactly one, each
// missing bit free in both.  assumes the pair count was checked.
template <class F>
void each_ordered_pair(const GenotypeMasks& g, unsigned all, F&& f) {
  const unsigned missing = all & ~(g.hom1 | g.hom2 | g.het);
  const unsigned het = g.het;
  unsigned s = het;
  for (;;) {  // subsets of het, the part the first haplotype carries
    unsigned a = missing;
    for (;;) {  // subsets of missing for the first haplotype
      unsigned b = missing;
      for (;;) {  // and for the second
        f(g.hom2 | s | a, g.hom2 | (het & ~s) | b);
        if (b == 0) break;
        b = (b - 1) & missing;
      }
      if (a == 0) break;
      a = (a - 1) & missing;
    }
    if (s == 0) break;
    s = (s - 1) & het;
  }
}

double pair_count(const GenotypeMasks& g, unsigned all) {
  const unsigned missing = all & ~(g.hom1 | g.hom2 | g.het);
  return std::ldexp(1.0, popcount(g.het) + 2 * popcount(missing));
}

// Calls f(y) for every haplotype y such that the child's genotype admits
// the pair (x, y), x being its other haplotype; nothing when x itself
// cannot be one of the child's.
template <class F>
void each_partner(const GenotypeMasks& child, unsigned all, unsigned x, F&& f) {
  if ((x & child.hom1) != 0 || (x & child.hom2) != child.hom2) return;
  const unsigned missing = all & ~(child.hom1 | child.hom2 | child.het);
  const unsigned base = child.hom2 | (child.het & ~x);
  unsigned sub = missing;
  for (;;) {
    f(base | sub);
    if (sub == 0) break;
    sub = (sub - 1) & missing;
  }
}

bool has_calls(const GenotypeMasks& g) { return (g.hom1 | g.hom2 | g.het) != 0; }

// Thrown by the lister when the family being listed passes a limit; caught
// in list_states, which drops what the family listed.
struct FamilyPastLimit {
  LeftOut reason;
};

// Up to this many SNPs the haplotype indices live in a table with one
// entry per code (4 MB at most); above it, in a hash map.
constexpr int kMaxDenseSnps = 20;

struct Lister {
  StateTable& out;
  std::unordered_map<unsigned, int> index;
  std::vector<int> dense;   // index of each code, -1 when not listed
  size_t family_first = 0;  // first state of the family being listed
  size_t family_codes = 0;  // haplotypes known before it
  Lister(StateTable& t, int snp_ct) : out(t) {
    if (snp_ct <= kMaxDenseSnps) dense.assign(static_cast<size_t>(1) << snp_ct, -1);
  }

  int hap(unsigned code) {
    if (!dense.empty()) {
      int& slot = dense[code];
      if (slot < 0) {
        slot = static_cast<int>(out.code.size());
        out.code.push_back(code);
      }
      return slot;
    }
    auto it = index.find(code);
    if (it != index.end()) return it->second;
    const int k = static_cast<int>(out.code.size());
    index.emplace(code, k);
    out.code.push_back(code);
    return k;
  }
  void begin_family() {
    family_first = out.mt.size();
    family_codes = out.code.size();
  }
  // A kept haplotype is a code, or kSummedOut; haplotypes enter `code` only
  // with a state that uses them.
  static constexpr long kSummedOut = -1;
  void add(unsigned mt, long mu, unsigned ft, long fu) {
    if (static_cast<long>(out.mt.size() - family_first) >= kMaxFamilyStates)
      throw FamilyPastLimit{LeftOut::kFamilyStates};
    if (static_cast<long>(out.mt.size()) >= kMaxStates)
      throw FamilyPastLimit{LeftOut::kCallStates};
    out.mt.push_back(hap(mt));
    out.mu.push_back(mu < 0 ? -1 : hap(static_cast<unsigned>(mu)));
    out.ft.push_back(hap(ft));
    out.fu.push_back(fu < 0 ? -1 : hap(static_cast<unsigned>(fu)));
  }
  // Forgets the states and the new haplotypes of the family being listed.
  void drop_family() {
    out.mt.resize(family_first);
    out.mu.resize(family_first);
    out.ft.resize(family_first);
    out.fu.resize(family_first);
    for (size_t k = family_codes; k < out.code.size(); ++k) {
      if (dense.empty())
        index.erase(out.code[k]);
      else
        dense[out.code[k]] = -1;
    }
    out.code.resize(family_codes);
  }
};

void check_pairs(const GenotypeMasks& g, unsigned all) {
  if (pair_count(g, all) > static_cast<double>(kMaxPersonPairs))
    throw FamilyPastLimit{LeftOut::kPersonPairs};
}

// The states of one family, appended through the lister.  A parent's
// kept haplotype follows from the transmitted one and the parent's
// genotype (each_partner with the parent in the child's place), so no
// parent's pairs are listed beyond the one walked.
void list_family(const FamilyGenotypes& g, unsigned all, Lister& lister) {
  const bool has_mother = g.mother_present && has_calls(g.mother);
  const bool has_father = g.father_present && has_calls(g.father);
  check_pairs(g.child, all);
  if (has_mother) check_pairs(g.mother, all);
  if (has_father) check_pairs(g.father, all);
  // The paternal side once the maternal transmitted haplotype is fixed.
  const long out_ = Lister::kSummedOut;
  auto paternal = [&](unsigned mt, long mu) {
    each_partner(g.child, all, mt, [&](unsigned y) {
      if (!has_father) {
        lister.add(mt, mu, y, out_);
        return;
      }
      each_partner(g.father, all, y, [&](unsigned k) { lister.add(mt, mu, y, k); });
    });
  };
  if (has_mother) {
    each_ordered_pair(g.mother, all, [&](unsigned t, unsigned k) { paternal(t, k); });
  } else if (has_father) {
    // Mother absent: walk the father's pairs, the child fixes her side.
    each_ordered_pair(g.father, all, [&](unsigned t, unsigned k) {
      each_partner(g.child, all, t, [&](unsigned x) { lister.add(x, out_, t, k); });
    });
  } else {
    each_ordered_pair(g.child, all, [&](unsigned x, unsigned y) { lister.add(x, out_, y, out_); });
  }
}

}  // namespace

void list_states(const std::vector<FamilyGenotypes>& families, int snp_ct,
                 bool (*interrupted)(), StateTable& out) {
  if (snp_ct < 1 || snp_ct > kMaxSnps)
    throw EngineError(strprintf("%d SNPs; 1 to %d are supported", snp_ct, kMaxSnps));
  out = StateTable();
  out.snp_ct = snp_ct;
  const unsigned all = snp_mask(snp_ct);
  Lister lister(out, snp_ct);
  const int fam_ct = static_cast<int>(families.size());
  out.fam_start.assign(1, 0);
  out.fam_start.reserve(fam_ct + 1);
  for (int f = 0; f < fam_ct; ++f) {
    if (interrupted && (f & 1023) == 1023 && interrupted()) throw EngineInterrupted();
    lister.begin_family();
    try {
      list_family(families[f], all, lister);
    } catch (const FamilyPastLimit& past) {
      lister.drop_family();
      out.left_out.push_back(f);
      out.left_reason.push_back(past.reason);
    }
    out.fam_start.push_back(static_cast<int>(out.mt.size()));
  }
}

void keep_haplotypes(const StateView& s, const std::vector<char>& keep, KeptStates& out) {
  // new index of each haplotype, -1 for one taken out
  std::vector<int> renumber(s.hap_ct, -1);
  int next = 0;
  for (int h = 0; h < s.hap_ct; ++h)
    if (keep[h]) renumber[h] = next++;
  auto kept = [&](int h) { return h < 0 || renumber[h] >= 0; };
  auto mapped = [&](int h) { return h < 0 ? -1 : renumber[h]; };
  out = KeptStates();
  out.fam_start.reserve(static_cast<size_t>(s.fam_ct) + 1);
  out.fam_start.push_back(0);
  for (int f = 0; f < s.fam_ct; ++f) {
    for (int i = s.fam_start[f]; i < s.fam_start[f + 1]; ++i) {
      if (!(kept(s.mt[i]) && kept(s.mu[i]) && kept(s.ft[i]) && kept(s.fu[i]))) continue;
      out.mt.push_back(mapped(s.mt[i]));
      out.mu.push_back(mapped(s.mu[i]));
      out.ft.push_back(mapped(s.ft[i]));
      out.fu.push_back(mapped(s.fu[i]));
    }
    out.fam_start.push_back(static_cast<int>(out.mt.size()));
  }
}

}  // namespace korvessa::trio_rr
