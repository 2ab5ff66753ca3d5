// Korvessa trio_rr: the linear algebra of the fit's minimisers.
#include "trio_rr/optimiser.h"

namespace korvessa::trio_rr::fit_detail {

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

}  // namespace korvessa::trio_rr::fit_detail
