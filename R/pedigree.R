# Pedigrees: checking a ped data frame, building the nuclear families the
# trio engines take, and reading PLINK text pedigrees and genotype files.

.ped_id_columns <- c("fid", "iid", "father", "mother", "affected", "sex")

.is_missing_id <- function(v) is.na(v) | v %in% c("", "0")

# Identifiers as text, the same whatever their storage: 100000 held as an
# integer, a double (1e+05) or text ("100000") is "100000".
.id_text <- function(v) {
  if (is.factor(v)) return(as.character(v))
  if (is.double(v)) {
    out <- as.character(v)
    whole <- !is.na(v) & is.finite(v) & v == round(v) & abs(v) < 1e15
    out[whole] <- formatC(v[whole], format = "f", digits = 0)
    return(out)
  }
  as.character(v)
}

# A status column as numbers (NA where text is not a number); numbers pass
# as they are, without a round trip through text.
.status_number <- function(v) {
  if (is.numeric(v)) return(as.numeric(v))
  suppressWarnings(as.numeric(as.character(v)))
}

# Checks the identifier columns of `ped` and returns them as character
# vectors with the affection status recoded (2 affected, 1 unaffected, 0
# unknown) and sex (1 male, 2 female, 0 unknown).
.check_ped <- function(ped) {
  if (!is.data.frame(ped))
    .stop_input("'ped' must be a data frame with columns fid, iid, father, mother, affected",
         call. = FALSE)
  need <- c("fid", "iid", "father", "mother", "affected")
  lacking <- setdiff(need, names(ped))
  if (length(lacking))
    .stop_input(sprintf("'ped' lacks column%s %s", if (length(lacking) > 1) "s" else "",
                 paste(sprintf("'%s'", lacking), collapse = ", ")), call. = FALSE)
  if (!nrow(ped)) .stop_input("'ped' has no rows", call. = FALSE)
  as_id <- function(col) {
    v <- ped[[col]]
    if (is.factor(v)) v <- as.character(v)
    if (!is.character(v) && !is.numeric(v) && !is.logical(v))
      .stop_input(sprintf("'ped' column '%s' must hold identifiers (text or numbers)", col),
           call. = FALSE)
    v <- .id_text(v)
    bad <- which(!is.na(v) & !validUTF8(v))
    if (length(bad))
      .stop_input(sprintf("'ped' column '%s' row %d is not valid UTF-8 text", col, bad[1]),
           call. = FALSE)
    v
  }
  fid <- as_id("fid")
  iid <- as_id("iid")
  for (col in c("fid", "iid")) {
    v <- if (col == "fid") fid else iid
    bad <- which(is.na(v) | v == "")
    if (length(bad))
      .stop_input(sprintf("'ped' column '%s' is missing at row %d", col, bad[1]), call. = FALSE)
  }
  father <- as_id("father")
  mother <- as_id("mother")
  father[.is_missing_id(father)] <- NA_character_
  mother[.is_missing_id(mother)] <- NA_character_
  aff <- ped$affected
  if (is.factor(aff)) aff <- as.character(aff)
  aff_num <- .status_number(aff)
  bad <- which(!is.na(aff) & (is.na(aff_num) | !(aff_num %in% c(-9, 0, 1, 2))))
  if (length(bad))
    .stop_input(sprintf(paste("'ped' column 'affected' row %d holds %s; use 2 affected,",
                       "1 unaffected, 0, -9 or NA unknown"), bad[1], format(aff[bad[1]])),
         call. = FALSE)
  affected <- as.integer(aff_num)
  affected[is.na(aff_num) | aff_num < 1] <- 0L
  sex <- NULL
  if (!is.null(ped$sex)) {
    s <- .status_number(ped$sex)
    bad <- which(!is.na(ped$sex) & (is.na(s) | !(s %in% c(-9, 0, 1, 2))))
    if (length(bad))
      .stop_input(sprintf("'ped' column 'sex' row %d holds %s; use 1 male, 2 female, 0 or NA unknown",
                   bad[1], format(ped$sex[bad[1]])), call. = FALSE)
    sex <- as.integer(s)
    sex[is.na(s) | s < 1] <- 0L
  }
  list(fid = fid, iid = iid, father = father, mother = mother, affected = affected, sex = sex)
}

