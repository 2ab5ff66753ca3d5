# Console printers through R's console, and Bin2Dec.

# Exactly what a shim call wrote to R's console.
printed <- function(...) {
  path <- tempfile()
  con <- file(path, "w")
  sink(con)
  tryCatch(.shim(...), finally = { sink(); close(con) })
  on.exit(unlink(path))
  if (file.size(path) == 0) "" else readChar(path, file.size(path), useBytes = TRUE)
}

test_that("print_vec lays out values ten to a line, arrays on one line", {
  skip_if_no_shim()
  pv <- .k("print_vec")
  ints <- 1:12
  dbls <- c(1, 2, 3)
  expect_identical(printed("shim_print_vec", pv, 1L, 12L, ints, dbls, "xyz"),
                   "\n1  2  3  4  5  6  7  8  9  10  \n11  12  \n")
  expect_identical(printed("shim_print_vec", pv, 2L, 3L, ints, dbls, "xyz"),
                   "\n1  2  3  1.000000 2.000000 3.000000 \n")
  expect_identical(printed("shim_print_vec", pv, 3L, 2L, ints, dbls, "xyz"),
                   "\n1.000000 2.000000 xy\n")
  expect_identical(printed("shim_print_vec", pv, 4L, 3L, ints, dbls, "xyz"), "\nxyz\n")
})

test_that("print_c_matrix2 prints character rows", {
  skip_if_no_shim()
  fns <- lapply(c("c_matrix2", "init_c_matrix2", "print_c_matrix2", "free_c_matrix2"), .k)
  expect_identical(printed("shim_char_rows", fns, 2L, 3L, utf8ToInt("-") + 256L), "\na--\nb--\n\n")
  expect_identical(printed("shim_char_rows", fns, 0L, 3L, 0L), "\n\n")
})

test_that("Bin2Dec reads binary digits", {
  skip_if_no_shim()
  b2d <- function(s, len) .shim("shim_bin2dec", .k("Bin2Dec"), s, as.integer(len))
  expect_identical(b2d("1011", 4), 11L)
  expect_identical(b2d("1011", 2), 2L)
  expect_identical(b2d("1x1", 3), 5L)
  expect_identical(b2d("1011", 0), 0L)
})

