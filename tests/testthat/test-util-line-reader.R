# The line reader and scanners inside a live R process.  R itself loads a
# line editor that also defines `readline`: the scanners must reach the
# library's own reader (a wrong one would count nothing or read the console).

read_lines <- function(text, comment = 0L) {
  path <- .temp_file(text)
  on.exit(unlink(path))
  lines <- .shim("shim_readline", .k("readline"), path, as.integer(comment))
  expect_identical(attr(lines, "last_count"), 0L)
  expect_true(attr(lines, "terminated"))
  attributes(lines) <- NULL
  lines
}

test_that("readline splits lines into fields", {
  skip_if_no_shim()
  cases <- list(
    list("a  b\tc\n", 0L, list(c("a", "b", "c"))),
    list("x y # z\n", utf8ToInt("#"), list(c("x", "y"))),
    list("\nq\n", 0L, list(character(), "q")),
    list("a b\nc", 0L, list(c("a", "b"), "c")),
    list(paste0("ab ", strrep("g", 300), " cd\n"), 0L, list(c("ab", strrep("g", 300), "cd"))),
    list(paste0(paste0("f", 1:25, collapse = " "), "\n"), 0L, list(paste0("f", 1:25))))
  for (case in cases)
    expect_identical(read_lines(case[[1]], case[[2]]), case[[3]], info = case[[1]])
  expect_true(.shim("shim_readline_release", .k("readline")))
  expect_identical(read_lines("again\n"), list("again"))
})

test_that("strdup2 copies a string and maps null to null", {
  skip_if_no_shim()
  expect_identical(.shim("shim_strdup2", .k("strdup2"), "abc"), "abc")
  expect_null(.shim("shim_strdup2", .k("strdup2"), NULL))
})

scan <- function(fun, text) {
  path <- .temp_file(text)
  on.exit(unlink(path))
  if (fun == "fileLength") .shim("shim_scan4", .k(fun), path) else .shim("shim_scan2", .k(fun), path)
}

test_that("the scanners count lines, lengths and groups", {
  skip_if_no_shim()
  expect_identical(scan("FileLength", "p1 0120\np2 0121\n"), c(2L, 5L))
  expect_identical(scan("FileLength", "p1 0120\np2\np3 0121\n"), c(2L, 5L))  # short line skipped
  expect_identical(scan("SNPLength", "a b c\nd e f\n"), c(2L, 3L))
  expect_identical(scan("SNPLength", "a b c\nd e\n"), c(2L, 2L))
  expect_identical(scan("fileLength", "f1 a 0101\nf1 b 0110\nf2 c 0011\n"), list(3L, 2L, 5L, "f1"))
  expect_identical(scan("fileLength", "f1 a 01\nf2 b 01\nf1 c 01\n")[[2]], 3L)
  expect_identical(.shim("shim_scan2", .k("FileLength"), file.path(tempdir(), "no-such-file")),
                   c(0L, -1L))
})
