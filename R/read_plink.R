# PLINK 1 binary filesets: the .fam and .bim are read as text, the .bed's
# requested SNP columns natively.

#' Read a PLINK binary fileset
#'
#' Reads the people of a `.fam`, the SNPs of a `.bim` and, from the `.bed`,
#' the genotypes of only the SNPs asked for, so that time and memory grow
#' with the region rather than with the fileset.
#'
#' Allele 2, the counted allele, is the `.bim`'s A1 (its fifth column), as
#' `plink --recode A` counts it, so that effect signs match PLINK's; allele
#' 1 is the `.bim`'s A2. In `affected`, -9 becomes `NA`, and so does 0 when
#' the phenotype is case/control (1/2).
#'
#' @param prefix the fileset's path without extension (a trailing `.bed`,
#'   `.bim` or `.fam` is removed).
#' @param snps SNP identifiers (the `.bim`'s second column) or 1-based SNP
#'   indices to read, or `NULL` for all (within `region`).
#' @param region `"chr"`, `"chr:start-end"` or `"chr:pos"` (base-pair
#'   positions, inclusive), or `NULL`. Chromosomes match with or without a
#'   leading `chr`, and PLINK's codes 23-26 match X, Y, XY and MT. With
#'   `snps` too, the SNPs of both are read: those in the region and those
#'   named, each once. SNPs come in the order of the `.bim`. An identifier
#'   on two lines of the `.bim` is read under two names (the second with
#'   `.1` appended, with a message); naming such an identifier in `snps`
#'   is an error that lists its lines, so that an index can choose one.
#' @param chrx,par how the X is read when the genotypes are taken from the
#'   result (see [as_genotypes()]): with the default `"auto"`, SNPs of
#'   chromosome X or 23 outside the pseudo-autosomal regions of build `par`
#'   are X-linked, and males (`.fam` sex 1), whom PLINK writes as
#'   homozygous diploids there, are haploid.
#' @return a data frame of class `c("korvessa_ped", "data.frame")`: the
#'   `.fam` columns `fid`, `iid`, `father`, `mother`, `sex`, `affected`,
#'   then one integer column per SNP, named by its identifier, holding the
#'   count of allele 2 (A1), `NA` for a missing call. Every analysis
#'   function takes it directly as `geno` (and the trio functions as `ped`);
#'   [as_genotypes()] of it gives the genotypes with the `.bim`'s alleles as
#'   labels, its chromosomes and positions.
#'   The result remembers which columns hold the SNPs: columns added to it
#'   later (strata, covariates) are data that `strata` and covariates can
#'   name, never read as SNPs.
#' @examples
#' # the bundled trios (300 families at 6 SNPs) as a PLINK binary fileset
#' prefix <- file.path(system.file("extdata", package = "korvessa"), "trios")
#' x <- read_plink(prefix, region = "1:15000-45000")
#' head(x)
#' g <- as_genotypes(x)
#' g$alleles
#' # the parents are unrelated: their haplotypes
#' hap_em(x[x$father == "0", ], min_freq = 0.05)
#' @export
read_plink <- function(prefix, snps = NULL, region = NULL, chrx = "auto", par = "GRCh38") {
  chrx <- .check_chrx(chrx)
  par <- .check_par(par)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix))
    .stop_input("'prefix' must be one path (the fileset without .bed/.bim/.fam)", call. = FALSE)
  prefix <- sub("\\.(bed|bim|fam)$", "", prefix)
  files <- paste0(prefix, c(".bed", ".bim", ".fam"))
  for (f in files)
    if (!file.exists(f)) .stop_input(sprintf("file '%s' does not exist", f), call. = FALSE)
  fam_fields <- .read_fields(files[3], "prefix", min_fields = 6L)
  if (ncol(fam_fields) != 6L)
    .stop_input(sprintf("'%s' has %d fields per line; a .fam has 6", files[3], ncol(fam_fields)),
                call. = FALSE)
  bim <- .read_fields(files[2], "prefix", min_fields = 6L)
  if (ncol(bim) != 6L)
    .stop_input(sprintf("'%s' has %d fields per line; a .bim has 6", files[2], ncol(bim)),
                call. = FALSE)
  pos <- suppressWarnings(as.numeric(bim[, 4]))
  bad <- which(is.na(pos))
  if (length(bad))
    .stop_input(sprintf("'%s' line %d: the position '%s' is not a number", files[2],
                        attr(bim, "line")[bad[1]], bim[bad[1], 4]), call. = FALSE)
  keep <- .select_snps(bim[, 1], bim[, 2], pos, snps, region, files[2])
  res <- .Call(C_kv_read_bed, normalizePath(files[1]), nrow(fam_fields), nrow(bim), keep, TRUE)
  if (is.null(res$code)) .stop_input(res$error, call. = FALSE)
  ids <- make.unique(bim[keep, 2])
  renamed <- which(ids != bim[keep, 2])
  if (length(renamed)) {
    r <- renamed[1]
    message(sprintf(paste("read_plink: %d SNP %s of '%s' repeat an earlier line's; the",
                          "copies are named apart (line %d, '%s', is read as '%s')"),
                    length(renamed), if (length(renamed) == 1) "identifier" else "identifiers",
                    files[2], attr(bim, "line")[keep[r]], bim[keep[r], 2], ids[r]))
  }
  # the .fam columns and one column of A1 counts per SNP, built as one list
  # so that no column is copied
  cols <- c(as.list(.ped_columns(fam_fields, files[3], attr(fam_fields, "line"))), res$code)
  res <- NULL
  names(cols)[6L + seq_along(ids)] <- ids
  out <- structure(cols, row.names = c(NA_integer_, -nrow(fam_fields)), class = "data.frame")
  allele <- function(v) ifelse(v == "0", NA_character_, v)
  labels <- data.frame(snp = ids, allele1 = allele(bim[keep, 6]), allele2 = allele(bim[keep, 5]),
                       stringsAsFactors = FALSE)
  .new_ped(out, labels, bim[keep, 1], pos[keep], "counts", chrx, par)
}

