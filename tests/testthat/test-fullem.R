# The full estimator kv_hap_em_full and its batch path kv_hap_scan_full.

test_that("three people: the hand-computed maximum-likelihood answer", {
  # 1111111111 twice, then everything heterozygous: 5 copies of 1111111111
  # and 1 of 2222222222 at p = (5/6, 1/6); log-likelihood
  # 2 * log(p1^2) + log(2 p1 p2)
  fit <- fe_fit(c("1111111111", "1111111111", "3333333333"), min_freq = 0.01,
                n_starts = 3L, per_person = 2L)
  p <- c(5, 1) / 6
  expect_identical(fit$haplotype, c("1111111111", "2222222222"))
  expect_equal(fit$frequency, p, tolerance = 1e-7)
  expect_equal(fit$loglik, 4 * log(p[1]) + log(2 * p[1] * p[2]), tolerance = 1e-9)
  expect_equal(round(fit$loglik, 4), -2.0102)
  expect_true(all(fit$start_converged))
  expect_identical(fit$pairs$person, 1:3)
  expect_identical(fit$pairs$haplotype2, c("1111111111", "1111111111", "2222222222"))
  expect_equal(fit$pairs$P, c(1, 1, 1))
  expect_equal(unname(fit$per_person), cbind(c(2, 2, 1), c(0, 0, 1), 0), tolerance = 1e-7)
  expect_identical(colnames(fit$per_person), c("1111111111", "2222222222", "other"))
})

test_that("where every genotype has one pair the maximum is the haplotype counts", {
  # at most one heterozygous call and no missing one (or all missing): each
  # person's pair is known, so p_h = n_h / 2N and the log-likelihood is
  # sum over people of log(p_a p_b), plus log 2 for a heterozygous pair;
  # the phase search has nothing to choose and must not move it
  counted <- function(g) {
    g <- g[!grepl("^0+$", g)]
    hap <- function(x, het_allele) {
      x <- strsplit(x, "")[[1]]
      paste(ifelse(x == "3", het_allele, x), collapse = "")
    }
    a <- vapply(g, hap, "", "1")
    b <- vapply(g, hap, "", "2")
    n <- table(c(a, b))
    p <- n / sum(n)
    list(p = p[order(names(p))],
         loglik = sum(log(p[a] * p[b]) + ifelse(a != b, log(2), 0)))
  }
  cases <- list(c("1", "2", "3", "3", "0", "1"),
                c("113", "311", "111", "221", "131", "113", "000"),
                c("1221", "1221", "3221", "1121", "1223", "2111", "2113"))
  for (g in cases) {
    want <- counted(g)
    set.seed(1)
    fit <- hap_em(g, min_freq = 0)
    expect_equal(fit$loglik, want$loglik, tolerance = 1e-8, scale = 1)
    got <- fit$haplotypes[order(fit$haplotypes$haplotype), ]
    expect_identical(got$haplotype, names(want$p))
    expect_equal(got$frequency, as.vector(want$p), tolerance = 1e-7)
  }
})

test_that("a person with every call missing is explained by every pair", {
  # 12 twice and 33: as above with 12 / 21 in place of the two haplotypes;
  # the missing person adds log 1 = 0.  Its best pair is 12/12 at
  # (5/6)^2, the next 12/21 at 2 (5/6)(1/6).
  fit <- fe_fit(c("00", "12", "12", "33"), per_person = 1L)
  p <- c(5, 1) / 6
  expect_equal(fit$loglik, 4 * log(p[1]) + log(2 * p[1] * p[2]), tolerance = 1e-9)
  expect_equal(sum(fit$frequency), 1, tolerance = 1e-12)
  row <- fit$pairs$person == 1
  expect_identical(c(fit$pairs$haplotype1[row], fit$pairs$haplotype2[row]), c("12", "12"))
  expect_equal(fit$pairs$P[row], p[1]^2, tolerance = 1e-7)
  expect_equal(fit$pairs$D[row], p[1]^2 - 2 * p[1] * p[2], tolerance = 1e-7)
  expect_equal(sum(fit$per_person[1, ]), 1, tolerance = 1e-12)
  # nobody observed: any frequencies are maximal, the log-likelihood is 0
  none <- fe_fit(c("000", "000"), n_starts = 2L, per_person = 2L)
  expect_identical(none$loglik, 0)
  expect_equal(sum(none$frequency), 1, tolerance = 1e-12)
  expect_equal(unname(none$per_person[1, seq_along(none$haplotype)]), 2 * none$frequency)
})

