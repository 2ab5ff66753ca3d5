# Genotype input: the three forms every analysis function accepts, turned
# into one decoded form (the library's genotype code per person and SNP) with
# the SNP names and allele labels that the results are shown in.

#' Genotypes in the form the analysis functions use
#'
#' Every analysis function of the package takes its genotypes (`geno`) in
#' any of three forms and calls `as_genotypes()` on them; call it yourself to
#' choose the form or the allele order explicitly, or to check a data set
#' once before several analyses.
#'
#' * **counts**: a numeric matrix or data frame of allele-2 counts, people
#'   in rows, SNPs in columns: 0, 1, 2, and `NA` for a missing call.
#' * **alleles**: a matrix or data frame of allele labels, two adjacent
#'   columns per SNP (for example `"A"`/`"G"`, or 1/2 as haplo.stats and
#'   PLINK text files hold them); `0`, `NA` or `""` is a missing allele. The
#'   name of a SNP is the name of its first column, with a trailing `.1`,
#'   `_1`, `.a1`, `_a1`, `.a` or `_a` removed.
#' * **strings**: a character vector of the library's own genotype strings,
#'   one character per SNP: `"0"` missing, `"1"` and `"2"` homozygous for
#'   allele 1 or 2, `"3"` heterozygous.
#'
#' With `form = "auto"` a character vector is read as strings, a matrix or
#' data frame with any character or factor column as alleles, and a numeric
#' one as counts, unless its values go beyond 0..2 or its column names come
#' in pairs (`rs1.1`, `rs1.2`, ...), which make it alleles. A numeric
#' matrix of 1/2 allele codes without such names looks like counts: give
#' `form = "alleles"` for it.
#'
#' @param x genotypes in one of the three forms, or a `korvessa_genotypes`
#'   object (returned as it is).
#' @param form `"auto"`, `"counts"`, `"alleles"` or `"strings"`.
#' @param allele_order for the alleles form, the order of each SNP's two
#'   labels: a list named by SNP (or in SNP order) of two labels, allele 1
#'   first. SNPs not named take their labels in sort order.
#' @param max_snps the most SNPs allowed (16 for unrelated people, 31 for
#'   trios).
#' @param arg the argument name used in error messages.
#' @return an object of class `korvessa_genotypes`: a list with `code`
#'   (integer matrix of the genotype code 0..3, people by SNPs), `snps` (SNP
#'   names), `alleles` (data frame with columns `snp`, `allele1`, `allele2`),
#'   `ids` (row names of the input or `NULL`) and `form`.
#' @examples
#' counts <- matrix(c(0, 1, 2, NA, 1, 1), nrow = 3,
#'                  dimnames = list(NULL, c("rs1", "rs2")))
#' as_genotypes(counts)
#' pairs <- data.frame(rs1.1 = c("A", "A", "G"), rs1.2 = c("A", "G", "G"),
#'                     rs2.1 = c("C", "T", ""), rs2.2 = c("T", "T", ""))
#' g <- as_genotypes(pairs)
#' g$alleles
#' as_genotypes(c("13", "23", "30"))$code
#' @export
as_genotypes <- function(x, form = c("auto", "counts", "alleles", "strings"),
                         allele_order = NULL, max_snps = 31L, arg = "geno") {
  if (inherits(x, "korvessa_genotypes")) {
    .check_snp_count(length(x$snps), max_snps, arg)
    return(x)
  }
  form <- match.arg(form)
  if (length(dim(x)) == 2L && ncol(x) == 0L)
    .stop_input(sprintf("'%s' has no SNPs", arg), call. = FALSE)
  if (form == "auto") form <- .guess_form(x, arg)
  g <- switch(form,
              strings = .genotypes_from_strings(x, arg),
              counts = .genotypes_from_counts(x, arg),
              alleles = .genotypes_from_alleles(x, allele_order, arg))
  g$form <- form
  .check_snp_count(length(g$snps), max_snps, arg)
  if (!nrow(g$code)) .stop_input(sprintf("'%s' holds no people", arg), call. = FALSE)
  class(g) <- "korvessa_genotypes"
  g
}

