# The .Call entry kv_trio_fit: the haptdpnZR analysis with its numbers at
# full precision, permutations of the tally, phase probabilities and the
# full-likelihood estimator.

# The entry's code matrix from genotype strings of '0'..'3'.
codes_of <- function(gtype) {
  m <- matrix(as.integer(unlist(strsplit(gtype, ""))), length(gtype), byrow = TRUE)
  storage.mode(m) <- "integer"
  m
}

kv_fit <- function(d, min_freq = 0.05, method = 0L, tol = 1e-9, nperm = 0L, keep_perm = FALSE,
                   phase = FALSE, progress = NULL, threads = 1L) {
  .Call("kv_trio_fit", d$famid, d$pid, codes_of(d$gtype), d$status, min_freq, method, tol, nperm,
        keep_perm, phase, progress, threads, NULL, NULL, PACKAGE = "korvessa")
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
  # the lines rank configurations by the product of the frequencies, whose
  # lead over the next the numbers do not keep (their P and D are the
  # family's posterior): D is left out of the comparison
  head[father] <- paste0(head[father], sprintf("  P>> %9.7f", fam$frequency_product[father]))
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
  console <- utils::capture.output(r <- kv_fit(d, min_freq))
  expect_identical(console, character(0), info = info)
  expect_equal(r$contradictions, sub("Contradiction in family ", "", ref$console), info = info)
  mine <- lines_from_numbers(r, nchar(d$gtype[1]))
  expect_identical(mine$likelihood, ref$likelihood, info = info)
  expect_identical(mine$haplotypes, sub("^ *[0-9]+ >> ", "", ref$haplotypes), info = info)
  expect_identical(mine$transmissions, ref$transmissions, info = info)
  expect_identical(mine$families, sub(" D>> *[-0-9.]+$", "", ref$families), info = info)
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
  expect_identical(out, character(0))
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
    a <- list(famid = d$famid, pid = d$pid, code = codes_of(d$gtype), status = d$status,
              min_freq = 0.1, method = 0L, tol = 1e-9, nperm = 0L, keep_perm = FALSE,
              phase = FALSE, progress = NULL, threads = 1L, perm_keys = NULL, sons = NULL)
    b <- list(...)
    if (!is.null(b$gtype)) b$code <- codes_of(b$gtype)
    b$gtype <- NULL
    a[names(b)] <- b
    do.call(.Call, c(list("kv_trio_fit"), unname(a), PACKAGE = "korvessa"))
  }
  cases <- list(
    list(args = list(famid = 1:3), err = "'famid' must be a character"),
    list(args = list(famid = character()), err = "no rows"),
    list(args = list(pid = c("1", "2")), err = "'pid' has 2 elements"),
    list(args = list(code = matrix(c(3L, NA, 3L), 3)), err = "outside 0..3 at row 2, SNP 1"),
    list(args = list(code = matrix(3L, 2, 1)), err = "'code' must be an integer matrix of 3"),
    list(args = list(code = c(3L, 3L, 3L)), err = "'code' must be an integer matrix of 3"),
    list(args = list(code = matrix(c(3, 3, 3), 3)), err = "'code' must be an integer matrix"),
    list(args = list(code = matrix(c(3L, 3L, 1L, 1L, 4L, 1L), 3)), err = "row 2, SNP 2"),
    list(args = list(gtype = rep(strrep("1", 32), 3)), err = "at most 31"),
    list(args = list(status = c("0", "0", "1")), err = "'status' must be an integer"),
    list(args = list(status = c(0L, NA, 1L)), err = "'status' is NA at row 2"),
    list(args = list(status = c(0, 0.5, 1)), err = "whole numbers"),
    list(args = list(min_freq = 2), err = "'min_freq' must lie in"),
    list(args = list(min_freq = NA_real_), err = "'min_freq' must be a finite"),
    list(args = list(min_freq = c(0.1, 0.2)), err = "'min_freq' must be one number"),
    list(args = list(method = 3L), err = "'method' must be 0"),
    list(args = list(tol = 0), err = "'tol' must be positive"),
    list(args = list(nperm = -1), err = "'nperm' must be a whole"),
    list(args = list(nperm = 2.5), err = "'nperm' must be a whole"),
    list(args = list(nperm = 1e7 + 1), err = "'nperm' must be a whole"),
    list(args = list(keep_perm = NA), err = "'keep_perm' must be TRUE or FALSE"),
    list(args = list(phase = 1L), err = "'phase' must be TRUE or FALSE"),
    list(args = list(progress = "bar"), err = "'progress' must be NULL or a function"),
    list(args = list(threads = 0L), err = "'threads' must be a whole number from 1"),
    list(args = list(famid = rep("a_very_long_family", 3)), err = "at most 9 fit"),
    list(args = list(famid = rep("1", 13), pid = as.character(1:13), gtype = rep("1", 13),
                     status = rep(1L, 13)), err = "11 children"))
  for (cs in cases) expect_error(do.call(call, cs$args), cs$err, info = cs$err)
})

