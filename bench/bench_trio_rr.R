# Relative risks from case-parent triads: trio_rr() against Haplin's
# haplin() on the same triads (wall time and the correlation of the log
# relative risks), and the coverage of trio_rr()'s intervals with missing
# parents over replicates.  Haplin is a peer for comparison only: it is
# loaded from bench/.lib-peers (install it there with
#   Rscript -e 'install.packages("Haplin", lib = "bench/.lib-peers")'
# ) and skipped with a message when absent.
suppressMessages(library(korvessa))
# bench/.lib-peers, or .bench-lib where the trio benchmark looks
peer_libs <- c(file.path("bench", ".lib-peers"), ".bench-lib")
peer_lib <- peer_libs[vapply(peer_libs, function(l)
  dir.exists(file.path(l, "Haplin")), TRUE)][1]
have_haplin <- !is.na(peer_lib) && requireNamespace("Haplin", lib.loc = peer_lib, quietly = TRUE)
if (!have_haplin)
  message("Haplin is not installed in bench/.lib-peers: the peer comparison is skipped")

# PED text of a simulated data set (allele-2 counts in sim$geno).
write_ped <- function(sim, path) {
  g <- sim$geno
  a1 <- ifelse(is.na(g), 0L, ifelse(g == 2, 2L, 1L))
  a2 <- ifelse(is.na(g), 0L, ifelse(g >= 1, 2L, 1L))
  al <- matrix(0L, nrow(g), 2L * ncol(g))
  al[, c(TRUE, FALSE)] <- a1
  al[, c(FALSE, TRUE)] <- a2
  p <- sim$ped
  utils::write.table(cbind(p$fid, p$iid, p$father, p$mother, p$sex, p$affected, al), path,
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
}

# haplin() (timed alone, and with the reading and preprocessing of the PED
# file that it needs first) in a child R under an 8 GB address-space limit (its handling of
# missing parents at many SNPs can take all the memory there is), so that a
# failure is reported instead of ending the benchmark.
run_haplin <- function(sim) {
  dir <- tempfile("haplin")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- file.path(dir, "triads.ped")
  write_ped(sim, f)
  out <- file.path(dir, "result.rds")
  script <- file.path(dir, "run.R")
  writeLines(c(
    sprintf('.libPaths(c("%s", .libPaths()))', normalizePath(peer_lib)),
    sprintf('f <- "%s"; dir <- "%s"', f, dir),
    't_read <- proc.time()[["elapsed"]]',
    'quiet <- function(expr) suppressWarnings(suppressMessages(utils::capture.output(x <- expr)))',
    'quiet(d <- Haplin::genDataRead(f, format = "ped", na.strings = "0", dir.out = dir, overwrite = TRUE))',
    'quiet(dp <- Haplin::genDataPreprocess(d, design = "triad", dir.out = dir, overwrite = TRUE))',
    't0 <- proc.time()[["elapsed"]]',
    'quiet(h <- Haplin::haplin(dp, use.missing = TRUE, response = "free", reference = "ref.cat",',
    '                          threshold = 0.01, verbose = FALSE, printout = FALSE))',
    'secs <- proc.time()[["elapsed"]] - t0',
    'secs_all <- proc.time()[["elapsed"]] - t_read',
    'tab <- Haplin::haptable(h)',
    'tab <- tab[!is.na(tab$haplos), , drop = FALSE]',
    sprintf('saveRDS(list(seconds = secs, seconds_all = secs_all, haplos = as.character(tab$haplos), ref = as.character(tab$haplos[trimws(tab$reference) == "ref"]), single = tab$RR.est., double = tab$RRdd.est.), "%s")', out)),
    script)
  status <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 8000000; '%s' --vanilla '%s'",
                                                    file.path(R.home("bin"), "Rscript"), script))),
                    stdout = FALSE, stderr = FALSE)
  if (!file.exists(out)) return(NULL)
  readRDS(out)
}

time_trio_rr <- function(sim, reference, reps = 3L) {
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressMessages(suppressWarnings(
      trio_rr(sim$ped, sim$geno, min_freq = 0.01, reference = reference)))
    times[i] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = stats::median(times), fit = fit)
}

cat("-- trio_rr() and haplin() on 2000 triads (one-copy RR 1.5), 8 SNPs with 8 founder",
    "haplotypes and 12 SNPs with 10, 1 % of calls missing --\n")
