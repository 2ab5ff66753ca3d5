# A direct, slow reading of the trio pipeline (families, ordered pairs,
# parental states, EM, report, state probabilities, tally), written with
# plain loops in the same order of arithmetic as the engine, so its lines
# must equal the engine's character for character.  Children with '0' are
# tallied over every agreeing transmission with an equal share.
# Sums are explicit loops: R's sum() and prod() accumulate in long double.

.ref_alleles <- function(code, L) {
  if (L == 0) return("")
  paste(ifelse(bitwAnd(code, bitwShiftL(1L, 0:(L - 1))) != 0, "2", "1"), collapse = "")
}

.ref_pairs <- function(g, L) {
  pairs <- list(c(0L, 0L))
  if (L == 0) return(pairs)
  branches <- list("0" = list(c(0, 0), c(1, 1), c(0, 1), c(1, 0)), "1" = list(c(0, 0)),
                   "2" = list(c(1, 1)), "3" = list(c(0, 1), c(1, 0)))
  for (i in seq_len(L)) {
    ch <- substr(g, i, i)
    br <- branches[[ch]]
    if (is.null(br)) return(list())
    out <- list()
    for (p in pairs) for (b in br)
      out[[length(out) + 1]] <- p + as.integer(b) * bitwShiftL(1L, i - 1L)
    pairs <- out
  }
  pairs
}

.ref_written <- function(x, y, L) {
  if (L == 0) return("")
  bx <- bitwAnd(x, bitwShiftL(1L, 0:(L - 1))) != 0
  by <- bitwAnd(y, bitwShiftL(1L, 0:(L - 1))) != 0
  paste(ifelse(bx != by, "3", ifelse(bx, "2", "1")), collapse = "")
}

.ref_agrees <- function(child, written) {
  if (!nchar(written)) return(TRUE)
  c1 <- strsplit(child, "")[[1]]
  w <- strsplit(written, "")[[1]]
  all(c1 == w | c1 == "0")
}

