# Powersets and pattern matrices.

.check_set_elements <- function(x, arg = "x") {
  if (is.factor(x)) x <- as.character(x)
  if (length(x) && !(is.integer(x) || is.double(x) || is.character(x)) || !is.null(dim(x)))
    .stop_input(sprintf("'%s' must be an integer, double or character vector", arg), call. = FALSE)
  if (length(x) > 30L)
    .stop_input(sprintf("'%s' has %d elements; at most 30 are supported (2^n subsets)", arg,
                 length(x)), call. = FALSE)
  x
}

#' All non-empty subsets of a vector
#'
#' Subset m (1 .. 2^n - 1) holds the elements of `x` at the positions of the
#' set bits of m, in position order; the list is in increasing m, so for
#' x = c(a, b, c): a, b, (a, b), c, (a, c), (b, c), (a, b, c).
#' @param x an integer, double or character vector of at most 30 elements.
#' @return a list of 2^n - 1 vectors of the type of `x`.
#' @examples
#' powerset_list(c("rs1", "rs2", "rs3"))
#' @export
powerset_list <- function(x) {
  x <- .check_set_elements(x)
  .Call(C_powerset, x)
}

#' Write every subset of a vector as a line of a text file
#'
#' The file has 2^n lines; the first (the empty set) is empty, and every
#' element is followed by one blank (doubles with six decimals).
#' @param x an integer, double or character vector of at most 30 elements.
#' @param file path of the file, created or emptied.
#' @param return_list also return the list of `powerset_list(x)`.
#' @return the list when `return_list`, else invisible NULL.
#' @examples
#' f <- tempfile()
#' write_powerset(1:3, f)
#' readLines(f)
#' @export
write_powerset <- function(x, file, return_list = FALSE) {
  x <- .check_set_elements(x)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    .stop_input("'file' must be one file path", call. = FALSE)
  return_list <- .check_flag(return_list, "return_list")
  file <- path.expand(file)
  if (return_list) {
    .Call(C_powerset_file, x, file)
  } else {
    invisible(.Call(C_powerset_only_file, x, file))
  }
}

.as_label_matrix <- function(m, arg = "m") {
  if (is.data.frame(m)) m <- as.matrix(m)
  if (!is.matrix(m)) m <- matrix(m, ncol = 1L)
  if (!is.numeric(m) && !is.logical(m))
    .stop_input(sprintf("'%s' must be an integer matrix of labels", arg), call. = FALSE)
  .check_labels(m, arg)
  storage.mode(m) <- "integer"
  m
}

.check_labels <- function(v, arg) {
  if (!is.numeric(v) && !(is.logical(v) && length(v) && all(is.na(v))) && length(v))
    .stop_input(sprintf("'%s' must hold integer labels", arg), call. = FALSE)
  if (anyNA(v))
    .stop_input(sprintf("'%s' element %d is NA; labels must be whole numbers", arg, which(is.na(v))[1]),
         call. = FALSE)
  bad <- which(v != round(v) | abs(v) > .Machine$integer.max)
  if (length(bad))
    .stop_input(sprintf("'%s' element %d (%s) is not an integer label", arg, bad[1],
                 format(v[bad[1]])), call. = FALSE)
  invisible(v)
}

#' Grow sets of labels by one candidate
#'
#' Each row of `m` is a set of labels.  For each row in order, and each
#' candidate not in that row in candidate order, the row plus the candidate
#' is kept (sorted ascending) unless a row kept earlier has all its labels
#' among the new row's labels.
#' @param m an integer matrix (a vector is one column).
#' @param candidates integer labels.
#' @return an integer matrix with ncol(m) + 1 columns: the rows kept, in the
#'   order they arose.
#' @examples
#' grow_patterns(matrix(1:3, ncol = 1), 1:4)
#' @export
grow_patterns <- function(m, candidates) {
  m <- .as_label_matrix(m)
  .check_labels(candidates, "candidates")
  candidates <- as.integer(candidates)
  room <- as.double(nrow(m)) * length(candidates)
  if (room > .Machine$integer.max)
    .stop_input("nrow(m) x length(candidates) is more than 2^31 - 1 rows", call. = FALSE)
  dst <- matrix(0L, room, ncol(m) + 1L)
  res <- .C(C_create_pattern_matrix, m, dim(m), candidates, length(candidates),
            dst = dst, dim(dst), count = 0L)
  res$dst[seq_len(res$count), , drop = FALSE]
}

#' Does a leading row of a matrix have all its entries among some labels?
#' @param m an integer matrix.
#' @param pattern integer labels, as many as `m` has columns.
#' @param rows how many leading rows of `m` to test.
#' @return TRUE or FALSE.
#' @examples
#' m <- rbind(c(1L, 2L), c(2L, 5L))
#' pattern_exists(m, c(5L, 2L))
#' @export
pattern_exists <- function(m, pattern, rows = nrow(m)) {
  m <- .as_label_matrix(m)
  .check_labels(pattern, "pattern")
  if (length(pattern) != ncol(m))
    .stop_input(sprintf("'pattern' has %d labels but 'm' has %d columns", length(pattern), ncol(m)),
         call. = FALSE)
  rows <- .check_count(rows, "rows", min = 0L, max = nrow(m))
  res <- .C(C_exist_pattern, m, dim(m), as.integer(pattern), length(pattern),
            found = 0, as.integer(rows))
  res$found == 1
}

#' Print an integer matrix on the console, one row per line
#' @param m an integer matrix.
#' @return `m`, invisibly.
#' @examples
#' print_patterns(rbind(1:3, 4:6))
#' @export
print_patterns <- function(m) {
  m <- .as_label_matrix(m)
  .C(C_print_array, m, nrow(m), ncol(m))
  invisible(m)
}
