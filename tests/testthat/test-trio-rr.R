# trio_rr(): the log-linear model of case-parent triads.

all_haps <- function(L) as.matrix(expand.grid(rep(list(0:1), L)))

rr_of <- function(fit, effect, hap) {
  e <- fit$effects
  all <- if (is.null(e$stratum)) TRUE else e$stratum == "all"
  e$rr[e$effect == effect & e$haplotype == hap & all]
}

test_that("estimates and log-likelihood equal a plain optim() of the same likelihood", {
  set.seed(11)
  # two SNPs: complete triads, a missing parent in 30 %, dyads with father
  # "0", missing calls
  sim <- .simulate_rr_triads(120, n_snp = 2, rr = 2, rr2 = 3, missing_parent = 0.3,
                             missing_call = 0.05, founders = all_haps(2),
                             freq = c(0.35, 0.3, 0.2, 0.15))
  kids <- which(sim$ped$iid == "ch")[1:5]
  sim$ped$father[kids] <- "0"
  sim$geno[kids - 2L, ] <- NA
  plain <- rr_plain_fit(rr_plain_families(sim), 2, ref = 2)
  fit <- trio_rr(sim$ped, sim$geno, min_freq = 0, reference = rr_hap_label(2, 2))
  expect_equal(fit$loglik, plain$loglik, tolerance = 1e-6)
  labels <- vapply(1:4, rr_hap_label, "", L = 2)
  # with a haplotype as reference the model's own parameters are the plain
  # reading's (the table leaves out the two-copy risks with few carriers)
  for (effect in c("child_single", "child_double")) {
    th <- c(fit$theta, stats::setNames(0, paste0("child_single:", labels[2])))
    expect_equal(unname(exp(th[paste(effect, labels, sep = ":")])), plain[[effect]],
                 tolerance = 1e-4)
  }
  e <- fit$effects
  expect_identical(is.na(e$rr) & e$effect == "child_double",
                   e$effect == "child_double" & startsWith(ifelse(is.na(e$reason), "", e$reason), "fewer than 5"))
  freq <- fit$haplotypes$frequency[match(labels, fit$haplotypes$haplotype)]
  expect_equal(freq, plain$p, tolerance = 1e-4)

  # one SNP with maternal effects, 40 % of families missing a parent
  sim1 <- .simulate_rr_triads(200, n_snp = 1, rr = 1.5, rr_maternal = 1.5,
                              missing_parent = 0.4, missing_call = 0.05,
                              founders = matrix(c(1, 0), 2), freq = c(0.4, 0.6))
  plain1 <- rr_plain_fit(rr_plain_families(sim1), 1, ref = 1, maternal = TRUE)
  fit1 <- trio_rr(sim1$ped, sim1$geno, min_freq = 0, reference = "1", maternal = TRUE)
  expect_equal(fit1$loglik, plain1$loglik, tolerance = 1e-6)
  for (effect in c("child_single", "child_double", "maternal_single", "maternal_double"))
    expect_equal(rr_of(fit1, effect, "2"), plain1[[effect]][2], tolerance = 1e-4)
})

test_that("the state listing equals every configuration that the genotypes admit", {
  # all four haplotypes of each triad over the 2^L haplotypes, kept where
  # every genotyped member agrees, a missing parent's kept haplotype summed
  # out (-1): mothers and fathers missing alone or together, missing calls
  set.seed(5)
  L <- 3L
  sim <- .simulate_rr_triads(60, n_snp = L, missing_parent = 0.5, missing_call = 0.15)
  code <- as_genotypes(sim$geno)$code
  n <- nrow(code) / 3
  rows <- function(k) code[3L * (seq_len(n) - 1L) + k, , drop = FALSE]
  present <- function(m) rowSums(m) > 0
  both_gone <- seq(1, n, by = 7)
  mother <- rows(2)
  mother[both_gone, ] <- 0L
  father <- rows(1)
  father[both_gone, ] <- 0L
  st <- .Call("kv_trio_rr_states", rows(3), mother, father, present(mother), present(father),
              PACKAGE = "korvessa")
  H <- 2L^L
  cfg <- expand.grid(mt = seq_len(H) - 1L, mu = seq_len(H) - 1L, ft = seq_len(H) - 1L,
                     fu = seq_len(H) - 1L)
  written <- list(child = rr_pair_codes(cfg$mt, cfg$ft, L), mother = rr_pair_codes(cfg$mt, cfg$mu, L),
                  father = rr_pair_codes(cfg$ft, cfg$fu, L))
  agrees <- function(w, g) {
    ok <- rep(TRUE, nrow(w))
    for (s in seq_len(L)) if (g[s] != 0L) ok <- ok & w[, s] == g[s]
    ok
  }
  as_keys <- function(mt, mu, ft, fu) sort(unique(paste(mt, mu, ft, fu)))
  hap <- function(i) ifelse(i < 0L, -1L, st$code[i + 1L])
  kinds <- character()
  for (f in seq_len(n)) {
    has_m <- present(mother)[f]
    has_f <- present(father)[f]
    keep <- agrees(written$child, rows(3)[f, ])
    if (has_m) keep <- keep & agrees(written$mother, mother[f, ])
    if (has_f) keep <- keep & agrees(written$father, father[f, ])
    c <- cfg[keep, ]
    expected <- as_keys(c$mt, if (has_m) c$mu else -1L, c$ft, if (has_f) c$fu else -1L)
    i <- seq_len(st$fam_start[f + 1L] - st$fam_start[f]) + st$fam_start[f]
    listed <- paste(hap(st$mt[i]), hap(st$mu[i]), hap(st$ft[i]), hap(st$fu[i]))
    expect_false(anyDuplicated(listed) > 0)
    expect_identical(sort(listed), expected, label = sprintf("family %d's states", f))
    kinds <- c(kinds, paste(has_m, has_f))
  }
  # the fixture reaches every branch of the listing
  expect_setequal(unique(kinds), c("TRUE TRUE", "TRUE FALSE", "FALSE TRUE", "FALSE FALSE"))
})

