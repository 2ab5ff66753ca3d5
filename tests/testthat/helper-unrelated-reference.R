# A direct, unoptimised reading of the unrelated-sample estimator, step by
# step as its rules are written: linear searches, the k1 <= k2 double loop
# with a character walk per pair, the selection-sort ranking, an E-step that
# clears and scans every haplotype per genotype, and the full ng x R table of
# pair probabilities.  Every sum is formed one term at a time in the order
# the rule gives (R's sum() accumulates in long double, so it is not used).
# Haplotype indices are 1-based here.

# 0.0 / 0.0 at run time: x86 gives the NaN with its sign bit set, which the C
# library prints as "-nan"; other processors give it unsigned.
ref_nan86 <- if (R.version$arch %in% c("x86_64", "i386", "i686")) "    -nan" else "     nan"
ref_fmt86 <- function(x) if (is.nan(x)) ref_nan86 else sprintf("%8.6f", x)

ref_pattern <- function(code, L) {
  if (L == 0) return("")
  paste(ifelse(bitwAnd(as.integer(code), as.integer(2^(seq_len(L) - 1))) != 0, "2", "1"),
        collapse = "")
}

# The character walk of the compatibility test, over a vector of second codes.
ref_compatible <- function(genotype, h1, h2) {
  ok <- rep(TRUE, length(h2))
  cs <- strsplit(genotype, "")[[1]]
  for (i in seq_along(cs)) {
    b <- as.integer(2^(i - 1))
    b1 <- bitwAnd(as.integer(h1), b) != 0
    b2 <- bitwAnd(as.integer(h2), b) != 0
    ok <- ok & switch(cs[i], "2" = b1 & b2, "3" = b1 != b2, "1" = !b1 & !b2, TRUE)
  }
  ok
}

