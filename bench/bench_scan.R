# Benchmark of window scans (make bench BENCH=scan).
#
# All 65,535 non-empty subsets of 16 SNPs for 2000 simulated people (weak
# linkage disequilibrium, 1% missing calls), scanned by hap_scan() with its
# defaults (one start per window) on 2 C++ threads. Then, in the same run,
# threads = 2 against threads = 1 (three alternating runs each) on the 4095
# subsets of the first 12 SNPs
# (and the same windows on a cluster of 2 PSOCK workers, for comparison),
# and on 200 sliding windows of 3 SNPs over 202 SNPs; the ratio is the
# time on 1 thread over the time on 2. Also the same windows run one
# hap_em() call at a time (on a sample of windows, scaled), for the ratio
# of the batch path to per-window calls, and the per-window fixed cost of
# the batch path: the time of a scan of one-SNP windows divided by their
# number. Further rows: a trait scan on 1 and 2 threads against haplo.scan,
# a threaded trio scan, hap_assoc() permutations and hap_em() starts on 2
# threads against 1.
suppressPackageStartupMessages(library(korvessa))
set.seed(13)
n <- 2000
L <- 16
g <- korvessa:::.simulate_unrelated(n, L, founder_ct = 40, flip = 0.02, missing = 0.01)
win <- all_subsets(seq_len(L))
cat(sprintf("%d people x %d SNPs, %d windows (sizes 1 to %d)\n", n, L, length(win), L))

timed <- function(expr) system.time(expr)[["elapsed"]]
strip <- function(sc) {
  sc$seconds <- NULL
  sc
}
t_power <- timed(sc <- hap_scan(g, win, progress = FALSE, threads = 2))
cat(sprintf("powerset of 16 SNPs, threads = 2: %7.1f s  %7.0f windows/s\n", t_power,
            length(win) / t_power))

# threads = 1 and 2 alternately, `runs` times each: on a shared machine one
# run's time moves with the load, so the row gives every pair's ratio and
# their median, and the CPU time of each (above the elapsed time on 2
# threads when both threads work).
versus <- function(label, geno, windows, runs = 3L) {
  t1 <- t2 <- c1 <- c2 <- numeric(runs)
  same <- TRUE
  for (r in seq_len(runs)) {
    u1 <- system.time(s1 <- hap_scan(geno, windows, progress = FALSE, threads = 1))
    u2 <- system.time(s2 <- hap_scan(geno, windows, progress = FALSE, threads = 2))
    t1[r] <- u1[["elapsed"]]
    t2[r] <- u2[["elapsed"]]
    c1[r] <- u1[["user.self"]] + u1[["sys.self"]]
    c2[r] <- u2[["user.self"]] + u2[["sys.self"]]
    same <- same && identical(strip(s1), strip(s2))
  }
  cat(sprintf(paste("%s: threads = 1 %s s, threads = 2 %s s, speed-ups %s, median %.2f",
                    "(CPU s %s against %s; same table: %s)\n"),
              label, paste(sprintf("%.2f", t1), collapse = "/"),
              paste(sprintf("%.2f", t2), collapse = "/"),
              paste(sprintf("%.2f", t1 / t2), collapse = "/"), stats::median(t1 / t2),
              paste(sprintf("%.1f", c1), collapse = "/"), paste(sprintf("%.1f", c2), collapse = "/"),
              same))
  stats::median(t1)
}
win12 <- all_subsets(seq_len(12))
t12 <- versus(sprintf("%d-window subset scan (12 SNPs)", length(win12)), g, win12)
t_cl <- timed(hap_scan(g, win12, progress = FALSE, cl = 2L))
cat(sprintf("  the same on cl = 2 PSOCK workers: %6.2f s, speed-up %.2f against threads = 1\n",
            t_cl, t12 / t_cl))
set.seed(14)
g_long <- korvessa:::.simulate_unrelated(n, 202, founder_ct = 40, flip = 0.02, missing = 0.01)
versus("200-window sliding scan (3 SNPs)", g_long, sliding_windows(202, 3))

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

# A trait scan with scan-wide permutations against haplo.scan (haplo.stats,
# when installed) on the same data: 500 people at 12 SNPs, a binary trait
# with odds ratio 2 per copy of the minor allele at SNP 7, windows of 1 to
# 3 adjacent SNPs, 200 permutations each. Reports the times, their ratio,
# and both scan-wide p-values (haplo.scan's from its simulations).
set.seed(17)
n2 <- 500
L2 <- 12
g2 <- korvessa:::.simulate_unrelated(n2, L2, founder_ct = 20, flip = 0.02, missing = 0.01)
counts2 <- as_genotypes(g2)$code
minor7 <- (counts2[, 7] == 2L) * 2 + (counts2[, 7] == 3L)
if (mean(minor7) > 1) minor7 <- 2 - minor7
y2 <- stats::rbinom(n2, 1, stats::plogis(-0.5 + log(2) * minor7))
win2 <- c(sliding_windows(L2, 1), sliding_windows(L2, 2), sliding_windows(L2, 3))
trait_run <- function(threads) {
  set.seed(18)
  hap_scan(g2, win2, y = y2, nperm = 200, progress = FALSE, threads = threads)
}
t_ours <- timed(sc2 <- trait_run(1))
t_ours2 <- timed(sc2b <- trait_run(2))
cat(sprintf(paste("trait scan, %d windows x 200 permutations: hap_scan %.1f s, threads = 2",
                  "%.1f s, speed-up %.2f (same table: %s), scan-wide p = %.4f (best window",
                  "%s)\n"), length(win2), t_ours, t_ours2, t_ours / t_ours2,
            identical(strip(sc2), strip(sc2b)), attr(sc2, "p_scan"),
            sc2$snps[which.min(sc2$p.value)]))
