# Hostile inputs to the genotype forms and the readers, each in a child R
# (see helper-hostile.R).  The files are written here, once; each case
# reads one of them.

test_that("readers and genotype forms refuse bad input with errors naming the file or cell", {
  d <- tempfile("hostile-datain")
  dir.create(d)
  path <- function(...) normalizePath(file.path(d, ...), mustWork = FALSE)
  m <- matrix(c(0L, 1L, 2L, NA, 1L, 1L), 3, 2, dimnames = list(NULL, c("rs1", "rs2")))
  # PLINK filesets: good, bad magic, individual-major, short, long
  write_bed(path("ok"), m)
  bytes <- readBin(path("ok.bed"), "raw", 100)
  for (f in c("magic", "imode", "short", "long")) {
    file.copy(path("ok.bim"), path(paste0(f, ".bim")))
    file.copy(path("ok.fam"), path(paste0(f, ".fam")))
  }
  writeBin(replace(bytes, 1:2, as.raw(c(0x23, 0x21))), path("magic.bed"))
  writeBin(replace(bytes, 3, as.raw(0)), path("imode.bed"))
  writeBin(bytes[-length(bytes)], path("short.bed"))
  writeBin(c(bytes, bytes), path("long.bed"))
  # text files: truncated .gz, latin-1, typo'd first genotype
  con <- gzfile(path("trunc.ped.gz"), "w")
  writeLines(rep("f1 p 0 0 1 1 A C G T", 5000), con)
  close(con)
  writeBin(readBin(path("trunc.ped.gz"), "raw", 1e6)[1:300], path("trunc.ped.gz"))
  writeBin(c(charToRaw("f1 Jos"), as.raw(0xe9), charToRaw(" 0 0 1 1 A C\n")), path("latin1.ped"))
  writeLines(c("p1 13x2", "p2 1312"), path("typo.txt"))
  writeBin(as.raw(c(0x1f, 0x8b, 0x08, 0, 1, 2, 3)), path("junk.gz"))
  vcf_rows <- character()
  if (korvessa_has_htslib()) {
    writeLines(vcf_lines(matrix(c("0/1", "1/1"), 1)), path("ok.vcf"))
    writeLines(vcf_lines(matrix("5", 1, 2), format = "DP"), path("nogt.vcf"))
    con <- gzfile(path("cut.vcf.gz"), "w")
    writeLines(vcf_lines(matrix(c("0/1", "1/1", "0/0"), 300, 40)), con)
    close(con)
    writeBin(readBin(path("cut.vcf.gz"), "raw", 1e6)[1:400], path("cut.vcf.gz"))
    vcf_rows <- c(
      sprintf("read_vcf('%s') | has no GT field", path("nogt.vcf")),
      sprintf("read_vcf('%s', region = '9:1-10') | chromosome '9' of region", path("ok.vcf")),
      sprintf("read_vcf('%s', region = '1:500-900') | holds no record", path("ok.vcf")),
      sprintf("read_vcf('%s', samples = 'nobody') | sample 'nobody' is not in", path("ok.vcf")),
      sprintf("read_vcf('%s', region = NA_character_) | 'region' must be", path("ok.vcf")),
      sprintf("read_vcf('%s') | not a VCF or BCF file", path("typo.txt")),
      sprintf("read_vcf('%s') | cut.vcf.gz' is truncated or damaged", path("cut.vcf.gz")),
      sprintf("read_vcf('%s') | ok", path("ok.vcf")))
  }
  rows <- c(
    sprintf("read_plink('%s') | ok", path("ok")),
    sprintf("read_plink('%s') | magic.bed' is not a PLINK .bed file: its first bytes are 0x23 0x21", path("magic")),
    sprintf("read_plink('%s') | imode.bed' is an individual-major .bed", path("imode")),
    sprintf("read_plink('%s') | short.bed' has 4 bytes, but 2 SNPs (.bim) of 3 people (.fam) need 5", path("short")),
    sprintf("read_plink('%s') | long.bed' has 10 bytes", path("long")),
    sprintf("read_plink('%s', snps = 1e9) | 'snps' indices must be whole numbers", path("ok")),
    sprintf("read_plink('%s', snps = NA) | 'snps' must be SNP identifiers or indices", path("ok")),
    sprintf("read_plink('%s', region = 'x:y') | is not a region", path("ok")),
    sprintf("read_plink('%s') | nothing.bed' does not exist", path("nothing")),
    "read_plink(NA) | 'prefix' must be one path",
    sprintf("read_ped('%s') | trunc.ped.gz' is truncated", path("trunc.ped.gz")),
    sprintf("read_ped('%s') | junk.gz' is", path("junk.gz")),
    sprintf("read_ped('%s') | ok.bed' is a PLINK binary .bed file, not text: read it with read_plink()", path("ok.bed")),
    sprintf("read_ped('%s') | latin1.ped' line 1 is not valid UTF-8 text", path("latin1.ped")),
    sprintf("read_genotype_file('%s') | typo.txt' line 1: the genotype '13x2'", path("typo.txt")),
    vcf_rows,
    "as_genotypes(matrix(c(TRUE, FALSE), 2)) | holds TRUE/FALSE values",
    "as_genotypes(matrix(c(0, 1, Inf, 2), 2)) | was guessed as",
    "as_genotypes(data.frame(a = c('1', '2', '0'), b = c('0', '1', '1'))) | give form = \"genotypes\" for one column per SNP, or form = \"counts\"",
    "as_genotypes(data.frame(a = factor(c('1', '2', '7'))), form = 'counts') | column 'a' row 3 holds 7",
    "as_genotypes(data.frame(a = c('A/G', 'A/T', 'G/G'))) | column 'a' has more than two alleles",
    "as_genotypes(data.frame(a = c('AG', 'A/G/T'))) | row 2 holds \"A/G/T\", which is not two alleles",
    "as_genotypes(data.frame(a = c('AG', 'GG')), sep = NA) | 'sep' must be one non-empty string",
    "as_genotypes(data.frame(a = c('AG', 'GG')), allele_order = list(a = c('A', 'T'))) | lacks allele 'G'",
    "as_genotypes(matrix(0, 2, 2), max_snps = NA) | 'max_snps' must be one whole number",
    "as_genotypes(array(0, c(2, 2, 2))) | not an array of 3 dimensions",
    "hap_em(c('', '')) | 'geno' row 1 is an empty string",
    "as_genotypes(data.frame(a.1 = c(' 0', 'A'), a.2 = c(' ', 'G'))) | ok"
  )
  expect_hostile_cases(hostile_table(paste(c("code | expect", rows), collapse = "\n")))
})
