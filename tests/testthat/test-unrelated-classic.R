# kv_unrelated_classic: the estimator's numbers at full precision, from the
# same run as the text lines of itegeppQMZ.

# The entry's code matrix from genotype strings of '0'..'3'.
codes_of <- function(g) {
  m <- matrix(as.integer(unlist(strsplit(g, ""))), length(g), byrow = TRUE)
  storage.mode(m) <- "integer"
  m
}

classic <- function(g, min_freq = 0.01, mode = 0L)
  .Call("kv_unrelated_classic", codes_of(g), as.double(min_freq), as.integer(mode),
        PACKAGE = "korvessa")

# The lines itegeppQMZ would print, written from the numbers in its formats.
lines_from_numbers <- function(r, g) {
  L <- nchar(g[1])
  pr <- r$pairs
  pair_txt <- sprintf("%s <> %s  P>> %9.7f D>> %9.7f", pr$haplotype1, pr$haplotype2, pr$P, pr$D)
  by_person <- split(pair_txt, factor(pr$person, levels = seq_along(g)))
  sep <- paste0("   ***", strrep(" ", L + 4))
  list(haplotypes = sprintf("%s%9.6f", r$haplotype, r$frequency),
       bestpairs = sprintf("%d %s >> %s", seq_along(g) - 1L, g,
                           vapply(by_person, paste, "", collapse = sep)))
}

# Every number of the entry against the lines of the .C entry, at the
# precision the lines print.
expect_numbers_match_lines <- function(g, min_freq, mode) {
  r <- classic(g, min_freq, mode)
  ln <- unrelated_lines(g, mode = mode, lim = min_freq)
  made <- lines_from_numbers(r, g)
  expect_identical(made$haplotypes, ln$haplotypes)
  expect_identical(made$bestpairs, ln$bestpairs)
  expect_identical(r$loglik, ln$loglik)
  expect_identical(r$code, vapply(strsplit(r$haplotype, ""), function(a)
    as.integer(sum(2^(which(a == "2") - 1))), 0L))
  if (mode %in% 0:1) {
    expect_identical(nrow(r$per_person), length(g))
    tokens <- strsplit(trimws(ln$probs), " +")
    expect_identical(lengths(tokens), rep(ncol(r$per_person), length(g)))
    v <- t(r$per_person)
    printed <- ifelse(is.nan(v), "nan", trimws(sprintf("%8.6f", v)))
    expect_identical(sub("^-nan$", "nan", unlist(tokens)), as.vector(printed))
  } else {
    expect_null(r$per_person)
  }
  # the unexplained are exactly the people whose best-pair line lists no pair
  expect_identical(r$unexplained, which(grepl(">> $", ln$bestpairs)))
  invisible(r)
}

test_that("the numbers equal the lines of itegeppQMZ at their printed precision", {
  bundled <- read.csv(system.file("extdata", "unrelated_genotypes.csv", package = "korvessa"),
                      colClasses = "character")$genotype
  set.seed(11)
  samples <- list(
    bundled = list(g = bundled, lim = c(0.01, 0.05)),
    unexplained = list(g = c("1111111111", "1111111111", "3333333333"), lim = 0.01),
    # many missing calls: rare genotypes, some explained by listed pairs only
    sparse = list(g = korvessa:::.simulate_unrelated(150, 9, founder_ct = 12, missing = 0.15),
                  lim = c(0, 0.02)),
    ld = list(g = korvessa:::.simulate_unrelated(300, 12, flip = 0.02, missing = 0.03),
              lim = 0.01),
    tiny = list(g = c("3", "1", "0"), lim = 0.1),
    # a rare genotype that no pair of listed haplotypes explains (person 101)
    mixed = list(g = c(korvessa:::.simulate_unrelated(100, 16, founder_ct = 6, missing = 0.01),
                       strrep("3", 16), "3333333333331111"), lim = 0.02))
  for (s in samples) for (lim in s$lim) for (mode in c(0L, 1L, 2L))
    r <- expect_numbers_match_lines(s$g, lim, mode)
  expect_true(101L %in% r$unexplained)  # the last sample has one
})

test_that("hand-computed cases", {
  r <- classic("33", 0.1, 1L)
  expect_identical(r$haplotype, c("11", "22", "12", "21"))
  expect_identical(r$frequency, rep(0.25, 4))
  expect_equal(r$loglik, log(0.25))
  expect_identical(r$pairs$rank, 1:2)
  expect_identical(paste(r$pairs$haplotype1, r$pairs$haplotype2), c("11 22", "12 21"))
  expect_identical(r$pairs$P, c(0.125, 0.125))
  expect_identical(r$per_person[1, c("11/22", "12/21", "other")],
                   c(`11/22` = 0.5, `12/21` = 0.5, other = 0))
  expect_identical(sum(r$per_person), 1)

  # one heterozygous person: three E-steps (the last sees no change)
  r <- classic("3", 0.1, 2L)
  expect_identical(r$iterations, 3L)
  expect_equal(r$loglik, log(0.5))

  # the third person's genotype is rare and no listed pair explains it: the
  # penalty enters the log-likelihood and the person carries no weight
  r <- classic(c("1111111111", "1111111111", "3333333333"), 0.01, 0L)
  expect_identical(r$unexplained, 3L)
  expect_equal(r$frequency, 2 / 3)
  expect_equal(r$loglik, 10000 + 4 * log(2 / 3))
  expect_true(all(is.nan(r$per_person[3, ])))
  expect_identical(r$pairs$person, 1:2)
})