# Rows of each person's father and mother (NA when not given or not in the
# data) after the consistency checks: no identifier on two rows, nobody
# their own parent or ancestor, one person not both parents, parents' sex;
# with the distinct families and each row's number among them.  The
# identifiers are matched once as text, numbering them; the links and
# the checks are one native pass over those numbers (pedigree/links.cpp).
.link_parents <- function(p) {
  ids <- unique(p$iid)
  iid_no <- match(p$iid, ids)
  father_no <- match(p$father, ids)  # NA when not given or nobody's identifier
  mother_no <- match(p$mother, ids)
  fids <- unique(p$fid)
  fam_no <- match(p$fid, fids)
  r <- .Call(C_kv_link_parents, fam_no, iid_no, father_no, mother_no, p$sex, length(ids))
  a <- r$row_a
  b <- r$row_b
  if (r$problem == 1L)
    .stop_input(sprintf("'ped': person '%s' of family '%s' is on rows %d and %d", p$iid[b],
                 p$fid[b], a, b), call. = FALSE)
  if (r$problem == 2L)
    .stop_input(sprintf("'ped' row %d: person '%s' of family '%s' is their own parent", a,
                 p$iid[a], p$fid[a]), call. = FALSE)
  both <- which(!is.na(p$father) & !is.na(p$mother) & p$father == p$mother)
  if (length(both))
    .stop_input(sprintf("'ped' row %d: '%s' is both father and mother of '%s' in family '%s'",
                 both[1], p$father[both[1]], p$iid[both[1]], p$fid[both[1]]), call. = FALSE)
  if (r$problem == 3L)
    .stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is the father of '%s' (row %d) but their sex is female",
                 p$iid[a], p$fid[b], a, p$iid[b], b), call. = FALSE)
  if (r$problem == 4L)
    .stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is the mother of '%s' (row %d) but their sex is male",
                 p$iid[a], p$fid[b], a, p$iid[b], b), call. = FALSE)
  if (r$problem == 5L)
    .stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is a father on one row and a mother on another",
                 p$iid[a], p$fid[a], a), call. = FALSE)
  if (r$problem == 6L)
    .stop_input(sprintf("'ped': person '%s' of family '%s' (row %d) is their own ancestor", p$iid[a],
                 p$fid[a], a), call. = FALSE)
  list(father_row = r$father_row, mother_row = r$mother_row, families = fids,
       family_no = fam_no)
}

