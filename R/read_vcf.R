# VCF and BCF genotypes through htslib (when the package was built with it).

#' Read genotypes from a VCF or BCF file
#'
#' Reads the GT calls of the biallelic SNPs of a VCF (plain, gzipped or
#' bgzipped) or BCF file, in a region or for a list of SNP identifiers.
#' A bgzipped VCF with a tabix (`.tbi`) or CSI (`.csi`) index, or a BCF with
#' a CSI index, is read through the index in the region only; any other
#' file is streamed.
#'
#' REF is allele 1 and ALT allele 2 (the counted allele). Multi-allelic
#' sites, indels and other variants that are not SNPs, and sites without an
#' ALT allele or without a GT field are left out with a message counting
#' them. Haploid calls (a male's single allele on the X, written `0` or
#' `1`) are kept as haploid on the X (see `chrx`), where the genotypes
#' object's `ploidy` marks them; elsewhere, and with `chrx = FALSE`, they
#' are read as missing with a message counting them. Calls of more than two
#' alleles and calls with one allele missing are read as missing, with a
#' message counting them. Phased calls are read unphased. A GT that names
#' an allele the record lacks (`0/5` at a biallelic site) or is not a
#' genotype (`x/y`), a line with too few fields or sample columns, and a
#' sample named twice in the header are errors naming the line (or, read
#' through an index, the record) and its position. Records on contigs that
#' the header does not declare are read, with a message, as bcftools reads
#' them. An index older than its file is not used (with a warning): the file
#' is streamed instead.
#'
#' This reader needs the package to have been built with htslib (found by
#' `configure` through pkg-config); without it, `read_vcf()` stops with an
#' error that says what to install.
#'
#' @param file path of the VCF or BCF file.
#' @param region `NULL` for the whole file; one string `"chr"`,
#'   `"chr:pos"` or `"chr:start-end"` (1-based, inclusive) for a region,
#'   where a bare name counts as a chromosome when the header lists it as a
#'   contig, and chromosomes match with or without a leading `chr`; or SNP identifiers (the ID column) to keep, which are found by
#'   streaming the file.
#' @param samples sample names to read, in the order wanted, or `NULL` for
#'   all.
#' @param chrx,par which SNPs are X-linked (see [as_genotypes()]): by
#'   default those on chromosome X (or chrX, 23) outside the
#'   pseudo-autosomal regions of build `par`.
#' @return a genotypes object (see [as_genotypes()]) with the SNP
#'   identifiers (`chr:pos` where the ID is `.`), `chr`, `pos`, REF/ALT as
#'   `allele1`/`allele2`, the sample names as `ids`, and `form` `"vcf"`.
#'   Every analysis function takes it as `geno`; the trio functions match
#'   its samples to the pedigree's `iid`.
#' @examples
#' # the bundled trios as a bgzipped VCF with its tabix index
#' f <- system.file("extdata", "trios.vcf.gz", package = "korvessa")
#' if (korvessa_has_htslib()) {
#'   v <- read_vcf(f, region = "1:15000-45000")
#'   print(v)
#'   # samples are matched to the pedigree's iid
#'   ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"))
#'   print(trio_tdt(ped[, 1:6], geno = v, progress = FALSE))
#' }
#' @export
read_vcf <- function(file, region = NULL, samples = NULL, chrx = "auto", par = "GRCh38") {
  chrx <- .check_chrx(chrx)
  par <- .check_par(par)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    .stop_input("'file' must be one file path", call. = FALSE)
  if (dir.exists(file)) .stop_input(sprintf("'%s' is a directory, not a file", file), call. = FALSE)
  if (!file.exists(file)) .stop_input(sprintf("file '%s' does not exist", file), call. = FALSE)
  if (!korvessa_has_htslib()) .stop_input(.no_htslib_message(), call. = FALSE)
  path <- normalizePath(file)
  head <- .Call(C_kv_vcf_header, path)
  if (!is.null(head$error)) .stop_input(head$error, call. = FALSE)
  if (!isTRUE(head$has_gt))
    .stop_input(sprintf("'%s' has no GT field in its header: genotypes cannot be read", file),
                call. = FALSE)
  all_samples <- head$samples
  if (!length(all_samples)) .stop_input(sprintf("'%s' has no samples", file), call. = FALSE)
  if (is.null(samples)) {
    sample_idx <- seq_along(all_samples)
  } else {
    if (is.factor(samples)) samples <- as.character(samples)
    if (!is.character(samples) || !length(samples) || anyNA(samples))
      .stop_input("'samples' must be sample names", call. = FALSE)
    sample_idx <- match(samples, all_samples)
    if (anyNA(sample_idx))
      .stop_input(sprintf("sample '%s' is not in '%s'", samples[is.na(sample_idx)][1], file),
                  call. = FALSE)
    if (anyDuplicated(samples))
      .stop_input(sprintf("'samples' names '%s' twice", samples[anyDuplicated(samples)]),
                  call. = FALSE)
  }
  chr <- NA_character_
  beg <- end <- 0
  ids <- NULL
  use_index <- FALSE
  if (!is.null(region)) {
    if (is.factor(region)) region <- as.character(region)
    if (!is.character(region) || !length(region) || anyNA(region))
      .stop_input("'region' must be \"chr:start-end\" or SNP identifiers", call. = FALSE)
    r <- if (length(region) == 1L) .parse_region(region) else NULL
    # "chr1" finds contig "1" and the other way round, as read_plink() does
    contig <- if (!is.null(r)) .vcf_contig(r$chr, head$contigs)
    if (!is.null(r) && r$whole && is.na(contig)) r <- NULL
    if (is.null(r)) {
      ids <- enc2utf8(region)
    } else {
      r <- .check_region_arg(region)
      if (length(head$contigs) && is.na(contig))
        .stop_input(sprintf("chromosome '%s' of region \"%s\" is not in the header of '%s'",
                            r$chr, region, file), call. = FALSE)
      chr <- enc2utf8(if (is.na(contig)) r$chr else contig)
      beg <- r$beg
      end <- if (is.finite(r$end)) r$end else 9.3e18
      use_index <- .vcf_index_exists(file)
      if (use_index && .vcf_index_is_stale(file)) {
        warning(sprintf(paste("read_vcf: the index of '%s' is older than the file, so it may",
                              "not match it; the file is read without the index (re-index it",
                              "with tabix or bcftools index)"), file), call. = FALSE)
        use_index <- FALSE
      }
    }
  }
  res <- .Call(C_kv_read_vcf, path, use_index, chr, as.double(beg), as.double(end), ids,
               as.integer(sample_idx))
  if (!is.null(res$error)) .stop_input(res$error, call. = FALSE)
  if (!length(res$id)) {
    what <- if (!is.null(ids)) sprintf("none of the %d SNP identifiers of 'region' is", length(ids))
            else if (!is.null(region)) sprintf("region \"%s\" holds no record", region)
            else "the file holds no record"
    if (res$records > 0)
      .stop_input(sprintf("'%s': no biallelic SNP in %s (%s)", file,
                          if (is.null(region)) "the file" else sprintf("'region'"),
                          .left_out_text(res)), call. = FALSE)
    .stop_input(sprintf(if (!is.null(ids)) "'%s': %s in the file" else "'%s': %s",
                        file, what), call. = FALSE)
  }
  if (res$undeclared > 0)
    message(sprintf(paste("read_vcf: %d %s that the header of '%s' does not declare %s read",
                          "all the same (the first at %s)"), res$undeclared,
                    if (res$undeclared == 1) "contig" else "contigs", file,
                    if (res$undeclared == 1) "is" else "are", res$undeclared_at))
  if (res$multiallelic + res$not_snp + res$no_alt + res$no_gt > 0)
    message(sprintf("read_vcf: %d biallelic SNPs kept; left out %s", length(res$id),
                    .left_out_text(res)))
  if (!is.null(ids)) {
    lost <- setdiff(ids, res$id)
    if (length(lost))
      message(sprintf("read_vcf: %d of the %d SNP identifiers asked for were not read (first: '%s')",
                      length(lost), length(unique(ids)), lost[1]))
  }
  if (res$polyploid > 0)
    message(sprintf("read_vcf: %d %s of more than two alleles (polyploid) read as missing",
                    res$polyploid, if (res$polyploid == 1) "call" else "calls"))
  if (res$half_missing > 0)
    message(sprintf("read_vcf: %d %s with one allele missing read as missing", res$half_missing,
                    if (res$half_missing == 1) "call" else "calls"))
  snps <- make.unique(res$id)
  code <- res$code
  res$code <- NULL  # so that naming the columns does not copy the matrix
  dimnames(code) <- list(NULL, snps)
  haploid <- NULL
  if (res$haploid > 0) {
    haploid <- code >= 4L
    code[haploid] <- code[haploid] - 3L
  }
  g <- list(code = code, snps = snps,
            alleles = data.frame(snp = snps, allele1 = res$ref, allele2 = res$alt,
                                 stringsAsFactors = FALSE),
            chr = res$chr, pos = res$pos, ids = all_samples[sample_idx], form = "vcf")
  .new_genotypes(.resolve_ploidy(g, haploid, chrx = chrx, par = par, arg = file))
}

