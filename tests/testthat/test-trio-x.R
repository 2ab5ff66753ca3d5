# trio_tdt(), trio_phase() and trio_scan() on an X-linked region: fathers are
# haploid and pass their X to daughters only, sons receive one haplotype from
# their mother, and only mothers' transmissions are counted.

x_haps <- matrix(c(0, 0, 0,  1, 0, 0,  1, 1, 0,  0, 1, 1,  1, 1, 1), ncol = 3, byrow = TRUE)
x_freq <- c(0.3, 0.25, 0.2, 0.15, 0.1)

test_that("one SNP: the counts and frequencies are those of mothers' transmissions and three copies a family", {
  s <- simulate_x_trios(300, matrix(0:1), c(0.6, 0.4), risk = 2L, rr = 2, seed = 3)
  fit <- suppressWarnings(trio_tdt(s$ped, chrx = TRUE, min_freq = 0))
  t <- s$truth
  het <- t$m1 != t$m2
  row <- fit$transmissions[fit$transmissions$haplotype == "2", ]
  expect_equal(row$tr, sum(het & t$sent == 2L))
  expect_equal(row$ntr, sum(het & t$sent == 1L))
  expect_equal(row$tr_mother, row$tr)
  expect_equal(fit$transmissions$tr_father + fit$transmissions$ntr_father, c(0, 0, 0))
  # a father whose allele his son lacks is no contradiction on the X
  fa <- s$ped$rs1[s$ped$sex == 1 & grepl("_fa$", s$ped$iid)]
  son <- s$ped$rs1[grepl("_ch$", s$ped$iid)]
  expect_true(any(t$sex == 1L & fa != son))
  expect_equal(fit$account$contradictions, 0L)
  # the MLE with every genotype known: allele 2 among the fathers' one copy
  # and the mothers' two
  copies <- s$ped$rs1[grepl("_fa$", s$ped$iid)] / 2 + s$ped$rs1[grepl("_mo$", s$ped$iid)]
  expect_equal(fit$haplotypes$frequency[fit$haplotypes$haplotype == "2"],
               sum(copies) / (3 * 300), tolerance = 1e-6)
  expect_true(fit$x_linked)
  expect_equal(c(fit$account$males, fit$account$females),
               c(300 + sum(t$sex == 1L), 300 + sum(t$sex == 2L)))
  # read as autosomal, fathers and sons disagree
  auto <- suppressWarnings(trio_tdt(s$ped, chrx = FALSE, min_freq = 0))
  expect_false(auto$x_linked)
  expect_gt(auto$account$contradictions, 0L)
})

test_that("a planted maternal effect is found from mothers' transmissions alone", {
  s <- simulate_x_trios(500, x_haps, x_freq, risk = 2L, rr = 2.5, seed = 11)
  fit <- trio_tdt(s$ped, chrx = TRUE)
  tab <- fit$transmissions
  top <- tab[which.min(tab$p.value), ]
  expect_equal(top$haplotype, "211")
  expect_lt(top$p.value, 1e-4)
  expect_gt(top$rr, 1.6)
  expect_equal(sum(tab$tr_father + tab$ntr_father), 0)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^X-linked: .* males and .* females used", out)))
  expect_true(any(grepl("fitted as X-linked: males used", out)))
})

test_that("under the null the size of a haplotype's test stays at 0.05", {
  p <- vapply(1:200, function(r) {
    s <- simulate_x_trios(150, x_haps[1:3, 1:2], c(0.5, 0.3, 0.2), seed = 100 + r)
    fit <- trio_tdt(s$ped, chrx = TRUE, min_freq = 0.1)
    fit$transmissions$p.value[fit$transmissions$haplotype == "11"]
  }, 0)
  # 200 replicates: a binomial 99.9 % range around 0.05
  expect_gte(mean(p < 0.05), 0.01)
  expect_lte(mean(p < 0.05), 0.105)
})

test_that("a heterozygous father and a son's X from outside his mother are genotyping problems", {
  s <- simulate_x_trios(60, x_haps, x_freq, seed = 5)
  ped <- s$ped
  ped$rs2[ped$iid == "f4_fa"] <- 1  # a father can carry only one allele
  son <- which(s$truth$sex == 1L)[1]
  mo <- which(ped$iid == paste0("f", son, "_mo"))
  ped$rs1[mo] <- 0
  ped$rs1[mo + 1] <- 2  # his one allele is not his mother's
  expect_message(fit <- suppressWarnings(trio_tdt(ped, chrx = TRUE)),
                 "1 heterozygous call of 1 male at X-linked SNPs set missing.*father 'f4_fa'")
  expect_equal(fit$heterozygous_males$iid, "f4_fa")
  expect_true(paste0("f", son) %in% fit$contradictions)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("heterozygous calls of fathers and sons \\(set missing\\): 1, of 1 fathers", out)))
  expect_true(any(grepl("contradict Mendel .*: 1$", out)))
  expect_true(any(grepl("Males with heterozygous X-linked calls \\(iid\\): 'f4_fa'", out)))
})

