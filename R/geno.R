# Genotype input: the forms every analysis function accepts, turned into one
# decoded form (the library's genotype code per person and SNP) with the SNP
# names, allele labels, chromosomes and positions that results are shown in.

#' Genotypes in the form the analysis functions use
#'
#' Every analysis function of the package takes its genotypes (`geno`) in
#' any of the forms below and calls `as_genotypes()` on them; call it
#' yourself to choose the form or the allele order explicitly, or to check a
#' data set once before several analyses.
#'
#' * **counts**: a numeric matrix or data frame of allele-2 counts, people
#'   in rows, SNPs in columns: 0, 1, 2, and `NA` for a missing call. Counts
#'   held as text (`"0"`, `"1"`, `"2"`) or factors are read with
#'   `form = "counts"`.
#' * **genotypes**: one column per SNP, each call two allele labels joined
#'   by nothing, `/` or `|`: `"AG"`, `"A/G"`, `"A|G"`, or VCF allele indices
#'   `"0/1"`, `"1|1"`. Phased calls are read as unphased. `NA`, `""`, `"."`,
#'   `"./."` and `".|."` are missing. So are the usual spellings of a
#'   no-call: the string `"NA"`, `"N/A"`, and calls whose alleles are both
#'   `N`, `-` or `?` (`"NN"`, `"--"`, `"N/N"`, `"?/?"`, a lone `"N"`); a
#'   message counts the calls read so. Give `missing` to replace that list.
#'   A call with one real allele and one no-call allele (`"A/."`, `"A/N"`)
#'   is an error. A call of one allele is a haploid call (see `chrx`). Whether `0` is an
#'   allele is decided for the whole table: when every call has a separator
#'   and every allele is a whole number, the alleles are indices and `0` is
#'   the first (REF) allele, so that `"0/0"` is homozygous, provided that
#'   some call pairs a 0 with another allele or no allele is above 1. In any
#'   other table (for example letter alleles, or 1/2 codes) `"00"` and
#'   `"0/0"` are missing; a table that holds allele indices in some columns
#'   and labels in others is an error.
#' * **alleles**: a matrix or data frame of allele labels, two adjacent
#'   columns per SNP (for example `"A"`/`"G"`, or 1/2 as haplo.stats and
#'   PLINK text files hold them); `0`, `NA`, `""` and `"."` (after trimming
#'   blanks) are a missing allele, and so are `N`, `-`, `?` and `"NA"`
#'   unless `missing` replaces them. The name of a SNP is
#'   the name of its first column, with a trailing `.1`, `_1`, `.a1`, `_a1`,
#'   `.a` or `_a` removed.
#' * **strings**: a character vector of the library's own genotype strings,
#'   one character per SNP: `"0"` missing, `"1"` and `"2"` homozygous for
#'   allele 1 or 2, `"3"` heterozygous.
#'
#' The results of [read_ped()] and [read_plink()] (class `korvessa_ped`)
#' give the genotypes they were read with, with the file's labels,
#' chromosomes and positions; [read_vcf()] returns a genotypes object.
#'
#' With `form = "auto"` the form is guessed:
#' * a character vector is strings;
#' * a matrix or data frame with any character or factor column is
#'   genotypes when its calls hold two alleles each (a separator, or two
#'   characters, in most calls) and alleles otherwise; counts held as text
#'   are thus read as labels, and any error then suggests `form = "counts"`;
#' * a numeric one is counts when at least 99.5% of its non-missing values
#'   are 0, 1 or 2 (or it has an odd number of columns) and its column
#'   names do not come in pairs (`rs1.1`,
#'   `rs1.2`, ...), and alleles otherwise (numeric allele codes 1-4, with
#'   their many 3s and 4s, are alleles). A numeric matrix of 1/2 allele
#'   codes without paired names therefore looks like counts: give
#'   `form = "alleles"` for it.
#' * logical values are refused: counts must be numbers.
#'
#' When the form was guessed, an error in the data says which form was
#' guessed, why, and which `form =` to give instead.
#'
#' @param x genotypes in one of the forms above, a `korvessa_ped` data frame
#'   from a reader, or a `korvessa_genotypes` object (returned as it is,
#'   after `allele_order`).
#' @param form `"auto"`, `"counts"`, `"genotypes"`, `"alleles"` or
#'   `"strings"`.
#' @param allele_order the order of each SNP's two labels: a list named by
#'   SNP (or in SNP order) of two labels, allele 1 first. For the forms with
#'   labels (genotypes, alleles, readers' results) it decides which label is
#'   allele 1, recoding the calls; SNPs not named keep the labels in sort
#'   order (or the file's order). For counts and strings, which carry no
#'   labels, it names allele 1 and allele 2 (the counted allele).
#' @param sep for the genotypes form, the separator between a call's two
#'   alleles when it is not `/` or `|` (for example `" "` or `"-"`).
#' @param missing the codes of a no-call, as whole calls (`"NN"`, `"--"`)
#'   or as single alleles (`"N"`), in place of the usual list above; for
#'   example `missing = "N"` when `-` is a deletion allele. `NA`, `""` and
#'   `"."` are always missing.
#' @param max_snps the most SNPs allowed (64 for unrelated people, 31 for
#'   trios).
#' @param arg the argument name used in error messages.
#' @param chrx which SNPs are X-linked, where males are haploid: `"auto"`
#'   (the default) those on chromosome `X`, `chrX` or `23` (PLINK's code),
#'   `TRUE` every SNP, `FALSE` none. Haploid calls (one allele, such as a
#'   VCF's `0` or `1`; in a table of allele indices a single `0` or `1` is
#'   one) are kept as haploid on the X, on Y and MT, and where the
#'   chromosome is unknown; elsewhere, and with `chrx = FALSE`, they are
#'   missing, with a message counting them. In a reader's result
#'   ([read_plink()], [read_ped()]), which writes a male's X as a
#'   homozygote, males (`sex` 1) are haploid at the X-linked SNPs; a male's
#'   heterozygous call there is a genotyping error, set missing with a
#'   message that counts such calls and names the first person, and a male
#'   heterozygous at most of his X-linked SNPs draws a warning that his sex
#'   or the region may be wrong. People of unknown sex are read as diploid
#'   there, with a message; with `chrx = TRUE` a reader's result must give
#'   every person's sex. A reader's own `chrx` and `par` hold unless
#'   given here.
#' @param par the pseudo-autosomal regions of the X, which are read as
#'   autosomal: `"GRCh38"` (the default; PAR1 10,001-2,781,479 and PAR2
#'   155,701,383-156,030,895), `"GRCh37"` (60,001-2,699,520 and
#'   154,931,044-155,260,560), `"hg19"`/`"hg38"`, or a two-column table of
#'   start and end positions (1-based, inclusive). SNPs without a position
#'   count as outside them.
#' @return an object of class `korvessa_genotypes`: a list with
#'   * `code`: integer matrix of the genotype code 0..3, people by SNPs;
#'   * `snps`: SNP names (identifiers);
#'   * `alleles`: data frame with columns `snp`, `allele1`, `allele2`, the
#'     labels of each SNP's alleles (allele 2 is the one counted; `NA` for a
#'     label never seen);
#'   * `chr`: character vector of each SNP's chromosome, or `NULL` when
#'     unknown;
#'   * `pos`: numeric vector of each SNP's base-pair position, or `NULL`
#'     when unknown;
#'   * `ids`: person identifiers (row names of the input, a reader's `iid`
#'     or sample names), or `NULL`;
#'   * `form`: the form it was read from (`"counts"`, `"genotypes"`,
#'     `"alleles"`, `"strings"`, `"ped"`, `"plink"`, `"vcf"`);
#'   * `ploidy`: `NULL` when every call is diploid, or an integer matrix
#'     like `code` holding 1 for a haploid call (coded 1 or 2, the
#'     homozygote of its allele) and 2 for the others;
#'   * `x_linked`: per SNP, whether it was read as X-linked (`NA` when its
#'     chromosome is unknown).
#'
#'   `print()` and `summary()` say how many people are haploid at some SNPs
#'   and how many SNPs were read as X-linked.
#' @examples
#' counts <- matrix(c(0, 1, 2, NA, 1, 1), nrow = 3,
#'                  dimnames = list(NULL, c("rs1", "rs2")))
#' as_genotypes(counts, allele_order = list(rs1 = c("C", "T")))$alleles
#' calls <- data.frame(rs1 = c("A/G", "G/G", "A|A"), rs2 = c("CT", "TT", NA))
#' as_genotypes(calls)$code
#' as_genotypes(data.frame(rs1 = c("0/1", "1/1", "0/0")))$alleles
#' pairs <- data.frame(rs1.1 = c("A", "A", "G"), rs1.2 = c("A", "G", "G"),
#'                     rs2.1 = c("C", "T", ""), rs2.2 = c("T", "T", ""))
#' g <- as_genotypes(pairs)
#' g$alleles
#' as_genotypes(c("13", "23", "30"))$code
#' @export
as_genotypes <- function(x, form = c("auto", "counts", "genotypes", "alleles", "strings"),
                         allele_order = NULL, sep = NULL, missing = NULL, max_snps = 31L,
                         arg = "geno", chrx = "auto", par = "GRCh38") {
  chrx_given <- !base::missing(chrx)
  par_given <- !base::missing(par)
  chrx <- .check_chrx(chrx)
  par <- .check_par(par)
  if (!is.numeric(max_snps) || length(max_snps) != 1L || is.na(max_snps) || max_snps < 1)
    .stop_input("'max_snps' must be one whole number of at least 1", call. = FALSE)
  if (!is.null(sep) && (!is.character(sep) || length(sep) != 1L || is.na(sep) || !nzchar(sep)))
    .stop_input("'sep' must be one non-empty string", call. = FALSE)
  if (!is.null(missing) && !is.character(missing) && !is.numeric(missing))
    .stop_input("'missing' must be a character vector of the codes of a missing call",
                call. = FALSE)
  if (inherits(x, "korvessa_genotypes")) {
    .check_snp_count(length(x$snps), max_snps, arg)
    return(.apply_allele_order(x, allele_order, arg))
  }
  if (inherits(x, "korvessa_ped")) {
    # a reader's own chrx and par hold unless given here
    if (!chrx_given && !is.null(attr(x, "chrx"))) chrx <- attr(x, "chrx")
    if (!par_given && !is.null(attr(x, "par"))) par <- attr(x, "par")
    g <- .genotypes_from_ped(x, arg, chrx, par)
    .check_snp_count(length(g$snps), max_snps, arg)
    return(.apply_allele_order(g, allele_order, arg))
  }
  form <- .match_arg(form)
  if (length(dim(x)) == 2L && ncol(x) == 0L)
    .stop_input(sprintf("'%s' has no SNPs", arg), call. = FALSE)
  if (length(dim(x)) == 2L && nrow(x) == 0L)
    .stop_input(sprintf("'%s' holds no people (it has %d %s and no rows)", arg, ncol(x),
                        if (ncol(x) == 1L) "column" else "columns"), call. = FALSE)
  guess <- NULL
  if (form == "auto") {
    guess <- .guess_form(x, arg, sep, missing)
    form <- guess$form
  }
  decode <- function() {
    g <- switch(form,
                strings = .genotypes_from_strings(x, arg),
                counts = .genotypes_from_counts(x, arg),
                genotypes = .genotypes_from_calls(x, sep, missing, arg),
                alleles = .genotypes_from_alleles(x, missing, arg))
    g$form <- form
    .check_snp_count(length(g$snps), max_snps, arg)
    if (!nrow(g$code)) .stop_input(sprintf("'%s' holds no people", arg), call. = FALSE)
    g <- .resolve_ploidy(g, g$haploid, chrx = chrx, par = par, arg = arg)
    .apply_allele_order(.new_genotypes(g), allele_order, arg)
  }
  if (is.null(guess)) return(decode())
  withCallingHandlers(decode(), korvessa_input_error = function(e) {
    if (any(e$argument %in% c("max_snps", "allele_order", "sep", "missing"))) return()
    .stop_input(sprintf("%s\n(%s was guessed as %s: %s; %s)", conditionMessage(e), arg,
                        .form_words[[guess$form]], guess$why, guess$instead), call. = FALSE)
  })
}