# ---- permutations ------------------------------------------------------------------

# Trios in which heterozygous parents carrying haplotype `risk` hand it on
# with probability `p_risk` (0.5: no distortion).  Every child affected.
planted_trios <- function(n_fam, p_risk, seed, L = 3, missing = 0) {
  set.seed(seed)
  pool <- 0:(2^L - 1)
  freq <- c(0.4, 0.25, 0.15, 0.1, rep(0.1 / (2^L - 4), 2^L - 4))
  risk <- pool[2]
  geno_of <- function(a, b) {
    x <- bitwAnd(a, bitwShiftL(1L, 0:(L - 1))) != 0
    y <- bitwAnd(b, bitwShiftL(1L, 0:(L - 1))) != 0
    g <- ifelse(x != y, "3", ifelse(x, "2", "1"))
    g[stats::runif(L) < missing] <- "0"
    paste(g, collapse = "")
  }
  hand_on <- function(h) {
    if (h[1] != h[2] && any(h == risk)) {
      if (stats::runif(1) < p_risk) return(risk)
      return(h[h != risk])
    }
    h[sample.int(2, 1)]
  }
  rows <- lapply(seq_len(n_fam), function(f) {
    fa <- sample(pool, 2, replace = TRUE, prob = freq)
    mo <- sample(pool, 2, replace = TRUE, prob = freq)
    data.frame(famid = as.character(f), pid = c("1", "2", "3"),
               gtype = c(geno_of(fa[1], fa[2]), geno_of(mo[1], mo[2]),
                         geno_of(hand_on(fa), hand_on(mo))),
               status = c(0L, 0L, 1L))
  })
  d <- do.call(rbind, rows)
  attr(d, "risk") <- paste(ifelse(bitwAnd(risk, bitwShiftL(1L, 0:(L - 1))) != 0, "2", "1"),
                           collapse = "")
  d
}

test_that("permutation p-values count the permuted statistics that reach the observed ones", {
  d <- random_trios(4, n_fam = 30, L = 3)
  set.seed(17)
  utils::capture.output(r <- kv_fit(d, 0.05, nperm = 500L, keep_perm = TRUE))
  after <- stats::runif(1)
  set.seed(17)
  invisible(stats::runif(3))  # the entry draws three uniforms to seed its generator
  expect_equal(stats::runif(1), after)
  expect_equal(r$nperm, 500L)
  expect_length(r$perm_statistic, 500)
  reach <- r$perm_statistic >= r$statistic * (1 - 1e-9)
  expect_equal(r$p_perm, (1 + sum(reach)) / 501)
  tt <- r$transmissions
  sel <- !tt$pooled
  expect_true(all(tt$p_perm[sel] >= 1 / 501 & tt$p_perm[sel] <= 1))
  expect_true(all(tt$p_fwer[sel] >= tt$p_perm[sel]))
  expect_true(all(is.na(tt$p_perm[!sel])))
  # the same seed, the same permutations; without keep_perm nothing is kept
  set.seed(17)
  utils::capture.output(again <- kv_fit(d, 0.05, nperm = 500L))
  expect_null(again$perm_statistic)
  expect_identical(again$p_perm, r$p_perm)
  expect_identical(again$transmissions$p_fwer, tt$p_fwer)
  # no selected haplotype: every permuted s is 0, p-values are 1
  utils::capture.output(none <- kv_fit(d, 1, nperm = 50L, keep_perm = TRUE))
  expect_length(none$haplotypes$code, 0)
  expect_equal(none$perm_statistic, rep(0, 50))
  expect_equal(none$p_perm, 1)
})

test_that("the permutation p-value of s is calibrated on null trios", {
  p <- vapply(1:200, function(i) {
    d <- planted_trios(40, 0.5, seed = 1000 + i)
    kv_fit(d, 0.05, nperm = 99L)$p_perm
  }, 0)
  expect_gt(mean(p <= 0.05), 0.015)
  expect_lt(mean(p <= 0.05), 0.095)
  expect_gt(mean(p <= 0.5), 0.4)
  expect_lt(mean(p <= 0.5), 0.6)
})

test_that("a planted over-transmitted haplotype gets the smallest family-wise p-value", {
  d <- planted_trios(200, 0.8, seed = 5)
  set.seed(3)
  r <- kv_fit(d, 0.05, nperm = 999L)
  tt <- as.data.frame(r$transmissions)[!r$transmissions$pooled, ]
  risk <- tt$haplotype == attr(d, "risk")
  expect_equal(tt$haplotype[which.max(tt$s1)], attr(d, "risk"))
  expect_equal(tt$p_fwer[risk], min(tt$p_fwer))  # the common haplotype, kept back, may tie
  expect_lt(tt$p_fwer[risk], 0.01)
  expect_gt(tt$tr[risk], tt$ntr[risk])
})

