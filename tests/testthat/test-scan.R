# Scans: each window's row equals a single analysis of that window; results
# do not depend on chunks or workers; bad windows are refused by number.

scan_data <- function() {
  set.seed(21)
  korvessa:::.simulate_unrelated(150, 8, founder_ct = 8, missing = 0.02)
}

test_that("each window of hap_scan equals hap_em on its SNPs, and the LD statistic adds up", {
  g <- scan_data()
  code <- as_genotypes(g)$code
  # windows sharing their leading SNPs (in any order, one repeated) take
  # their insertion fits over from each other within a native call
  win <- c(sliding_windows(8, 3, step = 2), list(c(8L, 1L), 5L),
           rev(all_subsets(c(2L, 4L, 6L, 7L))), list(c(2L, 4L, 1L), c(2L, 4L, 6L)))
  sc <- hap_scan(g, win, chunk_size = 2, progress = FALSE)
  expect_s3_class(sc, "hap_scan")
  expect_identical(sc$window, seq_along(win))
  one_call <- hap_scan(g, win, chunk_size = length(win), progress = FALSE)
  expect_identical(one_call[names(one_call) != "seconds"], sc[names(sc) != "seconds"])
  single <- function(cols, n_starts = 1L)
    hap_em(korvessa:::.code_strings(code[, cols, drop = FALSE]), n_starts = n_starts)
  for (w in seq_along(win)) {
    fit <- single(win[[w]])
    expect_identical(sc$loglik[w], fit$loglik, info = w)
    expect_identical(sc$n_haplotypes[w], nrow(fit$haplotypes), info = w)
    le <- sum(vapply(win[[w]], function(j) single(j)$loglik, 0))
    expect_equal(sc$lr_statistic[w], 2 * (fit$loglik - le), tolerance = 1e-9, info = w)
  }
  expect_equal(sc$lr_statistic[5], 0, tolerance = 1e-9)
  expect_identical(sc$snps[4], "snp8+snp1")
})

test_that("random starts come from the scan's seed and the window, not from chunks or workers", {
  g <- scan_data()
  win <- all_subsets(1:5, max_size = 3)
  expect_length(win, 25L)
  set.seed(4)
  a <- hap_scan(g, win, n_starts = 3, chunk_size = 25, progress = FALSE)
  set.seed(4)
  b <- hap_scan(g, win, n_starts = 3, chunk_size = 3, progress = FALSE)
  cols <- setdiff(names(a), "seconds")
  expect_identical(as.data.frame(a)[cols], as.data.frame(b)[cols])
  set.seed(4)
  cl <- hap_scan(g, win, n_starts = 3, chunk_size = 4, cl = 2, progress = FALSE)
  expect_identical(as.data.frame(cl)[cols], as.data.frame(a)[cols])
})

test_that("a worker that dies mid-scan is reported with the windows that were out", {
  g <- scan_data()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(for (node in cl) try(close(node$con), silent = TRUE))  # the live worker exits on EOF
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  parallel::clusterCall(cl, loadNamespace, "korvessa")
  # worker 2 exits as soon as it is handed a chunk, as a crashing process would
  parallel::clusterCall(cl[2], function()
    utils::assignInNamespace(".scan_chunk", function(...) quit(save = "no"), "korvessa"))
  e <- expect_error(hap_scan(g, all_subsets(1:4), chunk_size = 1, cl = cl, progress = FALSE),
                    "worker 2 stopped while it held windows among 2 to 15: ",
                    class = "korvessa_worker_error")
  # a dead worker is the machine's fault, not the caller's input
  expect_s3_class(e, "korvessa_engine_error")
  expect_false(inherits(e, "korvessa_input_error"))
  expect_identical(e$workers, 2L)
})

test_that("trio_scan rows equal trio_tdt on each window", {
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  win <- sliding_windows(names(ped)[seq(7, ncol(ped), 2)] |> sub(pattern = "\\.1$", replacement = ""),
                         width = 3, step = 3)
  sc <- suppressWarnings(trio_scan(ped, win, progress = FALSE))
  expect_s3_class(sc, "trio_scan")
  for (w in seq_along(win)) {
    cols <- c(1:6, unlist(lapply(win[[w]], function(s) which(names(ped) %in% paste0(s, c(".1", ".2"))))))
    fit <- suppressWarnings(trio_tdt(ped[cols], progress = FALSE))
    expect_identical(sc$statistic[w], fit$statistic, info = w)
    expect_identical(sc$loglik[w], fit$loglik, info = w)
    expect_identical(sc$best[w], fit$best, info = w)
  }
})