test_that("chrx = \"auto\" takes the X from the genotype data; the bad inputs are errors", {
  s <- simulate_x_trios(80, x_haps, x_freq, seed = 7)
  dir <- tempfile("xtrio")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  write_plink_text <- function(chr) {
    ped <- s$ped
    alle <- function(v) cbind(ifelse(v == 2, "G", "A"), ifelse(v == 0, "A", "G"))
    g <- do.call(cbind, lapply(paste0("rs", 1:3), function(k) alle(ped[[k]])))
    lines <- cbind(ped$fid, ped$iid, ped$father, ped$mother, ped$sex, ped$affected, g)
    writeLines(apply(lines, 1, paste, collapse = " "), file.path(dir, "x.ped"))
    writeLines(sprintf("%s rs%d 0 %d", chr, 1:3, c(3e6, 4e6, 5e6)), file.path(dir, "x.map"))
    suppressMessages(read_ped(file.path(dir, "x.ped"), file.path(dir, "x.map")))
  }
  on_x <- write_plink_text("23")
  fit_auto <- trio_tdt(on_x)
  fit_true <- trio_tdt(s$ped, chrx = TRUE)
  expect_true(fit_auto$x_linked)
  expect_equal(fit_auto$transmissions$tr, fit_true$transmissions$tr)
  expect_equal(fit_auto$loglik, fit_true$loglik)
  on_1 <- write_plink_text("1")
  expect_false(suppressWarnings(trio_tdt(on_1))$x_linked)
  no_sex <- s$ped
  no_sex$sex[9] <- NA
  expect_error(trio_tdt(no_sex, chrx = TRUE),
               "needs every child's sex, but person 'f3_ch' of family 'f3' \\(row 9", 
               class = "korvessa_input_error")
  expect_error(trio_tdt(s$ped, chrx = TRUE, method = "classic"), "method = \"full\" only",
               class = "korvessa_input_error")
  expect_error(trio_tdt(s$ped, chrx = "x"), "'chrx' must be", class = "korvessa_input_error")
})

test_that("trio_phase() gives a son one haplotype and trio_scan() follows trio_tdt()", {
  s <- simulate_x_trios(120, x_haps, x_freq, risk = 2L, rr = 2, seed = 9)
  fit <- trio_tdt(s$ped, chrx = TRUE, min_freq = 0.05)
  ph <- trio_phase(fit)
  sums <- tapply(ph$probability, paste(ph$family, ph$iid), sum)
  expect_equal(unname(as.vector(sums)), rep(1, length(sums)), tolerance = 1e-9)
  sons <- s$ped$iid[s$ped$sex == 1 & grepl("_ch$", s$ped$iid)]
  fathers <- s$ped$iid[grepl("_fa$", s$ped$iid)]
  male_rows <- ph$iid %in% c(sons, fathers) & ph$haplotype1 != "other"
  expect_true(all(ph$haplotype1[male_rows] == ph$haplotype2[male_rows]))
  expect_equal(attr(ph, "x_linked"), c(males = fit$account$males, females = fit$account$females))
  son_fam <- fit$families[fit$families$iid %in% sons, ]
  expect_true(all(son_fam$haplotype1 == son_fam$haplotype2))
  sc <- trio_scan(s$ped, list(1:2, 1:3), chrx = TRUE, progress = FALSE)
  expect_equal(sc$statistic[2], fit$statistic)
  expect_equal(sc$statistic[1], trio_tdt(s$ped[, -9], chrx = TRUE)$statistic)
  expect_true(any(grepl("^X-linked: ", capture.output(print(sc)))))
})

