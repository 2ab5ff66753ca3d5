# VCF/BCF through htslib: indexed and streamed reads agree, only biallelic
# SNPs are kept (the rest counted), and bad files or requests are errors
# naming the file.

vcf_fixture <- function() {
  gt <- rbind(c("0/0", "0/1", "1|1", "./."),   # rs1 100
              c("0/1", "1/0", "0|0", "1/1"),   # rs2 200
              c("0/2", "1/1", "0/0", "0/0"),   # rs3 300 multi-allelic
              c("0/1", "0/0", "0/0", "0/1"),   # rs4 400 indel
              c("1", "0/1", "0", "./1"),       # rs5 500 haploid and half calls
              c("0/0", "0/1", "1/1", "0/1"))   # rs6 on chr 2
  colnames(gt) <- c("s1", "s2", "s3", "s4")
  vcf_lines(gt, chr = c("1", "1", "1", "1", "1", "2"), pos = c(100, 200, 300, 400, 500, 100),
            id = c("rs1", "rs2", "rs3", "rs4", ".", "rs6"),
            ref = c("A", "C", "G", "T", "A", "C"), alt = c("G", "T", "A,C", "TA", "G", "A"))
}

test_that("read_vcf() keeps biallelic SNPs with REF as allele 1, counting what it leaves out", {
  skip_without_htslib()
  f <- tempfile(fileext = ".vcf")
  writeLines(vcf_fixture(), f)
  msgs <- paste(capture_messages(g <- read_vcf(f)), collapse = "")
  expect_match(msgs, "4 biallelic SNPs kept; left out 1 multi-allelic site, 1 variant that is not a SNP")
  # chromosome 1: haploid calls are not kept there
  expect_match(msgs, "2 haploid calls \\(a single allele\\) in '.*' left out as missing at SNPs not on the X")
  expect_match(msgs, "1 call with one allele missing read as missing")
  expect_s3_class(g, "korvessa_genotypes")
  expect_identical(g$snps, c("rs1", "rs2", "1:500", "rs6"))
  expect_identical(g$chr, c("1", "1", "1", "2"))
  expect_identical(g$pos, c(100, 200, 500, 100))
  expect_identical(g$alleles$allele1, c("A", "C", "A", "C"))
  expect_identical(g$alleles$allele2, c("G", "T", "G", "A"))
  expect_identical(g$ids, c("s1", "s2", "s3", "s4"))
  expect_identical(unname(g$code), matrix(c(1L, 3L, 2L, 0L,
                                            3L, 3L, 1L, 2L,
                                            0L, 3L, 0L, 0L,
                                            1L, 3L, 2L, 3L), 4))
  # samples in the order asked for, regions and identifiers
  g <- suppressMessages(read_vcf(f, region = "1:150-500", samples = c("s3", "s1")))
  expect_identical(g$snps, c("rs2", "1:500"))
  expect_identical(unname(g$code[, 1]), c(1L, 3L))
  expect_identical(suppressMessages(read_vcf(f, region = c("rs6", "rs1")))$snps, c("rs1", "rs6"))
  expect_identical(suppressMessages(read_vcf(f, region = "2"))$snps, "rs6")
})

test_that("indexed VCF and BCF reads equal streaming the whole file", {
  skip_without_htslib()
  set.seed(4)
  m <- random_counts(30, 40, missing = 0.05)
  lines <- vcf_lines(counts_to_vcf_calls(m), chr = rep(c("1", "2"), each = 20),
                     pos = rep(1000 * 1:20, 2), id = colnames(m))
  plain <- tempfile(fileext = ".vcf")
  writeLines(lines, plain)
  gz <- indexed_vcf(lines)
  bcf <- tempfile(fileext = ".bcf")
  system2(tool("bcftools"), c("view", "-Ob", "-o", shQuote(bcf), shQuote(gz)))
  system2(tool("bcftools"), c("index", shQuote(bcf)))
  for (region in c("1:3000-7000", "2:19000-", "2")) {
    want <- read_vcf(plain, region = region)
    for (f in c(gz, bcf)) {
      got <- read_vcf(f, region = region)
      expect_identical(got, want, info = paste(f, region))
    }
  }
  r <- read_vcf(gz, region = "1:3000-7000")
  expect_identical(unname(r$code), unname(as_genotypes(m[, 3:7])$code))
  # a gzipped file without an index is streamed
  unindexed <- tempfile(fileext = ".vcf.gz")
  file.copy(gz, unindexed)
  expect_identical(read_vcf(unindexed, region = "1:3000-7000"), r)
})

