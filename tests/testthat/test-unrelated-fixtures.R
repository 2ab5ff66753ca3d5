# Small samples whose results can be worked out by hand.

test_that("genotype 33: haplotypes in order of first appearance, two best pairs", {
  bp <- paste0("0 33 >> 11 <> 22  P>> 0.1250000 D>> 0.1250000", "   ***", strrep(" ", 6),
               "12 <> 21  P>> 0.1250000 D>> 0.1250000")
  pair10 <- "0.000000 0.500000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.500000 0.000000 0.000000"
  cases <- list(
    list(mode = 2L, probs = NULL),
    list(mode = 1L, probs = pair10),
    list(mode = 0L, probs = "0.500000 0.500000 0.500000 0.500000 0.000000"))
  for (cs in cases) {
    r <- unrelated_lines("33", mode = cs$mode, lim = 0.1)
    expect_identical(r$haplotypes, c("11 0.250000", "22 0.250000", "12 0.250000", "21 0.250000"))
    expect_identical(r$bestpairs, bp)
    expect_identical(r$probs, cs$probs, info = cs$mode)
    expect_equal(r$loglik, log(0.25))
  }
})

test_that("genotype 3 converges to 0.5 / 0.5 with log-likelihood ln 0.5", {
  r <- unrelated_lines("3", mode = 0L, lim = 0.1)
  expect_identical(r$haplotypes, c("1 0.500000", "2 0.500000"))
  expect_identical(r$bestpairs, "0 3 >> 1 <> 2  P>> 0.5000000 D>> 0.5000000")
  expect_identical(r$probs, "1.000000 1.000000 0.000000")
  expect_identical(r$loglik, log(0.5))
})

test_that("genotype 0: four ordered pairs, reversed copy dropped, D below P", {
  r <- unrelated_lines("0", mode = 1L, lim = 0.1)
  expect_identical(r$haplotypes, c("1 0.500000", "2 0.500000"))
  expect_identical(r$bestpairs, "0 0 >> 1 <> 2  P>> 0.5000000 D>> 0.2500000")
  expect_identical(r$probs, "0.250000 0.500000 0.250000 0.000000")
})

test_that("distinct genotypes are counted and long strings are cut", {
  r <- unrelated_lines(c("3301", "3301", "1120"), mode = 2L, lim = 0.01)
  expect_identical(sub(" >>.*", "", r$bestpairs), c("0 3301", "1 3301", "2 1120"))
  cut <- unrelated_c(c("1320", "13201"), 2L, 0.01, blanks(13, 16), blanks(300, 2), "")
  expect_identical(cut[[3]], c("1320", "1320"))
  expect_identical(sub(" >>.*", "", cut$bestpairs), c("0 1320", "1 1320"))
})

test_that("no reported haplotype: c = 0 lines, and -nan for a person without pairs", {
  # 3333333333 alone is rare (weight 1/1024) and no haplotype is listed
  cases <- list(
    list(g = "3333333333", mode = 1L, probs = ref_nan86, loglik = 10000),
    list(g = "3333333333", mode = 0L, probs = "2.000000", loglik = 10000),
    list(g = c("11", "22"), mode = 1L, lim = 0.9, probs = c("1.000000", "1.000000")),
    list(g = c("11", "22"), mode = 0L, lim = 0.9, probs = c("2.000000", "2.000000")))
  for (cs in cases) {
    r <- unrelated_lines(cs$g, mode = cs$mode, lim = if (is.null(cs$lim)) 0.1 else cs$lim)
    expect_identical(r$haplotypes, character(0))
    expect_identical(r$probs, cs$probs, info = paste(cs$g, cs$mode))
    if (!is.null(cs$loglik)) expect_identical(r$loglik, cs$loglik)
  }
  r <- unrelated_lines(c("3333333333", "1111111111", "3331111111"), mode = 0L, lim = 0.1)
  expect_identical(r$bestpairs[1], "0 3333333333 >> ")
  expect_identical(r$probs[1], paste(rep(ref_nan86, 3), collapse = " "))
})

test_that("mode-0 remainder is 2 minus the running sum, so a zero prints unsigned", {
  # subtracting the doses from 2 one by one would leave -2.2e-16 ("-0.000000")
  r <- unrelated_lines(c("22", "31", "20", "12", "00", "00"), mode = 0L, lim = 0.001)
  expect_identical(r$probs[5:6], rep("0.833344 0.500000 0.250000 0.416656 0.000000", 2))
})

test_that("best pairs: nine slots at most, then D>> drops to zero", {
  # 32 equally likely resolutions: 16 unordered pairs of equal frequency
  r <- unrelated_lines("33333", mode = 2L, lim = 0.01)
  bp <- r$bestpairs
  expect_identical(lengths(regmatches(bp, gregexpr(" <> ", bp))), 9L)
  expect_identical(lengths(regmatches(bp, gregexpr("D>> 0.0000000", bp))), 9L)
  # a pair whose first haplotype is the second of a listed pair is skipped
  # even when it is not that pair's reversed copy: 12 <> 21 never shows
  r <- unrelated_lines("00", mode = 2L, lim = 0.01)
  pairs <- regmatches(r$bestpairs, gregexpr("[12]{2} <> [12]{2}", r$bestpairs))[[1]]
  firsts <- substr(pairs, 1, 2); seconds <- substr(pairs, 7, 8)
  for (k in seq_along(pairs)) expect_false(firsts[k] %in% seconds[seq_len(k - 1)])
  expect_identical(pairs, c("11 <> 12", "21 <> 22", "11 <> 21", "11 <> 22"))
})

test_that("mode 2 reports every haplotype without the 1500 cap; modes 0 and 1 stop", {
  # 1501 people with distinct homozygous genotypes: 1501 haplotypes at 1/1501
  codes <- 0:1500
  g <- vapply(codes, function(x) paste(ifelse(bitwAnd(x, 2^(0:10)) != 0, "2", "1"), collapse = ""), "")
  r <- unrelated_lines(g, mode = 2L, lim = 0)
  expect_length(r$haplotypes, 1501)
  # exactly 1500 is still allowed
  expect_length(unrelated_lines(g[-1501], mode = 0L, lim = 0)$haplotypes, 1500)
  for (m in 0:1)
    expect_error(unrelated_lines(g, mode = m, lim = 0),
                 "Error in itegeppQMZ: Too much estimated haplotypes. Increase option lim.",
                 fixed = TRUE)
})

test_that("no persons: nothing written, log-likelihood 0; L = 0 shares one genotype", {
  r <- unrelated_c("1", 1L, 0.1, blanks(10), character(0), character(0), nrow = 0L)
  expect_identical(r$likelihood, 0)
  expect_identical(r$haplotypes, blanks(10))
  r <- unrelated_lines(c("", "12", "3"), mode = 0L, lim = 0.5)
  expect_identical(r$haplotypes, " 1.000000")
  expect_identical(r$bestpairs, c("0  >>  <>   P>> 1.0000000 D>> 1.0000000",
                                  "1  >>  <>   P>> 1.0000000 D>> 1.0000000",
                                  "2  >>  <>   P>> 1.0000000 D>> 1.0000000"))
  expect_identical(r$probs, rep("2.000000 0.000000", 3))
  expect_identical(r$loglik, 0)
})
