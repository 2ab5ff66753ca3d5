# The R wrapper and the bundled example.

test_that("hap_em_unrelated parses the lines into R values", {
  fit <- hap_em_unrelated("33", lim = 0.1, mode = 1)
  expect_identical(fit$haplotypes,
                   data.frame(haplotype = c("11", "22", "12", "21"), frequency = rep(0.25, 4),
                              stringsAsFactors = FALSE))
  expect_identical(dim(fit$probs), c(1L, 11L))
  expect_identical(colnames(fit$probs)[c(1, 2, 9, 11)], c("11/11", "11/22", "12/21", "other"))
  expect_identical(unname(fit$probs[1, c(2, 9)]), c(0.5, 0.5))
  expect_equal(fit$loglik, log(0.25))
  fit0 <- hap_em_unrelated("3333333333", lim = 0.1, mode = 0)
  expect_identical(colnames(fit0$probs), "other")
  expect_true(is.nan(hap_em_unrelated("3333333333", lim = 0.1, mode = 1)$probs[1, 1]))
  expect_null(hap_em_unrelated("33", mode = 2)$probs)
})

test_that("mode 1 with a loose room bound sizes probs from a first run", {
  # 8 SNPs and lim 1e-4 allow 256 haplotypes: 296000 characters a person
  g <- rep(c("11111111", "22222222", "12121212", "21212121"), 3000)
  fit <- hap_em_unrelated(g, lim = 1e-4, mode = 1)
  expect_identical(nrow(fit$haplotypes), 4L)
  expect_identical(dim(fit$probs), c(12000L, 11L))
})

test_that("the bundled example runs and prints its haplotype table", {
  out <- capture.output(fit <- korvessa:::.demo_unrelated())
  expect_true(any(grepl("^Log-likelihood -[0-9.]+; [0-9]+ haplotypes with frequency >= 0.01$", out)))
  expect_gt(nrow(fit$haplotypes), 5)
  expect_setequal(unique(fit$pairs$person), sprintf("P%03d", 1:300))
})
