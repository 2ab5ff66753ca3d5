# Benchmark of window scans (make bench BENCH=scan).
#
# All 65,535 non-empty subsets of 16 SNPs for 2000 simulated people (weak
# linkage disequilibrium, 1% missing calls), scanned by hap_scan() with its
# defaults (one start per window), here (no cluster), with 1 and 2 local
# workers and with every local core.  Reports windows per second and the
# speedup per worker, and the same windows run one hap_em() call at a time
# (on a sample of windows, scaled), for the ratio of the batch path to
# per-window calls.  Also the per-window fixed cost of the batch path: the
# time of a scan of one-SNP windows divided by their number.
suppressPackageStartupMessages(library(korvessa))
set.seed(13)
n <- 2000
L <- 16
g <- korvessa:::.simulate_unrelated(n, L, founder_ct = 40, flip = 0.02, missing = 0.01)
win <- all_subsets(seq_len(L))
cat(sprintf("%d people x %d SNPs, %d windows (sizes 1 to %d)\n", n, L, length(win), L))

timed <- function(expr) system.time(expr)[["elapsed"]]
cores <- parallel::detectCores()
runs <- list(list(label = "here (no cluster)", cl = NULL), list(label = "1 worker", cl = 1L),
             list(label = "2 workers", cl = 2L))
if (!is.na(cores) && cores > 2) runs[[4]] <- list(label = sprintf("%d workers", cores), cl = cores)
base <- NA_real_
for (r in runs) {
  t <- timed(sc <- hap_scan(g, win, cl = r$cl, progress = FALSE))
  if (is.na(base)) base <- t
  workers <- if (is.null(r$cl)) 1L else r$cl
  cat(sprintf("%-18s %7.1f s  %7.0f windows/s  speedup %.2f (%.2f per worker)\n", r$label, t,
              length(win) / t, base / t, base / t / workers))
}

# The same windows one hap_em() call at a time, on every 200th window.
sample_w <- win[seq(1, length(win), by = 200)]
code <- as_genotypes(g)$code
strings <- lapply(sample_w, function(w) korvessa:::.code_strings(code[, w, drop = FALSE]))
t_single <- timed(for (s in strings) hap_em(s, n_starts = 1L))
t_batch <- timed(hap_scan(g, sample_w, progress = FALSE))
cat(sprintf("one hap_em() call per window: %.2f ms per window; batch path %.2f ms; ratio %.1f\n",
            1000 * t_single / length(sample_w), 1000 * t_batch / length(sample_w),
            t_single / t_batch))
cat(sprintf("estimated whole scan one call at a time: %.0f s\n",
            t_single / length(sample_w) * length(win)))

# Fixed cost per window: a scan of one-SNP windows of few people.
small <- g[1:50]
one <- rep(as.list(seq_len(L)), 2000)
t_one <- timed(sc1 <- hap_scan(small, one, chunk_size = length(one), progress = FALSE))
cat(sprintf("per-window fixed cost of the batch path (one-SNP windows, 50 people): %.4f ms\n",
            1000 * t_one / length(one)))
