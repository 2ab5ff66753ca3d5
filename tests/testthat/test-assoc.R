# hap_assoc(): regression of a trait on expected haplotype counts.

# The estimator the tests run: the default when the library has it.
assoc_method <- if (is.loaded("kv_hap_em_full", PACKAGE = "korvessa")) "full" else "classic"

# People drawing two haplotypes from `pool` with frequencies `freq`; returns
# the genotype strings and the haplotype counts each person really carries.
sim_people <- function(n, pool, freq) {
  L <- nchar(pool[1])
  i1 <- sample.int(length(pool), n, TRUE, freq)
  i2 <- sample.int(length(pool), n, TRUE, freq)
  alleles <- function(i) matrix(as.integer(unlist(strsplit(pool[i], ""))), n, L, byrow = TRUE)
  a <- alleles(i1)
  b <- alleles(i2)
  code <- ifelse(a != b, 3L, a)
  counts <- sapply(seq_along(pool), function(k) (i1 == k) + (i2 == k))
  colnames(counts) <- pool
  list(g = apply(code, 1, paste, collapse = ""), counts = counts)
}

# 33333 is explained by three different pairs of this pool: real phase
# uncertainty.
pool5 <- c("11111", "22222", "12121", "21212", "11222", "22111")
freq5 <- c(0.30, 0.25, 0.15, 0.12, 0.10, 0.08)

test_that("a planted risk haplotype is found and its effect covered", {
  set.seed(2024)
  s <- sim_people(1500, pool5, freq5)
  beta <- 0.9
  y <- rbinom(1500, 1, plogis(-1 + beta * s$counts[, "12121"]))
  fit <- hap_assoc(s$g, y, min_freq = 0.02, method = assoc_method)
  tab <- fit$haplotypes
  expect_identical(fit$reference, "11111")
  expect_identical(tab$haplotype[which.min(tab$p.value)], "12121")
  expect_lt(fit$global$p.value, 1e-6)
  risk <- tab[tab$haplotype == "12121", ]
  expect_true(risk$conf.low < beta && beta < risk$conf.high)
  expect_equal(risk$odds_ratio, exp(risk$estimate))
  # the permutation p-value of so strong an effect is the smallest possible
  set.seed(1)
  p1 <- hap_assoc(fit$em, y, min_freq = 0.02, nperm = 49)$global$p_perm
  expect_identical(p1, 1 / 50)
})

test_that("under the null the global p-values are close to uniform", {
  set.seed(77)
  p <- unlist(lapply(1:20, function(r) {
    s <- sim_people(200, pool5, freq5)
    em <- hap_em(s$g, min_freq = 0.02, per_person = "counts", method = assoc_method)
    vapply(1:20, function(k) {
      hap_assoc(em, rbinom(200, 1, 0.4), min_freq = 0.02)$global$p.value
    }, 0)
  }))
  # 400 replicates: the share below 0.05 has a standard error of 0.011
  expect_gt(mean(p < 0.05), 0.015)
  expect_lt(mean(p < 0.05), 0.095)
  expect_gt(suppressWarnings(stats::ks.test(p, "punif")$p.value), 1e-3)
  # a quantitative trait with a covariate, the same way
  pq <- replicate(150, {
    s <- sim_people(150, pool5, freq5)
    x <- rnorm(150)
    hap_assoc(s$g, 0.5 * x + rnorm(150), covariates = data.frame(x = x), family = "gaussian",
              min_freq = 0.02, method = assoc_method)$global$p.value
  })
  expect_lt(mean(pq < 0.05), 0.11)
  expect_gt(suppressWarnings(stats::ks.test(pq, "punif")$p.value), 1e-3)
})

