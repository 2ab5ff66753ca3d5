# Powersets and pattern matrices.

#' All non-empty subsets of a vector.
#'
#' Subset m (1 .. 2^n - 1) holds the elements of `x` at the positions of the
#' set bits of m, in position order; the list is in increasing m, so for
#' x = c(a, b, c): a, b, (a, b), c, (a, c), (b, c), (a, b, c).
#' @param x an integer, double or character vector of at most 30 elements.
#' @return a list of 2^n - 1 vectors of the type of `x`.
powerset_list <- function(x) {
  .Call("powerset", x, PACKAGE = "korvessa")
}

#' Write every subset of a vector as a line of a text file.
#'
#' The file has 2^n lines; the first (the empty set) is empty, and every
#' element is followed by one blank (doubles with six decimals).
#' @param x an integer, double or character vector of at most 30 elements.
#' @param file path of the file, created or emptied.
#' @param return_list also return the list of `powerset_list(x)`.
#' @return the list when `return_list`, else invisible NULL.
write_powerset <- function(x, file, return_list = FALSE) {
  stopifnot(is.character(file), length(file) == 1L, !is.na(file))
  file <- path.expand(file)
  if (return_list) {
    .Call("powerset_file", x, file, PACKAGE = "korvessa")
  } else {
    invisible(.Call("powerset_only_file", x, file, PACKAGE = "korvessa"))
  }
}

.as_label_matrix <- function(m) {
  if (!is.matrix(m)) m <- matrix(m, ncol = 1L)
  storage.mode(m) <- "integer"
  m
}

#' Grow sets of labels by one candidate.
#'
#' Each row of `m` is a set of labels.  For each row in order, and each
#' candidate not in that row in candidate order, the row plus the candidate
#' is kept (sorted ascending) unless a row kept earlier has all its labels
#' among the new row's labels.
#' @param m an integer matrix (a vector is one column).
#' @param candidates integer labels.
#' @return an integer matrix with ncol(m) + 1 columns: the rows kept, in the
#'   order they arose.
grow_patterns <- function(m, candidates) {
  m <- .as_label_matrix(m)
  candidates <- as.integer(candidates)
  room <- nrow(m) * length(candidates)
  if (room > .Machine$integer.max) stop("grow_patterns: nrow(m) x length(candidates) is too large")
  dst <- matrix(0L, room, ncol(m) + 1L)
  res <- .C("create_pattern_matrix", m, dim(m), candidates, length(candidates),
            dst = dst, dim(dst), count = 0L, PACKAGE = "korvessa")
  res$dst[seq_len(res$count), , drop = FALSE]
}

#' Does a leading row of a matrix have all its entries among some labels?
#' @param m an integer matrix.
#' @param pattern integer labels, as many as `m` has columns.
#' @param rows how many leading rows of `m` to test.
#' @return TRUE or FALSE.
pattern_exists <- function(m, pattern, rows = nrow(m)) {
  m <- .as_label_matrix(m)
  res <- .C("exist_pattern", m, dim(m), as.integer(pattern), length(pattern),
            found = 0, as.integer(rows), PACKAGE = "korvessa")
  res$found == 1
}

#' Print an integer matrix on the console, one row per line.
#' @param m an integer matrix.
#' @return `m`, invisibly.
print_patterns <- function(m) {
  m <- .as_label_matrix(m)
  .C("print_array", m, nrow(m), ncol(m), PACKAGE = "korvessa")
  invisible(m)
}