test_that("random small samples: at least the plain EM over all 2^L haplotypes and the classic entry", {
  # (that the fit also reaches what the plain EM reaches from each of its
  # own starts is a native test: the starts are the engine's internals)
  set.seed(20)
  for (case in 1:8) {
    L <- sample(2:5, 1); n <- sample(c(15, 40, 80), 1)
    g <- fe_simulate(n, L, missing = 0.05)
    fit <- fe_fit(g, n_starts = 4L, seed = case)
    M <- fe_plain_model(g)
    # starts over every code
    uniform <- fe_plain_em(M, rep(1 / M$K, M$K))$loglik
    dirichlet <- fe_plain_em(M, { x <- stats::rexp(M$K); x / sum(x) })$loglik
    expect_gte(fit$loglik, max(uniform, dirichlet) - 1e-6)
    # the reported log-likelihood is the model's at the reported frequencies
    expect_equal(fit$loglik, fe_plain_loglik(M, fe_on_codes(fit$haplotype, fit$frequency, L)),
                 tolerance = 1e-10)
    expect_equal(sum(fit$frequency), 1, tolerance = 1e-12)
    # the classic entry prints six decimals: rescaled to sum 1 they are a
    # point of the model like any other
    cl <- hap_em_unrelated(g, lim = 0)$haplotypes
    cl_p <- fe_on_codes(cl$haplotype, cl$frequency / sum(cl$frequency), L)
    expect_gte(fit$loglik, fe_plain_loglik(M, cl_p) - 1e-6)
  }
})

test_that("a large sample's log-likelihood is the model's, whatever the people per genotype", {
  # genotypes of one person, of a few (their power enters a running
  # product) and of many (their log directly), far past the product's
  # rescaling point
  set.seed(8)
  g <- fe_simulate(3000, 6, missing = 0.02)
  people <- table(g)
  expect_true(any(people == 1) && any(people > 1 & people <= 16) && any(people > 16))
  fit <- fe_fit(g)
  M <- fe_plain_model(g)
  expect_equal(fit$loglik, fe_plain_loglik(M, fe_on_codes(fit$haplotype, fit$frequency, 6)),
               tolerance = 1e-12)
})

test_that("per-person tables are the pair posteriors of the reported frequencies", {
  set.seed(4)
  g <- fe_simulate(30, 3, missing = 0.1)
  g[1] <- "000"
  f1 <- fe_fit(g, min_freq = 0.05, per_person = 1L)
  f2 <- fe_fit(g, min_freq = 0.05, per_person = 2L)
  all <- fe_fit(g, min_freq = 0)
  M <- fe_plain_model(g)
  p <- fe_on_codes(all$haplotype, all$frequency, 3)
  h <- f1$haplotype; idx <- match(h, fe_string(0:7, 3))
  for (i in seq_along(g)) {
    pr <- M$pairs[[match(g[i], M$u)]]
    w <- p[pr[, 1]] * p[pr[, 2]]; w <- w / sum(w)
    # unordered reported pairs, (1,1), (1,2), ..., then other
    want <- c(unlist(lapply(seq_along(h), function(a) vapply(a:length(h), function(b)
      sum(w[(pr[, 1] == idx[a] & pr[, 2] == idx[b]) | (pr[, 1] == idx[b] & pr[, 2] == idx[a])]), 0))))
    want <- c(want, 1 - sum(want))
    expect_equal(unname(f1$per_person[i, ]), want, tolerance = 1e-9)
    copies <- vapply(idx, function(x) sum(w * ((pr[, 1] == x) + (pr[, 2] == x))), 0)
    expect_equal(unname(f2$per_person[i, ]), c(copies, 2 - sum(copies)), tolerance = 1e-9)
  }
  expect_identical(colnames(f1$per_person)[c(1, 2, ncol(f1$per_person))],
                   c(paste(h[1], h[1], sep = "/"), paste(h[1], h[2], sep = "/"), "other"))
})

