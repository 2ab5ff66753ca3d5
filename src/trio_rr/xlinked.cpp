// Korvessa trio_rr: the X-linked model's likelihood over both sexes and its
// fit (see xlinked.h).
#include "trio_rr/xlinked.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/rglue.h"

namespace korvessa::trio_rr {

namespace {

// The negative log-likelihood of all blocks and its gradient in
// x = (beta of block 1, ..., beta of block B, theta).
class Objective {
 public:
  Objective(const std::vector<XBlock>& blocks, const XModel& m)
      : blocks_(blocks), m_(m), K_(m.cat_ct), H_(m.hap_ct),
        nt_(m.xc_cols + m.xm_cols) {}

  int size() const { return static_cast<int>(blocks_.size()) * (H_ - 1) + nt_; }
  long evaluations() const { return evaluations_; }

  std::vector<double> frequencies(const std::vector<double>& x, size_t b) const {
    std::vector<double> p(H_);
    const double* beta = x.data() + b * (H_ - 1);
    double top = 0;
    for (int h = 1; h < H_; ++h) top = std::max(top, beta[h - 1]);
    double sum = 0;
    for (int h = 0; h < H_; ++h) {
      p[h] = std::exp((h ? beta[h - 1] : 0.0) - top);
      sum += p[h];
    }
    for (double& v : p) v /= sum;
    return p;
  }

  // Returns +Inf where a family has no weight left.
  double eval(const std::vector<double>& x, std::vector<double>* grad) {
    ++evaluations_;
    const int KK = K_ * K_;
    const double* theta = x.data() + blocks_.size() * (H_ - 1);
    std::vector<double> lc(KK, 0.0), lm(KK, 0.0), ls(K_, 0.0), lcs(KK);
    for (int j = 0; j < m_.xc_cols; ++j)
      for (int i = 0; i < KK; ++i) lc[i] += m_.xc[i + static_cast<size_t>(j) * KK] * theta[j];
    for (int j = 0; j < m_.xm_cols; ++j)
      for (int i = 0; i < KK; ++i)
        lm[i] += m_.xm[i + static_cast<size_t>(j) * KK] * theta[m_.xc_cols + j];
    for (int j = 0; j < nt_; ++j)
      for (int a = 0; a < K_; ++a) ls[a] += m_.xs[a + static_cast<size_t>(j) * K_] * theta[j];
    for (int a = 0; a < K_; ++a)
      for (int b = 0; b < K_; ++b) lcs[a + b * K_] = ls[a];
    const bool want = grad != nullptr;
    std::vector<double> g_lc(KK, 0.0), g_lm(KK, 0.0), g_ls(K_, 0.0);
    if (want) grad->assign(size(), 0.0);
    double ll = 0;
    LoglikResult r;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const std::vector<double> p = frequencies(x, b);
      std::vector<double> g_p(H_, 0.0);
      for (int sex = 0; sex < 2; ++sex) {
        const StateView& s = sex ? blocks_[b].sons : blocks_[b].daughters;
        if (s.fam_ct == 0) continue;
        ModelPoint point;
        point.cat_ct = K_;
        point.hap_cat = m_.hap_cat;
        point.p = p.data();
        point.lc = sex ? lcs.data() : lc.data();
        point.lm = lm.data();
        loglik(s, point, want, r, m_.threads);
        ll += r.loglik;
        if (!want) continue;
        for (int h = 0; h < H_; ++h) g_p[h] += r.grad_p[h];
        for (int i = 0; i < KK; ++i) g_lm[i] += r.grad_lm[i];
        if (sex == 0) {
          for (int i = 0; i < KK; ++i) g_lc[i] += r.grad_lc[i];
        } else {
          for (int a = 0; a < K_; ++a)
            for (int c = 0; c < K_; ++c) g_ls[a] += r.grad_lc[a + c * K_];
        }
      }
      if (!want) continue;
      double mean = 0;
      for (int h = 0; h < H_; ++h) mean += p[h] * g_p[h];
      for (int h = 1; h < H_; ++h) (*grad)[b * (H_ - 1) + h - 1] = -p[h] * (g_p[h] - mean);
    }
    if (!std::isfinite(ll)) return std::numeric_limits<double>::infinity();
    if (want) {
      double* gt = grad->data() + blocks_.size() * (H_ - 1);
      for (int j = 0; j < m_.xc_cols; ++j) {
        double v = 0;
        for (int i = 0; i < KK; ++i) v += m_.xc[i + static_cast<size_t>(j) * KK] * g_lc[i];
        gt[j] -= v;
      }
      for (int j = 0; j < m_.xm_cols; ++j) {
        double v = 0;
        for (int i = 0; i < KK; ++i) v += m_.xm[i + static_cast<size_t>(j) * KK] * g_lm[i];
        gt[m_.xc_cols + j] -= v;
      }
      for (int j = 0; j < nt_; ++j) {
        double v = 0;
        for (int a = 0; a < K_; ++a) v += m_.xs[a + static_cast<size_t>(j) * K_] * g_ls[a];
        gt[j] -= v;
      }
    }
    return -ll;
  }

