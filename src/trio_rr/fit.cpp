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


// ---- the analytic information ----------------------------------------------------
//
// The Hessian of one block's log-likelihood in its category logits psi and
// theta, with the haplotypes' shares of their categories held.  A state's
// log-weight is linear in y = (log P [K], eta [K], theta), eta[a] =
// log hm[a] standing for a summed-out mother's kept haplotype, so a
// family's Hessian in y is the posterior covariance of the states'
// features, and -log Z is a log-sum-exp over the K^3 category triples
// (mother's transmitted, kept, father's transmitted) with features of
// the same kind.  The map from u = (psi, theta) to y is then applied by
// the chain rule, with the second-order terms of log P(psi) (a softmax)
// and of eta (a log-sum-exp of log P[b] + lm[a, b]).
// Cost: one pass over the states, (features per state)^2 per state, plus
// K^3 (features)^2 for Z and (2K + theta)^2 d for the map to d parameters.

// The nonzero entries of the rows of a (K^2) x cols design matrix, each
// entry's column shifted by `shift` (its index in theta).
struct SparseRows {
  std::vector<int> start, col;
  Vec val;
};
SparseRows sparse_rows(const double* x, int rows, int cols, int shift) {
  SparseRows out;
  out.start.assign(1, 0);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const double v = x[i + static_cast<size_t>(j) * rows];
      if (v != 0) {
        out.col.push_back(shift + j);
        out.val.push_back(v);
      }
    }
    out.start.push_back(static_cast<int>(out.col.size()));
  }
  return out;
}

// Adds up the coefficients of repeated features (a category that two
// haplotypes of a state share, say); returns the number left.
size_t merge_features(std::vector<int>& fi, Vec& fv) {
  size_t n = 0;
  for (size_t j = 0; j < fi.size(); ++j) {
    size_t k = 0;
    while (k < n && fi[k] != fi[j]) ++k;
    if (k < n) {
      fv[k] += fv[j];
    } else {
      fi[n] = fi[j];
      fv[n] = fv[j];
      ++n;
    }
  }
  fi.resize(n);
  fv.resize(n);
  return n;
}

// Above these sizes the information comes from differences of the
// gradient and stage 1 uses quasi-Newton steps.
constexpr int kMaxNewtonCategories = 40;
constexpr int kMaxNewtonFeatures = 1500;
constexpr long kMaxNewtonParameters = 1000;  // the Hessian and the map to it stay below ~20 MB

class Information {
 public:
  Information(const FitModel& model)
      : model_(model),
        K_(model.cat_ct),
        n_theta_(model.xc_cols + model.xm_cols),
        dy_(2 * model.cat_ct + model.xc_cols + model.xm_cols),
        xc_(sparse_rows(model.xc, model.cat_ct * model.cat_ct, model.xc_cols, 0)),
        xm_(sparse_rows(model.xm, model.cat_ct * model.cat_ct, model.xm_cols, model.xc_cols)) {}

  static bool fits(const FitModel& model, int block_ct) {
    const long theta_ct = model.xc_cols + model.xm_cols;
    return model.cat_ct <= kMaxNewtonCategories &&
           2L * model.cat_ct + theta_ct <= kMaxNewtonFeatures &&
           static_cast<long>(block_ct) * (model.cat_ct - 1) + theta_ct <= kMaxNewtonParameters;
  }

