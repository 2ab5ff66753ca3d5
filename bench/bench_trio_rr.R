# Relative risks from case-parent triads: trio_rr() against Haplin's
# haplin() on the same triads (wall time, the correlation of the log
# relative risks with reference = "ref.cat", "population" and
# "reciprocal", and the ratio of interval widths), and the coverage of trio_rr()'s intervals with
# missing parents over replicates.  Haplin is a peer for comparison only:
# it is loaded from bench/.lib-peers or R's own libraries (install it with
#   Rscript -e 'install.packages("Haplin", lib = "bench/.lib-peers")'
# ) and skipped with a message when absent.
source(file.path("bench", "haplin_peer.R"), local = TRUE)

# haplin() with one reference (bench/haplin_peer.R runs it); a fit that
# failed is left out.
run_haplin_ref <- function(sim, reference, maternal = FALSE, poo = FALSE) {
  fits <- list(list(response = "free", reference = reference, maternal = maternal, poo = poo))
  names(fits) <- reference
  h <- run_haplin(sim, fits)
  if (!is.null(h)) h$fits <- Filter(is.list, h$fits)
  h
}

time_trio_rr <- function(sim, reference, maternal = FALSE, poo = FALSE, reps = 3L) {
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressMessages(suppressWarnings(
      trio_rr(sim$ped, sim$geno, min_freq = 0.01, reference = reference, maternal = maternal,
              poo = poo)))
    times[i] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = stats::median(times), fit = fit)
}

# Log relative risks of both programs on the rows that both estimate: the
# one-copy (RR.est.) and two-copy (RRdd.est.) child effects by haplotype,
# and the log widths of their intervals.
compare_rows <- function(fit, tab) {
  e <- fit$effects
  key <- gsub("-", "", as.character(tab$haplos))
  pick <- function(effect, col) {
    d <- e[e$effect == effect, ]
    d[[col]][match(key, d$haplotype)]
  }
  ours <- c(log(pick("child_single", "rr")), log(pick("child_double", "rr")))
  theirs <- c(log(tab$RR.est.), log(tab$RRdd.est.))
  w_ours <- c(log(pick("child_single", "conf.high") / pick("child_single", "conf.low")),
              log(pick("child_double", "conf.high") / pick("child_double", "conf.low")))
  w_theirs <- c(log(tab$RR.upper / tab$RR.lower), log(tab$RRdd.upper / tab$RRdd.lower))
  ok <- is.finite(ours) & is.finite(theirs) & is.finite(w_ours) & is.finite(w_theirs) &
    w_ours > 0 & w_theirs > 0
  list(cor = if (sum(ok) > 2) stats::cor(ours[ok], theirs[ok]) else NA_real_,
       max_diff = if (any(ok)) max(abs(ours[ok] - theirs[ok])) else NA_real_,
       width_ratio = if (any(ok)) stats::median(w_ours[ok] / w_theirs[ok]) else NA_real_,
       rows = sum(ok))
}

cat("-- trio_rr() and haplin() on 2000 triads (one-copy RR 1.5), 8 SNPs with 8 founder",
    "haplotypes and 12 SNPs with 10, 1 % of calls missing --\n")
peer <- NULL
checksum <- 0
# TRIO_RR_BENCH_QUICK=1: only the complete triads, and no coverage
# replicates.
quick <- nzchar(Sys.getenv("TRIO_RR_BENCH_QUICK"))
grid <- expand.grid(model = c("child", "maternal+poo"), missing = c(0, 0.2), snps = c(8L, 12L),
                    stringsAsFactors = FALSE)
grid <- grid[grid$missing == 0 | (grid$snps == 8L & grid$model == "child" & !quick), ]
for (i in seq_len(nrow(grid))) {
  snps <- grid$snps[i]
  missing <- grid$missing[i]
  both <- grid$model[i] == "maternal+poo"
  set.seed(100 + 100 * missing + snps)
  sim <- korvessa:::.simulate_rr_triads(2000, n_snp = snps, rr = 1.5, missing_parent = missing,
                                        missing_call = 0.01, pool = snps - 2L * (snps == 12L))
  # one child R per reference: three fits in one process can pass the
  # memory limit at 8 SNPs
  h <- NULL
  if (have_haplin) for (r in if (both) "ref.cat" else c("ref.cat", "population", "reciprocal")) {
    one <- run_haplin_ref(sim, r, maternal = both, poo = both)
    if (is.null(h)) h <- one else if (!is.null(one)) h$fits[[r]] <- one$fits[[r]]
    if (r == "ref.cat" && (is.null(one) || is.null(one$fits[["ref.cat"]]))) break
  }
  if (have_haplin && (is.null(h) || is.null(h$fits[["ref.cat"]])))
    message(sprintf("haplin() failed at %d SNPs with %g of families missing a parent (memory)",
                    snps, missing))
  if (!is.null(h) && is.null(h$fits[["ref.cat"]])) h <- NULL
  ref <- if (!is.null(h)) gsub("-", "", h$fits[["ref.cat"]]$ref) else "reciprocal"
  k <- time_trio_rr(sim, ref, maternal = both, poo = both)
  e <- k$fit$effects
  checksum <- checksum + k$fit$loglik
  row <- data.frame(snps = snps, missing_parent = missing, model = grid$model[i],
                    haplotypes = sum(e$effect == e$effect[1]),
                    trio_rr_s = k$seconds, haplin_s = NA_real_, speedup = NA_real_,
                    speedup_with_reading = NA_real_, cor_ref_cat = NA_real_,
                    cor_population = NA_real_, max_diff_population = NA_real_,
                    cor_reciprocal = NA_real_, rows = NA_integer_, max_abs_log_diff = NA_real_,
                    width_ratio = NA_real_)
  if (!is.null(h)) {
    rc <- h$fits[["ref.cat"]]
    row$haplin_s <- rc$seconds
    row$speedup <- rc$seconds / k$seconds
    row$speedup_with_reading <- (rc$seconds + h$read_s) / k$seconds
    if (!both) {
      cmp <- compare_rows(k$fit, rc$tab)
      row$cor_ref_cat <- cmp$cor
      row$rows <- cmp$rows
      row$max_abs_log_diff <- cmp$max_diff
      row$width_ratio <- cmp$width_ratio
      if (!is.null(h$fits[["population"]])) {
        pop <- compare_rows(time_trio_rr(sim, "population", reps = 1L)$fit,
                            h$fits[["population"]]$tab)
        row$cor_population <- pop$cor
        row$max_diff_population <- pop$max_diff
      }
      if (!is.null(h$fits[["reciprocal"]])) {
        rec <- time_trio_rr(sim, "reciprocal", reps = 1L)$fit
        row$cor_reciprocal <- compare_rows(rec, h$fits[["reciprocal"]]$tab)$cor
      }
    }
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
