# Hostile inputs to the full estimator (see helper-hostile.R).

hostile_fullem_cases <- hostile_table('
code | expect
hap_em(strrep("3", 16), min_freq = 0, per_person = "pairs") | raise \'min_freq\' or use per_person = "counts"
hap_em(strrep("3", 16), min_freq = 0, per_person = "counts") | ok
.Call("kv_hap_em_full", matrix(3L, 1, 16), 0, 1L, 1e-9, 100L, 1, 1L, PACKAGE = "korvessa") | would need a table of 1 people x 2147516417 columns
')

test_that("the full estimator survives hostile input with a clear error or its result", {
  expect_hostile_cases(hostile_fullem_cases)
})