test_that("the native gradient equals differences of the log-likelihood", {
  set.seed(3)
  sim <- .simulate_rr_triads(60, n_snp = 3, missing_parent = 0.5, missing_call = 0.05)
  code <- as_genotypes(sim$geno)$code
  n <- nrow(code) / 3
  rows <- function(k) code[3L * (seq_len(n) - 1L) + k, , drop = FALSE]
  present <- function(m) rowSums(m) > 0
  st <- .Call("kv_trio_rr_states", rows(3), rows(2), rows(1), present(rows(2)),
              present(rows(1)), PACKAGE = "korvessa")
  H <- length(st$code)
  K <- 3L
  cat <- as.integer(seq_len(H) %% K)
  p <- stats::runif(H)
  p <- p / sum(p)
  lc <- matrix(stats::rnorm(K * K, sd = 0.5), K)
  lm <- matrix(stats::rnorm(K * K, sd = 0.5), K)
  lm <- lm + t(lm)
  ll <- function(p, lc, lm)
    .Call("kv_trio_rr_loglik", st$fam_start, st$mt, st$mu, st$ft, st$fu, cat, p, lc, lm,
          FALSE, 1L, PACKAGE = "korvessa")$loglik
  g <- .Call("kv_trio_rr_loglik", st$fam_start, st$mt, st$mu, st$ft, st$fu, cat, p, lc, lm,
             TRUE, 1L, PACKAGE = "korvessa")
  h <- 1e-6
  num <- function(f, x) vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, 0)
  expect_equal(g$grad_p, num(function(x) ll(x, lc, lm), p), tolerance = 1e-5)
  expect_equal(as.vector(g$grad_lc), num(function(x) ll(p, matrix(x, K), lm), as.vector(lc)),
               tolerance = 1e-5)
  expect_equal(as.vector(g$grad_lm), num(function(x) ll(p, lc, matrix(x, K)), as.vector(lm)),
               tolerance = 1e-5)
})

test_that("Newton's analytic information equals differences of the gradient", {
  # the same fit with stage 1 by quasi-Newton steps and the information
  # from differences of the analytic gradient (hessian = 2)
  set.seed(12)
  sim <- .simulate_rr_triads(1500, n_snp = 3, rr = 1.6, rr_maternal = 1.3, missing_parent = 0.3,
                             missing_call = 0.03, pool = 4L)
  prep <- .rr_prepare(sim$ped, sim$geno, NULL, TRUE)
  used <- which(prep$families$used)
  control <- .rr_control()
  control$threads <- 1L
  blocks_of <- function(split) {
    if (!split) return(list(.rr_subset_states(prep$states, used)))
    list(.rr_subset_states(prep$states, used[used %% 2 == 0]),
         .rr_subset_states(prep$states, used[used %% 2 == 1]))
  }
  cases <- expand.grid(maternal = c(FALSE, TRUE), poo = c(FALSE, TRUE), response = c("free", "mult"),
                       split = c(FALSE, TRUE), stringsAsFactors = FALSE)
  cases <- cases[c(1, 4, 6, 9, 12), ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    blocks <- blocks_of(cs$split)
    starts <- lapply(blocks, function(b) .rr_null_em(b, control)$p)
    cats <- .rr_categories(blocks[[1]], starts[[1]], prep$snp_ct, 0.05, prep$g$alleles, "ref.cat")
    model <- list(response = cs$response, maternal = cs$maternal, poo = cs$poo, ref = cats$ref)
    newton <- .rr_fit(blocks, starts, cats, model, control, hessian = 1)
    plain <- .rr_fit(blocks, starts, cats, model, control, hessian = 2)
    label <- paste(names(cs), unlist(cs), collapse = ", ")
    expect_equal(newton$loglik, plain$loglik, tolerance = 1e-8, label = label)
    expect_equal(newton$theta, plain$theta, tolerance = 1e-3, label = label)
    expect_equal(newton$vcov, plain$vcov, tolerance = 1e-3, label = label)
    expect_lt(newton$evaluations, plain$evaluations)
  }
})