test_that("best pairs list ties with the best and the gap to the next", {
  # the four homozygous people fix (1/4, 1/4, 1/4, 1/4); then 33's pairs
  # 11/22 and 12/21 tie at 1/2 each
  fit <- fe_fit(c("11", "22", "12", "21", "33"))
  expect_equal(fit$frequency, rep(0.25, 4), tolerance = 1e-7)
  p5 <- as.data.frame(fit$pairs)[fit$pairs$person == 5, ]
  expect_identical(p5$rank, 1:2)
  expect_equal(p5$P, c(0.5, 0.5), tolerance = 1e-7)
  expect_equal(p5$D, c(0, 0.5), tolerance = 1e-7)
})

test_that("bad input is refused with the argument named", {
  g <- fe_codes(c("12", "33"))
  bad_type <- g; storage.mode(bad_type) <- "double"
  bad_val <- g; bad_val[2, 1] <- 7L
  bad_na <- g; bad_na[1, 2] <- NA
  call <- function(geno = g, min_freq = 0.01, n_starts = 1L, tol = 1e-9, max_iter = 100L,
                   seed = 1, per_person = 0L)
    .Call("kv_hap_em_full", geno, min_freq, n_starts, tol, max_iter, seed, per_person, 1L,
          PACKAGE = "korvessa")
  cases <- list(
    list(list(geno = bad_type), "'geno' must be an integer matrix"),
    list(list(geno = 1:3), "'geno' must be a matrix"),
    list(list(geno = g[0, , drop = FALSE]), "no rows"),
    list(list(geno = matrix(1L, 2, 65)), "65 SNP columns; at most 64"),
    list(list(geno = bad_val), "geno\\[2, 1\\] is 7"),
    list(list(geno = bad_na), "geno\\[1, 2\\] is NA"),
    list(list(min_freq = 2), "'min_freq' must lie in \\[0, 1\\]"),
    list(list(min_freq = c(0.1, 0.2)), "'min_freq' must be one number"),
    list(list(n_starts = 0L), "'n_starts' must be a whole number"),
    list(list(n_starts = 1.5), "'n_starts' must be a whole number"),
    list(list(tol = -1), "'tol' must not be negative"),
    list(list(tol = NA_real_), "'tol' must be a finite number"),
    list(list(max_iter = 0L), "'max_iter' must be a whole number"),
    list(list(seed = 2^31), "'seed' must be a whole number"),
    list(list(seed = "1"), "'seed' must be one number"),
    list(list(per_person = 3L), "'per_person' must be a whole number from 0 to 2"))
  for (cs in cases) expect_error(do.call(call, cs[[1]]), cs[[2]])
})

test_that("a scan's windows equal single fits on their columns", {
  set.seed(5)
  m <- fe_codes(fe_simulate(120, 8))
  windows <- list(1:3, c(8L, 2L), 5L, 1:8, c(4, 6, 7))
  scan <- .Call("kv_hap_scan_full", m, windows, 0.01, 1L, 1e-9, 1000L, 7, 1L,
                PACKAGE = "korvessa")
  expect_identical(names(scan), c("n_haplotypes", "iterations", "converged", "loglik",
                                  "loglik_le", "seconds"))
  for (w in seq_along(windows)) {
    one <- .Call("kv_hap_em_full", m[, windows[[w]], drop = FALSE], 0.01, 1L, 1e-9, 1000L, 7, 0L,
                 1L, PACKAGE = "korvessa")
    expect_identical(scan$loglik[w], one$loglik)
    expect_identical(scan$n_haplotypes[w], length(one$haplotype))
    expect_identical(scan$iterations[w], one$start_iterations[one$best_start])
    expect_identical(scan$converged[w], one$start_converged[one$best_start])
    # linkage equilibrium: the sum of the one-SNP fits
    le <- sum(vapply(windows[[w]], function(j)
      .Call("kv_hap_em_full", m[, j, drop = FALSE], 0, 1L, 1e-12, 1000L, 7, 0L, 1L,
            PACKAGE = "korvessa")$loglik, 0))
    expect_equal(scan$loglik_le[w], le, tolerance = 1e-9)
  }
  expect_equal(scan$loglik[3], scan$loglik_le[3], tolerance = 1e-9)
  # window 1 draws the random starts of a single fit with the same seed
  s3 <- .Call("kv_hap_scan_full", m, windows[1], 0.01, 3L, 1e-9, 1000L, 7, 1L,
              PACKAGE = "korvessa")
  one3 <- .Call("kv_hap_em_full", m[, 1:3], 0.01, 3L, 1e-9, 1000L, 7, 0L, 1L,
                PACKAGE = "korvessa")
  expect_identical(s3$loglik, one3$loglik)
})