  // Adds block b's Hessian and gradient in u = (psi of every block, theta),
  // d = B (K - 1) + theta entries, to hess (d x d) and grad (d).
  void add_block(const StateView& s, const double* p, const double* lc, const double* lm, int b,
                 int block_ct, Vec& hess, Vec& grad) {
    const int K = K_, KK = K * K, Dy = dy_, oT = 2 * K;
    const int* cat = model_.hap_cat;
    const int psi0 = b * (K - 1), th0 = block_ct * (K - 1);
    const int d = th0 + n_theta_;
    Vec C(KK), M(KK), P(K, 0.0), hm(K, 0.0);
    for (int i = 0; i < KK; ++i) {
      C[i] = std::exp(lc[i]);
      M[i] = std::exp(lm[i]);
    }
    for (int h = 0; h < s.hap_ct; ++h) P[cat[h]] += p[h];
    for (int a = 0; a < K; ++a)
      for (int c = 0; c < K; ++c) hm[a] += P[c] * M[a + c * K];
    Hy_.assign(static_cast<size_t>(Dy) * Dy, 0.0);
    Vec Gy(Dy, 0.0), gbar(Dy, 0.0);
    std::vector<char> seen(Dy, 0);
    std::vector<int> touched;
    Vec w;
    std::vector<int> fi;
    Vec fv;
    auto add_row = [&](const SparseRows& x, int cell) {
      for (int e = x.start[cell]; e < x.start[cell + 1]; ++e) {
        fi.push_back(oT + x.col[e]);
        fv.push_back(x.val[e]);
      }
    };
    // The upper-triangle cell of the symmetric pair (j, k).
    auto upper = [&](int j, int k) -> double& {
      return j <= k ? Hy_[j + static_cast<size_t>(k) * Dy] : Hy_[k + static_cast<size_t>(j) * Dy];
    };
    // The features of state i (merged) in fi and fv; returns their count.
    auto state_features = [&](int i) {
      const int cm = cat[s.mt[i]], cf = cat[s.ft[i]];
      fi.clear();
      fv.clear();
      fi.push_back(cm);
      fv.push_back(1);
      fi.push_back(cf);
      fv.push_back(1);
      add_row(xc_, cm + cf * K);
      if (s.mu[i] >= 0) {
        fi.push_back(cat[s.mu[i]]);
        fv.push_back(1);
        add_row(xm_, cm + cat[s.mu[i]] * K);
      } else {
        fi.push_back(K + cm);
        fv.push_back(1);
      }
      if (s.fu[i] >= 0) {
        fi.push_back(cat[s.fu[i]]);
        fv.push_back(1);
      }
      return merge_features(fi, fv);
    };
    // A family with one state (a phase-known complete triad) has certain
    // features: they add to the gradient, not to the curvature, and the
    // same amount at every point where its weight is positive, which holds
    // wherever every frequency is.  Their sum is taken once per block.
    if (static_cast<int>(blocks_.size()) <= b) blocks_.resize(b + 1);
    BlockFeatures& bf = blocks_[b];
    if (!bf.ready) {
      bf.gy.assign(Dy, 0.0);
      for (int f = 0; f < s.fam_ct; ++f) {
        const int lo = s.fam_start[f], hi = s.fam_start[f + 1];
        if (lo == hi) continue;
        ++bf.used;
        if (hi - lo > 1) {
          bf.several.push_back(f);
          continue;
        }
        const size_t n = state_features(lo);
        for (size_t j = 0; j < n; ++j) bf.gy[fi[j]] += fv[j];
      }
      bf.ready = true;
    }
    bool all_positive = true;
    for (int h = 0; h < s.hap_ct && all_positive; ++h) all_positive = p[h] > 0;
    std::vector<int> every;
    if (all_positive) {
      Gy = bf.gy;
    } else {
      every.resize(s.fam_ct);
      for (int f = 0; f < s.fam_ct; ++f) every[f] = f;
    }
    const std::vector<int>& walked = all_positive ? bf.several : every;
    const long used = bf.used;
    for (int f : walked) {
      const int lo = s.fam_start[f], hi = s.fam_start[f + 1];
      if (lo == hi) continue;
      w.resize(hi - lo);
      double S = 0;
      for (int i = lo; i < hi; ++i) {
        const int cm = cat[s.mt[i]], cf = cat[s.ft[i]];
        const double a = s.mu[i] >= 0 ? p[s.mu[i]] * M[cm + cat[s.mu[i]] * K] : hm[cm];
        const double k = s.fu[i] >= 0 ? p[s.fu[i]] : 1.0;
        S += (w[i - lo] = p[s.mt[i]] * p[s.ft[i]] * a * k * C[cm + cf * K]);
      }
      if (!(S > 0)) continue;
      const bool alone = hi - lo == 1;
      for (int i = lo; i < hi; ++i) {
        const double r = w[i - lo] / S;
        if (r == 0) continue;
        const size_t n = state_features(i);
        if (alone) {
          for (size_t j = 0; j < n; ++j) Gy[fi[j]] += fv[j];
          continue;
        }
        for (size_t j = 0; j < n; ++j) {
          const double rj = r * fv[j];
          gbar[fi[j]] += rj;
          if (!seen[fi[j]]) {
            seen[fi[j]] = 1;
            touched.push_back(fi[j]);
          }
          for (size_t k = j; k < n; ++k) upper(fi[j], fi[k]) += rj * fv[k];
        }
      }
      for (size_t j = 0; j < touched.size(); ++j)
        for (size_t k = j; k < touched.size(); ++k)
          upper(touched[j], touched[k]) -= gbar[touched[j]] * gbar[touched[k]];
      for (int j : touched) {
        Gy[j] += gbar[j];
        gbar[j] = 0;
        seen[j] = 0;
      }
      touched.clear();
    }
    // -used log Z, Z = sum over (a, b, c) of P[a] P[b] P[c] M[a, b] C[a, c].
    double Z = 0;
    for (int a = 0; a < K; ++a)
      for (int bb = 0; bb < K; ++bb)
        for (int c = 0; c < K; ++c) Z += P[a] * P[bb] * P[c] * M[a + bb * K] * C[a + c * K];
    Vec Ez(Dy, 0.0);
    const double nu = static_cast<double>(used);
    for (int a = 0; a < K; ++a)
      for (int bb = 0; bb < K; ++bb)
        for (int c = 0; c < K; ++c) {
          const double wz = P[a] * P[bb] * P[c] * M[a + bb * K] * C[a + c * K] / Z;
          if (wz == 0) continue;
          fi.clear();
          fv.clear();
          fi.push_back(a);
          fv.push_back(1);
          fi.push_back(bb);
          fv.push_back(1);
          fi.push_back(c);
          fv.push_back(1);
          add_row(xm_, a + bb * K);
          add_row(xc_, a + c * K);
          const size_t n = merge_features(fi, fv);
          for (size_t j = 0; j < n; ++j) {
            Ez[fi[j]] += wz * fv[j];
            for (size_t k = j; k < n; ++k) upper(fi[j], fi[k]) -= nu * wz * fv[j] * fv[k];
          }
        }
    for (int j = 0; j < Dy; ++j) {
      if (Ez[j] == 0) continue;
      Gy[j] -= nu * Ez[j];
      for (int k = j; k < Dy; ++k) upper(j, k) += nu * Ez[j] * Ez[k];
    }
    // Only the upper triangle was summed: mirror it.
    for (int k = 0; k < Dy; ++k)
      for (int j = 0; j < k; ++j) Hy_[k + static_cast<size_t>(j) * Dy] = Hy_[j + static_cast<size_t>(k) * Dy];
    // The map D = dy/du (Dy x d).
    D_.assign(static_cast<size_t>(Dy) * d, 0.0);
    auto Dat = [&](int r, int c) -> double& { return D_[r + static_cast<size_t>(c) * Dy]; };
    for (int c = 0; c < K; ++c)
      for (int j = 1; j < K; ++j) Dat(c, psi0 + j - 1) = (c == j ? 1.0 : 0.0) - P[j];
    for (int t = 0; t < n_theta_; ++t) Dat(oT + t, th0 + t) = 1;
    // q[a][b] = P[b] M[a, b] / hm[a]; t_ab = dlogP[b]/du + dlm[a, b]/du.
    Vec q(static_cast<size_t>(KK));
    for (int a = 0; a < K; ++a)
      for (int bb = 0; bb < K; ++bb) q[a + bb * K] = hm[a] > 0 ? P[bb] * M[a + bb * K] / hm[a] : 0;
    Vec t(d);
    auto t_of = [&](int a, int bb) {
      for (int c = 0; c < d; ++c) t[c] = Dat(bb, c);
      for (int e = xm_.start[a + bb * K]; e < xm_.start[a + bb * K + 1]; ++e)
        t[th0 + xm_.col[e]] += xm_.val[e];
    };
    for (int a = 0; a < K; ++a)
      for (int bb = 0; bb < K; ++bb) {
        const double qa = q[a + bb * K];
        if (qa == 0) continue;
        t_of(a, bb);
        for (int c = 0; c < d; ++c) Dat(K + a, c) += qa * t[c];
      }
    // hess += D' Hy D and grad += D' Gy.
    HD_.assign(static_cast<size_t>(Dy) * d, 0.0);
    for (int c = 0; c < d; ++c) {
      double* out = HD_.data() + static_cast<size_t>(c) * Dy;
      for (int r = 0; r < Dy; ++r) {
        const double v = Dat(r, c);
        if (v == 0) continue;
        const double* col = Hy_.data() + static_cast<size_t>(r) * Dy;
        for (int i = 0; i < Dy; ++i) out[i] += col[i] * v;
      }
    }
    // D is sparse (a parameter moves a few features): D' (H D) runs over
    // the nonzero rows of each column of D.
    std::vector<int> nz_row;
    Vec nz_val;
    for (int c = 0; c < d; ++c) {
      nz_row.clear();
      nz_val.clear();
      double g = 0;
      for (int r = 0; r < Dy; ++r) {
        const double v = Dat(r, c);
        if (v == 0) continue;
        nz_row.push_back(r);
        nz_val.push_back(v);
        g += v * Gy[r];
      }
      grad[c] += g;
      for (int c2 = 0; c2 < d; ++c2) {
        double v = 0;
        const double* hd = HD_.data() + static_cast<size_t>(c2) * Dy;
        for (size_t e = 0; e < nz_row.size(); ++e) v += nz_val[e] * hd[nz_row[e]];
        hess[c + static_cast<size_t>(c2) * d] += v;
      }
    }
    // Second-order terms of log P(psi): each log P[c] has Hessian
    // -(diag(P) - P P') in psi, weighted by the whole derivative in log P[c].
    double gp = 0;
    for (int c = 0; c < K; ++c) {
      gp += Gy[c];
      for (int a = 0; a < K; ++a) gp += Gy[K + a] * q[a + c * K];
    }
    for (int j = 1; j < K; ++j)
      for (int k = 1; k < K; ++k)
        hess[(psi0 + j - 1) + static_cast<size_t>(psi0 + k - 1) * d] -=
            gp * ((j == k ? P[j] : 0.0) - P[j] * P[k]);
    // Second-order terms of eta[a] = log sum_b exp(log P[b] + lm[a, b]).
    Vec m(d);
    for (int a = 0; a < K; ++a) {
      const double ga = Gy[K + a];
      if (ga == 0) continue;
      for (int c = 0; c < d; ++c) m[c] = Dat(K + a, c);
      for (int bb = 0; bb < K; ++bb) {
        const double qa = q[a + bb * K];
        if (qa == 0) continue;
        t_of(a, bb);
        for (int c2 = 0; c2 < d; ++c2) {
          if (t[c2] == 0) continue;
          const double v = ga * qa * t[c2];
          for (int c = 0; c < d; ++c) hess[c + static_cast<size_t>(c2) * d] += v * t[c];
        }
      }
      for (int c2 = 0; c2 < d; ++c2)
        for (int c = 0; c < d; ++c) hess[c + static_cast<size_t>(c2) * d] -= ga * m[c] * m[c2];
    }
  }

