# PLINK binary filesets: the counted allele is the .bim's A1, only the
# requested SNPs are read, and a damaged fileset is an error naming the
# file.

test_that("read_plink() gives the written genotypes, A1 counted, for any selection", {
  set.seed(3)
  d <- tempfile("bed")
  dir.create(d)
  # 7 people: the last byte of each SNP is partly padding
  m <- random_counts(7, 6, missing = 0.2)
  write_bed(file.path(d, "x"), m, chr = c("1", "1", "1", "2", "2", "2"),
            pos = c(100, 200, 300, 100, 250, 400))
  x <- read_plink(file.path(d, "x.bed"))
  expect_s3_class(x, c("korvessa_ped", "data.frame"))
  expect_identical(names(x), c("fid", "iid", "father", "mother", "sex", "affected", colnames(m)))
  expect_identical(unname(as.matrix(x[colnames(m)])), unname(m) + 0L)
  g <- as_genotypes(x)
  expect_identical(g$alleles$allele2, rep("G", 6))  # A1
  expect_identical(g$alleles$allele1, rep("A", 6))
  expect_identical(g$chr, c("1", "1", "1", "2", "2", "2"))
  expect_identical(g$ids, paste0("p", 1:7))
  selections <- list(list(region = "2:150-400", want = c(5L, 6L)),
                     list(region = "chr2", want = 4:6),
                     list(region = "1:200", want = 2L),
                     list(snps = c("rs6", "rs1"), want = c(1L, 6L)),
                     list(snps = c(3, 2), want = 2:3),
                     # with a region, the SNPs of both, each once, in file order
                     list(snps = c("rs5", "rs1"), region = "2", want = c(1L, 4:6)),
                     list(snps = c("rs1", "rs5"), region = "2:1-200", want = c(1L, 4L, 5L)))
  for (s in selections) {
    y <- read_plink(file.path(d, "x"), snps = s$snps, region = s$region)
    expect_identical(unname(as.matrix(y[-(1:6)])), unname(m[, s$want, drop = FALSE]) + 0L,
                     info = paste(s$region, s$snps))
  }
  # an identifier on two .bim lines: read under two names, and named in
  # 'snps' an error listing its lines, so that an index chooses the copy
  colnames(m)[5] <- "rs2"
  write_bed(file.path(d, "dup"), m)
  expect_message(y <- read_plink(file.path(d, "dup")), "line 5, 'rs2', is read as 'rs2.1'")
  expect_identical(names(y)[-(1:6)], c("rs1", "rs2", "rs3", "rs4", "rs2.1", "rs6"))
  expect_error(read_plink(file.path(d, "dup"), snps = "rs2"),
               "SNP 'rs2' of 'snps' is on 2 lines of .* \\(2, 5\\); give the index")
  expect_identical(unname(as.matrix(read_plink(file.path(d, "dup"), snps = 5)[7])),
                   unname(m[, 5, drop = FALSE]) + 0L)
  # PLINK's numeric chromosome codes match their names
  write_bed(file.path(d, "xy"), m, chr = c("23", "23", "24", "25", "26", "1"))
  for (r in list(c("X", "1:2"), c("chrY:3000-3000", "3"), c("XY", "4"), c("M", "5")))
    expect_identical(names(read_plink(file.path(d, "xy"), region = r[1]))[-(1:6)],
                     colnames(m)[eval(parse(text = r[2]))], info = r[1])
})

test_that("read_plink() counts the allele PLINK counts in --recode A", {
  plink <- Sys.which("plink1.9")
  if (!nzchar(plink)) plink <- Sys.which("plink")
  if (!nzchar(plink)) skip("plink1.9 is not installed")
  set.seed(8)
  d <- tempfile("plink")
  dir.create(d)
  m <- random_counts(25, 5, missing = 0.1)
  write_bed(file.path(d, "x"), m, a1 = c("G", "T", "C", "A", "G"), a2 = c("A", "C", "A", "G", "T"))
  system2(plink, c("--bfile", file.path(d, "x"), "--recode", "A", "--out", file.path(d, "x"),
                   "--allow-no-sex", "--keep-allele-order"), stdout = FALSE, stderr = FALSE)
  raw <- utils::read.table(file.path(d, "x.raw"), header = TRUE)
  x <- read_plink(file.path(d, "x"))
  expect_identical(unname(as.matrix(x[-(1:6)])), unname(as.matrix(raw[-(1:6)])))
  # and the same calls through PLINK's own VCF: ALT is A1, allele 2 both ways
  skip_without_htslib()
  system2(plink, c("--bfile", file.path(d, "x"), "--recode", "vcf", "--out", file.path(d, "x"),
                   "--allow-no-sex", "--keep-allele-order"), stdout = FALSE, stderr = FALSE)
  v <- read_vcf(file.path(d, "x.vcf"))
  expect_identical(unname(v$code), unname(as_genotypes(x)$code))
  expect_identical(v$alleles$allele2, as_genotypes(x)$alleles$allele2)
})

