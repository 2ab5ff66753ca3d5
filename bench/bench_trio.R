# Trio transmission test (haptdpnZR, and haptdpn on the same samples):
# wall time and peak memory on trios simulated like real samples (parents
# draw haplotypes from a founder pool, children inherit one haplotype from
# each parent, missing calls at random).  Every measurement runs in a fresh
# Rscript child so that its peak resident memory (VmHWM) belongs to it alone;
# the child reports the peak before the call (R, the package and the
# simulated rows) and after it.
rscript <- file.path(R.home("bin"), "Rscript")

measure <- function(n_fam, n_snp, children, missing, reps = 5L, engine = "haptdpnZR") {
  code <- sprintf('
    suppressMessages(library(korvessa))
    hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
             grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
    d <- korvessa:::.simulate_trios(%d, %d, children = %dL, missing = %g, pool = 16L, seed = 11L)
    invisible(gc())
    before <- hwm()
    f <- if ("%s" == "haptdpn") korvessa:::.trio_haptdpn_lines else korvessa:::.trio_tdt_lines
    times <- numeric(%d)
    for (i in seq_along(times)) {
      t0 <- proc.time()[["elapsed"]]
      r <- f(d$famid, d$pid, d$gtype, d$status, threshold = 0.01)
      times[i] <- proc.time()[["elapsed"]] - t0
    }
    cat(sprintf("%%.4f %%.1f %%.1f %%.6f\\n", min(times), before, hwm(),
                r$statistic + if (is.null(r$likelihood)) 0 else r$likelihood))',
    n_fam, n_snp, children, missing, engine, reps)
  out <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE)
  v <- as.numeric(strsplit(out[length(out)], " ")[[1]])
  data.frame(engine = engine, families = n_fam, children = children, snps = n_snp,
             missing = missing, seconds = v[1], per_family_ms = 1000 * v[1] / n_fam,
             mem_before_mb = v[2], mem_peak_mb = v[3], checksum = v[4])
}

runs <- rbind(
  measure(500, 8, 1L, 0.01),
  measure(500, 12, 1L, 0.01),
  measure(2000, 12, 1L, 0.01),
  measure(8000, 12, 1L, 0.01),
  measure(1000, 12, 2L, 0.01),
  measure(2000, 12, 1L, 0),
  measure(2000, 12, 1L, 0.03),
  measure(500, 12, 1L, 0.01, engine = "haptdpn"),
  measure(2000, 12, 1L, 0.01, engine = "haptdpn"))
runs$mem_call_mb <- runs$mem_peak_mb - runs$mem_before_mb
print(runs[, c("engine", "families", "children", "snps", "missing", "seconds", "per_family_ms",
               "mem_before_mb", "mem_peak_mb", "mem_call_mb")], row.names = FALSE)

zr <- runs[runs$engine == "haptdpnZR" & runs$children == 1 & runs$snps == 12 &
             runs$missing == 0.01, ]
cat(sprintf("growth with families, 12 SNPs: time(2000 trios) / time(500 trios) = %.2f (linear: 4)\n",
            zr$seconds[zr$families == 2000] / zr$seconds[zr$families == 500]))
cat(sprintf("  and time(8000 trios) / time(2000 trios) = %.2f; a fixed cost per call (tables of the\n", 
            zr$seconds[zr$families == 8000] / zr$seconds[zr$families == 2000]))
cat("  haplotype capacity, R's copies of the arguments) weighs most in the smallest sample\n")
mis <- runs[runs$engine == "haptdpnZR" & runs$families == 2000 & runs$snps == 12, ]
mis <- mis[order(mis$missing), ]
cat("growth with missing calls, 2000 trios x 12 SNPs:\n")
for (i in seq_len(nrow(mis)))
  cat(sprintf("  missing %4.1f%%: %.3f s, call peak %+.1f MB\n", 100 * mis$missing[i],
              mis$seconds[i], mis$mem_call_mb[i]))
cat(sprintf("checksum %.6f\n", sum(runs$checksum)))
