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
    lines <- new.env(parent = asNamespace("korvessa"))
    sys.source("tests/testthat/helper-trio-lines.R", envir = lines)
    hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
             grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
    d <- korvessa:::.simulate_trios(%d, %d, children = %dL, missing = %g, pool = 16L, seed = 11L)
    invisible(gc())
    before <- hwm()
    f <- if ("%s" == "haptdpn") korvessa:::.trio_haptdpn_lines else lines$.trio_tdt_lines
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

# ---- trio_tdt() end to end: 10,000 and 100,000 trios x 12 SNPs -----------------------
# From the pedigree data frame and genotype strings to the result object
# (families built, the fit, the tables), in a fresh child each; minimum of 3
# calls.  Target: 100,000 trios in at most 2 s, and linear in the families
# (time(100,000) / time(10,000) near 10).
tdt_time <- function(n_fam) {
  code <- sprintf('
    suppressMessages(library(korvessa))
    d <- korvessa:::.simulate_trios(%d, 12, children = 1L, missing = 0.01, pool = 16L, seed = 11L)
    kid <- d$pid == "3"
    ped <- data.frame(fid = d$famid, iid = d$pid, father = ifelse(kid, "1", "0"),
                      mother = ifelse(kid, "2", "0"), affected = ifelse(kid, 2, 1),
                      stringsAsFactors = FALSE)
    times <- numeric(3)
    for (i in seq_along(times)) {
      t0 <- proc.time()[["elapsed"]]
      fit <- trio_tdt(ped, d$gtype, min_freq = 0.01, progress = FALSE)
      times[i] <- proc.time()[["elapsed"]] - t0
    }
    cat(sprintf("%%.4f %%.6f\\n", min(times), fit$statistic))', n_fam)
  out <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}
tdt10k <- tdt_time(10000)
tdt100k <- tdt_time(100000)
cat(sprintf(paste("trio_tdt(), 12 SNPs: 10,000 trios %.3f s, 100,000 trios %.3f s (target <= 2 s);",
                  "ratio %.1f (linear: 10)\n"), tdt10k[1], tdt100k[1], tdt100k[1] / tdt10k[1]))

# ---- kv_trio_fit: permutations of the tally ------------------------------------------
# The same samples (2000 trios x 12 SNPs, 1 % missing) through the .Call entry
# with nperm = 0 and nperm = 10000 (target: at most 5 times as long), and how
# the cost grows with families and with nperm.  Minimum of `reps` calls.
suppressMessages(library(korvessa))
fit_time <- function(d, nperm, reps = 3L, method = 0L) {
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    set.seed(i)
    t0 <- proc.time()[["elapsed"]]
    r <- .Call("kv_trio_fit", d$famid, d$pid, d$code, d$status, 0.01, method, 1e-9,
               as.integer(nperm), FALSE, FALSE, NULL, 1L, NULL, NULL, PACKAGE = "korvessa")
    times[i] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = min(times), p = r$p_perm, s = r$statistic, loglik = r$loglik)
}
# the entry reads the genotype code matrix (one row per person, 0..3)
trios <- function(n_fam) {
  d <- korvessa:::.simulate_trios(n_fam, 12, children = 1L, missing = 0.01, pool = 16L,
                                  seed = 11L)
  code <- matrix(as.integer(unlist(strsplit(d$gtype, ""))), nrow(d), byrow = TRUE)
  list(famid = d$famid, pid = d$pid, gtype = d$gtype, code = code, status = d$status)
}
d2000 <- trios(2000)
base <- fit_time(d2000, 0L, reps = 5L)
perm <- fit_time(d2000, 10000L, reps = 5L)
cat(sprintf("kv_trio_fit, 2000 trios x 12 SNPs: nperm = 0 %.3f s, nperm = 10000 %.3f s, ratio %.2f (target <= 5)\n",
            base$seconds, perm$seconds, perm$seconds / base$seconds))