test_that("threads share the triads with identical results, and the chunked gradient is right", {
  set.seed(31)
  # dyads and missing calls at 6 SNPs: enough configurations for several
  # chunks of families
  sim <- .simulate_rr_triads(600, n_snp = 8, rr = 1.8, missing_parent = 0.6, missing_call = 0.15)
  sim$ped$env <- rep(c("a", "b"), each = 900)
  fits <- lapply(1:3, function(k)
    suppressWarnings(trio_rr(sim$ped, sim$geno, min_freq = 0.05, strata = "env", threads = k)))
  for (k in 2:3) {
    expect_identical(fits[[k]]$effects, fits[[1]]$effects)
    expect_identical(fits[[k]]$tests, fits[[1]]$tests)
    expect_identical(fits[[k]]$loglik, fits[[1]]$loglik)
  }
  code <- as_genotypes(sim$geno)$code
  n <- nrow(code) / 3
  rows <- function(k) code[3L * (seq_len(n) - 1L) + k, , drop = FALSE]
  present <- function(m) rowSums(m) > 0
  st <- .Call("kv_trio_rr_states", rows(3), rows(2), rows(1), present(rows(2)),
              present(rows(1)), PACKAGE = "korvessa")
  expect_gt(length(st$mt), 2 * 2^14)
  H <- length(st$code)
  cat <- as.integer(seq_len(H) %% 2L)
  p <- stats::runif(H)
  p <- p / sum(p)
  lc <- matrix(c(0, 0.3, -0.2, 0.5), 2)
  lm <- matrix(c(0.1, -0.3, -0.3, 0.2), 2)
  ll <- function(threads, p)
    .Call("kv_trio_rr_loglik", st$fam_start, st$mt, st$mu, st$ft, st$fu, cat, p, lc, lm, TRUE,
          threads, PACKAGE = "korvessa")
  one <- ll(1L, p)
  expect_identical(ll(3L, p), one)
  # the gradient summed over chunks is the derivative of the likelihood
  for (i in c(1L, H)) {
    h <- p[i] * 1e-5
    e <- replace(numeric(H), i, h)
    expect_equal(one$grad_p[i], (ll(2L, p + e)$loglik - ll(2L, p - e)$loglik) / (2 * h),
                 tolerance = 1e-5)
  }
})

test_that("a planted relative risk of 2 is recovered with missing parents", {
  set.seed(2024)
  est <- vapply(1:25, function(r) {
    sim <- .simulate_rr_triads(800, n_snp = 3, rr = 2, missing_parent = 0.2,
                               missing_call = 0.02)
    ref <- paste(ifelse(sim$founders[2, ] == 1L, "2", "1"), collapse = "")
    fit <- suppressWarnings(trio_rr(sim$ped, sim$geno, min_freq = 0.05, response = "mult",
                                    reference = ref))
    rr_of(fit, "child_single", sim$risk_haplotype)
  }, 0)
  expect_lt(abs(mean(est) - 2), 0.05)
})

test_that("the child test keeps its size under the null", {
  set.seed(77)
  founders <- all_haps(2)
  p <- vapply(1:300, function(r) {
    sim <- .simulate_rr_triads(150, n_snp = 2, founders = founders,
                               freq = c(0.4, 0.3, 0.2, 0.1), missing_parent = 0.2)
    fit <- trio_rr(sim$ped, sim$geno, min_freq = 0.05, response = "mult")
    fit$tests$p.value[fit$tests$test == "child"]
  }, 0)
  expect_lt(abs(mean(p < 0.05) - 0.05), 0.03)
})

test_that("a maternal effect is found, and a child-only fit takes it for a child effect", {
  set.seed(5)
  # mother-child dyads make a child-only fit read the mothers' excess of
  # the haplotype as the child's
  sim <- .simulate_rr_triads(3000, n_snp = 2, rr = 1, rr_maternal = 2.5, founders = all_haps(2),
                             freq = c(0.3, 0.3, 0.2, 0.2), missing_parent = 0.7,
                             dyads_mother_only = TRUE)
  ref <- "12"
  both <- trio_rr(sim$ped, sim$geno, response = "mult", maternal = TRUE, reference = ref)
  child_only <- trio_rr(sim$ped, sim$geno, response = "mult", reference = ref)
  e <- both$effects
  m <- e[e$effect == "maternal_single" & e$haplotype == sim$risk_haplotype, ]
  expect_true(m$conf.low < 2.5 && m$conf.high > 2.5 && m$conf.low > 1.5)
  expect_lt(both$tests$p.value[both$tests$test == "maternal"], 1e-6)
  c_both <- e[e$effect == "child_single" & e$haplotype == sim$risk_haplotype, ]
  expect_true(c_both$conf.low < 1 && c_both$conf.high > 1)
  c_only <- child_only$effects
  c_only <- c_only[c_only$effect == "child_single" & c_only$haplotype == sim$risk_haplotype, ]
  expect_lt(c_only$conf.high, 1)
  # parent of origin: a symmetric effect shows through both parents
  sim2 <- .simulate_rr_triads(2000, n_snp = 2, rr = 2, founders = all_haps(2),
                              freq = c(0.3, 0.3, 0.2, 0.2))
  poo <- trio_rr(sim2$ped, sim2$geno, response = "mult", poo = TRUE, reference = ref)
  for (effect in c("child_maternal_origin", "child_paternal_origin"))
    expect_equal(rr_of(poo, effect, sim2$risk_haplotype), 2, tolerance = 0.2)
})