test_that("the progress function sees the fraction done, and its failure stops the call", {
  d <- planted_trios(60, 0.5, seed = 9)
  seen <- numeric()
  r <- kv_fit(d, 0.05, nperm = 200L, progress = function(x) seen <<- c(seen, x))
  expect_equal(tail(seen, 1), 1)
  expect_true(all(diff(seen) > 0) && all(seen > 0 & seen <= 1))
  # R prints the progress function's own error on the message stream (the
  # hook runs at the top level); kept out of the test output
  expect_error(utils::capture.output(
    kv_fit(d, 0.05, nperm = 200L, progress = function(x) stop("no bar")),
    type = "message"), "progress function failed")
  expect_equal(kv_fit(d, 0.05, nperm = 200L)$nperm, 200L)
})

# ---- the full estimator --------------------------------------------------------------

# The family likelihood read plainly: every ordered pair of each parent, each
# child agreeing with a share of the four equally likely transmissions.
# Returns the log-likelihood at `freq` (named by haplotype code) and one EM
# step from it.
full_reference <- function(d, freq) {
  L <- nchar(d$gtype[1])
  f_of <- function(h) { v <- freq[as.character(h)]; if (is.na(v)) 0 else v }
  runs <- rle(d$famid)
  end <- cumsum(runs$lengths)
  start <- end - runs$lengths + 1
  ll <- 0
  counts <- setNames(numeric(length(freq)), names(freq))
  for (k in seq_along(start)) {
    rows <- start[k]:end[k]
    if (length(rows) < 3) next
    kids <- d$gtype[rows[-(1:2)]]
    fp <- .ref_pairs(d$gtype[rows[1]], L)
    mp <- .ref_pairs(d$gtype[rows[2]], L)
    p <- numeric()
    haps <- list()
    for (a in fp) for (b in mp) {
      w <- 1
      for (kid in kids) {
        agree <- 0
        for (x in a) for (y in b) agree <- agree + .ref_agrees(kid, .ref_written(x, y, L))
        w <- w * agree / 4
      }
      if (w == 0) next
      p <- c(p, w * f_of(a[1]) * f_of(a[2]) * f_of(b[1]) * f_of(b[2]))
      haps[[length(haps) + 1]] <- c(a, b)
    }
    if (!length(p) || sum(p) == 0) next
    ll <- ll + log(sum(p))
    for (i in seq_along(p)) for (h in haps[[i]]) {
      key <- as.character(h)
      counts[key] <- counts[key] + p[i] / sum(p)
    }
  }
  list(loglik = ll, step = counts / sum(counts))
}

test_that("a user interrupt stops a long native run as R's interrupt, past try(), and R goes on", {
  skip_on_os("windows")  # no SIGINT to another process there
  ped <- system.file("extdata", "trios.ped", package = "korvessa")
  map <- system.file("extdata", "trios.map", package = "korvessa")
  read <- sprintf("ped <- suppressMessages(read_ped(%s, %s))", deparse(ped), deparse(map))
  unrelated <- c("set.seed(1)",
                 "g <- korvessa:::.simulate_unrelated(2e4, 16, 60, flip = 0.05, missing = 0.05)")
  cases <- list(
    list(setup = read, call = "trio_tdt(ped, nperm = 1e7, progress = FALSE)"),
    list(setup = read, call = "trio_tdt(ped, nperm = 1e7, progress = FALSE, threads = 2)"),
    list(setup = c(unrelated, "w <- rep(list(1:16), 1000)"),
         call = "hap_scan(g, w, chunk_size = 1000, progress = FALSE)"),
    list(setup = unrelated, call = "hap_em(g, method = 'classic', min_freq = 0)"))
  for (cs in cases) expect_clean_interrupt(interrupted_run(cs$setup, cs$call), cs$call)
})

test_that("the full estimator maximises the family likelihood read plainly", {
  for (seed in 1:6) {
    d <- random_trios(20 + seed, n_fam = 7, L = 3)
    utils::capture.output(full <- kv_fit(d, 0, method = 1L))
    utils::capture.output(classic <- kv_fit(d, 0, method = 0L))
    expect_true(full$converged)
    freq <- setNames(full$haplotypes$frequency, full$haplotypes$code)
    expect_equal(sum(freq), 1, tolerance = 1e-12)
    ref <- full_reference(d, freq)
    expect_equal(full$loglik, ref$loglik, tolerance = 1e-10, info = paste("seed", seed))
    expect_equal(unname(ref$step[names(freq)]), unname(freq), tolerance = 1e-6,
                 info = paste("seed", seed))
    at_classic <- full_reference(d, setNames(classic$haplotypes$frequency,
                                             classic$haplotypes$code))$loglik
    expect_gte(full$loglik, at_classic - 1e-9)
  }
})