 private:
  const std::vector<XBlock>& blocks_;
  const XModel& m_;
  int K_, H_, nt_;
  long evaluations_ = 0;
};

bool cholesky(std::vector<double>& A, int n);
void chol_solve(const std::vector<double>& L, int n, std::vector<double>& b);

// Limited-memory BFGS with a backtracking line search; stops when a step
// changes the objective by less than tol relative.  Returns whether it
// stopped so; fx and g are the objective and its gradient at the final x,
// which the Newton steps after it start from.  With `start_factor`, the
// Cholesky factor of the Hessian at the start, the recursion's initial
// inverse Hessian is that Hessian's inverse rather than a multiple of the
// identity: the curvature across frequencies and effects, which differs by
// orders of magnitude, is then known from the first step.
bool minimise(Objective& f, std::vector<double>& x, double tol, int max_iter,
              bool (*interrupted)(), double& fx, std::vector<double>& g,
              const std::vector<double>* start_factor = nullptr) {
  const int n = static_cast<int>(x.size());
  fx = f.eval(x, &g);
  if (n == 0) return true;
  constexpr int kMemory = 12;
  std::vector<std::vector<double>> S, Y;
  std::vector<double> rho;
  std::vector<double> g_new, d(n), x_new(n), alpha(kMemory);
  if (!std::isfinite(fx)) throw EngineError("the fit's start has no likelihood");
  for (int it = 0; it < max_iter; ++it) {
    if (interrupted && (it & 7) == 7 && interrupted()) throw EngineInterrupted();
    // two-loop recursion: d = -H g
    for (int i = 0; i < n; ++i) d[i] = -g[i];
    const int k = static_cast<int>(S.size());
    for (int j = k - 1; j >= 0; --j) {
      double a = 0;
      for (int i = 0; i < n; ++i) a += S[j][i] * d[i];
      a *= rho[j];
      alpha[j] = a;
      for (int i = 0; i < n; ++i) d[i] -= a * Y[j][i];
    }
    double gamma = 1;
    if (k) {
      double sy = 0, yy = 0;
      for (int i = 0; i < n; ++i) {
        sy += S[k - 1][i] * Y[k - 1][i];
        yy += Y[k - 1][i] * Y[k - 1][i];
      }
      gamma = sy / yy;
    } else {
      double gg = 0;
      for (int i = 0; i < n; ++i) gg += g[i] * g[i];
      gamma = gg > 0 ? 1.0 / std::max(1.0, std::sqrt(gg)) : 1.0;
    }
    if (start_factor)
      chol_solve(*start_factor, n, d);
    else
      for (int i = 0; i < n; ++i) d[i] *= gamma;
    for (int j = 0; j < k; ++j) {
      double b = 0;
      for (int i = 0; i < n; ++i) b += Y[j][i] * d[i];
      b *= rho[j];
      for (int i = 0; i < n; ++i) d[i] += S[j][i] * (alpha[j] - b);
    }
    double slope = 0;
    for (int i = 0; i < n; ++i) slope += g[i] * d[i];
    if (!(slope < 0)) {  // not a descent direction: restart from the gradient
      S.clear();
      Y.clear();
      rho.clear();
      for (int i = 0; i < n; ++i) d[i] = -g[i] * (start_factor ? 1.0 : gamma);
      if (start_factor) chol_solve(*start_factor, n, d);
      slope = 0;
      for (int i = 0; i < n; ++i) slope += g[i] * d[i];
      if (!(slope < 0)) return true;  // the gradient vanishes
    }
    double step = 1, f_new = 0;
    bool moved = false;
    for (int tries = 0; tries < 40; ++tries, step *= 0.5) {
      for (int i = 0; i < n; ++i) x_new[i] = x[i] + step * d[i];
      f_new = f.eval(x_new, &g_new);
      if (std::isfinite(f_new) && f_new <= fx + 1e-4 * step * slope) {
        moved = true;
        break;
      }
    }
    if (!moved) return true;  // no decrease left at the working precision
    std::vector<double> s(n), y(n);
    double sy = 0;
    for (int i = 0; i < n; ++i) {
      s[i] = x_new[i] - x[i];
      y[i] = g_new[i] - g[i];
      sy += s[i] * y[i];
    }
    const double change = fx - f_new;
    x.swap(x_new);
    g.swap(g_new);
    fx = f_new;
    if (sy > 1e-12) {
      if (static_cast<int>(S.size()) == kMemory) {
        S.erase(S.begin());
        Y.erase(Y.begin());
        rho.erase(rho.begin());
      }
      S.push_back(std::move(s));
      Y.push_back(std::move(y));
      rho.push_back(1.0 / sy);
    }
    if (change <= tol * (std::fabs(fx) + tol)) return true;
  }
  return false;
}

// The Hessian of f at x by central differences of its gradient,
// symmetrised; n x n column-major.
std::vector<double> hessian(Objective& f, const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> Hm(static_cast<size_t>(n) * n);
  std::vector<double> up = x, dn = x, gu, gd;
  for (int i = 0; i < n; ++i) {
    const double h = 1e-5 * std::max(1.0, std::fabs(x[i]));
    up[i] = x[i] + h;
    dn[i] = x[i] - h;
    f.eval(up, &gu);
    f.eval(dn, &gd);
    for (int j = 0; j < n; ++j) Hm[j + static_cast<size_t>(i) * n] = (gu[j] - gd[j]) / (2 * h);
    up[i] = dn[i] = x[i];
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      const double v = 0.5 * (Hm[i + static_cast<size_t>(j) * n] + Hm[j + static_cast<size_t>(i) * n]);
      Hm[i + static_cast<size_t>(j) * n] = Hm[j + static_cast<size_t>(i) * n] = v;
    }
  return Hm;
}

// ---- the analytic Hessian ---------------------------------------------------
//
// A state's log-weight is linear in y = (log p [H], log P [K], eta [K],
// theta), eta[a] = log hm(a) standing for a summed-out mother's kept
// haplotype, and log Z is a log-sum-exp over the K^3 category cells
// (mother's transmitted, kept, father's) with features of the same kind.
// So the log-likelihood's Hessian in y is the sum over families of the
// posterior covariance of the states' features less, per family, the
// covariance of the cells' features under Z.  The map u = (beta of each
// block, theta) -> y is then applied by the chain rule with the second
// derivatives of the softmax (log p, log P) and of eta.  Cost: one pass
// over the states, (features per state)^2 each, and K^3 (features)^2 per
// block and sex.

constexpr int kMaxAnalyticFeatures = 600;  // y entries per block (H + 2K + theta)

struct Feature {
  int index;
  double value;
};

// The nonzero entries of each row of a rows x cols design, their columns
// shifted by `shift`.
std::vector<std::vector<Feature>> design_rows(const double* x, int rows, int cols, int shift) {
  std::vector<std::vector<Feature>> out(rows);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) {
      const double v = x[i + static_cast<size_t>(j) * rows];
      if (v != 0) out[i].push_back({shift + j, v});
    }
  return out;
}