test_that("strata: a different effect in one stratum is heterogeneity; small strata are left out", {
  set.seed(9)
  founders <- all_haps(2)
  mk <- function(rr, tag) {
    s <- .simulate_rr_triads(800, n_snp = 2, rr = rr, founders = founders,
                             freq = c(0.3, 0.3, 0.2, 0.2))
    s$ped$fid <- paste0(tag, s$ped$fid)
    s$ped$env <- tag
    s
  }
  a <- mk(1, "a")
  b <- mk(2.5, "b")
  ped <- rbind(a$ped, b$ped)
  geno <- rbind(a$geno, b$geno)
  fit <- trio_rr(ped, geno, response = "mult", strata = "env", reference = "12")
  expect_identical(fit$tests$test, c("child", "mult_vs_free", "strata"))
  expect_lt(fit$tests$p.value[3], 1e-4)
  e <- fit$effects
  expect_setequal(unique(e$stratum), c("all", "a", "b"))
  b_single <- e[e$stratum == "b" & e$effect == "child_single" & e$haplotype == b$risk_haplotype, ]
  expect_true(b_single$conf.low < 2.5 && b_single$conf.high > 2.5 && b_single$conf.low > 1.5)
  same <- trio_rr(ped, geno, response = "mult", strata = rep(c("x", "y"), length.out = nrow(ped)),
                  reference = "12")
  expect_gt(same$tests$p.value[same$tests$test == "strata"], 0.001)
  env <- ped$env
  env[ped$fid %in% paste0("af", 1:5)] <- "rare"
  expect_warning(small <- trio_rr(ped, geno, response = "mult", strata = env),
                 "'rare' has fewer than 10 triads")
  expect_true(all(small$families$reason[small$families$stratum == "rare"] ==
                    "stratum with fewer than 10 triads"))
})

test_that("the reference sets the scale of the relative risks and leaves the fit alone", {
  set.seed(4)
  sim <- .simulate_rr_triads(600, n_snp = 3, rr = 1.8)
  fits <- lapply(c("geometric", "population", sim$risk_haplotype, "reciprocal"), function(r)
    trio_rr(sim$ped, sim$geno, min_freq = 0.05, reference = r))
  expect_equal(fits[[2]]$loglik, fits[[1]]$loglik, tolerance = 1e-8)
  expect_equal(fits[[3]]$loglik, fits[[1]]$loglik, tolerance = 1e-8)
  rr <- function(f, effect) {
    e <- f$effects[f$effects$effect == effect, ]
    stats::setNames(e$rr, e$haplotype)
  }
  one <- lapply(fits, rr, "child_single")
  two <- lapply(fits, rr, "child_double")
  # ratios of one-copy risks, and two copies against the square of one, are
  # the same on every scale
  for (k in 2:3) {
    expect_equal(one[[k]] / one[[k]][1], one[[1]] / one[[1]][1], tolerance = 1e-5)
    expect_equal(two[[k]] / one[[k]]^2, two[[1]] / one[[1]]^2, tolerance = 1e-5)
  }
  expect_equal(sum(log(one[[1]])), 0, tolerance = 1e-8)
  h <- fits[[2]]$haplotypes
  freq <- tapply(h$frequency, h$category, sum)[names(one[[2]])]
  expect_equal(sum(freq * one[[2]]) / sum(freq), 1, tolerance = 1e-8)
  expect_identical(unname(one[[3]][sim$risk_haplotype]), 1)
  # haplin()'s reciprocal reference written out from the risks against one
  # haplotype: one copy of i is R1[i] times the mean R1 of its partners,
  # over the mean risk of the heterozygotes without i; two copies R2[i]
  # over the same
  expect_equal(fits[[4]]$loglik, fits[[1]]$loglik, tolerance = 1e-8)
  R1 <- one[[3]]
  R2 <- two[[3]]
  Pk <- freq / sum(freq)
  by_hand <- t(vapply(seq_along(R1), function(i) {
    o <- setdiff(seq_along(R1), i)
    pairs <- outer(o, o, "!=")
    ref <- sum((outer(Pk[o] * R1[o], Pk[o] * R1[o]))[pairs]) / sum(outer(Pk[o], Pk[o])[pairs])
    c(R1[i] * sum(Pk[o] * R1[o]) / sum(Pk[o]) / ref, R2[i] / ref)
  }, numeric(2)))
  expect_equal(unname(one[[4]]), by_hand[, 1], tolerance = 1e-6)
  expect_equal(unname(two[[4]]), by_hand[, 2], tolerance = 1e-6)
  # a reference by allele labels is the same as by code
  lab <- h$alleles[h$haplotype == sim$risk_haplotype]
  by_label <- trio_rr(sim$ped, sim$geno, min_freq = 0.05, reference = lab)
  expect_equal(by_label$effects, fits[[3]]$effects)
})

test_that("each reference is Haplin's definition written out on two haplotypes", {
  set.seed(14)
  sim <- .simulate_rr_triads(400, n_snp = 1, rr = 1.8, rr2 = 2.5, founders = matrix(c(1, 0), 2),
                             freq = c(0.35, 0.65))
  fit <- function(r) trio_rr(sim$ped, sim$geno, min_freq = 0, reference = r)
  ref_cat <- fit("ref.cat")
  e <- ref_cat$effects
  common <- ref_cat$haplotypes$haplotype[1]  # the most frequent
  expect_identical(e$reason[e$effect == "child_single" & e$haplotype == common],
                   "reference (fixed at 1)")
  expect_equal(ref_cat$effects, fit(common)$effects)
  # against the most frequent haplotype, one copy of each haplotype is
  # R1 = (1, r) and two copies R2 = (1, d); against the population the
  # one-copy risks are divided by their frequency-weighted mean S and the
  # two-copy risks by S^2
  labs <- ref_cat$haplotypes$haplotype
  P <- ref_cat$haplotypes$frequency
  R1 <- e$rr[e$effect == "child_single"][match(labs, e$haplotype[e$effect == "child_single"])]
  R2 <- e$rr[e$effect == "child_double"][match(labs, e$haplotype[e$effect == "child_double"])]
  S <- sum(P * R1)
  pop <- fit("population")$effects
  expect_equal(pop$rr[pop$effect == "child_single"][match(labs, pop$haplotype[pop$effect == "child_single"])],
               R1 / S, tolerance = 1e-6)
  expect_equal(pop$rr[pop$effect == "child_double"][match(labs, pop$haplotype[pop$effect == "child_double"])],
               R2 / S^2, tolerance = 1e-6)
  # each haplotype against the other (there is no heterozygote without it)
  rec <- fit("reciprocal")$effects
  one_rec <- rec$rr[rec$effect == "child_single"][match(labs, rec$haplotype[rec$effect == "child_single"])]
  two_rec <- rec$rr[rec$effect == "child_double"][match(labs, rec$haplotype[rec$effect == "child_double"])]
  expect_equal(one_rec, R1 / rev(R1), tolerance = 1e-6)
  expect_equal(two_rec, R2 / rev(R1)^2, tolerance = 1e-6)
  # the geometric-mean scale: the one-copy risks' product is 1
  geo <- fit("geometric")$effects
  expect_equal(prod(geo$rr[geo$effect == "child_single"]), 1, tolerance = 1e-8)
})

