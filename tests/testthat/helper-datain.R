# Fixtures for the readers, written from known genotypes: PLINK binary
# filesets and VCF text, plus the external tools that compress and index
# them when they are installed.

# Writes prefix.bed/.bim/.fam: `counts` people x SNPs of the .bim's A1
# (its fifth column), NA missing.
write_bed <- function(prefix, counts, a1 = rep("G", ncol(counts)), a2 = rep("A", ncol(counts)),
                      chr = rep("1", ncol(counts)), pos = 1000 * seq_len(ncol(counts)),
                      fam = NULL, magic = c(0x6c, 0x1b, 0x01)) {
  n <- nrow(counts)
  bits <- c(3L, 2L, 0L)  # A1 count 0, 1, 2 -> 11, 10, 00; missing 01
  bytes <- unlist(lapply(seq_len(ncol(counts)), function(j) {
    v <- ifelse(is.na(counts[, j]), 1L, bits[counts[, j] + 1L])
    v <- c(v, rep(0L, (4L - n %% 4L) %% 4L))
    m <- matrix(v, 4L)
    m[1, ] + 4L * m[2, ] + 16L * m[3, ] + 64L * m[4, ]
  }))
  writeBin(as.raw(c(magic, bytes)), paste0(prefix, ".bed"))
  snps <- colnames(counts)
  if (is.null(snps)) snps <- paste0("rs", seq_len(ncol(counts)))
  writeLines(paste(chr, snps, 0, pos, a1, a2, sep = "\t"), paste0(prefix, ".bim"))
  if (is.null(fam))
    fam <- data.frame(fid = paste0("f", seq_len(n)), iid = paste0("p", seq_len(n)), father = 0,
                      mother = 0, sex = 1, pheno = rep(c(1, 2), length.out = n))
  utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, row.names = FALSE,
                     col.names = FALSE)
  invisible(prefix)
}

# VCF text: `gt` a character matrix of calls (sites x samples).
vcf_lines <- function(gt, chr = rep("1", nrow(gt)), pos = 100 * seq_len(nrow(gt)),
                      id = paste0("rs", seq_len(nrow(gt))), ref = rep("A", nrow(gt)),
                      alt = rep("G", nrow(gt)), samples = colnames(gt), format = "GT") {
  if (is.null(samples)) samples <- paste0("s", seq_len(ncol(gt)))
  contigs <- sprintf("##contig=<ID=%s,length=100000000>", unique(chr))
  c("##fileformat=VCFv4.2", contigs,
    if (format == "GT") '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'
    else '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">',
    paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", samples),
          collapse = "\t"),
    vapply(seq_len(nrow(gt)), function(i) {
      paste(c(chr[i], pos[i], id[i], ref[i], alt[i], ".", "PASS", ".", format, gt[i, ]),
            collapse = "\t")
    }, ""))
}

# VCF calls of allele-2 counts (NA "./.").
counts_to_vcf_calls <- function(counts) {
  out <- ifelse(is.na(counts), "./.", c("0/0", "0/1", "1/1")[counts + 1L])
  dim(out) <- dim(counts)
  t(out)
}

tool <- function(name) {
  path <- Sys.which(name)
  if (!nzchar(path)) testthat::skip(sprintf("%s is not installed", name))
  path
}

skip_without_htslib <- function() {
  if (!korvessa::korvessa_has_htslib()) testthat::skip("this build has no htslib")
}

# bgzip + tabix of a VCF written from `lines`; returns the .vcf.gz path.
indexed_vcf <- function(lines, path = tempfile(fileext = ".vcf")) {
  bgzip <- tool("bgzip")
  tabix <- tool("tabix")
  writeLines(lines, path)
  system2(bgzip, c("-f", shQuote(path)))
  system2(tabix, c("-f", "-p", "vcf", shQuote(paste0(path, ".gz"))))
  paste0(path, ".gz")
}

random_counts <- function(n, L, missing = 0.1) {
  m <- matrix(sample(0:2, n * L, replace = TRUE), n, L,
              dimnames = list(NULL, paste0("rs", seq_len(L))))
  m[matrix(runif(n * L) < missing, n, L)] <- NA
  m
}