.left_out_text <- function(res) {
  parts <- c(if (res$multiallelic) sprintf("%d multi-allelic %s", res$multiallelic,
                                           if (res$multiallelic == 1) "site" else "sites"),
             if (res$not_snp) sprintf("%d %s (indels and others)", res$not_snp,
                                      if (res$not_snp == 1) "variant that is not a SNP"
                                      else "variants that are not SNPs"),
             if (res$no_alt) sprintf("%d %s without an ALT allele", res$no_alt,
                                     if (res$no_alt == 1) "site" else "sites"),
             if (res$no_gt) sprintf("%d %s without a GT field", res$no_gt,
                                    if (res$no_gt == 1) "site" else "sites"))
  paste(parts, collapse = ", ")
}

.vcf_index_exists <- function(file) {
  any(file.exists(paste0(file, c(".tbi", ".csi"))))
}

# Whether every index of `file` was written before the file was (as tabix
# warns, such an index may point into an older file).
.vcf_index_is_stale <- function(file) {
  idx <- paste0(file, c(".tbi", ".csi"))
  idx <- idx[file.exists(idx)]
  all(file.mtime(idx) < file.mtime(file))
}

# The header's name of the contig that `chr` names, with or without a
# leading "chr" (and X/23 and the like), or NA when none matches.
.vcf_contig <- function(chr, contigs) {
  if (chr %in% contigs) return(chr)
  hit <- which(.same_chr(contigs, chr))
  if (length(hit) == 1L) contigs[hit] else NA_character_
}

.no_htslib_message <- function() {
  paste("read_vcf() needs htslib, which this build of korvessa lacks: install htslib's",
        "development files and pkg-config (Debian/Ubuntu: apt-get install libhts-dev pkg-config;",
        "macOS: brew install htslib pkg-config), then reinstall korvessa")
}

#' Whether VCF/BCF reading is available
#'
#' @return `TRUE` when the package was built with htslib, so that
#'   [read_vcf()] works.
#' @examples
#' korvessa_has_htslib()
#' @export
korvessa_has_htslib <- function() .Call(C_kv_has_htslib)
