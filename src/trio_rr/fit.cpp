// Korvessa trio_rr: the maximum-likelihood fit of the model, whole.
//
// Parameters.  Each block of triads (the whole data, or one stratum of the
// joint fit) has haplotype frequencies of its own; the effects theta are
// shared and map linearly onto the log relative risks of the category
// cells, lc = Xc theta[0, n_c) and lm = Xm theta[n_c, n_c + n_m).
//
// Strategy.  Two stages on -loglik / families (of order 1, so unit steps
// suit it):
//   1. over the category frequencies (softmax with the first category at
//      0) and theta, each haplotype's share of its category held where it
//      starts: a problem of a few dozen parameters that takes the fit most
//      of the way, by Newton's method on the analytic second derivatives
//      (by limited-memory BFGS past kMaxNewtonCategories categories or
//      kMaxNewtonFeatures features, where the Hessian would cost too much);
//   2. over every haplotype frequency (softmax) and theta from there, by
//      limited-memory BFGS on the analytic gradient; skipped when each
//      category holds one haplotype, as it does once the haplotypes below
//      the threshold are taken out (stage 1 then spans every frequency).
// A step is accepted on Armijo's condition after backtracking (one routine,
// the rule of shortening the step a parameter of it), and a stage
// stops when the objective changes by less than `tol` (relative), as R's
// optim() does, or at `max_iter` iterations.
//
// Information.  The covariance of theta is the inverse of the observed
// information in the category frequencies and theta (the shares held at
// the estimate), from the same analytic second derivatives: one pass over
// the states (past the size limits, and for checks, forward differences of
// the analytic gradient, one pass per parameter).
//
// Cost.  Each evaluation is one pass over the states (loglik()), and so is
// each Hessian; a fit takes about ten of each, and nothing here calls R
// (the interrupt probe aside, on the calling thread).
//
// Files.  The minimisers and their linear algebra are in optimiser.h/.cpp,
// the analytic information in information.h/.cpp, the models of one
// analysis (categories, designs, tests, strata) in models.cpp; this file
// holds the objectives and the fit that joins them.
#include <algorithm>
#include <cmath>
#include <vector>

#include "trio_rr/information.h"
#include "trio_rr/optimiser.h"
#include "trio_rr/trio_rr.h"
#include "util/base.h"
#include "util/rglue.h"

namespace korvessa::trio_rr {
namespace {

using namespace fit_detail;

// Log relative risks beyond this make exp() lose every digit of the other
// terms; the objective treats such a point as infeasible.
constexpr double kMaxLogRisk = 300;

// The log-likelihood of the blocks at frequencies p (one vector per block)
// and effects theta, with its gradient in every p and in theta.
class Evaluator {
 public:
  Evaluator(const std::vector<StateView>& blocks, const FitModel& model)
      : blocks_(blocks), model_(model), kk_(model.cat_ct * model.cat_ct) {}

  int theta_ct() const { return model_.xc_cols + model_.xm_cols; }
  long evaluations = 0;

  // lc = Xc theta_c and lm = Xm theta_m.
  void risks(const double* theta, Vec& lc, Vec& lm) const {
    lc.assign(kk_, 0.0);
    lm.assign(kk_, 0.0);
    for (int j = 0; j < model_.xc_cols; ++j) {
      const double* col = model_.xc + static_cast<size_t>(j) * kk_;
      for (int i = 0; i < kk_; ++i) lc[i] += col[i] * theta[j];
    }
    for (int j = 0; j < model_.xm_cols; ++j) {
      const double* col = model_.xm + static_cast<size_t>(j) * kk_;
      for (int i = 0; i < kk_; ++i) lm[i] += col[i] * theta[model_.xc_cols + j];
    }
  }

