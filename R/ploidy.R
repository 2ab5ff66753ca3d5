# Ploidy of genotype data: which SNPs are X-linked (the pseudo-autosomal
# regions apart), which calls are haploid, and how print() reports them.

# The pseudo-autosomal regions of the X (1-based, inclusive), by build.
.par_regions <- list(
  GRCh37 = matrix(c(60001, 2699520, 154931044, 155260560), 2, byrow = TRUE),
  GRCh38 = matrix(c(10001, 2781479, 155701383, 156030895), 2, byrow = TRUE))

.check_chrx <- function(chrx) {
  if (identical(chrx, "auto") || isTRUE(chrx) || isFALSE(chrx)) return(chrx)
  .stop_input("'chrx' must be \"auto\", TRUE or FALSE", call. = FALSE, argument = "chrx")
}

# `par` as a two-column matrix of region bounds: a build name or the bounds.
.check_par <- function(par) {
  if (is.character(par) && length(par) == 1L && !is.na(par)) {
    build <- c(GRCh37 = "GRCh37", hg19 = "GRCh37", GRCh38 = "GRCh38", hg38 = "GRCh38")[par]
    if (is.na(build))
      .stop_input(sprintf(paste("'par' \"%s\" is not a build: give \"GRCh37\" (hg19),",
                                "\"GRCh38\" (hg38) or a two-column table of start and end",
                                "positions"), par), call. = FALSE, argument = "par")
    return(.par_regions[[build]])
  }
  if (is.data.frame(par)) par <- as.matrix(par)
  if (is.numeric(par) && length(dim(par)) == 2L && ncol(par) == 2L && !anyNA(par) &&
      all(par[, 1] <= par[, 2]))
    return(unname(par))
  if (is.numeric(par) && length(par) == 0L) return(matrix(numeric(), 0, 2))
  .stop_input(paste("'par' must be a build (\"GRCh37\" or \"GRCh38\") or a two-column table",
                    "of start and end positions with start <= end"), call. = FALSE,
              argument = "par")
}

.chr_is <- function(chr, names) toupper(sub("^chr", "", chr, ignore.case = TRUE)) %in% names

# Per SNP: TRUE when it is read as X-linked (outside the pseudo-autosomal
# regions), FALSE when not, NA when its chromosome is unknown.
.x_linked <- function(chr, pos, chrx, par, n_snp) {
  if (isFALSE(chrx)) return(rep(FALSE, n_snp))
  p <- if (is.null(pos)) rep(NA_real_, n_snp) else pos
  in_par <- rep(FALSE, n_snp)
  for (k in seq_len(nrow(par))) in_par <- in_par | (!is.na(p) & p >= par[k, 1] & p <= par[k, 2])
  if (isTRUE(chrx)) {
    xy <- if (is.null(chr)) rep(FALSE, n_snp) else .chr_is(chr, c("XY", "25"))
    return(!xy & !in_par)
  }
  if (is.null(chr)) return(rep(NA, n_snp))
  .chr_is(chr, c("X", "23")) & !in_par
}

