# Benchmark of the full estimator on biobank-sized samples (make bench
# BENCH=scale): 16 SNPs at 50,000, 200,000 and 500,000 people, haplotypes
# of 30 founders with 1% of alleles flipped (the package's simulator),
# then 2% of calls set missing and 1% replaced by a random other call
# (genotyping errors), and a 500,000 row without errors: the founders'
# haplotypes as they are, every call made (the pairs of 30 founders, at
# most 465 distinct genotypes).
#
# Each row's counts matrix is drawn once, by a child R that saves it to an
# .rds.  Each fit (one start, then the default five) runs in a child R of
# its own that reads the matrix, so that no fit's result or garbage counts
# in another's memory: the elapsed time of hap_em() end to end from the
# counts matrix (min_freq 0.01), and the peak resident memory of the child
# above its resident size just before the fit (the peak mark is reset
# there), as a multiple of the counts matrix.  "MB above" is the larger
# of the two fits' (targets at 500,000: 2 s and 3 s, memory at most 3
# times the input), then the distinct genotypes and the log-likelihoods.
library(korvessa)
rows <- list(c(5e4, 1), c(2e5, 1), c(5e5, 1), c(5e5, 0))

run_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) stop(paste(out, collapse = "\n"))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

draw_counts <- function(n, errors, file) {
  run_child(c(
    sprintf("set.seed(%d)", as.integer(n / 1000) + errors),
    sprintf("n <- %d; L <- 16L", as.integer(n)),
    "founders <- matrix(sample(0:1, 30 * L, TRUE), 30)",
    "w <- stats::rgeom(30, 0.15) + 1",
    sprintf("flip <- %g", if (errors) 0.01 else 0),
    "draw <- function() { h <- founders[sample.int(30, n, TRUE, prob = w), ]; f <- stats::runif(n * L) < flip; h[f] <- 1L - h[f]; h }",
    "h1 <- draw(); h2 <- draw()",
    "counts <- h1 + h2",  # allele-2 counts 0..2
    "storage.mode(counts) <- 'integer'",
    "dimnames(counts) <- list(NULL, paste0('snp', seq_len(L)))",
    if (errors) "e <- which(stats::runif(n * L) < 0.01); counts[e] <- (counts[e] + sample(1:2, length(e), TRUE)) %% 3L" else "",
    sprintf("counts[stats::runif(n * L) < %g] <- NA_integer_", if (errors) 0.02 else 0),
    sprintf("saveRDS(counts, '%s', compress = FALSE)", file),
    "cat(sprintf('RESULT %.1f %d\\n', as.numeric(object.size(counts)) / 2^20, nrow(unique(counts))))"))
}

# One fit in a child of its own: elapsed seconds, MB above the size before
# the fit, log-likelihood.
one_fit <- function(file, n_starts) {
  run_child(c(
    "library(korvessa)",
    "status <- function(key) { s <- readLines('/proc/self/status'); as.numeric(gsub('[^0-9]', '', s[startsWith(s, key)])) / 1024 }",
    sprintf("counts <- readRDS('%s')", file),
    "set.seed(1)",  # the fit's seed: both fits of a row start alike
    "invisible(gc()); invisible(gc())",
    # writing 5 to clear_refs resets the peak mark to the present size (Linux
    # 4.0 on); where that is refused the peak so far is the base
    "reset <- tryCatch({ writeLines('5', '/proc/self/clear_refs'); TRUE }, error = function(e) FALSE, warning = function(w) FALSE)",
    "before <- if (reset) status('VmRSS:') else status('VmHWM:')",
    sprintf("t <- system.time(f <- hap_em(counts, n_starts = %d))[['elapsed']]", n_starts),
    "cat(sprintf('RESULT %.3f %.1f %.4f\\n', t, status('VmHWM:') - before, f$loglik))"))
}

cat(sprintf("%8s %6s | %7s %7s | %9s %6s %6s | %9s | %14s %14s\n", "people", "errors", "1 start",
            "5 start", "MB above", "input", "ratio", "distinct", "loglik 1", "loglik 5"))
for (r in rows) {
  file <- tempfile(fileext = ".rds")
  d <- draw_counts(r[1], r[2], file)
  f1 <- one_fit(file, 1L)
  f5 <- one_fit(file, 5L)
  unlink(file)
  above <- max(f1[2], f5[2])
  cat(sprintf("%8d %6s | %7.2f %7.2f | %9.1f %6.1f %6.2f | %9d | %14.3f %14.3f\n", as.integer(r[1]),
              if (r[2]) "1%" else "none", f1[1], f5[1], above, d[1], above / d[1], as.integer(d[2]),
              f1[3], f5[3]))
}