  // Returns the log-likelihood, or -Inf where it is not finite or theta is
  // out of range.
  double operator()(const std::vector<Vec>& p, const double* theta, std::vector<Vec>& grad_p,
                    Vec& grad_theta) {
    ++evaluations;
    risks(theta, lc_, lm_);
    for (int i = 0; i < kk_; ++i)
      if (!(std::fabs(lc_[i]) <= kMaxLogRisk) || !(std::fabs(lm_[i]) <= kMaxLogRisk))
        return -INFINITY;
    g_lc_.assign(kk_, 0.0);
    g_lm_.assign(kk_, 0.0);
    grad_p.resize(blocks_.size());
    double ll = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      ModelPoint m;
      m.cat_ct = model_.cat_ct;
      m.hap_cat = model_.hap_cat;
      m.p = p[b].data();
      m.lc = lc_.data();
      m.lm = lm_.data();
      loglik(blocks_[b], m, true, r_, model_.threads);
      ll += r_.loglik;
      grad_p[b].swap(r_.grad_p);
      for (int i = 0; i < kk_; ++i) {
        g_lc_[i] += r_.grad_lc[i];
        g_lm_[i] += r_.grad_lm[i];
      }
    }
    grad_theta.assign(theta_ct(), 0.0);
    for (int j = 0; j < model_.xc_cols; ++j) {
      const double* col = model_.xc + static_cast<size_t>(j) * kk_;
      double s = 0;
      for (int i = 0; i < kk_; ++i) s += col[i] * g_lc_[i];
      grad_theta[j] = s;
    }
    for (int j = 0; j < model_.xm_cols; ++j) {
      const double* col = model_.xm + static_cast<size_t>(j) * kk_;
      double s = 0;
      for (int i = 0; i < kk_; ++i) s += col[i] * g_lm_[i];
      grad_theta[model_.xc_cols + j] = s;
    }
    return std::isfinite(ll) ? ll : -INFINITY;
  }

 private:
  const std::vector<StateView>& blocks_;
  const FitModel& model_;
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
  CategoryObjective(Evaluator& ev, const FitModel& model, std::vector<Vec> share, double scale)
      : ev_(ev), model_(model), share_(std::move(share)), scale_(scale) {}
  int psi_ct() const { return static_cast<int>(share_.size()) * (model_.cat_ct - 1); }

  void frequencies(const Vec& x, std::vector<Vec>& p) {
    const int K = model_.cat_ct, H = model_.hap_ct;
    p.resize(share_.size());
    Vec eta(K), P(K);
    for (size_t b = 0; b < share_.size(); ++b) {
      eta[0] = 0;
      for (int c = 1; c < K; ++c) eta[c] = x[b * (K - 1) + c - 1];
      softmax(eta.data(), K, P.data());
      p[b].resize(H);
      for (int h = 0; h < H; ++h) p[b][h] = P[model_.hap_cat[h]] * share_[b][h];
    }
  }