// Adds w * f f' to the D x D matrix A and w * f to a.
void add_outer(const std::vector<Feature>& f, double w, int D, double* A, double* a) {
  for (const Feature& u : f) {
    a[u.index] += w * u.value;
    for (const Feature& v : f) A[u.index + static_cast<size_t>(v.index) * D] += w * u.value * v.value;
  }
}

// The Hessian of the negative log-likelihood in x (n x n, column-major),
// or an empty vector where a block's features pass kMaxAnalyticFeatures.
std::vector<double> analytic_hessian(Objective& f, const std::vector<XBlock>& blocks,
                                     const XModel& m, const std::vector<double>& x) {
  const int K = m.cat_ct, H = m.hap_ct, nc = m.xc_cols, nm = m.xm_cols, nt = nc + nm;
  const int KK = K * K;
  const int n = static_cast<int>(x.size());
  const int D = H + 2 * K + nt;  // y: log p, log P, eta, theta
  if (D > kMaxAnalyticFeatures) return {};
  const int oP = H, oE = H + K, oT = H + 2 * K;
  const int B = static_cast<int>(blocks.size());
  const int ob_theta = B * (H - 1);
  const double* theta = x.data() + ob_theta;
  const std::vector<std::vector<Feature>> rc = design_rows(m.xc, KK, nc, oT);
  const std::vector<std::vector<Feature>> rm = design_rows(m.xm, KK, nm, oT + nc);
  const std::vector<std::vector<Feature>> rs = design_rows(m.xs, K, nt, oT);
  std::vector<double> lc(KK, 0.0), lm(KK, 0.0), ls(K, 0.0);
  for (int i = 0; i < KK; ++i) {
    for (const Feature& v : rc[i]) lc[i] += v.value * theta[v.index - oT];
    for (const Feature& v : rm[i]) lm[i] += v.value * theta[v.index - oT];
  }
  for (int a = 0; a < K; ++a)
    for (const Feature& v : rs[a]) ls[a] += v.value * theta[v.index - oT];
  std::vector<double> Hu(static_cast<size_t>(n) * n, 0.0);
  for (int b = 0; b < B; ++b) {
    const std::vector<double> p = f.frequencies(x, b);
    std::vector<double> P(K, 0.0);
    for (int h = 0; h < H; ++h) P[m.hap_cat[h]] += p[h];
    std::vector<double> hm(K, 0.0);
    for (int a = 0; a < K; ++a)
      for (int c = 0; c < K; ++c) hm[a] += P[c] * std::exp(lm[a + c * K]);
    std::vector<double> yv(D);  // y at x
    for (int h = 0; h < H; ++h) yv[h] = std::log(p[h]);
    for (int a = 0; a < K; ++a) {
      yv[oP + a] = std::log(P[a]);
      yv[oE + a] = std::log(hm[a]);
    }
    for (int t = 0; t < nt; ++t) yv[oT + t] = theta[t];
    // Hy, gy: the log-likelihood's Hessian and gradient in y
    std::vector<double> Hy(static_cast<size_t>(D) * D, 0.0), gy(D, 0.0);
    std::vector<double> EF(D, 0.0), EFF(static_cast<size_t>(D) * D, 0.0);
    std::vector<Feature> feat;
    std::vector<int> touched;
    std::vector<char> is_touched(D, 0);
    std::vector<double> w;
    for (int sex = 0; sex < 2; ++sex) {
      const StateView& s = sex ? blocks[b].sons : blocks[b].daughters;
      if (s.fam_ct == 0) continue;
      auto state_features = [&](int i, std::vector<Feature>& out) {
        out.clear();
        const int cm = m.hap_cat[s.mt[i]], cf = m.hap_cat[s.ft[i]];
        out.push_back({s.mt[i], 1.0});
        out.push_back({s.ft[i], 1.0});
        if (s.fu[i] >= 0) out.push_back({s.fu[i], 1.0});
        if (s.mu[i] >= 0) {
          out.push_back({s.mu[i], 1.0});
          for (const Feature& v : rm[cm + m.hap_cat[s.mu[i]] * K]) out.push_back(v);
        } else {
          out.push_back({oE + cm, 1.0});
        }
        for (const Feature& v : sex ? rs[cm] : rc[cm + cf * K]) out.push_back(v);
      };
      auto log_weight = [&](const std::vector<Feature>& fs) {
        double v = 0;
        for (const Feature& u : fs) v += u.value * yv[u.index];
        return v;
      };
      int used = 0;
      for (int fam = 0; fam < s.fam_ct; ++fam) {
        const int lo = s.fam_start[fam], hi = s.fam_start[fam + 1];
        if (lo == hi) continue;
        ++used;
        w.resize(hi - lo);
        double top = -std::numeric_limits<double>::infinity();
        for (int i = lo; i < hi; ++i) {
          state_features(i, feat);
          w[i - lo] = log_weight(feat);
          top = std::max(top, w[i - lo]);
        }
        double S = 0;
        for (double& v : w) S += (v = std::exp(v - top));
        for (int i = lo; i < hi; ++i) {
          state_features(i, feat);
          const double r = w[i - lo] / S;
          for (const Feature& u : feat)
            if (!is_touched[u.index]) {
              is_touched[u.index] = 1;
              touched.push_back(u.index);
            }
          add_outer(feat, r, D, Hy.data(), EF.data());
        }
        for (int u : touched) {
          gy[u] += EF[u];
          for (int v : touched) Hy[u + static_cast<size_t>(v) * D] -= EF[u] * EF[v];
        }
        for (int u : touched) {
          EF[u] = 0;
          is_touched[u] = 0;
        }
        touched.clear();
      }
      // log Z over the cells (a, c, d): the mother's transmitted and kept
      // categories and the father's transmitted one
      std::fill(EF.begin(), EF.end(), 0.0);
      std::fill(EFF.begin(), EFF.end(), 0.0);
      double Zs = 0;
      std::vector<double> cw(static_cast<size_t>(K) * KK);
      double top = -std::numeric_limits<double>::infinity();
      for (int a = 0; a < K; ++a)
        for (int c = 0; c < K; ++c)
          for (int d = 0; d < K; ++d) {
            const double v = std::log(P[a]) + std::log(P[c]) + std::log(P[d]) + lm[a + c * K] +
                             (sex ? ls[a] : lc[a + d * K]);
            cw[a + static_cast<size_t>(c) * K + static_cast<size_t>(d) * KK] = v;
            top = std::max(top, v);
          }
      for (double& v : cw) Zs += (v = std::exp(v - top));
      for (int a = 0; a < K; ++a)
        for (int c = 0; c < K; ++c)
          for (int d = 0; d < K; ++d) {
            const double r = cw[a + static_cast<size_t>(c) * K + static_cast<size_t>(d) * KK] / Zs;
            if (r == 0) continue;
            feat.clear();
            feat.push_back({oP + a, 1.0});
            feat.push_back({oP + c, 1.0});
            feat.push_back({oP + d, 1.0});
            for (const Feature& v : rm[a + c * K]) feat.push_back(v);
            for (const Feature& v : sex ? rs[a] : rc[a + d * K]) feat.push_back(v);
            add_outer(feat, r, D, EFF.data(), EF.data());
          }
      for (int u = 0; u < D; ++u) {
        gy[u] -= used * EF[u];
        for (int v = 0; v < D; ++v)
          Hy[u + static_cast<size_t>(v) * D] -= used * (EFF[u + static_cast<size_t>(v) * D] - EF[u] * EF[v]);
      }
      std::fill(EF.begin(), EF.end(), 0.0);  // the next sex's families sum into it
    }
    // The map from this block's u = (beta [H - 1], theta [nt]) to y: its
    // Jacobian J (D x nu) and the second derivatives weighted by gy.
    const int nu = H - 1 + nt;
    auto col = [&](int k) { return k < H - 1 ? b * (H - 1) + k : ob_theta + (k - (H - 1)); };
    std::vector<double> J(static_cast<size_t>(D) * nu, 0.0), W(static_cast<size_t>(nu) * nu, 0.0);
    auto Jm = [&](int y, int k) -> double& { return J[y + static_cast<size_t>(k) * D]; };
    auto Wm = [&](int k, int l) -> double& { return W[k + static_cast<size_t>(l) * nu]; };
    // softmax second derivatives: d2 log p_h = -(diag p - p p') over beta,
    // the same for every h
    double gsum = 0;
    for (int h = 0; h < H; ++h) gsum += gy[h];
    for (int a = 0; a < K; ++a) gsum += gy[oP + a];
    // eta's weights: r[a, c] = P[c] M[a, c] / hm[a]
    std::vector<double> r(KK);
    for (int a = 0; a < K; ++a)
      for (int c = 0; c < K; ++c) r[a + c * K] = P[c] * std::exp(lm[a + c * K]) / hm[a];
    double geta = 0;
    for (int a = 0; a < K; ++a) geta += gy[oE + a];
    gsum += geta;  // every eta is a convex mix of log P, each with the same softmax term
    for (int h = 0; h < H; ++h)
      for (int j = 1; j < H; ++j) Jm(h, j - 1) = (h == j) - p[j];
    for (int a = 0; a < K; ++a)
      for (int j = 1; j < H; ++j)
        Jm(oP + a, j - 1) = (m.hap_cat[j] == a ? p[j] / P[a] : 0.0) - p[j];
    for (int t = 0; t < nt; ++t) Jm(oT + t, H - 1 + t) = 1;
    // J of eta[a] = sum_c r[a, c] (J of log P[c] + the row of lm[a, c])
    std::vector<double> dz(nu);
    for (int a = 0; a < K; ++a)
      for (int c = 0; c < K; ++c) {
        const double ra = r[a + c * K];
        for (int k = 0; k < H - 1; ++k) Jm(oE + a, k) += ra * Jm(oP + c, k);
        for (const Feature& v : rm[a + c * K]) Jm(oE + a, H - 1 + v.index - oT) += ra * v.value;
      }
    // second derivatives: the overall softmax
    for (int j = 1; j < H; ++j)
      for (int k = 1; k < H; ++k) Wm(j - 1, k - 1) -= gsum * ((j == k) * p[j] - p[j] * p[k]);
    // within a category: log P[a] has + (diag q - q q') over its members,
    // weighted by gy of log P[a] and by each eta's share of it
    std::vector<double> wP(K);
    for (int c = 0; c < K; ++c) {
      wP[c] = gy[oP + c];
      for (int a = 0; a < K; ++a) wP[c] += gy[oE + a] * r[a + c * K];
    }
    for (int j = 1; j < H; ++j)
      for (int k = 1; k < H; ++k) {
        const int c = m.hap_cat[j];
        if (m.hap_cat[k] != c) continue;
        const double qj = p[j] / P[c], qk = p[k] / P[c];
        Wm(j - 1, k - 1) += wP[c] * ((j == k) * qj - qj * qk);
      }
    // eta's own log-sum-exp curvature: gy[eta a] * Cov_r(dz)
    for (int a = 0; a < K; ++a) {
      if (gy[oE + a] == 0) continue;
      for (int c = 0; c < K; ++c) {
        std::fill(dz.begin(), dz.end(), 0.0);
        for (int k = 0; k < H - 1; ++k) dz[k] = Jm(oP + c, k) - Jm(oE + a, k);
        for (int t = 0; t < nt; ++t) dz[H - 1 + t] = -Jm(oE + a, H - 1 + t);
        for (const Feature& v : rm[a + c * K]) dz[H - 1 + v.index - oT] += v.value;
        const double wgt = gy[oE + a] * r[a + c * K];
        for (int k = 0; k < nu; ++k)
          for (int l = 0; l < nu; ++l) Wm(k, l) += wgt * dz[k] * dz[l];
      }
    }
    // J' Hy J + W, negated, into the blocks' rows and columns
    std::vector<double> HJ(static_cast<size_t>(D) * nu, 0.0);
    for (int k = 0; k < nu; ++k)
      for (int v = 0; v < D; ++v) {
        const double jv = Jm(v, k);
        if (jv == 0) continue;
        for (int u = 0; u < D; ++u) HJ[u + static_cast<size_t>(k) * D] += Hy[u + static_cast<size_t>(v) * D] * jv;
      }
    for (int k = 0; k < nu; ++k)
      for (int l = 0; l < nu; ++l) {
        double v = Wm(k, l);
        for (int u = 0; u < D; ++u) v += Jm(u, k) * HJ[u + static_cast<size_t>(l) * D];
        Hu[col(k) + static_cast<size_t>(col(l)) * n] -= v;
      }
  }
  return Hu;
}

