// Korvessa trio_rr: the models of one analysis, from the categories to the
// fits of the tests and of the strata.
//
// The categories and the designs are chosen here from the frequencies of
// the model without effects, so that a whole analysis runs in one call:
// the null EM, the categories and the base, the model with its
// information, the reduced models of its tests (each from the model's
// frequencies and effects), and with strata one fit per stratum (on
// `threads` threads, the strata shared among them) and the joint fit.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "trio_rr/trio_rr.h"
#include "util/base.h"
#include "util/condition.h"
#include "util/pool.h"

namespace korvessa::trio_rr {
namespace {

// The order of a haplotype's 1/2 string among the others of the same
// length: SNP 1 is the first character, so the key reads bit 0 first.
std::uint32_t string_key(unsigned code, int snp_ct) {
  std::uint32_t key = 0;
  for (int s = 0; s < snp_ct; ++s) key = (key << 1) | ((code >> s) & 1u);
  return key;
}

bool same_term(const Term& a, const Term& b) {
  return a.effect == b.effect && a.category == b.category;
}

// Stops the strata fits that run off the main thread.
std::atomic<bool> strata_cancel{false};
bool strata_cancelled() { return strata_cancel.load(std::memory_order_relaxed); }

std::vector<double> normalised(const std::vector<double>& p) {
  double total = 0;
  for (double v : p) total += v;
  std::vector<double> out(p.size());
  for (size_t h = 0; h < p.size(); ++h) out[h] = p[h] / total;
  return out;
}

FitModel fit_model_of(const ModelDesign& d, const std::vector<int>& hap_cat, const AnalysisInput& in,
                      int hessian_kind, int threads) {
  FitModel m;
  m.cat_ct = d.cat_ct;
  m.hap_ct = static_cast<int>(hap_cat.size());
  m.hap_cat = hap_cat.data();
  m.xc = d.xc.data();
  m.xc_cols = d.xc_cols;
  m.xm = d.xm.data();
  m.xm_cols = d.xm_cols;
  m.tol = in.tol;
  m.max_iter = in.max_iter;
  m.hessian_kind = hessian_kind;
  m.threads = threads;
  return m;
}

// The states of the families of `s` whose stratum is `which`, in order.
void stratum_states(const StateView& s, const std::vector<int>& stratum, int which,
                    KeptStates& out) {
  out = KeptStates();
  out.fam_start.push_back(0);
  for (int f = 0; f < s.fam_ct; ++f) {
    if (stratum[f] != which) continue;
    const int lo = s.fam_start[f], hi = s.fam_start[f + 1];
    out.mt.insert(out.mt.end(), s.mt + lo, s.mt + hi);
    out.mu.insert(out.mu.end(), s.mu + lo, s.mu + hi);
    out.ft.insert(out.ft.end(), s.ft + lo, s.ft + hi);
    out.fu.insert(out.fu.end(), s.fu + lo, s.fu + hi);
    out.fam_start.push_back(static_cast<int>(out.mt.size()));
  }
}

}  // namespace

void choose_categories(const std::vector<double>& p, const unsigned* code, int snp_ct,
                       double min_freq, bool ref_named, const std::vector<int>& ref_match,
                       Categories& out) {
  out = Categories();
  const int H = static_cast<int>(p.size());
  if (H == 0) return;
  std::vector<std::uint32_t> key(H);
  for (int h = 0; h < H; ++h) key[h] = string_key(code[h], snp_ct);
  std::vector<int> ord(H);
  for (int h = 0; h < H; ++h) ord[h] = h;
  std::sort(ord.begin(), ord.end(), [&](int a, int b) {
    return p[a] > p[b] || (p[a] == p[b] && key[a] < key[b]);
  });
  for (int h : ord)
    if (p[h] >= min_freq && p[h] > 0) out.common.push_back(h);
  if (out.common.empty()) {
    out.none_common = true;
    out.common.push_back(ord[0]);
  }
  std::vector<char> is_common(H, 0);
  for (int h : out.common) is_common[h] = 1;
  long double pool_freq = 0;  // summed in index order, as R's sum() adds
  int pool_ct = 0;
  for (int h = 0; h < H; ++h)
    if (!is_common[h]) {
      pool_freq += p[h];
      ++pool_ct;
    }
  out.pool_own = pool_ct > 0 && static_cast<double>(pool_freq) >= min_freq && pool_freq > 0;
  out.base = 0;
  if (ref_named) {
    out.base = -1;
    for (size_t i = 0; i < out.common.size() && out.base < 0; ++i)
      if (std::find(ref_match.begin(), ref_match.end(), out.common[i]) != ref_match.end())
        out.base = static_cast<int>(i);
    if (out.base < 0) {
      out.reference_missing = true;
      out.base = 0;
    }
  }
  const int n_common = static_cast<int>(out.common.size());
  out.cat_ct = n_common + (out.pool_own ? 1 : 0);
  out.hap_cat.assign(H, out.pool_own ? n_common : out.base);
  for (int i = 0; i < n_common; ++i) out.hap_cat[out.common[i]] = i;
}

void build_design(int K, int base, bool child, bool maternal, bool poo, bool mult,
                  ModelDesign& out) {
  out = ModelDesign();
  out.cat_ct = K;
  const int KK = K * K;
  std::vector<int> free, doubles;
  for (int j = 0; j < K; ++j)
    if (j != base) free.push_back(j);
  if (K >= 3)
    for (int j = 0; j < K; ++j) doubles.push_back(j);
  else
    doubles = free;
  // column value at cell (row r, column c) of the term of category j
  auto add = [&](bool mother, Effect e, const std::vector<int>& js, auto&& value) {
    std::vector<double>& x = mother ? out.xm : out.xc;
    for (int j : js) {
      for (int cell = 0; cell < KK; ++cell) x.push_back(value(cell % K, cell / K, j));
      out.terms.push_back(Term{e, j, mother});
      ++(mother ? out.xm_cols : out.xc_cols);
    }
  };
  // heterozygotes i/j (j not i) get one term each; the homozygote two
  // under the multiplicative model and none under the free one
  auto single = [mult](int r, int c, int j) {
    const int n = (r == j) + (c == j);
    return static_cast<double>(n == 2 && !mult ? 0 : n);
  };
  auto homozygote = [](int r, int c, int j) { return static_cast<double>(r == j && c == j); };
  if (child) {
    if (!poo) {
      add(false, Effect::kChildSingle, free, single);
    } else {
      // rows: the category the mother transmitted
      add(false, Effect::kChildMaternalOrigin, free,
          [mult](int r, int c, int j) { return static_cast<double>(r == j && (mult || c != j)); });
      add(false, Effect::kChildPaternalOrigin, free,
          [mult](int r, int c, int j) { return static_cast<double>(c == j && (mult || r != j)); });
    }
    if (!mult) add(false, Effect::kChildDouble, doubles, homozygote);
  }
  if (maternal) {
    add(true, Effect::kMaternalSingle, free, single);
    if (!mult) add(true, Effect::kMaternalDouble, doubles, homozygote);
  }
}

ModelDesign design_side(const ModelDesign& d, bool keep_mother) {
  ModelDesign out;
  out.cat_ct = d.cat_ct;
  if (keep_mother) {
    out.xm = d.xm;
    out.xm_cols = d.xm_cols;
  } else {
    out.xc = d.xc;
    out.xc_cols = d.xc_cols;
  }
  for (const Term& t : d.terms)
    if (t.mother == keep_mother) out.terms.push_back(t);
  return out;
}

std::vector<double> start_map(const std::vector<Term>& to, const std::vector<Term>& from) {
  const size_t n = to.size();
  std::vector<double> A(n * from.size(), 0.0);
  bool origin = false;
  for (const Term& t : from)
    origin = origin || t.effect == Effect::kChildMaternalOrigin ||
             t.effect == Effect::kChildPaternalOrigin;
  auto find = [&](Effect e, int category) -> long {
    for (size_t j = 0; j < from.size(); ++j)
      if (same_term(from[j], Term{e, category, false})) return static_cast<long>(j);
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const long hit = find(to[i].effect, to[i].category);
    if (hit >= 0) {
      A[i + static_cast<size_t>(hit) * n] = 1;
      continue;
    }
    Effect parts[2];
    if (to[i].effect == Effect::kChildDouble) {
      if (origin) {
        parts[0] = Effect::kChildMaternalOrigin;
        parts[1] = Effect::kChildPaternalOrigin;
      } else {
        parts[0] = parts[1] = Effect::kChildSingle;
      }
    } else if (to[i].effect == Effect::kMaternalDouble) {
      parts[0] = parts[1] = Effect::kMaternalSingle;
    } else {
      continue;
    }
    for (Effect e : parts) {
      const long j = find(e, to[i].category);
      if (j >= 0) A[i + static_cast<size_t>(j) * n] += 1;
    }
  }
  return A;
}

void fit_models(const StateView& states, const std::vector<double>& p_start,
                const std::vector<double>& theta_start, const std::vector<FitModel>& models,
                const std::vector<std::vector<double>>& start_maps, bool (*interrupted)(),
                std::vector<FitResult>& out) {
  out.assign(models.size(), FitResult());
  if (models.empty()) return;
  const std::vector<StateView> blocks(1, states);
  fit_model(blocks, {p_start}, theta_start, models[0], interrupted, out[0]);
  const FitResult& first = out[0];
  const int n_first = static_cast<int>(first.theta.size());
  // the reduced fits start from the first fit's frequencies, normalised
  // as a fresh start is
  const std::vector<double> p = normalised(first.p[0]);
  for (size_t m = 1; m < models.size(); ++m) {
    const int n = models[m].xc_cols + models[m].xm_cols;
    const std::vector<double>& map = start_maps[m];
    std::vector<double> theta(n, 0.0);
    for (int j = 0; j < n_first; ++j)
      for (int i = 0; i < n; ++i) {
        const double a = map[i + static_cast<size_t>(j) * n];
        if (a != 0) theta[i] += a * first.theta[j];
      }
    fit_model(blocks, {p}, theta, models[m], interrupted, out[m]);
  }
}

void fit_analysis(const AnalysisInput& in, bool (*interrupted)(), AnalysisResult& out) {
  out = AnalysisResult();
  null_em_above(in.states, in.min_freq, in.tol, in.null_max_iter, interrupted, out.null);
  const ThresholdNullFit& null = out.null;
  StateView st = in.states;
  std::vector<unsigned> code(in.code, in.code + in.states.hap_ct);
  std::vector<int> ref_match = in.ref_match;
  std::vector<int> stratum;
  if (in.stratum) stratum.assign(in.stratum, in.stratum + in.states.fam_ct);
  if (null.dropped) {
    std::vector<int> renumber(in.states.hap_ct, -1);
    std::vector<unsigned> kept_code;
    for (int h = 0; h < in.states.hap_ct; ++h)
      if (null.keep[h]) {
        renumber[h] = static_cast<int>(kept_code.size());
        kept_code.push_back(code[h]);
      }
    code.swap(kept_code);
    std::vector<int> match;
    for (int h : ref_match)
      if (h >= 0 && h < in.states.hap_ct && renumber[h] >= 0) match.push_back(renumber[h]);
    ref_match.swap(match);
    st = view_of(null.states, static_cast<int>(code.size()));
    if (in.stratum) {
      std::vector<int> left;
      for (int f = 0; f < in.states.fam_ct; ++f)
        if (!null.lost[f]) left.push_back(stratum[f]);
      stratum.swap(left);
    }
  }
  if (st.fam_ct == 0 || code.empty()) return;
  choose_categories(null.fit.p, code.data(), in.snp_ct, null.dropped ? 0 : in.min_freq,
                    in.ref_named, ref_match, out.cats);
  if (out.cats.reference_missing) return;
  out.fitted = true;
  const int K = out.cats.cat_ct, base = out.cats.base;

  // the model and the reduced models of its tests
  ModelDesign full;
  build_design(K, base, true, in.maternal, in.poo, in.mult, full);
  out.roles.push_back(ModelRole::kFull);
  out.designs.push_back(full);
  if (full.xc_cols && in.maternal) {
    out.roles.push_back(ModelRole::kChild);
    out.designs.push_back(design_side(full, true));
  }
  if (in.maternal && full.xm_cols) {
    out.roles.push_back(ModelRole::kMaternal);
    out.designs.push_back(design_side(full, false));
  }
  out.roles.push_back(ModelRole::kMultVsFree);
  out.designs.emplace_back();
  build_design(K, base, true, in.maternal, in.poo, !in.mult, out.designs.back());
  const std::vector<int>& hap_cat = out.cats.hap_cat;
  std::vector<FitModel> models;
  std::vector<std::vector<double>> maps;
  for (size_t m = 0; m < out.designs.size(); ++m) {
    models.push_back(fit_model_of(out.designs[m], hap_cat, in, m == 0 ? 1 : 0, in.threads));
    maps.push_back(m == 0 ? std::vector<double>() : start_map(out.designs[m].terms, full.terms));
  }
  const int n_theta = full.xc_cols + full.xm_cols;
  fit_models(st, normalised(null.fit.p), std::vector<double>(n_theta, 0.0), models, maps,
             interrupted, out.fits);
  if (in.stratum_ct <= 0) return;

  // the strata: each from its own frequencies without effects, then the
  // joint fit with the frequencies per stratum and the model's effects
  const int S = in.stratum_ct;
  const int H = static_cast<int>(code.size());
  std::vector<KeptStates> blocks(S);
  std::vector<StateView> views(S);
  out.stratum_obs.assign(S, 0);
  for (int s = 0; s < S; ++s) {
    stratum_states(st, stratum, s, blocks[s]);
    views[s] = view_of(blocks[s], H);
    for (int f = 0; f < views[s].fam_ct; ++f)
      out.stratum_obs[s] += views[s].fam_start[f + 1] > views[s].fam_start[f];
  }
  out.strata.assign(S, FitResult());
  const int lanes = std::max(1, std::min(in.threads, S));
  const int inner = std::max(1, in.threads / lanes);
  bool (*lane_interrupted)() = lanes > 1 ? &strata_cancelled : interrupted;
  const FitModel strata_model = fit_model_of(full, hap_cat, in, 1, inner);
  strata_cancel = false;
  bool stopped = false;
  const PoolOutcome res = run_pool(
      S, lanes,
      [&](long long s, int) {
        NullFit start;
        null_em(views[s], in.tol, in.null_max_iter, lane_interrupted, start);
        fit_model(std::vector<StateView>(1, views[s]), {normalised(start.p)},
                  std::vector<double>(n_theta, 0.0), strata_model, lane_interrupted,
                  out.strata[s]);
      },
      [&](long long) {
        if (lanes > 1 && interrupted && interrupted()) {
          stopped = true;
          strata_cancel = true;
          return false;
        }
        return true;
      });
  strata_cancel = false;
  if (stopped || res.failure_interrupted) throw EngineInterrupted();
  if (res.failed_task >= 0) throw EngineError(res.message);
  std::vector<std::vector<double>> p0(S);
  for (int s = 0; s < S; ++s) p0[s] = normalised(out.strata[s].p[0]);
  const FitModel joint_model = fit_model_of(full, hap_cat, in, 0, in.threads);
  fit_model(views, p0, out.fits[0].theta, joint_model, interrupted, out.joint);
}

}  // namespace korvessa::trio_rr