  // The log-likelihood at x and its gradient in x (not scaled).
  double loglik(const Vec& x, Vec& g) {
    const int K = model_.cat_ct, H = model_.hap_ct;
    frequencies(x, p_);
    const double ll = ev_(p_, x.data() + psi_ct(), grad_p_, grad_theta_);
    g.assign(x.size(), 0.0);
    if (!std::isfinite(ll)) return ll;
    Vec P(K), gP(K);
    for (size_t b = 0; b < share_.size(); ++b) {
      std::fill(P.begin(), P.end(), 0.0);
      std::fill(gP.begin(), gP.end(), 0.0);
      for (int h = 0; h < H; ++h) {
        P[model_.hap_cat[h]] += p_[b][h];
        gP[model_.hap_cat[h]] += grad_p_[b][h] * share_[b][h];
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
  const FitModel& model_;
  std::vector<Vec> share_;
  double scale_;
  std::vector<Vec> p_, grad_p_;
  Vec grad_theta_;
};

// Stage 2's map: per block the logits of every haplotype, then theta.
class HaplotypeObjective {
 public:
  HaplotypeObjective(Evaluator& ev, const FitModel& model, int block_ct, double scale)
      : ev_(ev), model_(model), block_ct_(block_ct), scale_(scale) {}

  void frequencies(const Vec& x, std::vector<Vec>& p) {
    const int H = model_.hap_ct;
    p.resize(block_ct_);
    for (int b = 0; b < block_ct_; ++b) {
      p[b].resize(H);
      softmax(x.data() + static_cast<size_t>(b) * H, H, p[b].data());
    }
  }

  double loglik(const Vec& x, Vec& g) {
    const int H = model_.hap_ct;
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
  const FitModel& model_;
  int block_ct_;
  double scale_;
  std::vector<Vec> p_, grad_p_;
  Vec grad_theta_;
};



// The Hessian of the log-likelihood in stage 1's parameters x = (psi of
// every block, theta) at x (not scaled).
void stage1_hessian(Information& info, Evaluator& ev, CategoryObjective& obj,
                    const std::vector<StateView>& blocks, const Vec& x, int n_theta, Vec& hess,
                    Vec& grad) {
  const int d = static_cast<int>(x.size());
  std::vector<Vec> p;
  obj.frequencies(x, p);
  Vec lc, lm;
  ev.risks(x.data() + (d - n_theta), lc, lm);
  hess.assign(static_cast<size_t>(d) * d, 0.0);
  grad.assign(d, 0.0);
  const int B = static_cast<int>(blocks.size());
  for (int b = 0; b < B; ++b)
    info.add_block(blocks[b], p[b].data(), lc.data(), lm.data(), b, B, hess, grad);
}

// Newton's method with the analytic Hessian on stage 1's objective, a
// multiple of the identity added where the Hessian is not positive
// definite, steps of at most 10 in any coordinate (an effect running off
// to the boundary), and backtracking by halves on Armijo's condition.
Minimum newton_minimise(CategoryObjective& obj, Information& info, Evaluator& ev,
                        const std::vector<StateView>& blocks, Vec& x, int n_theta, double scale,
                        double tol, int max_iter, bool (*interrupted)()) {
  const int d = static_cast<int>(x.size());
  Minimum out;
  Vec g, gn, H, hg, step, xn(d);
  double f = obj(x, g);
  out.f = f;
  if (!(f < kInfeasible)) return out;
  for (int it = 0; it < max_iter; ++it) {
    if (interrupted && interrupted()) throw EngineInterrupted();
    out.iterations = it + 1;
    stage1_hessian(info, ev, obj, blocks, x, n_theta, H, hg);
    for (double& v : H) v = -v / scale;
    Vec rhs(d);
    for (int i = 0; i < d; ++i) rhs[i] = -g[i];
    if (!solve_damped(H, d, rhs, step)) step = rhs;
    double slope = dot(g, step);
    if (!(slope < 0)) {
      step = rhs;
      slope = dot(g, step);
    }
    // Newton's decrement: the step would lower f by about -slope / 2.  Once
    // that is below the tolerance the minimum is reached, and a further
    // step would only meet rounding noise in the line search.
    if (!(-slope > tol * (std::fabs(f) + tol))) {
      out.converged = true;
      break;
    }
    const double longest = max_abs(step);
    const double t = longest > 10 ? 10 / longest : 1;
    double fn = kInfeasible;
    if (!backtrack(obj, x, f, step, slope, t, kNewtonSteps, xn, gn, fn)) {
      out.converged = true;
      break;
    }
    if (take_step(x, g, f, xn, gn, fn, tol)) {
      out.converged = true;
      break;
    }
  }
  out.f = f;
  return out;
}

// Each haplotype's share of its category's frequency in p; `fallback`
// for a category of frequency 0 (uniform, or 0).
std::vector<Vec> category_shares(const std::vector<Vec>& p, const FitModel& model, bool uniform) {
  const int K = model.cat_ct, H = model.hap_ct;
  std::vector<int> count(K, 0);
  for (int h = 0; h < H; ++h) ++count[model.hap_cat[h]];
  std::vector<Vec> share(p.size(), Vec(H, 0.0));
  Vec tot(K);
  for (size_t b = 0; b < p.size(); ++b) {
    std::fill(tot.begin(), tot.end(), 0.0);
    for (int h = 0; h < H; ++h) tot[model.hap_cat[h]] += p[b][h];
    for (int h = 0; h < H; ++h) {
      const int c = model.hap_cat[h];
      share[b][h] = tot[c] > 0 ? p[b][h] / tot[c] : (uniform ? 1.0 / count[c] : 0.0);
    }
  }
  return share;
}

// Category logits of p (the first category at 0), each frequency at least
// `floor`.
Vec category_logits(const std::vector<Vec>& p, const FitModel& model, double floor) {
  const int K = model.cat_ct, H = model.hap_ct;
  Vec psi;
  Vec tot(K);
  for (const Vec& pb : p) {
    std::fill(tot.begin(), tot.end(), 0.0);
    for (int h = 0; h < H; ++h) tot[model.hap_cat[h]] += pb[h];
    for (int c = 1; c < K; ++c)
      psi.push_back(std::log(std::max(tot[c], floor)) - std::log(std::max(tot[0], floor)));
  }
  return psi;
}

}  // namespace

void fit_model(const std::vector<StateView>& blocks, const std::vector<std::vector<double>>& p_start,
               const std::vector<double>& theta_start, const FitModel& model,
               bool (*interrupted)(), FitResult& out) {
  const int K = model.cat_ct, H = model.hap_ct;
  const int B = static_cast<int>(blocks.size());
  const int n_theta = model.xc_cols + model.xm_cols;
  long fam_ct = 0;
  for (const StateView& s : blocks)
    for (int f = 0; f < s.fam_ct; ++f) fam_ct += s.fam_start[f + 1] > s.fam_start[f];
  const double scale = std::max<double>(static_cast<double>(fam_ct), 1.0);
  Evaluator ev(blocks, model);

  // Stage 1.
  CategoryObjective cats(ev, model, category_shares(p_start, model, true), scale);
  Vec x1 = category_logits(p_start, model, 1e-12);
  x1.insert(x1.end(), theta_start.begin(), theta_start.end());
  std::vector<Vec> p1 = p_start;
  Vec theta1 = theta_start;
  const bool analytic = Information::fits(model, B) && model.hessian_kind != 2;
  Information second(model);
  Minimum m1;
  m1.converged = true;
  if (K > 1 || n_theta > 0) {
    const int memory = std::min<int>(static_cast<int>(x1.size()), 100);
    if (analytic)
      m1 = newton_minimise(cats, second, ev, blocks, x1, n_theta, scale, model.tol,
                           model.max_iter, interrupted);
    else
      m1 = minimise(cats, x1, memory, model.tol, model.max_iter, interrupted);
    cats.frequencies(x1, p1);
    theta1.assign(x1.end() - n_theta, x1.end());
  }

  // Stage 2, needed only where a category holds several haplotypes: with
  // one haplotype in each (the haplotypes below the threshold taken out),
  // stage 1 already ranged over every frequency.
  std::vector<int> cat_size(K, 0);
  for (int h = 0; h < H; ++h) ++cat_size[model.hap_cat[h]];
  const bool one_per_category =
      std::all_of(cat_size.begin(), cat_size.end(), [](int c) { return c == 1; });
  HaplotypeObjective haps(ev, model, B, scale);
  Vec x2;
  x2.reserve(static_cast<size_t>(B) * H + n_theta);
  for (const Vec& pb : p1)
    for (double v : pb) x2.push_back(std::log(std::max(v, 1e-300)));
  x2.insert(x2.end(), theta1.begin(), theta1.end());
  const int memory = std::min<int>(static_cast<int>(x2.size()), 30);
  Minimum m2 = one_per_category ? m1 : minimise(haps, x2, memory, model.tol, model.max_iter,
                                                interrupted);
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
  if (model.hessian_kind == 0 || n_theta == 0) return;

  // The observed information in the category logits and theta.
  CategoryObjective at(ev, model, category_shares(out.p, model, false), scale);
  Vec par = category_logits(out.p, model, 1e-300);
  par.insert(par.end(), out.theta.begin(), out.theta.end());
  const int d = static_cast<int>(par.size());
  Vec info(static_cast<size_t>(d) * d);
  if (analytic) {
    Vec grad;
    stage1_hessian(second, ev, at, blocks, par, n_theta, info, grad);
    for (double& v : info) v = -v;
  } else {
  const double h = 1e-5;
  Vec g0, gi;
  at.loglik(par, g0);
  for (int i = 0; i < d; ++i) {
    if (interrupted && interrupted()) throw EngineInterrupted();
    Vec pi = par;
    pi[i] += h;
    at.loglik(pi, gi);
    for (int r = 0; r < d; ++r) info[r + static_cast<size_t>(i) * d] = -(gi[r] - g0[r]) / h;
  }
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
