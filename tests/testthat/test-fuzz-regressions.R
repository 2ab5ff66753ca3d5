# Inputs the fuzz targets (tests/fuzz/) found, kept as tests of the raw
# entries they reached.

test_that("a genotype with thirty missing calls before a stray character has no pairs, at once", {
  # The pair listing used to branch through all 4^30 resolutions of the
  # missing calls before it met the 'x'; now the family is simply left out.
  g <- paste0(strrep("0", 30), "x")
  fam <- list(c("1", "1", "1"), c("1", "2", "3"), rep(g, 3), c(0L, 0L, 1L), 3L, 0.1)
  old <- do.call(.C, c("haptdpn", fam, list(result = strrep(" ", 71), PACKAGE = "korvessa")))
  expect_identical(old$result, "0 ")
  L <- 31
  expect_output(
    zr <- do.call(.C, c("haptdpnZR", fam, list(
      likelihood = strrep(" ", 40), haplotypes = rep(strrep(" ", L + 40), 11),
      families = rep(strrep(" ", 16 + 5 * L + 40), 3),
      transmissions = rep(strrep(" ", L + 120), 12), result = strrep(" ", L + 40),
      PACKAGE = "korvessa"))),
    "Contradiction in family 1")
  expect_identical(zr$result, "0  nhap:   0")
})
