# Benchmark of the full estimator under heavy missingness (make bench
# BENCH=missing): 16 SNPs, 8 of the 16 calls of every person missing at
# random places, at 2,000, 8,000 and 32,000 people (100,000 with
# KORVESSA_BENCH_LARGE=1: minutes and gigabytes before the engine is linear
# in the people).  Each row: the elapsed time of kv_hap_em_full with one
# start, the peak resident memory of a child R that ran only that fit above
# the same child before the fit, the log-likelihood and the candidates
# kept; the last line gives the growth exponent of the time between the two
# largest sizes (target: 1.1 or less).
library(korvessa)
sizes <- c(2000, 8000, 32000)
if (nzchar(Sys.getenv("KORVESSA_BENCH_LARGE"))) sizes <- c(sizes, 100000)

one_size <- function(n) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(korvessa)",
    "peak <- function() { s <- readLines('/proc/self/status'); as.numeric(gsub('[^0-9]', '', s[grepl('^VmHWM', s)])) / 1024 }",
    sprintf("set.seed(%d)", n),
    sprintf("n <- %d", n),
    "g <- korvessa:::.simulate_unrelated(n, 16, founder_ct = 30, flip = 0.01, missing = 0)",
    "m <- do.call(rbind, lapply(strsplit(g, ''), as.integer))",
    "for (i in seq_len(n)) m[i, sample.int(16, 8)] <- 0L",
    "storage.mode(m) <- 'integer'",
    "gc(); before <- peak()",
    "t <- system.time(r <- .Call('kv_hap_em_full', m, 0.01, 1L, 1e-9, 5000L, 1, 0L, 1L, PACKAGE = 'korvessa'))[['elapsed']]",
    "cat(sprintf('RESULT %.3f %.1f %.4f %d\\n', t, peak() - before, r$loglik, r$n_fitted))"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) stop(paste(out, collapse = "\n"))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

cat(sprintf("%8s | %8s %10s | %12s %8s\n", "people", "seconds", "MB above", "loglik", "fitted"))
res <- t(vapply(sizes, one_size, numeric(4)))
for (i in seq_along(sizes))
  cat(sprintf("%8d | %8.2f %10.1f | %12.3f %8d\n", sizes[i], res[i, 1], res[i, 2], res[i, 3],
              as.integer(res[i, 4])))
k <- length(sizes)
cat(sprintf("time grows as people^%.2f between %d and %d people\n",
            log(res[k, 1] / res[k - 1, 1]) / log(sizes[k] / sizes[k - 1]), sizes[k - 1], sizes[k]))
