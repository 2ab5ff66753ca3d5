# The .Call entry kv_trio_fit: the haptdpnZR analysis with its numbers at
# full precision, permutations of the tally, phase probabilities and the
# full-likelihood estimator.

kv_fit <- function(d, min_freq = 0.05, method = 0L, tol = 1e-9, nperm = 0L, keep_perm = FALSE,
                   phase = FALSE, progress = NULL) {
  .Call("kv_trio_fit", d$famid, d$pid, d$gtype, d$status, min_freq, method, tol, nperm,
        keep_perm, phase, progress, PACKAGE = "korvessa")
}

bundled_trios <- function() {
  path <- system.file("extdata", "trios.txt", package = "korvessa")
  utils::read.table(path, header = TRUE,
                    colClasses = c("character", "character", "character", "integer"))
}

# The entry's lines, written again from the numbers with the entry's formats.
lines_from_numbers <- function(r, L) {
  h <- r$haplotypes
  tt <- r$transmissions
  n <- length(h$code)
  sel <- seq_len(n)
  fam <- r$families
  pair <- paste(fam$haplotype1, "<>", fam$haplotype2)
  alt <- nzchar(fam$haplotype1_alt)
  pair[alt] <- paste(pair[alt], ">>", fam$haplotype1_alt[alt], "<>", fam$haplotype2_alt[alt])
  head <- sprintf("%8s %8s %s >> %s", fam$fid, fam$iid, fam$genotype, pair)
  father <- fam$role == "father"
  head[father] <- paste0(head[father], sprintf("  P>> %9.7f D>> %9.7f", fam$P[father],
                                               fam$D[father]))
  list(likelihood = sprintf("Likelihood = %f", -r$loglik),
       haplotypes = sprintf("%s >> %8d >> %7.4f", h$haplotype, h$code, h$frequency),
       transmissions = c(sprintf("%4d %s >> tr:%8.4f  ntr:%8.4f  s1: %8.4f  s: %8.4f",
                                 tt$code[sel], tt$haplotype[sel], tt$tr[sel], tt$ntr[sel],
                                 tt$s1[sel], r$statistic),
                         sprintf("%s >> tr:%8.4f  ntr:%8.4f  s1: %8.4f  s: %8.4f",
                                 strrep(" ", L + 5), tt$tr[n + 1], tt$ntr[n + 1], tt$s1[n + 1],
                                 r$statistic)),
       families = head,
       result = sprintf("%g %s nhap: %3d", r$statistic, r$best, n))
}

expect_numbers_match_lines <- function(d, min_freq, info) {
  ref <- run_zr(d$famid, d$pid, d$gtype, d$status, min_freq, room = 400, n_out = nrow(d) + 40)
  console <- NULL
  console <- utils::capture.output(r <- kv_fit(d, min_freq))
  expect_equal(console, ref$console, info = info)
  expect_equal(r$contradictions, sub("Contradiction in family ", "", ref$console), info = info)
  mine <- lines_from_numbers(r, nchar(d$gtype[1]))
  expect_identical(mine$likelihood, ref$likelihood, info = info)
  expect_identical(mine$haplotypes, sub("^ *[0-9]+ >> ", "", ref$haplotypes), info = info)
  expect_identical(mine$transmissions, ref$transmissions, info = info)
  expect_identical(mine$families, ref$families, info = info)
  expect_identical(mine$result, ref$result, info = info)
  tt <- r$transmissions
  expect_equal(tt$tr_father + tt$tr_mother, tt$tr, tolerance = 1e-12, info = info)
  expect_equal(tt$ntr_father + tt$ntr_mother, tt$ntr, tolerance = 1e-12, info = info)
  expect_equal(sum(tt$s1), r$statistic, tolerance = 1e-12, info = info)
  expect_true(r$converged)
  r
}