test_that("bad windows are refused with the window named", {
  m <- fe_codes(c("123", "321"))
  cases <- list(
    list(list(1:2, integer(0)), "window 2 is empty"),
    list(list(c(1L, 4L)), "window 1 holds 4; SNP columns are 1 to 3"),
    list(list(1L, c(2L, 2L)), "window 2 repeats SNP column 2"),
    list(list(1L, 1L, "a"), "window 3 must be a vector of SNP column numbers"),
    list(list(NA_integer_), "window 1 holds NA"),
    list(list(rep(1:3, 22)), "window 1 has 66 SNPs; at most 64"),
    list(1:3, "'windows' must be a list"))
  for (cs in cases)
    expect_error(.Call("kv_hap_scan_full", m, cs[[1]], 0.01, 1L, 1e-9, 100L, 1, 1L,
                       PACKAGE = "korvessa"), cs[[2]])
})

test_that("nobody is left unexplained, whatever the missing calls", {
  set.seed(6)
  one_call <- matrix(0L, 120, 16)
  one_call[cbind(1:120, sample(16, 120, TRUE))] <- sample(1:3, 120, TRUE)
  cases <- list(
    random_codes = matrix(sample(0:3, 150 * 16, TRUE), 150, 16),
    one_call_each = one_call,
    heavy_missing = fe_codes(fe_simulate(300, 12, missing = 0.35)),
    all_heterozygous = matrix(3L, 20, 8))
  for (nm in names(cases)) {
    fit <- fe_fit(cases[[nm]], n_starts = 2L, per_person = 2L)
    expect_true(is.finite(fit$loglik), label = nm)
    expect_identical(sort(unique(fit$pairs$person)), seq_len(nrow(cases[[nm]])), label = nm)
    expect_true(all(fit$pairs$P > 0), label = nm)
    expect_equal(rowSums(fit$per_person), rep(2, nrow(cases[[nm]])), tolerance = 1e-9,
                 label = nm)
  }
})

test_that("people with more missing calls than called ones still shape the candidates", {
  # 1200 people (the candidate search, not the fit on every pair), 4 of 7
  # calls missing each: from the fifth SNP on nobody has pairs few enough to
  # list, and a search that let them sit out ended 0.35 units below the
  # plain EM over all 128 haplotypes from the uniform start
  set.seed(11)
  n <- 1200; L <- 7
  m <- fe_codes(fe_simulate(n, L, copy = 0.7, missing = 0))
  for (i in seq_len(n)) m[i, sample.int(L, 4)] <- 0L
  M <- fe_plain_model(apply(m, 1, paste, collapse = ""))
  fit <- fe_fit(m)
  p <- fe_on_codes(fit$haplotype, fit$frequency, L)
  expect_equal(fit$loglik, fe_plain_loglik(M, p), tolerance = 1e-9, scale = 1)
  # at least the plain EM from the uniform start (300 steps: within 0.2 of
  # its limit), and a fixed point of it
  expect_gte(fit$loglik, fe_plain_em(M, rep(1 / M$K, M$K), max_iter = 300)$loglik - 1e-6)
  expect_lt(fe_plain_em(M, p, max_iter = 20)$loglik - fit$loglik, 1e-4)
})