.form_words <- list(counts = "allele counts", genotypes = "per-SNP genotype calls",
                    alleles = "allele pairs (two columns per SNP)",
                    strings = "genotype strings")

# The fields every genotypes object has, in one order; chr and pos stay
# NULL when the source does not give them.
.new_genotypes <- function(g) {
  out <- list(code = g$code, snps = g$snps, alleles = g$alleles, chr = g$chr, pos = g$pos,
              ids = g$ids, form = g$form, ploidy = g$ploidy, x_linked = g$x_linked)
  class(out) <- "korvessa_genotypes"
  out
}

#' @export
print.korvessa_genotypes <- function(x, ...) {
  cat(sprintf("Genotypes of %d people at %d SNPs (%s form), %.1f%% of calls missing\n",
              nrow(x$code), ncol(x$code), x$form,
              100 * mean(x$code == 0L)))
  .ploidy_line(.n_haploid(x), x$x_linked)
  tab <- x$alleles
  if (!is.null(x$chr)) tab$chr <- x$chr
  if (!is.null(x$pos)) tab$pos <- x$pos
  print(utils::head(tab, 10), row.names = FALSE)
  if (nrow(tab) > 10) cat("...\n")
  invisible(x)
}

#' The SNPs of a genotypes object as a table
#'
#' One row per SNP: its name, chromosome and position (`NA` when unknown),
#' allele labels, the frequency of allele 2 among the called alleles, and
#' the share of people with a missing call. `summary()` prints the same
#' table after a line counting people, SNPs and missing calls.
#'
#' @param x,object a `korvessa_genotypes` object from [as_genotypes()] or a
#'   reader.
#' @param row.names,optional,... unused; for the generics.
#' @return a data frame with columns `snp`, `chr`, `pos`, `allele1`,
#'   `allele2`, `allele2_freq`, `missing` (`summary()`: an object whose
#'   print method shows it).
#' @examples
#' g <- as_genotypes(data.frame(rs1 = c("A/G", "G/G", NA), rs2 = c("CC", "CT", "TT")))
#' as.data.frame(g)
#' @export
as.data.frame.korvessa_genotypes <- function(x, row.names = NULL, optional = FALSE, ...) {
  code <- x$code
  n_snp <- ncol(code)
  called <- unname(colSums(code != 0L))
  copies2 <- unname(colSums(code == 2L) * 2 + colSums(code == 3L))
  alleles <- 2 * called
  if (!is.null(x$ploidy)) {
    # a haploid call is one allele
    one <- x$ploidy == 1L & code != 0L
    alleles <- alleles - unname(colSums(one))
    copies2 <- copies2 - unname(colSums(one & code == 2L))
  }
  data.frame(snp = x$snps,
             chr = if (is.null(x$chr)) rep(NA_character_, n_snp) else x$chr,
             pos = if (is.null(x$pos)) rep(NA_real_, n_snp) else x$pos,
             allele1 = x$alleles$allele1, allele2 = x$alleles$allele2,
             allele2_freq = ifelse(called > 0, copies2 / alleles, NA_real_),
             missing = if (nrow(code)) 1 - called / nrow(code) else rep(NA_real_, n_snp),
             stringsAsFactors = FALSE)
}

