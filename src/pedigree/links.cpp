// Korvessa pedigree: parents' rows and the checks of a pedigree (links.h).
#include "pedigree/links.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace korvessa::pedigree {

namespace {

// Rows with a generation: a person's is one more than their parents'.
// Those left without one are on a cycle of parenthood or descend from one.
std::vector<char> dated_rows(const std::vector<int>& fi, const std::vector<int>& mi) {
  const int n = static_cast<int>(fi.size());
  std::vector<int> waiting(n, 0), child_start(n + 1, 0), children;
  for (int i = 0; i < n; ++i) {
    for (int r : {fi[i], mi[i]})
      if (r >= 0) {
        ++waiting[i];
        ++child_start[r + 1];
      }
  }
  for (int i = 0; i < n; ++i) child_start[i + 1] += child_start[i];
  children.resize(child_start[n]);
  std::vector<int> fill(child_start.begin(), child_start.end() - 1);
  for (int i = 0; i < n; ++i)
    for (int r : {fi[i], mi[i]})
      if (r >= 0) children[fill[r]++] = i;
  std::vector<char> dated(n, 0);
  std::vector<int> ready;
  for (int i = 0; i < n; ++i)
    if (waiting[i] == 0) ready.push_back(i);
  while (!ready.empty()) {
    const int r = ready.back();
    ready.pop_back();
    dated[r] = 1;
    for (int k = child_start[r]; k < child_start[r + 1]; ++k)
      if (--waiting[children[k]] == 0) ready.push_back(children[k]);
  }
  return dated;
}

}  // namespace

void link_parents(const PersonIds& ids, ParentLinks& out) {
  const int n = ids.n;
  const int64_t base = static_cast<int64_t>(ids.id_ct) + 1;
  out.father_row.assign(n, -1);
  out.mother_row.assign(n, -1);
  out.problem = LinkProblem::none;
  out.row_a = out.row_b = -1;
  // rows sorted by (family, identifier), ties by row
  std::vector<std::pair<int64_t, int>> by_key(n);
  for (int i = 0; i < n; ++i) by_key[i] = {ids.fam[i] * base + ids.iid[i], i};
  std::sort(by_key.begin(), by_key.end());
  // the earliest row that repeats an earlier row's person
  for (int k = 1; k < n; ++k)
    if (by_key[k].first == by_key[k - 1].first &&
        (k == 1 || by_key[k - 2].first != by_key[k].first)) {
      // by_key[k] is the second row of its group
      if (out.row_b < 0 || by_key[k].second < out.row_b) {
        out.row_a = by_key[k - 1].second;
        out.row_b = by_key[k].second;
      }
    }
  if (out.row_b >= 0) {
    out.problem = LinkProblem::duplicate;
    return;
  }
  for (int i = 0; i < n; ++i)
    if ((ids.father[i] >= 1 && ids.father[i] == ids.iid[i]) ||
        (ids.mother[i] >= 1 && ids.mother[i] == ids.iid[i])) {
      out.problem = LinkProblem::own_parent;
      out.row_a = i;
      return;
    }
  auto row_of = [&](int fam, int id) {
    if (id < 1) return -1;
    const int64_t key = fam * base + id;
    auto it = std::lower_bound(by_key.begin(), by_key.end(), std::make_pair(key, -1));
    return it != by_key.end() && it->first == key ? it->second : -1;
  };
  for (int i = 0; i < n; ++i) {
    out.father_row[i] = row_of(ids.fam[i], ids.father[i]);
    out.mother_row[i] = row_of(ids.fam[i], ids.mother[i]);
  }
  const std::vector<int>& fi = out.father_row;
  const std::vector<int>& mi = out.mother_row;
  if (ids.sex) {
    for (int i = 0; i < n; ++i)
      if (fi[i] >= 0 && ids.sex[fi[i]] == 2) {
        out.problem = LinkProblem::female_father;
        out.row_a = fi[i];
        out.row_b = i;
        return;
      }
    for (int i = 0; i < n; ++i)
      if (mi[i] >= 0 && ids.sex[mi[i]] == 1) {
        out.problem = LinkProblem::male_mother;
        out.row_a = mi[i];
        out.row_b = i;
        return;
      }
  }
  std::vector<char> is_mother(n, 0);
  for (int i = 0; i < n; ++i)
    if (mi[i] >= 0) is_mother[mi[i]] = 1;
  for (int i = 0; i < n; ++i)
    if (fi[i] >= 0 && is_mother[fi[i]]) {
      out.problem = LinkProblem::two_roles;
      out.row_a = fi[i];
      return;
    }
  const std::vector<char> dated = dated_rows(fi, mi);
  int r = static_cast<int>(std::find(dated.begin(), dated.end(), 0) - dated.begin());
  if (r == n) return;
  // follow undated parents (the father first) until a row repeats: that
  // row is its own ancestor
  std::vector<char> seen(n, 0);
  while (!seen[r]) {
    seen[r] = 1;
    r = fi[r] >= 0 && !dated[fi[r]] ? fi[r] : mi[r];
  }
  out.problem = LinkProblem::own_ancestor;
  out.row_a = r;
}

}  // namespace korvessa::pedigree
