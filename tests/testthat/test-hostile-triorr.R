# Hostile inputs to trio_rr() and its native entries: see helper-hostile.R.

test_that("trio_rr() and its entries refuse hostile input without crashing", {
  cases <- hostile_table('
code | expect
trio_rr(ped0, geno0) | ok
trio_rr(ped0, geno0, maternal = TRUE, poo = TRUE, response = "mult") | ok
trio_rr(ped0, rep("0000", 6)) | no case-parent triad can be used
trio_rr(ped0, c(geno0[1:5], "0003")) | ok
trio_rr(ped0, rep(paste0(strrep("0", 30), "3"), 6)) | no case-parent triad can be used
trio_rr(ped0, c(rep(paste0(strrep("0", 30), "3"), 3), rep(paste0(strrep("1", 30), "3"), 3))) | ok
{set.seed(1); s <- korvessa:::.simulate_rr_triads(3, n_snp = 8, missing_call = 0.6); trio_rr(s$ped, s$geno)} | ok
trio_rr(transform(ped0, father = mother, mother = father, sex = rep(c(1, 2, 1), 2)), geno0) | their sex is female
trio_rr(transform(ped0, father = replace(father, 1, "c")), geno0) | their own ancestor
trio_rr(rbind(ped0, data.frame(fid = "f9", iid = "x", father = "0", mother = "0", affected = 2)), c(geno0, "1111")) | ok
trio_rr(ped0, geno0, max_iter = 1) | ok
tryCatch(trio_rr(ped0[1:3, ], rep(strrep("3", 24), 3)), korvessa_input_error = function(e) stop("classed: ", conditionMessage(e))) | classed: no case-parent triad can be used
trio_rr(ped0, geno0, min_freq = 1) | ok
trio_rr(ped0[0, ], geno0) | \'ped\' has no rows
trio_rr(ped0, geno0[1:5]) | \'geno\' has 5 rows but \'ped\' has 6
trio_rr(ped0, geno0, reference = NA_character_) | \'reference\' must be
trio_rr(ped0, geno0, strata = 1:2) | \'strata\' must name a column
trio_rr(ped0, geno0, conf_level = 1) | \'conf_level\' must lie strictly between 0 and 1
.Call("kv_trio_rr_states", matrix(1L, 2, 3), matrix(1L, 2, 3), matrix(1L, 1, 3), c(TRUE, TRUE), c(TRUE, TRUE), PACKAGE = "korvessa") | must have the same dimensions
.Call("kv_trio_rr_states", matrix(4L, 1, 3), matrix(1L, 1, 3), matrix(1L, 1, 3), TRUE, TRUE, PACKAGE = "korvessa") | child[1, 1] is not a genotype code
.Call("kv_trio_rr_states", matrix(1L, 1, 32), matrix(1L, 1, 32), matrix(1L, 1, 32), TRUE, TRUE, PACKAGE = "korvessa") | 1 to 31 are supported
.Call("kv_trio_rr_states", matrix(1L, 1, 2), matrix(1L, 1, 2), matrix(1L, 1, 2), NA, TRUE, PACKAGE = "korvessa") | \'mother_present\'[1] is NA
stopifnot(.Call("kv_trio_rr_states", matrix(0L, 1, 31), matrix(0L, 1, 31), matrix(0L, 1, 31), FALSE, FALSE, PACKAGE = "korvessa")$left_reason == 1L) | ok
stopifnot(.Call("kv_trio_rr_states", matrix(c(1L, integer(10)), 1), matrix(c(1L, integer(10)), 1), matrix(c(1L, integer(10)), 1), TRUE, TRUE, PACKAGE = "korvessa")$left_reason == 2L) | ok
.Call("kv_trio_rr_loglik", c(0L, 1L), 5L, -1L, 0L, -1L, 0L, 1, matrix(0), matrix(0), TRUE, 1L, PACKAGE = "korvessa") | \'mt\'[1] is outside 0..0
.Call("kv_trio_rr_loglik", c(0L, 2L), 0L, -1L, 0L, -1L, 0L, 1, matrix(0), matrix(0), TRUE, 1L, PACKAGE = "korvessa") | must run from 0 to the number of states
.Call("kv_trio_rr_loglik", c(0L, 2L, 1L, 2L), c(0L, 0L), c(-1L, -1L), c(0L, 0L), c(-1L, -1L), 0L, 1, matrix(0), matrix(0), TRUE, 1L, PACKAGE = "korvessa") | smaller than the element before it
.Call("kv_trio_rr_loglik", c(0L, 1L), 0L, -1L, 0L, -1L, 1L, 1, matrix(0), matrix(0), TRUE, 1L, PACKAGE = "korvessa") | \'hap_cat\'[1] is outside 0..0
.Call("kv_trio_rr_loglik", c(0L, 1L), 0L, -1L, 0L, -1L, 0L, NaN, matrix(0), matrix(0), TRUE, 1L, PACKAGE = "korvessa") | \'p\'[1] must be a finite number
.Call("kv_trio_rr_loglik", c(0L, 1L), 0L, -1L, 0L, -1L, 0L, 1, matrix(0, 2, 3), matrix(0, 2, 3), TRUE, 1L, PACKAGE = "korvessa") | must be square matrices
.Call("kv_trio_rr_loglik", c(0L, 1L), 0L, -1L, 0L, -1L, 0L, 1, matrix(0), matrix(0), NA, 1L, PACKAGE = "korvessa") | \'gradient\' must be TRUE or FALSE
.Call("kv_trio_rr_loglik", c(0L, 1L), 0L, -1L, 0L, -1L, 0L, 1, matrix(0), matrix(0), TRUE, 0L, PACKAGE = "korvessa") | \'threads\' must be a whole number
{st <- list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L); stopifnot(is.finite(.Call("kv_trio_rr_fit", list(st), 0L, list(1), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa")$loglik))} | ok
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 3L, mu = -1L, ft = 0L, fu = -1L)), 0L, list(1), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | \'mt\'[1] is outside 0..0
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 0L)), 0L, list(1), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | \'mu\' must be an integer vector
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L)), 0L, list(1, 1), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | \'p_start\' must be a list of 1
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L)), 0L, list(0), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | is all 0
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L)), 0L, list(1), matrix(0, 4, 1), matrix(0, 1, 0), 0, c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | same number of rows
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L)), 0L, list(1), matrix(0, 1, 1), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | \'theta_start\' must be a double vector of length 1
.Call("kv_trio_rr_fit", list(list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L)), 0L, list(1), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 3), PACKAGE = "korvessa") | \'hessian\' must be 0, 1 or 2
.Call("kv_trio_rr_fit", list(), 0L, list(), matrix(0, 1, 0), matrix(0, 1, 0), numeric(), c(1e-8, 10, 1, 1), PACKAGE = "korvessa") | \'blocks\' must be a non-empty list
trio_rr(ped0, geno0, threads = 0) | \'threads\' must be one whole number
.Call("kv_trio_rr_null_em", c(0L, 1L), 3L, -1L, 0L, -1L, 2, 1e-8, 10, PACKAGE = "korvessa") | \'mt\'[1] is outside 0..1
.Call("kv_trio_rr_null_em", c(0L, 1L), 0L, -1L, 0L, -1L, 1, 1e-8, 0, PACKAGE = "korvessa") | \'max_iter\' must be a whole number
.Call("kv_trio_rr_null_em_above", c(0L, 1L), 2L, -1L, 0L, -1L, 2, 0.1, 1e-8, 10, PACKAGE = "korvessa") | \'mt\'[1] is outside 0..1
.Call("kv_trio_rr_null_em_above", c(0L, 1L), 0L, -1L, 0L, -1L, 1, 2, 1e-8, 10, PACKAGE = "korvessa") | \'min_freq\' must be in [0, 1]
stopifnot(is.null(.Call("kv_trio_rr_null_em_above", c(0L, 1L), 0L, -1L, 0L, -1L, 1, 0.5, 1e-8, 10, PACKAGE = "korvessa")$states)) | ok
stopifnot(.Call("kv_trio_rr_null_em_above", c(0L, 1L, 2L), c(0L, 1L), c(-1L, -1L), c(0L, 0L), c(-1L, -1L), 2, 0.3, 1e-8, 100, PACKAGE = "korvessa")$lost[2]) | ok
stopifnot(isTRUE(.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, NULL, c(FALSE, FALSE, FALSE), NULL, c(1e-8, 10, 1), PACKAGE = "korvessa")$fitted)) | ok
stopifnot(isFALSE(.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, integer(), c(FALSE, FALSE, FALSE), NULL, c(1e-8, 10, 1), PACKAGE = "korvessa")$fitted)) | ok
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 3L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, NULL, c(FALSE, FALSE, FALSE), NULL, c(1e-8, 10, 1), PACKAGE = "korvessa") | \'mt\'[1] is outside
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L), 0L, 1L, 0.01, NULL, c(FALSE, FALSE, FALSE), NULL, c(1e-8, 10, 1), PACKAGE = "korvessa") | \'mu\' must be
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, 5L, c(FALSE, FALSE, FALSE), NULL, c(1e-8, 10, 1), PACKAGE = "korvessa") | \'reference\'[1] is outside
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, NULL, c(FALSE, FALSE, FALSE), structure(2L, levels = 1), c(1e-8, 10, 1), PACKAGE = "korvessa") | \'strata\'[1] is outside
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, NULL, c(FALSE, FALSE, FALSE), 1:2, c(1e-8, 10, 1), PACKAGE = "korvessa") | \'strata\' must be
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, NULL, NA, NULL, c(1e-8, 10, 1), PACKAGE = "korvessa") | \'model\'
.Call("kv_trio_rr_fit_analysis", list(fam_start = c(0L, 1L), mt = 0L, mu = -1L, ft = 0L, fu = -1L), 0L, 1L, 0.01, NULL, c(FALSE, FALSE, FALSE), NULL, c(1e-8, 10), PACKAGE = "korvessa") | must be c(
.Call("kv_trio_rr_categories", c(0.5, NaN), 0:1, 1L, 0.01, NULL, PACKAGE = "korvessa") | \'p\'[2] must be a finite number
.Call("kv_trio_rr_categories", c(0.5, 0.5), 0L, 1L, 0.01, NULL, PACKAGE = "korvessa") | \'code\' must
.Call("kv_trio_rr_design", 3L, 4L, c(TRUE, TRUE, FALSE, FALSE), PACKAGE = "korvessa") | \'base\' must be
.Call("kv_trio_rr_design", 3L, 1L, c(TRUE, NA, FALSE, FALSE), PACKAGE = "korvessa") | \'flags\'[2] is NA
')
  expect_hostile_cases(cases)
})
