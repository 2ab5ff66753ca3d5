# The older trio entry haptdpn from R.

run_old <- function(famid, pid, gtype, status, threshold, room = 60) {
  out <- NULL
  console <- utils::capture.output(
    out <- .C("haptdpn", as.character(famid), as.character(pid), gtype = as.character(gtype),
              as.integer(status), length(gtype), as.double(threshold),
              result = strrep(" ", room), PACKAGE = "korvessa"))
  list(result = out$result, gtype = out$gtype, console = console)
}

test_that("the one-SNP trio and a threshold above every frequency", {
  cases <- list(list(thr = 0.1, want = "0 2"), list(thr = 0.6, want = "0 "))
  for (cs in cases) {
    r <- run_old(c("1", "1", "1"), c("1", "2", "3"), c("3", "3", "3"), c(0, 0, 1), cs$thr)
    expect_identical(r$result, cs$want, info = cs$thr)
  }
})

test_that("haptdpn gives haptdpnZR's statistic and best haplotype, silently", {
  for (seed in 1:15) {
    d <- random_trios(seed, n_fam = sample(3:7, 1), L = sample(1:4, 1))
    new <- run_zr(d$famid, d$pid, d$gtype, d$status, 0.05)
    old <- run_old(d$famid, d$pid, d$gtype, d$status, 0.05)
    expect_identical(old$result, sub(" nhap: +[0-9]+$", "", new$result), info = seed)
    expect_length(old$console, 0)
    expect_identical(old$gtype, new$gtype)
  }
})

test_that("haptdpn leaves R's generator alone", {
  set.seed(3)
  run_old(c("1", "1", "1"), c("1", "2", "3"), c("3", "3", "3"), c(0, 0, 1), 0.1)
  x <- runif(1)
  set.seed(3)
  expect_identical(x, runif(1))
})

test_that("long identifiers are cut, not refused", {
  d <- korvessa:::.simulate_trios(30, 4, children = c(1L, 2L), seed = 5)
  short <- run_old(d$famid, d$pid, d$gtype, d$status, 0.05)
  long <- run_old(paste0("family-number-", d$famid), paste0("person", d$pid, "xyz"), d$gtype,
                  d$status, 0.05)
  expect_identical(long$result, short$result)
  expect_identical(.trio_haptdpn_lines(d$famid, d$pid, d$gtype, d$status, 0.05)$result, short$result)
})

test_that("input outside the data model is refused with the engine's own limits", {
  g16 <- c(paste0(strrep("3", 14), "1"), strrep("1", 15), strrep("0", 15))
  expect_error(run_old(c("1", "1", "1"), c("1", "2", "3"), g16, c(0, 0, 1), 0.1),
               "haptdpn: more than 10000 distinct haplotypes in the parental states, reached at family 1")
  expect_match(run_zr(c("1", "1", "1"), c("1", "2", "3"), g16, c(0, 0, 1), 0.1)$result, "nhap")
  cases <- list(
    list(quote(run_old(c("1", "1", "1"), 1:3, c("33", "3", "33"), c(0, 0, 1), 0.1)),
         "row 2 has 1 characters"),
    list(quote(run_old(rep("1", 13), 1:13, rep("3", 13), rep(1, 13), 0.1)), "11 children"),
    list(quote(run_old(c("1", "1", "1"), 1:3, c("3", "3", "3"), c(0, 0, 1), 0.1, room = 2)),
         "element 1 of 'result' has room for 2 characters, the line needs 3"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
