# Pedigrees: checking a ped data frame, building the nuclear families the
# trio engines take, and reading PLINK text pedigrees and genotype files.

.ped_id_columns <- c("fid", "iid", "father", "mother", "affected", "sex")

.is_missing_id <- function(v) is.na(v) | v == "" | v == "0"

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
    v <- as.character(v)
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
  aff_num <- suppressWarnings(as.numeric(as.character(aff)))
  bad <- which(!is.na(aff) & (is.na(aff_num) | !(aff_num %in% c(-9, 0, 1, 2))))
  if (length(bad))
    .stop_input(sprintf(paste("'ped' column 'affected' row %d holds %s; use 2 affected,",
                       "1 unaffected, 0, -9 or NA unknown"), bad[1], format(aff[bad[1]])),
         call. = FALSE)
  affected <- ifelse(is.na(aff_num) | aff_num < 1, 0L, as.integer(aff_num))
  sex <- NULL
  if (!is.null(ped$sex)) {
    s <- suppressWarnings(as.numeric(as.character(ped$sex)))
    bad <- which(!is.na(ped$sex) & (is.na(s) | !(s %in% c(-9, 0, 1, 2))))
    if (length(bad))
      .stop_input(sprintf("'ped' column 'sex' row %d holds %s; use 1 male, 2 female, 0 or NA unknown",
                   bad[1], format(ped$sex[bad[1]])), call. = FALSE)
    sex <- ifelse(is.na(s) | s < 1, 0L, as.integer(s))
  }
  list(fid = fid, iid = iid, father = father, mother = mother, affected = affected, sex = sex)
}

# Rows of each person's father and mother (NA when not given or not in the
# data) after the consistency checks: no identifier on two rows, nobody
# their own parent or ancestor, one person not both parents, parents' sex.
.link_parents <- function(p) {
  # A person is the number pair (family, identifier), kept as one double:
  # matching numbers is linear and makes no new strings.
  ids <- unique(p$iid)
  fam_no <- match(p$fid, unique(p$fid))
  person_key <- function(id) fam_no * (length(ids) + 1) + match(id, ids)
  key <- person_key(p$iid)
  dup <- which(duplicated(key))
  if (length(dup)) {
    first <- match(key[dup[1]], key)
    .stop_input(sprintf("'ped': person '%s' of family '%s' is on rows %d and %d", p$iid[dup[1]],
                 p$fid[dup[1]], first, dup[1]), call. = FALSE)
  }
  self <- which(!is.na(p$father) & p$father == p$iid | !is.na(p$mother) & p$mother == p$iid)
  if (length(self))
    .stop_input(sprintf("'ped' row %d: person '%s' of family '%s' is their own parent", self[1],
                 p$iid[self[1]], p$fid[self[1]]), call. = FALSE)
  both <- which(!is.na(p$father) & !is.na(p$mother) & p$father == p$mother)
  if (length(both))
    .stop_input(sprintf("'ped' row %d: '%s' is both father and mother of '%s' in family '%s'",
                 both[1], p$father[both[1]], p$iid[both[1]], p$fid[both[1]]), call. = FALSE)
  fi <- match(person_key(p$father), key)  # NA for an unknown or absent parent
  mi <- match(person_key(p$mother), key)
  if (!is.null(p$sex)) {
    bad <- which(!is.na(fi) & p$sex[fi] == 2L)
    if (length(bad))
      .stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is the father of '%s' (row %d) but their sex is female",
                   p$iid[fi[bad[1]]], p$fid[bad[1]], fi[bad[1]], p$iid[bad[1]], bad[1]),
           call. = FALSE)
    bad <- which(!is.na(mi) & p$sex[mi] == 1L)
    if (length(bad))
      .stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is the mother of '%s' (row %d) but their sex is male",
                   p$iid[mi[bad[1]]], p$fid[bad[1]], mi[bad[1]], p$iid[bad[1]], bad[1]),
           call. = FALSE)
  }
  in_two_roles <- intersect(stats::na.omit(fi), stats::na.omit(mi))
  if (length(in_two_roles)) {
    r <- in_two_roles[1]
    .stop_input(sprintf("'ped': '%s' of family '%s' (row %d) is a father on one row and a mother on another",
                 p$iid[r], p$fid[r], r), call. = FALSE)
  }
  # Generations: a person's is one more than their parents'; people on a
  # cycle of parenthood never get one.
  n <- length(key)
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
    gen[ready] <- pmax(pf[ready], pm[ready]) + 1L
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
    .stop_input(sprintf("'ped': person '%s' of family '%s' (row %d) is their own ancestor", p$iid[r],
                 p$fid[r], r), call. = FALSE)
  }
  list(father_row = fi, mother_row = mi)
}