# The nuclear families of `ped` as the trio engines take them: the rows of
# each family (father, mother, then children in row order), the engine's
# identifiers and statuses, and an account of the people left out.
.build_families <- function(p, unaffected = c("ignore", "contrast"), max_children = 10L) {
  unaffected <- .match_arg(unaffected)
  links <- .link_parents(p)
  fi <- links$father_row
  mi <- links$mother_row
  n <- length(p$iid)
  has_parent <- !is.na(p$father) | !is.na(p$mother)
  usable <- !is.na(fi) & !is.na(mi)
  no_parents_in_data <- which(has_parent & !usable)
  is_parent <- seq_len(n) %in% c(fi[usable], mi[usable])
  unconnected <- which(!has_parent & !is_parent)
  # Families and children in a canonical order (family, father, mother,
  # child identifiers), so that the order of the rows of `ped` changes
  # nothing, not even the permutation draws.
  kids <- which(usable)
  kids <- kids[order(p$fid[kids], p$iid[fi[kids]], p$iid[mi[kids]], p$iid[kids],
                     method = "radix")]
  # A couple is its two rows; its children are adjacent in this order.
  couple <- as.double(fi[kids]) * (n + 1) + mi[kids]
  fam_of_kid <- cumsum(c(TRUE, couple[-1] != couple[-length(couple)]))
  if (!length(kids)) fam_of_kid <- integer()
  fam_count <- if (length(kids)) fam_of_kid[length(fam_of_kid)] else 0L
  counts <- tabulate(fam_of_kid, fam_count)
  big <- which(counts > max_children)
  if (length(big)) {
    k <- kids[match(big[1], fam_of_kid)]
    .stop_input(sprintf(paste("family '%s' (father '%s', mother '%s') has %d genotyped children;",
                       "at most %d per couple are supported"), p$fid[k], p$iid[fi[k]],
                 p$iid[mi[k]], counts[big[1]], max_children), call. = FALSE)
  }
  kid_status <- ifelse(p$affected[kids] == 2L, 1L,
                       ifelse(p$affected[kids] == 1L & unaffected == "contrast", 2L, 0L))
  first_at <- cumsum(counts) - counts + 1L  # each family's first child among `kids`
  first_kid <- kids[first_at]
  # Engine rows: per family the father, the mother, then the children.
  size <- counts + 2L
  start <- cumsum(size) - size
  total <- sum(size)
  kid_at <- start[fam_of_kid] + 2L + (seq_along(kids) - first_at[fam_of_kid]) + 1L
  rows <- integer(total)
  rows[start + 1L] <- fi[first_kid]
  rows[start + 2L] <- mi[first_kid]
  rows[kid_at] <- kids
  status <- integer(total)
  status[kid_at] <- kid_status
  role <- rep("child", total)
  role[start + 1L] <- "father"
  role[start + 2L] <- "mother"
  list(rows = rows,
       famid = as.character(rep.int(seq_len(fam_count), size)),
       pid = as.character(sequence(size)),
       # the user's identifiers key each child's permutation flips
       perm_keys = list(as.character(p$fid[rows]), as.character(p$iid[rows])),
       status = status,
       role = role,
       families = data.frame(family = seq_len(fam_count), fid = p$fid[first_kid],
                             father = p$iid[fi[first_kid]], mother = p$iid[mi[first_kid]],
                             children = counts, stringsAsFactors = FALSE),
       children_counted = sum(kid_status != 0L),
       children_uncounted = sum(kid_status == 0L),
       children_affected = sum(p$affected[kids] == 2L),
       children_unaffected = sum(p$affected[kids] == 1L),
       no_parents_in_data = no_parents_in_data,
       unconnected = unconnected)
}