# Plain reading of the expected counts: every ordered pair of listed
# haplotypes that explains the genotype, weighted by the product of the
# frequencies.  With min_freq = 0 every listed haplotype is reported.
expected_counts_plain <- function(g, codes, freq) {
  L <- nchar(g[1])
  bits <- sapply(seq_len(L) - 1, function(s) bitwAnd(bitwShiftR(codes, s), 1L))
  bits <- matrix(bits, length(codes), L)
  out <- t(sapply(g, function(s) {
    ch <- strsplit(s, "")[[1]]
    ok <- matrix(TRUE, length(codes), length(codes))
    for (p in seq_len(L)) {
      a <- bits[, p]
      ok <- ok & switch(ch[p], "0" = TRUE, "1" = outer(a == 0, a == 0, "&"),
                        "2" = outer(a == 1, a == 1, "&"), "3" = outer(a, a, "!="))
    }
    w <- outer(freq, freq) * ok
    (rowSums(w) + colSums(w)) / sum(w)
  }))
  unname(matrix(out, length(g)))
}

test_that("expected counts: rows sum to 2 and equal a plain reading of the rule", {
  set.seed(5)
  for (rep in 1:3) {
    g <- korvessa:::.simulate_unrelated(120, 8, founder_ct = 10, missing = 0.08)
    r <- classic(g, 0, 0L)
    ok <- setdiff(seq_along(g), r$unexplained)
    counts <- r$per_person[, seq_along(r$haplotype), drop = FALSE]
    expect_lt(max(abs(rowSums(counts[ok, , drop = FALSE]) - 2)), 1e-12)
    expect_lt(max(abs(r$per_person[ok, "other"])), 1e-12)
    plain <- expected_counts_plain(g[ok], r$code, r$frequency)
    expect_lt(max(abs(counts[ok, , drop = FALSE] - plain)), 1e-12)
    # pair probabilities: each row sums to 1
    r1 <- classic(g, 0, 1L)
    expect_lt(max(abs(rowSums(r1$per_person[ok, , drop = FALSE]) - 1)), 1e-12)
  }
})

test_that("bad arguments are R errors that name the argument", {
  cases <- list(
    list(g = 1:3, f = 0.01, m = 0L, err = "'code' must be an integer matrix"),
    list(g = matrix(1, 1, 2), f = 0.01, m = 0L, err = "'code' must be an integer matrix"),
    list(g = matrix(1L, 0, 2), f = 0.01, m = 0L, err = "at least one person"),
    list(g = matrix(c(1L, NA, 1L, 1L), 2), f = 0.01, m = 0L,
         err = "outside 0..3 at person 2, SNP 1"),
    list(g = matrix(c(1L, 1L, 1L, 4L), 2), f = 0.01, m = 0L,
         err = "outside 0..3 at person 2, SNP 2"),
    list(g = matrix(1L, 1, 17), f = 0.01, m = 0L, err = "at most 16 SNPs"),
    list(g = codes_of("11"), f = "0.1", m = 0L, err = "'min_freq' must be one double"),
    list(g = codes_of("11"), f = c(0.1, 0.2), m = 0L, err = "'min_freq' must be one double"),
    list(g = codes_of("11"), f = NA_real_, m = 0L, err = "'min_freq' must not be NA"),
    list(g = codes_of("11"), f = 0.1, m = 1, err = "'mode' must be one integer"),
    list(g = codes_of("11"), f = 0.1, m = integer(0), err = "'mode' must be one integer"),
    list(g = codes_of("11"), f = 0.1, m = NA_integer_, err = "'mode' must not be NA"))
  for (cs in cases)
    expect_error(.Call("kv_unrelated_classic", cs$g, cs$f, cs$m, PACKAGE = "korvessa"),
                 cs$err, fixed = TRUE)
  # the cap of modes 0 and 1 is an error too, and mode 2 has none
  g <- rep(strrep("3", 11), 3)  # 2048 resolutions, all enumerated
  expect_error(classic(g, 0, 0L), "more than 1500 haplotypes reach 'min_freq'", fixed = TRUE)
  expect_length(classic(g, 0, 2L)$haplotype, 2048)
  # the input is left as it was
  g <- codes_of(c("3301", "1120"))
  .Call("kv_unrelated_classic", g, 0.01, 0L, PACKAGE = "korvessa")
  expect_identical(g, codes_of(c("3301", "1120")))
})
