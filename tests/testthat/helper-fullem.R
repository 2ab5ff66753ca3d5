# Helpers for the full estimator: genotype strings to the code matrix, the
# entries, and a plain EM over all 2^L haplotypes written directly from the
# model (ordered pairs, p_a p_b each, a missing call admitting both alleles).

fe_codes <- function(g) {
  m <- do.call(rbind, lapply(strsplit(g, ""), as.integer))
  storage.mode(m) <- "integer"
  m
}

fe_fit <- function(g, min_freq = 0, n_starts = 1L, per_person = 0L, seed = 1, tol = 1e-9,
                   max_iter = 100000L) {
  m <- if (is.matrix(g)) g else fe_codes(g)
  .Call("kv_hap_em_full", m, min_freq, n_starts, tol, max_iter, seed, per_person, 1L,
        PACKAGE = "korvessa")
}

# Allele string of code 0 .. 2^L - 1 (bit i = SNP i + 1, set = allele 2).
fe_string <- function(code, L) {
  vapply(code, function(x) paste(ifelse(bitwAnd(x, 2^(0:(L - 1))) != 0, "2", "1"), collapse = ""),
         "")
}

# Ordered compatible pairs (1-based codes + 1) of every distinct genotype.
fe_plain_model <- function(g) {
  L <- nchar(g[1]); K <- 2^L
  allele2 <- sapply(0:(L - 1), function(s) bitwAnd(0:(K - 1), 2^s) != 0)
  if (K == 2) allele2 <- matrix(allele2, ncol = 1)
  u <- unique(g)
  pairs <- lapply(u, function(s) {
    ch <- strsplit(s, "")[[1]]
    ok <- matrix(TRUE, K, K)
    for (j in seq_len(L)) {
      a <- allele2[, j]
      ok <- ok & switch(ch[j], "0" = TRUE, "1" = outer(!a, !a, "&"), "2" = outer(a, a, "&"),
                        "3" = outer(a, a, "!="))
    }
    which(ok, arr.ind = TRUE)
  })
  list(L = L, K = K, u = u, count = as.numeric(table(factor(g, levels = u))), pairs = pairs,
       n = length(g))
}

fe_plain_loglik <- function(M, p) {
  sum(vapply(seq_along(M$u), function(k) {
    pr <- M$pairs[[k]]
    M$count[k] * log(sum(p[pr[, 1]] * p[pr[, 2]]))
  }, 0))
}

# Plain EM from p (over all 2^L codes) until the log-likelihood moves by
# less than 1e-12 relative: every ordered pair of every distinct genotype in
# one vector, the E-step's sums by genotype and by haplotype through rowsum().
fe_plain_em <- function(M, p, max_iter = 20000) {
  a <- unlist(lapply(M$pairs, function(x) x[, 1]))
  b <- unlist(lapply(M$pairs, function(x) x[, 2]))
  gid <- rep(seq_along(M$pairs), vapply(M$pairs, nrow, 0L))
  old <- -Inf
  for (it in seq_len(max_iter)) {
    w <- p[a] * p[b]
    tot <- as.vector(rowsum(w, gid, reorder = TRUE))
    ll <- sum(M$count * log(tot))
    w <- w * (M$count / tot)[gid]
    agg <- rowsum(c(w, w), c(a, b))
    p <- numeric(M$K)
    p[as.integer(rownames(agg))] <- agg / (2 * M$n)
    if (abs(ll - old) <= 1e-12 * abs(ll)) break
    old <- ll
  }
  list(p = p, loglik = fe_plain_loglik(M, p))
}

# Frequencies of a fit (haplotype strings) over all 2^L codes.
fe_on_codes <- function(hap, freq, L) {
  p <- numeric(2^L)
  p[match(hap, fe_string(0:(2^L - 1), L))] <- freq
  p
}

# Genotype strings of n people at L SNPs in weak linkage disequilibrium:
# each haplotype copies the previous SNP's allele with probability `copy`,
# else draws it at the SNP's allele frequency; calls go missing with
# probability `missing`.
fe_simulate <- function(n, L, copy = 0.4, missing = 0.03) {
  f <- stats::runif(L, 0.1, 0.5)
  hap <- function() {
    h <- matrix(0L, n, L)
    h[, 1] <- stats::rbinom(n, 1, f[1])
    if (L > 1) for (j in 2:L) {
      keep <- stats::runif(n) < copy
      h[, j] <- ifelse(keep, h[, j - 1], stats::rbinom(n, 1, f[j]))
    }
    h
  }
  h1 <- hap(); h2 <- hap()
  code <- ifelse(h1 != h2, 3L, ifelse(h1 == 1L, 2L, 1L))
  code[stats::runif(n * L) < missing] <- 0L
  apply(matrix(as.character(code), n, L), 1, paste, collapse = "")
}

# The plain exhaustive answer on a tiny panel: every assignment of one
# unordered pair to each distinct genotype (all its people), scored by the
# complete-data log-likelihood sum_h n_h ln n_h + (heterozygous pairs) ln 2;
# the `top` best assignments' frequencies n_h / 2N polished by fe_plain_em.
fe_exhaustive_phase <- function(g, top = 30) {
  M <- fe_plain_model(g)
  up <- lapply(M$pairs, function(p) p[p[, 1] <= p[, 2], , drop = FALSE])
  grid <- as.matrix(expand.grid(lapply(up, function(p) seq_len(nrow(p)))))
  copies <- function(z)
    unlist(lapply(seq_along(z), function(k) rep(up[[k]][z[k], ], M$count[k])))
  f <- apply(grid, 1, function(z) {
    nh <- tabulate(copies(z), M$K)
    nh <- nh[nh > 0]
    het <- vapply(seq_along(z), function(k) up[[k]][z[k], 1] != up[[k]][z[k], 2], TRUE)
    sum(nh * log(nh)) + sum(M$count * het) * log(2)
  })
  best <- order(f, decreasing = TRUE)[seq_len(min(top, length(f)))]
  max(vapply(best, function(r) {
    a <- copies(grid[r, ])
    fe_plain_em(M, tabulate(a, M$K) / length(a))$loglik
  }, 0))
}
