# Hostile inputs to the association and scan functions: see helper-hostile.R.

test_that("bad association and scan arguments are errors that name them", {
  expect_hostile_cases(hostile_table('
code | expect
hap_assoc(geno = g0, y = case ~ age, data = data.frame(case = c(0, 1, 0, 1, 1, 0))) | the formula uses \'age\', which is not a column of \'data\'
hap_assoc(geno = g0, y = case ~ age, data = data.frame(case = 1:3, age = 1:3)) | \'data\' has 3 rows, \'geno\' has 6 people
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), effect = "multiplicative") | \'effect\' must be one of
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), effect = NA) | \'effect\' must be one of
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), family = "quasi") | \'family\' must be one of
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), covariates = data.frame(s = rep("f", 6)), interaction = "s") | \'interaction\' variable \'s\' is constant
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), interaction = 3) | \'interaction\' must be NULL or the name of one covariate
hap_assoc(rep("11", 6), c(0, 1, 0, 1, 1, 0)) | no haplotype term is left to test
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), effect = "dominant") | pooled for fewer than min_carriers = 5 expected carriers
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), effect = "dominant", min_carriers = 0) | ok
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), effect = "dominant", min_carriers = -1) | \'min_carriers\' must be one number of at least 0
hap_assoc(g0, c(0, 2, 0, 1, 5, 0), family = "poisson") | ok
hap_scan(g0, list(1:2), y = c(0, 1, 0, 1, 1, 0), nperm = 2.5) | \'nperm\' must be one whole number
hap_scan(g0, list(1:2), y = c(0, 1, 0, 1, 1, 0), nperm = -3) | \'nperm\' must be one whole number
hap_scan(g0, list(1, 2), y = c(0, 1, 0, 1, 1, 0), nperm = 3) | ok
hap_scan(g0, list(1:2), cl = "futures") | \'cl\' must be a cluster
trio_scan(ped0, list(1:2), geno = geno0, nperm = 1.5) | \'nperm\' must be one whole number
hap_assoc(case ~ 1, data = data.frame(case = c(0, 1, 0, 1, 1, 0))) | \'geno\' is missing: with a formula, give the genotypes
hap_em(g0, per_person = "pears") | \'per_person\' must be one of "none", "pairs", "counts"; it is "pears"
hap_em(g0, method = 1) | \'method\' must be one of "full", "classic"
trio_rr(ped0, geno = geno0, response = "additive") | \'response\' must be one of "free", "mult"
trio_scan(ped0, list(1:2), geno = geno0, method = "fast") | \'method\' must be one of "full", "classic"
hap_scan(g0, list(1:2), y = c(0, 1, 0, 1, 1, 0), family = "poisson") | \'family\' must be one of "binomial", "gaussian"
'))
})

test_that("a bad choice is a classed input error, whichever function it reaches", {
  g <- c("1312", "3302", "1111", "3333", "2213", "1212")
  calls <- list(quote(hap_em(g, method = "fast")), quote(hap_assoc(g, c(0, 1, 0, 1, 1, 0),
                family = "probit")), quote(as_genotypes(g, form = "bits")))
  for (cl in calls)
    expect_error(eval(cl), class = "korvessa_input_error", info = deparse(cl))
  # a unique prefix still selects, as match.arg() allows
  expect_identical(hap_em(g, method = "class")$method, "classic")
})