ref_trio <- function(famid, pid, gtype, status, threshold) {
  L <- nchar(gtype[1])
  gtype <- substr(gtype, 1, L)
  n <- length(gtype)
  start <- c(TRUE, famid[-1] != famid[-n])
  fam_of <- cumsum(start)
  nf <- max(fam_of)
  geno <- character()
  fams <- vector("list", nf)
  for (f in seq_len(nf)) {
    rows <- which(fam_of == f)
    fr <- list(fid = famid[rows[1]], rows = rows, children = rows[-(1:2)])
    for (m in 1:2) {
      g <- gtype[rows[m]]
      if (!(g %in% geno)) geno <- c(geno, g)
    }
    fr$father <- gtype[rows[1]]
    fr$mother <- gtype[rows[2]]
    fams[[f]] <- fr
  }
  pairs <- lapply(geno, .ref_pairs, L = L)  # looked up by match(): with L = 0 a name is ""
  # parental states (codes)
  nall <- 4L * nf
  contradictions <- character()
  for (f in seq_len(nf)) {
    fr <- fams[[f]]
    st <- list()
    kids <- fr$children
    if (length(kids) >= 1) {
      for (s in pairs[[match(fr$father, geno)]]) for (r in pairs[[match(fr$mother, geno)]]) {
        Fh <- if (s[1] != s[2]) s else s[1]
        Mh <- if (r[1] != r[2]) r else r[1]
        marks <- rep(FALSE, length(kids))
        for (a in seq_along(Fh)) for (b in seq_along(Mh)) {
          w <- .ref_written(Fh[a], Mh[b], L)
          for (c in seq_along(kids)) if (.ref_agrees(gtype[kids[c]], w)) marks[c] <- TRUE
          if (all(marks)) {
            st[[length(st) + 1]] <- c(s, r)
            marks[] <- FALSE
          }
        }
      }
    }
    fams[[f]]$states <- st
    fams[[f]]$use <- length(st) > 0
    if (!length(st)) {
      nall <- nall - 4L
      contradictions <- c(contradictions, fr$fid)
    }
  }
  # haplotype counts; states become indices (1-based)
  hc <- integer()
  hap <- numeric()
  for (f in seq_len(nf)) {
    if (!fams[[f]]$use) next
    ns <- length(fams[[f]]$states)
    for (k in seq_len(ns)) for (e in 1:4) {
      code <- fams[[f]]$states[[k]][e]
      h <- match(code, hc)
      if (is.na(h)) {
        hc <- c(hc, code)
        hap <- c(hap, 0)
        h <- length(hc)
      }
      hap[h] <- hap[h] + 1 / ns
      fams[[f]]$states[[k]][e] <- h
    }
  }
  nh <- length(hc)
  hap <- hap / nall
  sprob <- function(p, s) ((p[s[1]] * p[s[2]]) * p[s[3]]) * p[s[4]]
  selprob <- function(f, p) {
    st <- fams[[f]]$states
    m <- 0L
    B <- 0
    for (i in seq_along(st)) {
      c <- i
      for (q in seq_along(st)) if (q > i && sprob(p, st[[q]]) > sprob(p, st[[c]])) c <- q
      pc <- sprob(p, st[[c]])
      if (i == 1) B <- pc else if (isTRUE(abs(B - pc) / B > 0.001)) break
      tmp <- st[[i]]; st[[i]] <- st[[c]]; st[[c]] <- tmp
      m <- m + 1L
    }
    fams[[f]]$states <<- st
    m
  }
  mstate <- integer(nf)
  for (f in seq_len(nf)) if (fams[[f]]$use) mstate[f] <- selprob(f, hap)
  hapnew <- numeric(nh)
  for (f in seq_len(nf)) {
    if (!fams[[f]]$use || mstate[f] <= 0) next
    for (k in seq_len(mstate[f])) for (e in 1:4) {
      h <- fams[[f]]$states[[k]][e]
      hapnew[h] <- hapnew[h] + 1 / mstate[f]
    }
  }
  z <- sum(hapnew == 0)
  for (h in seq_len(nh)) hapnew[h] <- if (hapnew[h] == 0) 0.0001 / z else (hapnew[h] / nall) * 0.9999
  repeat {
    moving <- any(abs(hap - hapnew) > 0.001)
    hap <- hapnew
    for (f in seq_len(nf)) if (fams[[f]]$use) mstate[f] <- selprob(f, hap)
    hapnew <- numeric(nh)
    Lk <- 0
    for (f in seq_len(nf)) {
      if (!fams[[f]]$use) next
      tmp <- numeric(nh)
      p <- 0
      for (s in fams[[f]]$states) {
        q <- sprob(hap, s)
        p <- p + q
        for (e in 1:4) tmp[s[e]] <- tmp[s[e]] + q
      }
      if (p > 0) for (j in seq_len(nh)) hapnew[j] <- hapnew[j] + tmp[j] / p
      Lk <- if (p <= 0) Lk + 10000 else Lk - log(p)
    }
    hapnew <- hapnew / nall
    if (!moving) break
  }
  sel <- which(hapnew >= threshold)
  haplotypes <- vapply(sel, function(h) paste0(sprintf("%2d >> ", h), .ref_alleles(hc[h], L),
                                               sprintf(" >> %8d >> %7.4f", hc[h], hapnew[h])), "")
  # transmissions of one child under one state
  trans <- function(f, child, s) {
    A <- hc[s]
    Fh <- if (A[1] != A[2]) A[1:2] else A[1]
    Mh <- if (A[3] != A[4]) A[3:4] else A[3]
    ag <- list()
    for (a in seq_along(Fh)) for (b in seq_along(Mh))
      if (.ref_agrees(child, .ref_written(Fh[a], Mh[b], L)))
        ag[[length(ag) + 1]] <- c(tf = A[a], uf = A[3 - a], tm = A[2 + b], um = A[5 - b])
    ct <- length(ag)
    single <- ct == 1 || (ct == 2 && ((A[1] == A[3] && A[2] == A[4]) || (A[1] == A[4] && A[2] == A[3])))
    missing <- grepl("0", child, fixed = TRUE)
    alt <- if (single) ag[1] else if (missing) ag[1:2] else
      list(ag[[1]], c(tf = ag[[1]][["uf"]], uf = ag[[1]][["tf"]], tm = ag[[1]][["um"]], um = ag[[1]][["tm"]]))
    used <- if (missing) ag else alt
    list(fhet = A[1] != A[2], mhet = A[3] != A[4], alt = alt, used = used,
         div = if (missing) ct else if (single) 1 else ct)
  }
  # report
  families <- character()
  for (f in seq_len(nf)) {
    fr <- fams[[f]]
    if (!fr$use) next
    mx <- 0; second <- 0; best <- 1; tie <- 1
    for (k in seq_along(fr$states)) {
      s <- fr$states[[k]]
      P <- (hapnew[s[1]] * hapnew[s[2]]) * (hapnew[s[3]] * hapnew[s[4]])
      if (s[1] != s[2]) P <- P * 2
      if (s[3] != s[4]) P <- P * 2
      if (P <= second) next
      if (P > mx) { second <- mx; mx <- P; best <- k; tie <- 1 }
      else if (P == mx && tie <= 8) tie <- tie + 1
      else second <- P
    }
    s <- fr$states[[best]]
    ids <- pid[fr$rows]
    families <- c(families,
      paste0(sprintf("%8s %8s %s >> ", fr$fid, ids[1], fr$father), .ref_alleles(hc[s[1]], L), " <> ",
             .ref_alleles(hc[s[2]], L), sprintf("  P>> %9.7f D>> %9.7f", mx, mx - second)),
      paste0(sprintf("%8s %8s %s >> ", fr$fid, ids[2], fr$mother), .ref_alleles(hc[s[3]], L), " <> ",
             .ref_alleles(hc[s[4]], L)))
    for (c in seq_along(fr$children)) {
      g <- gtype[fr$children[c]]
      t <- trans(f, g, s)
      txt <- paste(vapply(t$alt, function(a) paste0(.ref_alleles(a[["tf"]], L), " <> ",
                                                    .ref_alleles(a[["tm"]], L)), ""),
                   collapse = " >> ")
      families <- c(families, paste0(sprintf("%8s %8s %s >> ", fr$fid, ids[2 + c], g), txt))
    }
  }
  # state probabilities and tally
  nsel <- length(sel)
  T <- numeric(nsel + 1); N <- numeric(nsel + 1)
  add <- function(x, y, w, st) {
    if (!(st %in% 1:2)) return()
    xi <- which(hc[sel] == x); yi <- which(hc[sel] == y)
    if (st == 1) { T[xi] <<- T[xi] + w; N[yi] <<- N[yi] + w } else { N[xi] <<- N[xi] + w; T[yi] <<- T[yi] + w }
    if (length(yi) && !length(xi)) { if (st == 1) T[nsel + 1] <<- T[nsel + 1] + w else N[nsel + 1] <<- N[nsel + 1] + w }
    if (length(xi) && !length(yi)) { if (st == 1) N[nsel + 1] <<- N[nsel + 1] + w else T[nsel + 1] <<- T[nsel + 1] + w }
  }
  for (f in seq_len(nf)) {
    fr <- fams[[f]]
    if (!fr$use || !length(fr$children)) next
    pe <- numeric(length(fr$states)); tot <- 0
    for (k in seq_along(fr$states)) { pe[k] <- sprob(hapnew, fr$states[[k]]); tot <- tot + pe[k] }
    pe <- pe / tot
    for (c in seq_along(fr$children)) {
      g <- gtype[fr$children[c]]
      for (k in seq_along(fr$states)) {
        t <- trans(f, g, fr$states[[k]])
        w <- pe[k] / t$div
        for (u in t$used) {
          if (t$fhet) add(u[["tf"]], u[["uf"]], w, status[fr$children[c]])
          if (t$mhet) add(u[["tm"]], u[["um"]], w, status[fr$children[c]])
        }
      }
    }
  }
  S <- numeric(nsel + 1); s <- 0; best <- NA; top <- 0
  for (i in seq_len(nsel)) {
    if (T[i] + N[i] != 0) S[i] <- (T[i] - N[i]) * (T[i] - N[i]) / (T[i] + N[i])
    s <- s + S[i]
  }
  for (i in seq_len(nsel)) if (S[i] >= top) { top <- S[i]; best <- sel[i] }
  num <- function(i) sprintf(" >> tr:%8.4f  ntr:%8.4f  s1: %8.4f  s: %8.4f", T[i], N[i], S[i], s)
  transmissions <- c(vapply(seq_len(nsel), function(i) paste0(sprintf("%4d ", hc[sel[i]]),
                                                              .ref_alleles(hc[sel[i]], L), num(i)), ""),
                     paste0(strrep(" ", L + 5), num(nsel + 1)))
  result <- paste0(sprintf("%g ", s), if (nsel) .ref_alleles(hc[best], L) else "",
                   sprintf(" nhap: %3d", nsel))
  list(likelihood = sprintf("Likelihood = %f", Lk), haplotypes = haplotypes,
       families = families, transmissions = transmissions, result = result,
       contradictions = contradictions, statistic = s,
       best = if (nsel) .ref_alleles(hc[best], L) else "")
}