// Cholesky factor (lower, in place) of a symmetric matrix; false when it is
// not positive definite.
bool cholesky(std::vector<double>& A, int n) {
  for (int j = 0; j < n; ++j) {
    double d = A[j + static_cast<size_t>(j) * n];
    for (int k = 0; k < j; ++k) d -= A[j + static_cast<size_t>(k) * n] * A[j + static_cast<size_t>(k) * n];
    if (!(d > 0) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    A[j + static_cast<size_t>(j) * n] = d;
    for (int i = j + 1; i < n; ++i) {
      double v = A[i + static_cast<size_t>(j) * n];
      for (int k = 0; k < j; ++k) v -= A[i + static_cast<size_t>(k) * n] * A[j + static_cast<size_t>(k) * n];
      A[i + static_cast<size_t>(j) * n] = v / d;
    }
  }
  return true;
}

// Solves L L' z = b for the factor of cholesky().
void chol_solve(const std::vector<double>& L, int n, std::vector<double>& b) {
  for (int i = 0; i < n; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= L[i + static_cast<size_t>(k) * n] * b[k];
    b[i] = v / L[i + static_cast<size_t>(i) * n];
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = b[i];
    for (int k = i + 1; k < n; ++k) v -= L[k + static_cast<size_t>(i) * n] * b[k];
    b[i] = v / L[i + static_cast<size_t>(i) * n];
  }
}

constexpr int kMaxHessianSize = 3000;  // parameters whose Hessian is formed

}  // namespace

