# The haptdpnZR entry from R.

one_snp <- function(child = "3", status = 1L, threshold = 0.1)
  run_zr(c("1", "1", "1"), c("1", "2", "3"), c("3", "3", child), c(0L, 0L, status), threshold)

test_that("the one-SNP trio gives the hand-computed lines", {
  r <- one_snp()
  expect_equal(r$likelihood, "Likelihood = 0.693547")
  expect_equal(r$haplotypes, c(" 1 >> 1 >>        0 >>  0.5000", " 2 >> 2 >>        1 >>  0.5000"))
  expect_equal(r$families, c("       1        1 3 >> 1 <> 2  P>> 0.2500000 D>> 0.2500000",
                             "       1        2 3 >> 1 <> 2",
                             "       1        3 3 >> 1 <> 2"))
  expect_equal(r$transmissions,
               c("   0 1 >> tr:  1.0000  ntr:  1.0000  s1:   0.0000  s:   0.0000",
                 "   1 2 >> tr:  1.0000  ntr:  1.0000  s1:   0.0000  s:   0.0000",
                 "       >> tr:  0.0000  ntr:  0.0000  s1:   0.0000  s:   0.0000"))
  expect_equal(r$result, "0 2 nhap:   2")
  expect_length(r$console, 0)
})

test_that("the child's status sets the direction of counting", {
  cases <- list(list(status = 2L, tr = "0.0000", ntr = "0.0000", t0 = "1.0000", n0 = "1.0000"),
                list(status = 0L, t0 = "0.0000", n0 = "0.0000"))
  for (cs in cases) {
    r <- one_snp(status = cs$status)
    for (line in r$transmissions[1:2]) {
      expect_match(line, paste0("tr:  ", cs$t0, "  ntr:  ", cs$n0), fixed = TRUE, info = cs$status)
    }
    expect_match(r$transmissions[3], "tr:  0.0000  ntr:  0.0000", fixed = TRUE)
  }
})

test_that("a child whose genotype is missing gives sixteen tied states and a lead of 0", {
  r <- one_snp(child = "0")
  expect_match(r$families[1], "P>> 0.2500000 D>> 0.0000000", fixed = TRUE)
  ref <- ref_trio(c("1", "1", "1"), c("1", "2", "3"), c("3", "3", "0"), c(0L, 0L, 1L), 0.1)
  expect_equal(r[c("likelihood", "haplotypes", "families", "transmissions", "result")],
               ref[c("likelihood", "haplotypes", "families", "transmissions", "result")])
})

test_that("a threshold above every frequency lists nothing and writes the other row only", {
  r <- one_snp(threshold = 0.6)
  expect_length(r$haplotypes, 0)
  expect_equal(r$transmissions, "       >> tr:  0.0000  ntr:  0.0000  s1:   0.0000  s:   0.0000")
  expect_equal(r$result, "0  nhap:   0")
})

test_that("contradictory families are printed and left out; strings come back cut", {
  famid <- c("A", "A", "A", "B", "B", "B", "C", "C")
  gtype <- c("33", "33", "33", "11", "11", "22", "33", "31")
  r <- run_zr(famid, as.character(1:8), paste0(gtype, c("", "9", "", "", "", "", "", "123")),
              c(0, 0, 1, 0, 0, 1, 0, 0), 0.01)
  expect_equal(r$console, c("Contradiction in family B", "Contradiction in family C"))
  expect_equal(r$gtype, gtype)
  expect_length(r$families, 3)
  expect_true(all(startsWith(r$families, "       A")))
  ref <- ref_trio(famid, as.character(1:8), gtype, c(0, 0, 1, 0, 0, 1, 0, 0), 0.01)
  expect_equal(r$transmissions, ref$transmissions)
})

test_that("a child with '0' is credited with every agreeing transmission, equally", {
  # Father 13 carries 11 and 12, mother 31 carries 11 and 21; the child 01
  # agrees only with the father's 11, with either of the mother's.
  r <- run_zr(c("1", "1", "1"), c("1", "2", "3"), c("13", "31", "01"), c(0, 0, 1), 0.01)
  expect_equal(r$families[3], "       1        3 01 >> 11 <> 11 >> 11 <> 21")
  tab <- .parse_transmission_lines(r$transmissions[1:3])
  expect_equal(tab$alleles, c("11", "12", "21"))
  expect_equal(tab$tr, c(1.5, 0, 0.5))
  expect_equal(tab$ntr, c(0.5, 1, 0.5))
})