test_that("haplotypes below min_freq are taken out as haplin()'s threshold takes them out", {
  set.seed(21)
  # two SNPs, haplotype "22" at 2 %: complete triads with a parent carrying
  # it are resolved for certain and left out; the plain likelihood over the
  # three common haplotypes is the fit's
  sim <- .simulate_rr_triads(300, n_snp = 2, rr = 1.5, founders = all_haps(2),
                             freq = c(0.4, 0.33, 0.25, 0.02))
  fit <- trio_rr(sim$ped, sim$geno, min_freq = 0.05, reference = "11")
  expect_false("22" %in% fit$haplotypes$haplotype)
  out <- fit$families$reason == "every phase resolution carries a haplotype below 'min_freq'"
  out[is.na(out)] <- FALSE
  expect_gt(sum(out), 0)
  fams <- rr_plain_families(sim)[!out]
  p <- fit$haplotypes$frequency[match(vapply(1:4, rr_hap_label, "", L = 2), fit$haplotypes$haplotype)]
  p[is.na(p)] <- 0
  th <- fit$theta
  b1 <- c(0, th[c("child_single:21", "child_single:12")], -Inf)
  b2 <- th[paste0("child_double:", c("11", "21", "12"))]
  rc <- function(a, b) if (a == 4L || b == 4L) 0 else exp(if (a == b) b2[a] else b1[a] + b1[b])
  expect_equal(fit$loglik, rr_plain_loglik(fams, 2, p, rc), tolerance = 1e-6)
  # the triads left out have no resolution without the rare haplotype
  gone <- rr_plain_families(sim)[out]
  expect_true(all(vapply(gone, function(f) rr_plain_loglik(list(f), 2, p, rc), 0) == -Inf))
})

test_that("the engine's categories and designs equal their rules written out", {
  set.seed(12)
  for (i in 1:300) {
    snps <- sample(1:5, 1)
    H <- sample(seq_len(min(2^snps, 12)), 1)
    code <- sample(0:(2^snps - 1), H)
    # ties and zeros on purpose: frequencies on a coarse grid
    p <- sample(0:6, H, replace = TRUE) / 20
    if (!any(p > 0)) p[1] <- 1
    p <- p / sum(p)
    min_freq <- sample(c(0, 0.01, 0.1, 0.2, 0.5, 1), 1)
    named <- if (runif(1) < 0.5) sort(sample(seq_len(H), min(H, sample(1:2, 1))))
    hap <- .rr_code_strings(code, snps)
    got <- .Call(C_kv_trio_rr_categories, p, code, snps, min_freq,
                 if (!is.null(named)) as.integer(named - 1L))
    want <- rr_plain_categories(p, hap, min_freq, named)
    label <- sprintf("case %d", i)
    expect_identical(got$reference_missing, is.na(want$base), label = label)
    if (is.na(want$base)) next
    expect_identical(got[c("common", "hap_cat", "base", "pool_own", "none_common")], want,
                     label = label)
  }
  # a named reference: every haplotype whose 1/2 code or allele label
  # (with or without dashes) it is, alleles with dashes, NA or empty too
  alleles_pool <- c("A", "C", "G", "AT", "A-T", NA, "1", "")
  for (i in 1:300) {
    L <- sample(1:5, 1)
    alleles <- data.frame(allele1 = sample(alleles_pool, L, TRUE),
                          allele2 = sample(alleles_pool, L, TRUE))
    code <- sample(0:(2^L - 1), sample(seq_len(2^L), 1))
    hap <- .rr_code_strings(code, L)
    lab <- .haplotype_labels(hap, alleles)
    for (r in c(sample(hap, 1), sample(lab, 1), gsub("-", "", sample(lab, 1)), "A-C")) {
      want <- which(hap == r | lab == r | gsub("-", "", lab, fixed = TRUE) == r) - 1L
      expect_identical(.rr_reference_match(r, code, L, alleles), want,
                       label = sprintf("case %d, reference '%s'", i, r))
    }
  }
  flags <- expand.grid(child = c(TRUE, FALSE), maternal = c(TRUE, FALSE), poo = c(TRUE, FALSE),
                       mult = c(TRUE, FALSE))
  for (K in 1:5) for (base in seq_len(K)) for (i in seq_len(nrow(flags))) {
    f <- flags[i, ]
    got <- .rr_design(K, base, f$child, f$maternal, f$poo, f$mult)
    want <- rr_plain_design(K, base, f$child, f$maternal, f$poo, f$mult)
    label <- paste("K", K, "base", base, paste(names(f), unlist(f), collapse = " "))
    expect_identical(got$Xc, want$Xc, label = label)
    expect_identical(got$Xm, want$Xm, label = label)
    expect_identical(as.data.frame(got$terms), want$terms, label = label)
  }
})

