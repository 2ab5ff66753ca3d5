# Hostile inputs to the full estimator (see helper-hostile.R).

hostile_fullem_cases <- hostile_table('
code | expect
hap_em(strrep("3", 16), min_freq = 0, per_person = "pairs") | ok
{ set.seed(1); hap_em(matrix(sample(0:2, 24000, TRUE), 2000), min_freq = 0, per_person = "pairs") } | raise \'min_freq\' or use per_person = "counts"
{ set.seed(1); hap_em(matrix(sample(0:2, 24000, TRUE), 2000), min_freq = 0, per_person = "counts") } | ok
{ set.seed(1); .Call("kv_hap_em_full", matrix(sample(1:3, 24000, TRUE), 2000), 0, 1L, 1e-9, 100L, 1, 1L, PACKAGE = "korvessa") } | would need a table of 2000 people x
')

test_that("the full estimator survives hostile input with a clear error or its result", {
  expect_hostile_cases(hostile_fullem_cases)
})
