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

# The reproductions of the faults found by trying to break the readers and
# the genotype forms: extra columns read as SNPs, no-calls read as alleles,
# VCF faults blamed on damage, messages that pointed the wrong way, and
# read_plink() selections.  A row whose code ends in stopifnot() checks the
# answer, not only that there is one.
test_that("reproductions of reader faults run in a child R to the sound result", {
  d <- tempfile("hostile-repro")
  dir.create(d)
  path <- function(...) normalizePath(file.path(d, ...), mustWork = FALSE)
  m <- matrix(c(0L, 1L, 2L, NA, 1L, 1L, 2L, 0L, 1L, 0L, 2L, 1L), 4, 3,
              dimnames = list(NULL, c("rs1", "rs5", "rs9")))
  write_bed(path("sel"), m, chr = c("1", "6", "6"), pos = c(100, 2000, 5000))
  colnames(m)[3] <- "rs1"
  write_bed(path("dup"), m)
  write_bed(path("two"), m)
  writeBin(as.raw(c(0x6c, 0x1b)), path("two.bed"))
  # the X: p4 has no sex; SNP 3 lies in PAR1 of GRCh38
  x_counts <- matrix(c(0L, 2L, 1L, 2L, 2L, 2L, 0L, 1L, 1L, 1L, 2L, 0L), 4, 3,
                     dimnames = list(NULL, c("x1", "x2", "xpar")))
  write_bed(path("xsex"), x_counts, chr = c("X", "23", "X"), pos = c(5e6, 6e6, 20000),
            fam = data.frame(paste0("f", 1:4), paste0("p", 1:4), 0, 0, c(1, 2, 1, 0), 1))
  ped <- sprintf("read_ped('%s', '%s')",
                 system.file("extdata", "trios.ped", package = "korvessa"),
                 system.file("extdata", "trios.map", package = "korvessa"))
  vcf_rows <- character()
  if (korvessa_has_htslib()) {
    gt <- matrix(c("0/1", "1/1", "0/0", "0/1"), 2, 2, byrow = TRUE,
                 dimnames = list(NULL, c("s1", "s2")))
    good <- vcf_lines(gt)
    put <- function(name, lines) writeLines(lines, path(name))
    put("nocontig.vcf", good[-2])
    put("undeclared.vcf", replace(good, 6, sub("^1", "7", good[6])))
    put("dupsample.vcf", vcf_lines(gt, samples = c("s1", "s1")))
    put("gt05.vcf", replace(good, 6, sub("0/1$", "0/5", good[6])))
    put("gtxy.vcf", replace(good, 6, sub("0/1$", "x/y", good[6])))
    put("short.vcf", replace(good, 6, sub("\t[^\t]*$", "", good[6])))
    put("cutlast.vcf", replace(good, 6, substr(good[6], 1, 12)))
    put("poly.vcf", replace(good, 5, sub("0/1\t", "0|1|1\t", good[5])))
    put("nogt.vcf", append(replace(good, 6, sub("\tGT\t.*$", "\tDP\t3\t4", good[6])),
                           '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">', 2))
    vcf_rows <- c(
      sprintf("stopifnot(identical(read_vcf('%s')$snps, c('rs1', 'rs2'))) | ok", path("nocontig.vcf")),
      sprintf("stopifnot(identical(read_vcf('%s')$chr, c('1', '7'))) | ok", path("undeclared.vcf")),
      sprintf("read_vcf('%s') | sample 's1' is named twice in its #CHROM line (line 4, columns 10 and 11)", path("dupsample.vcf")),
      sprintf("read_vcf('%s') | line 6 (1:200): sample 's2' has a GT naming allele 5", path("gt05.vcf")),
      sprintf("read_vcf('%s') | line 6 cannot be read: sample 's2' has GT 'x/y'", path("gtxy.vcf")),
      sprintf("read_vcf('%s') | has 1 sample columns where the header names 2 samples", path("short.vcf")),
      sprintf("read_vcf('%s') | line 6, its last line, is cut short", path("cutlast.vcf")),
      sprintf("read_vcf('%s') | ok", path("poly.vcf")),
      sprintf("stopifnot(identical(read_vcf('%s')$snps, 'rs1')) | ok", path("nogt.vcf")),
      sprintf("stopifnot(identical(read_vcf('%s', region = 'chr1:150-250')$snps, 'rs2')) | ok", path("nocontig.vcf")),
      sprintf("stopifnot(identical(read_vcf('%s', region = 'chr1')$snps, c('rs1', 'rs2'))) | ok", path("poly.vcf")))
    if (nzchar(Sys.which("bgzip")) && nzchar(Sys.which("tabix"))) {
      gz <- indexed_vcf(good, path("stale.vcf"))
      writeLines(replace(good, 6, sub("rs2", "rsNew", good[6])), path("stale.vcf"))
      system2(Sys.which("bgzip"), c("-f", shQuote(path("stale.vcf"))))
      Sys.setFileTime(paste0(gz, ".tbi"), Sys.time() - 3600)
      vcf_rows <- c(vcf_rows, sprintf(
        "local({stopifnot(identical(suppressWarnings(read_vcf('%s', region = '1:150-250'))$snps, 'rsNew')); withCallingHandlers(read_vcf('%s', region = '1'), warning = function(w) stop(conditionMessage(w)))}) | is older than the file",
        gz, gz))
    }
  }
  rows <- c(
    # columns added to a reader's result are data
    sprintf("local({p <- %s; p$grp <- rep(c('a', 'b'), length.out = nrow(p)); trio_rr(p, strata = 'grp')}) | ok", ped),
    sprintf("local({p <- %s; p$grp <- rep(c('a', 'b'), length.out = nrow(p)); stopifnot(identical(trio_tdt(p)$transmissions, trio_tdt(%s)$transmissions))}) | ok", ped, ped),
    sprintf("local({x <- read_plink('%s'); x$extra <- c(5, 1, 3, 2); stopifnot(ncol(hap_em(x)$genotypes$code) == 3)}) | ok", path("sel")),
    # no-calls are missing, not alleles
    "stopifnot(identical(as.vector(as_genotypes(data.frame(a = c('AA', 'NN', 'AA', '--')))$code), c(1L, 0L, 1L, 0L))) | ok",
    "stopifnot(identical(as.vector(as_genotypes(data.frame(a = c('A/A', 'N/N', '?/?', 'A/A')))$code), c(1L, 0L, 0L, 1L))) | ok",
    "stopifnot(identical(as.vector(as_genotypes(data.frame(a = c('AA', 'NA', 'AA')))$code), c(1L, 0L, 1L))) | ok",
    "stopifnot(identical(as.vector(as_genotypes(data.frame(a.1 = c('A', 'N', '-'), a.2 = c('A', 'N', '-')))$code), c(1L, 0L, 0L))) | ok",
    "stopifnot(identical(as.vector(as_genotypes(data.frame(a = c('A/G', 'NN', 'GG', 'N/N')))$code), c(3L, 0L, 2L, 0L))) | ok",
    "withCallingHandlers(as_genotypes(data.frame(a = c('AA', 'NN'))), message = function(m) stop(conditionMessage(m))) | 1 call written as a no-call in 'geno' read as missing",
    # messages that name the real cause
    sprintf("read_plink('%s') | two.bed' is truncated: it has 2 bytes", path("two")),
    "as_genotypes(data.frame(a = c('A/G', 'G/G'), b = c('0/1', '1/1'))) | mixes allele indices (column 'b' row 1 holds \"0/1\")",
    "as_genotypes(data.frame(a = c('A/G', 'A/.'))) | row 2 holds \"A/.\" with one allele missing",
    "stopifnot(identical(as_genotypes(data.frame(a = c('A G', 'G G')), sep = ' ')$form, 'genotypes')) | ok",
    "as_genotypes(data.frame(a = character())) | holds no people (it has 1 column and no rows)",
    "as_genotypes(data.frame(a = c('A/G', 'G/G', 'A/A'), n = c(0, 1, 2))) | column 'n' holds numbers where column 'a' holds genotype calls",
    # the X
    sprintf("as_genotypes(read_plink('%s'), chrx = TRUE) | chrx = TRUE needs every person's sex, but person 'p4' (row 4)", path("xsex")),
    sprintf("stopifnot(is.null(as_genotypes(read_plink('%s', chrx = FALSE))$ploidy)) | ok", path("xsex")),
    sprintf("local({g <- as_genotypes(read_plink('%s')); stopifnot(identical(unname(g$ploidy[, 3]), rep(2L, 4)), identical(unname(g$code[3, 1]), 0L))}) | ok", path("xsex")),
    sprintf("local({said <- character(); withCallingHandlers(as_genotypes(read_plink('%s')), message = function(m) {said <<- c(said, conditionMessage(m)); invokeRestart('muffleMessage')}); stop(paste(said, collapse = ' '))}) | 1 heterozygous call of males at X-linked SNPs", path("xsex")),
    sprintf("read_plink('%s', chrx = 'X') | 'chrx' must be", path("xsex")),
    sprintf("read_plink('%s', par = c(1, 2, 3)) | 'par' must be a build", path("xsex")),
    # read_plink() selections
    sprintf("stopifnot(identical(names(read_plink('%s', snps = c('rs1', 'rs5'), region = '6:1-3000'))[-(1:6)], c('rs1', 'rs5'))) | ok", path("sel")),
    sprintf("stopifnot(identical(names(read_plink('%s', snps = 'rs1', region = '6:4000-6000'))[-(1:6)], c('rs1', 'rs9'))) | ok", path("sel")),
    sprintf("read_plink('%s', snps = 'rs1') | SNP 'rs1' of 'snps' is on 2 lines", path("dup")),
    sprintf("withCallingHandlers(read_plink('%s'), message = function(m) stop(conditionMessage(m))) | is read as 'rs1.1'", path("dup")),
    vcf_rows
  )
  expect_hostile_cases(hostile_table(paste(c("code | expect", rows), collapse = "\n")))
})
