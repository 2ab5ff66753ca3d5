# Pattern matrices: growth by one candidate, the membership test, printing.

.grow_c <- function(src, cand, dst_rows = nrow(src) * length(cand), dst_cols = ncol(src) + 1L) {
  storage.mode(src) <- "integer"
  .C("create_pattern_matrix", src, dim(src), as.integer(cand), length(cand),
     dst = matrix(0L, dst_rows, dst_cols), c(as.integer(dst_rows), as.integer(dst_cols)),
     count = 0L, PACKAGE = "korvessa")[c("dst", "count")]
}

# The growth read directly: each new row is written at row r, tested against
# rows 1..r by membership, and kept sorted when no earlier row is absorbed.
.grow_direct <- function(src, cand, dst_rows = nrow(src) * length(cand)) {
  dst <- matrix(0L, dst_rows, ncol(src) + 1L)
  r <- 0L
  for (i in seq_len(nrow(src))) for (v in cand) {
    if (v %in% src[i, ]) next
    new <- c(src[i, ], v)
    dst[r + 1L, ] <- new
    absorbed <- r > 0 && any(vapply(seq_len(r), function(j) all(dst[j, ] %in% new), TRUE))
    if (!absorbed) {
      dst[r + 1L, ] <- sort(new)
      r <- r + 1L
    }
  }
  list(dst = dst, count = r)
}

test_that("growth gives the hand-checked rows", {
  cases <- list(
    list(src = matrix(1:2, 2), cand = 1:3, rows = rbind(c(1, 2), c(1, 3), c(2, 3))),
    list(src = matrix(1:2, 2), cand = c(3, 3, 3), rows = rbind(c(1, 3), c(2, 3))),
    list(src = rbind(c(1, 1), c(1, 3)), cand = 2, rows = rbind(c(1, 1, 2))),
    list(src = rbind(c(3, 1), c(2, 1)), cand = c(2, 3), rows = rbind(c(1, 2, 3))),
    list(src = rbind(c(1, 2), c(2, 1)), cand = 1:2, rows = matrix(integer(0), 0, 3)),
    list(src = matrix(integer(0), 3, 0), cand = c(5, 4, 5), rows = rbind(5, 4)),
    list(src = matrix(integer(0), 0, 2), cand = 1:3, rows = matrix(integer(0), 0, 3)),
    list(src = matrix(1:2, 2), cand = integer(0), rows = matrix(integer(0), 0, 2))
  )
  for (case in cases) {
    expected <- case$rows
    storage.mode(expected) <- "integer"
    expect_identical(grow_patterns(case$src, case$cand), expected, info = deparse(case$src))
  }
})

test_that("a rejected row after the last kept one stays in the first free row", {
  res <- .grow_c(matrix(1:2, 2), c(2, 1))
  expect_identical(res$count, 1L)
  expect_identical(res$dst[1:2, ], rbind(c(1L, 2L), c(2L, 1L)))
  # an exactly sized destination takes the rows; the rejected one is not stored
  exact <- .grow_c(matrix(1:2, 2), c(2, 1), dst_rows = 1)
  expect_identical(exact$dst, rbind(c(1L, 2L)))
})

test_that("growth matches the direct reading on random inputs", {
  set.seed(17)
  for (trial in 1:300) {
    k <- sample(0:5, 1)
    labels <- sample(2:9, 1)
    src <- matrix(sample(labels, sample(1:25, 1) * k, replace = TRUE), ncol = k)
    if (k == 0) src <- matrix(integer(0), sample(1:5, 1), 0)
    storage.mode(src) <- "integer"
    cand <- sample(labels + 1L, sample(0:10, 1), replace = TRUE)
    expect_identical(.grow_c(src, cand), .grow_direct(src, cand), info = paste("trial", trial))
  }
})

test_that("a destination without room stops the call", {
  src <- matrix(1:2, 2)
  expect_error(.grow_c(src, 1:3, dst_rows = 2),
               "Error in create_pattern_matrix: the destination has room for 2 rows, but 3 rows are produced",
               fixed = TRUE)
  expect_error(.grow_c(src, 1:3, dst_cols = 3),
               "Error in create_pattern_matrix: the destination has 3 columns; it needs 2", fixed = TRUE)
  expect_error(.grow_c(matrix(integer(0), 0, 1), 1:3, dst_cols = 1), "has 1 columns; it needs 2")
  wide <- .Machine$integer.max
  expect_error(.C("create_pattern_matrix", 1:4, c(2L, wide), 1:3, 3L, integer(3), c(1L, wide), 0L,
                  PACKAGE = "korvessa"), "it needs 2147483648 (the source's 2147483647 plus one)",
               fixed = TRUE)
  expect_error(.C("create_pattern_matrix", src, dim(src), 1:3, 3L, integer(0), c(-1L, 2L), 0L,
                  PACKAGE = "korvessa"), "negative size")
})

test_that("exist_pattern tests membership of leading rows", {
  m <- rbind(c(1L, 1L), c(1L, 3L), c(4L, 2L))
  cases <- list(
    list(pattern = c(1, 2), rows = 0, found = FALSE),
    list(pattern = c(1, 2), rows = 1, found = TRUE),
    list(pattern = c(3, 2), rows = 2, found = FALSE),
    list(pattern = c(3, 1), rows = 1, found = TRUE),
    list(pattern = c(2, 4), rows = 2, found = FALSE),
    list(pattern = c(2, 4), rows = 3, found = TRUE)
  )
  for (case in cases)
    expect_identical(pattern_exists(m, case$pattern, case$rows), case$found, info = deparse(case))
  raw_exist <- function(pattern, rows)
    .C("exist_pattern", m, dim(m), as.integer(pattern), length(pattern), found = 0,
       as.integer(rows), PACKAGE = "korvessa")
  expect_error(raw_exist(1:3, 3L),
               "\n Error in exist_pattern: dimension of source (nc=2) clashed with length of pattern (nlen=3) \n",
               fixed = TRUE)
  expect_error(raw_exist(1:2, 4L),
               "Error in exist_pattern: 4 rows to test, but the matrix has 3 rows.", fixed = TRUE)
  # the R function refuses both before the entry sees them
  expect_error(pattern_exists(m, 1:3), "'pattern' has 3 labels but 'm' has 2 columns")
  expect_error(pattern_exists(m, 1:2, rows = 4), "'rows' must be one whole number from 0 to 3")
  expect_error(grow_patterns(m, 1.5), "'candidates' element 1 \\(1.5\\)")
  expect_error(grow_patterns(matrix("a"), 1), "'m' must be an integer matrix")
  expect_error(powerset_list(1:31), "'x' has 31 elements")
  expect_error(write_powerset(1:3, NA_character_), "'file' must be one file path")
})

test_that("print_array prints an empty line, then one line per row", {
  out <- capture.output(.C("print_array", c(1L, 3L, 2L, 4L), 2L, 2L, PACKAGE = "korvessa"),
                        type = "output")
  expect_identical(out[1:3], c("", "1 2 ", "3 4 "))
  expect_identical(capture.output(print_patterns(matrix(c(5L, 6L), 1))), c("", "5 6 "))
})