peer <- NULL
checksum <- 0
# TRIO_RR_BENCH_QUICK=1: only the rows without missing parents and 8 SNPs
# with 20 %, and no coverage replicates.
quick <- nzchar(Sys.getenv("TRIO_RR_BENCH_QUICK"))
for (snps in c(8L, 12L)) for (missing in c(0, 0.2, 0.5)) {
  if (quick && (missing == 0.5 || (missing == 0.2 && snps == 12L))) next
  set.seed(100 + 100 * missing + snps)
  sim <- korvessa:::.simulate_rr_triads(2000, n_snp = snps, rr = 1.5, missing_parent = missing,
                                        missing_call = 0.01, pool = snps - 2L * (snps == 12L))
  h <- if (have_haplin) run_haplin(sim)
  if (have_haplin && is.null(h))
    message(sprintf("haplin() failed at %d SNPs with %g of families missing a parent (memory)",
                    snps, missing))
  ref <- if (!is.null(h)) gsub("-", "", h$ref) else "reciprocal"
  k <- time_trio_rr(sim, ref)
  e <- k$fit$effects
  checksum <- checksum + k$fit$loglik
  row <- data.frame(snps = snps, missing_parent = missing,
                    haplotypes = sum(e$effect == "child_single"),
                    trio_rr_s = k$seconds, haplin_s = NA_real_, speedup = NA_real_,
                    haplin_with_reading_s = NA_real_, speedup_with_reading = NA_real_,
                    cor_single = NA_real_, cor_double = NA_real_, max_abs_log_diff = NA_real_)
  if (!is.null(h)) {
    key <- gsub("-", "", h$haplos)
    s1 <- e$rr[e$effect == "child_single"][match(key, e$haplotype[e$effect == "child_single"])]
    s2 <- e$rr[e$effect == "child_double"][match(key, e$haplotype[e$effect == "child_double"])]
    free1 <- key != ref
    row$haplin_s <- h$seconds
    row$speedup <- h$seconds / k$seconds
    row$haplin_with_reading_s <- h$seconds_all
    row$speedup_with_reading <- h$seconds_all / k$seconds
    row$cor_single <- stats::cor(log(s1[free1]), log(h$single[free1]), use = "complete.obs")
    row$cor_double <- stats::cor(log(s2), log(h$double), use = "complete.obs")
    row$max_abs_log_diff <- max(abs(c(log(s1[free1]) - log(h$single[free1]),
                                      log(s2) - log(h$double))), na.rm = TRUE)
  }
  peer <- rbind(peer, row)
}
print(peer, digits = 4, row.names = FALSE)
if (!quick) {

cat("\n-- coverage: 200 replicates of 500 triads, 3 SNPs, one-copy RR 2 (two copies 4),",
    "20 % of families missing a parent, 2 % of calls missing --\n")
set.seed(7)
reps <- 200L
rows <- vector("list", reps)
t0 <- proc.time()[["elapsed"]]
for (r in seq_len(reps)) {
  sim <- korvessa:::.simulate_rr_triads(500, n_snp = 3, rr = 2, missing_parent = 0.2,
                                        missing_call = 0.02)
  ref <- paste(ifelse(sim$founders[2, ] == 1L, "2", "1"), collapse = "")
  fit <- suppressWarnings(trio_rr(sim$ped, sim$geno, min_freq = 0.05, reference = ref))
  e <- fit$effects
  one <- e[e$effect == "child_single" & e$haplotype == sim$risk_haplotype, ]
  two <- e[e$effect == "child_double" & e$haplotype == sim$risk_haplotype, ]
  tdt <- tryCatch({
    t <- suppressMessages(suppressWarnings(
      trio_tdt(cbind(sim$ped, sim$geno), min_freq = 0.05)))$transmissions
    t$rr[t$haplotype == sim$risk_haplotype]
  }, error = function(e) NA_real_)
  rows[[r]] <- data.frame(rr1 = one$rr, cover1 = one$conf.low <= 2 & one$conf.high >= 2,
                          rr2 = two$rr, cover2 = two$conf.low <= 4 & two$conf.high >= 4,
                          tdt_rr = if (length(tdt)) tdt[1] else NA_real_)
}
secs <- proc.time()[["elapsed"]] - t0
cov <- do.call(rbind, rows)
summary_row <- data.frame(replicates = reps,
                          mean_rr_single = mean(cov$rr1), coverage_single = mean(cov$cover1),
                          mean_rr_double = mean(cov$rr2), coverage_double = mean(cov$cover2),
                          trio_tdt_mean_rr = mean(cov$tdt_rr, na.rm = TRUE),
                          seconds_per_fit = secs / reps)
print(summary_row, digits = 4, row.names = FALSE)
# one-sided binomial test of coverage below 0.95
for (v in c("cover1", "cover2"))
  cat(sprintf("coverage %s: %d/%d, one-sided p (below 0.95) = %.3f\n", v, sum(cov[[v]]), reps,
              stats::binom.test(sum(cov[[v]]), reps, 0.95, alternative = "less")$p.value))
cat(sprintf("checksum %.6f\n", checksum + sum(cov$rr1)))
}