ref_itegepp <- function(gtype, mode = 2L, lim = 0.1) {
  L <- nchar(gtype[1])
  np <- length(gtype)
  nall <- 2 * np
  # distinct genotypes in order of first appearance
  geno <- character(0); mg <- integer(0); merke <- integer(0); nulmer <- integer(0)
  ge <- integer(np)
  for (i in seq_len(np)) {
    s <- substr(gtype[i], 1, L)
    g <- match(s, geno)
    if (is.na(g)) {
      cs <- strsplit(s, "")[[1]]
      geno <- c(geno, s); mg <- c(mg, 1L)
      merke <- c(merke, sum(cs == "3")); nulmer <- c(nulmer, sum(cs == "0"))
      g <- length(geno)
    } else {
      mg[g] <- mg[g] + 1L
    }
    ge[i] <- g
  }
  ng <- length(geno)

  # genotype weights, insertion sort by decreasing weight
  wt <- numeric(ng); gid <- seq_len(ng)
  for (g in seq_len(ng)) wt[g] <- (mg[g] / 2^merke[g]) / 4^nulmer[g]
  if (ng > 1) for (i in 2:ng) {
    j <- i
    while (j > 1 && wt[j] > wt[j - 1]) {
      t <- wt[j]; wt[j] <- wt[j - 1]; wt[j - 1] <- t
      t <- gid[j]; gid[j] <- gid[j - 1]; gid[j - 1] <- t
      j <- j - 1
    }
  }
  common_ct <- sum(wt >= 0.001)

  hc <- integer(0); hap <- numeric(0)
  first <- vector("list", ng); second <- vector("list", ng)
  for (g in seq_len(ng)) { first[[g]] <- integer(0); second[[g]] <- integer(0) }
  fill <- function(code) {
    k <- match(code, hc)
    if (is.na(k)) { hc <<- c(hc, code); hap <<- c(hap, 0); k <- length(hc) }
    k
  }
  walk <- function(g, depth, h1, h2) {
    if (depth == L) {
      w <- (mg[g] / 2^merke[g]) / nall
      if (nulmer[g] != 0) w <- w * (1 / 4^nulmer[g])
      i1 <- fill(h1); first[[g]] <<- c(first[[g]], i1); hap[i1] <<- hap[i1] + w
      i2 <- fill(h2); second[[g]] <<- c(second[[g]], i2); hap[i2] <<- hap[i2] + w
      return(invisible())
    }
    ch <- substr(geno[g], depth + 1, depth + 1)
    b <- 2^depth
    if (ch %in% c("0", "1")) walk(g, depth + 1, h1, h2)
    if (ch %in% c("0", "2")) walk(g, depth + 1, h1 + b, h2 + b)
    if (ch %in% c("0", "3")) { walk(g, depth + 1, h1, h2 + b); walk(g, depth + 1, h1 + b, h2) }
  }
  for (t in seq_len(common_ct)) walk(gid[t], 0, 0, 0)
  nh <- length(hc)
  rare <- if (common_ct < ng) gid[(common_ct + 1):ng] else integer(0)
  for (g in rare) {
    f <- list(); s <- list()
    for (k1 in seq_len(nh)) {
      k2s <- k1:nh
      for (k2 in k2s[ref_compatible(geno[g], hc[k1], hc[k2s])]) {
        f[[length(f) + 1]] <- if (k1 != k2) c(k1, k2) else k1
        s[[length(s) + 1]] <- if (k1 != k2) c(k2, k1) else k2
      }
    }
    first[[g]] <- as.integer(unlist(f)); second[[g]] <- as.integer(unlist(s))
  }
  for (g in rare) {
    n <- length(first[[g]])
    if (n == 0) next
    w <- mg[g] / n / nall
    for (q in seq_len(n)) {
      hap[first[[g]][q]] <- hap[first[[g]][q]] + w
      hap[second[[g]][q]] <- hap[second[[g]][q]] + w
    }
  }

  # ranking under the seed masses
  mstate <- integer(ng)
  for (g in seq_len(ng)) {
    f <- first[[g]]; s <- second[[g]]; n <- length(f)
    if (n == 0) next
    i <- 1
    while (i <= n) {
      best <- i; bv <- hap[f[i]] * hap[s[i]]
      if (i < n) for (q in (i + 1):n) {
        v <- hap[f[q]] * hap[s[q]]
        if (v > bv) { best <- q; bv <- v }
      }
      if (i == 1) a <- bv else if ((a - bv) / a > 1e-6) break
      t <- f[i]; f[i] <- f[best]; f[best] <- t
      t <- s[i]; s[i] <- s[best]; s[best] <- t
      mstate[g] <- mstate[g] + 1L
      i <- i + 1
    }
    first[[g]] <- f; second[[g]] <- s
  }
  # start frequencies
  hapnew <- numeric(nh)
  for (g in seq_len(ng)) {
    P <- mstate[g]
    if (P == 0) next
    for (q in seq_len(P)) {
      if (length(first[[g]]) <= 1) {
        hapnew[first[[g]][q]] <- hapnew[first[[g]][q]] + 2 * mg[g] / P
      } else {
        hapnew[first[[g]][q]] <- hapnew[first[[g]][q]] + mg[g] / P
        hapnew[second[[g]][q]] <- hapnew[second[[g]][q]] + mg[g] / P
      }
    }
  }
  z <- sum(hapnew == 0)
  for (k in seq_len(nh)) if (hapnew[k] != 0) hapnew[k] <- hapnew[k] / nall
  for (k in seq_len(nh)) hapnew[k] <- if (hapnew[k] == 0) 0.0001 / z else hapnew[k] * 0.9999

  # EM
  repeat {
    # elementwise steps are vectorised: each entry sees the same operations
    changed <- any(abs(hap - hapnew) > 1e-5)
    hap <- hapnew
    hapnew <- numeric(nh)
    loglik <- 0
    for (g in seq_len(ng)) {
      haptmp <- numeric(nh)
      p <- 0
      f <- first[[g]]; s <- second[[g]]
      for (q in seq_along(f)) {
        cc <- hap[f[q]] * hap[s[q]]
        p <- p + cc
        if (f[q] == s[q]) {
          haptmp[f[q]] <- haptmp[f[q]] + 2 * cc
        } else {
          haptmp[f[q]] <- haptmp[f[q]] + cc
          haptmp[s[q]] <- haptmp[s[q]] + cc
        }
      }
      if (nh > 0 && p > 0) hapnew <- hapnew + mg[g] * haptmp / p
      loglik <- loglik + if (p > 0) mg[g] * log(p) else 10000
    }
    hapnew <- hapnew / nall
    if (!changed) break
  }

  # report
  sel <- integer(0); hap_lines <- character(0)
  for (k in seq_len(nh)) if (hapnew[k] >= lim) {
    if (mode %in% c(0L, 1L) && length(sel) == 1500)
      stop("Error in itegeppQMZ: Too much estimated haplotypes. Increase option lim.")
    sel <- c(sel, k)
    hap_lines <- c(hap_lines, paste0(ref_pattern(hc[k], L), sprintf("%9.6f%s", hapnew[k], "")))
  }
  c_ct <- length(sel)
  text <- character(ng)
  for (g in seq_len(ng)) {
    slot <- rep(-1L, 10); mx <- 0; sc <- 0; cnt <- 1
    f <- first[[g]]; s <- second[[g]]
    for (q in seq_along(f)) {
      U <- hapnew[f[q]] * hapnew[s[q]]
      if (f[q] != s[q]) U <- U * 2
      if (!(U > sc)) next
      if (U > mx) {
        sc <- mx; mx <- U; slot <- rep(-1L, 10); slot[1] <- q; cnt <- 1
      } else if (U == mx) {
        if (cnt == 9) {
          sc <- U
        } else if (!any(f[q] == s[slot[seq_len(cnt)]])) {
          slot[cnt + 1] <- q; cnt <- cnt + 1
        }
      } else {
        sc <- U
      }
    }
    t <- sprintf("%s >> %s", geno[g], "")
    for (k in seq_len(10)) {
      if (slot[k] == -1L) break
      if (k > 1) t <- paste0(t, "   ***", strrep(" ", L + 4))
      t <- paste0(t, ref_pattern(hc[f[slot[k]]], L), " <> ", ref_pattern(hc[s[slot[k]]], L),
                  sprintf("  P>> %9.7f D>> %9.7f", mx, mx - sc))
    }
    text[g] <- t
  }
  bestpairs <- vapply(seq_len(np), function(i) paste0(sprintf("%i ", i - 1L), text[ge[i]]), "")

  probs <- NULL
  pos <- match(seq_len(nh), sel)  # report position (1-based) or NA
  if (mode == 1L) {
    R <- (c_ct + 1) * (c_ct + 2) / 2
    htpp <- matrix(0L, c_ct + 1, c_ct + 1)
    col <- 0L
    for (i in 0:c_ct) for (j in i:c_ct) { htpp[i + 1, j + 1] <- col; col <- col + 1L }
    pgen <- matrix(0, ng, R)
    for (g in seq_len(ng)) {
      total <- 0
      f <- first[[g]]; s <- second[[g]]
      for (q in seq_along(f)) {
        p <- hapnew[f[q]] * hapnew[s[q]]
        ra <- pos[f[q]]; rb <- pos[s[q]]
        k <- if (!is.na(ra) && !is.na(rb)) htpp[min(ra, rb), max(ra, rb)] + 1 else R
        pgen[g, k] <- pgen[g, k] + p
        total <- total + p
      }
      for (k in seq_len(R)) pgen[g, k] <- pgen[g, k] / total
    }
    # a person's line depends only on the genotype
    line <- character(ng)
    for (g in seq_len(ng)) {
      out <- character(c_ct * (c_ct + 1) / 2); k <- 0
      for (i1 in seq_len(c_ct)) for (i2 in i1:c_ct) {
        k <- k + 1
        out[k] <- paste0(ref_fmt86(pgen[g, htpp[i1, i2] + 1]), " ")
      }
      line[g] <- paste0(paste(out, collapse = ""), ref_fmt86(pgen[g, R]))
    }
    probs <- line[ge]
  } else if (mode == 0L) {
    line <- character(ng)
    for (g in seq_len(ng)) {
      f <- first[[g]]; s <- second[[g]]
      out <- character(c_ct); vals <- numeric(c_ct)
      for (l in seq_len(c_ct)) {
        X <- sel[l]; total <- 0; dose <- 0
        for (q in seq_along(f)) {
          total <- total + 2 * hapnew[f[q]] * hapnew[s[q]]
          dose <- dose + hapnew[f[q]] * hapnew[s[q]] * ((f[q] == X) + (s[q] == X))
        }
        vals[l] <- 2 * dose / total
        out[l] <- paste0(ref_fmt86(vals[l]), " ")
      }
      acc <- 0
      for (v in vals) acc <- acc + v
      line[g] <- paste0(paste(out, collapse = ""), ref_fmt86(2 - acc))
    }
    probs <- line[ge]
  }
  list(haplotypes = hap_lines, bestpairs = bestpairs, probs = probs, loglik = loglik)
}
