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
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), x_dose = "double") | \'x_dose\' must be one of "haploid", "inactivation"; it is "double"
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), x_dose = 2) | \'x_dose\' must be one of "haploid", "inactivation"
hap_scan(g0, list(1:2), y = c(0, 1, 0, 1, 1, 0), x_dose = NA) | \'x_dose\' must be one of "haploid", "inactivation"
hap_scan(g0, list(1:2), y = c(0, 1, 0, 1, 1, 0), x_dose = c("haploid", "x")) | \'x_dose\' must be one of
hap_em(g0, cl = "futures") | \'cl\' must be a cluster
hap_em(g0, cl = 0) | \'cl\' must be one whole number from 1 to 1024
hap_em(g0, cl = NA) | \'cl\' must be a cluster
hap_em(g0, cl = list(1, 2)) | \'cl\' must be a cluster
'))
})

# The native trait scan's own checks, on a call with a valid genotype
# matrix, windows and settings but for one argument.
scan_assoc_call <- function(geno = matrix(c(1L, 3L, 2L, 3L), 2), windows = list(1:2),
                            seeds = c(1, 2)[seq_along(windows)], haploid_copies = 1,
                            trait = list()) {
  .Call("kv_hap_scan_assoc", geno, windows, 0.01, 1L, 1e-9, 100L, seeds, 1L, trait, NULL, 0,
        0, haploid_copies, PACKAGE = "korvessa")
}
em_starts_call <- function(starts, added = TRUE) {
  .Call("kv_hap_em_full_starts", matrix(c(1L, 3L, 2L, 3L), 2), 0.01, 3L, 1e-9, 100L, 1, 0L,
        1L, starts, added, PACKAGE = "korvessa")
}

test_that("the native scan and starts entries, x_dose and cl refuse bad values with a classed error naming the argument, window and cell", {
  cases <- list(
    list(quote(scan_assoc_call(geno = matrix(c(1L, 7L, 2L, 3L), 2))), "geno", row = 2L,
         column = 1L, says = "geno[2, 1]"),
    list(quote(scan_assoc_call(geno = matrix(c(1L, NA, 2L, 3L), 2))), "geno", row = 2L,
         column = 1L, says = "geno[2, 1]"),
    list(quote(scan_assoc_call(geno = matrix(c(1, 3, 2, 3), 2))), "geno"),
    list(quote(scan_assoc_call(windows = list(1:2, c(1L, 3L)))), "windows", window = 2L,
         says = "window 2"),
    list(quote(scan_assoc_call(windows = list(c(2L, 2L)))), "windows", window = 1L,
         says = "window 1 repeats"),
    list(quote(scan_assoc_call(windows = list(integer(0)))), "windows", window = 1L,
         says = "window 1"),
    list(quote(scan_assoc_call(seeds = c(1, 2))), "seeds"),
    list(quote(scan_assoc_call(seeds = -1)), "seeds"),
    list(quote(scan_assoc_call(haploid_copies = 3)), "haploid_copies"),
    list(quote(scan_assoc_call(haploid_copies = NA_real_)), "haploid_copies"),
    list(quote(scan_assoc_call(trait = NULL)), "trait"),
    list(quote(scan_assoc_call(trait = list(family = 1))), "trait"),
    list(quote(em_starts_call(NULL)), "starts"),
    list(quote(em_starts_call(c(2L, 1L))), "starts"),
    list(quote(em_starts_call(4L)), "starts"),
    list(quote(em_starts_call(1:4)), "starts"),
    list(quote(em_starts_call(1, 2)), "starts"),
    list(quote(em_starts_call(1L, NA)), "added"),
    list(quote(hap_em(c("12", "33"), cl = "x")), "cl"),
    list(quote(hap_em(c("12", "33"), cl = 2.5)), "cl"),
    list(quote(hap_assoc(c("12", "33", "11"), c(0, 1, 1), x_dose = "X")), "x_dose"),
    list(quote(hap_scan(c("12", "33", "11"), list(1:2), y = c(0, 1, 1), x_dose = 1)), "x_dose"))
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(suppressMessages(eval(case[[1]])), korvessa_input_error = function(e) e)
    expect_s3_class(e, "korvessa_input_error")
    expect_identical(e$argument, case[[2]], label = label)
    says <- if (is.null(case$says)) sprintf("'%s'", case[[2]]) else case$says
    expect_true(grepl(says, conditionMessage(e), fixed = TRUE), label = label)
    for (field in intersect(names(case), c("window", "row", "column")))
      expect_identical(e[[field]], case[[field]], label = paste(label, field))
  }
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
