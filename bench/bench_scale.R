# Benchmark of the full estimator on biobank-sized samples (make bench
# BENCH=scale): 16 SNPs at 50,000, 200,000 and 500,000 people, haplotypes
# of 30 founders with 1% of alleles flipped (the package's simulator),
# then 2% of calls set missing and 1% replaced by a random other call
# (genotyping errors), and a 500,000 row without errors: the founders'
# haplotypes as they are, every call made (the pairs of 30 founders, at
# most 465 distinct genotypes).  Each row runs in
# a child R: the elapsed time of hap_em() end to end from a counts matrix
# (min_freq 0.01, one start and the default five), the peak resident memory
# of the child above its size before the fit, as a multiple of the counts
# matrix (targets at 500,000: 2 s and 3 s, memory at most 3 times the
# input), the distinct genotypes and the log-likelihood.
library(korvessa)
rows <- list(c(5e4, 1), c(2e5, 1), c(5e5, 1), c(5e5, 0))

one_row <- function(n, errors) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(korvessa)",
    "peak <- function() { s <- readLines('/proc/self/status'); as.numeric(gsub('[^0-9]', '', s[grepl('^VmHWM', s)])) / 1024 }",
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
    "input_mb <- as.numeric(object.size(counts)) / 2^20",
    "rm(h1, h2); gc(); before <- peak()",
    "t1 <- system.time(f1 <- hap_em(counts, n_starts = 1))[['elapsed']]",
    "t5 <- system.time(f5 <- hap_em(counts))[['elapsed']]",
    "distinct <- nrow(unique(counts))",
    "cat(sprintf('RESULT %.3f %.3f %.1f %.1f %d %.4f %.4f\\n', t1, t5, peak() - before, input_mb, distinct, f1$loglik, f5$loglik))"),
    script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) stop(paste(out, collapse = "\n"))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

cat(sprintf("%8s %6s | %7s %7s | %9s %6s %6s | %9s | %14s %14s\n", "people", "errors", "1 start",
            "5 start", "MB above", "input", "ratio", "distinct", "loglik 1", "loglik 5"))
for (r in rows) {
  v <- one_row(r[1], r[2])
  cat(sprintf("%8d %6s | %7.2f %7.2f | %9.1f %6.1f %6.2f | %9d | %14.3f %14.3f\n", as.integer(r[1]),
              if (r[2]) "1%" else "none", v[1], v[2], v[3], v[4], v[3] / v[4], as.integer(v[5]),
              v[6], v[7]))
}