#' Read a PLINK text pedigree
#'
#' Reads a PLINK `.ped` file (whitespace separated: family, person, father,
#' mother, sex, phenotype, then two allele columns per SNP, `0` a missing
#' allele) and optionally its `.map` file (one line per SNP: chromosome, SNP
#' name, genetic position and base-pair position, or without the genetic
#' position; a first line naming the columns is skipped). Either file may be
#' gzipped (`.gz`).
#'
#' In `affected`, PLINK's missing phenotype -9 becomes `NA`, and so does 0
#' when the column is coded case/control (1 unaffected, 2 affected); a
#' quantitative phenotype keeps its 0.
#'
#' @param file path of the `.ped` file.
#' @param map_file path of the `.map` file, or `NULL` to name the SNPs
#'   `snp1`, `snp2`, ...
#' @param chrx,par how the X is read when the genotypes are taken from the
#'   result (see [as_genotypes()]): with the default `"auto"`, SNPs of
#'   chromosome X or 23 outside the pseudo-autosomal regions of build `par`
#'   are X-linked, and males (`sex` 1) are haploid there.
#' @param missing the codes of a missing allele besides `0`, in place of
#'   the usual `N`, `-`, `?` and `NA` (for example `missing = "N"`
#'   when `-` is a deletion allele); see [as_genotypes()].
#' @param ped_file the old name of `file`, read with a deprecation warning
#'   until the next release.
#' @return a data frame of class `c("korvessa_ped", "data.frame")` with
#'   columns `fid`, `iid`, `father`, `mother`, `sex`, `affected` (the
#'   phenotype column), then two character columns per SNP named `<snp>.1`
#'   and `<snp>.2`. Every analysis function takes it as `geno` (and the trio
#'   functions as `ped`); [as_genotypes()] of it gives the genotypes with
#'   their allele labels and, from the map, chromosomes and positions.
#'   The result remembers which columns hold the SNPs: columns added to it
#'   later (strata, covariates) are data that `strata` and covariates can
#'   name, never read as SNPs.
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
#'                 system.file("extdata", "trios.map", package = "korvessa"))
#' ped[1:3, 1:8]
#' as_genotypes(ped)
#' @export
read_ped <- function(file, map_file = NULL, chrx = "auto", par = "GRCh38", missing = NULL,
                     ped_file) {
  if (!base::missing(ped_file))
    file <- .renamed_arg(ped_file, "ped_file", "file", base::missing(file))
  ped_file <- file
  chrx <- .check_chrx(chrx)
  par <- .check_par(par)
  if (!is.null(missing) && !is.character(missing))
    .stop_input("'missing' must be a character vector of the codes of a missing allele",
                call. = FALSE)
  fields <- .read_fields(ped_file, "file", min_fields = 6L)
  n_col <- ncol(fields)
  if ((n_col - 6L) %% 2L)
    .stop_input(sprintf("'%s' has %d genotype columns per line; two allele columns per SNP are needed",
                 ped_file, n_col - 6L), call. = FALSE)
  n_snp <- (n_col - 6L) %/% 2L
  snps <- paste0("snp", seq_len(n_snp))
  chr <- pos <- NULL
  if (!is.null(map_file)) {
    map <- .read_map(map_file)
    if (nrow(map) != n_snp)
      .stop_input(sprintf("'%s' lists %d SNPs but '%s' has %d", map_file, nrow(map), ped_file, n_snp),
           call. = FALSE)
    snps <- make.unique(map$snp)
    chr <- map$chr
    pos <- map$pos
  }
  out <- .ped_columns(fields[, 1:6, drop = FALSE], ped_file, attr(fields, "line"))
  labels <- data.frame(snp = snps, allele1 = rep(NA_character_, n_snp),
                       allele2 = rep(NA_character_, n_snp), stringsAsFactors = FALSE)
  if (n_snp) {
    geno <- as.data.frame(fields[, -(1:6), drop = FALSE], stringsAsFactors = FALSE)
    names(geno) <- paste0(rep(snps, each = 2L), c(".1", ".2"))
    # the labels as read; a SNP that does not decode (a third allele, a
    # half call) keeps none and is reported when it is analysed
    g <- tryCatch(.genotypes_from_alleles(geno, missing, "file"),
                  korvessa_input_error = function(e) NULL)
    if (!is.null(g)) labels <- g$alleles
    out <- cbind(out, geno)
  }
  out <- .new_ped(out, labels, chr, pos, "alleles", chrx, par)
  attr(out, "missing") <- missing
  out
}

# A korvessa_ped: the pedigree columns and genotype columns of a data frame,
# with what the file said about each SNP (labels, chromosome, position).
.new_ped <- function(d, labels, chr, pos, genotype_form, chrx = "auto",
                     par = .par_regions$GRCh38) {
  info <- data.frame(snp = labels$snp, allele1 = labels$allele1, allele2 = labels$allele2,
                     chr = if (is.null(chr)) NA_character_ else as.character(chr),
                     pos = if (is.null(pos)) NA_real_ else as.numeric(pos),
                     stringsAsFactors = FALSE)
  attr(d, "snp_info") <- info
  attr(d, "genotype_form") <- genotype_form
  attr(d, "chrx") <- chrx
  attr(d, "par") <- par
  class(d) <- c("korvessa_ped", "data.frame")
  d
}

.ped_attributes <- c("snp_info", "genotype_form", "chrx", "par", "missing")

#' @export
`[.korvessa_ped` <- function(x, ...) {
  kept <- attributes(x)[.ped_attributes]
  out <- NextMethod()
  if (is.data.frame(out))
    for (a in .ped_attributes) attr(out, a) <- kept[[a]]
  out
}