test_that("every number equals the entry's lines on the bundled trios and random families", {
  d <- bundled_trios()
  expect_numbers_match_lines(d, 0.05, "bundled")
  for (seed in 1:12) {
    d <- random_trios(seed, n_fam = 8, L = 1 + seed %% 5)
    expect_numbers_match_lines(d, c(0, 0.02, 0.1, 0.3)[1 + seed %% 4], paste("seed", seed))
  }
})

test_that("identifiers and genotypes come back as passed, rows in family order", {
  d <- data.frame(famid = c("fa", "fa", "fa", "fa", "x"), pid = c("p", "m", "k1", "k2", "y"),
                  gtype = c("31", "13", "33", "11", "11"), status = c(0L, 0L, 1L, 2L, 0L))
  out <- utils::capture.output(r <- kv_fit(d, 0.01))
  expect_equal(out, "Contradiction in family x")
  expect_equal(r$families$iid, c("p", "m", "k1", "k2"))
  expect_equal(r$families$role, c("father", "mother", "child", "child"))
  expect_equal(r$families$genotype, d$gtype[1:4])
  expect_equal(r$contradictions, "x")
  expect_identical(d$gtype, c("31", "13", "33", "11", "11"))
})

test_that("bad arguments are R errors naming the argument", {
  d <- data.frame(famid = c("1", "1", "1"), pid = c("1", "2", "3"), gtype = c("3", "3", "3"),
                  status = c(0L, 0L, 1L))
  call <- function(...) {
    a <- list(famid = d$famid, pid = d$pid, gtype = d$gtype, status = d$status, min_freq = 0.1,
              method = 0L, tol = 1e-9, nperm = 0L, keep_perm = FALSE, phase = FALSE,
              progress = NULL)
    a[names(list(...))] <- list(...)
    do.call(.Call, c(list("kv_trio_fit"), unname(a), PACKAGE = "korvessa"))
  }
  cases <- list(
    list(args = list(famid = 1:3), err = "'famid' must be a character"),
    list(args = list(famid = character()), err = "no rows"),
    list(args = list(pid = c("1", "2")), err = "'pid' has 2 elements"),
    list(args = list(gtype = c("3", NA, "3")), err = "'gtype' is NA at row 2"),
    list(args = list(gtype = c("3", "33", "3")), err = "row 2 has 2 characters"),
    list(args = list(gtype = c("3", "4", "3")), err = "holds '4' at SNP 1"),
    list(args = list(gtype = rep(strrep("1", 32), 3)), err = "at most 31"),
    list(args = list(status = c("0", "0", "1")), err = "'status' must be an integer"),
    list(args = list(status = c(0L, NA, 1L)), err = "'status' is NA at row 2"),
    list(args = list(status = c(0, 0.5, 1)), err = "whole numbers"),
    list(args = list(min_freq = 2), err = "'min_freq' must lie in"),
    list(args = list(min_freq = NA_real_), err = "'min_freq' must be a finite"),
    list(args = list(min_freq = c(0.1, 0.2)), err = "'min_freq' must be one number"),
    list(args = list(method = 2L), err = "'method' must be 0"),
    list(args = list(tol = 0), err = "'tol' must be positive"),
    list(args = list(nperm = -1), err = "'nperm' must be a whole"),
    list(args = list(nperm = 2.5), err = "'nperm' must be a whole"),
    list(args = list(nperm = 1e7 + 1), err = "'nperm' must be a whole"),
    list(args = list(keep_perm = NA), err = "'keep_perm' must be TRUE or FALSE"),
    list(args = list(phase = 1L), err = "'phase' must be TRUE or FALSE"),
    list(args = list(progress = "bar"), err = "'progress' must be NULL or a function"),
    list(args = list(famid = rep("a_very_long_family", 3)), err = "at most 9 fit"),
    list(args = list(famid = rep("1", 13), pid = as.character(1:13), gtype = rep("1", 13),
                     status = rep(1L, 13)), err = "11 children"))
  for (cs in cases) expect_error(do.call(call, cs$args), cs$err, info = cs$err)
})
