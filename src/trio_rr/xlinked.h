// Korvessa trio_rr: the fit of the X-linked triad model.
//
// On the X a father has one haplotype.  A daughter's configuration, written
// (mt, mu, ft, -1), has the autosomal form with the father's kept haplotype
// summed out:
//
//     p[mt] p[mu] p[ft] * exp(lc[c(mt), c(ft)]) * exp(lm[c(mt), c(mu)]) / Z
//
// A son carries only mt; his state's `ft` is his father's own haplotype,
// which informs the frequencies alone.  His risk exp(ls[c(mt)]) does not
// depend on the paternal category, so it is the autosomal child risk of the
// matrix lc_son[a, b] = ls[a], and the autosomal likelihood of that matrix,
// with its own normalising constant, is his likelihood.  So one pass of
// loglik() per sex evaluates the model, the sexes sharing the frequencies.
//
// Effects: lc = Xc theta_c, lm = Xm theta_m and ls = Xs theta (Xs reads
// every effect).  Frequencies are free on the log scale per block
// (p = softmax(0, beta)).  The fit runs limited-memory quasi-Newton steps
// with the analytic gradient; with `hessian` it then takes Newton steps
// with the analytic Hessian (one pass over the states; by central
// differences of the gradient where a block has too many features for it),
// whose inverse at the quasi-Newton maximum gives the covariance of theta.
#ifndef KORVESSA_TRIO_RR_XLINKED_H
#define KORVESSA_TRIO_RR_XLINKED_H

#include <vector>

#include "trio_rr/trio_rr.h"

namespace korvessa::trio_rr {

struct XBlock {
  StateView daughters, sons;  // either may have no family
};

struct XModel {
  int cat_ct = 0;
  int hap_ct = 0;
  const int* hap_cat = nullptr;
  const double* xc = nullptr;  // (K^2) x xc_cols
  int xc_cols = 0;
  const double* xm = nullptr;  // (K^2) x xm_cols
  int xm_cols = 0;
  const double* xs = nullptr;  // K x (xc_cols + xm_cols)
  double tol = 1e-10;
  int max_iter = 2000;
  bool hessian = false;
  // the Hessian by central differences of the gradient even where the
  // analytic one can be formed (a plain reading, for checks)
  bool difference_hessian = false;
  int threads = 1;
};

// assumes p_start has one vector of hap_ct positive-sum frequencies per
// block and theta_start xc_cols + xm_cols entries.
void fit_x_model(const std::vector<XBlock>& blocks,
                 const std::vector<std::vector<double>>& p_start,
                 const std::vector<double>& theta_start, const XModel& model,
                 bool (*interrupted)(), FitResult& out);

// A model and the reduced models of its tests on one block: models[0]
// starts from p_start and theta_start, every other model from the
// frequencies of models[0]'s fit and the effects start_maps[i] * theta (a
// column-major matrix of model i's effect count by models[0]'s;
// start_maps[0] is unused).
void fit_x_models(const XBlock& block, const std::vector<double>& p_start,
                  const std::vector<double>& theta_start, const std::vector<XModel>& models,
                  const std::vector<std::vector<double>>& start_maps, bool (*interrupted)(),
                  std::vector<FitResult>& out);

}  // namespace korvessa::trio_rr

#endif
