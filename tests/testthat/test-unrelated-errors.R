# Bad input, output room, and independence of consecutive calls.

test_that("genotype checks: messages and the diagnostic line", {
  cases <- list(
    list(g = strrep("1", 17), out = "", err = "Number of SNPs should smaller than 17."),
    list(g = c("1320", "132"), out = "1 3 0\n", err = "\n Error in data person 2\n"),
    list(g = c("11111", "11111", "11111", "11111", "11411"), out = "4 2 52\n",
         err = "\n Error in data person 5\n"),
    list(g = c("12", "1x"), out = "1 1 120\n", err = "\n Error in data person 2\n"))
  for (cs in cases) {
    out <- capture.output(e <- tryCatch(unrelated_lines(cs$g), error = function(e) e))
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), cs$err)
    expect_identical(paste0(paste(out, collapse = "\n"), if (length(out)) "\n" else ""), cs$out)
  }
  expect_silent(r <- unrelated_lines(strrep("3", 16), lim = 0.5))
})

test_that("an output element too short stops the call and names it", {
  # two haplotypes (11, 22) of L + 9 = 11 characters; best-pair lines of
  # 1 + 2 + 5 + 2 * 2 + 33 = 45; dose lines of 9 * 3 - 1 = 26
  g <- c("33", "11")
  ok_h <- blanks(11, 2); ok_b <- blanks(45, 2); ok_p <- blanks(26, 2)
  cases <- list(
    list(h = c(blanks(11), blanks(10)), b = ok_b, p = ok_p,
         err = "Error in itegeppQMZ: element 2 of 'haplotypes' has room for 10 characters, the line needs 11."),
    list(h = ok_h, b = c(blanks(45), blanks(20)), p = ok_p,
         err = "Error in itegeppQMZ: element 2 of 'bestpairs' has room for 20 characters, the line needs 45."),
    list(h = ok_h, b = ok_b, p = c(blanks(25), blanks(26)),
         err = "Error in itegeppQMZ: element 1 of 'probs' has room for 25 characters, the line needs 26."))
  for (cs in cases)
    expect_error(unrelated_c(g, 0L, 0.01, cs$h, cs$b, cs$p), cs$err, fixed = TRUE)
  # mode 2 never touches probs, so its room does not matter
  expect_silent(unrelated_c(g, 2L, 0.01, ok_h, ok_b, ""))
  # and the room that suffices is exactly the line length
  r <- unrelated_c(g, 0L, 0.01, ok_h, ok_b, ok_p)
  expect_identical(nchar(c(r$haplotypes, r$bestpairs, r$probs)), c(11L, 11L, 45L, 45L, 26L, 26L))
})

test_that("negative nrow and an empty gtype are refused by wrapper and entry", {
  expect_error(unrelated_c("11", 2L, 0.1, blanks(11), character(0), "", nrow = -1L),
               "nrow must not be negative")
  expect_error(hap_em_unrelated(character(0)), "at least one genotype")
})

test_that("a genotype with all 16 SNPs missing pairs every listed haplotype", {
  g <- c(strrep("0", 16), rep(strrep("1", 16), 3), rep(paste0(strrep("2", 15), "3"), 2))
  r <- unrelated_lines(g, mode = 0L, lim = 0.0001)
  expect_length(r$haplotypes, 3)
  expect_match(r$bestpairs[1], "^0 0{16} >> ")
  expect_identical(r, ref_itegepp(g, mode = 0L, lim = 0.0001))
})

test_that("two consecutive calls give what each call gives alone", {
  a <- c("3301", "3301", "1120", "0031", "2222")
  b <- c("33", "11", "12", "30", "00", "22")
  ra <- unrelated_lines(a, mode = 1L, lim = 0.01)
  rb <- unrelated_lines(b, mode = 0L, lim = 0.01)
  expect_identical(unrelated_lines(a, mode = 1L, lim = 0.01), ra)
  expect_identical(unrelated_lines(b, mode = 0L, lim = 0.01), rb)
  expect_identical(rb, ref_itegepp(b, mode = 0L, lim = 0.01))
  # an error in between leaves nothing behind either
  expect_output(expect_error(unrelated_lines(c("33", "3x"))), "1 1 120")
  expect_identical(unrelated_lines(a, mode = 1L, lim = 0.01), ra)
})