test_that("a damaged fileset is an error naming the file", {
  d <- tempfile("badbed")
  dir.create(d)
  m <- matrix(c(0L, 1L, 2L, NA), 4, 2, dimnames = list(NULL, c("rs1", "rs2")))
  p <- file.path(d, "x")
  write_bed(p, m)
  bed <- paste0(p, ".bed")
  bytes <- readBin(bed, "raw", 100)
  cases <- list(
    list(bytes = replace(bytes, 1, as.raw(0x00)), msg = "x.bed' is not a PLINK .bed file: its first bytes are 0x00 0x1b"),
    list(bytes = replace(bytes, 3, as.raw(0x00)), msg = "x.bed' is an individual-major .bed (mode byte 0x00)"),
    list(bytes = replace(bytes, 3, as.raw(0x07)), msg = "has mode byte 0x07 at byte offset 2"),
    list(bytes = bytes[1:4], msg = "x.bed' has 4 bytes, but 2 SNPs (.bim) of 4 people (.fam) need 5: the file is truncated"),
    list(bytes = c(bytes, as.raw(0)), msg = "has 6 bytes, but 2 SNPs (.bim) of 4 people (.fam) need 5: the .bim/.fam do not belong"),
    list(bytes = bytes[1:2], msg = "x.bed' is truncated: it has 2 bytes, but 2 SNPs (.bim) of 4 people (.fam) need 5"),
    list(bytes = as.raw(0x6c), msg = "x.bed' is truncated: it has 1 byte, but"),
    list(bytes = as.raw(0x23), msg = "x.bed' is not a PLINK .bed file: it has 1 byte, 0x23, not 0x6c"),
    list(bytes = raw(0), msg = "x.bed' is empty")
  )
  for (case in cases) {
    writeBin(case$bytes, bed)
    expect_error(read_plink(p), case$msg, fixed = TRUE, info = case$msg)
  }
  write_bed(p, m)
  expect_error(read_plink(p, region = "3:1-10"), "chromosome '3' of region \"3:1-10\" is not in")
  expect_error(read_plink(p, region = "1:5000-6000"), "region \"1:5000-6000\" holds no SNPs in")
  expect_error(read_plink(p, region = "1:9-2"), "is not a region")
  expect_error(read_plink(p, snps = "rs9"), "SNP 'rs9' of 'snps' is not in")
  expect_error(read_plink(p, snps = 3), "'snps' indices must be whole numbers from 1 to 2")
  expect_error(read_plink(file.path(d, "none")), "none.bed' does not exist")
  writeLines("1 rs1 0 100 G A", paste0(p, ".bim"))
  expect_error(read_plink(p), "has 5 bytes, but 1 SNPs")
})

test_that("trio_tdt() takes a read_plink() result as it takes read_ped()'s", {
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  g <- as_genotypes(ped)
  counts <- c(NA, 0L, 2L, 1L)[g$code + 1L]
  dim(counts) <- dim(g$code)
  colnames(counts) <- g$snps
  prefix <- file.path(tempfile("trios"))
  fam <- data.frame(ped$fid, ped$iid, ped$father, ped$mother, ped$sex,
                    ifelse(is.na(ped$affected), -9, ped$affected))
  write_bed(prefix, counts, a1 = g$alleles$allele2, a2 = g$alleles$allele1, pos = g$pos,
            fam = fam)
  from_bed <- suppressWarnings(trio_tdt(read_plink(prefix)))
  from_ped <- suppressWarnings(trio_tdt(ped))
  expect_identical(from_bed$transmissions, from_ped$transmissions)
  expect_identical(from_bed$best_alleles, from_ped$best_alleles)
})

test_that("columns added to a reader's result are data, never SNPs", {
  ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                  system.file("extdata", "trios.map", package = "korvessa"))
  set.seed(3)
  with_data <- ped
  with_data$grp <- sample(c("a", "b"), nrow(ped), replace = TRUE)
  with_data$age <- round(stats::runif(nrow(ped), 20, 40))
  expect_identical(as_genotypes(with_data)$snps, as_genotypes(ped)$snps)
  plain <- suppressWarnings(trio_tdt(ped))
  extra <- suppressWarnings(trio_tdt(with_data))
  expect_identical(extra$transmissions, plain$transmissions)
  # strata name a column of the pedigree that holds the genotypes, read
  # by the reader or built as a plain data frame
  by_reader <- suppressWarnings(trio_rr(with_data, strata = "grp"))
  by_frame <- suppressWarnings(trio_rr(.unclass_ped(with_data[c(names(ped), "grp")]),
                                       strata = "grp"))
  expect_identical(nchar(by_reader$haplotypes$haplotype[1]), 6L)
  expect_true("strata" %in% by_reader$tests$test)
  expect_equal(by_frame$loglik, by_reader$loglik)
  # hap_em() of a .bed fileset with a column added fits the .bim's SNPs only
  m <- random_counts(50, 3)
  prefix <- tempfile("extra")
  write_bed(prefix, m)
  x <- read_plink(prefix)
  x$dose <- stats::rnorm(nrow(x))
  expect_identical(hap_em(x, n_starts = 1)$haplotypes,
                   hap_em(read_plink(prefix), n_starts = 1)$haplotypes)
  # a pedigree whose SNP columns were all dropped says so
  expect_error(as_genotypes(with_data[c("fid", "iid", "grp")]), "no genotype columns: none of the SNP columns")
})
