# The parent links of a checked pedigree by a plain vectorised reading of
# their rules, for checking .link_parents() (one native pass) against it.
plain_link_parents <- function(p) {
  # A person is the number pair (family, identifier), kept as one double:
  # matching numbers is linear and makes no new strings.
  # Every identifier is matched once against the table of `iid`; the
  # checks below compare those numbers, not the strings.
  ids <- unique(p$iid)
  iid_no <- match(p$iid, ids)
  father_no <- match(p$father, ids)  # NA when not given or nobody's identifier
  mother_no <- match(p$mother, ids)
  fam_no <- match(p$fid, unique(p$fid))
  base <- length(ids) + 1
  key <- fam_no * base + iid_no
  dup <- which(duplicated(key))
  if (length(dup)) {
    first <- match(key[dup[1]], key)
    korvessa:::.stop_input(sprintf("'ped': person '%s' of family '%s' is on rows %d and %d", p$iid[dup[1]],
                 p$fid[dup[1]], first, dup[1]), call. = FALSE)
  }
  self <- which(father_no == iid_no | mother_no == iid_no)
  if (length(self))
    korvessa:::.stop_input(sprintf("'ped' row %d: person '%s' of family '%s' is their own parent", self[1],
                 p$iid[self[1]], p$fid[self[1]]), call. = FALSE)
  both <- which(!is.na(p$father) & !is.na(p$mother) & p$father == p$mother)
  if (length(both))
    korvessa:::.stop_input(sprintf("'ped' row %d: '%s' is both father and mother of '%s' in family '%s'",
                 both[1], p$father[both[1]], p$iid[both[1]], p$fid[both[1]]), call. = FALSE)
  fi <- match(fam_no * base + father_no, key)  # NA for an unknown or absent parent
  mi <- match(fam_no * base + mother_no, key)
  if (!is.null(p$sex)) {
    bad <- which(!is.na(fi) & p$sex[fi] == 2L)
    if (length(bad))
      korvessa:::.stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is the father of '%s' (row %d) but their sex is female",
                   p$iid[fi[bad[1]]], p$fid[bad[1]], fi[bad[1]], p$iid[bad[1]], bad[1]),
           call. = FALSE)
    bad <- which(!is.na(mi) & p$sex[mi] == 1L)
    if (length(bad))
      korvessa:::.stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is the mother of '%s' (row %d) but their sex is male",
                   p$iid[mi[bad[1]]], p$fid[bad[1]], mi[bad[1]], p$iid[bad[1]], bad[1]),
           call. = FALSE)
  }
  n <- length(key)
  is_mother <- logical(n)
  is_mother[mi[!is.na(mi)]] <- TRUE
  in_two_roles <- which(!is.na(fi) & is_mother[fi])
  if (length(in_two_roles)) {
    r <- fi[in_two_roles[1]]
    korvessa:::.stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is a father on one row and a mother on another",
                 p$iid[r], p$fid[r], r), call. = FALSE)
  }
  # Generations: a person's is one more than their parents'; people on a
  # cycle of parenthood never get one.
  gen <- rep(NA_integer_, n)
  gen[is.na(fi) & is.na(mi)] <- 0L
  no_f <- is.na(fi)
  no_m <- is.na(mi)
  repeat {
    pf <- gen[fi]
    pf[no_f] <- 0L
    pm <- gen[mi]
    pm[no_m] <- 0L
    ready <- is.na(gen) & !is.na(pf) & !is.na(pm)
    if (!any(ready)) break
    gen[ready] <- pmax.int(pf[ready], pm[ready]) + 1L
  }
  if (anyNA(gen)) {
    # follow parents from an undated person until a row repeats: that row is
    # its own ancestor
    r <- which(is.na(gen))[1]
    seen <- integer()
    while (!(r %in% seen)) {
      seen <- c(seen, r)
      nxt <- c(fi[r], mi[r])
      nxt <- nxt[!is.na(nxt) & is.na(gen[nxt])]
      r <- nxt[1]
    }
    korvessa:::.stop_input(sprintf("'ped': person '%s' of family '%s' (row %d) is their own ancestor", p$iid[r],
                 p$fid[r], r), call. = FALSE)
  }
  list(father_row = fi, mother_row = mi)
}

