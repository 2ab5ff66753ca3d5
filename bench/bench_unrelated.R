# Benchmark of the unrelated-sample estimator itegeppQMZ (make bench BENCH=unrelated).
#
# Genotypes as real samples look: each person draws two haplotypes from a
# pool of 30 founder haplotypes with unequal weights, every allele flips with
# probability 0.01 and 1% of calls are missing.  For each size it measures
# the wall time of the .C call in modes 2, 1 and 0, and the resident memory
# of the process just before the call and its peak (VmHWM) during the call,
# each measurement in a fresh Rscript child.  When haplo.stats
# is installed, haplo.em(n.try = 1) runs on the same genotypes in the same
# way and the ratio of the times is printed.  Times are medians of a few
# repetitions inside the child (11 at the two smaller sizes, 3 at the largest;
# haplo.em 5 and 1).
sizes <- list(c(1000, 10), c(2000, 12), c(5000, 16))
lim <- 0.005
rscript <- file.path(R.home("bin"), "Rscript")
child <- tempfile(fileext = ".R")
writeLines(c(
  'args <- commandArgs(trailingOnly = TRUE)',
  'what <- args[1]; gfile <- args[2]; lim <- as.double(args[3]); c_ct <- as.integer(args[4]); reps <- as.integer(args[5])',
  '# peak memory of the first call; time: median over the repetitions',
  'timed <- function(f) { before <- reset_peak(); t <- system.time(v <- f())[["elapsed"]]; after <- status_mb("VmHWM"); if (reps > 1) for (k in 2:reps) t[k] <- system.time(f())[["elapsed"]]; list(t = stats::median(t), v = v, before = before, after = after) }',
  'status_mb <- function(key) { s <- readLines("/proc/self/status"); as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep(paste0("^", key), s, value = TRUE))) / 1024 }',
  '# resident MB now, after resetting the peak (Linux: "5" > clear_refs) so that VmHWM then is the peak of what follows',
  'reset_peak <- function() { gc(); try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE); status_mb("VmRSS") }',
  'g <- readRDS(gfile); np <- length(g); L <- nchar(g[1])',
  'if (what == "haplo.em") {',
  '  suppressPackageStartupMessages(library(haplo.stats))',
  '  a1 <- a2 <- matrix(NA_integer_, np, L)',
  '  ch <- do.call(rbind, strsplit(g, ""))',
  '  a1[ch == "1"] <- 1L; a2[ch == "1"] <- 1L; a1[ch == "2"] <- 2L; a2[ch == "2"] <- 2L',
  '  a1[ch == "3"] <- 1L; a2[ch == "3"] <- 2L',
  '  geno <- matrix(0L, np, 2 * L); geno[, seq(1, 2 * L, 2)] <- a1; geno[, seq(2, 2 * L, 2)] <- a2',
  '  m <- timed(function() haplo.em(geno, miss.val = c(0, NA), control = haplo.em.control(n.try = 1))); fit <- m$v',
  '  cat(sprintf("RESULT %.4f %.1f %.1f %d %.6f\\n", m$t, m$before, m$after, length(fit$hap.prob), fit$lnlike))',
  '} else {',
  '  library(korvessa)',
  '  mode <- as.integer(what)',
  '  n_hap <- min(2^L, floor(1 / lim) + 1)',
  '  digits <- nchar(as.character(np - 1))',
  '  bp <- rep(strrep(" ", digits + L + 5 + 2 * L + 33 + 8 * (3 * L + 43)), np)',
  '  pr <- if (mode == 1L) rep(strrep(" ", 9 * (c_ct * (c_ct + 1) / 2 + 1)), np) else if (mode == 0L) rep(strrep(" ", 9 * (c_ct + 1) + 1), np) else ""',
  '  hp <- rep(strrep(" ", L + 9), n_hap)',
  '  m <- timed(function() .C("itegeppQMZ", mode, lim, g, 0L, np, likelihood = double(1), haplotypes = hp, bestpairs = bp, probs = pr, PACKAGE = "korvessa")); r <- m$v',
  '  c_out <- sum(grepl("[^ ]", r$haplotypes))',
  '  check <- sum(nchar(r$bestpairs)) + sum(nchar(r$probs))',
  '  cat(sprintf("RESULT %.4f %.1f %.1f %d %.6f %d\\n", m$t, m$before, m$after, c_out, r$likelihood, check))',
  '}'), child)

run_child <- function(what, gfile, c_ct = 0L, reps = 1L) {
  out <- system2(rscript, c(child, what, gfile, lim, c_ct, reps), stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) stop("child failed: ", paste(out, collapse = "\n"))
  as.numeric(strsplit(line, " ")[[1]][-1])
}

have_haplo <- requireNamespace("haplo.stats", quietly = TRUE)
cat(sprintf("itegeppQMZ, lim = %g; memory: resident MB of the child before the call -> peak during it\n", lim))
if (!have_haplo) cat("haplo.stats is not installed: haplo.em is not measured\n")
checksum <- 0
for (sz in sizes) {
  n <- sz[1]; L <- sz[2]
  set.seed(1000 + L)
  g <- korvessa:::.simulate_unrelated(n, L, founder_ct = 30, flip = 0.01, missing = 0.01)
  gfile <- tempfile(fileext = ".rds")
  saveRDS(g, gfile)
  reps <- if (n < 5000) 11L else 3L
  m2 <- run_child("2", gfile, 0L, reps)
  c_ct <- as.integer(m2[4])
  m1 <- run_child("1", gfile, c_ct, reps)
  m0 <- run_child("0", gfile, c_ct, reps)
  cat(sprintf("%5d x %2d: %d distinct genotypes, %d haplotypes reported, loglik %.4f\n",
              n, L, length(unique(g)), c_ct, m2[5]))
  for (m in list(list("mode 2", m2), list("mode 1", m1), list("mode 0", m0)))
    cat(sprintf("    %-8s %8.3f s   %7.1f -> %7.1f MB\n", m[[1]], m[[2]][1], m[[2]][2], m[[2]][3]))
  if (have_haplo) {
    h <- run_child("haplo.em", gfile, 0L, if (n < 5000) 5L else 1L)
    cat(sprintf("    %-8s %8.3f s   %7.1f -> %7.1f MB   (loglik %.4f)   haplo.em / mode 2 = %.1f\n",
                "haplo.em", h[1], h[2], h[3], h[5], h[1] / m2[1]))
  }
  checksum <- checksum + m2[5] + m1[6] + m0[6]
  unlink(gfile)
}
cat(sprintf("checksum %.6f\n", checksum))