.unclass_ped <- function(x) {
  for (a in .ped_attributes) attr(x, a) <- NULL
  class(x) <- "data.frame"
  x
}

# The six pedigree columns of a .ped or .fam file, with PLINK's phenotype
# codes: -9 missing, and 0 missing too when the column is case/control.
.ped_columns <- function(f, path, line_no) {
  num <- function(v, what) {
    x <- suppressWarnings(as.numeric(v))
    bad <- which(is.na(x) & !(v %in% c("NA", "na")))
    if (length(bad))
      .stop_input(sprintf("'%s' line %d: the %s column holds '%s', which is not a number", path,
                   line_no[bad[1]], what, v[bad[1]]), call. = FALSE)
    x
  }
  affected <- num(f[, 6], "phenotype")
  affected[affected %in% -9] <- NA
  if (all(is.na(affected) | affected %in% c(0, 1, 2))) affected[affected %in% 0] <- NA
  data.frame(fid = f[, 1], iid = f[, 2], father = f[, 3], mother = f[, 4],
             sex = as.integer(num(f[, 5], "sex")), affected = affected,
             stringsAsFactors = FALSE)
}

# A PLINK .map (chromosome, SNP, [genetic position,] base-pair position) or
# the first columns of a .bim; a first line whose position is not a number
# names the columns and is skipped.
.read_map <- function(map_file, arg = "map_file") {
  map <- .read_fields(map_file, arg, min_fields = 2L, header_test = function(first) {
    length(first) >= 3L && is.na(suppressWarnings(as.numeric(first[length(first)])))
  })
  k <- ncol(map)
  pos <- rep(NA_real_, nrow(map))
  if (k >= 3L) {
    pos_col <- if (k >= 4L) 4L else 3L
    pos <- suppressWarnings(as.numeric(map[, pos_col]))
    bad <- which(is.na(pos) & !(map[, pos_col] %in% c("NA", "na")))
    if (length(bad))
      .stop_input(sprintf("'%s' line %d: the position '%s' is not a number", map_file,
                          attr(map, "line")[bad[1]], map[bad[1], pos_col]), call. = FALSE)
  }
  data.frame(chr = map[, 1], snp = map[, 2], pos = pos, stringsAsFactors = FALSE)
}

# The columns of a pedigree data frame that hold genotypes.  A reader's
# result knows them: the columns it wrote for the SNPs of the map or .bim
# that are still there, whatever else the user added (strata, covariates).
# In any other data frame they are every column but the pedigree's own and
# those the analysis reads as data (`data_columns`).
.ped_snp_columns <- function(x, data_columns = NULL) {
  info <- attr(x, "snp_info")
  if (inherits(x, "korvessa_ped") && !is.null(info)) {
    read_as <- if (identical(attr(x, "genotype_form"), "alleles"))
      paste0(rep(info$snp, each = 2L), c(".1", ".2")) else info$snp
    return(names(x)[names(x) %in% read_as])
  }
  setdiff(names(x), c(.ped_id_columns, data_columns))
}

# The genotypes held in `ped` itself, for the analyses that take no 'geno':
# one reading of its SNP columns for every analysis.
.ped_genotypes <- function(ped, max_snps, arg = "ped", data_columns = NULL) {
  if (inherits(ped, "korvessa_ped") && !is.null(attr(ped, "snp_info")))
    return(as_genotypes(ped, max_snps = max_snps, arg = arg))
  gcols <- .ped_snp_columns(ped, data_columns)
  if (!length(gcols))
    .stop_input(sprintf("'%s' has no genotype columns and 'geno' is NULL", arg), call. = FALSE)
  as_genotypes(as.data.frame(ped)[gcols], max_snps = max_snps, arg = arg)
}

