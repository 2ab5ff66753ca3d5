// Korvessa trio_rr: the maximum-likelihood fit of the model, whole.
//
// Parameters.  Each block of triads (the whole data, or one stratum of the
// joint fit) has haplotype frequencies of its own; the effects theta are
// shared and map linearly onto the log relative risks of the category
// cells, lc = Xc theta[0, n_c) and lm = Xm theta[n_c, n_c + n_m).
//
// Strategy.  Two stages of limited-memory BFGS on the analytic gradient of
// -loglik / families (of order 1, so the unit first step suits it):
//   1. over the category frequencies (softmax with the first category at
//      0) and theta, each haplotype's share of its category held where it
//      starts: a problem of a few dozen parameters that takes the fit most
//      of the way;
//   2. over every haplotype frequency (softmax) and theta from there.
// A step is accepted on Armijo's condition after backtracking by 0.2, and
// a stage stops when the objective changes by less than `tol` (relative),
// as R's optim() does, or at `max_iter` iterations.
//
// Information.  The covariance of theta is the inverse of the observed
// information in the category frequencies and theta (the shares held at
// the estimate), from forward differences of the analytic gradient: one
// gradient pass per parameter, symmetrised.
//
// Cost.  Each evaluation is one pass over the states (loglik()); a fit
// takes some tens to a few hundred, and nothing here calls R.
#include <algorithm>
#include <cmath>
#include <vector>

#include "trio_rr/trio_rr.h"
#include "util/base.h"
#include "util/rglue.h"

