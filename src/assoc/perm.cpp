// The permuted global statistic of the association test; see perm.h.
#include "assoc/perm.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvessa::assoc {

// ---- R's uniform stream --------------------------------------------------------

RMersenneTwister::RMersenneTwister(uint32_t seed) {
  // set.seed scrambles the seed by 50 steps of the congruential generator,
  // then fills the 625 words of the state (the first is the position, which
  // it resets to "all used").
  for (int j = 0; j < 50; ++j) seed = 69069u * seed + 1u;
  seed = 69069u * seed + 1u;
  for (int j = 0; j < 624; ++j) {
    seed = 69069u * seed + 1u;
    mt_[j] = seed;
  }
  mti_ = 624;
}

double RMersenneTwister::uniform() {
  static const uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
  const uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
  if (mti_ >= 624) {
    int kk = 0;
    for (; kk < 624 - 397; ++kk) {
      const uint32_t y = (mt_[kk] & upper) | (mt_[kk + 1] & lower);
      mt_[kk] = mt_[kk + 397] ^ (y >> 1) ^ mag01[y & 1u];
    }
    for (; kk < 623; ++kk) {
      const uint32_t y = (mt_[kk] & upper) | (mt_[kk + 1] & lower);
      mt_[kk] = mt_[kk + 397 - 624] ^ (y >> 1) ^ mag01[y & 1u];
    }
    const uint32_t y = (mt_[623] & upper) | (mt_[0] & lower);
    mt_[623] = mt_[396] ^ (y >> 1) ^ mag01[y & 1u];
    mti_ = 0;
  }
  uint32_t y = mt_[mti_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  const double u = static_cast<double>(y) * 2.3283064365386963e-10;
  // R keeps its uniforms inside (0, 1)
  const double half_step = 0.5 * 2.328306437080797e-10;
  if (u <= 0.0) return half_step;
  if (1.0 - u <= 0.0) return 1.0 - half_step;
  return u;
}

uint32_t permutation_seed(double seed, long long b) {
  // The sum is formed in doubles, as R forms it: past b of about 3.4e6 the
  // product is rounded, and the seed must be the rounded value's.  The
  // volatile keeps the compiler from fusing the two roundings into one.
  volatile double product = static_cast<double>(b) * 2654435761.0;
  const double mixed = seed + product;
  const uint64_t whole = static_cast<uint64_t>(mixed);
  return static_cast<uint32_t>(whole % 2147483647ull);
}

void permutation_source(const PermKeys& k, double seed, long long b, SourceScratch& s, int* src) {
  RMersenneTwister mt(permutation_seed(seed, b));
  s.draws.resize(static_cast<size_t>(k.key_ct));
  for (double& d : s.draws) d = mt.uniform();
  const int nc = k.complete_ct;
  s.key.resize(static_cast<size_t>(nc));
  for (int j = 0; j < nc; ++j) s.key[j] = s.draws[k.key_index[j]];
  s.by_key.resize(static_cast<size_t>(nc));
  std::iota(s.by_key.begin(), s.by_key.end(), 0);
  const double* key = s.key.data();
  std::stable_sort(s.by_key.begin(), s.by_key.end(),
                   [key](int a, int c) { return key[a] < key[c]; });
  for (int q = 0; q < nc; ++q) src[k.by_id[q]] = s.by_key[q];
}

// ---- least squares ---------------------------------------------------------------

namespace {

double norm2(const double* v, int len) {
  long double s = 0;
  for (int i = 0; i < len; ++i) s += static_cast<long double>(v[i]) * v[i];
  return std::sqrt(static_cast<double>(s));
}

double dot(const double* a, const double* b, int len) {
  double s = 0;
  for (int i = 0; i < len; ++i) s += a[i] * b[i];
  return s;
}

// Applies the reflection kept in column v (rows l.., its leading entry
// `lead`) to r (rows l..).
void reflect(const double* v, double lead, int len, double* r) {
  const double t = -(lead * r[0] + dot(v + 1, r + 1, len - 1)) / lead;
  r[0] += t * lead;
  for (int i = 1; i < len; ++i) r[i] += t * v[i];
}

}  // namespace

double least_squares(double* X, int n, int p, const double* y, double* r, FitScratch& s) {
  // Householder QR of X with R's limited pivoting: a column whose norm
  // below the rows already reduced falls under s.tol of its first norm is
  // moved to the end and left out of the fit.
  const double tol = s.tol;
  s.qraux.assign(static_cast<size_t>(p), 0.0);
  s.norm0.resize(static_cast<size_t>(p));
  s.norm.resize(static_cast<size_t>(p));
  s.pivot.resize(static_cast<size_t>(p));  // logical column -> column of X
  for (int j = 0; j < p; ++j) {
    s.pivot[j] = j;
    s.norm[j] = norm2(X + static_cast<size_t>(j) * n, n);
    s.norm0[j] = s.norm[j] == 0 ? 1.0 : s.norm[j];
  }
  auto col = [&](int j) { return X + static_cast<size_t>(s.pivot[j]) * n; };
  int limit = p;  // columns 0..limit-1 stay in the fit
  const int lup = std::min(n, p);
  for (int l = 0; l < lup; ++l) {
    while (l < limit && s.norm[s.pivot[l]] < s.norm0[s.pivot[l]] * tol) {
      std::rotate(s.pivot.begin() + l, s.pivot.begin() + l + 1, s.pivot.end());
      --limit;
    }
    if (l == n - 1) break;
    double* v = col(l) + l;
    const int len = n - l;
    double nrm = norm2(v, len);
    if (nrm == 0) continue;
    if (v[0] != 0) nrm = std::copysign(nrm, v[0]);
    for (int i = 0; i < len; ++i) v[i] /= nrm;
    v[0] += 1.0;
    for (int j = l + 1; j < p; ++j) {
      double* c = col(j) + l;
      const double t = -dot(v, c, len) / v[0];
      for (int i = 0; i < len; ++i) c[i] += t * v[i];
      double& nj = s.norm[s.pivot[j]];
      if (nj != 0) {
        const double ratio = std::fabs(c[0]) / nj;
        const double left = std::max(1.0 - ratio * ratio, 0.0);
        if (left < 1e-6) nj = norm2(c + 1, len - 1);
        else nj *= std::sqrt(left);
      }
    }
    s.qraux[l] = v[0];
    v[0] = -nrm;
  }
  const int rank = std::min(limit, n);
  s.rank = rank;
  const int used = std::min(rank, n - 1);
  s.work.assign(y, y + n);
  double* q = s.work.data();
  for (int j = 0; j < used; ++j)
    if (s.qraux[j] != 0) reflect(col(j) + j, s.qraux[j], n - j, q + j);
  for (int i = 0; i < rank; ++i) q[i] = 0;
  for (int j = used - 1; j >= 0; --j)
    if (s.qraux[j] != 0) reflect(col(j) + j, s.qraux[j], n - j, q + j);
  long double rss = 0;
  for (int i = 0; i < n; ++i) rss += static_cast<long double>(q[i]) * q[i];
  if (r) std::copy(q, q + n, r);
  return static_cast<double>(rss);
}

// ---- deviances --------------------------------------------------------------------

namespace {

// log(1 + exp(x)) without overflow, as R's plogis(log.p = TRUE) forms it.
double log1pexp(double x) {
  if (x <= 18.0) return std::log1p(std::exp(x));
  if (x > 33.3) return x;
  return x + std::exp(-x);
}

double deviance_at(Family f, const double* y, const double* eta, int n) {
  long double s = 0;
  if (f == Family::kBinomial) {
    for (int i = 0; i < n; ++i) {
      const double sign = y[i] > 0 ? 1.0 : -1.0;
      s += -log1pexp(-(sign * eta[i]));
    }
    return -2.0 * static_cast<double>(s);
  }
  for (int i = 0; i < n; ++i) {
    const double ylogy = y[i] > 0 ? y[i] * std::log(std::max(y[i], 1.0)) : 0.0;
    s += ylogy - y[i] * eta[i] - (y[i] - std::exp(eta[i]));
  }
  return 2.0 * static_cast<double>(s);
}

}  // namespace

double fit_deviance(Family f, double* X, int n, int p, const double* y, const double* offset,
                    const double* eta_start, FitScratch& s) {
  if (f == Family::kGaussian) {
    if (!offset) return least_squares(X, n, p, y, nullptr, s);
    s.shifted.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s.shifted[i] = y[i] - offset[i];
    return least_squares(X, n, p, s.shifted.data(), nullptr, s);
  }
  const bool logistic = f == Family::kBinomial;
  const size_t un = static_cast<size_t>(n);
  s.eta.resize(un);
  s.z.resize(un);
  s.w.resize(un);
  s.sw.resize(un);
  s.col.resize(un);
  s.X0.resize(un * static_cast<size_t>(p));
  double* eta = s.eta.data();
  if (eta_start) {
    std::copy(eta_start, eta_start + n, eta);
  } else {
    for (int i = 0; i < n; ++i) {
      const double mu = logistic ? (y[i] + 0.5) / 2 : y[i] + 0.1;
      eta[i] = logistic ? std::log(mu / (1 - mu)) : std::log(mu);
    }
  }
  double dev = deviance_at(f, y, eta, n);
  for (int it = 0; it < 25; ++it) {
    for (int i = 0; i < n; ++i) {
      double mu, w;
      if (logistic) {
        mu = 1 / (1 + std::exp(-eta[i]));
        w = std::max(mu * (1 - mu), 1e-300);
      } else {
        mu = std::exp(eta[i]);
        w = std::max(mu, 1e-300);
      }
      s.z[i] = eta[i] + (y[i] - mu) / w;
      s.sw[i] = std::sqrt(w);
    }
    for (int j = 0; j < p; ++j) {
      const double* from = X + static_cast<size_t>(j) * un;
      double* to = s.X0.data() + static_cast<size_t>(j) * un;
      for (int i = 0; i < n; ++i) to[i] = from[i] * s.sw[i];
    }
    // eta = offset + X b: the weighted response of the least squares is z - offset
    for (int i = 0; i < n; ++i) s.w[i] = (offset ? s.z[i] - offset[i] : s.z[i]) * s.sw[i];
    least_squares(s.X0.data(), n, p, s.w.data(), s.col.data(), s);
    for (int i = 0; i < n; ++i) eta[i] = s.z[i] - s.col[i] / s.sw[i];
    const double dev_new = deviance_at(f, y, eta, n);
    const bool done = std::fabs(dev_new - dev) / (std::fabs(dev_new) + 0.1) < 1e-8;
    dev = dev_new;
    if (done) break;
  }
  return dev;
}

double permuted_statistic(const PermModel& m, const int* src, FitScratch& s) {
  const int nk = m.fit_ct, nc = m.complete_ct;
  const int p1 = m.xc_ct + m.h_ct * (1 + m.d_ct);
  const size_t un = static_cast<size_t>(nk);
  s.X.resize(un * static_cast<size_t>(p1));
  s.yb.resize(un);
  double* X = s.X.data();
  for (int i = 0; i < nk; ++i) {
    const int from = src[m.pos[i]];
    for (int c = 0; c < m.xc_ct; ++c)
      X[i + static_cast<size_t>(c) * un] = m.Xc[from + static_cast<size_t>(c) * nc];
    for (int h = 0; h < m.h_ct; ++h)
      X[i + static_cast<size_t>(m.xc_ct + h) * un] = m.H[i + static_cast<size_t>(h) * un];
    for (int k = 0; k < m.d_ct; ++k) {
      const double d = m.D[from + static_cast<size_t>(k) * nc];
      for (int h = 0; h < m.h_ct; ++h)
        X[i + static_cast<size_t>(m.xc_ct + m.h_ct * (1 + k) + h) * un] =
            m.H[i + static_cast<size_t>(h) * un] * d;
    }
    s.yb[i] = m.y[from];
  }
  const double* ob = nullptr;
  if (m.offset) {
    s.ob.resize(un);
    for (int i = 0; i < nk; ++i) s.ob[i] = m.offset[src[m.pos[i]]];
    ob = s.ob.data();
  }
  double dev0 = m.dev0;
  const double* eta0 = nullptr;
  if (m.eta0) {
    s.start.resize(un);
    for (int i = 0; i < nk; ++i) s.start[i] = m.eta0[src[m.pos[i]]];
    eta0 = s.start.data();
  } else {
    // the null design is the leading columns of X, fitted on a copy
    s.Xnull.assign(s.X.begin(), s.X.begin() + static_cast<std::ptrdiff_t>(un * m.xc_ct));
    dev0 = fit_deviance(m.family, s.Xnull.data(), nk, m.xc_ct, s.yb.data(), ob, nullptr, s);
  }
  const double dev1 = fit_deviance(m.family, X, nk, p1, s.yb.data(), ob, eta0, s);
  const double stat = m.family == Family::kGaussian ? nk * std::log(dev0 / dev1) : dev0 - dev1;
  if (std::isnan(stat)) return stat;
  return std::max(stat, 0.0);
}

}  // namespace korvessa::assoc