test_that("with phase known the fit is glm on the counted haplotypes", {
  # pool members differ from 1111 at one SNP: people heterozygous at two
  # SNPs are left out, so every genotype has a single unordered pair
  pool <- c("1111", "2111", "1211", "1121", "1112")
  set.seed(9)
  s <- sim_people(1200, pool, c(0.4, 0.2, 0.15, 0.15, 0.1))
  known <- nchar(gsub("[^3]", "", s$g)) <= 1
  g <- s$g[known]
  counted <- s$counts[known, ]
  n <- length(g)
  x <- rnorm(n)
  for (family in c("binomial", "gaussian")) {
    y <- if (family == "binomial") rbinom(n, 1, plogis(-0.5 + 0.4 * counted[, "1211"])) else
      0.3 * counted[, "2111"] + x + rnorm(n)
    fit <- hap_assoc(g, y, covariates = data.frame(x = x), family = family, min_freq = 0.01,
                     method = assoc_method)
    pp <- fit$em$per_person
    expect_lt(max(abs(pp - round(pp))), 1e-12)
    ref <- names(which.max(colSums(counted)))
    expect_identical(fit$reference, ref)
    others <- setdiff(pool, ref)
    direct <- glm(y ~ x + counted[, others], family = family)
    b <- coef(direct)[-(1:2)]
    expect_equal(fit$haplotypes$estimate[match(others, fit$haplotypes$haplotype)], unname(b),
                 tolerance = 1e-8)
    se <- sqrt(diag(vcov(direct)))[-(1:2)]
    expect_equal(fit$haplotypes$p.value[match(others, fit$haplotypes$haplotype)],
                 unname(summary(direct)$coefficients[-(1:2), 4]), tolerance = 1e-8)
    lr <- 2 * (as.numeric(logLik(direct)) - as.numeric(logLik(glm(y ~ x, family = family))))
    expect_equal(fit$global$statistic, lr, tolerance = 1e-8)
    expect_identical(fit$global$df, length(others))
  }
})

test_that("dropped people and columns are reported by messages", {
  set.seed(3)
  s <- sim_people(400, pool5, freq5)
  y <- rbinom(400, 1, 0.5)
  em <- hap_em(s$g, min_freq = 0.02, per_person = "counts", method = assoc_method)
  # everyone who may carry 21212 loses their trait: its column is then all zero
  carriers <- em$per_person[, "21212"] > 1e-12
  y2 <- replace(y, carriers, NA)
  expect_message(fit <- hap_assoc(em, y2, min_freq = 0.02),
                 sprintf("%d of 400 people dropped \\(%d missing trait\\)", sum(carriers),
                         sum(carriers)))
  expect_message(hap_assoc(em, y2, min_freq = 0.02), "hap_21212 dropped: constant")
  expect_identical(fit$dropped_haplotypes, "21212")
  expect_false("21212" %in% fit$haplotypes$haplotype)
  expect_identical(fit$n_used, 400L - sum(carriers))
  # a covariate equal to a haplotype column makes that column collinear
  cv <- data.frame(x = em$per_person[, "22222"])
  expect_message(fit <- hap_assoc(em, y, covariates = cv, min_freq = 0.02),
                 "hap_22222 dropped: collinear")
  expect_identical(fit$global$df, nrow(fit$haplotypes) - 1L)
  # a missing covariate
  cv <- data.frame(x = replace(rnorm(400), 1:3, NA))
  expect_message(hap_assoc(em, y, covariates = cv, min_freq = 0.02),
                 "3 of 400 people dropped \\(3 missing covariate\\)")
  # the classic estimate leaves out a rare genotype that no listed pair explains
  # (every listed haplotype carries allele 1 at the first SNP)
  g <- c(sim_people(100, c("1111111111", "1122112211", "1212121212"), c(0.5, 0.3, 0.2))$g,
         "3333333333")
  yy <- rep(0:1, length.out = 101)
  expect_message(suppressWarnings(fit <- hap_assoc(g, yy, method = "classic")),
                 "1 of 101 people dropped \\(1 unexplained genotype\\)")
  expect_identical(fit$dropped_people, 101L)
})