#' @export
print.korvessa_genotypes <- function(x, ...) {
  cat(sprintf("Genotypes of %d people at %d SNPs (%s form), %.1f%% of calls missing\n",
              nrow(x$code), ncol(x$code), x$form,
              100 * mean(x$code == 0L)))
  print(utils::head(x$alleles, 10), row.names = FALSE)
  if (nrow(x$alleles) > 10) cat("...\n")
  invisible(x)
}

.check_snp_count <- function(n, max_snps, arg) {
  if (n > max_snps)
    .stop_input(sprintf("'%s' has %d SNPs; at most %d are supported here", arg, n, max_snps),
         call. = FALSE)
  if (n < 1) .stop_input(sprintf("'%s' has no SNPs", arg), call. = FALSE)
}

.pair_stem <- function(nm) sub("[._](a?[12]|[ab])$", "", nm)

.names_come_in_pairs <- function(nm) {
  if (is.null(nm) || length(nm) %% 2L || !length(nm)) return(FALSE)
  odd <- nm[c(TRUE, FALSE)]
  even <- nm[c(FALSE, TRUE)]
  all(.pair_stem(odd) == .pair_stem(even)) && all(odd != even) &&
    all(grepl("[._](a?1|a)$", odd))
}

.guess_form <- function(x, arg) {
  if (is.null(dim(x))) {
    if (is.character(x) || is.factor(x)) return("strings")
    .stop_input(sprintf(paste("'%s' must be a matrix or data frame of allele counts or allele",
                       "labels, or a character vector of genotype strings"), arg),
         call. = FALSE)
  }
  cols <- if (is.data.frame(x)) x else list(x)
  text <- vapply(cols, function(v) is.character(v) || is.factor(v), TRUE)
  if (any(text)) return("alleles")
  if (.names_come_in_pairs(colnames(x))) return("alleles")
  vals <- unlist(lapply(cols, function(v) as.vector(v)), use.names = FALSE)
  if (length(vals) && any(!is.na(vals) & (vals > 2 | vals < 0)) && ncol(x) %% 2L == 0L)
    return("alleles")
  "counts"
}

.snp_names <- function(nm, n) {
  if (is.null(nm) || anyNA(nm) || any(!nzchar(nm))) nm <- paste0("snp", seq_len(n))
  make.unique(as.character(nm))
}

.genotypes_from_strings <- function(x, arg) {
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x) || !is.null(dim(x)))
    .stop_input(sprintf("'%s' must be a character vector of genotype strings", arg), call. = FALSE)
  if (!length(x)) .stop_input(sprintf("'%s' holds no people", arg), call. = FALSE)
  bad <- which(is.na(x))
  if (length(bad)) .stop_input(sprintf("'%s' is NA at row %d", arg, bad[1]), call. = FALSE)
  bad <- which(!grepl("^[0-3]*$", x, useBytes = TRUE))
  if (length(bad)) {
    r <- bad[1]
    chars <- strsplit(x[r], "", useBytes = TRUE)[[1]]
    p <- which(!chars %in% c("0", "1", "2", "3"))[1]
    .stop_input(sprintf(paste("'%s' row %d: character %d is not a genotype code",
                       "(0 missing, 1 or 2 homozygous, 3 heterozygous)"), arg, r, p),
         call. = FALSE)
  }
  n_snp <- nchar(x[1], type = "bytes")
  bad <- which(nchar(x, type = "bytes") != n_snp)
  if (length(bad))
    .stop_input(sprintf("'%s' row %d has %d SNPs where row 1 has %d", arg, bad[1],
                 nchar(x[bad[1]], type = "bytes"), n_snp), call. = FALSE)
  code <- matrix(0L, length(x), n_snp)
  if (n_snp) {
    raw <- utf8ToInt(paste(x, collapse = "")) - 48L
    code <- matrix(raw, nrow = length(x), ncol = n_snp, byrow = TRUE)
  }
  snps <- paste0("snp", seq_len(n_snp))
  colnames(code) <- snps
  list(code = code, snps = snps,
       alleles = data.frame(snp = snps, allele1 = rep("1", n_snp), allele2 = rep("2", n_snp),
                            stringsAsFactors = FALSE),
       ids = names(x))
}

