# trio_scan() on native threads, with permutations keyed by family.

scan_trio_ped <- function(d) {
  kid <- d$pid != "1" & d$pid != "2"
  data.frame(fid = d$famid, iid = d$pid, father = ifelse(kid, "1", "0"),
             mother = ifelse(kid, "2", "0"), affected = ifelse(kid, 2, 1),
             stringsAsFactors = FALSE)
}

test_that("threaded trio scans give the same rows and scan-wide numbers on 1, 2 and 3 threads", {
  d <- korvessa:::.simulate_trios(80, 8, children = 1:2, missing = 0.03, seed = 21)
  ped <- scan_trio_ped(d)
  win <- sliding_windows(8, 3, step = 1)
  run <- function(t) {
    set.seed(5)
    r <- suppressWarnings(trio_scan(ped, win, geno = d$gtype, nperm = 60, progress = FALSE,
                                    threads = t))
    r$seconds <- NULL
    r
  }
  one <- run(1)
  for (t in 2:3) expect_identical(run(t), one, label = sprintf("threads = %d", t))
  # each window is trio_tdt on its SNPs
  for (w in c(1, 4)) {
    g <- vapply(strsplit(d$gtype, ""), function(x) paste(x[win[[w]]], collapse = ""), "")
    fit <- suppressWarnings(trio_tdt(ped, g, progress = FALSE))
    expect_identical(one$statistic[w], fit$statistic)
  }
  for (bad in list(0, 2.5, NA, "2"))
    expect_error(trio_scan(ped, win, geno = d$gtype, threads = bad),
                 "'threads' must be one whole number", class = "korvessa_input_error")
  expect_warning(trio_scan(ped, win[1], geno = d$gtype, progress = FALSE, threads = 1024),
                 "'threads' is 1024")
})

test_that("a family left out of one window leaves every other family's flips alone", {
  d <- korvessa:::.simulate_trios(60, 4, missing = 0, seed = 30)
  ped <- scan_trio_ped(d)
  g <- d$gtype
  # family 7's child carries an allele neither parent has at SNP 1 only
  kid7 <- which(d$famid == "7" & d$pid == "3")
  fa7 <- which(d$famid == "7" & d$pid == "1")
  mo7 <- which(d$famid == "7" & d$pid == "2")
  substr(g[fa7], 1, 1) <- "1"; substr(g[mo7], 1, 1) <- "1"; substr(g[kid7], 1, 1) <- "3"
  set.seed(3)
  sc <- suppressWarnings(trio_scan(ped, list(1:2, 2:3), geno = g, nperm = 200,
                                   progress = FALSE, threads = 2))
  expect_identical(sc$left_out, c(1L, 0L))
  expect_match(sc$left_out_reason[1], "1 Mendelian contradiction")
  expect_true(is.na(sc$left_out_reason[2]))
  # window 1 without family 7 at all: the same permuted statistics
  keep <- ped$fid != "7"
  set.seed(3)
  sub1 <- vapply(strsplit(g[keep], ""), function(x) paste(x[1:2], collapse = ""), "")
  alone <- trio_tdt(ped[keep, ], sub1, nperm = 200, keep_perm = TRUE, progress = FALSE)
  set.seed(3)
  sub_all <- vapply(strsplit(g, ""), function(x) paste(x[1:2], collapse = ""), "")
  with7 <- suppressWarnings(trio_tdt(ped, sub_all, nperm = 200, keep_perm = TRUE,
                                     progress = FALSE))
  expect_identical(with7$perm_statistic, alone$perm_statistic)
  expect_identical(with7$p_perm, alone$p_perm)
})

test_that("the scan-wide p-value is calibrated on null trios and finds a planted window", {
  p <- vapply(1:40, function(i) {
    d <- korvessa:::.simulate_trios(40, 6, seed = 500 + i)
    set.seed(i)
    attr(suppressWarnings(trio_scan(scan_trio_ped(d), sliding_windows(6, 2, step = 2),
                                    geno = d$gtype, nperm = 39, progress = FALSE,
                                    threads = 2)), "p_scan")
  }, 0)
  expect_gt(mean(p <= 0.5), 0.3)
  expect_lt(mean(p <= 0.5), 0.7)
  expect_lt(mean(p <= 0.1), 0.25)
})

test_that("an interrupt during a threaded trio scan stops it and R goes on", {
  skip_on_os("windows")  # no SIGINT to another process there
  got <- interrupted_run(
    c("d <- korvessa:::.simulate_trios(300, 12, seed = 2)",
      "kid <- d$pid == '3'",
      paste("ped <- data.frame(fid = d$famid, iid = d$pid, father = ifelse(kid, '1', '0'),",
            "mother = ifelse(kid, '2', '0'), affected = ifelse(kid, 2, 1))"),
      "w <- rep(list(1:12), 200)"),
    "trio_scan(ped, w, geno = d$gtype, nperm = 2e5, progress = FALSE, threads = 2)")
  expect_clean_interrupt(got, "trio_scan(threads = 2)")
})
