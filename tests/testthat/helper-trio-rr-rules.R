# Plain readings of the rules that trio_rr()'s engine applies between the
# model without effects and the fit, for checking it on random inputs.

# The categories from frequencies p of haplotypes with 1/2 strings `hap`:
# those at or above min_freq (and above 0), most frequent first, ties by
# string; the rest pooled, a category of its own when the pool reaches
# min_freq, else in the base's.  `named`: the haplotypes (from 1) that a
# named reference matches, or NULL; the base is the first category among
# them (NA when none is).
rr_plain_categories <- function(p, hap, min_freq, named = NULL) {
  ord <- order(-p, hap, method = "radix")
  common <- ord[p[ord] >= min_freq & p[ord] > 0]
  none <- !length(common)
  if (none) common <- ord[1]
  pool <- setdiff(seq_along(p), common)
  own <- length(pool) > 0L && sum(p[pool]) >= min_freq && sum(p[pool]) > 0
  base <- if (is.null(named)) 1L else which(common %in% named)[1]
  hap_cat <- integer(length(p))
  hap_cat[common] <- seq_along(common) - 1L
  if (own) hap_cat[pool] <- length(common) else if (length(pool) && !is.na(base))
    hap_cat[pool] <- base - 1L
  list(common = common - 1L, hap_cat = hap_cat, base = base, pool_own = own, none_common = none)
}

# The design of a model over K categories with base `base`, written cell
# by cell: a genotype of categories (i, j) has b[i] + b[j] when i != j and
# d[i] when i == j (with the parent of origin bm[i] + bf[j]); the base's b
# is 0; every d is free except with two categories, where the base's d is
# 0 too; the multiplicative model has d = 2 b and no d terms.
rr_plain_design <- function(K, base, child, maternal, poo, mult) {
  cells <- expand.grid(r = seq_len(K), c = seq_len(K))
  free <- setdiff(seq_len(K), base)
  doubles <- if (K >= 3L) seq_len(K) else free
  cols <- list(c = list(), m = list())
  terms <- data.frame(effect = character(), category = integer(), side = character())
  add <- function(side, effect, js, value) {
    for (j in js) {
      cols[[side]][[length(cols[[side]]) + 1L]] <<- mapply(value, cells$r, cells$c, j)
      terms[nrow(terms) + 1L, ] <<- list(effect, j, side)
    }
  }
  single <- function(r, c, j) { n <- (r == j) + (c == j); if (n == 2 && !mult) 0 else as.numeric(n) }
  hom <- function(r, c, j) as.numeric(r == j && c == j)
  if (child) {
    if (!poo) add("c", "child_single", free, single) else {
      add("c", "child_maternal_origin", free, function(r, c, j) as.numeric(r == j && (mult || c != j)))
      add("c", "child_paternal_origin", free, function(r, c, j) as.numeric(c == j && (mult || r != j)))
    }
    if (!mult) add("c", "child_double", doubles, hom)
  }
  if (maternal) {
    add("m", "maternal_single", free, single)
    if (!mult) add("m", "maternal_double", doubles, hom)
  }
  mk <- function(l) if (length(l)) matrix(unlist(l), K * K) else matrix(0, K * K, 0)
  list(Xc = mk(cols$c), Xm = mk(cols$m), terms = terms)
}
