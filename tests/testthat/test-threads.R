# Threads: the native permutations against their plain reading, the same
# results for every number of threads, the checks of `threads`, and
# interrupts of threaded runs.

perm_model <- function(em, y, covs, family, interaction = NULL, min_freq = 0.02, offset = NULL) {
  n <- length(y)
  inputs <- if (is.null(offset)) korvessa:::.assoc_inputs(y, covs, NULL, n, family, interaction)
    else korvessa:::.assoc_inputs(y ~ age + offset(o), NULL,
                                  data.frame(y = y, age = covs$age, o = offset), n, family, NULL)
  suppressMessages(korvessa:::.assoc_model(em, list(counts = em$per_person), inputs, family,
                                           min_freq, "additive"))
}

test_that("the native permuted statistics equal the plain reading, on any number of threads", {
  set.seed(3)
  n <- 160
  g <- korvessa:::.simulate_unrelated(n, 5, 8, missing = 0.02)
  em <- hap_em(g, min_freq = 0.02, per_person = "counts")
  age <- rnorm(n)
  sex <- sample(c("f", "m"), n, TRUE)
  cases <- expand.grid(family = c("binomial", "gaussian", "poisson"),
                       design = c("trait only", "covariates", "interaction", "missing trait",
                                  "offset"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    fam <- cases$family[k]
    design <- cases$design[k]
    y <- switch(fam, binomial = rbinom(n, 1, 0.4), gaussian = rnorm(n), poisson = rpois(n, 2))
    # people missing the trait leave the fit but keep their keys
    if (design == "missing trait") y[sample(n, 12)] <- NA
    covs <- if (design == "trait only") NULL else data.frame(age = age, sex = sex)
    model <- perm_model(em, y, covs, fam, if (design == "interaction") "sex",
                        offset = if (design == "offset") rnorm(n, 0, 0.3))
    label <- paste(fam, design)
    plain <- korvessa:::.assoc_perm_stats_plain(model, 25, 77)
    one <- korvessa:::.assoc_perm_stats(model, 25, 77, progress = FALSE)
    three <- korvessa:::.assoc_perm_stats(model, 25, 77, progress = FALSE, threads = 3)
    expect_equal(one, plain, tolerance = 1e-9, label = label)
    expect_identical(three, one, label = label)
    # permutations 11..25 on their own are the tail of the run
    expect_identical(korvessa:::.assoc_perm_stats(model, 15, 77, progress = FALSE, first = 11),
                     one[11:25], label = label)
  }
})

test_that("the native sources are .perm_source()'s, also where the seed's sum is rounded", {
  ids <- sprintf("id%d", sample(1e5, 300))
  among <- sort(sample(300, 250))
  b <- c(1, 2, 3399999, 9999999, 1e7)  # past 3.4e6 the double sum rounds
  for (first in b) {
    got <- korvessa:::.assoc_perm_sources(ids, among, 1, 12345, first = first)
    expect_identical(got[, 1], korvessa:::.perm_source(12345, first, ids, among),
                     label = format(first))
  }
})

test_that("hap_assoc() and hap_scan() give the same permutation p-values for threads 1, 2, 3", {
  set.seed(8)
  n <- 150
  g <- korvessa:::.simulate_unrelated(n, 6, 6, missing = 0.02)
  y <- rbinom(n, 1, 0.5)
  runs <- lapply(1:3, function(th) {
    set.seed(4)
    suppressMessages(hap_assoc(g, y, nperm = 60, threads = th))$global
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
  win <- sliding_windows(6, 3)
  scans <- lapply(1:3, function(th) {
    set.seed(5)
    sc <- suppressMessages(hap_scan(g, win, y = y, nperm = 30, progress = FALSE, threads = th))
    sc$seconds <- NULL
    sc
  })
  expect_identical(scans[[2]], scans[[1]])
  expect_identical(scans[[3]], scans[[1]])
})

test_that("a trait scan's native windows equal one hap_em() and hap_assoc() model per window", {
  set.seed(31)
  n <- 160
  g <- as_genotypes(korvessa:::.simulate_unrelated(n, 6, 8, flip = 0.02, missing = 0.03))
  code <- g$code
  storage.mode(code) <- "integer"
  code[, 6] <- 1L  # a SNP that does not vary: its window has one haplotype
  copies1 <- c(NA, 0, 2, 1)[code[, 1] + 1L]
  # windows of one haplotype, of a column collinear with a covariate, and
  # ordinary ones (the last of every size, with several starts)
  win <- c(list(6L, 1L, c(1L, 6L)), all_subsets(2:5, max_size = 3), list(1:6))
  cases <- expand.grid(family = c("binomial", "gaussian"),
                       design = c("trait only", "covariates", "collinear", "missing trait"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    fam <- cases$family[k]
    design <- cases$design[k]
    y <- if (fam == "binomial") rbinom(n, 1, 0.4) else rnorm(n)
    if (design == "missing trait") y[sample(n, 15)] <- NA
    covs <- switch(design, "trait only" = NULL,
                   collinear = data.frame(x = ifelse(is.na(copies1), 1, copies1)),
                   data.frame(age = rnorm(n), sex = sample(c("f", "m"), n, TRUE)))
    inputs <- korvessa:::.assoc_inputs(y, covs, NULL, n, fam, NULL)
    s <- list(min_freq = 0.02, n_starts = 2L, tol = 1e-9, max_iter = 5000L, seed = 123,
              inputs = inputs, family = fam, nperm = 20, perm_seed = 77, snps = g$snps,
              alleles = g$alleles, ids = NULL, threads = 2L,
              trait = korvessa:::.scan_trait(inputs, fam))
    native <- korvessa:::.hap_scan_chunk(code, win, seq_along(win), s)
    plain <- .hap_scan_chunk_plain(code, win, seq_along(win), s)
    native$seconds <- plain$seconds <- NULL
    label <- paste(fam, design)
    expect_equal(native, plain, tolerance = 1e-7, label = label)
    expect_identical(is.na(native$statistic), !is.na(native$reason), label = label)
  }
  expect_identical(native$reason[1], "one haplotype reaches min_freq")
  # two windows on three threads: the windows are fitted, then their
  # permutations run in blocks, with the same numbers
  s$threads <- 3L
  few <- korvessa:::.hap_scan_chunk(code, win, 4:5, s)
  few$seconds <- NULL
  whole <- native[4:5, ]
  rownames(whole) <- NULL
  attr(whole, "perm") <- attr(native, "perm")[, 4:5]
  expect_identical(few, whole)
  # the permutations drawn from the keys are those of the listed sources
  keys <- korvessa:::.assoc_perm_keys(list(ids = as.character(seq_len(n)),
                                           complete = s$trait$rows))
  run <- function(keys) .Call("kv_hap_scan_assoc", code, win[4:6], 0.02, 1L, 1e-9, 5000L,
                              c(1, 2, 3), 2L, s$trait, keys, 77, 20, 1, PACKAGE = "korvessa")$perm
  expect_identical(run(keys), run(korvessa:::.assoc_perm_sources(as.character(seq_len(n)),
                                                                 s$trait$rows, 20, 77)))
  # a scan's row is hap_assoc() on that window's genotypes
  set.seed(2)
  y <- rbinom(n, 1, 0.4)
  sc <- suppressMessages(hap_scan(korvessa:::.code_strings(code), list(2:4), y = y,
                                  min_freq = 0.02, progress = FALSE))
  fit <- suppressMessages(hap_assoc(korvessa:::.code_strings(code[, 2:4]), y, min_freq = 0.02,
                                    n_starts = 1))
  expect_equal(sc$statistic, fit$global$statistic, tolerance = 1e-7)
  expect_identical(sc$df, as.integer(fit$global$df))
})

test_that("scan windows on threads give the tables of one thread, listed, sliding or subsets", {
  set.seed(21)
  g <- korvessa:::.simulate_unrelated(150, 7, 8, flip = 0.02, missing = 0.03)
  cases <- list(list(win = all_subsets(1:7, max_size = 4), n_starts = 1L),
                list(win = sliding_windows(7, 3), n_starts = 3L),
                list(win = list(c(7, 2, 5), 1:7, 4, c(1, 3)), n_starts = 2L))
  for (cs in cases) {
    tabs <- lapply(1:3, function(th) {
      set.seed(2)
      sc <- hap_scan(g, cs$win, n_starts = cs$n_starts, progress = FALSE, threads = th)
      sc$seconds <- NULL
      sc
    })
    label <- sprintf("%d windows, %d starts", length(cs$win), cs$n_starts)
    expect_identical(tabs[[2]], tabs[[1]], label = label)
    expect_identical(tabs[[3]], tabs[[1]], label = label)
  }
  # each window stays a single hap_em() call on its SNPs, with its seed
  set.seed(2)
  sc <- hap_scan(g, cases[[3]]$win, n_starts = 2L, progress = FALSE, threads = 2)
  set.seed(2)
  seed <- korvessa:::.draw_seed()
  code <- as_genotypes(g)$code
  for (w in seq_along(cases[[3]]$win)) {
    cols <- cases[[3]]$win[[w]]
    one <- korvessa:::.hap_em_fit(code[, cols, drop = FALSE], 0.01, "none", "full", 2L, 1e-9,
                                  5000L, seed = korvessa:::.window_seed(seed, w))
    expect_identical(sc$loglik[w], one$loglik, label = paste("window", w))
  }
})

test_that("hap_em() fits are the same for threads 1, 2, 3, start by start", {
  set.seed(12)
  big <- korvessa:::.simulate_unrelated(1500, 8, 20, flip = 0.02, missing = 0.02)
  small <- korvessa:::.simulate_unrelated(40, 6, 6, flip = 0.05, missing = 0.1)
  for (g in list(big, small)) {  # the search path, and the every-pair path of small samples
    fits <- lapply(1:3, function(th) {
      set.seed(3)
      f <- hap_em(g, n_starts = 7, per_person = "pairs", threads = th)
      f$call <- NULL
      f
    })
    expect_identical(fits[[2]], fits[[1]])
    expect_identical(fits[[3]], fits[[1]])
  }
})

test_that("a scan on threads names the window a single thread fails on first", {
  # windows 8:40 and 32:64 of three people heterozygous everywhere pass the
  # memory budget; 32:64 comes early in the second thread's share, 8:40
  # later in the first's, and one thread meets 8:40 first
  g <- rep(strrep("3", 64), 3)
  win <- c(lapply(1:63, function(i) c(i, i + 1)), list(32:64), list(8:40))
  msgs <- vapply(1:3, function(th) {
    err <- tryCatch(hap_scan(g, win, progress = FALSE, threads = th),
                    korvessa_input_error = function(e) e)
    expect_s3_class(err, "korvessa_input_error")
    conditionMessage(err)
  }, "")
  expect_match(msgs[1], "^window 65 \\(snp8\\+snp9\\+.*memory budget")
  expect_identical(msgs[2], msgs[1])
  expect_identical(msgs[3], msgs[1])
  # the threads are usable again at once
  expect_identical(hap_scan(g, win[1:3], progress = FALSE, threads = 2)$loglik,
                   hap_scan(g, win[1:3], progress = FALSE, threads = 1)$loglik)
})

test_that("'threads' must be a whole number of at least 1; more than the cores is a warning", {
  set.seed(1)
  g <- korvessa:::.simulate_unrelated(40, 3, 4, missing = 0)
  y <- rbinom(40, 1, 0.5)
  for (bad in list(0, 1.5, NA, "2", c(1, 2), -1)) {
    expect_error(suppressMessages(hap_assoc(g, y, threads = bad)), "'threads'",
                 class = "korvessa_input_error", label = deparse(bad))
    expect_error(hap_scan(g, list(1:2), threads = bad), "'threads'",
                 class = "korvessa_input_error", label = deparse(bad))
    expect_error(hap_em(g, threads = bad), "'threads'", class = "korvessa_input_error",
                 label = deparse(bad))
  }
  cores <- korvessa:::.usable_cores()
  expect_warning(suppressMessages(hap_assoc(g, y, threads = cores + 1)),
                 sprintf("'threads' is %d but this process may use %d cores", cores + 1, cores))
})

test_that("an interrupt of threaded permutations or windows comes back as R's interrupt, threads gone", {
  skip_on_os("windows")  # no SIGINT to another process there
  setup <- c("set.seed(1)",
             "g <- korvessa:::.simulate_unrelated(3000, 8, 30, flip = 0.01, missing = 0.01)",
             "y <- rbinom(3000, 1, 0.4)",
             "em <- suppressMessages(hap_em(g, per_person = 'counts'))")
  got <- interrupted_run(setup, "hap_assoc(em, y, nperm = 1e6, threads = 2)")
  expect_clean_interrupt(got, "hap_assoc(nperm = 1e6, threads = 2)")
  got <- interrupted_run(c(setup, "w <- rep(list(1:8), 5000)"),
                         "hap_scan(g, w, chunk_size = 5000, progress = FALSE, threads = 2)")
  expect_clean_interrupt(got, "hap_scan(threads = 2)")
  # windows with a trait, stopped within their permutations
  got <- interrupted_run(c(setup, "w <- rep(list(1:8), 50)"),
                         "hap_scan(g, w, y = y, nperm = 1e5, progress = FALSE, threads = 2)")
  expect_clean_interrupt(got, "hap_scan(y = y, threads = 2)")
})

test_that("threads = 2 inside a cl = 2 cluster gives the same as neither", {
  set.seed(8)
  n <- 120
  g <- korvessa:::.simulate_unrelated(n, 5, 6, missing = 0.02)
  y <- rbinom(n, 1, 0.5)
  em <- suppressMessages(hap_em(g, per_person = "counts"))
  assoc <- function(...) {
    set.seed(4)
    suppressMessages(hap_assoc(em, y, nperm = 40, ...))$global
  }
  scan <- function(...) {
    set.seed(5)
    sc <- suppressMessages(hap_scan(g, sliding_windows(5, 2), y = y, nperm = 20,
                                    progress = FALSE, chunk_size = 1, ...))
    sc$seconds <- NULL
    sc
  }
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths())
  expect_identical(assoc(cl = cl, threads = 2), assoc())
  expect_identical(scan(cl = cl, threads = 2), scan())
  # the starts of one hap_em() fit in slices on the workers: every start's
  # row, the ties and the fit as one run gives, on the search path and on
  # the every-pair path (whose phase-search and extra starts stay here)
  fit <- function(g, ...) {
    set.seed(3)
    f <- hap_em(g, n_starts = 7, per_person = "pairs", ...)
    f$call <- NULL
    list(f, stats::runif(1))
  }
  panels <- list(korvessa:::.simulate_unrelated(1500, 8, 20, flip = 0.02, missing = 0.02),
                 korvessa:::.simulate_unrelated(40, 6, 6, flip = 0.05, missing = 0.1),
                 korvessa:::.simulate_unrelated(9, 6, 8, flip = 0.1, missing = 0.05),
                 {
                   set.seed(2)  # a searched fit whose best start is not the first
                   korvessa:::.simulate_unrelated(2000, 14, 80, flip = 0.1, missing = 0.15)
                 })
  for (g in panels) {
    one <- fit(g)
    expect_identical(fit(g, cl = cl), one)
    expect_identical(fit(g, cl = cl, threads = 2), one)
  }
  # trio_tdt() shares its permutations out in slices; R's generator ends
  # where one run leaves it
  dt <- korvessa:::.simulate_trios(150, 4, missing = 0.01, seed = 3)
  kid <- dt$pid == "3"
  ped <- data.frame(fid = dt$famid, iid = dt$pid, father = ifelse(kid, "1", "0"),
                    mother = ifelse(kid, "2", "0"), affected = ifelse(kid, 2, 1))
  trio <- function(...) {
    set.seed(6)
    fit <- trio_tdt(ped, geno = dt$gtype, nperm = 301, keep_perm = TRUE, progress = FALSE, ...)
    fit$call <- NULL
    list(fit, stats::runif(1))
  }
  expect_identical(trio(cl = cl, threads = 2), trio())
})