test_that("a fit given as geno equals the run from genotypes", {
  set.seed(4)
  s <- sim_people(300, pool5, freq5)
  y <- rbinom(300, 1, 0.5)
  a <- hap_assoc(s$g, y, min_freq = 0.03, method = "classic")
  b <- hap_assoc(hap_em(s$g, min_freq = 0.03, per_person = "counts", method = "classic"), y,
                 min_freq = 0.03)
  expect_identical(a$haplotypes, b$haplotypes)
  expect_identical(a$global, b$global)
  set.seed(5); p1 <- hap_assoc(a$em, y, min_freq = 0.03, nperm = 30)$global$p_perm
  set.seed(5); p2 <- hap_assoc(a$em, y, min_freq = 0.03, nperm = 30)$global$p_perm
  expect_identical(p1, p2)
  out <- capture.output(print(a), summary(a))
  expect_true(any(grepl("Global likelihood-ratio test", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(a))
})

test_that("bad arguments are errors that name the argument", {
  g <- c("11", "12", "33", "22", "13", "11")
  em <- hap_em(g, min_freq = 0.01, per_person = "counts", method = "classic")
  y <- c(0, 1, 0, 1, 1, 0)
  cases <- list(
    list(args = list(em, y[-1]), err = "'y' has 5 values, 'geno' has 6 people"),
    list(args = list(em, c(0, 1, 2, 0, 1, 2)), err = "'y' must take two values"),
    list(args = list(em, rep(1, 6)), err = "'y' is constant"),
    list(args = list(em, rep(2.5, 6), family = "gaussian"), err = "'y' is constant"),
    list(args = list(em, letters[1:6], family = "gaussian"), err = "'y' must be numeric"),
    list(args = list(em, y, covariates = 1:5), err = "'covariates' has 5 rows, 'geno' has 6"),
    list(args = list(em, y, covariates = matrix(1, 7, 2)), err = "'covariates' has 7 rows"),
    list(args = list(em, y, nperm = -1), err = "'nperm' must be one whole number from 0 to"),
    list(args = list(em, y, nperm = 1e7 + 1), err = "'nperm' must be one whole number"),
    list(args = list(em, y, nperm = 2.5), err = "'nperm' must be one whole number"),
    list(args = list(em, y, min_freq = 2), err = "'min_freq' must be one number in [0, 1]"),
    list(args = list(em, y, method = "classic"), err = "cannot be used when 'geno' is a hap_em"),
    list(args = list(em, y, family = "probit"),
         err = "'family' must be one of \"binomial\", \"gaussian\", \"poisson\""),
    list(args = list(em, y, effect = "codominant"), err = "'effect' must be one of"),
    list(args = list(em, c(0, 1, 2, 0, 1.5, 0), family = "poisson"),
         err = "'y' must hold counts (whole numbers of at least 0)"),
    list(args = list(em, y, covariates = data.frame(x = 1:6, s = 1), interaction = "s"),
         err = "'interaction' variable 's' is constant"),
    list(args = list(em, y, covariates = data.frame(x = 1:6), interaction = "sex"),
         err = "'interaction' is 'sex', which is not one of the covariates"),
    list(args = list(geno = em, y = case ~ age + sex, data = data.frame(case = y, age = 1:6)),
         err = "the formula uses 'sex', which is not a column of 'data'"),
    list(args = list(geno = em, y = ~ age, data = data.frame(age = 1:6)),
         err = "'y' is a formula without a response"))
  for (cs in cases) expect_error(do.call(hap_assoc, cs$args), cs$err, fixed = TRUE)
  expect_error(hap_assoc(c("11", "11", "11", "11"), c(0, 1, 0, 1)),
               "no haplotype term is left to test: 11 is the only haplotype with a frequency of at least", fixed = TRUE)
})

test_that("formula and matrix forms give the same fit; a counts fit serves every coding", {
  set.seed(11)
  s <- sim_people(400, pool5, freq5)
  d <- data.frame(case = rbinom(400, 1, 0.4), age = rnorm(400, 50, 5),
                  sex = sample(c("f", "m"), 400, TRUE))
  em <- hap_em(s$g, min_freq = 0.02, per_person = "counts", method = assoc_method)
  for (effect in c("additive", "dominant")) {
    a <- hap_assoc(case ~ age + sex, data = d, geno = em, min_freq = 0.02, effect = effect)
    b <- hap_assoc(em, d$case, covariates = d[c("age", "sex")], min_freq = 0.02,
                   effect = effect)
    expect_equal(unname(coef(a)), unname(coef(b)), tolerance = 1e-12)
    expect_identical(a$haplotypes, b$haplotypes)
    expect_identical(a$global, b$global)
  }
  dot <- hap_assoc(case ~ ., data = d, geno = em, min_freq = 0.02, effect = "dominant")
  expect_equal(unname(coef(dot)), unname(coef(a)), tolerance = 1e-12)
  # the pair posteriors computed from the fit's genotypes equal a run from
  # the genotypes themselves
  set.seed(3)
  direct <- hap_assoc(s$g, d$case, min_freq = 0.02, effect = "recessive", method = assoc_method)
  from_fit <- hap_assoc(direct$em, d$case, min_freq = 0.02, effect = "recessive")
  expect_equal(from_fit$haplotypes, direct$haplotypes, tolerance = 1e-8)
  expect_identical(nobs(a), 400L)
  expect_identical(as.data.frame(a), a$haplotypes)
  expect_equal(confint(a)[, 1], coef(a) - qnorm(0.975) * sqrt(diag(vcov(a))))
  expect_equal(predict(a, type = "response"), unname(fitted(a$glm)))
})

test_that("with phase known, dominant, recessive and count codings are glm on counted carriers", {
  pool <- c("1111", "2111", "1211", "1121", "1112")
  set.seed(19)
  s <- sim_people(2000, pool, c(0.3, 0.25, 0.2, 0.15, 0.1))
  known <- nchar(gsub("[^3]", "", s$g)) <= 1
  g <- s$g[known]
  counted <- s$counts[known, ]
  n <- length(g)
  sex <- factor(sample(c("f", "m"), n, TRUE))
  ref <- names(which.max(colSums(counted)))
  others <- setdiff(pool, ref)
  codings <- list(dominant = (counted >= 1) * 1, recessive = (counted == 2) * 1)
  y <- rbinom(n, 1, plogis(-0.5 + 0.5 * codings$dominant[, "1211"]))
  for (effect in names(codings)) {
    fit <- hap_assoc(g, y, covariates = data.frame(sex = sex), effect = effect,
                     interaction = "sex", min_freq = 0.01, method = assoc_method)
    X <- codings[[effect]][, others]
    keep_cols <- apply(X, 2, function(v) length(unique(v)) > 1)
    X <- X[, keep_cols, drop = FALSE]
    direct <- glm(y ~ sex + X + X:sex, family = binomial)
    main <- glm(y ~ sex + X, family = binomial)
    expect_equal(unname(coef(fit)), unname(coef(direct)), tolerance = 1e-6, info = effect)
    expect_equal(fit$interaction_test$statistic,
                 2 * as.numeric(logLik(direct) - logLik(main)), tolerance = 1e-6)
    expect_identical(fit$interaction_test$df, sum(keep_cols))
    expect_identical(nrow(fit$interactions), sum(keep_cols))
    expect_equal(fit$interactions$estimate,
                 unname(coef(direct)[grepl(":", names(coef(direct)))]), tolerance = 1e-6)
  }
  # counts of events: the log-linear fit
  k <- rpois(n, exp(0.2 + 0.4 * counted[, "2111"]))
  fit <- hap_assoc(g, k, family = "poisson", min_freq = 0.01, method = assoc_method)
  direct <- glm(k ~ counted[, others], family = poisson)
  expect_equal(unname(coef(fit)), unname(coef(direct)), tolerance = 1e-6)
  expect_equal(fit$haplotypes$rate_ratio[fit$haplotypes$haplotype == "2111"],
               exp(unname(coef(direct)[1 + match("2111", others)])), tolerance = 1e-6)
  expect_lt(fit$haplotypes$conf.low[fit$haplotypes$haplotype == "2111"], 0.4)
  expect_gt(fit$haplotypes$conf.high[fit$haplotypes$haplotype == "2111"], 0.4)
})

test_that("anova of two nested fits is the likelihood-ratio test by hand", {
  set.seed(8)
  s <- sim_people(500, pool5, freq5)
  x <- rnorm(500)
  y <- 0.4 * s$counts[, "12121"] + x + rnorm(500)
  em <- hap_em(s$g, min_freq = 0.02, per_person = "counts", method = assoc_method)
  small <- hap_assoc(em, y, family = "gaussian", min_freq = 0.15)
  big <- hap_assoc(em, y, covariates = data.frame(x = x), family = "gaussian", min_freq = 0.02)
  # both hold the intercept; the big one adds x and more haplotype terms
  tab <- anova(big, small)
  lr <- 2 * (as.numeric(logLik(big$glm)) - as.numeric(logLik(small$glm)))
  dfd <- length(coef(big)) - length(coef(small))
  expect_equal(tab$statistic[2], lr, tolerance = 1e-10)
  expect_identical(as.integer(tab$df[2]), dfd)
  expect_equal(tab$p.value[2], pchisq(lr, dfd, lower.tail = FALSE))
  one <- anova(big)
  expect_equal(one$statistic[2], big$global$statistic)
  expect_output(print(tab), "Likelihood-ratio test")
})

test_that("permutation b comes from the seed and b alone", {
  set.seed(6)
  s <- sim_people(200, pool5, freq5)
  y <- rbinom(200, 1, 0.5)
  # the same permutation keys whatever else R's generator did in between
  k1 <- korvessa:::.perm_keys(99, 3, 10)
  runif(5)
  expect_identical(korvessa:::.perm_keys(99, 3, 10), k1)
  expect_false(identical(korvessa:::.perm_keys(99, 4, 10), k1))
  # R's own stream is left where it was
  set.seed(1); a <- runif(1); set.seed(1); korvessa:::.perm_keys(5, 1, 4); b <- runif(1)
  expect_identical(a, b)
  # the permuted statistics are those of glm on the shuffled trait
  em <- hap_em(s$g, min_freq = 0.02, per_person = "counts", method = assoc_method)
  fit <- hap_assoc(em, y, min_freq = 0.02)
  inputs <- korvessa:::.assoc_inputs(y, NULL, NULL, 200, "binomial", NULL)
  model <- korvessa:::.assoc_model(em, list(counts = em$per_person), inputs, "binomial",
                                   0.02, "additive")
  perm <- korvessa:::.assoc_perm_stats(model, 3, 42)
  src <- korvessa:::.perm_source(42, 2, as.character(1:200), 1:200)
  expect_identical(sort(src), 1:200)
  by_hand <- hap_assoc(em, y[src], min_freq = 0.02)$global$statistic
  expect_equal(perm[2], by_hand, tolerance = 1e-8)
  # keyed by identifier: the same people in another row order get the same
  # permutation, so the same permutation p-value
  ids <- sprintf("p%03d", 1:200)
  shuffle <- sample.int(200)
  runs <- lapply(list(1:200, shuffle), function(o) {
    set.seed(9)
    hap_assoc(stats::setNames(s$g, ids)[o], y[o], min_freq = 0.02, nperm = 40,
              method = assoc_method)$global
  })
  expect_equal(runs[[2]]$statistic, runs[[1]]$statistic, tolerance = 1e-8)
  expect_identical(runs[[2]]$p_perm, runs[[1]]$p_perm)
})

test_that("the table shows haplotypes in allele labels, whatever the allele order", {
  set.seed(23)
  s <- sim_people(300, c("111", "221", "122", "212"), c(0.4, 0.3, 0.2, 0.1))
  code <- do.call(rbind, strsplit(s$g, ""))
  lab <- list(c("A", "G"), c("C", "T"), c("G", "T"))
  pairs <- do.call(cbind, lapply(1:3, function(j) {
    a <- ifelse(code[, j] == "2", lab[[j]][2], lab[[j]][1])
    b <- ifelse(code[, j] == "1", lab[[j]][1], lab[[j]][2])
    cbind(a, b)
  }))
  colnames(pairs) <- paste0("rs", rep(1:3, each = 2), ".", 1:2)
  y <- rbinom(300, 1, 0.5)
  fits <- lapply(list(NULL, list(rs1 = c("G", "A"), rs3 = c("T", "G"))), function(ord) {
    set.seed(1)
    hap_assoc(as_genotypes(pairs, form = "alleles", allele_order = ord), y, min_freq = 0.05,
              method = assoc_method)
  })
  t1 <- fits[[1]]$haplotypes
  t2 <- fits[[2]]$haplotypes
  expect_identical(t1$alleles[1], "A-C-G")
  # the same haplotypes by their labels, with codes flipped at rs1 and rs3
  expect_setequal(t1$alleles, t2$alleles)
  expect_equal(t2$estimate[match(t1$alleles, t2$alleles)], t1$estimate, tolerance = 1e-6)
  expect_identical(t2$haplotype[match("A-C-G", t2$alleles)], "212")
  expect_output(print(fits[[1]]), "A-C-G")
})

test_that("the permutations' lean IRLS reaches glm.fit's deviance", {
  set.seed(41)
  for (r in 1:20) {
    n <- sample(40:300, 1)
    X <- cbind(1, matrix(rnorm(n * 3), n), runif(n) * 2)
    if (r %% 5 == 0) X <- cbind(X, X[, 2] + X[, 3])  # rank-deficient
    eta <- drop(X[, 1:3] %*% c(-0.3, 0.5, -0.4))
    yb <- rbinom(n, 1, plogis(eta))
    yp <- rpois(n, exp(eta))
    for (fam in list(binomial(), poisson())) {
      y <- if (fam$family == "binomial") yb else yp
      want <- suppressWarnings(glm.fit(X, y, family = fam)$deviance)
      got <- korvessa:::.irls_deviance(X, y, fam$family)
      expect_equal(got, want, tolerance = 1e-6, info = paste(r, fam$family))
      # started from the intercept-only fit, as the permutations start
      null_eta <- suppressWarnings(glm.fit(X[, 1, drop = FALSE], y, family = fam))$linear.predictors
      warm <- korvessa:::.irls_deviance(X, y, fam$family, eta_start = null_eta)
      expect_equal(warm, want, tolerance = 1e-6, info = paste(r, fam$family, "warm"))
    }
  }
})

test_that("an offset enters the fit and the permutations as in glm", {
  # phase known (at most one heterozygous SNP): the fit is glm on the counts
  pool <- c("1111", "2111", "1211", "1121")
  set.seed(23)
  s <- sim_people(1500, pool, c(0.4, 0.3, 0.2, 0.1))
  known <- nchar(gsub("[^3]", "", s$g)) <= 1
  g <- s$g[known]
  counted <- s$counts[known, ]
  n <- length(g)
  d <- data.frame(age = rnorm(n, 50, 8), t = rexp(n) + 0.2)
  # exposure time drives the counts; a fit without the offset would move age
  d$cnt <- rpois(n, d$t * exp(-1 + 0.3 * counted[, "2111"]))
  fit <- hap_assoc(cnt ~ age + offset(log(t)), data = d, geno = g, family = "poisson",
                   min_freq = 0.01, method = assoc_method)
  others <- setdiff(pool, fit$reference)
  direct <- glm(d$cnt ~ d$age + counted[, others] + offset(log(d$t)), family = poisson)
  expect_equal(unname(coef(fit)), unname(coef(direct)), tolerance = 1e-6)
  null <- glm(d$cnt ~ d$age + offset(log(d$t)), family = poisson)
  expect_equal(fit$global$statistic, null$deviance - direct$deviance, tolerance = 1e-6)
  # the lean permutation fit with an offset reaches glm's deviance
  X <- cbind(1, d$age, counted[, others])
  expect_equal(korvessa:::.irls_deviance(X, d$cnt, "poisson", offset = log(d$t)),
               direct$deviance, tolerance = 1e-6)
  # an offset missing for a person drops that person, as a covariate would
  d$t[3] <- NA
  expect_message(f2 <- hap_assoc(cnt ~ age + offset(log(t)), data = d, geno = g,
                                 family = "poisson", min_freq = 0.01, method = assoc_method),
                 "1 missing covariate")
  expect_identical(f2$n_used, n - 1L)
  # permutations carry the offset with the trait: the planted haplotype
  # effect beats every permutation
  set.seed(5)
  expect_identical(hap_assoc(cnt ~ offset(log(t)), data = d[-3, ], geno = g[-3],
                             family = "poisson", min_freq = 0.01, nperm = 19,
                             method = assoc_method)$global$p_perm, 1 / 20)
  # an offset given as an argument, and any other stray name in '...', is
  # the user's input error naming it
  expect_error(hap_assoc(g, d$cnt, family = "poisson", offset = log(d$t)),
               "'offset'.*formula", class = "korvessa_input_error")
  expect_error(hap_assoc(g, d$cnt, family = "poisson", n_start = 3), "'n_start'",
               class = "korvessa_input_error")
})

test_that("the recessive global test keeps its size where homozygotes are rare", {
  # ten haplotypes, seven of them at 2-6 %: under 3 expected homozygotes
  # each among 800 people
  set.seed(3)
  pool <- apply(unique(matrix(sample(1:2, 60, TRUE), 12))[1:10, ], 1, paste, collapse = "")
  freq <- c(0.4, 0.15, 0.1, rep(0.05, 5), 0.03, 0.02)
  s <- sim_people(800, pool, freq / sum(freq))
  em <- hap_em(s$g, min_freq = 0.01, per_person = "pairs", method = assoc_method)
  y <- rbinom(800, 1, 0.3)
  size <- function(min_carriers) {
    r <- replicate(400, {
      g <- suppressMessages(hap_assoc(em, sample(y), effect = "recessive",
                                      min_carriers = min_carriers))$global
      c(g$p.value < 0.05, g$statistic / g$df)
    })
    rowMeans(r)
  }
  # the statistic over its df has mean 1 and standard error about 0.05
  # over 400 replicates; without pooling it runs at about 1.2
  pooled <- size(5)
  expect_lt(pooled[2], 1.12)
  expect_lt(pooled[1], 0.08)
  expect_gt(size(0)[2], 1.12)
  fit <- suppressMessages(hap_assoc(em, y, effect = "recessive"))
  expect_gt(length(fit$pooled_haplotypes), 0)
  expect_false(any(fit$pooled_haplotypes %in% fit$haplotypes$haplotype))
  expect_message(hap_assoc(em, y, effect = "recessive"), "pooled with the reference")
  expect_output(print(summary(fit)), sprintf("%d haplotype terms pooled with the reference",
                                             length(fit$pooled_haplotypes)))
})

test_that("predict() for new people weighs their pairs by the fit's frequencies", {
  set.seed(31)
  s <- sim_people(800, c("11", "12", "21", "22"), c(0.4, 0.3, 0.2, 0.1))
  d <- data.frame(case = rbinom(800, 1, 0.4), age = rnorm(800, 50, 8))
  fit <- hap_assoc(case ~ age, data = d, geno = s$g, min_freq = 0.01, method = "classic")
  f <- stats::setNames(fit$em$haplotypes$frequency, fit$em$haplotypes$haplotype)
  # expected copies by hand: "33" is 11/22 or 12/21; "13" is 11/12; "30"
  # carries one haplotype 1x and one 2x
  w <- c(f[["11"]] * f[["22"]], f[["12"]] * f[["21"]]) / (f[["11"]] * f[["22"]] + f[["12"]] * f[["21"]])
  copies <- rbind("33" = c(`11` = w[1], `12` = w[2], `21` = w[2], `22` = w[1]),
                  "13" = c(1, 1, 0, 0),
                  "30" = c(f[["11"]], f[["12"]], 0, 0) / (f[["11"]] + f[["12"]]) +
                    c(0, 0, f[["21"]], f[["22"]]) / (f[["21"]] + f[["22"]]))
  b <- coef(fit)
  others <- setdiff(names(f), fit$reference)
  age <- c(40, 55, 61)
  link <- b[["(Intercept)"]] + b[["age"]] * age +
    drop(copies[, others] %*% b[paste0("hap_", others)])
  new <- data.frame(age = age)
  expect_equal(predict(fit, newdata = new, geno = c("33", "13", "30")), unname(link),
               tolerance = 1e-6)
  expect_equal(predict(fit, newdata = new, geno = c("33", "13", "30"), type = "response"),
               plogis(unname(link)), tolerance = 1e-6)
  # the people of the fit, given again, get the fit's own values
  expect_equal(predict(fit, newdata = d[1:20, ], geno = s$g[1:20]),
               predict(fit)[1:20], tolerance = 1e-6)
  # dominant coding of "33": carries 11 with the posterior of 11/22
  dom <- suppressMessages(hap_assoc(fit$em, d$case, effect = "dominant", min_freq = 0.01))
  bd <- coef(dom)
  expect_equal(predict(dom, geno = "33"),
               bd[["(Intercept)"]] + sum(bd[paste0("hap_", others)] * copies["33", others]),
               tolerance = 1e-6)
  # bad input names what is missing
  expect_error(predict(fit, newdata = data.frame(sex = 1), geno = "33"),
               "'newdata' has no column 'age'", class = "korvessa_input_error")
  expect_error(predict(fit, geno = "33"), "'newdata' is missing: the model uses 'age'")
  expect_error(predict(fit, newdata = new), "'geno' is missing")
  other_snps <- matrix(c(0, 1, 2), 3, 2, dimnames = list(NULL, c(fit$em$snps[1], "rs9")))
  expect_error(predict(fit, newdata = new, geno = other_snps),
               sprintf("it lacks %s; the fit has no rs9", fit$em$snps[2]), fixed = TRUE)
})