full <- fit_time(d2000, 0L, reps = 5L, method = 1L)
cat(sprintf("  method full, nperm = 0: %.3f s (classic %.3f s)\n", full$seconds, base$seconds))
growth <- do.call(rbind, lapply(c(500, 2000, 8000), function(n_fam) {
  d <- if (n_fam == 2000) d2000 else trios(n_fam)
  do.call(rbind, lapply(c(0L, 1000L, 10000L, 1e5L), function(np) {
    if (n_fam == 8000 && np == 1e5L) return(NULL)
    t <- fit_time(d, np, reps = if (np >= 1e5L) 1L else 3L)
    data.frame(families = n_fam, nperm = np, seconds = t$seconds, p_perm = t$p)
  }))
}))
growth$perm_us_per_perm_family <- ifelse(growth$nperm > 0, 1e6 * (growth$seconds -
  growth$seconds[match(growth$families, growth$families[growth$nperm == 0])]) /
  (growth$nperm * growth$families), NA)
print(growth, row.names = FALSE)
cat("  (the permutation part grows as nperm x children: constant microseconds per permutation and family)\n")

# Haplin on the same trios, when it is installed (never a dependency of the
# package; `install.packages("Haplin", lib = ".bench-lib")` puts it in a
# private library that this section also searches).
bench_lib <- file.path(getwd(), ".bench-lib")
if (dir.exists(bench_lib)) .libPaths(c(.libPaths(), bench_lib))
if (requireNamespace("Haplin", quietly = TRUE)) {
  write_ped <- function(d, path, snps) {
    al <- c("0" = "0 0", "1" = "1 1", "2" = "2 2", "3" = "1 2")
    g <- do.call(rbind, strsplit(d$gtype, ""))[, snps, drop = FALSE]
    alleles <- apply(matrix(al[g], nrow(g)), 1, paste, collapse = " ")
    role <- as.integer(d$pid)
    father <- ifelse(role >= 3, "1", "0")
    mother <- ifelse(role >= 3, "2", "0")
    sex <- ifelse(role == 1, 1L, ifelse(role == 2, 2L, 1L))
    aff <- ifelse(role >= 3, 2L, 1L)
    writeLines(paste(d$famid, d$pid, father, mother, sex, aff, alleles), path)
  }
  fit <- NULL  # the last haplin() result
  haplin_time <- function(d, snps) {
    dir <- tempfile("haplin")
    dir.create(dir)
    ped <- file.path(dir, "trios.ped")
    write_ped(d, ped, snps)
    t0 <- proc.time()[["elapsed"]]
    res <- suppressMessages(suppressWarnings(utils::capture.output({
      raw <- Haplin::genDataRead(ped, file.out = "trios", dir.out = dir, format = "ped",
                                 overwrite = TRUE)
      pre <- Haplin::genDataPreprocess(raw, design = "triad", file.out = "trios_pre",
                                    dir.out = dir, overwrite = TRUE)
      fit <<- Haplin::haplin(pre, markers = seq_along(snps), use.missing = TRUE,
                             verbose = FALSE, printout = FALSE)
    })))
    proc.time()[["elapsed"]] - t0
  }
  for (snps in list(1:4, 1:12)) {
    dd <- d2000
    dd$gtype <- substr(dd$gtype, 1, length(snps))
    dd$code <- dd$code[, seq_along(snps), drop = FALSE]
    ours <- fit_time(dd, 0L, reps = 3L)
    theirs <- tryCatch(haplin_time(d2000, snps), error = function(e) {
      cat("  haplin() failed:", conditionMessage(e), "\n")
      NA_real_
    })
    cat(sprintf("Haplin haplin(), 2000 trios x %d SNPs: %.2f s; kv_trio_fit %.3f s; ratio %.0f\n",
                length(snps), theirs, ours$seconds, theirs / ours$seconds))
  }
} else {
  cat("Haplin is not installed: haplin() not timed\n")
}
cat(sprintf("checksum (kv_trio_fit) %.6f\n", base$s + perm$p + full$loglik + sum(growth$p_perm, na.rm = TRUE) +
              tdt10k[2] + tdt100k[2]))