test_that("an interrupt a second into a long fit comes back within 3 s as R's interrupt condition", {
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- function(name) file.path(dir, name)
  writeLines(c(
    "suppressMessages(library(korvessa))",
    "set.seed(1); m <- matrix(sample(0:2, 20000 * 16, TRUE), 20000, 16)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", f("pid")),
    "r <- tryCatch(hap_em(m, n_starts = 1000, max_iter = 1e6, tol = 1e-300),",
    "              interrupt = function(e) 'interrupt', error = function(e) 'error')",
    "r2 <- nrow(hap_em(c('11', '33', '22'))$haplotypes)",
    sprintf("writeLines(c(if (is.character(r)) r else 'finished', r2), '%s')", f("out"))),
    f("child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(f("child.R"))), wait = FALSE,
          stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  for (i in 1:300) if (!file.exists(f("pid"))) Sys.sleep(0.05)
  expect_true(file.exists(f("pid")))
  Sys.sleep(1)
  tools::pskill(as.integer(readLines(f("pid"))), tools::SIGINT)
  t0 <- proc.time()[[3]]
  while (!file.exists(f("out")) && proc.time()[[3]] - t0 < 3) Sys.sleep(0.05)
  expect_lt(proc.time()[[3]] - t0, 3)
  Sys.sleep(0.2)
  expect_identical(readLines(f("out")), c("interrupt", "2"))
})

test_that("logLik counts the fitted model's haplotypes whatever min_freq shows; coef and nobs", {
  set.seed(4)
  g <- fe_simulate(150, 8)
  fits <- lapply(c(0, 0.02, 0.2), function(mf) {
    set.seed(1)
    hap_em(g, min_freq = mf)
  })
  ll <- logLik(fits[[1]])
  expect_identical(attr(ll, "df"), nrow(fits[[1]]$haplotypes) - 1L)
  expect_identical(attr(ll, "nobs"), 150L)
  expect_true(all(fits[[1]]$haplotypes$frequency > 0))
  for (f in fits[-1]) {
    expect_identical(AIC(f), AIC(fits[[1]]))
    expect_identical(BIC(f), BIC(fits[[1]]))
  }
  expect_identical(coef(fits[[3]]), setNames(fits[[3]]$haplotypes$frequency,
                                             fits[[3]]$haplotypes$haplotype))
  expect_identical(nobs(fits[[2]]), 150L)
  # the classic engine's penalty for a person it leaves out is no log-likelihood
  expect_warning(cl <- hap_em(c("1111111111", "1111111111", "3333333333"), method = "classic"),
                 "1 person .*log-likelihood is NA")
  expect_true(is.na(cl$loglik) && is.na(logLik(cl)))
  expect_gt(cl$loglik_engine, 9000)
  expect_identical(nobs(cl), 2L)
})

test_that("small panels reach the exhaustive EM's maximum, whatever the SNP order or an empty SNP", {
  # panels on which the candidate search alone stopped 1.2 and 3 units low
  for (sd in c(6, 31)) {
    set.seed(sd)
    g <- fe_simulate(60, 8, copy = 0.6, missing = 0.15)
    set.seed(1)
    fit <- hap_em(g, min_freq = 0)
    M <- fe_plain_model(g)
    set.seed(2)
    plain <- max(fe_plain_em(M, rep(1 / M$K, M$K))$loglik,
                 replicate(3, fe_plain_em(M, { x <- stats::rexp(M$K); x / sum(x) })$loglik))
    expect_gt(fit$loglik, plain - 0.01)
    # the starts found other maxima, and summary() says so
    expect_gt(diff(range(fit$starts$loglik)), 0.01)
    expect_output(print(summary(fit)), "apart: other maxima exist")
    # the same people with the SNPs reversed, and with a SNP nobody has a call at
    rev_g <- vapply(strsplit(g, ""), function(x) paste(rev(x), collapse = ""), "")
    set.seed(1)
    expect_equal(hap_em(rev_g)$loglik, fit$loglik, tolerance = 0.01, scale = 1)
    set.seed(1)
    empty <- hap_em(paste0(substr(g, 1, 3), "0", substring(g, 4)), min_freq = 0)
    expect_equal(empty$loglik, fit$loglik, tolerance = 0.01, scale = 1)
    expect_identical(empty$n_fitted, fit$n_fitted)
  }
  expect_false(any(grepl("apart", capture.output(print(summary(hap_em(c("11", "22", "12"))))))))
})

test_that("the phase search reaches the exhaustive answer where random starts miss it", {
  # 9 people x 6 SNPs: the deterministic starts stop 0.82 units below the
  # best of every phase assignment polished by the plain EM, and fewer than
  # one random start in five reaches it
  g <- c("333311", "332333", "121111", "211221", "312331", "123113", "222331", "113233",
         "131111")
  exhaustive <- fe_exhaustive_phase(g)
  many <- fe_fit(g, n_starts = 50L)
  expect_lt(max(many$start_loglik[1:2]), exhaustive - 0.5)
  expect_lt(mean(many$start_loglik[3:50] > exhaustive - 1e-6), 0.2)
  fit <- fe_fit(g)
  expect_equal(fit$loglik, exhaustive, tolerance = 1e-6, scale = 1)
  # the search's streams are its chains' own: any number of threads, any
  # SNP order, and a SNP nobody has a call at give the same maximum
  expect_identical(hap_em(g, min_freq = 0, threads = 2)$loglik,
                   hap_em(g, min_freq = 0, threads = 1)$loglik)
  m <- fe_codes(g)
  set.seed(3)
  orders <- c(list(6:1), replicate(4, sample(6), simplify = FALSE))
  for (o in orders) expect_equal(fe_fit(m[, o])$loglik, exhaustive, tolerance = 1e-6, scale = 1)
  expect_equal(fe_fit(cbind(m[, 1:3], 0L, m[, 4:6]))$loglik, exhaustive, tolerance = 1e-6,
               scale = 1)
})

test_that("summary() says when the sample cannot tell its best maxima apart", {
  # two people heterozygous at both SNPs: {11, 22} and {12, 21} at 1/2 each
  # are maxima of equal likelihood, at total variation distance 1
  tied <- hap_em(c("33", "33"), min_freq = 0)
  expect_equal(tied$loglik, 2 * log(1 / 2), tolerance = 1e-9)
  expect_identical(tied$ties$count, 2L)
  expect_equal(tied$ties$spread, 1, tolerance = 1e-6)
  expect_output(print(summary(tied)), "the sample cannot tell them apart")
  clear <- hap_em(c("11", "22", "12", "11"), min_freq = 0)
  expect_identical(clear$ties$count, 1L)
  expect_output(print(summary(clear)), "no other maximum found within 0.5")
  # the candidate search does not compare its maxima: nothing is claimed
  set.seed(1)
  big <- hap_em(fe_simulate(1200, 12, copy = 0.6, missing = 0.2), min_freq = 0)
  expect_null(big$ties)
  expect_false(any(grepl("within 0.5 log-likelihood units", capture.output(print(summary(big))))))
})

test_that("what cannot change the maximum does not move the estimate", {
  # random panels: the order of the people changes nothing at all, and a
  # sample taken twice doubles the log-likelihood; allele labels and the SNP
  # order stay within 0.01 where the maximum is clear (strong linkage
  # disequilibrium, few missing calls) and within 0.5, the width below which
  # maxima count as tied, where it is not
  as_strings <- function(m) apply(m, 1, paste, collapse = "")
  swap_labels <- function(m, cols) {
    for (j in cols) m[, j] <- c(0L, 2L, 1L, 3L)[m[, j] + 1L]
    m
  }
  fit_ll <- function(m, seed) {
    force(m)
    set.seed(seed)
    fit <- suppressWarnings(hap_em(as_strings(m), min_freq = 0))
    list(loglik = fit$loglik, hap = fit$haplotypes)
  }
  panels <- list(list(n = 40, L = 8, copy = 0.85, missing = 0.03, width = 0.01),
                 list(n = 60, L = 10, copy = 0.6, missing = 0.15, width = 0.5),
                 list(n = 30, L = 12, copy = 0.6, missing = 0.1, width = 0.5),
                 list(n = 1200, L = 12, copy = 0.6, missing = 0.2, width = NA))
  set.seed(42)
  for (pn in panels) for (r in 1:3) {
    m <- fe_codes(fe_simulate(pn$n, pn$L, copy = pn$copy, missing = pn$missing))
    rows <- sample(nrow(m))
    cols <- sample(ncol(m))
    flip <- sample(ncol(m), 3)
    seed <- sample(1e6, 1)
    base <- fit_ll(m, seed)
    shuffled <- fit_ll(m[rows, ], seed)
    expect_identical(shuffled$loglik, base$loglik)
    expect_identical(shuffled$hap, base$hap)
    twice <- fit_ll(rbind(m, m), seed)
    expect_equal(twice$loglik, 2 * base$loglik, tolerance = if (is.na(pn$width)) 1e-6 else 0.01,
                 scale = 1)
    if (is.na(pn$width)) next  # labels and SNP order: the all-pairs path only
    expect_equal(fit_ll(swap_labels(m, flip), seed)$loglik, base$loglik, tolerance = pn$width,
                 scale = 1)
    expect_equal(fit_ll(m[, cols], seed)$loglik, base$loglik, tolerance = pn$width, scale = 1)
  }
})

test_that("max_iter bounds the EM iterations a start reports", {
  set.seed(2)
  x <- matrix(sample(0:2, 3000 * 8, TRUE), 3000)
  for (k in 1:3) {
    expect_warning(fit <- hap_em(x, max_iter = k),
                   sprintf("after %d EM iteration%s without", k, if (k == 1) "" else "s"))
    expect_true(all(fit$starts$iterations <= k))
  }
})

test_that("a 40-SNP region recovers its known haplotypes, and SNP 64 keeps its alleles", {
  set.seed(40)
  L <- 40
  H <- matrix(rbinom(6 * L, 1, 0.5), 6)
  f <- c(0.3, 0.25, 0.2, 0.1, 0.1, 0.05)
  a <- sample(6, 800, TRUE, f)
  b <- sample(6, 800, TRUE, f)
  code <- ifelse(H[a, ] != H[b, ], 3L, ifelse(H[a, ] == 1L, 2L, 1L))
  code[stats::runif(length(code)) < 0.02] <- 0L
  g <- apply(code, 1, paste, collapse = "")
  fit <- hap_em(g, min_freq = 0.02)
  truth <- apply(H + 1L, 1, paste, collapse = "")
  expect_setequal(fit$haplotypes$haplotype, truth)
  est <- stats::setNames(fit$haplotypes$frequency, fit$haplotypes$haplotype)[truth]
  expect_lt(max(abs(est - f)), 0.04)  # about 3 binomial standard errors at 1600 copies
  # the last bit of a 64-SNP code: allele 2 at SNP 64 only, and allele 1 there
  top <- c(paste0(strrep("1", 63), "2"), paste0(strrep("1", 63), "3"), strrep("1", 64))
  fit64 <- hap_em(rep(top, c(3, 2, 1)), min_freq = 0)
  expect_equal(fit64$haplotypes$haplotype, c(paste0(strrep("1", 63), "2"), strrep("1", 64)))
  expect_equal(fit64$haplotypes$frequency, c(8, 4) / 12)
  expect_error(hap_em(strrep("1", 65)), "'geno' has 65 SNPs; at most 64")
})

test_that("a region whose pairs would pass the memory budget is refused, naming its people", {
  # people heterozygous everywhere: nothing breaks the tie between their
  # 2^31 pairs, so every pair stays
  g <- c(rep(strrep("3", 32), 3), paste0(strrep("0", 10), strrep("3", 22)))
  err <- tryCatch(hap_em(g), error = identity)
  expect_s3_class(err, "korvessa_input_error")
  expect_match(conditionMessage(err), "memory budget .* rows 4, 1, 2, 3")
})
