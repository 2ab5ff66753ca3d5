// Korvessa trio_rr: the analytic information of the fit (fit.cpp).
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
#ifndef KORVESSA_TRIO_RR_INFORMATION_H
#define KORVESSA_TRIO_RR_INFORMATION_H

#include <vector>

#include "trio_rr/optimiser.h"
#include "trio_rr/trio_rr.h"

namespace korvessa::trio_rr::fit_detail {

// The nonzero entries of the rows of a (K^2) x cols design matrix, each
// entry's column shifted by `shift` (its index in theta).
struct SparseRows {
  std::vector<int> start, col;
  Vec val;
};
SparseRows sparse_rows(const double* x, int rows, int cols, int shift);

// Adds up the coefficients of repeated features (a category that two
// haplotypes of a state share, say); returns the number left.
size_t merge_features(std::vector<int>& fi, Vec& fv);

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
                 int block_ct, Vec& hess, Vec& grad);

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

}  // namespace korvessa::trio_rr::fit_detail

#endif