test_that("with missing calls the log-likelihood is the plain sum over a haploid father and a mother's pair", {
  s <- simulate_x_trios(40, x_haps[, 1:2][c(1, 2, 3, 5), ], c(0.4, 0.3, 0.2, 0.1), seed = 21)
  ped <- s$ped
  set.seed(22)
  for (k in c("rs1", "rs2")) ped[[k]][stats::runif(nrow(ped)) < 0.15] <- NA
  fit <- suppressWarnings(trio_tdt(ped, chrx = TRUE, min_freq = 0))
  haps <- do.call(rbind, lapply(strsplit(fit$haplotypes$haplotype, ""), as.integer)) - 1L
  p <- fit$haplotypes$frequency
  H <- nrow(haps)
  fits <- function(call, dose) is.na(call) | call == dose
  g <- as.matrix(ped[, c("rs1", "rs2")])
  ll <- 0
  for (f in seq(1, nrow(ped), by = 3)) {
    son <- ped$sex[f + 2] == 1
    total <- 0
    for (hf in seq_len(H)) for (m1 in seq_len(H)) for (m2 in seq_len(H)) {
      if (!all(fits(g[f, ], 2 * haps[hf, ])) || !all(fits(g[f + 1, ], haps[m1, ] + haps[m2, ])))
        next
      kid <- function(m) if (son) 2 * haps[m, ] else haps[hf, ] + haps[m, ]
      share <- mean(c(all(fits(g[f + 2, ], kid(m1))), all(fits(g[f + 2, ], kid(m2)))))
      total <- total + p[hf] * p[m1] * p[m2] * share
    }
    ll <- ll + log(total)
  }
  expect_equal(fit$account$families_used, 40L)
  expect_equal(fit$loglik, ll, tolerance = 1e-8)
})

test_that("trio_rr() maximises the plain X-linked likelihood for every comb.sex", {
  haps <- rbind(c(0, 0), c(1, 0), c(1, 1))
  set.seed(31)
  s <- korvessa:::.simulate_x_triads(70, haps, c(0.45, 0.35, 0.2), rr = 2, rr2 = 3, rr_son = 3,
                                     missing_parent = 0.25, missing_call = 0.08)
  rows <- function(k) 3L * (seq_len(70) - 1L) + k
  g <- list(father = s$geno[rows(1), ], mother = s$geno[rows(2), ], child = s$geno[rows(3), ])
  code <- apply(haps + 1, 1, paste, collapse = "")
  # the plain likelihood, maximised over log frequencies and log risks
  # against haplotype "11"; each comb.sex ties a son's risk to one term
  plain_max <- function(comb, use) {
    par_of <- function(x) {
      p <- exp(c(0, x[1:2]))
      p <- p / sum(p)
      r1 <- exp(c(0, x[3:4]))
      r2 <- exp(x[5:7])
      rs <- switch(comb, double = r2, single = r1, males = r1, females = r1)
      list(p = p, r1 = r1, r2 = r2, rs = rs)
    }
    f <- function(x) {
      q <- par_of(x)
      -plain_x_loglik(lapply(g, function(m) m[use, , drop = FALSE]), s$son[use], haps, q$p,
                      q$r1, q$r2, q$rs)
    }
    n_par <- if (comb == "males") 4L else 7L
    fx <- function(y) f(c(y, rep(0, 7 - n_par)))
    o <- stats::optim(rep(0, n_par), fx, method = "BFGS", control = list(reltol = 1e-12))
    list(loglik = -o$value, theta = o$par[-(1:2)])
  }
  for (comb in c("double", "single", "females", "males")) {
    use <- switch(comb, females = !s$son, males = s$son, rep(TRUE, 70))
    fit <- suppressWarnings(trio_rr(s$ped, s$geno, min_freq = 0, chrx = TRUE, comb.sex = comb,
                                    reference = "11"))
    expect_equal(fit$nobs, sum(use), info = comb)
    ref <- plain_max(comb, use)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-6, info = comb)
    e <- fit$effects
    pick <- function(effect, h) e$rr[e$effect == effect][match(h, e$haplotype[e$effect == effect])]
    ours <- log(c(pick("child_single", code[-1]), if (comb != "males") pick("child_double", code)))
    # rows the data do not bound (NA, with their reason) are not compared
    expect_equal(ours[!is.na(ours)], ref$theta[!is.na(ours)], tolerance = 2e-3, info = comb)
    expect_lte(sum(is.na(ours)), 2L)
    expect_true(fit$x_linked)
    expect_equal(c(fit$x$sons, fit$x$daughters), c(sum(use & s$son), sum(use & !s$son)),
                 info = comb)
  }
})

