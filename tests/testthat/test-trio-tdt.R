# trio_tdt() and trio_phase() as a user meets them: families the engine
# cannot take, what a fit keeps, and rows without a test.

trio_ped <- function(d, affected = 2) {
  kid <- d$pid != "1" & d$pid != "2"
  data.frame(fid = d$famid, iid = d$pid, father = ifelse(kid, "1", "0"),
             mother = ifelse(kid, "2", "0"), affected = ifelse(kid, affected, 1),
             stringsAsFactors = FALSE)
}

test_that("a family past the state limit is left out by name and the rest analysed", {
  d <- korvessa:::.simulate_trios(40, 31, missing = 0, seed = 3)
  ped <- trio_ped(d)
  ped$fid[ped$fid == "5"] <- "bad"
  g <- d$gtype
  g[d$famid == "5" & d$pid == "1"] <- strrep("0", 31)  # father with every call missing
  expect_warning(fit <- trio_tdt(ped, g, min_freq = 0.02, progress = FALSE),
                 "family 'bad' \\(rows 13, 14, 15\\) is left out")
  expect_identical(fit$left_out$fid, "bad")
  keep <- ped$fid != "bad"
  rest <- trio_tdt(ped[keep, ], g[keep], min_freq = 0.02, progress = FALSE)
  expect_equal(fit$statistic, rest$statistic, tolerance = 1e-12)
  expect_equal(fit$transmissions$tr, rest$transmissions$tr, tolerance = 1e-12)
  expect_identical(fit$account$families_used, 39L)
  # Parents heterozygous at 14 SNPs whose phase a homozygous child fixes.
  ped2 <- ped[1:3, ]
  fit2 <- trio_tdt(ped2, c(strrep("3", 14), strrep("3", 14), strrep("1", 14)), min_freq = 0,
                   progress = FALSE)
  expect_setequal(fit2$families$haplotype1[1:2], strrep("1", 14))
  expect_equal(fit2$transmissions$tr[fit2$transmissions$haplotype == strrep("1", 14)], 2)
})

test_that("trio_phase() refits from what the fit keeps, whatever the names mean now", {
  d <- korvessa:::.simulate_trios(30, 4, missing = 0.05, seed = 4)
  ped <- trio_ped(d)
  fits <- lapply(list(1:2, 3:4), function(cols) {
    g <- substring(d$gtype, cols[1], cols[2])
    trio_tdt(ped, g, min_freq = 0.05, progress = FALSE)
  })
  direct <- lapply(list(1:2, 3:4), function(cols) {
    g <- substring(d$gtype, cols[1], cols[2])
    trio_tdt(ped, g, min_freq = 0.05, progress = FALSE, phase = TRUE)$phase
  })
  expect_identical(trio_phase(fits[[1]]), direct[[1]])
  expect_identical(trio_phase(fits[[2]]), direct[[2]])
  f <- tempfile(fileext = ".rds")
  saveRDS(fits[[1]], f)
  # A new session has none of the names of the fit's call.
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", "-e", shQuote(sprintf(
                   "suppressMessages(library(korvessa)); cat(sum(trio_phase(readRDS('%s'))$probability))",
                   f))),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_equal(as.numeric(utils::tail(out, 1)), sum(direct[[1]]$probability), tolerance = 1e-9)
})

test_that("a person in two families has one block of phase probabilities per membership", {
  # Three generations: c1 is the child of (g1, g2) and the father of k.
  ped <- data.frame(fid = "F", iid = c("g1", "g2", "c1", "w", "k"),
                    father = c("0", "0", "g1", "0", "c1"), mother = c("0", "0", "g2", "0", "w"),
                    affected = c(1, 1, 2, 1, 2), stringsAsFactors = FALSE)
  g <- c("31", "13", "33", "12", "33")
  ph <- trio_phase(trio_tdt(ped, g, min_freq = 0, progress = FALSE))
  sums <- aggregate(probability ~ family + iid + role, ph, sum)
  expect_equal(sums$probability, rep(1, nrow(sums)), tolerance = 1e-9)
  c1 <- sums[sums$iid == "c1", ]
  expect_setequal(c1$role, c("child", "father"))
  expect_length(unique(c1$family), 2)
})