#' @rdname as.data.frame.korvessa_genotypes
#' @export
summary.korvessa_genotypes <- function(object, ...) {
  structure(list(n_people = nrow(object$code), n_snps = ncol(object$code), form = object$form,
                 missing = mean(object$code == 0L), n_haploid = .n_haploid(object),
                 n_x_linked = sum(object$x_linked %in% TRUE), snps = as.data.frame(object)),
            class = "summary.korvessa_genotypes")
}

#' @export
print.summary.korvessa_genotypes <- function(x, digits = 4, ...) {
  cat(sprintf("Genotypes of %d people at %d SNPs (%s form), %.1f%% of calls missing\n",
              x$n_people, x$n_snps, x$form, 100 * x$missing))
  .ploidy_line(x$n_haploid, rep(TRUE, x$n_x_linked))
  print(x$snps, digits = digits, row.names = FALSE)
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

.columns_of <- function(x) {
  if (is.data.frame(x)) return(as.list(x))
  lapply(seq_len(ncol(x)), function(j) x[, j])
}

# The form a table is read in when none is given, why, and what to give
# instead: list(form, why, instead).
.guess_form <- function(x, arg, sep = NULL, missing = NULL) {
  if (is.null(dim(x))) {
    if (is.character(x) || is.factor(x))
      return(list(form = "strings", why = "it is a character vector",
                  instead = "for other forms give a matrix or data frame"))
    .stop_input(sprintf(paste("'%s' must be a matrix or data frame of allele counts, genotype",
                              "calls or allele labels, or a character vector of genotype",
                              "strings"), arg), call. = FALSE)
  }
  if (length(dim(x)) != 2L)
    .stop_input(sprintf("'%s' must be a matrix or data frame, not an array of %d dimensions",
                        arg, length(dim(x))), call. = FALSE)
  if (is.data.frame(x)) {
    kinds <- vapply(x, function(v) {
      if (is.character(v) || is.factor(v)) "text"
      else if (is.logical(v)) "logical" else if (is.numeric(v)) "number" else "other"
    }, "")
  } else {
    kinds <- if (is.character(x)) "text" else if (is.logical(x)) "logical"
             else if (is.numeric(x)) "number" else "other"
    kinds <- rep(kinds, ncol(x))
  }
  cn <- colnames(x)
  if (is.null(cn)) cn <- paste0("snp", seq_len(ncol(x)))
  if (any(kinds == "other"))
    .stop_input(sprintf("'%s' column '%s' holds %s values, not genotypes", arg,
                        cn[which(kinds == "other")[1]],
                        class(.columns_of(x)[[which(kinds == "other")[1]]])[1]), call. = FALSE)
  # a logical column of NA only is an empty column (read.csv makes them)
  logical_cols <- which(kinds == "logical")
  if (length(logical_cols)) {
    cols <- .columns_of(x)
    for (j in logical_cols) {
      if (!all(is.na(cols[[j]])))
        .stop_input(sprintf(paste("'%s' column '%s' holds TRUE/FALSE values; allele counts",
                                  "must be numbers 0, 1, 2 or NA"), arg, cn[j]), call. = FALSE)
    }
  }
  if (any(kinds == "text")) {
    cols <- .columns_of(x)
    # no-calls ("N", "NN", "N/N") say nothing of the form
    no_call <- c(.vcf_missing, if (is.null(missing)) {
      c(.no_call_calls, .no_call_alleles, paste0(.no_call_alleles, .no_call_alleles),
        paste0(.no_call_alleles, "/", .no_call_alleles))
    } else .missing_codes(missing))
    two <- one <- with_sep <- 0
    for (j in which(kinds == "text")) {
      v <- .trim(cols[[j]])
      u <- unique(v)
      times <- tabulate(match(v, u), length(u))
      keep <- !is.na(u) & !(u %in% no_call)
      u <- u[keep]
      times <- times[keep]
      joined <- grepl("[/|]", u)
      if (!is.null(sep)) joined <- joined | grepl(sep, u, fixed = TRUE)
      with_sep <- with_sep + sum(times[joined])
      n <- nchar(u, type = "bytes")
      two <- two + sum(times[n == 2L])
      one <- one + sum(times[n == 1L])
    }
    if (with_sep > 0 || (two > one && !.names_come_in_pairs(colnames(x)))) {
      why <- if (with_sep > 0)
               sprintf("its calls hold two alleles joined by %s",
                       if (is.null(sep)) "'/' or '|'" else sprintf("'%s', '/' or '|'", sep))
             else "most of its calls hold two characters"
      return(list(form = "genotypes", why = why,
                  instead = "give form = \"alleles\" for two columns per SNP, or form = \"counts\" for counts held as text"))
    }
    return(list(form = "alleles", why = "it holds text whose values are single alleles",
                instead = "give form = \"genotypes\" for one column per SNP, or form = \"counts\" for counts held as text"))
  }
  if (.names_come_in_pairs(colnames(x)))
    return(list(form = "alleles", why = "its column names come in pairs",
                instead = "give form = \"counts\" for allele counts"))
  cols <- if (is.data.frame(x)) lapply(x, function(v) if (is.logical(v)) as.integer(v) else v)
          else if (is.logical(x)) matrix(as.integer(x), nrow(x)) else x
  tally <- .Call(C_kv_counts_code, cols, FALSE)
  share <- if (tally$nonmissing > 0) tally$in_range / tally$nonmissing else 1
  if (share >= 0.995 || ncol(x) %% 2L)
    return(list(form = "counts",
                why = if (share >= 0.995) sprintf("%s of its values are 0, 1 or 2", .percent(share))
                      else sprintf("it has an odd number of columns (%d), so they are not allele pairs", ncol(x)),
                instead = "give form = \"alleles\" for numeric allele codes, two columns per SNP"))
  list(form = "alleles",
       why = sprintf("only %s of its values are 0, 1 or 2", .percent(share)),
       instead = "give form = \"counts\" for allele counts")
}

# Text with leading and trailing blanks removed, trimming only the values
# that have them (a regular expression over every call is slow).
.trim <- function(v) {
  v <- as.character(v)
  sp <- which(startsWith(v, " ") | endsWith(v, " ") | startsWith(v, "\t") | endsWith(v, "\t"))
  if (length(sp)) v[sp] <- trimws(v[sp])
  v
}

.percent <- function(p) {
  txt <- sprintf("%.1f%%", 100 * p)
  if (p < 1 && txt == "100.0%") txt <- "99.9%"
  txt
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
  bad <- which(!nzchar(x))
  if (length(bad))
    .stop_input(sprintf("'%s' row %d is an empty string; a genotype string holds one character per SNP",
                        arg, bad[1]), call. = FALSE)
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
  raw <- utf8ToInt(paste(x, collapse = "")) - 48L
  code <- matrix(raw, nrow = length(x), ncol = n_snp, byrow = TRUE)
  snps <- paste0("snp", seq_len(n_snp))
  colnames(code) <- snps
  list(code = code, snps = snps, alleles = .unlabelled_alleles(snps), ids = names(x))
}

.unlabelled_alleles <- function(snps) {
  data.frame(snp = snps, allele1 = rep("1", length(snps)), allele2 = rep("2", length(snps)),
             stringsAsFactors = FALSE)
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
  if (is.matrix(x) && (is.integer(x) || is.double(x)) && !is.object(x)) {
    cols <- x
  } else {
    cols <- .columns_of(x)
    for (j in seq_along(cols)) {
      v <- cols[[j]]
      if (is.factor(v)) v <- as.character(v)
      if (is.character(v)) {
        v <- trimws(v)
        v[v %in% c("", "NA", ".")] <- NA_character_
        num <- suppressWarnings(as.numeric(v))
        bad <- which(is.na(num) & !is.na(v))
        if (length(bad))
          .stop_input(sprintf("'%s' column '%s' row %d holds \"%s\", which is not a count", arg,
                              snps[j], bad[1], v[bad[1]]), call. = FALSE)
        v <- num
      } else if (is.logical(v)) {
        if (!all(is.na(v)))
          .stop_input(sprintf(paste("'%s' column '%s' holds TRUE/FALSE values; allele counts",
                                    "must be numbers 0, 1, 2 or NA"), arg, snps[j]), call. = FALSE)
        v <- as.integer(v)
      } else if (!is.numeric(v)) {
        .stop_input(sprintf("'%s' column '%s' is not numeric", arg, snps[j]), call. = FALSE)
      }
      if (!is.integer(v)) v <- as.double(v)
      cols[[j]] <- v
    }
  }
  res <- .Call(C_kv_counts_code, cols, TRUE)
  if (is.null(res$code))
    .stop_input(sprintf("'%s' column '%s' row %d holds %s; allele counts are 0, 1, 2 or NA", arg,
                        snps[res$bad_col], res$bad_row, format(res$bad_value)), call. = FALSE)
  code <- res$code
  res$code <- NULL  # so that naming the columns does not copy the matrix
  dimnames(code) <- list(NULL, snps)
  list(code = code, snps = snps, alleles = .unlabelled_alleles(snps), ids = .row_ids(x))
}

.missing_codes <- function(missing) if (is.null(missing)) character() else as.character(missing)

# The usual spellings of a no-call: as an allele (alone, doubled "NN" or
# separated "N/N") and as a whole call.  A user's `missing` replaces them;
# NA, "" and VCF's "." are missing whatever `missing` says.
.no_call_alleles <- c("N", "-", "?", "NA")
.no_call_calls <- c("NA", "N/A")
.vcf_missing <- c("", ".", "./.", ".|.")

# A message counting the calls that a no-call spelling made missing.
.report_no_calls <- function(count, first, arg) {
  if (!count) return(invisible())
  message(sprintf(paste("%d %s written as a no-call in '%s' read as missing (first: \"%s\" in",
                        "column '%s' row %d); give 'missing' to choose the codes of a no-call"),
                  count, if (count == 1) "call" else "calls", arg, first$value, first$column,
                  first$row))
}

# Per-SNP genotype calls: each column one SNP, each cell two allele labels.
.genotypes_from_calls <- function(x, sep, missing, arg) {
  if (is.null(dim(x)) || length(dim(x)) != 2L)
    .stop_input(sprintf("'%s' must be a matrix or data frame with one column of genotype calls per SNP",
                        arg), call. = FALSE)
  snps <- .snp_names(colnames(x), ncol(x))
  cols <- .columns_of(x)
  if (is.data.frame(x)) {
    text <- vapply(cols, function(v) is.character(v) || is.factor(v), TRUE)
    numbers <- which(!text & !vapply(cols, function(v) all(is.na(v)), TRUE))
    if (length(numbers) && any(text))
      .stop_input(sprintf(paste("'%s' column '%s' holds numbers where column '%s' holds genotype",
                                "calls; give every SNP as calls (\"A/G\", \"0/1\"), or give",
                                "counts alone"), arg, snps[numbers[1]], snps[which(text)[1]]),
                  call. = FALSE)
  }
  user_missing <- .missing_codes(missing)
  if (is.null(missing)) {
    none <- c(.vcf_missing, .no_call_calls)
    no_allele <- c(".", .no_call_alleles)
  } else {
    none <- c(.vcf_missing, user_missing)
    no_allele <- c(".", user_missing)
  }
  seps <- c("/", "|")
  bad_call <- function(j, row, value) {
    .stop_input(sprintf("'%s' column '%s' row %d holds \"%s\", which is not two alleles%s", arg,
                        snps[j], row, value,
                        if (is.null(sep)) " joined by nothing, '/' or '|' (give 'sep' for another separator)"
                        else sprintf(" joined by '%s'", sep)), call. = FALSE)
  }
  no_calls <- 0
  first_no_call <- NULL
  note_no_calls <- function(j, rows, values) {
    if (!length(rows)) return()
    if (is.null(first_no_call))
      first_no_call <<- list(value = values[1], column = snps[j], row = rows[1])
    no_calls <<- no_calls + length(rows)
  }
  # The two alleles of each call of column j (NA when missing), whether it
  # is haploid, and whether every diploid call has a separator.  Calls of
  # single-character alleles ("A/G", "AG") are cut by position; the rest
  # are split on the separator.  Alleles spelled as a no-call are NA.
  split_col <- function(j) {
    v <- .trim(cols[[j]])
    spelled <- which(!is.na(v) & v %in% none & !(v %in% .vcf_missing))
    note_no_calls(j, spelled, v[spelled])
    v[is.na(v) | v %in% none] <- NA_character_
    ok <- which(!is.na(v))
    w <- v[ok]
    a <- b <- rep(NA_character_, length(v))
    haploid <- rep(FALSE, length(v))
    nc <- nchar(w, type = "chars")
    first <- substr(w, 1L, 1L)
    mid <- substr(w, 2L, 2L)
    if (is.null(sep)) {
      three <- nc == 3L & mid %in% seps & !(first %in% seps) & !(substr(w, 3L, 3L) %in% seps)
      two <- nc == 2L & !(first %in% seps) & !(mid %in% seps)
      one <- nc == 1L & !(first %in% seps)
    } else {
      three <- two <- rep(FALSE, length(w))
      one <- !grepl(sep, w, fixed = TRUE)
    }
    a[ok[three]] <- first[three]
    b[ok[three]] <- substr(w[three], 3L, 3L)
    a[ok[two]] <- first[two]
    b[ok[two]] <- mid[two]
    # a lone no-call allele ("N", "-") is a missing call, not a haploid one
    lone_none <- one & w %in% no_allele
    note_no_calls(j, ok[lone_none & w != "."], w[lone_none & w != "."])
    haploid[ok[one & !lone_none]] <- TRUE
    a[ok[one & !lone_none]] <- w[one & !lone_none]
    rest <- which(!(three | two | one))
    if (length(rest)) {
      parts <- if (is.null(sep)) strsplit(w[rest], "[/|]") else strsplit(w[rest], sep, fixed = TRUE)
      fine <- lengths(parts) == 2L & vapply(parts, function(p) all(nzchar(p)), TRUE)
      if (!all(fine)) bad_call(j, ok[rest[!fine][1]], w[rest[!fine][1]])
      a[ok[rest]] <- vapply(parts, `[`, "", 1L)
      b[ok[rest]] <- vapply(parts, `[`, "", 2L)
    }
    gone_a <- a %in% no_allele
    gone_b <- b %in% no_allele
    both <- which(gone_a & gone_b & !(a %in% "." & b %in% "."))
    note_no_calls(j, both, v[both])
    a[gone_a] <- NA_character_
    b[gone_b] <- NA_character_
    # "NN" says nothing of whether the calls have a separator
    two_real <- two & !(first %in% no_allele & mid %in% no_allele)
    list(a = a, b = b, haploid = haploid, with_sep = !is.null(sep) || !any(two_real))
  }
  calls <- lapply(seq_along(cols), split_col)
  # Allele indices (VCF style) when every call has a separator and every
  # allele is a whole number, and 0 is not merely the missing pair "0/0".
  alleles_of <- lapply(calls, function(cl) {
    u <- unique(c(cl$a, cl$b))
    u[!is.na(u)]
  })
  all_alleles <- unique(unlist(alleles_of, use.names = FALSE))
  index_col <- vapply(seq_along(calls), function(j) {
    length(alleles_of[[j]]) > 0 && all(grepl("^[0-9]+$", alleles_of[[j]])) && calls[[j]]$with_sep
  }, TRUE)
  has_calls <- lengths(alleles_of) > 0
  numeric_table <- length(all_alleles) > 0 && all(index_col | !has_calls) &&
    all(vapply(calls, `[[`, TRUE, "with_sep"))
  pairs_zero <- vapply(calls, function(cl) {
    k <- !is.na(cl$a) & !is.na(cl$b)
    any(xor(cl$a[k] == "0", cl$b[k] == "0"))
  }, TRUE)
  zero_is_allele <- FALSE
  if (numeric_table) {
    zero_is_allele <- any(pairs_zero) || max(as.numeric(all_alleles)) <= 1
  } else if (any(index_col & pairs_zero) && any(has_calls & !index_col)) {
    # VCF allele indices beside labels: 0 cannot be both an allele and a no-call
    j <- which(index_col & pairs_zero)[1]
    k <- which(has_calls & !index_col)[1]
    rj <- which(xor(calls[[j]]$a %in% "0", calls[[j]]$b %in% "0") &
                  !is.na(calls[[j]]$a) & !is.na(calls[[j]]$b))[1]
    rk <- which(!is.na(calls[[k]]$a))[1]
    .stop_input(sprintf(paste("'%s' mixes allele indices (column '%s' row %d holds \"%s\") with",
                              "allele labels (column '%s' row %d holds \"%s\"); recode one so",
                              "that the table holds one kind"),
                        arg, snps[j], rj, .trim(cols[[j]][rj]), snps[k], rk, .trim(cols[[k]][rk])),
                call. = FALSE)
  }
  n <- nrow(x)
  code <- matrix(0L, n, length(snps), dimnames = list(NULL, snps))
  a1 <- a2 <- rep(NA_character_, length(snps))
  haploid <- NULL
  for (s in seq_along(snps)) {
    cl <- calls[[s]]
    u <- cl$a
    v <- cl$b
    if (!zero_is_allele) {
      u[u %in% "0"] <- NA_character_
      v[v %in% "0"] <- NA_character_
    }
    # a haploid call is coded as the homozygote of its allele, and marked
    one <- which(cl$haploid & !is.na(u))
    if (length(one)) {
      v[one] <- u[one]
      if (is.null(haploid)) haploid <- matrix(FALSE, n, length(snps))
      haploid[one, s] <- TRUE
    }
    half <- which(xor(is.na(u), is.na(v)))
    if (length(half))
      .stop_input(sprintf("'%s' column '%s' row %d holds \"%s\" with one allele missing", arg,
                          snps[s], half[1], trimws(as.character(cols[[s]][half[1]]))),
                  call. = FALSE)
    labels <- unique(c(u[!is.na(u)], v[!is.na(v)]))
    labels <- if (numeric_table) labels[order(as.numeric(labels))] else sort(labels)
    if (length(labels) > 2L) {
      seen <- unique(c(rbind(u, v)))
      seen <- seen[!is.na(seen)]
      first <- min(which(u %in% seen[3] | v %in% seen[3]))
      .stop_input(sprintf("'%s' column '%s' has more than two alleles (%s); the third first appears at row %d",
                          arg, snps[s], paste(labels, collapse = ", "), first), call. = FALSE)
    }
    a1[s] <- if (length(labels) >= 1L) labels[1] else NA_character_
    a2[s] <- if (length(labels) >= 2L) labels[2] else NA_character_
    n2 <- (u %in% a2[s]) + (v %in% a2[s])
    code[, s] <- ifelse(is.na(u), 0L, c(1L, 3L, 2L)[n2 + 1L])
  }
  .report_no_calls(no_calls, first_no_call, arg)
  list(code = code, snps = snps,
       alleles = data.frame(snp = snps, allele1 = a1, allele2 = a2, stringsAsFactors = FALSE),
       ids = .row_ids(x), haploid = haploid)
}

.genotypes_from_alleles <- function(x, missing, arg) {
  if (is.null(dim(x)) || length(dim(x)) != 2L)
    .stop_input(sprintf("'%s' must be a matrix or data frame with two columns per SNP", arg),
         call. = FALSE)
  if (ncol(x) %% 2L)
    .stop_input(sprintf("'%s' has %d %s; allele labels need two adjacent columns per SNP",
                 arg, ncol(x), if (ncol(x) == 1L) "column" else "columns"), call. = FALSE)
  n_snp <- ncol(x) %/% 2L
  cn <- colnames(x)
  snps <- .snp_names(if (!is.null(cn)) .pair_stem(cn[c(TRUE, FALSE)]), n_snp)
  quiet <- c("", "0", ".")
  none <- c(quiet, if (is.null(missing)) .no_call_alleles else .missing_codes(missing))
  no_calls <- 0
  first_no_call <- NULL
  col_text <- function(j) {
    v <- .trim(if (is.data.frame(x)) x[[j]] else x[, j])
    v[is.na(v) | v %in% none] <- NA_character_
    v
  }
  code <- matrix(0L, nrow(x), n_snp, dimnames = list(NULL, snps))
  a1 <- a2 <- character(n_snp)
  for (s in seq_len(n_snp)) {
    raw_u <- .trim(if (is.data.frame(x)) x[[2L * s - 1L]] else x[, 2L * s - 1L])
    u <- col_text(2L * s - 1L)
    v <- col_text(2L * s)
    spelled <- which(is.na(u) & is.na(v) & !is.na(raw_u) & !(raw_u %in% quiet))
    if (length(spelled)) {
      if (is.null(first_no_call))
        first_no_call <- list(value = raw_u[spelled[1]],
                              column = if (is.null(cn)) 2L * s - 1L else cn[2L * s - 1L],
                              row = spelled[1])
      no_calls <- no_calls + length(spelled)
    }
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
    a1[s] <- if (length(labels) >= 1L) labels[1] else NA_character_
    a2[s] <- if (length(labels) >= 2L) labels[2] else NA_character_
    n2 <- (u %in% a2[s]) + (v %in% a2[s])
    code[, s] <- ifelse(is.na(u), 0L, c(1L, 3L, 2L)[n2 + 1L])
  }
  .report_no_calls(no_calls, first_no_call, arg)
  list(code = code, snps = snps,
       alleles = data.frame(snp = snps, allele1 = a1, allele2 = a2, stringsAsFactors = FALSE),
       ids = .row_ids(x))
}

# Applies a user's allele order to a decoded genotypes object: for SNPs
# without labels (counts, strings) it names the alleles; for labelled SNPs
# it decides which label is allele 1, swapping the homozygous codes where
# the order is reversed.
.apply_allele_order <- function(g, allele_order, arg) {
  if (is.null(allele_order)) return(g)
  snps <- g$snps
  if (!is.list(allele_order)) allele_order <- as.list(allele_order)
  if (is.null(names(allele_order))) {
    if (length(allele_order) != length(snps))
      .stop_input(sprintf("'allele_order' has %d entries for %d SNPs; name them by SNP",
                          length(allele_order), length(snps)), argument = "allele_order")
    names(allele_order) <- snps
  }
  unknown <- setdiff(names(allele_order), snps)
  if (length(unknown))
    .stop_input(sprintf("'allele_order' names SNP '%s', which is not in '%s'", unknown[1], arg),
                argument = "allele_order")
  unlabelled <- g$form %in% c("counts", "strings")
  swap_code <- c(0L, 2L, 1L, 3L)
  for (nm in names(allele_order)) {
    s <- match(nm, snps)
    ord <- as.character(allele_order[[nm]])
    if (length(ord) != 2L || anyNA(ord) || ord[1] == ord[2])
      .stop_input(sprintf("'allele_order' for SNP '%s' must be two different labels", nm),
                  argument = "allele_order")
    cur <- c(g$alleles$allele1[s], g$alleles$allele2[s])
    if (unlabelled && identical(cur, c("1", "2"))) {
      g$alleles$allele1[s] <- ord[1]
      g$alleles$allele2[s] <- ord[2]
      next
    }
    seen <- cur[!is.na(cur)]
    extra <- setdiff(seen, ord)
    if (length(extra))
      .stop_input(sprintf("'allele_order' for SNP '%s' lacks allele '%s' seen in '%s'", nm,
                          extra[1], arg), argument = "allele_order")
    if (!is.na(cur[1]) && cur[1] == ord[2])
      g$code[, s] <- swap_code[g$code[, s] + 1L]
    g$alleles$allele1[s] <- ord[1]
    g$alleles$allele2[s] <- ord[2]
  }
  g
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