# The genotypes of a korvessa_ped: its SNP columns decoded with the labels
# the file gave, plus chromosomes, positions and the iid column as person
# identifiers.  SNP columns that no longer hold what was read (the user
# rebuilt them) are read as any table is.
.genotypes_from_ped <- function(x, arg, chrx = "auto", par = .par_regions$GRCh38) {
  gcols <- .ped_snp_columns(x)
  if (!length(gcols))
    .stop_input(sprintf(paste("'%s' has no genotype columns: none of the SNP columns it was",
                              "read with is left (were they renamed or dropped?)"), arg),
                call. = FALSE)
  info <- attr(x, "snp_info")
  form <- attr(x, "genotype_form")
  d <- .unclass_ped(x)[gcols]
  ids <- if (!is.null(x$iid)) .id_text(x$iid) else NULL
  k <- NULL
  if (!is.null(info) && identical(form, "counts") && all(gcols %in% info$snp)) {
    k <- match(gcols, info$snp)
    g <- .genotypes_from_counts(d, arg)
    g$form <- "plink"
    g$alleles$allele1 <- info$allele1[k]
    g$alleles$allele2 <- info$allele2[k]
  } else if (!is.null(info) && identical(form, "alleles") && length(gcols) %% 2L == 0L &&
             all(.pair_stem(gcols[c(TRUE, FALSE)]) %in% info$snp) &&
             identical(gcols, paste0(rep(.pair_stem(gcols[c(TRUE, FALSE)]), each = 2L),
                                     c(".1", ".2")))) {
    k <- match(.pair_stem(gcols[c(TRUE, FALSE)]), info$snp)
    g <- .genotypes_from_alleles(d, attr(x, "missing"), arg)
    g$form <- "ped"
    g <- .new_genotypes(g)
    known <- which(!is.na(info$allele1[k]) & !is.na(info$allele2[k]))
    if (length(known)) {
      order <- lapply(known, function(i) c(info$allele1[k[i]], info$allele2[k[i]]))
      names(order) <- g$snps[known]
      g <- .apply_allele_order(g, order, arg)
    }
  } else {
    g <- as_genotypes(d, max_snps = .Machine$integer.max, arg = arg, chrx = chrx, par = par)
  }
  g$ids <- ids
  if (!is.null(k)) {
    if (!all(is.na(info$chr[k]))) g$chr <- info$chr[k]
    if (!all(is.na(info$pos[k]))) g$pos <- info$pos[k]
    # PLINK writes a male's X as a homozygous diploid: his sex says he is haploid
    g <- .resolve_ploidy(g, sex = x$sex, from_sex = TRUE, chrx = chrx, par = par, arg = arg)
  }
  .new_genotypes(g)
}

# Genotypes lined up with the rows of a checked pedigree `p`: by position
# when they carry no identifiers (or the pedigree's own, in its order), and
# otherwise by identifier (iid, or fid_iid as PLINK names VCF samples),
# with a message counting the people found in only one of them.
.match_genotypes_to_ped <- function(g, p, arg = "geno") {
  n <- length(p$iid)
  if (is.null(g$ids) || identical(.id_text(g$ids), p$iid)) {
    if (nrow(g$code) != n)
      .stop_input(sprintf("'%s' has %d rows but 'ped' has %d", arg, nrow(g$code), n), call. = FALSE)
    return(g)
  }
  ids <- .id_text(g$ids)
  dup <- which(duplicated(ids))
  if (length(dup))
    .stop_input(sprintf("'%s' holds sample '%s' twice (rows %d and %d)", arg, ids[dup[1]],
                        match(ids[dup[1]], ids), dup[1]), call. = FALSE)
  by_iid <- match(p$iid, ids)
  by_both <- match(paste(p$fid, p$iid, sep = "_"), ids)
  iid_unique <- !anyDuplicated(p$iid)
  if (sum(!is.na(by_both)) > sum(!is.na(by_iid)) || !iid_unique) {
    rows <- by_both
    if (!iid_unique && !any(!is.na(by_both)))
      .stop_input(sprintf(paste("'ped' uses person identifier '%s' in more than one family, so the",
                                "samples of '%s' cannot be matched by 'iid'; name them fid_iid"),
                          p$iid[anyDuplicated(p$iid)], arg), call. = FALSE)
  } else {
    rows <- by_iid
  }
  if (!any(!is.na(rows)))
    .stop_input(sprintf("none of the %d samples of '%s' is a person ('iid') of 'ped'", length(ids),
                        arg), call. = FALSE)
  only_ped <- sum(is.na(rows))
  only_geno <- length(ids) - sum(!is.na(rows))
  if (only_ped || only_geno) {
    parts <- c(if (only_ped) sprintf("%d %s of 'ped' %s not in '%s' (their calls are missing)",
                                     only_ped, if (only_ped == 1) "person" else "people",
                                     if (only_ped == 1) "is" else "are", arg),
               if (only_geno) sprintf("%d %s of '%s' %s not in 'ped' (left out)", only_geno,
                                      if (only_geno == 1) "sample" else "samples", arg,
                                      if (only_geno == 1) "is" else "are"))
    message(sprintf("matched '%s' to 'ped' by sample identifier: %s", arg,
                    paste(parts, collapse = "; ")))
  }
  code <- matrix(0L, n, ncol(g$code), dimnames = list(NULL, colnames(g$code)))
  hit <- which(!is.na(rows))
  code[hit, ] <- g$code[rows[hit], , drop = FALSE]
  g$code <- code
  if (!is.null(g$ploidy)) {
    ploidy <- matrix(2L, n, ncol(code), dimnames = dimnames(code))
    ploidy[hit, ] <- g$ploidy[rows[hit], , drop = FALSE]
    g$ploidy <- ploidy
  }
  g$ids <- p$iid
  g
}

