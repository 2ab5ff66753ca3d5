# X-linked trios simulated from a pool of haplotypes: each father carries
# one haplotype, each mother two; a daughter receives her father's and one of
# her mother's, a son one of his mother's.  An affected child's mother who
# carries haplotype `risk` once passes it on with probability rr / (1 + rr)
# (rr = 1: Mendel).  Males are written as homozygotes (as PLINK writes them),
# allele counts per SNP.  Returns the pedigree and, per family, the mother's
# two haplotypes, the one she passed on and the child's sex.
simulate_x_trios <- function(n_fam, haps, freq, risk = 1L, rr = 1, seed = 1) {
  set.seed(seed)
  draw <- function(k) sample.int(nrow(haps), k, replace = TRUE, prob = freq)
  hf <- draw(n_fam)
  m1 <- draw(n_fam)
  m2 <- draw(n_fam)
  first <- stats::runif(n_fam) < 0.5
  het_risk <- (m1 == risk) != (m2 == risk)
  risk_first <- m1 == risk
  p_risk <- rr / (1 + rr)
  send_risk <- stats::runif(n_fam) < p_risk
  first[het_risk] <- ifelse(send_risk[het_risk], risk_first[het_risk], !risk_first[het_risk])
  sent <- ifelse(first, m1, m2)
  sex <- sample.int(2, n_fam, replace = TRUE)
  kid <- ifelse(sex == 1L, 2, 1) * haps[sent, , drop = FALSE] +
    (sex == 2L) * haps[hf, , drop = FALSE]
  g <- matrix(0, 3 * n_fam, ncol(haps))
  g[seq(1, by = 3, length.out = n_fam), ] <- 2 * haps[hf, ]
  g[seq(2, by = 3, length.out = n_fam), ] <- haps[m1, ] + haps[m2, ]
  g[seq(3, by = 3, length.out = n_fam), ] <- kid
  fid <- rep(paste0("f", seq_len(n_fam)), each = 3)
  iid <- paste0(fid, c("_fa", "_mo", "_ch"))
  ped <- data.frame(fid = fid, iid = iid,
                    father = ifelse(seq_along(fid) %% 3 == 0, paste0(fid, "_fa"), "0"),
                    mother = ifelse(seq_along(fid) %% 3 == 0, paste0(fid, "_mo"), "0"),
                    sex = as.vector(rbind(1L, 2L, sex)), affected = rep(c(1L, 1L, 2L), n_fam),
                    stringsAsFactors = FALSE)
  colnames(g) <- paste0("rs", seq_len(ncol(haps)))
  list(ped = cbind(ped, g), truth = data.frame(m1 = m1, m2 = m2, sent = sent, sex = sex))
}

# The X-linked triad log-likelihood by a plain reading of the model: every
# family sums over all mother's ordered pairs (mt, mu) and father's
# haplotypes f that agree with the observed calls (males homozygous-coded,
# NA missing, a missing parent all NA); a daughter (mt, f) has risk
# r1[mt] r1[f] (r2[h] for two copies of h), a son risk rs[mt], the mother's
# pair none; each sex's sum is divided by its total over all
# configurations.  `haps` is the 0/1 haplotype matrix, `p` its frequencies.
plain_x_loglik <- function(g, son, haps, p, r1, r2, rs) {
  H <- nrow(haps)
  ok <- function(call, dose) all(is.na(call) | call == dose)
  child_risk <- function(a, b, s) if (s) rs[a] else if (a == b) r2[a] else r1[a] * r1[b]
  total <- function(s) {
    z <- 0
    for (a in 1:H) for (b in 1:H) for (f in 1:H)
      z <- z + p[a] * p[b] * p[f] * child_risk(a, f, s)
    z
  }
  z <- c(total(FALSE), total(TRUE))
  ll <- 0
  for (i in seq_along(son)) {
    s <- son[i]
    l <- 0
    for (a in 1:H) for (b in 1:H) for (f in 1:H) {
      if (!ok(g$mother[i, ], haps[a, ] + haps[b, ]) || !ok(g$father[i, ], 2 * haps[f, ])) next
      kid <- if (s) 2 * haps[a, ] else haps[a, ] + haps[f, ]
      if (!ok(g$child[i, ], kid)) next
      l <- l + p[a] * p[b] * p[f] * child_risk(a, f, s)
    }
    ll <- ll + log(l / z[s + 1L])
  }
  ll
}
