# The .C entry itegeppQMZ called from R with outputs sized for the lines it
# writes, and those lines parsed into R values: for the tests of the entry's
# text (hap_em() reads numbers from kv_unrelated_classic instead).  The
# benchmarks source this file too.

# The entry's lines parsed into R values.
hap_em_unrelated <- function(gtype, lim = 0.01, mode = 2) {
  raw <- .unrelated_raw(gtype, lim = lim, mode = mode)
  lines <- raw$haplotypes
  L <- raw$snp_ct
  hap <- data.frame(haplotype = substr(lines, 1, L),
                    frequency = as.numeric(substring(lines, L + 1)),
                    stringsAsFactors = FALSE)
  probs <- NULL
  if (raw$mode %in% c(0L, 1L)) {
    vals <- strsplit(trimws(raw$probs), " +")
    probs <- matrix(suppressWarnings(as.numeric(unlist(vals))), nrow = length(vals), byrow = TRUE)
    h <- hap$haplotype
    if (raw$mode == 1L) {
      idx <- which(upper.tri(diag(length(h)), diag = TRUE), arr.ind = TRUE)
      idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]
      colnames(probs) <- c(paste(h[idx[, 1]], h[idx[, 2]], sep = "/"), "other")
    } else {
      colnames(probs) <- c(h, "other")
    }
  }
  list(haplotypes = hap, bestpairs = raw$bestpairs, probs = probs, loglik = raw$loglik)
}

# Calls the entry with output vectors sized for the lines it writes and
# returns the lines written.  A caller of the raw entry sizes each output
# element as a string of blanks at least as long as its line:
#   haplotypes: one element per haplotype that can be reported, L + 9 each;
#   bestpairs:  one per person, digits(person - 1) + L + 5 + 2L + 33 + 8 * (3L + 43);
#   probs:      one per person, mode 1: 9 * (c (c + 1) / 2 + 1) - 1 + 1,
#               mode 0: 9 * (c + 1) - 1 + 1 (the last +1 for a minus sign).
.unrelated_raw <- function(gtype, lim = 0.01, mode = 2) {
  if (is.factor(gtype)) gtype <- as.character(gtype)
  if (!is.character(gtype) || length(gtype) < 1L)
    .stop_input("'gtype' must be a character vector with at least one genotype string")
  if (anyNA(gtype)) .stop_input("'gtype' must not contain NA")
  mode <- as.integer(mode)[1L]
  lim <- as.double(lim)[1L]
  if (is.na(mode)) .stop_input("'mode' must be a whole number")
  np <- length(gtype)
  L <- min(nchar(gtype[1L], type = "bytes"), 16L)
  capped <- mode %in% c(0L, 1L)
  max_hap <- 2^L
  if (!is.na(lim) && lim > 0) max_hap <- min(max_hap, floor((1 + 1e-9) / lim) + 1)
  if (capped) max_hap <- min(max_hap, 1500)
  if (is.na(lim)) max_hap <- 1
  max_hap <- max(1L, as.integer(max_hap))

  probs_room <- function(c) {
    if (mode == 1L) 9 * (c * (c + 1) / 2 + 1) else 9 * (c + 1) + 1
  }
  c_probs <- max_hap
  if (mode == 1L && np * probs_room(max_hap) > 2^26) {
    # a loose bound would need too much room: learn c from a run without probs
    c_probs <- length(.unrelated_raw(gtype, lim = lim, mode = 2L)$haplotypes)
    # beyond the cap the call stops before it looks at probs
    if (c_probs > 1500) c_probs <- 0
  }
  digits <- nchar(as.character(max(np - 1L, 0L)))
  bp_room <- digits + L + 5 + 2 * L + 33 + 8 * (3 * L + 43)
  probs_out <- if (capped) rep(strrep(" ", probs_room(c_probs)), np) else ""
  res <- .C(C_itegeppQMZ, mode, lim, gtype, 0L, np, likelihood = double(1),
            haplotypes = rep(strrep(" ", L + 9), max_hap),
            bestpairs = rep(strrep(" ", bp_room), np),
            probs = probs_out)
  written <- grepl("[^ ]", res$haplotypes)
  list(snp_ct = L, mode = mode,
       haplotypes = res$haplotypes[seq_len(sum(written))],
       bestpairs = res$bestpairs[seq_len(np)],
       probs = if (capped) res$probs else NULL,
       loglik = res$likelihood)
}
