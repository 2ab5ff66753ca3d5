# Hostile inputs to the full estimator (see helper-hostile.R).

hostile_fullem_cases <- hostile_table('
code | expect
hap_em(strrep("3", 16), min_freq = 0, per_person = "pairs") | ok
{ set.seed(1); hap_em(matrix(sample(0:2, 24000, TRUE), 2000), min_freq = 0, per_person = "pairs") } | raise \'min_freq\' or use per_person = "counts"
{ set.seed(1); hap_em(matrix(sample(0:2, 24000, TRUE), 2000), min_freq = 0, per_person = "counts") } | ok
{ set.seed(1); .Call("kv_hap_em_full", matrix(sample(1:3, 24000, TRUE), 2000), 0, 1L, 1e-9, 100L, 1, 1L, 1L, PACKAGE = "korvessa") } | would need a table of 2000 people x
hap_em(matrix(c(0L,NA, NA,2L, NA,2L, NA,0L, 1L,NA, NA,1L, 1L,NA, 0L,NA, 0L,0L), nrow = 2)) | ok
hap_em(matrix(c(0L,NA,NA, NA,2L,NA, NA,2L,NA, NA,0L,NA, 1L,NA,NA, NA,1L,NA, 1L,NA,NA, 0L,NA,NA, 0L,0L,NA), nrow = 3), per_person = "pairs") | ok
{ set.seed(3); x <- matrix(sample(c(0:2, NA), 4 * 14, TRUE, prob = c(1, 1, 1, 6)), 4); hap_assoc(x, y = c(0, 1, 0, 1)) } | ok
')

test_that("the full estimator survives hostile input with a clear error or its result", {
  expect_hostile_cases(hostile_fullem_cases)
})