 private:
  const FitModel& model_;
  int K_, n_theta_, dy_;
  SparseRows xc_, xm_;
  Vec Hy_, D_, HD_;
  // Per block: the families with several states, and the summed features
  // of those with one.
  struct BlockFeatures {
    bool ready = false;
    long used = 0;  // families with states
    std::vector<int> several;
    Vec gy;
  };
  std::vector<BlockFeatures> blocks_;
};

// Solves (A + lambda I) x = b for the symmetric d x d matrix A by Cholesky,
// raising lambda until the factor exists; false when it never does.
bool solve_damped(const Vec& A, int d, const Vec& b, Vec& x) {
  double top = 0;
  for (int i = 0; i < d; ++i) top = std::max(top, std::fabs(A[i + static_cast<size_t>(i) * d]));
  if (!std::isfinite(top)) return false;
  Vec L(static_cast<size_t>(d) * d);
  double lambda = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    bool ok = true;
    for (int j = 0; j < d && ok; ++j) {
      double s = A[j + static_cast<size_t>(j) * d] + lambda;
      for (int k = 0; k < j; ++k) s -= L[j + static_cast<size_t>(k) * d] * L[j + static_cast<size_t>(k) * d];
      if (!(s > 1e-12 * (top + lambda))) {
        ok = false;
        break;
      }
      const double ljj = std::sqrt(s);
      L[j + static_cast<size_t>(j) * d] = ljj;
      for (int i = j + 1; i < d; ++i) {
        double v = A[i + static_cast<size_t>(j) * d];
        for (int k = 0; k < j; ++k) v -= L[i + static_cast<size_t>(k) * d] * L[j + static_cast<size_t>(k) * d];
        L[i + static_cast<size_t>(j) * d] = v / ljj;
      }
    }
    if (ok) {
      x = b;
      for (int i = 0; i < d; ++i) {
        double v = x[i];
        for (int k = 0; k < i; ++k) v -= L[i + static_cast<size_t>(k) * d] * x[k];
        x[i] = v / L[i + static_cast<size_t>(i) * d];
      }
      for (int i = d - 1; i >= 0; --i) {
        double v = x[i];
        for (int k = i + 1; k < d; ++k) v -= L[k + static_cast<size_t>(i) * d] * x[k];
        x[i] = v / L[i + static_cast<size_t>(i) * d];
      }
      return true;
    }
    lambda = lambda == 0 ? std::max(top, 1e-8) * 1e-8 : lambda * 10;
  }
  return false;
}