namespace korvessa::trio_rr {
namespace {

using Vec = std::vector<double>;

double dot(const Vec& a, const Vec& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double max_abs(const Vec& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// Log relative risks beyond this make exp() lose every digit of the other
// terms; the objective treats such a point as infeasible.
constexpr double kMaxLogRisk = 300;
constexpr double kInfeasible = 1e300;

// The log-likelihood of the blocks at frequencies p (one vector per block)
// and effects theta, with its gradient in every p and in theta.
class Evaluator {
 public:
  Evaluator(const std::vector<StateView>& blocks, const FitSpec& spec)
      : blocks_(blocks), spec_(spec), kk_(spec.cat_ct * spec.cat_ct) {}

  int theta_ct() const { return spec_.xc_cols + spec_.xm_cols; }
  long evaluations = 0;

  // Returns the log-likelihood, or -Inf where it is not finite or theta is
  // out of range.
  double operator()(const std::vector<Vec>& p, const double* theta, std::vector<Vec>& grad_p,
                    Vec& grad_theta) {
    ++evaluations;
    lc_.assign(kk_, 0.0);
    lm_.assign(kk_, 0.0);
    for (int j = 0; j < spec_.xc_cols; ++j) {
      const double* col = spec_.xc + static_cast<size_t>(j) * kk_;
      for (int i = 0; i < kk_; ++i) lc_[i] += col[i] * theta[j];
    }
    for (int j = 0; j < spec_.xm_cols; ++j) {
      const double* col = spec_.xm + static_cast<size_t>(j) * kk_;
      for (int i = 0; i < kk_; ++i) lm_[i] += col[i] * theta[spec_.xc_cols + j];
    }
    for (int i = 0; i < kk_; ++i)
      if (!(std::fabs(lc_[i]) <= kMaxLogRisk) || !(std::fabs(lm_[i]) <= kMaxLogRisk))
        return -INFINITY;
    g_lc_.assign(kk_, 0.0);
    g_lm_.assign(kk_, 0.0);
    grad_p.resize(blocks_.size());
    double ll = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      ModelPoint m;
      m.cat_ct = spec_.cat_ct;
      m.hap_cat = spec_.hap_cat;
      m.p = p[b].data();
      m.lc = lc_.data();
      m.lm = lm_.data();
      loglik(blocks_[b], m, true, r_, spec_.threads);
      ll += r_.loglik;
      grad_p[b].swap(r_.grad_p);
      for (int i = 0; i < kk_; ++i) {
        g_lc_[i] += r_.grad_lc[i];
        g_lm_[i] += r_.grad_lm[i];
      }
    }
    grad_theta.assign(theta_ct(), 0.0);
    for (int j = 0; j < spec_.xc_cols; ++j) {
      const double* col = spec_.xc + static_cast<size_t>(j) * kk_;
      double s = 0;
      for (int i = 0; i < kk_; ++i) s += col[i] * g_lc_[i];
      grad_theta[j] = s;
    }
    for (int j = 0; j < spec_.xm_cols; ++j) {
      const double* col = spec_.xm + static_cast<size_t>(j) * kk_;
      double s = 0;
      for (int i = 0; i < kk_; ++i) s += col[i] * g_lm_[i];
      grad_theta[spec_.xc_cols + j] = s;
    }
    return std::isfinite(ll) ? ll : -INFINITY;
  }

 private:
  const std::vector<StateView>& blocks_;
  const FitSpec& spec_;
  int kk_;
  Vec lc_, lm_, g_lc_, g_lm_;
  LoglikResult r_;
};

void softmax(const double* eta, int n, double* out) {
  double top = -INFINITY;
  for (int i = 0; i < n; ++i) top = std::max(top, eta[i]);
  double s = 0;
  for (int i = 0; i < n; ++i) s += (out[i] = std::exp(eta[i] - top));
  for (int i = 0; i < n; ++i) out[i] /= s;
}

// Stage 1's map: per block the category logits psi (K - 1, the first
// category at 0), then theta; p[h] = P[cat h] * share[h].
class CategoryObjective {
 public:
  CategoryObjective(Evaluator& ev, const FitSpec& spec, std::vector<Vec> share, double scale)
      : ev_(ev), spec_(spec), share_(std::move(share)), scale_(scale) {}
  int psi_ct() const { return static_cast<int>(share_.size()) * (spec_.cat_ct - 1); }

  void frequencies(const Vec& x, std::vector<Vec>& p) {
    const int K = spec_.cat_ct, H = spec_.hap_ct;
    p.resize(share_.size());
    Vec eta(K), P(K);
    for (size_t b = 0; b < share_.size(); ++b) {
      eta[0] = 0;
      for (int c = 1; c < K; ++c) eta[c] = x[b * (K - 1) + c - 1];
      softmax(eta.data(), K, P.data());
      p[b].resize(H);
      for (int h = 0; h < H; ++h) p[b][h] = P[spec_.hap_cat[h]] * share_[b][h];
    }
  }

  // The log-likelihood at x and its gradient in x (not scaled).
  double loglik(const Vec& x, Vec& g) {
    const int K = spec_.cat_ct, H = spec_.hap_ct;
    frequencies(x, p_);
    const double ll = ev_(p_, x.data() + psi_ct(), grad_p_, grad_theta_);
    g.assign(x.size(), 0.0);
    if (!std::isfinite(ll)) return ll;
    Vec P(K), gP(K);
    for (size_t b = 0; b < share_.size(); ++b) {
      std::fill(P.begin(), P.end(), 0.0);
      std::fill(gP.begin(), gP.end(), 0.0);
      for (int h = 0; h < H; ++h) {
        P[spec_.hap_cat[h]] += p_[b][h];
        gP[spec_.hap_cat[h]] += grad_p_[b][h] * share_[b][h];
      }
      double mean = 0;
      for (int c = 0; c < K; ++c) mean += P[c] * gP[c];
      for (int c = 1; c < K; ++c) g[b * (K - 1) + c - 1] = P[c] * (gP[c] - mean);
    }
    std::copy(grad_theta_.begin(), grad_theta_.end(), g.begin() + psi_ct());
    return ll;
  }

  double operator()(const Vec& x, Vec& g) {
    const double ll = loglik(x, g);
    if (!std::isfinite(ll)) return kInfeasible;
    for (double& v : g) v = -v / scale_;
    return -ll / scale_;
  }

 private:
  Evaluator& ev_;
  const FitSpec& spec_;
  std::vector<Vec> share_;
  double scale_;
  std::vector<Vec> p_, grad_p_;
  Vec grad_theta_;
};

// Stage 2's map: per block the logits of every haplotype, then theta.
class HaplotypeObjective {
 public:
  HaplotypeObjective(Evaluator& ev, const FitSpec& spec, int block_ct, double scale)
      : ev_(ev), spec_(spec), block_ct_(block_ct), scale_(scale) {}

  void frequencies(const Vec& x, std::vector<Vec>& p) {
    const int H = spec_.hap_ct;
    p.resize(block_ct_);
    for (int b = 0; b < block_ct_; ++b) {
      p[b].resize(H);
      softmax(x.data() + static_cast<size_t>(b) * H, H, p[b].data());
    }
  }

  double loglik(const Vec& x, Vec& g) {
    const int H = spec_.hap_ct;
    frequencies(x, p_);
    const double ll = ev_(p_, x.data() + static_cast<size_t>(block_ct_) * H, grad_p_, grad_theta_);
    g.assign(x.size(), 0.0);
    if (!std::isfinite(ll)) return ll;
    for (int b = 0; b < block_ct_; ++b) {
      double mean = 0;
      for (int h = 0; h < H; ++h) mean += p_[b][h] * grad_p_[b][h];
      for (int h = 0; h < H; ++h)
        g[static_cast<size_t>(b) * H + h] = p_[b][h] * (grad_p_[b][h] - mean);
    }
    std::copy(grad_theta_.begin(), grad_theta_.end(),
              g.begin() + static_cast<size_t>(block_ct_) * H);
    return ll;
  }

  double operator()(const Vec& x, Vec& g) {
    const double ll = loglik(x, g);
    if (!std::isfinite(ll)) return kInfeasible;
    for (double& v : g) v = -v / scale_;
    return -ll / scale_;
  }

 private:
  Evaluator& ev_;
  const FitSpec& spec_;
  int block_ct_;
  double scale_;
  std::vector<Vec> p_, grad_p_;
  Vec grad_theta_;
};

struct Minimum {
  double f = 0;
  bool converged = false;
  int iterations = 0;
};

// Limited-memory BFGS (two-loop recursion, `memory` pairs) from x, which
// it moves to the minimum found.  The first step, and a step after the
// memory is reset, follows the gradient with at most unit length in any
// coordinate.
template <class F>
Minimum minimise(F& fg, Vec& x, int memory, double tol, int max_iter, bool (*interrupted)()) {
  const size_t n = x.size();
  Minimum out;
  Vec g(n), xn(n), gn(n), d(n), q(n);
  double f = fg(x, g);
  out.f = f;
  if (n == 0) {
    out.converged = true;
    return out;
  }
  if (!(f < kInfeasible)) return out;
  std::vector<Vec> S, Y;
  Vec rho, alpha;
  size_t newest = 0;  // ring buffer of the last pairs
  bool just_reset = true;
  for (int it = 0; it < max_iter; ++it) {
    if (interrupted && (it & 15) == 15 && interrupted()) throw EngineInterrupted();
    out.iterations = it + 1;
    // d = -H g
    q = g;
    const size_t m = S.size();
    alpha.assign(m, 0.0);
    for (size_t k = 0; k < m; ++k) {
      const size_t i = (newest + m - k) % m;
      alpha[i] = rho[i] * dot(S[i], q);
      for (size_t j = 0; j < n; ++j) q[j] -= alpha[i] * Y[i][j];
    }
    if (m) {
      const double gamma = dot(S[newest], Y[newest]) / dot(Y[newest], Y[newest]);
      for (double& v : q) v *= gamma;
      for (size_t k = 0; k < m; ++k) {
        const size_t i = (newest + 1 + k) % m;
        const double beta = rho[i] * dot(Y[i], q);
        for (size_t j = 0; j < n; ++j) q[j] += S[i][j] * (alpha[i] - beta);
      }
    }
    for (size_t j = 0; j < n; ++j) d[j] = -q[j];
    double slope = dot(g, d);
    if (!(slope < 0)) {  // not a descent direction: forget the curvature
      S.clear();
      Y.clear();
      rho.clear();
      for (size_t j = 0; j < n; ++j) d[j] = -g[j];
      slope = dot(g, d);
      just_reset = true;
    }
    if (slope == 0) {  // a stationary point
      out.converged = true;
      break;
    }
    double t = 1;
    const double longest = max_abs(d);
    if (S.empty() && longest > 1) t = 1 / longest;
    if (t * longest > 10) t = 10 / longest;
    double fn = kInfeasible;
    bool moved = false;
    for (;;) {
      bool changed = false;
      for (size_t j = 0; j < n; ++j) {
        xn[j] = x[j] + t * d[j];
        changed = changed || xn[j] != x[j];
      }
      if (!changed) break;
      fn = fg(xn, gn);
      if (fn <= f + 1e-4 * t * slope) {
        moved = true;
        break;
      }
      t *= 0.2;
    }
    if (!moved) {
      if (just_reset) {  // not even the gradient's direction lowers f
        out.converged = true;
        break;
      }
      S.clear();
      Y.clear();
      rho.clear();
      just_reset = true;
      continue;
    }
    just_reset = false;
    Vec s(n), y(n);
    for (size_t j = 0; j < n; ++j) {
      s[j] = xn[j] - x[j];
      y[j] = gn[j] - g[j];
    }
    const double sy = dot(s, y);
    if (sy > 1e-12 * std::sqrt(dot(s, s) * dot(y, y))) {
      if (static_cast<int>(S.size()) < memory) {
        S.push_back(std::move(s));
        Y.push_back(std::move(y));
        rho.push_back(1 / sy);
        newest = S.size() - 1;
      } else {
        newest = (newest + 1) % S.size();
        S[newest] = std::move(s);
        Y[newest] = std::move(y);
        rho[newest] = 1 / sy;
      }
    }
    const double before = f;
    x.swap(xn);
    g.swap(gn);
    f = fn;
    if (std::fabs(before - f) <= tol * (std::fabs(before) + tol)) {
      out.converged = true;
      break;
    }
  }
  out.f = f;
  return out;
}

// Inverts the symmetric d x d matrix `a` (column-major) in place by
// Gauss-Jordan elimination with partial pivoting; false when a pivot is 0
// or not finite.
bool invert(Vec& a, int d) {
  Vec inv(static_cast<size_t>(d) * d, 0.0);
  for (int i = 0; i < d; ++i) inv[i + static_cast<size_t>(i) * d] = 1;
  auto at = [d](Vec& m, int r, int c) -> double& { return m[r + static_cast<size_t>(c) * d]; };
  for (int c = 0; c < d; ++c) {
    int piv = c;
    for (int r = c + 1; r < d; ++r)
      if (std::fabs(at(a, r, c)) > std::fabs(at(a, piv, c))) piv = r;
    const double pv = at(a, piv, c);
    if (!(pv != 0) || !std::isfinite(pv)) return false;
    if (piv != c)
      for (int k = 0; k < d; ++k) {
        std::swap(at(a, piv, k), at(a, c, k));
        std::swap(at(inv, piv, k), at(inv, c, k));
      }
    for (int k = 0; k < d; ++k) {
      at(a, c, k) /= pv;
      at(inv, c, k) /= pv;
    }
    for (int r = 0; r < d; ++r) {
      if (r == c) continue;
      const double f = at(a, r, c);
      if (f == 0) continue;
      for (int k = 0; k < d; ++k) {
        at(a, r, k) -= f * at(a, c, k);
        at(inv, r, k) -= f * at(inv, c, k);
      }
    }
  }
  a.swap(inv);
  return true;
}

// Each haplotype's share of its category's frequency in p; `fallback`
// for a category of frequency 0 (uniform, or 0).
std::vector<Vec> category_shares(const std::vector<Vec>& p, const FitSpec& spec, bool uniform) {
  const int K = spec.cat_ct, H = spec.hap_ct;
  std::vector<int> count(K, 0);
  for (int h = 0; h < H; ++h) ++count[spec.hap_cat[h]];
  std::vector<Vec> share(p.size(), Vec(H, 0.0));
  Vec tot(K);
  for (size_t b = 0; b < p.size(); ++b) {
    std::fill(tot.begin(), tot.end(), 0.0);
    for (int h = 0; h < H; ++h) tot[spec.hap_cat[h]] += p[b][h];
    for (int h = 0; h < H; ++h) {
      const int c = spec.hap_cat[h];
      share[b][h] = tot[c] > 0 ? p[b][h] / tot[c] : (uniform ? 1.0 / count[c] : 0.0);
    }
  }
  return share;
}

// Category logits of p (the first category at 0), each frequency at least
// `floor`.
Vec category_logits(const std::vector<Vec>& p, const FitSpec& spec, double floor) {
  const int K = spec.cat_ct, H = spec.hap_ct;
  Vec psi;
  Vec tot(K);
  for (const Vec& pb : p) {
    std::fill(tot.begin(), tot.end(), 0.0);
    for (int h = 0; h < H; ++h) tot[spec.hap_cat[h]] += pb[h];
    for (int c = 1; c < K; ++c)
      psi.push_back(std::log(std::max(tot[c], floor)) - std::log(std::max(tot[0], floor)));
  }
  return psi;
}

}  // namespace

void fit_model(const std::vector<StateView>& blocks, const std::vector<std::vector<double>>& p_start,
               const std::vector<double>& theta_start, const FitSpec& spec,
               bool (*interrupted)(), FitResult& out) {
  const int K = spec.cat_ct, H = spec.hap_ct;
  const int B = static_cast<int>(blocks.size());
  const int n_theta = spec.xc_cols + spec.xm_cols;
  long fam_ct = 0;
  for (const StateView& s : blocks)
    for (int f = 0; f < s.fam_ct; ++f) fam_ct += s.fam_start[f + 1] > s.fam_start[f];
  const double scale = std::max<double>(static_cast<double>(fam_ct), 1.0);
  Evaluator ev(blocks, spec);

  // Stage 1.
  CategoryObjective cats(ev, spec, category_shares(p_start, spec, true), scale);
  Vec x1 = category_logits(p_start, spec, 1e-12);
  x1.insert(x1.end(), theta_start.begin(), theta_start.end());
  std::vector<Vec> p1 = p_start;
  Vec theta1 = theta_start;
  if (K > 1 || n_theta > 0) {
    const int memory = std::min<int>(static_cast<int>(x1.size()), 100);
    minimise(cats, x1, memory, spec.tol, spec.max_iter, interrupted);
    cats.frequencies(x1, p1);
    theta1.assign(x1.end() - n_theta, x1.end());
  }

  // Stage 2.
  HaplotypeObjective haps(ev, spec, B, scale);
  Vec x2;
  x2.reserve(static_cast<size_t>(B) * H + n_theta);
  for (const Vec& pb : p1)
    for (double v : pb) x2.push_back(std::log(std::max(v, 1e-300)));
  x2.insert(x2.end(), theta1.begin(), theta1.end());
  const int memory = std::min<int>(static_cast<int>(x2.size()), 30);
  Minimum m2 = minimise(haps, x2, memory, spec.tol, spec.max_iter, interrupted);
  Vec g2;
  const double ll = haps.loglik(x2, g2);
  // An effect that the data push to the boundary (no carriers of a double
  // dose, say) runs off towards -Inf: the iterations run out while the
  // log-likelihood has long stopped moving.  Along such a direction the
  // log-likelihood left to gain is about its slope (the term weighs in as
  // exp(theta)); a slope below 0.01 in every parameter is as close to the
  // supremum as the fits that stop on their own come.
  out.converged = m2.converged || max_abs(g2) < 0.01;
  out.loglik = ll;
  haps.frequencies(x2, out.p);
  out.theta.assign(x2.end() - n_theta, x2.end());
  out.evaluations = ev.evaluations;
  out.vcov.clear();
  if (!spec.hessian || n_theta == 0) return;

  // The observed information in the category logits and theta.
  CategoryObjective at(ev, spec, category_shares(out.p, spec, false), scale);
  Vec par = category_logits(out.p, spec, 1e-300);
  par.insert(par.end(), out.theta.begin(), out.theta.end());
  const int d = static_cast<int>(par.size());
  const double h = 1e-5;
  Vec g0, gi;
  at.loglik(par, g0);
  Vec info(static_cast<size_t>(d) * d);
  for (int i = 0; i < d; ++i) {
    if (interrupted && interrupted()) throw EngineInterrupted();
    Vec pi = par;
    pi[i] += h;
    at.loglik(pi, gi);
    for (int r = 0; r < d; ++r) info[r + static_cast<size_t>(i) * d] = -(gi[r] - g0[r]) / h;
  }
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < i; ++j) {
      const double v = (info[i + static_cast<size_t>(j) * d] + info[j + static_cast<size_t>(i) * d]) / 2;
      info[i + static_cast<size_t>(j) * d] = info[j + static_cast<size_t>(i) * d] = v;
    }
  out.vcov.assign(static_cast<size_t>(n_theta) * n_theta, NAN);
  bool finite = true;
  for (double v : info) finite = finite && std::isfinite(v);
  if (!finite || !invert(info, d)) return;
  const int off = d - n_theta;
  for (int j = 0; j < n_theta; ++j)
    for (int i = 0; i < n_theta; ++i)
      out.vcov[i + static_cast<size_t>(j) * n_theta] =
          info[(off + i) + static_cast<size_t>(off + j) * d];
  out.evaluations = ev.evaluations;
}

}  // namespace korvessa::trio_rr