# A region "chr", "chr:pos" or "chr:start-end" (commas allowed in numbers)
# as list(chr, beg, end), or NULL when `x` is not written as one.
.parse_region <- function(x) {
  m <- regmatches(x, regexec("^([^:[:space:]]+)(:([0-9,]+)(-([0-9,]*))?)?$", x))[[1]]
  if (!length(m)) return(NULL)
  num <- function(v) as.numeric(gsub(",", "", v))
  if (!nzchar(m[3])) return(list(chr = m[2], beg = 1, end = Inf, whole = TRUE))
  beg <- num(m[4])
  end <- if (nzchar(m[5])) {
    if (nzchar(m[6])) num(m[6]) else Inf
  } else beg
  list(chr = m[2], beg = beg, end = end, whole = FALSE)
}

.check_region_arg <- function(region) {
  if (!is.character(region) || length(region) != 1L || is.na(region) || !nzchar(region))
    .stop_input("'region' must be one string such as \"1:10000-20000\"", call. = FALSE)
  r <- .parse_region(region)
  if (is.null(r) || is.na(r$beg) || r$beg < 1 || r$end < r$beg)
    .stop_input(sprintf("'region' \"%s\" is not a region: write \"chr\", \"chr:pos\" or \"chr:start-end\" with start <= end",
                        region), call. = FALSE)
  r
}

# Chromosome names compare with or without a leading "chr", and PLINK's
# numeric codes 23-26 stand for X, Y, XY and MT.
.same_chr <- function(a, b) {
  norm <- function(v) {
    v <- toupper(sub("^chr", "", v, ignore.case = TRUE))
    v[v == "M"] <- "MT"
    codes <- c("23" = "X", "24" = "Y", "25" = "XY", "26" = "MT")
    hit <- v %in% names(codes)
    v[hit] <- codes[v[hit]]
    v
  }
  a == b | norm(a) == norm(b)
}

# 1-based indices (file order) of the SNPs in `snps` and `region`.
.select_snps <- function(chr, id, pos, snps, region, file) {
  keep <- rep(TRUE, length(id))
  if (!is.null(region)) {
    r <- .check_region_arg(region)
    on_chr <- .same_chr(chr, r$chr)
    if (!any(on_chr))
      .stop_input(sprintf("chromosome '%s' of region \"%s\" is not in '%s'", r$chr, region, file),
                  call. = FALSE)
    keep <- on_chr & pos >= r$beg & pos <= r$end
    if (!any(keep))
      .stop_input(sprintf("region \"%s\" holds no SNPs in '%s'", region, file), call. = FALSE)
  }
  if (!is.null(snps)) {
    if (is.factor(snps)) snps <- as.character(snps)
    if (is.character(snps)) {
      if (!length(snps) || anyNA(snps)) .stop_input("'snps' must hold SNP identifiers", call. = FALSE)
      hit <- match(snps, id)
      if (anyNA(hit))
        .stop_input(sprintf("SNP '%s' of 'snps' is not in '%s'", snps[is.na(hit)][1], file),
                    call. = FALSE)
      twice <- snps[snps %in% id[duplicated(id)]]
      if (length(twice)) {
        lines <- which(id == twice[1])
        .stop_input(sprintf(paste("SNP '%s' of 'snps' is on %d lines of '%s' (%s); give the",
                                  "index of the copy wanted (snps = %d, for example)"),
                            twice[1], length(lines), file, paste(lines, collapse = ", "),
                            lines[1]), call. = FALSE)
      }
    } else if (is.numeric(snps)) {
      if (!length(snps) || anyNA(snps) || any(snps != round(snps)) || any(snps < 1) ||
          any(snps > length(id)))
        .stop_input(sprintf("'snps' indices must be whole numbers from 1 to %d", length(id)),
                    call. = FALSE)
      hit <- as.integer(snps)
    } else {
      .stop_input("'snps' must be SNP identifiers or indices", call. = FALSE)
    }
    wanted <- seq_along(id) %in% hit
    # the SNPs of the region and those named, each once, in file order
    keep <- if (is.null(region)) wanted else keep | wanted
  }
  which(keep)
}