struct Minimum {
  double f = 0;
  bool converged = false;
  int iterations = 0;
};

// How a line search shortens a step that Armijo's condition rejects: by
// `shrink` each time, at most `max_tries` trials.  Quasi-Newton directions
// are often badly scaled, so they shrink fast and without limit (the
// search ends when the step no longer moves x); Newton's steps are nearly
// right and are halved.
struct StepRule {
  double shrink;
  int max_tries;
};
constexpr StepRule kQuasiNewtonSteps{0.2, 1 << 30};
constexpr StepRule kNewtonSteps{0.5, 60};

// Backtracks along d from x (objective f, directional derivative slope <
// 0) from step length t until f(x + t d) <= f + 1e-4 t slope; then xn, gn
// and fn hold the point accepted and true is returned.  False when no
// trial passes, or t d no longer changes x.
template <class F>
bool backtrack(F& fg, const Vec& x, double f, const Vec& d, double slope, double t,
               const StepRule& rule, Vec& xn, Vec& gn, double& fn) {
  const size_t n = x.size();
  xn.resize(n);
  for (int k = 0; k < rule.max_tries; ++k) {
    bool changed = false;
    for (size_t j = 0; j < n; ++j) {
      xn[j] = x[j] + t * d[j];
      changed = changed || xn[j] != x[j];
    }
    if (!changed) return false;
    fn = fg(xn, gn);
    if (fn <= f + 1e-4 * t * slope) return true;
    t *= rule.shrink;
  }
  return false;
}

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
    if (!backtrack(fg, x, f, d, slope, t, kQuasiNewtonSteps, xn, gn, fn)) {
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