test_that("the X fit's analytic Hessian equals differences of its gradient", {
  # mothers missing (their kept haplotype summed out), pooled categories,
  # maternal effects and parent of origin, both responses and every comb.sex
  fo <- rbind(c(0, 0, 0, 0), c(1, 0, 0, 1), c(1, 1, 0, 0), c(0, 1, 1, 0), c(1, 1, 1, 1),
              c(0, 0, 1, 1))
  set.seed(5)
  sim <- .simulate_x_triads(500, fo, c(0.3, 0.25, 0.2, 0.1, 0.08, 0.07), rr = 1.8, rr2 = 2.5,
                            rr_son = 2.5, rr_maternal = 1.4, missing_parent = 0.3,
                            missing_call = 0.03)
  control <- .rr_control()
  control$threads <- 1L
  cases <- data.frame(comb = c("double", "single", "single", "double", "females", "males"),
                      response = c("free", "mult", "free", "mult", "free", "mult"),
                      maternal = c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE),
                      poo = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE),
                      min_freq = c(0.01, 0.01, 0.01, 0.12, 0.01, 0.01), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    prep <- suppressMessages(.rr_prepare(sim$ped, sim$geno, NULL, cs$maternal, TRUE, cs$comb))
    st <- .rr_subset_states(prep$states, which(prep$families$used))
    null_fit <- .rr_null_em(st, control)
    cats <- .rr_categories(st, null_fit$p, prep$snp_ct, cs$min_freq, prep$g$alleles, "ref.cat")
    model <- list(response = cs$response, maternal = cs$maternal, poo = cs$poo, ref = cats$ref,
                  comb_sex = cs$comb)
    analytic <- .rr_fit(list(st), list(null_fit$p), cats, model, control, hessian = 1)
    plain <- .rr_fit(list(st), list(null_fit$p), cats, model, control, hessian = 2)
    label <- paste(names(cs), unlist(cs), collapse = ", ")
    expect_equal(analytic$loglik, plain$loglik, tolerance = 1e-9, label = label)
    expect_equal(analytic$vcov, plain$vcov, tolerance = 1e-6, label = label)
    expect_lt(analytic$evaluations, plain$evaluations)
  }
})

test_that("the X model and its tests' reduced models in one call equal fitting them one by one", {
  fo <- rbind(c(0, 0, 0), c(1, 0, 0), c(1, 1, 0), c(0, 1, 1), c(1, 1, 1))
  set.seed(8)
  sim <- .simulate_x_triads(300, fo, c(0.35, 0.25, 0.2, 0.12, 0.08), rr = 1.8, rr2 = 2.5,
                            rr_son = 2.5, rr_maternal = 1.4, missing_parent = 0.2,
                            missing_call = 0.02)
  control <- .rr_control()
  control$threads <- 1L
  cases <- data.frame(comb = c("double", "single", "females", "males", "single", "double"),
                      response = c("free", "free", "mult", "mult", "mult", "free"),
                      maternal = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE),
                      poo = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(names(cs), unlist(cs), collapse = ", ")
    prep <- suppressMessages(.rr_prepare(sim$ped, sim$geno, NULL, cs$maternal, TRUE, cs$comb))
    st <- .rr_subset_states(prep$states, which(prep$families$used))
    null_fit <- .rr_null_em(st, control)
    cats <- .rr_categories(st, null_fit$p, prep$snp_ct, 0.01, prep$g$alleles, "ref.cat")
    model <- list(response = cs$response, maternal = cs$maternal, poo = cs$poo, ref = cats$ref,
                  comb_sex = cs$comb)
    joint <- .rr_x_fit_models(st, null_fit, cats, model, control)
    # the same models fitted one at a time, each reduced one from the full fit
    full <- .rr_fit(list(st), list(null_fit$p), cats, model, control, hessian = TRUE)
    one <- list()
    if (cs$maternal) {
      one$child <- .rr_fit(list(st), full$p, cats, model, control, child = FALSE,
                           start_theta = full$theta)
      one$maternal <- .rr_fit(list(st), full$p, cats, model, control, maternal = FALSE,
                              start_theta = full$theta)
    }
    if (cs$comb != "males")
      one$mult_vs_free <- .rr_fit(list(st), full$p, cats, model, control, mult = !full$mult,
                                  start_theta = full$theta)
    ref <- .rr_test_table(full, one, null_fit, model, sum(full$terms$side == "c"),
                          sum(full$terms$side == "m"))
    expect_equal(joint$full$loglik, full$loglik, tolerance = 1e-8, label = label)
    expect_equal(joint$full$theta, full$theta, tolerance = 1e-8, label = label)
    expect_equal(joint$full$p, full$p, tolerance = 1e-8, label = label)
    expect_equal(joint$full$vcov, full$vcov, tolerance = 1e-8, label = label)
    expect_equal(joint$tests, ref$tests, tolerance = 1e-8, label = label)
    expect_identical(joint$converged, ref$converged, label = label)
  }
})