test_that("window helpers and bad windows", {
  expect_identical(sliding_windows(5, 3), list(1:3, 2:4, 3:5))
  expect_identical(sliding_windows(c("a", "b", "c"), 2), list(c("a", "b"), c("b", "c")))
  expect_identical(all_subsets(1:3), powerset_list(1:3))
  expect_identical(lengths(all_subsets(1:4, 2)), c(1L, 1L, 2L, 1L, 2L, 2L, 1L, 2L, 2L, 2L))
  expect_identical(grown_patterns(1:2, 1:3, 1), list(1L, 2L, c(1L, 2L), c(1L, 3L), c(2L, 3L)))
  g <- scan_data()
  cases <- list(
    list(w = list(1:2, c(3L, 3L)), msg = "window 2 repeats SNP 'snp3'"),
    list(w = list(1:2, 0:1), msg = "window 2: SNP index 0 is not between 1 and 8"),
    list(w = list(1:2, 9L), msg = "window 2: SNP index 9"),
    list(w = list("snp1", "rs9"), msg = "window 2: SNP 'rs9' is not in the genotypes"),
    list(w = list(1L, integer()), msg = "window 2 is empty"),
    list(w = list(), msg = "'windows' must be a non-empty list"),
    list(w = 1:3, msg = "'windows' must be a non-empty list")
  )
  for (case in cases) expect_error(hap_scan(g, case$w, progress = FALSE), case$msg, info = case$msg)
  wide <- matrix(0, 10, 65)
  expect_error(hap_scan(wide, list(1:65)), "window 1 has 65 SNPs; at most 64")
  expect_error(hap_scan(g, list(1:2), cl = "x"), "'cl' must be a cluster")
  expect_error(hap_scan(g, list(1:2), y = 1:3), "'y' has 3 values for 150 people")
})

test_that("a window with one haplotype gets a row with a reason; the others are tested", {
  set.seed(5)
  g <- as_genotypes(korvessa:::.simulate_unrelated(120, 3, founder_ct = 5, missing = 0))
  g$code[, 1] <- 1L
  y <- rbinom(120, 1, 0.5)
  sc <- hap_scan(g, list(1, 2, 1:2, 2:3), y = y, nperm = 9, progress = FALSE)
  expect_identical(is.na(sc$statistic), c(TRUE, FALSE, FALSE, FALSE))
  expect_match(sc$reason[1], "one haplotype")
  expect_true(all(is.na(sc$reason[-1])))
  expect_true(is.na(sc$p_perm[1]) && is.na(sc$p_adjusted[1]))
  # a window over one SNP that varies is the one-SNP regression
  direct <- hap_assoc(korvessa:::.code_strings(g$code[, 2, drop = FALSE]), y, n_starts = 1)
  expect_equal(sc$statistic[2], direct$global$statistic, tolerance = 1e-8)
  # the monomorphic SNP adds nothing, and window 3 sees the same permutations
  expect_equal(sc$statistic[3], sc$statistic[2], tolerance = 1e-8)
  expect_identical(sc$p_perm[3], sc$p_perm[2])
  expect_output(print(sc), "1 window not tested")
  # windows carry their first and last base-pair positions
  g$pos <- c(300, 100, 200)
  g$chr <- rep("2", 3)
  ld <- hap_scan(g, list(1:2, 2:3, c(3L, 1L)), progress = FALSE)
  expect_identical(ld$first_pos, c(100, 100, 200))
  expect_identical(ld$last_pos, c(300, 200, 300))
  expect_identical(ld$chr, rep("2", 3))
})

test_that("permutations do not depend on workers, and maxT is the plain reading of its rule", {
  g <- scan_data()
  y <- rnorm(150)
  win <- c(sliding_windows(8, 3, step = 2), list(1:3))
  run <- function(...) {
    set.seed(12)
    r <- hap_scan(g, win, y = y, family = "gaussian", nperm = 30, progress = FALSE, ...)
    r$seconds <- NULL
    r
  }
  here <- run()
  expect_identical(run(cl = 2, chunk_size = 1), here)
  expect_identical(run(cl = 2, chunk_size = 2), here)
  # the last window repeats the first: the same permutations give the same
  # p-values
  expect_identical(here$p_perm[length(win)], here$p_perm[1])
  # permutation b by hand: the trait shuffled by the stream of (seed, b),
  # each window fitted on its own
  set.seed(12)
  korvessa:::.draw_seed()
  perm_seed <- korvessa:::.draw_seed()
  code <- as_genotypes(g)$code
  ems <- lapply(win, function(w) hap_em(korvessa:::.code_strings(code[, w, drop = FALSE]),
                                        per_person = "counts", n_starts = 1))
  by_hand <- vapply(1:3, function(b) {
    src <- korvessa:::.perm_source(perm_seed, b, as.character(1:150), 1:150)
    max(vapply(seq_along(win), function(w) {
      a <- suppressMessages(hap_assoc(ems[[w]], y[src], family = "gaussian"))$global
      -pchisq(a$statistic, a$df, lower.tail = FALSE, log.p = TRUE) / log(10)
    }, 0))
  }, 0)
  expect_equal(attr(here, "perm_max")[1:3], by_hand, tolerance = 1e-8)
  best <- max(-log10(here$p.value))
  expect_identical(attr(here, "p_scan"),
                   (1 + sum(attr(here, "perm_max") >= best - 1e-10)) / 31)
  expect_identical(min(here$p_adjusted), attr(here, "p_scan"))
  expect_output(print(here), "scan-wide p = ")
})