test_that("a parent with a missing call is weighed by the whole family", {
  fam <- function(id, g) data.frame(famid = id, pid = c("f", "m", "c"), gtype = g,
                                    status = c(0L, 0L, 1L))
  # 100 phase-certain families: 25 fathers hand on allele 1, 25 allele 2,
  # 50 homozygous couples; then a father with his call missing, mother 1,
  # child 3: the father carries allele 2 and handed it on.
  known <- c(rep(list(c("3", "1", "1")), 25), rep(list(c("3", "2", "2")), 25),
             rep(list(c("2", "1", "3")), 50))
  d <- do.call(rbind, c(Map(fam, as.character(seq_along(known)), known),
                        list(fam("x", c("0", "1", "3")))))
  credit <- function(method) {
    r <- kv_fit(d, 0.01, method = method)
    p <- setNames(r$haplotypes$frequency, r$haplotypes$haplotype)
    # the known families credit allele 2 with exactly 25 transmissions
    list(tr2 = r$transmissions$tr[r$transmissions$haplotype == "2"] - 25, p1 = p[["1"]],
         p2 = p[["2"]])
  }
  full <- credit(1L)
  # father 22 (all four transmissions agree) or 12 / 21 (two of four each)
  posterior_het <- with(full, (2 * p1 * p2 * 2 / 4) / (p2^2 * 4 / 4 + 2 * p1 * p2 * 2 / 4))
  expect_equal(full$tr2, posterior_het, tolerance = 1e-9)
  expect_equal(full$tr2, 0.502, tolerance = 0.003)
  classic <- credit(0L)
  expect_equal(classic$tr2, with(classic, 2 * p1 * p2 / (p2^2 + 2 * p1 * p2)), tolerance = 1e-9)
  expect_equal(classic$tr2, 0.668, tolerance = 0.003)
})

test_that("with 10 % missing calls no haplotype drifts under the full estimator", {
  drift <- NULL
  for (k in 1:10) {
    d <- planted_trios(300, 0.5, seed = 50 + k, missing = 0.1)
    tt <- kv_fit(d, 0.05, method = 1L)$transmissions
    tt <- as.data.frame(tt)[!tt$pooled, c("haplotype", "tr", "ntr")]
    drift <- rbind(drift, tt)
  }
  by_hap <- aggregate(cbind(tr, ntr) ~ haplotype, drift, sum)
  z <- (by_hap$tr - by_hap$ntr) / sqrt(by_hap$tr + by_hap$ntr)
  expect_true(all(abs(z) < 3.5), info = paste(round(z, 2), collapse = " "))
})

# ---- phase probabilities -------------------------------------------------------------

test_that("each member's pair probabilities sum to 1; a phase-certain family has one cell of 1", {
  d <- bundled_trios()
  utils::capture.output(r <- kv_fit(d, 0.05, phase = TRUE))
  ph <- as.data.frame(r$phase)
  member <- paste(ph$fid, ph$iid, ph$role)
  sums <- sapply(split(ph$probability, member), sum)
  expect_equal(unname(sums), rep(1, length(sums)), tolerance = 1e-9)
  expect_setequal(names(sums), paste(r$families$fid, r$families$iid, r$families$role))
  expect_true(all(ph$probability > 0))
  expect_true(all(ph$haplotype1 %in% c(r$haplotypes$haplotype, "other")))

  certain <- data.frame(famid = c("a", "a", "a", "a", "b", "b", "b"),
                        pid = c("f", "m", "c1", "c2", "f", "m", "c"),
                        gtype = c("11", "22", "33", "33", "31", "11", "11"),
                        status = c(0L, 0L, 1L, 1L, 0L, 0L, 1L))
  r <- kv_fit(certain, 0, phase = TRUE)
  ph <- as.data.frame(r$phase)
  a <- ph[ph$fid == "a", ]
  expect_equal(a$iid, c("f", "m", "c1", "c2"))
  expect_equal(a$probability, rep(1, 4))
  expect_equal(paste(a$haplotype1, a$haplotype2), c("11 11", "22 22", "11 22", "11 22"))
  # the father of family b is 31: phase is certain (one het SNP), the
  # child received 11 from him
  b <- ph[ph$fid == "b", ]
  expect_equal(b$probability, rep(1, 3))
  expect_equal(paste(b$haplotype1, b$haplotype2)[1], "11 21")
  # an unselected haplotype goes to the pooled cell
  r <- kv_fit(certain, 0.3, phase = TRUE)
  expect_true("other" %in% r$phase$haplotype1)
})
