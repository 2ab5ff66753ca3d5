// Korvessa trio_rr: the log-likelihood of the listed states, its gradient,
// and the EM for the haplotype frequencies of the model without effects.
//
// One pass over the states costs O(states) plus O(K^2) for the closed-form
// sums over categories (K categories); the gradient comes from the same
// pass, each state's posterior share adding to the entries it touches.
#include <algorithm>
#include <cmath>

#include "trio_rr/trio_rr.h"
#include "util/base.h"
#include "util/rglue.h"

namespace korvessa::trio_rr {

void loglik(const StateView& s, const ModelPoint& m, bool gradient, LoglikResult& out) {
  const int K = m.cat_ct;
  const int H = s.hap_ct;
  const double* p = m.p;
  const int* cat = m.hap_cat;
  std::vector<double> C(static_cast<size_t>(K) * K), M(static_cast<size_t>(K) * K);
  for (int i = 0; i < K * K; ++i) {
    C[i] = std::exp(m.lc[i]);
    M[i] = std::exp(m.lm[i]);
  }
  std::vector<double> P(K, 0.0), hm(K, 0.0), gc(K, 0.0);
  for (int h = 0; h < H; ++h) P[cat[h]] += p[h];
  for (int a = 0; a < K; ++a)
    for (int b = 0; b < K; ++b) {
      hm[a] += P[b] * M[a + b * K];
      gc[a] += P[b] * C[a + b * K];
    }
  double Z = 0;
  for (int a = 0; a < K; ++a) Z += P[a] * hm[a] * gc[a];

  out.loglik = 0;
  out.family_loglik.assign(s.fam_ct, 0.0);
  if (gradient) {
    out.grad_p.assign(H, 0.0);
    out.grad_lc.assign(static_cast<size_t>(K) * K, 0.0);
    out.grad_lm.assign(static_cast<size_t>(K) * K, 0.0);
  }
  std::vector<double> kept_out(K, 0.0);  // posterior mass of summed-out mothers' kept haplotypes
  std::vector<double> w;                 // one family's state weights
  std::vector<double> share(gradient ? H : 0, 0.0);  // posterior shares per haplotype
  long used_ct = 0;
  for (int f = 0; f < s.fam_ct; ++f) {
    const int lo = s.fam_start[f], hi = s.fam_start[f + 1];
    if (lo == hi) continue;
    ++used_ct;
    if (gradient) w.resize(hi - lo);
    double S = 0;
    for (int i = lo; i < hi; ++i) {
      const int cm = cat[s.mt[i]], cf = cat[s.ft[i]];
      const double a = s.mu[i] >= 0 ? p[s.mu[i]] * M[cm + cat[s.mu[i]] * K] : hm[cm];
      const double k = s.fu[i] >= 0 ? p[s.fu[i]] : 1.0;
      const double wi = p[s.mt[i]] * p[s.ft[i]] * a * k * C[cm + cf * K];
      if (gradient) w[i - lo] = wi;
      S += wi;
    }
    const double lf = std::log(S);
    out.family_loglik[f] = lf;
    out.loglik += lf;
    if (!gradient || !(S > 0)) continue;
    // The derivative of a state's weight in one of its frequencies is the
    // weight over that frequency: the posterior shares are summed per
    // haplotype here and divided by its frequency once, after the pass.
    const double inv_S = 1.0 / S;
    for (int i = lo; i < hi; ++i) {
      const double r = w[i - lo] * inv_S;  // posterior share of the state
      if (r == 0) continue;
      const int mt = s.mt[i], ft = s.ft[i], mu = s.mu[i], fu = s.fu[i];
      const int cm = cat[mt], cf = cat[ft];
      share[mt] += r;
      share[ft] += r;
      if (fu >= 0) share[fu] += r;
      out.grad_lc[cm + cf * K] += r;
      if (mu >= 0) {
        share[mu] += r;
        out.grad_lm[cm + cat[mu] * K] += r;
      } else {
        kept_out[cm] += r;
      }
    }
  }
  // A haplotype of frequency 0 has no share (its states weigh 0), and its
  // softmax gradient vanishes anyway.
  if (gradient)
    for (int h = 0; h < H; ++h) out.grad_p[h] = share[h] > 0 ? share[h] / p[h] : 0.0;
  out.loglik -= static_cast<double>(used_ct) * std::log(Z);
  if (!gradient) return;
  // Summed-out kept haplotypes of mothers: hm(a) = sum_b P[b] M[a, b].
  std::vector<double> gP(K, 0.0);
  for (int a = 0; a < K; ++a) {
    if (kept_out[a] == 0) continue;
    const double w = kept_out[a] / hm[a];
    for (int b = 0; b < K; ++b) {
      out.grad_lm[a + b * K] += w * P[b] * M[a + b * K];
      gP[b] += w * M[a + b * K];
    }
  }
  // The normalising constant: Z = sum_a P[a] hm[a] gc[a].
  const double nz = static_cast<double>(used_ct) / Z;
  for (int a = 0; a < K; ++a)
    for (int b = 0; b < K; ++b) {
      out.grad_lc[a + b * K] -= nz * P[a] * hm[a] * P[b] * C[a + b * K];
      out.grad_lm[a + b * K] -= nz * P[a] * P[b] * M[a + b * K] * gc[a];
    }
  for (int x = 0; x < K; ++x) {
    double d = hm[x] * gc[x];
    for (int a = 0; a < K; ++a) d += P[a] * (M[a + x * K] * gc[a] + hm[a] * C[a + x * K]);
    gP[x] -= nz * d;
  }
  for (int h = 0; h < H; ++h) out.grad_p[h] += gP[cat[h]];
}

void null_em(const StateView& s, double tol, int max_iter, bool (*interrupted)(), NullFit& out) {
  const int H = s.hap_ct;
  out.p.assign(H, H > 0 ? 1.0 / H : 0.0);
  out.iterations = 0;
  out.converged = false;
  out.loglik = -INFINITY;
  if (H == 0) {
    out.loglik = 0;
    out.converged = true;
    return;
  }
  std::vector<double> n(H);
  std::vector<double>& p = out.p;
  double previous = -INFINITY;
  for (int it = 0; it < max_iter; ++it) {
    if (interrupted && (it & 15) == 15 && interrupted()) throw EngineInterrupted();
    std::fill(n.begin(), n.end(), 0.0);
    double ll = 0, free_mass = 0;
    long used_ct = 0;
    for (int f = 0; f < s.fam_ct; ++f) {
      const int lo = s.fam_start[f], hi = s.fam_start[f + 1];
      if (lo == hi) continue;
      ++used_ct;
      double S = 0;
      for (int i = lo; i < hi; ++i)
        S += p[s.mt[i]] * p[s.ft[i]] * (s.mu[i] >= 0 ? p[s.mu[i]] : 1.0) *
             (s.fu[i] >= 0 ? p[s.fu[i]] : 1.0);
      ll += std::log(S);
      if (!(S > 0)) continue;
      for (int i = lo; i < hi; ++i) {
        const double r = p[s.mt[i]] * p[s.ft[i]] * (s.mu[i] >= 0 ? p[s.mu[i]] : 1.0) *
                         (s.fu[i] >= 0 ? p[s.fu[i]] : 1.0) / S;
        n[s.mt[i]] += r;
        n[s.ft[i]] += r;
        if (s.mu[i] >= 0) n[s.mu[i]] += r; else free_mass += r;
        if (s.fu[i] >= 0) n[s.fu[i]] += r; else free_mass += r;
      }
    }
    out.loglik = ll;
    out.iterations = it + 1;
    if (used_ct == 0) {
      out.converged = true;
      return;
    }
    // A kept haplotype that was summed out is distributed as p itself.
    const double total = 4.0 * static_cast<double>(used_ct);
    double moved = 0;
    for (int h = 0; h < H; ++h) {
      const double v = (n[h] + free_mass * p[h]) / total;
      moved = std::max(moved, std::fabs(v - p[h]));
      p[h] = v;
    }
    if (std::isfinite(previous) && std::fabs(ll - previous) <= tol * (std::fabs(ll) + tol) &&
        moved < 1e-8) {
      out.converged = true;
      return;
    }
    previous = ll;
  }
}

}  // namespace korvessa::trio_rr
