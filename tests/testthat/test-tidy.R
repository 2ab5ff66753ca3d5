# tidy() and glance(): broom's columns, rows equal to the results' own tables.

test_that("tidy rows equal the result tables, on the link and the ratio scale", {
  skip_if_not_installed("generics")
  set.seed(14)
  g <- korvessa:::.simulate_unrelated(300, 5, founder_ct = 6, missing = 0.02)
  d <- data.frame(y = rbinom(300, 1, 0.4), age = rnorm(300))
  fit <- hap_assoc(y ~ age, data = d, geno = g, min_freq = 0.05)
  # broom's default: no interval columns unless asked for
  expect_false(any(c("conf.low", "conf.high") %in% names(generics::tidy(fit))))
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(td)[1:7], c("term", "estimate", "std.error", "statistic", "p.value",
                                     "conf.low", "conf.high"))
  tab <- fit$haplotypes[-1, ]
  rows <- match(tab$haplotype, td$haplotype)
  expect_false(anyNA(rows))
  expect_equal(td$estimate[rows], tab$estimate)
  expect_equal(td$conf.low[rows], tab$conf.low)
  expect_equal(td$conf.high[rows], tab$conf.high)
  expect_equal(td$p.value[rows], tab$p.value)
  expect_identical(td$alleles[rows], tab$alleles)
  ex <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  expect_equal(ex$estimate[rows], tab$odds_ratio)
  expect_equal(ex$conf.low, exp(td$conf.low))
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_equal(gl$p.value, fit$global$p.value)
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
  expect_identical(generics::tidy(fit$em)$estimate, fit$em$haplotypes$frequency)

  sc <- hap_scan(g, sliding_windows(5, 2), y = d$y, nperm = 9, progress = FALSE)
  ts <- generics::tidy(sc)
  expect_identical(ts$p.value, sc$p.value)
  expect_identical(ts$p.adjusted, sc$p_adjusted)
  expect_identical(generics::glance(sc)$p.scan, attr(sc, "p_scan"))
})

test_that("tidy of a transmission test holds its ratios, and a fit without a table gives no rows", {
  skip_if_not_installed("generics")
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  fit <- suppressWarnings(trio_tdt(ped[1:12], progress = FALSE))
  td <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  tab <- fit$transmissions[!fit$transmissions$pooled, ]
  expect_identical(td$term, tab$haplotype)
  expect_equal(td$estimate, tab$rr)
  expect_equal(td$conf.low, tab$conf.low)
  expect_equal(td$conf.high, tab$conf.high)
  expect_equal(td$p.value, tab$p.value)
  expect_identical(generics::glance(fit)$statistic, fit$statistic)
  bare <- fit
  bare$transmissions <- NULL
  expect_identical(nrow(generics::tidy(bare)), 0L)
})