test_that("the one-call analysis equals its steps run one by one, strata and threads included", {
  # the reading step by step: EM, the states that use a rare haplotype
  # dropped (here in R), EM again on the families left, the categories,
  # then each model, stratum and the joint fit from its own start
  set.seed(41)
  sim <- .simulate_rr_triads(500, n_snp = 3, rr = 1.7, rr_maternal = 1.4, missing_parent = 0.3,
                             missing_call = 0.03, pool = 4L)
  sim$ped$env <- sample(c("u", "v", "w"), nrow(sim$ped), replace = TRUE)
  control <- .rr_control()
  control$threads <- 1L
  prep0 <- .rr_prepare(sim$ped, sim$geno, NULL, TRUE)
  st <- .rr_subset_states(prep0$states, which(prep0$families$used))
  first <- .rr_null_em(st, control)
  keep <- first$p >= 0.05 & first$p > 0
  expect_true(any(!keep) && any(keep))
  kept_hap <- function(h) h < 0L | keep[pmax(h, 0L) + 1L]  # -1: summed out
  ok <- kept_hap(st$mt) & kept_hap(st$mu) & kept_hap(st$ft) & kept_hap(st$fu)
  fam_of <- rep(seq_len(length(st$fam_start) - 1L), diff(st$fam_start))
  lost <- tabulate(fam_of[ok], length(st$fam_start) - 1L) == 0L
  renumber <- function(h) ifelse(h < 0L, -1L, cumsum(keep)[pmax(h, 0L) + 1L] - 1L)
  kept_all <- list(code = st$code[keep],
                   fam_start = c(0L, cumsum(tabulate(fam_of[ok], length(lost)))),
                   mt = renumber(st$mt[ok]), mu = renumber(st$mu[ok]),
                   ft = renumber(st$ft[ok]), fu = renumber(st$fu[ok]))
  kept <- .rr_subset_states(kept_all, which(!lost))
  kept[c("mt", "mu", "ft", "fu")] <- lapply(kept[c("mt", "mu", "ft", "fu")], as.integer)
  null_fit <- .rr_null_em(kept, control)
  one <- .rr_null_em_above(st, 0.05, control)
  expect_identical(one$keep, keep)
  expect_identical(one$lost, lost)
  expect_identical(one$states, kept[c("fam_start", "mt", "mu", "ft", "fu")])
  expect_identical(one$p, null_fit$p)

  cases <- expand.grid(maternal = c(FALSE, TRUE), poo = c(FALSE, TRUE),
                       response = c("free", "mult"), stratified = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  cases$reference <- rep(c("ref.cat", "reciprocal", "population", "geometric"), 4)
  cases$reference[cases$poo & cases$reference == "reciprocal"] <- "ref.cat"
  named <- .rr_code_strings(kept$code[order(-null_fit$p)[2]], prep0$snp_ct)
  cases$reference[c(3, 12)] <- named
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(names(cs), unlist(cs), collapse = ", ")
    prep <- .rr_prepare(sim$ped, sim$geno, if (cs$stratified) "env", cs$maternal)
    a <- .rr_analysis(prep, prep$families, 0.05, cs$reference, cs$response, cs$maternal, cs$poo,
                      "double", control)
    expect_identical(a$fam$used, !(seq_along(prep$families$used) %in%
                                     which(prep$families$used)[lost]) & prep$families$used,
                     label = label)
    cats <- .rr_categories(kept, null_fit$p, prep$snp_ct, 0, prep$g$alleles, cs$reference)
    expect_identical(a$cats, cats, label = label)
    model <- list(response = cs$response, maternal = cs$maternal, poo = cs$poo, ref = cats$ref)
    parts <- c("loglik", "theta", "p", "vcov", "converged")
    full <- .rr_fit(list(kept), list(null_fit$p), cats, model, control, hessian = TRUE)
    expect_identical(a$fit$full[parts], full[parts], label = label)
    other <- .rr_fit(list(kept), full$p, cats, model, control,
                     mult = model$response == "free", start_theta = full$theta)
    ll_free <- if (cs$response == "free") full$loglik else other$loglik
    ll_mult <- if (cs$response == "free") other$loglik else full$loglik
    expect_identical(a$fit$tests$statistic[a$fit$tests$test == "mult_vs_free"],
                     max(2 * (ll_free - ll_mult), 0), label = label)
    if (cs$maternal) {
      no_m <- .rr_fit(list(kept), full$p, cats, model, control, maternal = FALSE,
                      start_theta = full$theta, design = .rr_design_side(full$design, "c"))
      no_c <- .rr_fit(list(kept), full$p, cats, model, control, child = FALSE,
                      start_theta = full$theta, design = .rr_design_side(full$design, "m"))
      expect_identical(a$fit$tests$statistic[a$fit$tests$test == "maternal"],
                       max(2 * (full$loglik - no_m$loglik), 0), label = label)
      expect_identical(a$fit$tests$statistic[a$fit$tests$test == "child"],
                       max(2 * (full$loglik - no_c$loglik), 0), label = label)
    }
    if (cs$stratified) {
      s_used <- prep$families$stratum[a$fam$used]
      blocks <- lapply(prep$strata_levels, function(l) .rr_subset_states(kept, which(s_used == l)))
      fits <- lapply(blocks, function(b) .rr_fit(list(b), list(.rr_null_em(b, control)$p), cats,
                                                 model, control, hessian = TRUE))
      joint <- .rr_fit(blocks, lapply(fits, function(f) f$p[[1]]), cats, model, control,
                       start_theta = full$theta)
      for (k in seq_along(blocks))
        expect_identical(a$strata$fits[[k]][parts], fits[[k]][parts], label = label)
      expect_identical(a$strata$joint[parts], joint[parts], label = label)
      expect_identical(a$strata$obs, vapply(blocks, function(b) sum(diff(b$fam_start) > 0), 0L))
      two <- control
      two$threads <- 2L
      a2 <- .rr_analysis(prep, prep$families, 0.05, cs$reference, cs$response, cs$maternal,
                         cs$poo, "double", two)
      expect_identical(a2$strata, a$strata, label = label)
      expect_identical(a2$fit, a$fit, label = label)
    }
  }
})

