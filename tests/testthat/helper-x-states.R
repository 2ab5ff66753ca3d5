# A plain reading of the X-linked state listing, for comparison with the
# native one: daughters and sons listed apart by the autosomal lister with the
# father absent, then daughters filtered by the father's calls and sons given
# their father's own haplotypes.

# Bit masks of a matrix of genotype codes read as haploid: the SNPs called
# and the SNPs whose allele is the second.
rr_x_masks <- function(code) {
  w <- 2^(seq_len(ncol(code)) - 1L)
  list(called = as.integer(as.vector((code > 0L) %*% w)),
       second = as.integer(as.vector((code == 2L) %*% w)))
}

.rr_x_list_states_plain <- function(child, mother, father, mother_ok, father_ok, son) {
  n <- nrow(child)
  absent <- rep(FALSE, n)
  lists <- lapply(c(FALSE, TRUE), function(s) {
    k <- which(son == s)
    if (!length(k)) return(NULL)
    r <- .Call(korvessa:::C_kv_trio_rr_states, unname(child[k, , drop = FALSE]),
                        unname(mother[k, , drop = FALSE]), unname(father[k, , drop = FALSE]),
                        mother_ok[k], absent[k])
    r$fam <- k[rep.int(seq_along(k), diff(r$fam_start))]
    r$rows <- k
    r
  })
  fm <- rr_x_masks(father)
  d <- lists[[1]]
  s <- lists[[2]]
  every_snp <- as.integer(2^ncol(child) - 1)
  codes <- unique(c(d$code, s$code, fm$second[son & father_ok & fm$called == every_snp]))
  codes <- as.integer(codes)
  remap <- function(r, h) {
    to <- match(r$code, codes) - 1L
    out <- rep(-1L, length(h))
    k <- h >= 0L
    out[k] <- to[h[k] + 1L]
    out
  }
  fam <- integer()
  mt <- mu <- ft <- integer()
  if (!is.null(d)) {
    d_mt <- remap(d, d$mt)
    d_ft <- remap(d, d$ft)
    # the paternal haplotype is the father's when he is present
    keep <- !father_ok[d$fam] |
      bitwAnd(codes[d_ft + 1L], fm$called[d$fam]) == fm$second[d$fam]
    fam <- d$fam[keep]
    mt <- d_mt[keep]
    mu <- remap(d, d$mu)[keep]
    ft <- d_ft[keep]
  }
  if (!is.null(s)) {
    s_mt <- remap(s, s$mt)
    keep <- s_mt == remap(s, s$ft)
    s_fam <- s$fam[keep]
    s_mt <- s_mt[keep]
    s_mu <- remap(s, s$mu)[keep]
    # the father's own haplotypes, per son's family: one for a father with
    # every call, a list for the others (few)
    H <- length(codes)
    full <- son & father_ok & fm$called == every_snp
    single <- rep(NA_integer_, n)
    single[full] <- match(fm$second[full], codes) - 1L
    own <- vector("list", n)
    for (f in which(son & !full)) {
      all <- seq_len(H) - 1L
      ok <- if (father_ok[f]) all[bitwAnd(codes, fm$called[f]) == fm$second[f]]
      own[[f]] <- if (length(ok)) ok else all
    }
    one <- full[s_fam]
    many <- which(!one)
    fam <- c(fam, s_fam[one])
    mt <- c(mt, s_mt[one])
    mu <- c(mu, s_mu[one])
    ft <- c(ft, single[s_fam[one]])
    if (length(many)) {
      times <- lengths(own)[s_fam[many]]
      if (sum(as.double(times)) + length(fam) > 2^26)
        korvessa:::.stop_input(paste("the sons whose fathers are missing or have missing calls would",
                          "take more than 2^26 phase configurations: leave out SNPs with",
                          "many missing calls"))
      idx <- rep.int(many, times)
      fam <- c(fam, s_fam[idx])
      mt <- c(mt, s_mt[idx])
      mu <- c(mu, s_mu[idx])
      ft <- c(ft, unlist(own[s_fam[many]], use.names = FALSE))
    }
  }
  o <- order(fam, method = "radix")
  left_out <- c(d$rows[d$left_out], s$rows[s$left_out])
  left_reason <- c(d$left_reason, s$left_reason)
  lim <- if (!is.null(d)) d else s
  list(code = codes, fam_start = c(0L, cumsum(tabulate(fam, n))), mt = as.integer(mt[o]),
       mu = as.integer(mu[o]), ft = as.integer(ft[o]), fu = rep(-1L, length(o)),
       left_out = left_out[order(left_out)], left_reason = left_reason[order(left_out)],
       person_pair_limit = lim$person_pair_limit, family_state_limit = lim$family_state_limit,
       call_state_limit = lim$call_state_limit)
}