void fit_x_model(const std::vector<XBlock>& blocks,
                 const std::vector<std::vector<double>>& p_start,
                 const std::vector<double>& theta_start, const XModel& model,
                 bool (*interrupted)(), FitResult& out) {
  Objective f(blocks, model);
  const int H = model.hap_ct;
  const int nt = model.xc_cols + model.xm_cols;
  std::vector<double> x;
  x.reserve(f.size());
  for (const std::vector<double>& p : p_start) {
    const double p0 = std::max(p[0], 1e-10);
    for (int h = 1; h < H; ++h) x.push_back(std::log(std::max(p[h], 1e-10) / p0));
  }
  x.insert(x.end(), theta_start.begin(), theta_start.end());
  double fx = 0;
  std::vector<double> g;
  const int n = f.size();
  // the analytic Hessian at the start preconditions the quasi-Newton steps
  // (also where the covariance is to come from differences of the gradient:
  // the path to the maximum is the optimiser's, whatever gives the covariance)
  std::vector<double> start_factor;
  if (n > 0 && n <= kMaxHessianSize) {
    start_factor = analytic_hessian(f, blocks, model, x);
    if (!start_factor.empty() && !cholesky(start_factor, n)) start_factor.clear();
  }
  out.converged = minimise(f, x, model.tol, model.max_iter, interrupted, fx, g,
                           start_factor.empty() ? nullptr : &start_factor);
  out.vcov.clear();
  if (model.hessian && nt > 0) {
    if (n > kMaxHessianSize)
      throw EngineError(strprintf("the covariance needs the Hessian of %d parameters (at most %d): "
                                  "raise 'min_freq'", n, kMaxHessianSize));
    // Newton's steps with the Hessian at the quasi-Newton maximum polish
    // it (the Hessian changes little over such steps), and the same
    // Hessian gives the covariance.
    std::vector<double> Hm;
    if (!model.difference_hessian) Hm = analytic_hessian(f, blocks, model, x);
    if (Hm.empty()) Hm = hessian(f, x);
    std::vector<double> g_new;
    std::vector<double> L = Hm;
    const bool definite = cholesky(L, n);
    for (int step = 0; definite && step < 3; ++step) {
      std::vector<double> dx(g.begin(), g.end());
      chol_solve(L, n, dx);
      // the quadratic model's gain, g' H^-1 g / 2: a step that cannot gain
      // more than the stopping tolerance is not worth a pass
      double gain = 0, size = 0;
      for (int i = 0; i < n; ++i) {
        gain += g[i] * dx[i];
        size = std::max(size, std::fabs(dx[i]));
      }
      if (size < 1e-10 || !(0.5 * gain > model.tol * (std::fabs(fx) + model.tol))) break;
      std::vector<double> x_new = x;
      for (int i = 0; i < n; ++i) x_new[i] -= dx[i];
      const double f_new = f.eval(x_new, &g_new);
      if (!(f_new <= fx)) break;
      x.swap(x_new);
      g.swap(g_new);
      fx = f_new;
      if (size < 1e-7) break;
    }
    out.vcov.assign(static_cast<size_t>(nt) * nt, std::numeric_limits<double>::quiet_NaN());
    if (definite) {
      const int off = n - nt;
      std::vector<double> e(n);
      for (int j = 0; j < nt; ++j) {
        std::fill(e.begin(), e.end(), 0.0);
        e[off + j] = 1;
        chol_solve(L, n, e);
        for (int i = 0; i < nt; ++i) out.vcov[i + static_cast<size_t>(j) * nt] = e[off + i];
      }
    }
  }
  out.loglik = -fx;
  out.theta.assign(x.end() - nt, x.end());
  out.p.clear();
  for (size_t b = 0; b < blocks.size(); ++b) out.p.push_back(f.frequencies(x, b));
  out.evaluations = f.evaluations();
}