test_that("bad VCF files and requests are errors naming the file", {
  skip_without_htslib()
  f <- tempfile(fileext = ".vcf")
  writeLines(vcf_fixture(), f)
  no_gt <- tempfile(fileext = ".vcf")
  writeLines(vcf_lines(matrix("5", 1, 2), format = "DP"), no_gt)
  expect_error(read_vcf(no_gt), "has no GT field in its header")
  expect_error(read_vcf(f, samples = c("s1", "zz")), "sample 'zz' is not in")
  expect_error(suppressMessages(read_vcf(f, region = "7:1-100")),
               "chromosome '7' of region \"7:1-100\" is not in the header")
  expect_error(suppressMessages(read_vcf(f, region = "1:900-1000")), "region \"1:900-1000\" holds no record")
  expect_error(suppressMessages(read_vcf(f, region = "1:300-400")), "no biallelic SNP in 'region' (1 multi-allelic site", fixed = TRUE)
  expect_error(read_vcf(f, region = "rs99"), "none of the 1 SNP identifiers of 'region' is in the file")
  expect_error(read_vcf(tempfile()), "does not exist")
  txt <- tempfile()
  writeLines("hello", txt)
  expect_error(read_vcf(txt), "not a VCF or BCF file")
  lines <- vcf_fixture()
  gz <- indexed_vcf(append(lines, "##contig=<ID=9,length=1000>", after = 1))
  expect_error(read_vcf(gz, region = "7:1-100"), "is not in the header")
  expect_error(read_vcf(gz, region = "9:1-100"), "chromosome '9' is not on the index of")
  cut <- tempfile(fileext = ".vcf.gz")
  big <- vcf_lines(counts_to_vcf_calls(random_counts(200, 300)), id = paste0("rs", 1:300))
  writeLines(big, sub("\\.gz$", "", cut))
  system2(tool("bgzip"), c("-f", shQuote(sub("\\.gz$", "", cut))))
  writeBin(readBin(cut, "raw", file.size(cut))[seq_len(file.size(cut) %/% 2)], cut)
  expect_error(read_vcf(cut), "is truncated or damaged: reading stopped at line [0-9]+, after 1:")
})

test_that("a damaged VCF is an error naming its cause and its line", {
  skip_without_htslib()
  gt <- matrix(c("0/1", "1/1", "0/0", "0/1", "1|1", "0/0"), 3, 2, byrow = TRUE,
               dimnames = list(NULL, c("s1", "s2")))
  good <- vcf_lines(gt)  # records on lines 5, 6, 7
  edit <- function(line, text) replace(good, line, text)
  cases <- list(
    list(lines = edit(6, sub("0/1$", "0/5", good[6])),
         msg = "line 6 (1:200): sample 's2' has a GT naming allele 5, but the record has 2 alleles"),
    list(lines = edit(6, sub("0/1$", "x/y", good[6])),
         msg = "line 6 cannot be read: sample 's2' has GT 'x/y', which is not a genotype"),
    list(lines = edit(6, sub("\t[^\t]*$", "", good[6])),
         msg = "line 6 has 1 sample columns where the header names 2 samples"),
    list(lines = edit(7, substr(good[7], 1, 12)),
         msg = "line 7, its last line, is cut short: it has 5 of a record's 8 fixed fields"),
    list(lines = vcf_lines(gt, samples = c("s1", "s1")),
         msg = "its header cannot be read: sample 's1' is named twice in its #CHROM line (line 4, columns 10 and 11)")
  )
  for (case in cases) {
    f <- tempfile(fileext = ".vcf")
    writeLines(case$lines, f)
    expect_error(read_vcf(f), case$msg, fixed = TRUE, info = case$msg)
  }
  # records on contigs the header lacks are read, as bcftools reads them
  f <- tempfile(fileext = ".vcf")
  writeLines(edit(2, "##source=test"), f)
  expect_message(g <- read_vcf(f), "1 contig that the header .* does not declare is read all the same \\(the first at line 5 \\(1:100\\)\\)")
  expect_identical(unname(g$code), matrix(c(3L, 1L, 2L, 2L, 3L, 1L), 2, 3, byrow = TRUE))
  # polyploid calls and records without GT are counted apart from haploid ones
  f <- tempfile(fileext = ".vcf")
  lines <- edit(5, sub("0/1\t1/1$", "0|1|1\t1", good[5]))
  lines <- replace(lines, 6, sub("\tGT\t.*$", "\tDP\t3\t4", lines[6]))
  writeLines(append(lines, '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">', 2), f)
  msgs <- character()
  g <- withCallingHandlers(read_vcf(f), message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(g$snps, c("rs1", "rs3"))
  expect_identical(unname(g$code[, 1]), c(0L, 0L))
  expect_match(msgs, "left out 1 site without a GT field", all = FALSE)
  expect_match(msgs, "1 call of more than two alleles (polyploid) read as missing", all = FALSE,
               fixed = TRUE)
  expect_match(msgs, "1 haploid call", all = FALSE)
})

test_that("regions name chromosomes with or without chr, and a stale index is not used", {
  skip_without_htslib()
  gt <- matrix(c("0/1", "1/1", "0/0", "0/1"), 2, 2, byrow = TRUE)
  f <- tempfile(fileext = ".vcf")
  writeLines(vcf_lines(gt, chr = c("1", "2")), f)
  expect_identical(read_vcf(f, region = "chr1:1-1000")$snps, "rs1")
  expect_identical(read_vcf(f, region = "chr2")$snps, "rs2")
  gz <- indexed_vcf(vcf_lines(gt, chr = c("chr1", "chr1")))
  expect_identical(read_vcf(gz, region = "1:150-250")$snps, "rs2")
  # rewrite the file after its index: the index is older and is not trusted
  plain <- sub("\\.gz$", "", gz)
  writeLines(vcf_lines(gt[2:1, ], chr = c("chr1", "chr1"), id = c("rsB", "rsA")), plain)
  system2(tool("bgzip"), c("-f", shQuote(plain)))
  Sys.setFileTime(paste0(gz, ".tbi"), Sys.time() - 3600)
  expect_warning(g <- read_vcf(gz, region = "chr1:150-250"), "index of .* is older than the file")
  expect_identical(g$snps, "rsA")
})