# Sets a decoded genotypes object's ploidy: `haploid` (people x SNPs, or
# NULL) marks the calls written with one allele, already coded as the
# homozygote of that allele; with `sex` (1 male, 2 female, else unknown),
# males are haploid at the X-linked SNPs of a source that writes them as
# homozygous diploids (PLINK), and a male's heterozygous call there is a
# genotyping error, set missing.
.resolve_ploidy <- function(g, haploid = NULL, sex = NULL, from_sex = FALSE, chrx = "auto",
                            par = .par_regions$GRCh38, arg = "geno") {
  n <- nrow(g$code)
  n_snp <- ncol(g$code)
  xl <- .x_linked(g$chr, g$pos, chrx, par, n_snp)
  who <- function(i) if (!is.null(g$ids)) sprintf("'%s'", g$ids[i]) else sprintf("row %d", i)
  ploidy <- NULL
  if (!is.null(haploid) && any(haploid)) {
    # haploid calls stand on the X (and Y and MT), or where the chromosome
    # is unknown; elsewhere, or with chrx = FALSE, they are missing
    keep <- xl %in% c(TRUE, NA)
    if (!isFALSE(chrx) && !is.null(g$chr))
      keep <- keep | .chr_is(g$chr, c("Y", "MT", "M", "24", "26"))
    drop <- haploid & matrix(!keep, n, n_snp, byrow = TRUE)
    if (any(drop)) {
      g$code[drop] <- 0L
      haploid[drop] <- FALSE
      message(sprintf("%d haploid %s (a single allele) in '%s' left out as missing%s", sum(drop),
                      if (sum(drop) == 1) "call" else "calls", arg,
                      if (isFALSE(chrx)) " (chrx = FALSE)" else " at SNPs not on the X"))
    }
    if (any(haploid)) {
      ploidy <- matrix(2L, n, n_snp, dimnames = dimnames(g$code))
      ploidy[haploid] <- 1L
    }
  }
  if (from_sex && any(xl %in% TRUE)) {
    xcols <- which(xl %in% TRUE)
    s <- if (is.null(sex)) rep(NA_real_, n) else suppressWarnings(as.numeric(sex))
    unknown <- !(s %in% c(1, 2))
    if (isTRUE(chrx) && any(unknown))
      .stop_input(sprintf(paste("chrx = TRUE needs every person's sex, but person %s (row %d)",
                                "of '%s' has none (sex 1 male, 2 female)"),
                          who(which(unknown)[1]), which(unknown)[1], arg), call. = FALSE)
    if (any(unknown))
      message(sprintf(paste("%d %s of unknown sex in '%s' %s read as diploid at the X-linked",
                            "SNPs (first: person %s); give their sex (1 male, 2 female) to",
                            "read males as haploid"), sum(unknown),
                      if (sum(unknown) == 1) "person" else "people", arg,
                      if (sum(unknown) == 1) "is" else "are", who(which(unknown)[1])))
    males <- which(s %in% 1)
    if (length(males)) {
      sub <- g$code[males, xcols, drop = FALSE]
      het <- sub == 3L
      hets <- rowSums(het)
      odd <- which(hets > rowSums(sub != 0L) / 2)
      if (length(odd))
        warning(sprintf(paste("%d %s coded male in '%s' %s heterozygous at most of %s called",
                              "X-linked SNPs (first: person %s, %d of %d): the sex or the",
                              "region may be wrong"), length(odd),
                        if (length(odd) == 1) "person" else "people", arg,
                        if (length(odd) == 1) "is" else "are",
                        if (length(odd) == 1) "their" else "their", who(males[odd[1]]),
                        hets[odd[1]], sum(sub[odd[1], ] != 0L)), call. = FALSE)
      if (any(het)) {
        first <- which(het, arr.ind = TRUE)
        first <- first[order(first[, 1], first[, 2]), , drop = FALSE][1, ]
        message(sprintf(paste("%d heterozygous %s of males at X-linked SNPs in '%s' set missing",
                              "as genotyping errors (first: person %s at SNP '%s')"),
                        sum(het), if (sum(het) == 1) "call" else "calls", arg,
                        who(males[first[1]]), g$snps[xcols[first[2]]]))
        sub[het] <- 0L
        g$code[males, xcols] <- sub
      }
      if (is.null(ploidy)) ploidy <- matrix(2L, n, n_snp, dimnames = dimnames(g$code))
      ploidy[males, xcols] <- 1L
    }
  }
  g$ploidy <- ploidy
  g$x_linked <- xl
  g
}

# People with a haploid call at any SNP.
.n_haploid <- function(g) if (is.null(g$ploidy)) 0L else sum(rowSums(g$ploidy == 1L) > 0L)

.ploidy_line <- function(n_haploid, x_linked) {
  n_x <- sum(x_linked %in% TRUE)
  if (!n_haploid && !n_x) return(invisible())
  cat(sprintf("%d %s haploid at some SNPs%s\n", n_haploid,
              if (n_haploid == 1) "person is" else "people are",
              if (n_x) sprintf("; %d SNP%s read as X-linked", n_x, if (n_x == 1) "" else "s")
              else ""))
}
