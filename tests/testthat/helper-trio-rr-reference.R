# A plain reading of the log-linear likelihood of case-parent triads, for
# checking trio_rr(): every complete configuration (mother's transmitted and
# kept, father's transmitted and kept haplotype) over all 2^L haplotypes,
# weighted by the four frequencies and the relative risks, kept for a family
# when each genotyped member's calls agree with it, divided by the sum over
# all configurations.

# Genotype code (1, 2, 3) written at every SNP by the haplotype pair (a, b).
rr_pair_codes <- function(a, b, L) {
  bits <- function(h) outer(h, seq_len(L) - 1L, function(x, s) bitwAnd(bitwShiftR(x, s), 1L))
  x <- bits(a)
  y <- bits(b)
  ifelse(x == y, ifelse(x == 0L, 1L, 2L), 3L)
}

# fam: list of child, mother, father code vectors (NULL for a missing
# parent); risk_child(mt, ft) and risk_mother(mt, mu) take haplotype
# numbers 1..2^L.
rr_plain_loglik <- function(fams, L, p, risk_child, risk_mother = function(a, b) 1) {
  H <- 2^L
  cfg <- expand.grid(mt = seq_len(H), mu = seq_len(H), ft = seq_len(H), fu = seq_len(H))
  w <- p[cfg$mt] * p[cfg$mu] * p[cfg$ft] * p[cfg$fu] *
    mapply(risk_child, cfg$mt, cfg$ft) * mapply(risk_mother, cfg$mt, cfg$mu)
  child <- rr_pair_codes(cfg$mt - 1L, cfg$ft - 1L, L)
  mother <- rr_pair_codes(cfg$mt - 1L, cfg$mu - 1L, L)
  father <- rr_pair_codes(cfg$ft - 1L, cfg$fu - 1L, L)
  agrees <- function(written, g) {
    if (is.null(g)) return(rep(TRUE, nrow(written)))
    ok <- rep(TRUE, nrow(written))
    for (s in seq_len(L)) if (g[s] != 0L) ok <- ok & written[, s] == g[s]
    ok
  }
  ll <- 0
  for (f in fams) {
    keep <- agrees(child, f$child) & agrees(mother, f$mother) & agrees(father, f$father)
    ll <- ll + log(sum(w[keep]))
  }
  ll - length(fams) * log(sum(w))
}

# The free child model (and optionally the free maternal one) with haplotype
# `ref` (1..2^L) as reference: the genotype (a, b) has relative risk
# R1[a] R1[b], the genotype (a, a) R2[a]; R1[ref] is 1, and so is R2[ref]
# when there are only two haplotypes.  Maximised by optim() over the
# frequencies (softmax) and the log relative risks; returns the maximum and
# the relative risks by haplotype.
rr_plain_fit <- function(fams, L, ref, maternal = FALSE) {
  H <- 2^L
  others <- setdiff(seq_len(H), ref)
  n_o <- length(others)
  unpack <- function(par) {
    eta <- c(0, par[seq_len(H - 1L)])
    p <- exp(eta) / sum(exp(eta))
    k <- H - 1L
    take <- function() {
      v <- numeric(H)
      v[others] <- par[k + seq_len(n_o)]
      k <<- k + n_o
      v
    }
    take_all <- function() {
      if (H == 2L) return(take())
      v <- par[k + seq_len(H)]
      k <<- k + H
      v
    }
    b1 <- take()
    b2 <- take_all()
    m1 <- if (maternal) take() else numeric(H)
    m2 <- if (maternal) take_all() else numeric(H)
    list(p = p, b1 = b1, b2 = b2, m1 = m1, m2 = m2)
  }
  ll <- function(par) {
    u <- unpack(par)
    rc <- function(a, b) exp(if (a == b) u$b2[a] else u$b1[a] + u$b1[b])
    rm <- function(a, b) exp(if (a == b) u$m2[a] else u$m1[a] + u$m1[b])
    rr_plain_loglik(fams, L, u$p, rc, rm)
  }
  n_d <- if (H == 2L) n_o else H
  n_par <- H - 1L + (n_o + n_d) * (if (maternal) 2L else 1L)
  opt <- stats::optim(numeric(n_par), function(x) -ll(x), method = "BFGS",
                      control = list(maxit = 2000, reltol = 1e-14))
  u <- unpack(opt$par)
  list(loglik = -opt$value, p = u$p, child_single = exp(u$b1), child_double = exp(u$b2),
       maternal_single = exp(u$m1), maternal_double = exp(u$m2))
}

# The families of a simulated data set (see .simulate_rr_triads) in the
# form rr_plain_loglik takes; a parent without calls is missing, and a case
# without calls is left out (as trio_rr() leaves it out).
rr_plain_families <- function(sim) {
  code <- as_genotypes(sim$geno)$code
  n <- nrow(code) / 3
  called <- vapply(seq_len(n), function(f) any(code[3L * f, ] != 0L), TRUE)
  lapply(which(called), function(f) {
    r <- 3L * (f - 1L)
    parent <- function(k) if (all(code[r + k, ] == 0L)) NULL else code[r + k, ]
    list(father = parent(1L), mother = parent(2L), child = code[r + 3L, ])
  })
}

# 1/2-code label of haplotype number h (1..2^L).
rr_hap_label <- function(h, L) {
  paste(ifelse(bitwAnd(h - 1L, bitwShiftL(1L, seq_len(L) - 1L)) != 0L, "2", "1"), collapse = "")
}