test_that("trio_rr() finds an effect planted in mothers' transmissions, and says it is X-linked", {
  set.seed(41)
  s <- korvessa:::.simulate_x_triads(800, x_haps, x_freq, rr = 2, rr2 = 4, rr_son = 2)
  ref <- paste(x_haps[2, ] + 1, collapse = "")
  fit <- trio_rr(s$ped, s$geno, chrx = TRUE, comb.sex = "single", response = "mult",
                 reference = ref)
  e <- fit$effects[fit$effects$effect == "child_single", ]
  top <- e[e$haplotype == s$risk_haplotype, ]
  expect_true(top$conf.low < 2 && top$conf.high > 2)
  expect_true(all(e$conf.low[e$haplotype != s$risk_haplotype] < 1 |
                    e$haplotype[e$haplotype != s$risk_haplotype] == ref))
  expect_lt(fit$tests$p.value[fit$tests$test == "child"], 1e-6)
  expect_equal(c(fit$x$males, fit$x$females),
               c(800 + sum(s$son), 800 + sum(!s$son)))
  out <- capture.output(print(fit))
  expect_true(any(grepl("^X-linked \\(comb.sex = \"single\".*: 1[0-9]+ males and 1[0-9]+ females used", out)))
  # the same triads read as autosomal find fathers passing X to sons
  auto <- suppressWarnings(trio_rr(s$ped, s$geno, chrx = FALSE, response = "mult",
                                   reference = ref))
  expect_false(auto$x_linked)
  expect_gt(sum(!auto$families$used), 100)
})

test_that("under the null trio_rr()'s child test on the X keeps its size", {
  p <- vapply(1:60, function(r) {
    set.seed(500 + r)
    s <- korvessa:::.simulate_x_triads(150, x_haps[1:3, 1:2], c(0.5, 0.3, 0.2))
    fit <- trio_rr(s$ped, s$geno, chrx = TRUE, comb.sex = "single", response = "mult",
                   min_freq = 0.05)
    fit$tests$p.value[fit$tests$test == "child"]
  }, 0)
  # 60 replicates: a binomial 99.9 % range around 0.05
  expect_lte(mean(p < 0.05), 0.2)
  expect_gte(mean(p > 0.5), 0.3)
})

test_that("trio_rr() on the X: heterozygous male calls are set missing, a case without sex is an error", {
  set.seed(51)
  s <- korvessa:::.simulate_x_triads(60, x_haps, x_freq)
  g <- s$geno
  g[1, 2] <- 1  # the first father
  expect_message(fit <- trio_rr(s$ped, g, chrx = TRUE, min_freq = 0.05),
                 "1 heterozygous call of 1 male at X-linked SNPs set missing.*father 'fa' of family 'f1'")
  expect_equal(fit$x$heterozygous_males$calls, 1L)
  expect_true(any(grepl("set missing as genotyping errors\\): 1, of 1 fathers",
                        capture.output(summary(fit)))))
  ped <- s$ped
  ped$sex[6] <- 0L
  expect_error(trio_rr(ped, s$geno, chrx = TRUE), "person 'ch' of family 'f2'",
               class = "korvessa_input_error")
  expect_error(trio_rr(s$ped, s$geno, chrx = TRUE, comb.sex = "both"), "comb.sex",
               class = "korvessa_input_error")
})

test_that("the native X-linked state listing equals the plain reading on random families", {
  set.seed(41)
  for (rep in 1:30) {
    n <- sample(1:40, 1)
    snps <- sample(1:5, 1)
    draw <- function() matrix(sample(0:3, n * snps, TRUE, prob = c(0.15, 0.35, 0.3, 0.2)), n)
    child <- draw()
    mother <- draw()
    father <- draw()
    mother_ok <- runif(n) > 0.2
    father_ok <- runif(n) > 0.2
    son <- runif(n) > 0.5
    if (rep %% 5 == 0) son[] <- rep %% 10 == 0  # one sex alone
    mother[!mother_ok, ] <- 0L
    father[!father_ok, ] <- 0L
    # fathers of sons mostly called in full, as haploid
    full <- son & father_ok & runif(n) > 0.4
    father[full, ] <- sample(1:2, sum(full) * snps, TRUE)
    args <- list(child, mother, father, mother_ok, father_ok, son)
    expect_identical(do.call(korvessa:::.rr_x_list_states, args),
                     do.call(.rr_x_list_states_plain, args), info = paste("replicate", rep))
  }
})