test_that("families: dyads, missing parents and the reasons for leaving a case out", {
  set.seed(6)
  sim <- .simulate_rr_triads(60, n_snp = 2, founders = all_haps(2), freq = rep(0.25, 4))
  ped <- sim$ped
  geno <- sim$geno
  kids <- which(ped$iid == "ch")
  ped$father[kids[1]] <- "0"               # a dyad
  ped$mother[kids[2]] <- "nobody"          # a mother not in ped
  geno[kids[3], ] <- NA                    # a case without calls
  geno[kids[4], ] <- c(2, 2)               # child 2/2 ...
  geno[kids[4] - 1L, ] <- c(0, 0)          # ... of a mother 0/0
  ped <- rbind(ped, data.frame(fid = "f5", iid = "sib", father = "fa", mother = "mo", sex = 1,
                               affected = 2))
  geno <- rbind(geno, geno[kids[5], ])
  fit <- expect_warning(trio_rr(ped, geno, min_freq = 0.05), "Mendelian")
  f <- fit$families
  expect_identical(f$reason[f$child == "sib"], "affected sibling (one case per couple)")
  expect_identical(f$reason[kids[3] / 3], "case has no genotype calls")
  expect_identical(f$reason[kids[4] / 3], "genotypes not consistent with Mendelian inheritance")
  expect_true(f$used[1] && !f$father_genotyped[1] && f$father[1] == "0")
  expect_true(f$used[2] && !f$mother_genotyped[2])
  expect_identical(fit$nobs, sum(f$used))
})

test_that("methods answer the usual questions of a model", {
  set.seed(8)
  sim <- .simulate_rr_triads(300, n_snp = 2, rr = 2, founders = all_haps(2),
                             freq = c(0.3, 0.3, 0.2, 0.2))
  fit <- trio_rr(sim$ped, sim$geno, maternal = TRUE, reference = "12")
  expect_identical(fit$tests$test, c("child", "maternal", "mult_vs_free"))
  expect_identical(names(fit$effects), c("effect", "haplotype", "alleles", "rr", "conf.low",
                                         "conf.high", "p.value", "reason"))
  # coef(), vcov() and confint() on the log scale, with one set of names;
  # the effects table's interval bounds its rr
  e <- fit$effects
  est <- e[is.na(e$reason) | e$reason != "reference (fixed at 1)", ]
  expect_equal(unname(exp(coef(fit))), est$rr)
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
  ci <- confint(fit)
  expect_identical(rownames(ci), names(coef(fit)))
  expect_equal(unname(exp(ci[, 1])), est$conf.low)
  ci90 <- confint(fit, level = 0.9)
  expect_equal(unname(ci90[, 2]), unname(coef(fit) + qnorm(0.95) * sqrt(diag(vcov(fit)))))
  ok <- !is.na(e$rr) & !is.na(e$conf.low)
  expect_true(all(e$conf.low[ok] <= e$rr[ok] & e$rr[ok] <= e$conf.high[ok]))
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), fit$loglik)
  expect_identical(attr(ll, "nobs"), fit$nobs)
  expect_identical(nobs(fit), fit$nobs)
  expect_gt(attr(ll, "df"), length(fit$coefficients))
  expect_output(print(fit), "Likelihood-ratio tests")
  expect_output(print(summary(fit)), "both parents genotyped")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
  td <- tidy.trio_rr(fit)
  expect_identical(names(td)[1:8], c("term", "effect", "haplotype", "alleles", "estimate",
                                     "std.error", "statistic", "p.value"))
  expect_equal(stats::setNames(td$estimate, td$term), coef(fit))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))))
  td_ci <- tidy.trio_rr(fit, conf.int = TRUE, exponentiate = TRUE)
  expect_equal(td_ci$estimate, est$rr)
  expect_equal(td_ci$conf.high, est$conf.high)
  gl <- glance.trio_rr(fit)
  expect_identical(gl$nobs, fit$nobs)
  expect_equal(gl$logLik, fit$loglik)
})