test_that("random families give exactly the lines of the slow reading", {
  for (seed in 1:25) {
    d <- random_trios(seed, n_fam = sample(3:7, 1), L = sample(1:4, 1))
    thr <- c(0, 0.05, 0.2)[seed %% 3 + 1]
    r <- run_zr(d$famid, d$pid, d$gtype, d$status, thr)
    ref <- ref_trio(d$famid, d$pid, d$gtype, d$status, thr)
    for (part in c("likelihood", "haplotypes", "families", "transmissions", "result"))
      expect_identical(r[[part]], ref[[part]], info = paste("seed", seed, part))
    expect_identical(sub("Contradiction in family ", "", r$console), ref$contradictions,
                     info = paste("seed", seed))
  }
})

test_that("each call advances R's generator by exactly three draws", {
  set.seed(42)
  one_snp()
  after_call <- runif(1)
  set.seed(42)
  runif(3)
  expect_identical(after_call, runif(1))
  # A damaged generator state is R's own error, raised before any work.
  old <- get(".Random.seed", globalenv())
  assign(".Random.seed", c(10403L, 1L, 2L), globalenv())
  expect_error(one_snp(), "Random.seed")
  assign(".Random.seed", old, globalenv())
  expect_equal(one_snp()$result, "0 2 nhap:   2")
})