if (requireNamespace("haplo.stats", quietly = TRUE)) {
  code2 <- as_genotypes(g2)$code
  alleles2 <- matrix(0L, n2, 2 * L2)
  alleles2[, seq(1, 2 * L2, 2)] <- ifelse(code2 == 0L, 0L, ifelse(code2 == 2L, 2L, 1L))
  alleles2[, seq(2, 2 * L2, 2)] <- ifelse(code2 == 0L, 0L, ifelse(code2 == 1L, 1L, 2L))
  t_peer <- timed(hs <- suppressWarnings(haplo.stats::haplo.scan(
    y2, alleles2, width = 3, sim.control = haplo.stats::score.sim.control(min.sim = 200,
                                                                          max.sim = 200))))
  cat(sprintf("haplo.scan (width 3, 200 simulations) %.1f s (%.1f x hap_scan), scan-wide p = %.4f\n",
              t_peer, t_peer / t_ours, hs$globalp))
} else {
  cat("haplo.stats is not installed: haplo.scan is skipped\n")
}

# A threaded trio scan: every 3-SNP window of 16 SNPs in 2000 trios, 5000
# permutations each, on 2 threads against 1 in the same run.
dt <- korvessa:::.simulate_trios(2000, 16, missing = 0.01, seed = 4)
kid <- dt$pid == "3"
ped_t <- data.frame(fid = dt$famid, iid = dt$pid, father = ifelse(kid, "1", "0"),
                    mother = ifelse(kid, "2", "0"), affected = ifelse(kid, 2, 1))
win_t <- sliding_windows(16, 3)
trio_run <- function(threads) {
  set.seed(1)
  suppressWarnings(trio_scan(ped_t, win_t, geno = dt$gtype, nperm = 5000, progress = FALSE,
                             threads = threads))
}
t1 <- timed(st1 <- trio_run(1))
t2 <- timed(st2 <- trio_run(2))
same <- identical(st1[setdiff(names(st1), "seconds")], st2[setdiff(names(st2), "seconds")])
cat(sprintf(paste("trio scan, %d windows x 5000 permutations, 2000 trios: threads = 1 %.2f s,",
                  "threads = 2 %.2f s, speed-up %.2f (same rows: %s)\n"),
            length(win_t), t1, t2, t1 / t2, same))

# hap_assoc() permutations on threads: 2000 people at 8 SNPs, a binary
# trait, 10,000 permutations of the global test, on 2 threads against 1 in
# the same run (the haplotype estimate is fitted once, outside the timing).
set.seed(19)
g_a <- korvessa:::.simulate_unrelated(2000, 8, founder_ct = 30, flip = 0.01, missing = 0.01)
y_a <- stats::rbinom(2000, 1, 0.4)
em_a <- hap_em(g_a, min_freq = 0.05, per_person = "counts")
assoc_run <- function(threads) {
  set.seed(3)
  suppressMessages(hap_assoc(em_a, y_a, min_freq = 0.05, nperm = 10000, threads = threads))
}
ta1 <- timed(fa1 <- assoc_run(1))
ta2 <- timed(fa2 <- assoc_run(2))
cat(sprintf(paste("hap_assoc, 2000 people, %d df, 10000 permutations: threads = 1 %.2f s,",
                  "threads = 2 %.2f s, speed-up %.2f (same p: %s)\n"),
            fa1$global$df, ta1, ta2, ta1 / ta2, identical(fa1$global, fa2$global)))

# hap_em() starts on threads: 200 people at 16 SNPs with 5% missing calls
# (fitted over every compatible pair, 50 starts) and 3000 people at 12 SNPs
# with 20 starts (the candidate search), threads = 2 against 1.
for (cs in list(list(n = 200, L = 16, starts = 5L), list(n = 3000, L = 12, starts = 20L))) {
  set.seed(23)
  g_e <- korvessa:::.simulate_unrelated(cs$n, cs$L, founder_ct = 40, flip = 0.03, missing = 0.05)
  em_run <- function(threads) {
    set.seed(1)
    hap_em(g_e, n_starts = cs$starts, threads = threads)
  }
  te1 <- timed(e1 <- em_run(1))
  te2 <- timed(e2 <- em_run(2))
  e1$call <- e2$call <- NULL
  cat(sprintf(paste("hap_em, %d people x %d SNPs, %d starts: threads = 1 %.2f s, threads = 2",
                    "%.2f s, speed-up %.2f (same fit: %s)\n"),
              cs$n, cs$L, nrow(e1$starts), te1, te2, te1 / te2, identical(e1, e2)))
}
