# The X-linked triad model: trio_rr(chrx = TRUE) against Haplin's
# haplin(xchrom = TRUE) on the same simulated X-linked triads with an effect
# planted in the haplotype mothers transmit (one-copy RR 1.8 and two-copy
# RR 2.5 in daughters, 2.5 in sons), for each comb.sex, and with maternal
# effects or parent of origin: wall time and the correlation of the log
# relative risks on the rows both estimate.  Haplin
# is a peer for comparison only: it is loaded from bench/.lib-peers or R's
# own libraries and skipped with a message when absent.
source(file.path("bench", "haplin_peer.R"), local = TRUE)

# haplin(xchrom = TRUE) for each comb.sex (bench/haplin_peer.R runs it).
run_haplin_x <- function(sim, combs, maternal = FALSE, poo = FALSE) {
  fits <- lapply(combs, function(cs) {
    list(xchrom = TRUE, comb.sex = cs, maternal = maternal, poo = poo,
         response = if (cs == "males") "mult" else "free", reference = "ref.cat")
  })
  names(fits) <- combs
  run_haplin(sim, fits)
}

time_trio_rr <- function(sim, reference, comb, reps = 3L, maternal = FALSE, poo = FALSE) {
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressMessages(suppressWarnings(
      trio_rr(sim$ped, sim$geno, min_freq = 0.01, reference = reference, chrx = TRUE,
              comb.sex = comb, response = if (comb == "males") "mult" else "free",
              maternal = maternal, poo = poo)))
    times[i] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = stats::median(times), fit = fit)
}

# Log relative risks of both programs on the rows both estimate: one copy
# (RR.est.) and, where haplin() gives them, two copies (RRdd.est.).
compare_rows <- function(fit, tab) {
  e <- fit$effects
  key <- gsub("-", "", as.character(tab$haplos))
  pick <- function(effect) {
    d <- e[e$effect == effect, ]
    log(d$rr[match(key, d$haplotype)])
  }
  # our effect and haplin()'s column, where both have them
  pairs <- list(c("child_single", "RR.est."), c("child_double", "RRdd.est."),
                c("child_maternal_origin", "RRcm.est."), c("child_paternal_origin", "RRcf.est."),
                c("maternal_single", "RRm.est."), c("maternal_double", "RRmdd.est."))
  ours <- theirs <- numeric()
  for (pr in pairs) if (any(e$effect == pr[1]) && !is.null(tab[[pr[2]]])) {
    ours <- c(ours, pick(pr[1]))
    theirs <- c(theirs, log(tab[[pr[2]]]))
  }
  # the reference row (exactly 0 in both) carries no information
  ok <- is.finite(ours) & is.finite(theirs) & !(ours == 0 & theirs == 0)
  list(cor = if (sum(ok) > 2) stats::cor(ours[ok], theirs[ok]) else NA_real_,
       max_diff = if (any(ok)) max(abs(ours[ok] - theirs[ok])) else NA_real_, rows = sum(ok))
}

founders8 <- matrix(c(0, 0, 0, 0, 0, 0, 0, 0,
                      1, 0, 0, 1, 0, 1, 0, 0,
                      1, 1, 0, 0, 1, 0, 1, 0,
                      0, 1, 1, 0, 0, 1, 1, 1,
                      1, 1, 1, 1, 0, 0, 0, 1,
                      0, 0, 1, 1, 1, 1, 0, 0,
                      1, 0, 1, 0, 1, 0, 1, 1,
                      0, 1, 0, 1, 1, 1, 1, 0), ncol = 8, byrow = TRUE)
freq8 <- c(0.25, 0.15, 0.14, 0.12, 0.1, 0.09, 0.08, 0.07)
# rows: SNPs, families missing a parent, model (child effects alone, with
# the mother's effects, or parent of origin; each for every comb.sex the
# model has)
grid <- data.frame(snps = c(4L, 8L, 8L, 4L, 4L), missing = c(0, 0, 0.2, 0, 0),
                   model = c("child", "child", "child", "maternal", "poo"))
combs_of <- list(child = c("double", "single", "females", "males"),
                 maternal = c("double", "single"), poo = c("double", "single"))
cat("-- trio_rr(chrx = TRUE) and haplin(xchrom = TRUE) on 2000 X-linked triads, half sons;",
    "planted effect of the first founder haplotype (and a maternal one, RR 1.5 a copy,",
    "in the maternal rows) --\n")
rows <- NULL
checksum <- 0
for (i in seq_len(nrow(grid))) {
  snps <- grid$snps[i]
  model <- grid$model[i]
  combs <- combs_of[[model]]
  set.seed(300 + snps + 100 * grid$missing[i])
  fo <- founders8[, seq_len(snps), drop = FALSE]
  keep <- !duplicated(fo)
  sim <- korvessa:::.simulate_x_triads(2000, fo[keep, , drop = FALSE], freq8[keep] / sum(freq8[keep]),
                                       rr = 1.8, rr2 = 2.5, rr_son = 2.5,
                                       rr_maternal = if (model == "maternal") 1.5 else 1,
                                       missing_parent = grid$missing[i], missing_call = 0.005)
  h <- if (have_haplin) run_haplin_x(sim, combs, maternal = model == "maternal",
                                   poo = model == "poo")
  for (cs in combs) {
    hf <- if (!is.null(h)) h$fits[[cs]]
    if (is.character(hf)) {
      message(sprintf("haplin() failed (%d SNPs, comb.sex = %s): %s", snps, cs, hf))
      hf <- NULL
    }
    ref <- if (!is.null(hf) && length(hf$ref) == 1L) gsub("-", "", hf$ref) else "ref.cat"
    k <- time_trio_rr(sim, ref, cs, maternal = model == "maternal", poo = model == "poo")
    checksum <- checksum + k$fit$loglik
    row <- data.frame(snps = snps, missing_parent = grid$missing[i], model = model, comb.sex = cs,
                      trio_rr_s = k$seconds, haplin_s = NA_real_, speedup = NA_real_,
                      speedup_with_reading = NA_real_, cor_log_rr = NA_real_, rows = NA_integer_,
                      max_abs_log_diff = NA_real_)
    if (!is.null(hf)) {
      cmp <- compare_rows(k$fit, hf$tab)
      row$haplin_s <- hf$seconds
      row$speedup <- hf$seconds / k$seconds
      row$speedup_with_reading <- (hf$seconds + h$read_s) / k$seconds
      row$cor_log_rr <- cmp$cor
      row$rows <- cmp$rows
      row$max_abs_log_diff <- cmp$max_diff
    }
    rows <- rbind(rows, row)
  }
}
print(rows, digits = 4, row.names = FALSE)
cat(sprintf("checksum %.6f\n", checksum))
