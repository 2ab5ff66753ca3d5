// Korvessa trio_rr: the analytic information of the fit, one pass over the
// states (the rule is described in information.h).
#include "trio_rr/information.h"

#include <algorithm>
#include <cmath>

namespace korvessa::trio_rr::fit_detail {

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

void Information::add_block(const StateView& s, const double* p, const double* lc,
                            const double* lm, int b, int block_ct, Vec& hess, Vec& grad) {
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

}  // namespace korvessa::trio_rr::fit_detail
