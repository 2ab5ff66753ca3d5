# Reproductions of faults found by trying to break the package that no
# area's own table holds: each runs in a child R (see helper-hostile.R),
# and a warning or message that must be said is turned into the error the
# row expects.

test_that("reproductions of silent fits and lost terms end in the sound result", {
  trios <- sprintf("read_ped('%s', '%s')",
                   system.file("extdata", "trios.ped", package = "korvessa"),
                   system.file("extdata", "trios.map", package = "korvessa"))
  say <- function(code) sprintf("withCallingHandlers(%s, warning = function(w) stop(conditionMessage(w)))", code)
  rows <- c(
    # an unconverged trio_rr() fit warns, and print() says so
    paste(say("trio_rr(ped0, geno0, max_iter = 1)"), "| did not converge in 'max_iter' = 1 iterations"),
    "local({f <- suppressWarnings(trio_rr(ped0, geno0, max_iter = 1)); stopifnot(!f$converged, any(grepl('Not converged', utils::capture.output(print(f)))))}) | ok",
    paste(say("trio_rr(ped0, geno0, min_freq = 1)"), "| no haplotype reaches 'min_freq' = 1"),
    # the pedigree checks of trio_tdt(), in trio_rr() too
    "trio_rr(transform(ped0, sex = rep(c(1, 1, 2), 2)), geno0) | is the mother of 'c' (row 3) but their sex is male",
    sprintf("local({p <- %s; p$iid <- seq_len(nrow(p)); %s}) | every parent is summed out as missing", trios, say("trio_rr(p)")),
    # a family past the configuration limit is left out by name, at once
    paste(say("{set.seed(3); s <- korvessa:::.simulate_rr_triads(2, n_snp = 14, missing_call = 0.7); trio_rr(s$ped, s$geno)}"), "| families are left out (first: family"),
    # one family without a child is left out, not the whole analysis
    paste(say("trio_rr(rbind(ped0, data.frame(fid = 'f9', iid = 'x', father = '0', mother = '0', affected = 2)), c(geno0, '1111'))"), "| family 'f9' has no child"),
    # hap_em(max_iter = k) counts the iterations it ran
    paste(say("{set.seed(2); hap_em(matrix(sample(0:2, 3000 * 8, TRUE), 3000), max_iter = 2)}"), "| stopped after 2 EM iterations"),
    # an offset() term is kept: with exposure time driving the counts, age has no effect once it is offset
    "local({library(stats); set.seed(4); n <- 2000; age <- stats::rnorm(n, 50, 10); t <- exp(age / 50); g <- vapply(1:n, function(i) paste(sample(1:3, 2, TRUE), collapse = ''), ''); d <- data.frame(cnt = stats::rpois(n, t), age = age, t = t); a <- stats::coef(hap_assoc(cnt ~ age + offset(log(t)), data = d, geno = g, family = 'poisson'))[['age']]; b <- stats::coef(hap_assoc(cnt ~ age, data = d, geno = g, family = 'poisson'))[['age']]; stopifnot(abs(a) < 0.006, abs(b - 0.02) < 0.006)}) | ok"
  )
  expect_hostile_cases(hostile_table(paste(c("code | expect", rows), collapse = "\n")))
})
