// Korvessa trio_rr: the minimisers of the fit (fit.cpp) and the linear
// algebra they need, on plain vectors; column-major d x d matrices.
#ifndef KORVESSA_TRIO_RR_OPTIMISER_H
#define KORVESSA_TRIO_RR_OPTIMISER_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/base.h"

namespace korvessa::trio_rr::fit_detail {

using Vec = std::vector<double>;

inline double dot(const Vec& a, const Vec& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

inline double max_abs(const Vec& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// The objective's value at a point that it treats as infeasible.
constexpr double kInfeasible = 1e300;

// Solves (A + lambda I) x = b for the symmetric d x d matrix A by Cholesky,
// raising lambda until the factor exists; false when it never does.
bool solve_damped(const Vec& A, int d, const Vec& b, Vec& x);

// Inverts the symmetric d x d matrix `a` (column-major) in place by
// Gauss-Jordan elimination with partial pivoting; false when a pivot is 0
// or not finite.
bool invert(Vec& a, int d);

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
// Moves to the accepted point (xn, gn, fn); true when the objective moved
// by at most the relative tolerance, the minimisers' one stopping rule.
inline bool take_step(Vec& x, Vec& g, double& f, Vec& xn, Vec& gn, double fn, double tol) {
  const double before = f;
  x.swap(xn);
  g.swap(gn);
  f = fn;
  return std::fabs(before - f) <= tol * (std::fabs(before) + tol);
}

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
    if (take_step(x, g, f, xn, gn, fn, tol)) {
      out.converged = true;
      break;
    }
  }
  out.f = f;
  return out;
}

}  // namespace korvessa::trio_rr::fit_detail

#endif