test_that("input outside the data model is refused with a clear error", {
  three <- function(...) {
    a <- modifyList(list(famid = c("1", "1", "1"), pid = c("1", "2", "3"),
                         gtype = c("3", "3", "3"), status = c(0L, 0L, 1L)), list(...))
    run_zr(a$famid, a$pid, a$gtype, a$status, 0.1)
  }
  eleven <- rep("1", 13)
  cases <- list(
    list(quote(three(famid = c("1234567890", "1234567890", "1234567890"))),
         "family identifier of row 1 has 10 characters; at most 9"),
    list(quote(three(pid = c("1", "2", "abcdefghij"))), "person identifier of row 3 has 10"),
    list(quote(three(gtype = c("33", "3", "33"))), "row 2 has 1 characters, fewer than the 2"),
    list(quote(three(gtype = rep(strrep("1", 32), 3))), "32 SNPs; a haplotype code holds at most 31"),
    list(quote(run_zr(eleven, as.character(1:13), rep("3", 13), rep(1L, 13), 0.1)),
         "family 1 \\(rows 1 to 13\\) has 11 children; at most 10"),
    list(quote(three(gtype = c(strrep("0", 13), "3333333333333", "0000000000000"))),
         "row 1 \\(family 1\\) has 67108864 ordered haplotype pairs; at most 16777216"),
    list(quote(three(gtype = c(strrep("0", 7), strrep("0", 7), strrep("0", 7)))),
         "family 1 needs a state table of 1073741824 rows; at most 67108864"),
    list(quote(three(gtype = c(paste0(strrep("3", 16), "1"), strrep("1", 17), strrep("0", 17)))),
         "more than 40000 distinct haplotypes in the parental states, reached at family 1; the haplotype table holds 40000"),
    # five fathers of 2^24 pairs each: every family fits, all pair lists together do not
    list(quote(run_zr(rep(1:5, each = 3), 1:15,
                      rep(c(NA, strrep("1", 15), paste0("x", strrep("1", 14))), 5) |>
                        replace(c(1, 4, 7, 10, 13), paste0(strrep("0", 12),
                                                           c("111", "112", "121", "122", "211"))),
                      rep(c(0L, 0L, 1L), 5), 0.1)),
         "genotypes up to row 10 have 67108865 ordered haplotype pairs in all; at most 67108864"),
    list(quote(.C("haptdpnZR", "1", "1", "3", 0L, 0L, 0.1, "", "", "", "", "", PACKAGE = "korvessa")),
         "no rows"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("an output element too short for its line stops the call before anything is written", {
  args <- list("1", "2", "3")
  out <- function(result_room) .C("haptdpnZR", c("1", "1", "1"), c("1", "2", "3"),
                                  c("3", "3", "3"), c(0L, 0L, 1L), 3L, 0.1,
                                  likelihood = strrep(" ", 40), haplotypes = rep(strrep(" ", 40), 2),
                                  families = rep(strrep(" ", 80), 3),
                                  transmissions = rep(strrep(" ", 80), 3),
                                  result = strrep(" ", result_room), PACKAGE = "korvessa")
  expect_error(out(12), "element 1 of 'result' has room for 12 characters, the line needs 13")
  expect_equal(out(13)$result, "0 2 nhap:   2")
})

test_that("the wrapper sizes the outputs and parses the lines", {
  d <- korvessa:::.simulate_trios(60, 5, children = c(1L, 2L, 3L), seed = 7)
  res <- .trio_tdt_lines(d$famid, d$pid, d$gtype, d$status, threshold = 0)
  ref <- ref_trio(d$famid, d$pid, d$gtype, d$status, 0)
  expect_identical(res$haplotypes, ref$haplotypes)
  expect_identical(res$families, ref$families)
  expect_identical(res$transmissions, ref$transmissions)
  expect_identical(res$result, ref$result)
  expect_equal(res$statistic, ref$statistic, tolerance = 1e-5)
  expect_equal(res$best, ref$best)
  expect_equal(nrow(res$haplotype_table), res$nhap)
  expect_equal(sum(res$haplotype_table$frequency), 1, tolerance = 1e-3)
})

test_that("the wrapper sizes its outputs in bytes, as the engine counts characters", {
  # The first string has 2 characters but 4 bytes: the engine reads 4 SNPs,
  # and 16 haplotypes must find room.
  famid <- c("1", "1", "1", "2", "2", "2")
  g <- c("3333", "3333", "3333", "3333", "3333", "0000")
  run <- function(first) {
    out <- NULL
    console <- utils::capture.output(
      out <- .trio_tdt_lines(famid, as.character(1:6), c(first, g[-1]), c(0, 0, 1, 0, 0, 1), 0))
    out
  }
  wide <- run("\u00c9\u00c9")
  plain <- run("xxxx")
  expect_identical(wide$haplotypes, plain$haplotypes)
  expect_length(wide$haplotypes, 16)
  expect_identical(wide$transmissions, plain$transmissions)
  expect_identical(.trio_haptdpn_lines(famid, as.character(1:6), c("\u00c9\u00c9", g[-1]),
                                    c(0, 0, 1, 0, 0, 1), 0)$result,
                   .trio_haptdpn_lines(famid, as.character(1:6), c("xxxx", g[-1]),
                                    c(0, 0, 1, 0, 0, 1), 0)$result)
})

test_that("the wrappers take a single threshold", {
  for (thr in list(numeric(0), c(0.1, 0.2), "0.1")) {
    expect_error(.trio_tdt_lines(c("1", "1", "1"), 1:3, c("3", "3", "3"), c(0, 0, 1), thr),
                 "threshold must be a single number")
    expect_error(.trio_haptdpn_lines(c("1", "1", "1"), 1:3, c("3", "3", "3"), c(0, 0, 1), thr),
                 "threshold must be a single number")
  }
})

test_that("edge families give exactly the lines of the slow reading", {
  ten <- c("13", "31", "11", "01", "00", "10", "13", "03", "30", "01", "11", "00")
  cases <- list(
    # no SNPs: one haplotype, every child agrees
    list(f = c(1, 1, 1, 1, 2, 2, 2), g = rep("", 7)),
    # a child with a character outside 0..3, a parent with one; one-row and two-row families
    list(f = c(1, 1, 1, 2, 2, 2, 2, 3, 4, 4, 5, 5, 5),
         g = c("33", "33", "3x", "33", "31", "05", "30", "33", "33", "33", "15", "33", "00")),
    # ten children with missing calls, some fully missing
    list(f = rep(1, 12), g = ten))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    n <- length(cs$g)
    st <- rep(c(0L, 1L, 2L), length.out = n)
    r <- run_zr(cs$f, seq_len(n), cs$g, st, 0)
    ref <- ref_trio(as.character(cs$f), as.character(seq_len(n)), cs$g, st, 0)
    for (part in c("likelihood", "haplotypes", "families", "transmissions", "result"))
      expect_identical(r[[part]], ref[[part]], info = paste("case", i, part))
    expect_identical(sub("Contradiction in family ", "", r$console), ref$contradictions,
                     info = paste("case", i))
  }
})