# Random small samples: Mendelian trios from a small pool, some calls
# missing, a few random genotypes (mostly contradictions), statuses 0..2.
random_trios <- function(seed, n_fam = 6, L = 3) {
  set.seed(seed)
  kids <- sample(c(1L, 1L, 2L, 3L), n_fam, replace = TRUE)
  d <- korvessa:::.simulate_trios(n_fam, L, children = kids, missing = 0.12, pool = 5L,
                                  seed = seed)
  set.seed(seed + 1000)
  flip <- stats::runif(nrow(d)) < 0.05
  d$gtype[flip] <- vapply(which(flip), function(i)
    paste(sample(c("0", "1", "2", "3"), L, replace = TRUE), collapse = ""), "")
  d$status <- sample(0:2, nrow(d), replace = TRUE, prob = c(0.1, 0.6, 0.3))
  d
}

# Calls the entry with generous output vectors; returns the lines written.
run_zr <- function(famid, pid, gtype, status, threshold, room = 200, n_out = 60) {
  blank <- function(k) rep(strrep(" ", room), k)
  out <- NULL
  console <- utils::capture.output(
    out <- .C("haptdpnZR", as.character(famid), as.character(pid), gtype = as.character(gtype),
              as.integer(status), length(gtype), as.double(threshold), likelihood = blank(1),
              haplotypes = blank(n_out), families = blank(n_out), transmissions = blank(n_out),
              result = blank(1), PACKAGE = "korvessa"))
  used <- function(x) x[x != strrep(" ", room)]
  list(likelihood = out$likelihood, haplotypes = used(out$haplotypes),
       families = used(out$families), transmissions = used(out$transmissions),
       result = out$result, console = console, gtype = out$gtype)
}