.row_ids <- function(x) {
  rn <- rownames(x)
  if (is.null(rn) || (is.data.frame(x) && .row_names_info(x) < 0)) return(NULL)
  rn
}

.genotypes_from_counts <- function(x, arg) {
  if (is.null(dim(x)) || length(dim(x)) != 2L)
    .stop_input(sprintf("'%s' must be a matrix or data frame of allele-2 counts", arg), call. = FALSE)
  snps <- .snp_names(colnames(x), ncol(x))
  code <- matrix(0L, nrow(x), ncol(x), dimnames = list(NULL, snps))
  for (j in seq_len(ncol(x))) {
    v <- if (is.data.frame(x)) x[[j]] else x[, j]
    if (is.factor(v)) v <- as.character(v)
    if (is.character(v)) {
      num <- suppressWarnings(as.numeric(v))
      bad <- which(is.na(num) & !is.na(v) & nzchar(trimws(v)))
      if (length(bad))
        .stop_input(sprintf("'%s' column '%s' row %d holds \"%s\", which is not a count", arg,
                     snps[j], bad[1], v[bad[1]]), call. = FALSE)
      v <- num
    } else if (!is.numeric(v) && !is.logical(v)) {
      .stop_input(sprintf("'%s' column '%s' is not numeric", arg, snps[j]), call. = FALSE)
    }
    v <- as.double(v)
    bad <- which(!is.na(v) & !(v %in% c(0, 1, 2)))
    if (length(bad))
      .stop_input(sprintf("'%s' column '%s' row %d holds %s; allele counts are 0, 1, 2 or NA", arg,
                   snps[j], bad[1], format(v[bad[1]])), call. = FALSE)
    code[, j] <- ifelse(is.na(v), 0L, c(1L, 3L, 2L)[v + 1])
  }
  list(code = code, snps = snps,
       alleles = data.frame(snp = snps, allele1 = rep("1", length(snps)),
                            allele2 = rep("2", length(snps)), stringsAsFactors = FALSE),
       ids = .row_ids(x))
}

