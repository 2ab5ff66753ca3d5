# Benchmark of the full estimator kv_hap_em_full (make bench BENCH=fullem).
#
# 1. Quality on data shaped like real samples: haplotypes in weak linkage
#    disequilibrium (each SNP copies the previous allele with probability
#    0.4, else draws at its own allele frequency), 3% missing calls, 60 to
#    2000 people, 4 to 16 SNPs.  For each: the log-likelihood and time of
#    the full estimator (1 and 5 starts), of the classic entry itegeppQMZ
#    (its own number, which adds 10000 for every genotype it leaves
#    unexplained, and the model's log-likelihood at its printed frequencies
#    rescaled to sum 1: -Inf where some person has no compatible pair among
#    its haplotypes, the people it dropped), and of haplo.em with n.try = 1
#    and 20.  The last column is full (5 starts) minus haplo.em (n.try = 20).
#    haplo.em's lnlike is the same quantity as ours: the sum over people of
#    the log of the sum over compatible ordered pairs of p_a p_b (a
#    heterozygous unordered pair counting 2 p_a p_b, no other factor); the
#    column "check" evaluates our model at haplo.em's final frequencies and
#    prints the difference from its lnlike: about 1e-5 (its lnlike belongs
#    to the step before its last frequencies), more where haplo.em drops
#    rare haplotypes from its reported list after the EM.
# 2. Speed on the estimator benchmark's data (5000 people x 16 SNPs, as in
#    bench_unrelated.R): full with 1 and 5 starts against haplo.em with
#    n.try = 1 and 5, and the ratios (target: 50 or more).
# 3. The batch path kv_hap_scan_full: the per-window fixed cost on
#    one-SNP windows of 60 people, the cost of windows of 2 to 4 SNPs of the
#    same people (fitted over every pair, with the phase search), and sliding
#    windows of 2 to 5 SNPs of 2000 people against the same windows one
#    kv_hap_em_full call at a time.
# 5. Wide regions: 2000 people at 24, 32 and 48 SNPs against haplo.em with
#    n.try = 5 (not run at 48 SNPs, where it takes minutes).
# 6. Small panels on the every-pair path: 60 and 120 people at 12 and 16
#    SNPs in linkage disequilibrium (copy 0.8, 3% missing calls), in forward,
#    reversed and shuffled SNP order, by hap_em() with its defaults (random
#    starts and the phase search), against the best of the first
#    FULLEM_BENCH_RANDOM (default 8000) starts of one call in forward order
#    (the candidate search's answer, the deterministic start, then random
#    ones; the same call's phase search comes after them and is not
#    counted), and the time per panel.
# Section 2 also times a baseline build of the package in a child R when
# KORVESSA_BASELINE_LIB names a library folder holding one.
# FULLEM_BENCH_SECTIONS (for example "2,5") runs only the sections named.
# Times are elapsed seconds of one run (the median of 5 where a run takes
# under a second).
library(korvessa)
# The classic entry's lines parsed into R values (the tests' helper).
classic <- new.env(parent = asNamespace("korvessa"))
sys.source("tests/testthat/helper-unrelated-lines.R", envir = classic)
have_haplo <- requireNamespace("haplo.stats", quietly = TRUE)
if (!have_haplo) cat("haplo.stats is not installed: haplo.em is skipped (apt-get install r-cran-haplo.stats)\n")

