# Benchmark of the full estimator under heavy missingness (make bench
# BENCH=missing): 16 SNPs, 8 of the 16 calls of every person missing at
# random places, at 2,000, 8,000, 25,000, 32,000 and 100,000 people.  Each
# row: the elapsed time of kv_hap_em_full with one start, the peak resident
# memory of a child R that ran only that fit above the same child before
# the fit, the log-likelihood and the candidates kept.  With
# KORVESSA_BASELINE_LIB (a library folder holding another korvessa) the rows
# up to 32,000 people are run with that build too, in the same run, for the
# log-likelihood and time against it.  The last line gives the growth
# exponent of the time between 25,000 and 100,000 people (target: 1.1 or
# less; 100,000 in 20 s and 1 GB or less).
library(korvessa)
sizes <- c(2000, 8000, 25000, 32000, 100000)
baseline_lib <- Sys.getenv("KORVESSA_BASELINE_LIB")
baseline_max <- 32000

one_size <- function(n, lib = "") {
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
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                 env = if (nzchar(lib)) paste0("R_LIBS=", lib) else character())
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) stop(paste(out, collapse = "\n"))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

cat(sprintf("%8s | %8s %10s | %12s %8s", "people", "seconds", "MB above", "loglik", "fitted"))
if (nzchar(baseline_lib))
  cat(sprintf(" | %8s %10s %12s %10s", "baseline", "MB", "loglik", "difference"))
cat("\n")
res <- matrix(NA_real_, length(sizes), 4)
for (i in seq_along(sizes)) {
  res[i, ] <- one_size(sizes[i])
  cat(sprintf("%8d | %8.2f %10.1f | %12.3f %8d", sizes[i], res[i, 1], res[i, 2], res[i, 3],
              as.integer(res[i, 4])))
  if (nzchar(baseline_lib) && sizes[i] <= baseline_max) {
    b <- one_size(sizes[i], baseline_lib)
    cat(sprintf(" | %8.2f %10.1f %12.3f %10.3f", b[1], b[2], b[3], res[i, 3] - b[3]))
  }
  cat("\n")
}
a <- match(25000, sizes); k <- length(sizes)
cat(sprintf("time grows as people^%.2f between %d and %d people\n",
            log(res[k, 1] / res[a, 1]) / log(sizes[k] / sizes[a]), sizes[a], sizes[k]))