# The nuclear families of `ped` as the trio engines take them: the rows of
# each family (father, mother, then children in row order), the engine's
# identifiers and statuses, and an account of the people left out.
.build_families <- function(p, unaffected = c("ignore", "contrast"), max_children = 10L) {
  unaffected <- match.arg(unaffected)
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
#' name, genetic and base-pair position) into the data frame that
#' [trio_tdt()] takes.
#'
#' @param ped_file path of the `.ped` file.
#' @param map_file path of the `.map` file, or `NULL` to name the SNPs
#'   `snp1`, `snp2`, ...
#' @return a data frame with columns `fid`, `iid`, `father`, `mother`,
#'   `sex`, `affected` (the phenotype column), then two character columns
#'   per SNP named `<snp>.1` and `<snp>.2`.
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
#'                 system.file("extdata", "trios.map", package = "korvessa"))
#' ped[1:3, 1:8]
#' @export
read_ped <- function(ped_file, map_file = NULL) {
  fields <- .read_fields(ped_file, "ped_file", min_fields = 6L)
  n_col <- ncol(fields)
  if ((n_col - 6L) %% 2L)
    .stop_input(sprintf("'%s' has %d genotype columns per line; two allele columns per SNP are needed",
                 ped_file, n_col - 6L), call. = FALSE)
  n_snp <- (n_col - 6L) %/% 2L
  snps <- paste0("snp", seq_len(n_snp))
  if (!is.null(map_file)) {
    map <- .read_fields(map_file, "map_file", min_fields = 2L)
    if (nrow(map) != n_snp)
      .stop_input(sprintf("'%s' lists %d SNPs but '%s' has %d", map_file, nrow(map), ped_file, n_snp),
           call. = FALSE)
    snps <- make.unique(map[, 2])
  }
  num <- function(v, what) {
    x <- suppressWarnings(as.numeric(v))
    bad <- which(is.na(x) & !(v %in% c("NA", "na")))
    if (length(bad))
      .stop_input(sprintf("'%s' line %d: the %s column holds '%s', which is not a number", ped_file,
                   bad[1], what, v[bad[1]]), call. = FALSE)
    x
  }
  out <- data.frame(fid = fields[, 1], iid = fields[, 2], father = fields[, 3],
                    mother = fields[, 4], sex = as.integer(num(fields[, 5], "sex")),
                    affected = num(fields[, 6], "phenotype"), stringsAsFactors = FALSE)
  if (n_snp) {
    geno <- as.data.frame(fields[, -(1:6), drop = FALSE], stringsAsFactors = FALSE)
    names(geno) <- paste0(rep(snps, each = 2L), c(".1", ".2"))
    out <- cbind(out, geno)
  }
  out
}

#' Read a genotype file of unrelated people
#'
#' Reads a whitespace-separated file with one person per line: an identifier
#' and a genotype string in the library's code (`0` missing, `1` and `2`
#' homozygous, `3` heterozygous, one character per SNP). A first line whose
#' second field is not a genotype string is taken as a header.
#'
#' @param path path of the file.
#' @return a data frame with columns `id` and `genotype`; pass
#'   `stats::setNames(d$genotype, d$id)` to [hap_em()] to keep the
#'   identifiers.
#' @examples
#' f <- tempfile()
#' writeLines(c("id genotype", "p1 1312", "p2 3302", "p3 1111"), f)
#' read_genotype_file(f)
#' @export
read_genotype_file <- function(path) {
  fields <- .read_fields(path, "path", min_fields = 2L, header_test = function(first) {
    !grepl("^[0-3]+$", first[2])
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

# The whitespace-separated fields of a text file as a character matrix, one
# row per non-blank line (attribute "line": its line number); every line
# must have the same number of fields, at least `min_fields`.
.read_fields <- function(path, arg, min_fields, header_test = NULL) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    .stop_input(sprintf("'%s' must be one file path", arg), call. = FALSE)
  if (dir.exists(path)) .stop_input(sprintf("'%s' is a directory, not a file", path), call. = FALSE)
  if (!file.exists(path)) .stop_input(sprintf("file '%s' does not exist", path), call. = FALSE)
  lines <- readLines(path, warn = FALSE, encoding = "UTF-8")
  line_no <- seq_along(lines)
  keep <- grepl("[^[:space:]]", lines)
  lines <- lines[keep]
  line_no <- line_no[keep]
  if (!length(lines)) .stop_input(sprintf("file '%s' is empty", path), call. = FALSE)
  split <- strsplit(trimws(lines), "[[:space:]]+")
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