weak_ld <- function(n, L, copy = 0.4, missing = 0.03) {
  f <- stats::runif(L, 0.1, 0.5)
  hap <- function() {
    h <- matrix(0L, n, L)
    h[, 1] <- stats::rbinom(n, 1, f[1])
    if (L > 1) for (j in 2:L) h[, j] <- ifelse(stats::runif(n) < copy, h[, j - 1], stats::rbinom(n, 1, f[j]))
    h
  }
  h1 <- hap(); h2 <- hap()
  code <- ifelse(h1 != h2, 3L, ifelse(h1 == 1L, 2L, 1L))
  code[stats::runif(n * L) < missing] <- 0L
  storage.mode(code) <- "integer"
  code
}
as_strings <- function(m) apply(matrix(as.character(m), nrow(m)), 1, paste, collapse = "")
as_alleles <- function(m) {
  a1 <- a2 <- matrix(NA_integer_, nrow(m), ncol(m))
  a1[m == 1] <- 1L; a2[m == 1] <- 1L; a1[m == 2] <- 2L; a2[m == 2] <- 2L
  a1[m == 3] <- 1L; a2[m == 3] <- 2L
  geno <- matrix(0L, nrow(m), 2 * ncol(m))
  geno[, seq(1, 2 * ncol(m), 2)] <- a1
  geno[, seq(2, 2 * ncol(m), 2)] <- a2
  geno
}
timed <- function(f) {
  t <- system.time(v <- f())[["elapsed"]]
  if (t < 1) t <- stats::median(c(t, replicate(4, system.time(f())[["elapsed"]])))
  list(t = t, v = v)
}
full <- function(m, starts) .Call("kv_hap_em_full", m, 0.001, as.integer(starts), 1e-9, 100000L,
                                  12345, 0L, 1L, PACKAGE = "korvessa")
haplo <- function(m, tries) haplo.stats::haplo.em(as_alleles(m), miss.val = c(0, NA),
                                                 control = haplo.stats::haplo.em.control(n.try = tries))

# The model's log-likelihood at frequencies `p` of allele strings `hs`:
# per distinct genotype, the sum of p_a p_b over ordered compatible pairs.
model_loglik <- function(m, hs, p) {
  keep <- p > 0
  H <- do.call(rbind, lapply(strsplit(hs[keep], ""), as.integer)) - 1L
  p <- p[keep]
  key <- as_strings(m)
  u <- unique(key)
  cnt <- tabulate(match(key, u), length(u))
  um <- m[match(u, key), , drop = FALSE]
  total <- 0
  for (k in seq_along(u)) {
    gi <- um[k, ]
    cons <- rep(TRUE, nrow(H))
    for (s in which(gi == 1L)) cons <- cons & H[, s] == 0L
    for (s in which(gi == 2L)) cons <- cons & H[, s] == 1L
    idx <- which(cons)
    ok <- matrix(TRUE, length(idx), length(idx))
    for (s in which(gi == 3L)) ok <- ok & outer(H[idx, s], H[idx, s], "!=")
    total <- total + cnt[k] * log(sum(outer(p[idx], p[idx]) * ok))
  }
  total
}