test_that("the scan-wide p-value holds its size under the null and finds a planted window", {
  set.seed(31)
  one <- function(effect) {
    s <- korvessa:::.simulate_unrelated(100, 6, founder_ct = 5, missing = 0)
    code <- as_genotypes(s)$code
    copies <- (code == 2L) * 2 + (code == 3L)
    planted_snp <- which.max(apply(copies, 2, stats::var))
    y <- effect * copies[, planted_snp] + rnorm(100)
    sc <- hap_scan(s, sliding_windows(6, 2), y = y, family = "gaussian", nperm = 19,
                   progress = FALSE)
    attr(sc, "planted") <- planted_snp
    sc
  }
  p <- vapply(1:80, function(r) attr(one(0), "p_scan"), 0)
  # 80 replicates: the share at or below 0.1 has a standard error of 0.034
  expect_lt(mean(p <= 0.1), 0.2)
  expect_gt(mean(p <= 0.5), 0.3)
  expect_lt(mean(p <= 0.5), 0.7)
  planted <- one(1)
  expect_identical(attr(planted, "p_scan"), 1 / 20)
  best <- attr(planted, "windows")[[which.min(planted$p.value)]]
  expect_true(attr(planted, "planted") %in% best)
})

test_that("trio_scan applies the same permutations to every window", {
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  snps <- sub("\\.1$", "", names(ped)[seq(7, ncol(ped), 2)])
  win <- c(sliding_windows(snps, 3, step = 2), list(snps[1:3]))
  run <- function(...) {
    set.seed(8)
    r <- suppressWarnings(trio_scan(ped, win, nperm = 40, progress = FALSE, ...))
    r$seconds <- NULL
    r
  }
  here <- run()
  expect_identical(run(cl = 2, chunk_size = 1), here)
  expect_identical(here$p_perm[length(win)], here$p_perm[1])
  expect_identical(min(here$p_adjusted), attr(here, "p_scan"))
  expect_length(attr(here, "perm_max"), 40L)
})

test_that("cl = \"future\" runs the chunks under the user's plan", {
  skip_if_not_installed("future.apply")
  g <- scan_data()
  y <- rbinom(150, 1, 0.5)
  win <- sliding_windows(8, 3, step = 2)
  set.seed(2)
  here <- hap_scan(g, win, y = y, nperm = 10, progress = FALSE)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  set.seed(2)
  there <- hap_scan(g, win, y = y, nperm = 10, cl = "future", chunk_size = 1, progress = FALSE)
  cols <- setdiff(names(here), "seconds")
  expect_identical(as.data.frame(there)[cols], as.data.frame(here)[cols])
  expect_identical(attr(there, "p_scan"), attr(here, "p_scan"))
})

test_that("every scan plot draws, with and without positions and permutations", {
  g <- scan_data()
  y <- rbinom(150, 1, 0.5)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  sub <- hap_scan(g, all_subsets(1:4), y = y, progress = FALSE)
  slide <- hap_scan(g, sliding_windows(8, 3), y = y, nperm = 5, progress = FALSE)
  ld <- hap_scan(g, sliding_windows(8, 2), progress = FALSE)
  for (type in c("auto", "position", "subsets", "top")) expect_silent(plot(sub, type = type))
  expect_silent(plot(slide))
  expect_silent(plot(ld))
  expect_error(plot(sub, top = 0), "'top' must be one whole number")
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  win <- sliding_windows(sub("\\.1$", "", names(ped)[seq(7, ncol(ped), 2)]), 2)
  plain <- suppressWarnings(trio_scan(ped, win, progress = FALSE))
  perm <- suppressWarnings(trio_scan(ped, win, nperm = 5, progress = FALSE))
  for (score in c("p_value", "statistic")) expect_silent(plot(plain, score = score))
  for (score in c("p_value", "p_perm", "statistic")) expect_silent(plot(perm, score = score))
  expect_silent(plot(perm, type = "subsets"))
  expect_error(plot(plain, score = "p_perm"), "needs a scan with permutations",
               class = "korvessa_input_error")
  expect_error(plot(perm, score = "p"), "'score' must be one of", class = "korvessa_input_error")
})