test_that("an effect with no carriers is NA with its reason, and out of the tests' df", {
  set.seed(21)
  # haplotype 4 (frequency 0.04) has about 0.5 expected double-dose
  # carriers in 300 triads; a haplotype never transmitted sits at the
  # boundary
  sim <- .simulate_rr_triads(300, n_snp = 2, rr = 2, founders = all_haps(2),
                             freq = c(0.4, 0.36, 0.2, 0.04))
  fit <- trio_rr(sim$ped, sim$geno, min_freq = 0.01, reference = "12")
  e <- fit$effects
  rare <- e[e$haplotype == rr_hap_label(4, 2), ]
  expect_true(is.na(rare$rr[rare$effect == "child_double"]))
  expect_match(rare$reason[rare$effect == "child_double"], "fewer than 5 expected double-dose")
  expect_false(is.na(rare$rr[rare$effect == "child_single"]))
  lost <- sum(!is.na(e$reason) & e$reason != "reference (fixed at 1)")
  expect_equal(fit$tests$df[fit$tests$test == "child"],
               sum(e$reason != "reference (fixed at 1)" | is.na(e$reason)) - lost)
  expect_true(is.na(coef(fit)[paste0("child_double:", rr_hap_label(4, 2))]))
  expect_output(print(fit), "not estimable from these data")
  expect_output(print(summary(fit)), "fewer than 5 expected double-dose carriers: ")
})

test_that("bad input is refused with the argument or family named", {
  sim <- .simulate_rr_triads(30, n_snp = 2, founders = all_haps(2), freq = rep(0.25, 4))
  no_mothers <- sim$geno
  no_mothers[sim$ped$iid == "mo", ] <- NA
  wide <- matrix(0, nrow(sim$geno), 32)
  cases <- list(
    list(quote(trio_rr(sim$ped, no_mothers, maternal = TRUE)), "no triad used has one"),
    list(quote(trio_rr(sim$ped, wide)), "at most 31"),
    list(quote(trio_rr(sim$ped, sim$geno, reference = "2221")), "not among the fitted"),
    list(quote(trio_rr(sim$ped, sim$geno, tolerance = 1)), "unknown argument 'tolerance'"),
    list(quote(trio_rr(sim$ped, sim$geno, strata = "nope")), "'strata' names column 'nope'"),
    list(quote(trio_rr(sim$ped, sim$geno, min_freq = 2)), "'min_freq'"),
    list(quote(trio_rr(sim$ped, sim$geno, response = "add")), "'response' must be one of"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], fixed = TRUE, class = "korvessa_error")
})

test_that("the pedigree is checked as for trio_tdt(): sexes, cycles, identifiers that match nobody", {
  sim <- .simulate_rr_triads(30, n_snp = 2, founders = all_haps(2), freq = rep(0.25, 4))
  swapped <- sim$ped
  swapped[c("father", "mother")] <- swapped[c("mother", "father")]
  cycle <- sim$ped
  cycle$father[1] <- "ch"
  male_mother <- sim$ped
  male_mother$sex[2] <- 1L
  for (k in list(list(swapped, "their sex is female"), list(cycle, "their own ancestor"),
                 list(male_mother, "their sex is male"))) {
    expect_error(trio_rr(k[[1]], sim$geno), k[[2]], class = "korvessa_input_error")
    expect_error(suppressMessages(trio_tdt(k[[1]], sim$geno)), k[[2]],
                 class = "korvessa_input_error")
  }
  numeric_iid <- sim$ped
  numeric_iid$iid <- rep(1:3, 30)
  expect_warning(fit <- trio_rr(numeric_iid, sim$geno), "no parent named in 'ped'")
  expect_false(any(fit$families$father_genotyped | fit$families$mother_genotyped))
})

test_that("families without a child, or past the configuration limit, are left out by name", {
  set.seed(12)
  sim <- .simulate_rr_triads(40, n_snp = 10, rr = 2)
  ped <- rbind(sim$ped, data.frame(fid = "zz", iid = "x", father = "0", mother = "0", sex = 1,
                                   affected = 2))
  geno <- rbind(sim$geno, 1)
  # family f2: one call of each member, so its configurations pass the limit
  geno[4:6, ] <- rep(c(1, rep(NA, 9)), each = 3)
  w <- character()
  fit <- withCallingHandlers(trio_rr(ped, geno, min_freq = 0.05),
                             warning = function(e) {
                               w <<- c(w, conditionMessage(e))
                               invokeRestart("muffleWarning")
                             })
  expect_match(w, "family 'zz' has no child", all = FALSE)
  expect_match(w, "family 'f2' \\(rows 4, 5, 6\\) is left out: more than 1048576 phase", all = FALSE)
  f <- fit$families
  expect_match(f$reason[f$fid == "f2"], "phase configurations")
  expect_identical(fit$nobs, 39L)
  expect_false("zz" %in% f$fid[f$used])
})

test_that("an unconverged fit and a min_freq that no haplotype reaches are not silent", {
  set.seed(8)
  sim <- .simulate_rr_triads(200, n_snp = 2, rr = 2, founders = all_haps(2),
                             freq = c(0.3, 0.3, 0.2, 0.2))
  expect_warning(fit <- trio_rr(sim$ped, sim$geno, max_iter = 1), "did not converge")
  expect_true("model" %in% fit$unconverged)
  expect_output(print(fit), "Not converged: the fit of the model")
  expect_warning(none <- trio_rr(sim$ped, sim$geno, min_freq = 1), "no haplotype reaches")
  expect_identical(nrow(none$tests), 0L)
  expect_silent(trio_rr(sim$ped, sim$geno))
})