checksum <- 0
# FULLEM_BENCH_SECTIONS="2,5" runs those sections only
sections <- Sys.getenv("FULLEM_BENCH_SECTIONS")
want <- function(k) !nzchar(sections) || k %in% as.integer(strsplit(sections, ",")[[1]])
if (want(1)) {
cat("\n1. Log-likelihoods on weak-LD samples with 3% missing calls\n")
cat(sprintf("%5s %3s | %11s %11s %6s %6s | %11s %11s %6s | %11s %11s %7s %7s %9s | %7s\n",
            "n", "L", "full 1", "full 5", "t1", "t5", "classic", "at its p", "t",
            "haplo n=1", "haplo n=20", "t1", "t20", "check", "5 - h20"))
cases <- list(c(60, 4), c(60, 8), c(60, 16), c(200, 8), c(200, 16), c(500, 12), c(2000, 16))
for (cs in cases) {
  n <- cs[1]; L <- cs[2]
  set.seed(n * 100 + L)
  m <- weak_ld(n, L)
  f1 <- timed(function() full(m, 1))
  f5 <- timed(function() full(m, 5))
  g <- as_strings(m)
  cl <- timed(function() classic$hap_em_unrelated(g, lim = 0))
  clh <- cl$v$haplotypes
  cl_model <- model_loglik(m, clh$haplotype, clh$frequency / sum(clh$frequency))
  line <- sprintf("%5d %3d | %11.4f %11.4f %6.3f %6.3f | %11.4f %11.4f %6.3f", n, L, f1$v$loglik,
                  f5$v$loglik, f1$t, f5$t, cl$v$loglik, cl_model, cl$t)
  if (have_haplo) {
    h1 <- timed(function() haplo(m, 1))
    h20 <- timed(function() haplo(m, 20))
    hs <- apply(h20$v$haplotype, 1, paste, collapse = "")
    check <- model_loglik(m, hs, h20$v$hap.prob) - h20$v$lnlike
    line <- paste(line, sprintf("| %11.4f %11.4f %7.2f %7.2f %9.2g | %7.3f", h1$v$lnlike,
                                h20$v$lnlike, h1$t, h20$t, check, f5$v$loglik - h20$v$lnlike))
  }
  cat(line, "\n")
  checksum <- checksum + f1$v$loglik + f5$v$loglik
}

}
if (want(2)) {
cat("\n2. Speed: 5000 people x 16 SNPs (the estimator benchmark's data)\n")
set.seed(1000 + 16)
g <- korvessa:::.simulate_unrelated(5000, 16, founder_ct = 30, flip = 0.01, missing = 0.01)
m <- do.call(rbind, lapply(strsplit(g, ""), as.integer))
storage.mode(m) <- "integer"
f1 <- timed(function() full(m, 1))
f5 <- timed(function() full(m, 5))
cat(sprintf("    full, 1 start    %7.3f s  loglik %.4f  iterations %d\n", f1$t, f1$v$loglik,
            f1$v$start_iterations))
cat(sprintf("    full, 5 starts   %7.3f s  loglik %.4f  iterations %s\n", f5$t, f5$v$loglik,
            paste(f5$v$start_iterations, collapse = " ")))
if (have_haplo) {
  h1 <- timed(function() haplo(m, 1))
  h5 <- timed(function() haplo(m, 5))
  cat(sprintf("    haplo.em n.try 1 %7.3f s  lnlike %.4f   ratio %.1f\n", h1$t, h1$v$lnlike, h1$t / f1$t))
  cat(sprintf("    haplo.em n.try 5 %7.3f s  lnlike %.4f   ratio %.1f\n", h5$t, h5$v$lnlike, h5$t / f5$t))
}
# the same data with a baseline build of the package (KORVESSA_BASELINE_LIB,
# a library folder holding another korvessa), timed in a child R in this run
baseline_lib <- Sys.getenv("KORVESSA_BASELINE_LIB")
if (nzchar(baseline_lib)) {
  data_file <- tempfile(fileext = ".rds")
  saveRDS(m, data_file)
  child <- tempfile(fileext = ".R")
  writeLines(c("library(korvessa)", sprintf("m <- readRDS('%s')", data_file),
               "one <- function(k) system.time(.Call('kv_hap_em_full', m, 0.001, as.integer(k), 1e-9,",
               "  100000L, 1, 0L, 1L, PACKAGE = 'korvessa'))[['elapsed']]",
               "cat(median(replicate(5, one(1))), median(replicate(5, one(5))), '\\n')"), child)
  now <- function(k) median(replicate(5, system.time(full(m, k))[["elapsed"]]))
  t_now <- c(now(1), now(5))
  out <- system2(file.path(R.home("bin"), "Rscript"), child, stdout = TRUE,
                 env = paste0("R_LIBS=", baseline_lib))
  t_base <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  t_now <- pmin(t_now, c(now(1), now(5)))  # this build again, after the child: less noise
  cat(sprintf("    against the baseline build: 1 start %.3f s vs %.3f s (%+.1f%%), 5 starts %.3f s vs %.3f s (%+.1f%%)\n",
              t_now[1], t_base[1], 100 * (t_now[1] / t_base[1] - 1), t_now[2], t_base[2],
              100 * (t_now[2] / t_base[2] - 1)))
}
checksum <- checksum + f1$v$loglik + f5$v$loglik

}
if (want(3)) {
cat("\n3. Batch path kv_hap_scan_full\n")
set.seed(7)
small <- weak_ld(60, 200)
one_snp <- as.list(rep(seq_len(200), 50))
t <- system.time(s <- .Call("kv_hap_scan_full", small, one_snp, 0.01, 1L, 1e-9, 1000L, 1, 1L,
                            PACKAGE = "korvessa"))[["elapsed"]]
cat(sprintf("    %d one-SNP windows of 60 people: %.2f us per window (call), median %.2f us in the engine\n",
            length(one_snp), 1e6 * t / length(one_snp), 1e6 * stats::median(s$seconds)))
# windows of a few SNPs of few people: every one fitted over every pair, with the phase search
for (w in 2:4) {
  wins <- rep(lapply(seq_len(200 - w + 1), function(i) i:(i + w - 1)), 2)
  t <- system.time(s <- .Call("kv_hap_scan_full", small, wins, 0.01, 1L, 1e-9, 1000L, 1, 1L,
                              PACKAGE = "korvessa"))[["elapsed"]]
  cat(sprintf("    %d windows of %d SNPs of 60 people: %.3f ms per window\n", length(wins), w,
              1e3 * t / length(wins)))
  checksum <- checksum + sum(s$loglik)
}
big <- weak_ld(2000, 40)
for (w in 2:5) {
  wins <- lapply(seq_len(40 - w + 1), function(i) i:(i + w - 1))
  t_scan <- system.time(s <- .Call("kv_hap_scan_full", big, wins, 0.01, 1L, 1e-9, 1000L, 1, 1L,
                                   PACKAGE = "korvessa"))[["elapsed"]]
  t_one <- system.time(for (x in wins) .Call("kv_hap_em_full", big[, x, drop = FALSE], 0.01, 1L,
                                              1e-9, 1000L, 1, 0L, 1L, PACKAGE = "korvessa"))[["elapsed"]]
  cat(sprintf("    2000 people, %2d windows of %d SNPs: scan %.3f ms per window, one call each %.3f ms per window\n",
              length(wins), w, 1e3 * t_scan / length(wins), 1e3 * t_one / length(wins)))
  checksum <- checksum + sum(s$loglik)
}

}
if (want(4)) {
cat("\n4. Small panels (stronger LD, more missing calls): full (default starts) against\n")
cat("   haplo.em n.try = 20 and an exhaustive EM over every compatible pair (3 starts)\n")
# The exhaustive EM: per distinct genotype every ordered compatible pair over
# all 2^L haplotype codes, a plain EM from uniform and two Dirichlet starts.
exhaustive <- function(m, iters = 3000) {
  L <- ncol(m)
  key <- as_strings(m)
  u <- unique(key)
  cnt <- tabulate(match(key, u), length(u))
  um <- m[match(u, key), , drop = FALSE]
  pairs <- lapply(seq_along(u), function(k) {
    a <- 0; b <- 0  # codes of the ordered pairs so far
    for (s in seq_len(L)) {
      bit <- 2^(s - 1)
      x <- switch(um[k, s] + 1, list(c(0, 0, bit, bit), c(0, bit, 0, bit)), list(0, 0),
                  list(bit, bit), list(c(0, bit), c(bit, 0)))
      na <- length(x[[1]])
      a <- rep(a, each = na) + rep(x[[1]], length(a))
      b <- rep(b, each = na) + rep(x[[2]], length(b))
    }
    cbind(a + 1, b + 1)
  })
  K <- 2^L
  a <- unlist(lapply(pairs, function(x) x[, 1]))
  b <- unlist(lapply(pairs, function(x) x[, 2]))
  gid <- rep(seq_along(pairs), vapply(pairs, nrow, 0L))
  run <- function(p) {
    old <- -Inf
    for (it in seq_len(iters)) {
      w <- p[a] * p[b]
      tot <- as.vector(rowsum(w, gid, reorder = TRUE))
      ll <- sum(cnt * log(tot))
      w <- w * (cnt / tot)[gid]
      agg <- rowsum(c(w, w), c(a, b))
      p <- numeric(K)
      p[as.integer(rownames(agg))] <- agg / (2 * nrow(m))
      if (abs(ll - old) < 1e-10 * abs(ll)) break
      old <- ll
    }
    ll
  }
  set.seed(1)
  max(run(rep(1 / K, K)), replicate(2, run({ x <- stats::rexp(K); x / sum(x) })))
}
cat(sprintf("%5s %3s %5s | %11s %7s | %11s %7s | %11s | %8s %8s\n", "n", "L", "miss",
            "full", "t", "haplo n=20", "t", "exhaustive", "f - h20", "f - exh"))
for (cs in list(c(60, 12, 0.05), c(120, 12, 0.05), c(60, 16, 0.03), c(120, 16, 0.03),
                c(100, 12, 0.4))) {
  n <- cs[1]; L <- cs[2]
  set.seed(n + L)
  m <- weak_ld(n, L, copy = 0.7, missing = cs[3])
  f <- timed(function() { set.seed(3); hap_em(as_strings(m), min_freq = 0) })
  line <- sprintf("%5d %3d %5.2f | %11.4f %7.3f", n, L, cs[3], f$v$loglik, f$t)
  h20 <- if (have_haplo) timed(function() haplo(m, 20)) else NULL
  line <- paste(line, if (is.null(h20)) sprintf("| %11s %7s", "-", "-") else
    sprintf("| %11.4f %7.2f", h20$v$lnlike, h20$t))
  ex <- if (L <= 12 && cs[3] < 0.1) exhaustive(m) else NA
  line <- paste(line, sprintf("| %11.4f | %8.3f %8.3f", ex,
                              if (is.null(h20)) NA else f$v$loglik - h20$v$lnlike, f$v$loglik - ex))
  cat(line, "\n")
  checksum <- checksum + f$v$loglik
}
}
if (want(5)) {
cat("\n5. Wide regions: 2000 people at 24, 32 and 48 SNPs (30 founder haplotypes, 1% of\n")
cat("   alleles flipped, 1% missing calls): full (5 starts) against haplo.em n.try = 5\n")
cat(sprintf("%3s | %11s %7s | %11s %7s | %8s %7s\n", "L", "full", "t", "haplo n=5", "t",
            "f - h5", "ratio"))
for (L in c(24, 32, 48)) {
  set.seed(2000 + L)
  g <- korvessa:::.simulate_unrelated(2000, L, founder_ct = 30, flip = 0.01, missing = 0.01)
  m <- do.call(rbind, lapply(strsplit(g, ""), as.integer))
  storage.mode(m) <- "integer"
  f5 <- timed(function() full(m, 5))
  line <- sprintf("%3d | %11.4f %7.3f", L, f5$v$loglik, f5$t)
  if (have_haplo && L <= 32) {
    h5 <- timed(function() haplo(m, 5))
    line <- paste(line, sprintf("| %11.4f %7.2f | %8.3f %7.1f", h5$v$lnlike, h5$t,
                                f5$v$loglik - h5$v$lnlike, h5$t / f5$t))
  } else {
    line <- paste(line, sprintf("| %11s %7s | %8s %7s", "-", "-", "-", "-"))
  }
  cat(line, "\n")
  checksum <- checksum + f5$v$loglik
}

}
if (want(6)) {
random_ct <- as.integer(Sys.getenv("FULLEM_BENCH_RANDOM", "8000"))
cat(sprintf("\n6. Small panels (copy 0.8, 3%% missing): hap_em() defaults in three SNP orders\n"))
cat(sprintf("   against the best of %d random starts (forward order, 2 threads)\n", random_ct))
cat(sprintf("%4s %3s | %11s | %-5s %11s %7s %8s | %5s %6s\n", "n", "L", "random best",
            "order", "hap_em", "t", "- random", "ties", "spread"))
for (cs in list(c(60, 12), c(60, 16), c(120, 12), c(120, 16))) {
  n <- cs[1]; L <- cs[2]
  set.seed(10 * n + L)
  m <- weak_ld(n, L, copy = 0.8, missing = 0.03)
  many <- .Call("kv_hap_em_full", m, 0, random_ct, 1e-9, 100000L, 1, 0L, 2L,
                PACKAGE = "korvessa")
  random_best <- max(many$start_loglik[seq_len(random_ct)])
  set.seed(1)
  orders <- list(forward = seq_len(L), reversed = rev(seq_len(L)), shuffled = sample(L))
  for (o in names(orders)) {
    g <- as_strings(m[, orders[[o]]])
    f <- timed(function() hap_em(g, min_freq = 0))
    cat(sprintf("%4d %3d | %11.4f | %-5s %11.4f %7.3f %8.3f | %5d %6.3f\n", n, L, random_best,
                substr(o, 1, 5), f$v$loglik, f$t, f$v$loglik - random_best, f$v$ties$count,
                f$v$ties$spread))
    checksum <- checksum + f$v$loglik
  }
}
}
cat(sprintf("checksum %.6f\n", checksum))