#' Read a genotype file of unrelated people
#'
#' Reads a whitespace-separated file with one person per line: an identifier
#' and a genotype string in the library's code (`0` missing, `1` and `2`
#' homozygous, `3` heterozygous, one character per SNP). A first line that
#' names the columns (its second field a name such as `genotype`, not a
#' string of genotype codes) is a header; any other first line is data, and
#' a bad genotype on it is an error naming the line. The file may be
#' gzipped (`.gz`).
#'
#' @param file path of the file.
#' @param path the old name of `file`, read with a deprecation warning until
#'   the next release.
#' @return a data frame with columns `id` and `genotype`; pass
#'   `stats::setNames(d$genotype, d$id)` to [hap_em()] to keep the
#'   identifiers.
#' @examples
#' f <- tempfile()
#' writeLines(c("id genotype", "p1 1312", "p2 3302", "p3 1111"), f)
#' read_genotype_file(f)
#' @export
read_genotype_file <- function(file, path) {
  if (!missing(path)) file <- .renamed_arg(path, "path", "file", missing(file))
  path <- file
  fields <- .read_fields(path, "file", min_fields = 2L, header_test = function(first) {
    .names_a_column(first[2])
  })
  bad <- which(!grepl("^[0-3]+$", fields[, 2]))
  if (length(bad))
    .stop_input(sprintf("'%s' line %d: the genotype '%s' holds characters other than 0, 1, 2, 3",
                 path, attr(fields, "line")[bad[1]], fields[bad[1], 2]), call. = FALSE)
  len <- nchar(fields[, 2])
  bad <- which(len != len[1])
  if (length(bad))
    .stop_input(sprintf("'%s' line %d: the genotype has %d SNPs where the first has %d", path,
                 attr(fields, "line")[bad[1]], len[bad[1]], len[1]), call. = FALSE)
  data.frame(id = fields[, 1], genotype = fields[, 2], stringsAsFactors = FALSE)
}

# A field that names a column: it starts with a letter, is not NA, and is
# not mostly genotype codes (so that a mistyped genotype such as "13x2" or
# "x312" is data, not a header).
.names_a_column <- function(field) {
  if (is.na(field) || toupper(field) == "NA" || !grepl("^[A-Za-z]", field)) return(FALSE)
  codes <- nchar(gsub("[^0-3]", "", field))
  codes * 2 < nchar(field)
}

