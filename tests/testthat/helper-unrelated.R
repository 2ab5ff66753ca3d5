# Runs the raw entry with outputs sized by the R wrapper; returns the lines.
unrelated_lines <- function(gtype, mode = 2L, lim = 0.1) {
  r <- .unrelated_raw(gtype, lim = lim, mode = mode)
  list(haplotypes = r$haplotypes, bestpairs = r$bestpairs, probs = r$probs, loglik = r$loglik)
}

# The raw .C call with explicitly given output vectors.
unrelated_c <- function(gtype, mode = 2L, lim = 0.1, haplotypes, bestpairs, probs,
                        nrow = length(gtype)) {
  .C("itegeppQMZ", as.integer(mode), as.double(lim), gtype, 0L, as.integer(nrow),
     likelihood = double(1), haplotypes = haplotypes, bestpairs = bestpairs, probs = probs,
     PACKAGE = "korvessa")
}

blanks <- function(n, times = 1) rep(strrep(" ", n), times)