.genotypes_from_alleles <- function(x, allele_order, arg) {
  if (is.null(dim(x)) || length(dim(x)) != 2L)
    .stop_input(sprintf("'%s' must be a matrix or data frame with two columns per SNP", arg),
         call. = FALSE)
  if (ncol(x) %% 2L)
    .stop_input(sprintf("'%s' has %d columns; allele labels need two adjacent columns per SNP",
                 arg, ncol(x)), call. = FALSE)
  n_snp <- ncol(x) %/% 2L
  cn <- colnames(x)
  snps <- .snp_names(if (!is.null(cn)) .pair_stem(cn[c(TRUE, FALSE)]), n_snp)
  if (!is.null(allele_order)) {
    if (!is.list(allele_order)) allele_order <- as.list(allele_order)
    if (is.null(names(allele_order))) {
      if (length(allele_order) != n_snp)
        .stop_input(sprintf("'allele_order' has %d entries for %d SNPs; name them by SNP",
                     length(allele_order), n_snp), call. = FALSE)
      names(allele_order) <- snps
    }
    unknown <- setdiff(names(allele_order), snps)
    if (length(unknown))
      .stop_input(sprintf("'allele_order' names SNP '%s', which is not in '%s'", unknown[1], arg),
           call. = FALSE)
  }
  col_text <- function(j) {
    v <- if (is.data.frame(x)) x[[j]] else x[, j]
    v <- as.character(v)
    v[is.na(v) | v == "" | v == "0"] <- NA_character_
    trimws(v)
  }
  code <- matrix(0L, nrow(x), n_snp, dimnames = list(NULL, snps))
  a1 <- a2 <- character(n_snp)
  for (s in seq_len(n_snp)) {
    u <- col_text(2L * s - 1L)
    v <- col_text(2L * s)
    half <- which(xor(is.na(u), is.na(v)))
    if (length(half))
      .stop_input(sprintf("'%s' SNP '%s' (columns %d and %d) row %d has one allele missing", arg,
                   snps[s], 2L * s - 1L, 2L * s, half[1]), call. = FALSE)
    labels <- sort(unique(c(u[!is.na(u)], v[!is.na(v)])))
    if (length(labels) > 2L) {
      seen <- unique(c(rbind(u, v)))
      seen <- seen[!is.na(seen)]
      first <- min(which(u %in% seen[3] | v %in% seen[3]))
      .stop_input(sprintf("'%s' SNP '%s' (columns %d and %d) has more than two alleles (%s); the third first appears at row %d",
                   arg, snps[s], 2L * s - 1L, 2L * s, paste(sort(seen), collapse = ", "),
                   first), call. = FALSE)
    }
    ord <- allele_order[[snps[s]]]
    if (!is.null(ord)) {
      ord <- as.character(ord)
      if (length(ord) != 2L || anyNA(ord) || ord[1] == ord[2])
        .stop_input(sprintf("'allele_order' for SNP '%s' must be two different labels", snps[s]),
             call. = FALSE)
      extra <- setdiff(labels, ord)
      if (length(extra))
        .stop_input(sprintf("'allele_order' for SNP '%s' lacks allele '%s' seen in '%s'", snps[s],
                     extra[1], arg), call. = FALSE)
      labels <- ord
    }
    a1[s] <- if (length(labels) >= 1L) labels[1] else NA_character_
    a2[s] <- if (length(labels) >= 2L) labels[2] else NA_character_
    n2 <- (u %in% a2[s]) + (v %in% a2[s])
    code[, s] <- ifelse(is.na(u), 0L, c(1L, 3L, 2L)[n2 + 1L])
  }
  list(code = code, snps = snps,
       alleles = data.frame(snp = snps, allele1 = a1, allele2 = a2, stringsAsFactors = FALSE),
       ids = .row_ids(x))
}

# Genotype strings of the library's code, one per person.
.code_strings <- function(code) {
  if (!ncol(code)) return(rep("", nrow(code)))
  chars <- c("0", "1", "2", "3")[code + 1L]
  dim(chars) <- dim(code)
  do.call(paste0, lapply(seq_len(ncol(code)), function(j) chars[, j]))
}

# Haplotype allele strings ("1"/"2" per SNP) shown in allele labels, joined
# by "-": "1212" -> "A-G-T-C".
.haplotype_labels <- function(hap, alleles) {
  if (!length(hap)) return(character())
  n_snp <- nrow(alleles)
  a1 <- ifelse(is.na(alleles$allele1), "?", alleles$allele1)
  a2 <- ifelse(is.na(alleles$allele2), "?", alleles$allele2)
  vapply(strsplit(hap, "", fixed = TRUE), function(ch) {
    if (length(ch) != n_snp) return(NA_character_)
    paste(ifelse(ch == "1", a1, a2), collapse = "-")
  }, "")
}

# One column per SNP holding the allele label of each haplotype.
.haplotype_columns <- function(hap, alleles) {
  out <- lapply(seq_len(nrow(alleles)), function(s) {
    ch <- substr(hap, s, s)
    ifelse(ch == "1", alleles$allele1[s], alleles$allele2[s])
  })
  names(out) <- alleles$snp
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}