# The lines of a text file, plain or gzipped, with errors naming the file:
# a missing file, a damaged or truncated .gz, text that is not UTF-8.
.read_lines <- function(path, arg) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    .stop_input(sprintf("'%s' must be one file path", arg), call. = FALSE)
  if (dir.exists(path)) .stop_input(sprintf("'%s' is a directory, not a file", path), call. = FALSE)
  if (!file.exists(path)) .stop_input(sprintf("file '%s' does not exist", path), call. = FALSE)
  if (file.access(path, 4L) != 0L)
    .stop_input(sprintf("file '%s' cannot be read (no permission)", path), call. = FALSE)
  magic <- readBin(path, "raw", 2L)
  if (length(magic) == 2L && magic[1] == as.raw(0x6c) && magic[2] == as.raw(0x1b))
    .stop_input(sprintf("'%s' is a PLINK binary .bed file, not text: read it with read_plink()",
                        path), call. = FALSE)
  gz <- length(magic) == 2L && magic[1] == as.raw(0x1f) && magic[2] == as.raw(0x8b)
  if (gz) {
    problem <- .Call(C_kv_gz_check, normalizePath(path))
    if (!is.null(problem)) .stop_input(problem, call. = FALSE)
  }
  con <- if (gz) gzfile(path, "rb") else file(path, "rb")
  on.exit(close(con))
  lines <- tryCatch(readLines(con, warn = FALSE, encoding = "bytes", skipNul = TRUE),
                    error = function(e) .stop_input(sprintf("file '%s' cannot be read: %s", path,
                                                            conditionMessage(e)), call. = FALSE))
  bad <- which(!validUTF8(lines))
  if (length(bad))
    .stop_input(sprintf(paste("'%s' line %d is not valid UTF-8 text (a latin-1 file?); convert",
                              "the file to UTF-8, for example with iconv -f latin1 -t utf-8"),
                        path, bad[1]), call. = FALSE)
  Encoding(lines) <- "UTF-8"
  lines
}

# The whitespace-separated fields of a text file as a character matrix, one
# row per non-blank line (attribute "line": its line number); every line
# must have the same number of fields, at least `min_fields`.
.read_fields <- function(path, arg, min_fields, header_test = NULL) {
  lines <- .read_lines(path, arg)
  line_no <- seq_along(lines)
  # Lines with one space or one tab between fields, as PLINK writes them,
  # split on that character alone (much faster than a regular expression);
  # anything else splits on any run of whitespace.
  has <- function(text) any(grepl(text, lines, fixed = TRUE))
  plain <- !any(startsWith(lines, " ") | startsWith(lines, "\t") | endsWith(lines, " ") |
                  endsWith(lines, "\t")) && !has("\r") && !has("\f") && !has("\v")
  keep <- if (plain) nzchar(lines) else grepl("[^[:space:]]", lines)
  lines <- lines[keep]
  line_no <- line_no[keep]
  if (!length(lines)) .stop_input(sprintf("file '%s' is empty", path), call. = FALSE)
  if (plain && !has("\t") && !has("  ")) {
    split <- strsplit(lines, " ", fixed = TRUE)
  } else if (plain && !has(" ") && !has("\t\t")) {
    split <- strsplit(lines, "\t", fixed = TRUE)
  } else {
    split <- strsplit(trimws(lines), "[[:space:]]+")
  }
  if (!is.null(header_test) && header_test(split[[1]])) {
    split <- split[-1]
    line_no <- line_no[-1]
    if (!length(split)) .stop_input(sprintf("file '%s' has a header but no data", path), call. = FALSE)
  }
  counts <- lengths(split)
  if (counts[1] < min_fields)
    .stop_input(sprintf("'%s' line %d has %d fields; at least %d are needed", path, line_no[1],
                 counts[1], min_fields), call. = FALSE)
  bad <- which(counts != counts[1])
  if (length(bad))
    .stop_input(sprintf("'%s' line %d has %d fields where line %d has %d", path, line_no[bad[1]],
                 counts[bad[1]], line_no[1], counts[1]), call. = FALSE)
  out <- matrix(unlist(split, use.names = FALSE), ncol = counts[1], byrow = TRUE)
  attr(out, "line") <- line_no
  out
}
