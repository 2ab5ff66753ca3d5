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

# One small result of every class, for the methods and names tables.
every_result <- function() {
  set.seed(21)
  g <- korvessa:::.simulate_unrelated(200, 4, founder_ct = 5, missing = 0)
  d <- data.frame(y = rbinom(200, 1, 0.4), sex = sample(c("f", "m"), 200, TRUE))
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  assoc <- suppressMessages(hap_assoc(y ~ sex, data = d, geno = g, min_freq = 0.05,
                                      interaction = "sex"))
  list(hap_em = hap_em(g, min_freq = 0.05), hap_assoc = assoc,
       trio_tdt = suppressWarnings(trio_tdt(ped[1:12], progress = FALSE)),
       trio_rr = suppressWarnings(trio_rr(ped[1:12], min_freq = 0.05)),
       hap_scan = suppressMessages(hap_scan(g, sliding_windows(4, 2), y = d$y, nperm = 5,
                                            progress = FALSE)),
       trio_scan = suppressWarnings(trio_scan(ped[1:12], sliding_windows(3, 2), nperm = 5,
                                              progress = FALSE)))
}

test_that("every result class answers its methods, or says it has nothing to give", {
  res <- every_result()
  # 1: a value; 0: a classed error naming what is missing
  answers <- read.table(header = TRUE, text = "
    class     coef vcov confint logLik nobs
    hap_em       1    0       0      1    1
    hap_assoc    1    1       1      1    1
    trio_tdt     1    0       0      1    1
    trio_rr      1    1       1      1    1
    hap_scan     0    0       0      0    0
    trio_scan    0    0       0      0    0")
  for (i in seq_len(nrow(answers))) {
    x <- res[[answers$class[i]]]
    expect_s3_class(x, answers$class[i])
    expect_gt(length(capture.output(print(x))), 0)
    expect_gt(length(capture.output(print(summary(x)))), 0)
    expect_s3_class(as.data.frame(x), "data.frame")
    if (requireNamespace("generics", quietly = TRUE))
      expect_s3_class(generics::tidy(x), "data.frame")
    for (m in names(answers)[-1]) {
      f <- match.fun(m)
      if (answers[[m]][i] == 1) expect_false(is.null(f(x)), info = paste(m, answers$class[i]))
      else expect_error(f(x), sprintf("%s() has nothing to give for a %s result", m,
                                      answers$class[i]), fixed = TRUE,
                        class = "korvessa_no_method")
    }
  }
  expect_identical(nobs(res$trio_tdt), as.integer(res$trio_tdt$account$families_used))
  expect_identical(nobs(res$trio_rr), res$trio_rr$nobs)
  expect_identical(dim(vcov(res$trio_rr)), rep(length(coef(res$trio_rr)), 2))
  expect_equal(as.numeric(logLik(res$trio_tdt)), res$trio_tdt$loglik)
})

test_that("every result table names its columns by one scheme; the old names still read", {
  res <- every_result()
  tables <- list(haplotypes = res$hap_assoc$haplotypes,
                 interactions = res$hap_assoc$interactions,
                 anova = anova(res$hap_assoc), transmissions = res$trio_tdt$transmissions,
                 rr_effects = res$trio_rr$effects, rr_tests = res$trio_rr$tests,
                 hap_scan = res$hap_scan, trio_scan = res$trio_scan)
  old <- c("lower", "upper", "p_value", "rr_lower", "rr_upper")
  for (nm in names(tables)) {
    cols <- names(tables[[nm]])
    expect_false(any(cols %in% old), info = nm)
    # intervals and p-values by broom's names; the compound names keep theirs
    expect_true(all(grepl("^(p\\.value|p_perm|p_fwer|p_adjusted|poo_p_value|best_p_value)$",
                          grep("(^p_|p_value|^p\\.)", cols, value = TRUE))), info = nm)
    expect_identical(all(c("conf.low", "conf.high") %in% cols),
                     nm %in% c("haplotypes", "interactions", "transmissions", "rr_effects"),
                     info = nm)
  }
  expect_true(all(c("estimate", "std.error") %in% names(tables$haplotypes)))
  expect_true("rr" %in% names(tables$transmissions))
  expect_true("rr" %in% names(tables$rr_effects))
  expect_identical(names(tables$rr_tests)[2:4], c("statistic", "df", "p.value"))
  expect_identical(names(res$hap_assoc$global)[1:3], c("statistic", "df", "p.value"))
  tab <- tables$transmissions
  expect_warning(v <- tab$rr_lower, "'rr_lower' is now called 'conf.low'",
                 class = "korvessa_deprecated")
  expect_identical(v, tab$conf.low)
  expect_warning(v <- res$hap_assoc$global$p_value, class = "korvessa_deprecated")
  expect_identical(v, res$hap_assoc$global$p.value)
  expect_warning(v <- tables$haplotypes[["upper"]], class = "korvessa_deprecated")
  expect_identical(v, tables$haplotypes$conf.high)
  # a name that never existed is still NULL, as for any data frame
  expect_null(tab$no_such_column)
})

test_that("anova labels models by their formulas and prints two decimals", {
  res <- every_result()
  a <- anova(res$hap_assoc)
  expect_identical(a$model, c("y ~ sex", "y ~ sex + additive haplotypes x sex"))
  out <- capture.output(print(a))
  expect_true(any(grepl(formatC(a$loglik[2], format = "f", digits = 2), out, fixed = TRUE)))
})

test_that("print(hap_em) names the SNPs, or the first and last with positions", {
  res <- every_result()
  expect_output(print(res$hap_em), paste("SNPs:", paste(res$hap_em$snps, collapse = ", ")),
                fixed = TRUE)
  expect_identical(korvessa:::.snp_span(paste0("rs", 1:12), rep("6", 12), 1000 * (1:12)),
                   "SNPs: rs1 (6:1,000) to rs12 (6:12,000)")
})
