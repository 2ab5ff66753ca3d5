# Hostile inputs to the trio analyses: see helper-hostile.R.

test_that("the trio analyses survive hostile inputs", {
  cases <- hostile_table('
code | expect
trio_tdt(ped0, c(strrep("0", 31), rep(strrep("1", 31), 5))) | ok
trio_tdt(ped0, c(strrep("3", 14), strrep("3", 14), strrep("1", 14), rep(strrep("1", 14), 3))) | ok
trio_tdt(ped0, rep(strrep("0", 31), 6)) | ok
trio_tdt(transform(ped0, affected = c(0, 0, 1, 0, 0, 1)), geno0) | so a 0/1 coding must be recoded
trio_tdt(transform(ped0, affected = c(0, 0, 1, 0, 0, 1)), geno0, unaffected = "contrast") | ok
trio_tdt(ped0, geno0, threads = 0) | \'threads\' must be one whole number
trio_tdt(ped0, geno0, threads = 2, nperm = 50) | ok
trio_tdt(ped0, geno0, engine = "haptdpn", nperm = 20) | ok
{ f <- local({ g <- geno0; trio_tdt(ped0, g) }); trio_phase(f) } | ok
')
  expect_hostile_cases(cases)
})
