// Korvessa trio_rr: the states of X-linked triads.
//
// A daughter is listed as an autosomal child of an absent father and then
// keeps the states whose paternal haplotype agrees with her father's calls;
// a son as a child of an absent father whose two haplotypes are the same
// (his one X), with the father's own haplotype put in `ft`.  Daughters and
// sons are listed apart, and the haplotype codes are numbered as the
// daughters' listing, then the sons', then fathers' fully called haplotypes
// first met, so that the numbering does not depend on how sexes interleave.
#include <unordered_map>

#include "trio_rr/trio_rr.h"
#include "util/base.h"

namespace korvessa::trio_rr {

void list_x_states(const std::vector<FamilyGenotypes>& families, const std::vector<char>& son,
                   int snp_ct, bool (*interrupted)(), XStateTable& out) {
  const int n = static_cast<int>(families.size());
  if (static_cast<int>(son.size()) != n)
    throw EngineError("one son flag per family is needed");
  const unsigned every = snp_ct >= 32 ? ~0u : ((1u << snp_ct) - 1u);
  // each sex listed with the father absent
  std::vector<int> rows[2];
  std::vector<FamilyGenotypes> by_sex[2];
  for (int f = 0; f < n; ++f) {
    const int s = son[f] ? 1 : 0;
    rows[s].push_back(f);
    FamilyGenotypes g = families[f];
    g.father_present = false;
    by_sex[s].push_back(g);
  }
  StateTable t[2];
  for (int s = 0; s < 2; ++s)
    if (!rows[s].empty()) list_states(by_sex[s], snp_ct, interrupted, t[s]);

  out = XStateTable();
  StateTable& o = out.states;
  o.snp_ct = snp_ct;
  std::unordered_map<unsigned, int> index;
  auto number = [&](unsigned code) {
    auto it = index.find(code);
    if (it != index.end()) return it->second;
    const int k = static_cast<int>(o.code.size());
    index.emplace(code, k);
    o.code.push_back(code);
    return k;
  };
  std::vector<int> to[2];
  for (int s = 0; s < 2; ++s)
    for (unsigned c : t[s].code) to[s].push_back(number(c));
  auto called = [](const GenotypeMasks& g) { return g.hom1 | g.hom2 | g.het; };
  auto full_father = [&](int f) {
    return son[f] && families[f].father_present && called(families[f].father) == every;
  };
  for (int f = 0; f < n; ++f)
    if (full_father(f)) number(families[f].father.hom2);
  const int hap_ct = static_cast<int>(o.code.size());

  // where each family's states sit in its sex's listing
  std::vector<int> first(n, 0), last(n, 0);
  for (int s = 0; s < 2; ++s)
    for (size_t k = 0; k < rows[s].size(); ++k) {
      first[rows[s][k]] = t[s].fam_start[k];
      last[rows[s][k]] = t[s].fam_start[k + 1];
    }
  // a son's father with missing calls takes the haplotypes that agree with
  // his calls, or every one when none does; the states such fathers add are
  // counted before any is written
  double states = 0;
  bool any_own_list = false;
  for (int f = 0; f < n; ++f) {
    if (!son[f] || full_father(f)) continue;
    long own = hap_ct;
    if (families[f].father_present) {
      const unsigned c = called(families[f].father), second = families[f].father.hom2;
      long agree = 0;
      for (int h = 0; h < hap_ct; ++h) agree += (o.code[h] & c) == second;
      if (agree) own = agree;
    }
    const StateTable& ts = t[1];
    for (int i = first[f]; i < last[f]; ++i)
      if (ts.mt[i] == ts.ft[i]) {
        states += static_cast<double>(own);
        any_own_list = true;
      }
  }
  for (int f = 0; f < n; ++f) {
    if (son[f] && !full_father(f)) continue;
    const StateTable& ts = t[son[f] ? 1 : 0];
    const FamilyGenotypes& g = families[f];
    for (int i = first[f]; i < last[f]; ++i) {
      if (son[f]) {
        states += ts.mt[i] == ts.ft[i];
      } else if (!g.father_present ||
                 (o.code[to[0][ts.ft[i]]] & called(g.father)) == g.father.hom2) {
        states += 1;
      }
    }
  }
  if (any_own_list && states > static_cast<double>(kMaxStates)) {
    out.past_call_limit = true;
    return;
  }

  o.fam_start.assign(1, 0);
  o.fam_start.reserve(static_cast<size_t>(n) + 1);
  auto push = [&](int mt, int mu, int ft) {
    o.mt.push_back(mt);
    o.mu.push_back(mu);
    o.ft.push_back(ft);
    o.fu.push_back(-1);
  };
  auto map = [](const std::vector<int>& v, int h) { return h < 0 ? -1 : v[h]; };
  std::vector<int> own;
  for (int f = 0; f < n; ++f) {
    if (interrupted && (f & 1023) == 1023 && interrupted()) throw EngineInterrupted();
    const FamilyGenotypes& g = families[f];
    const int s = son[f] ? 1 : 0;
    const StateTable& ts = t[s];
    const std::vector<int>& v = to[s];
    if (!son[f]) {
      for (int i = first[f]; i < last[f]; ++i) {
        const int ft = v[ts.ft[i]];
        if (!g.father_present || (o.code[ft] & called(g.father)) == g.father.hom2)
          push(v[ts.mt[i]], map(v, ts.mu[i]), ft);
      }
    } else {
      own.clear();
      if (full_father(f)) {
        own.push_back(index.at(g.father.hom2));
      } else {
        if (g.father_present) {
          const unsigned c = called(g.father);
          for (int h = 0; h < hap_ct; ++h)
            if ((o.code[h] & c) == g.father.hom2) own.push_back(h);
        }
        if (own.empty())
          for (int h = 0; h < hap_ct; ++h) own.push_back(h);
      }
      for (int i = first[f]; i < last[f]; ++i) {
        if (ts.mt[i] != ts.ft[i]) continue;
        for (int h : own) push(v[ts.mt[i]], map(v, ts.mu[i]), h);
      }
    }
    o.fam_start.push_back(static_cast<int>(o.mt.size()));
  }
  // families left out at a limit, in family order
  size_t k0 = 0, k1 = 0;
  auto family_of = [&](int s, size_t k) { return rows[s][t[s].left_out[k]]; };
  while (k0 < t[0].left_out.size() || k1 < t[1].left_out.size()) {
    const bool take0 = k1 >= t[1].left_out.size() ||
                       (k0 < t[0].left_out.size() && family_of(0, k0) < family_of(1, k1));
    if (take0) {
      o.left_out.push_back(family_of(0, k0));
      o.left_reason.push_back(t[0].left_reason[k0++]);
    } else {
      o.left_out.push_back(family_of(1, k1));
      o.left_reason.push_back(t[1].left_reason[k1++]);
    }
  }
}

}  // namespace korvessa::trio_rr
