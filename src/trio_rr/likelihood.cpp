// Korvessa trio_rr: the log-likelihood of the listed states, its gradient,
// and the EM for the haplotype frequencies of the model without effects.
//
// One pass over the states costs O(states) plus O(K^2) for the closed-form
// sums over categories (K categories); the gradient comes from the same
// pass, each state's posterior share adding to the entries it touches.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "trio_rr/trio_rr.h"
#include "util/base.h"
#include "util/rglue.h"

namespace korvessa::trio_rr {

namespace {

// One chunk's sums over its families.
struct ChunkSums {
  double loglik = 0;
  long used_ct = 0;
  std::vector<double> share, grad_lc, grad_lm, kept_out;
};

// The pass over families [f_lo, f_hi): their log-likelihoods (written to
// family_loglik) and, with the gradient, the posterior shares of the
// haplotypes and the category cells.  Reads shared data only, so chunks
// run on any thread.
void sum_chunk(const StateView& s, const ModelPoint& m, const std::vector<double>& C,
               const std::vector<double>& M, const std::vector<double>& hm, bool gradient,
               int f_lo, int f_hi, double* family_loglik, ChunkSums& out) {
  const int K = m.cat_ct;
  const double* p = m.p;
  const int* cat = m.hap_cat;
  out.loglik = 0;
  out.used_ct = 0;
  if (gradient) {
    out.share.assign(s.hap_ct, 0.0);
    out.grad_lc.assign(static_cast<size_t>(K) * K, 0.0);
    out.grad_lm.assign(static_cast<size_t>(K) * K, 0.0);
    out.kept_out.assign(K, 0.0);
  }
  std::vector<double> w;  // one family's state weights
  for (int f = f_lo; f < f_hi; ++f) {
    const int lo = s.fam_start[f], hi = s.fam_start[f + 1];
    if (lo == hi) continue;
    ++out.used_ct;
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
    family_loglik[f] = lf;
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
      out.share[mt] += r;
      out.share[ft] += r;
      if (fu >= 0) out.share[fu] += r;
      out.grad_lc[cm + cf * K] += r;
      if (mu >= 0) {
        out.share[mu] += r;
        out.grad_lm[cm + cat[mu] * K] += r;
      } else {
        out.kept_out[cm] += r;
      }
    }
  }
}

}  // namespace

void loglik(const StateView& s, const ModelPoint& m, bool gradient, LoglikResult& out,
            int threads) {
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
  // The families fall into chunks fixed by their count alone and the chunks'
  // sums are added in chunk order, so the result is the same bit for bit
  // whatever the number of threads.
  const long state_ct = s.fam_ct > 0 ? s.fam_start[s.fam_ct] : 0;
  const int chunk_ct =
      std::max(1, std::min<int>(kLoglikChunks, static_cast<int>(state_ct / kStatesPerChunk)));
  std::vector<ChunkSums> sums(static_cast<size_t>(chunk_ct));
  auto bound = [&](int c) {
    return static_cast<int>(static_cast<long long>(s.fam_ct) * c / chunk_ct);
  };
  auto run = [&](int c) {
    sum_chunk(s, m, C, M, hm, gradient, bound(c), bound(c + 1), out.family_loglik.data(),
              sums[static_cast<size_t>(c)]);
  };
  const int thread_ct = std::max(1, std::min(threads, chunk_ct));
  if (thread_ct == 1) {
    for (int c = 0; c < chunk_ct; ++c) run(c);
  } else {
    std::atomic<int> next(0);
    auto work = [&] {
      for (int c = next++; c < chunk_ct; c = next++) run(c);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < thread_ct; ++t) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
  }
  long used_ct = 0;
  if (gradient) {
    out.grad_p.assign(H, 0.0);
    out.grad_lc.assign(static_cast<size_t>(K) * K, 0.0);
    out.grad_lm.assign(static_cast<size_t>(K) * K, 0.0);
  }
  std::vector<double> kept_out(K, 0.0);  // posterior mass of summed-out mothers' kept haplotypes
  std::vector<double> share(gradient ? H : 0, 0.0);  // posterior shares per haplotype
  for (const ChunkSums& c : sums) {
    out.loglik += c.loglik;
    used_ct += c.used_ct;
    if (!gradient) continue;
    for (int h = 0; h < H; ++h) share[h] += c.share[h];
    for (int i = 0; i < K * K; ++i) {
      out.grad_lc[i] += c.grad_lc[i];
      out.grad_lm[i] += c.grad_lm[i];
    }
    for (int a = 0; a < K; ++a) kept_out[a] += c.kept_out[a];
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

void null_em_above(const StateView& s, double min_freq, double tol, int max_iter,
                   bool (*interrupted)(), ThresholdNullFit& out) {
  out = ThresholdNullFit();
  null_em(s, tol, max_iter, interrupted, out.fit);
  const int H = s.hap_ct;
  std::vector<char> keep(H);
  int kept_ct = 0;
  for (int h = 0; h < H; ++h) {
    keep[h] = out.fit.p[h] >= min_freq && out.fit.p[h] > 0;
    kept_ct += keep[h];
  }
  // nothing below min_freq, or nothing reaching it: the categories keep
  // the most frequent haplotype then
  if (kept_ct == H || kept_ct == 0) return;
  out.dropped = true;
  out.keep = keep;
  KeptStates all;
  keep_haplotypes(s, keep, all);
  out.lost.assign(s.fam_ct, 0);
  KeptStates& k = out.states;
  k.fam_start.push_back(0);
  for (int f = 0; f < s.fam_ct; ++f) {
    const int lo = all.fam_start[f], hi = all.fam_start[f + 1];
    if (lo == hi) {
      out.lost[f] = 1;
      continue;
    }
    k.mt.insert(k.mt.end(), all.mt.begin() + lo, all.mt.begin() + hi);
    k.mu.insert(k.mu.end(), all.mu.begin() + lo, all.mu.begin() + hi);
    k.ft.insert(k.ft.end(), all.ft.begin() + lo, all.ft.begin() + hi);
    k.fu.insert(k.fu.end(), all.fu.begin() + lo, all.fu.begin() + hi);
    k.fam_start.push_back(static_cast<int>(k.mt.size()));
  }
  null_em(view_of(k, kept_ct), tol, max_iter, interrupted, out.fit);
}

}  // namespace korvessa::trio_rr
