# The entry against the direct reading (helper-unrelated-reference.R), line
# for line and bit for bit, on random samples and at the switch points.

expect_same_as_reference <- function(g, mode, lim, info = "") {
  expect_identical(unrelated_lines(g, mode = mode, lim = lim), ref_itegepp(g, mode = mode, lim = lim),
                   info = paste(info, "mode", mode, "lim", lim))
}

test_that("random samples with linkage disequilibrium, every mode", {
  set.seed(101)
  for (it in 1:14) {
    L <- sample(1:7, 1)
    n <- sample(1:30, 1)
    g <- korvessa:::.simulate_unrelated(n, L, founder_ct = sample(2:8, 1), flip = 0.05,
                                        missing = runif(1, 0, 0.3))
    lim <- sample(c(0, 0.001, 0.02, 0.2), 1)
    for (mode in c(0L, 1L, 2L)) expect_same_as_reference(g, mode, lim, paste(g, collapse = " "))
  }
})

test_that("rare genotypes: heavy missingness and many heterozygous SNPs", {
  set.seed(202)
  for (it in 1:3) {
    L <- 8
    n <- 25
    g <- korvessa:::.simulate_unrelated(n, L, founder_ct = 4, flip = 0.02, missing = 0.02)
    # rare: 1 person at k + 2m >= 10, with m from 1 to 5 missing SNPs
    for (m in c(1, 3, 5)) {
      ch <- c(rep("0", m), rep("3", L - m))
      g <- c(g, paste(sample(ch), collapse = ""))
    }
    expect_same_as_reference(g, sample(0:1, 1), 0.01, paste(g, collapse = " "))
  }
})

test_that("common/rare threshold 0.001: weights 1/512 and 2/1024 enumerate, 1/1024 does not", {
  het9 <- paste0(strrep("3", 9), "1")
  het10 <- strrep("3", 10)
  miss1 <- paste0("0", strrep("3", 8), "1")  # 1 / (2^8 * 4) = 1/1024
  base <- c("1111111111", "2222222222", "1111122222", "2222211111")
  cases <- list(c(base, het9), c(base, het10), c(base, het10, het10), c(base, miss1))
  for (g in cases) expect_same_as_reference(g, 0L, 0.01, paste(g, collapse = " "))
  # alone, 3333333333 lists no haplotype; twice it is enumerated
  expect_length(unrelated_lines(het10, lim = 0)$haplotypes, 0)
  expect_length(unrelated_lines(c(het10, het10), lim = 0)$haplotypes, 1024)
})

test_that("the bundled example (300 people, 10 SNPs) matches in modes 1 and 0", {
  path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
  g <- utils::read.csv(path, colClasses = "character")$genotype
  expect_same_as_reference(g, 1L, 0.01, "example")
  expect_same_as_reference(g, 0L, 0.005, "example")
})