void fit_x_models(const XBlock& block, const std::vector<double>& p_start,
                  const std::vector<double>& theta_start, const std::vector<XModel>& models,
                  const std::vector<std::vector<double>>& start_maps, bool (*interrupted)(),
                  std::vector<FitResult>& out) {
  const std::vector<XBlock> blocks(1, block);
  out.assign(models.size(), FitResult());
  if (models.empty()) return;
  fit_x_model(blocks, {p_start}, theta_start, models[0], interrupted, out[0]);
  const std::vector<double>& first = out[0].theta;
  const size_t n_first = first.size();
  // the first fit's frequencies, scaled to sum 1 as a fresh start is
  std::vector<double> p0 = out[0].p[0];
  double total = 0;
  for (double v : p0) total += v;
  for (double& v : p0) v /= total;
  for (size_t m = 1; m < models.size(); ++m) {
    const size_t n = static_cast<size_t>(models[m].xc_cols + models[m].xm_cols);
    std::vector<double> theta0(n, 0.0);
    for (size_t j = 0; j < n_first; ++j)
      for (size_t i = 0; i < n; ++i) theta0[i] += start_maps[m][i + j * n] * first[j];
    fit_x_model(blocks, {p0}, theta0, models[m], interrupted, out[m]);
  }
}

}  // namespace korvessa::trio_rr
