# Powersets: subset order, element types, the subset file, refusals.

.ps <- function(entry, ...) .Call(entry, ..., PACKAGE = "korvessa")

# Subset m holds x at the set bits of m, read straight from the definition.
.powerset_direct <- function(x) {
  n <- length(x)
  if (n == 0) return(list())
  lapply(seq_len(2^n - 1), function(m) x[bitwAnd(m, 2^(seq_len(n) - 1)) > 0])
}

.file_bytes <- function(path) rawToChar(readBin(path, "raw", file.size(path)))

.open_fd_count <- function() length(list.files("/proc/self/fd"))

powerset_cases <- list(
  list(x = integer(0), text = "\n"),
  list(x = 1:3, text = "\n1 \n2 \n1 2 \n3 \n1 3 \n2 3 \n1 2 3 \n"),
  list(x = c(0.5, 2), text = "\n0.500000 \n2.000000 \n0.500000 2.000000 \n"),
  list(x = c("rs1", "rs2"), text = "\nrs1 \nrs2 \nrs1 rs2 \n"),
  list(x = c(-7L, NA_integer_), text = "\n-7 \n-2147483648 \n-7 -2147483648 \n"),
  list(x = logical(0), text = "\n")
)

test_that("subsets come in increasing subset number, in every entry", {
  expect_identical(.ps("powerset", 1:3),
                   list(1L, 2L, 1:2, 3L, c(1L, 3L), 2:3, 1:3))
  for (case in powerset_cases) {
    expected <- if (length(case$x)) .powerset_direct(case$x) else list()
    expect_identical(powerset_list(case$x), expected, info = deparse(case$x))
    f <- tempfile()
    expect_identical(.ps("powerset_file", case$x, f), expected, info = deparse(case$x))
    expect_identical(.file_bytes(f), case$text, info = deparse(case$x))
    unlink(f)
    expect_null(.ps("powerset_only_file", case$x, f))
    expect_identical(.file_bytes(f), case$text, info = deparse(case$x))
    unlink(f)
  }
})

test_that("a 20-element powerset is built whole", {
  x <- 1:20
  ps <- powerset_list(x)
  expect_length(ps, 2^20 - 1)
  expect_identical(ps[[2^20 - 1]], x)
  picks <- c(1, 2^19, 2^19 + 5, 699050, 2^20 - 2)
  expect_identical(ps[picks], lapply(picks, function(m) x[bitwAnd(m, 2^(0:19)) > 0]))
  xs <- as.character(1:12)
  expect_identical(powerset_list(xs), .powerset_direct(xs))
})

test_that("inputs that allocate when read give whole subsets under collection", {
  # a compact sequence and a deferred string conversion allocate on first read
  x_int <- 1:5
  x_chr <- as.character(11:15)
  f <- tempfile()
  on.exit(unlink(f))
  gctorture(TRUE)
  ps_int <- powerset_list(x_int)
  ps_chr <- .ps("powerset_file", x_chr, f)
  gctorture(FALSE)
  expect_identical(ps_int, .powerset_direct(1:5))
  expect_identical(ps_chr, .powerset_direct(as.character(11:15)))
})

test_that("character subsets keep the string elements of x", {
  x <- c("caf\u00e9", "b")
  ps <- powerset_list(x)
  expect_identical(Encoding(ps[[3]]), Encoding(x))
  expect_identical(ps[[3]], x)
})

test_that("refusals stop the call with their messages", {
  f <- tempfile()
  refusals <- list(
    list(entry = "powerset", args = list(TRUE), msg = "^type of parameter x are not supported\\.$"),
    list(entry = "powerset_file", args = list(TRUE, f), msg = "^type of parameter x are not supported\\.$"),
    list(entry = "powerset_only_file", args = list(TRUE, f), msg = "^type of parameter are not supported$"),
    list(entry = "powerset", args = list(list(1, 2)), msg = "not supported"),
    list(entry = "powerset", args = list(1:31), msg = "Error in powerset: x has 31 elements; at most 30"),
    list(entry = "powerset_file", args = list(1:31, f), msg = "Error in powerset_file: x has 31 elements"),
    list(entry = "powerset_only_file", args = list(1:31, f), msg = "Error in powerset_only_file: x has 31"),
    list(entry = "powerset_file", args = list(1:2, 3), msg = "'file' must be a character vector"),
    list(entry = "powerset_only_file", args = list(1:2, NA_character_), msg = "'file' must be")
  )
  for (case in refusals) {
    unlink(f)
    expect_error(do.call(.ps, c(case$entry, case$args)), case$msg, info = case$entry)
    if (grepl("elements", case$msg)) expect_false(file.exists(f), info = case$entry)
  }
})

test_that("a type refusal in a file entry leaves the closed file with its empty line", {
  skip_if_not(dir.exists("/proc/self/fd"))
  f <- tempfile()
  before <- .open_fd_count()
  expect_error(.ps("powerset_file", c(TRUE, FALSE), f), "type of parameter x")
  expect_error(.ps("powerset_only_file", c(TRUE, FALSE), f), "type of parameter are")
  expect_identical(.open_fd_count(), before)
  expect_identical(.file_bytes(f), "\n")
})

test_that("a file that cannot be opened or written is an error naming it", {
  missing <- file.path(tempfile(), "no", "subsets.txt")
  for (entry in c("powerset_file", "powerset_only_file"))
    expect_error(.ps(entry, 1:3, missing),
                 paste0("Error in ", entry, ": cannot open the subset file '", missing, "'"),
                 fixed = TRUE)
  skip_if_not(file.exists("/dev/full"))
  before <- .open_fd_count()
  expect_error(write_powerset(1:12, "/dev/full"),
               "Error in powerset_only_file: writing the subset file '/dev/full' failed.", fixed = TRUE)
  expect_identical(.open_fd_count(), before)
})

test_that("write_powerset returns the list on request", {
  f <- tempfile()
  expect_identical(write_powerset(c(2.5, 1), f, return_list = TRUE), list(2.5, 1, c(2.5, 1)))
  expect_identical(readLines(f), c("", "2.500000 ", "1.000000 ", "2.500000 1.000000 "))
  expect_null(write_powerset(1:2, f))
  unlink(f)
})
