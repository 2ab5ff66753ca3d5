# Powersets and pattern growth, each against a plain R way of getting the
# same result, in the same run.  Prints the best of three wall times, whether
# the results agree, and a checksum of the library's result.
library(korvessa)

.best_of <- function(f, reps = 3L) {
  best <- Inf
  for (i in seq_len(reps)) {
    gc(FALSE)
    t <- system.time(res <- f())[["elapsed"]]
    best <- min(best, t)
  }
  list(time = best, value = res)
}

# Powerset of 20 elements.  Plain R: subsets in increasing subset number by
# doubling (the subsets without element e, then e alone, then each of them
# with e appended).
powerset_doubling <- function(x) {
  ps <- list()
  for (e in x) ps <- c(ps, list(e), lapply(ps, function(s) c(s, e)))
  ps
}
x <- 1:20
lib <- .best_of(function() powerset_list(x))
plain <- .best_of(function() powerset_doubling(x))
cat(sprintf("powerset of %d elements (%d subsets): korvessa %.3f s, plain R %.3f s, same %s, checksum %.0f\n",
            length(x), length(lib$value), lib$time, plain$time,
            identical(lib$value, plain$value), sum(as.numeric(unlist(lib$value)))))

# Growing 2000 rows of 3 distinct labels by 200 candidate labels.  With no
# label repeated inside a row every kept set has 4 labels, so "an earlier row
# has all its labels among the new row's" is "an earlier row is the same
# set", and plain R can drop duplicates by a key of the sorted row.
grow_plain <- function(m, cand) {
  nr <- nrow(m)
  i <- rep(seq_len(nr), each = length(cand))
  v <- rep(cand, times = nr)
  keep <- rowSums(m[i, , drop = FALSE] == v) == 0
  rows <- cbind(m[i, , drop = FALSE], v)[keep, , drop = FALSE]
  w <- ncol(rows)
  o <- order(rep(seq_len(nrow(rows)), times = w), as.vector(rows))
  sorted <- matrix(as.vector(rows)[o], ncol = w, byrow = TRUE)
  key <- do.call(paste, c(as.data.frame(sorted), sep = ","))
  sorted[!duplicated(key), , drop = FALSE]
}
set.seed(6)
m <- t(replicate(2000, sample(300L, 3)))
cand <- sample(300L, 200)
lib <- .best_of(function() grow_patterns(m, cand))
plain <- .best_of(function() grow_plain(m, cand))
cat(sprintf("pattern growth %d x %d by %d candidates (%d rows kept): korvessa %.3f s, plain R %.3f s, same %s, checksum %.0f\n",
            nrow(m), ncol(m), length(cand), nrow(lib$value), lib$time, plain$time,
            identical(lib$value, plain$value),
            sum(as.numeric(lib$value) * seq_along(lib$value)) %% 1e9))

# The duplicate search must not cost the square of the rows kept: time per
# kept row stays flat as the source grows.
for (rows in c(500L, 2000L, 8000L)) {
  ms <- t(replicate(rows, sample(1000L, 3)))
  r <- .best_of(function() grow_patterns(ms, cand), reps = 1L)
  cat(sprintf("  growth of %5d rows: %7d rows kept in %.3f s (%.0f ns per kept row)\n",
              rows, nrow(r$value), r$time, 1e9 * r$time / nrow(r$value)))
}