test_that("children coded 0/1 are caught", {
  d <- korvessa:::.simulate_trios(10, 3, seed = 5)
  ped <- trio_ped(d, affected = 1)
  ped$affected[ped$iid %in% c("1", "2")] <- 0
  expect_error(trio_tdt(ped, d$gtype, progress = FALSE),
               "2 for an affected and 1 for an unaffected child, so a 0/1 coding must be recoded",
               class = "korvessa_input_error")
  expect_warning(trio_tdt(ped, d$gtype, unaffected = "contrast", progress = FALSE),
                 "only the unaffected children are counted")
})

test_that("rows without a statistic of their own have no test", {
  d <- korvessa:::.simulate_trios(60, 5, missing = 0, seed = 6)
  ped <- trio_ped(d)
  fit <- trio_tdt(ped, d$gtype, min_freq = 0, nperm = 20, progress = FALSE)
  tab <- fit$transmissions
  expect_true(is.na(tab$s1[tab$pooled]))
  expect_equal(sum(tab$s1, na.rm = TRUE), fit$statistic, tolerance = 1e-12)
  thin <- !tab$pooled & tab$tr + tab$ntr < 1
  expect_true(any(thin))
  for (col in c("p.value", "p_perm", "p_fwer", "rr", "conf.low", "conf.high"))
    expect_true(all(is.na(tab[[col]][thin])), info = col)
  expect_true(all(!is.na(tab$p.value[!tab$pooled & !thin])))
  expect_output(print(summary(fit)), "fewer than 1 informative transmission")
})

test_that("print and summary count in words and list identifiers apart", {
  d <- korvessa:::.simulate_trios(12, 3, missing = 0, seed = 7)
  ped <- trio_ped(d)
  ped$fid[ped$fid == "2"] <- "17"
  g <- d$gtype
  g[ped$fid == "17" & ped$iid == "3"] <- "222"
  g[ped$fid == "17" & ped$iid %in% c("1", "2")] <- "111"  # a Mendelian contradiction
  fit <- suppressWarnings(trio_tdt(ped, g, progress = FALSE))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^1 family left out as Mendelian contradictions", out)))
  expect_true(any(grepl("Mendelian contradictions: 1$", out)))
  expect_true(any(grepl("Family identifiers \\(fid\\) of the contradictions: '17'", out)))
})

test_that("permutations give the same numbers on any number of threads", {
  d <- korvessa:::.simulate_trios(200, 5, missing = 0.02, seed = 8)
  ped <- trio_ped(d)
  fits <- lapply(1:3, function(t) {
    set.seed(9)
    trio_tdt(ped, d$gtype, min_freq = 0.02, nperm = 301, keep_perm = TRUE, progress = FALSE,
             threads = t)
  })
  for (f in fits[-1]) {
    expect_identical(f$perm_statistic, fits[[1]]$perm_statistic)
    expect_identical(f$transmissions, fits[[1]]$transmissions)
    expect_identical(f$p_perm, fits[[1]]$p_perm)
  }
  for (bad in list(0, 1.5, NA, "2", c(1, 2)))
    expect_error(trio_tdt(ped, d$gtype, threads = bad), "'threads' must be one whole number",
                 class = "korvessa_input_error")
  expect_warning(trio_tdt(ped, d$gtype, progress = FALSE, threads = 1024), "'threads' is 1024")
})

test_that("a native error reaches the user without the entry's name or a call", {
  e <- tryCatch(korvessa:::.trio_call(c("1", "1", "1"), c("1", "2", "3"), matrix(3L, 3, 1),
                                      c(0L, 0L, 1L), 0.1, 0L, 1e-9, 0L, FALSE, FALSE, NULL, 0L),
                error = identity)
  expect_s3_class(e, "korvessa_input_error")
  expect_identical(e$argument, "threads")
  expect_null(conditionCall(e))
  expect_false(grepl("Error in|kv_trio_fit", conditionMessage(e)))
})

test_that("the .C entries' text is the same before and after a threaded analysis", {
  d <- korvessa:::.simulate_trios(60, 5, children = 1:2, missing = 0.05, seed = 10)
  before <- .trio_tdt_lines(d$famid, d$pid, d$gtype, d$status, 0.05)
  set.seed(1)
  fit <- trio_tdt(trio_ped(d), d$gtype, nperm = 200, progress = FALSE, threads = 2)
  after <- .trio_tdt_lines(d$famid, d$pid, d$gtype, d$status, 0.05)
  expect_identical(after[c("likelihood", "haplotypes", "families", "transmissions", "result")],
                   before[c("likelihood", "haplotypes", "families", "transmissions", "result")])
})
