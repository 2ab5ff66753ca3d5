# The genotype forms decode to one code matrix; the guess of the form and
# bad input are explained with the column, the row and the form to give.

counts_to_alleles <- function(m, labels) {
  out <- list()
  for (j in seq_len(ncol(m))) {
    a <- labels[[j]]
    v <- m[, j]
    out[[paste0(colnames(m)[j], ".1")]] <- ifelse(is.na(v), "0", ifelse(v == 2, a[2], a[1]))
    out[[paste0(colnames(m)[j], ".2")]] <- ifelse(is.na(v), "0", ifelse(v == 0, a[1], a[2]))
  }
  as.data.frame(out, stringsAsFactors = FALSE)
}

# One column per SNP of calls such as "A/G"; `style` picks the writing.
counts_to_calls <- function(m, labels, style = c("slash", "pipe", "plain", "index")) {
  style <- match.arg(style)
  out <- lapply(seq_len(ncol(m)), function(j) {
    a <- if (style == "index") c("0", "1") else labels[[j]]
    v <- m[, j]
    sep <- switch(style, slash = "/", pipe = "|", plain = "", index = "/")
    call <- paste0(ifelse(v == 2, a[2], a[1]), sep, ifelse(v == 0, a[1], a[2]))
    miss <- if (style == "index") "./." else c(NA, ".", "")[1 + j %% 3]
    ifelse(is.na(v), miss, call)
  })
  names(out) <- colnames(m)
  as.data.frame(out, stringsAsFactors = FALSE)
}

code_strings_of <- function(m) {
  vapply(seq_len(nrow(m)), function(i) {
    paste(ifelse(is.na(m[i, ]), "0", c("1", "3", "2")[m[i, ] + 1]), collapse = "")
  }, "")
}

test_that("counts, genotype calls, allele pairs and genotype strings decode alike", {
  set.seed(11)
  m <- random_counts(40, 6)
  labels <- rep(list(c("A", "G"), c("C", "T")), 3)
  want <- unname(as_genotypes(m)$code)
  inputs <- list(alleles = counts_to_alleles(m, labels),
                 strings = code_strings_of(m),
                 genotypes = counts_to_calls(m, labels, "slash"),
                 genotypes = counts_to_calls(m, labels, "pipe"),
                 genotypes = counts_to_calls(m, labels, "plain"),
                 genotypes = counts_to_calls(m, labels, "index"),
                 counts = as.data.frame(m))
  for (k in seq_along(inputs)) {
    g <- as_genotypes(inputs[[k]])
    expect_identical(g$form, names(inputs)[k], info = k)
    expect_identical(unname(g$code), want, info = k)
  }
  g <- as_genotypes(inputs[[3]])
  expect_identical(g$snps, colnames(m))
  expect_identical(g$alleles$allele1, vapply(labels, `[`, "", 1))
  expect_null(g$chr)
  expect_null(g$pos)
  expect_identical(as_genotypes(inputs[[6]])$alleles$allele1, rep("0", 6))
  # numeric 1/2 labels in named pairs are alleles
  num_pairs <- counts_to_alleles(m, rep(list(c("1", "2")), 6))
  num_pairs[] <- lapply(num_pairs, as.integer)
  expect_identical(as_genotypes(num_pairs)$form, "alleles")
  expect_identical(unname(as_genotypes(num_pairs)$code), want)
  # counts held as text or factors, with form = "counts"
  text_counts <- as.data.frame(lapply(as.data.frame(m), function(v) factor(v)))
  expect_identical(unname(as_genotypes(text_counts, form = "counts")$code), want)
})

test_that("whether 0 is an allele is decided for the whole table", {
  decode <- function(...) unname(as_genotypes(data.frame(..., stringsAsFactors = FALSE))$code)
  # VCF indices: 0 is REF, even in a column that is all REF
  expect_identical(decode(a = c("0/1", "1|1", "0/0"), b = c("0/0", "0/0", "./.")),
                   matrix(c(3L, 2L, 1L, 1L, 1L, 0L), 3))
  expect_identical(decode(a = c("0/0", "0|0", "1/1")), matrix(c(1L, 1L, 2L), 3))
  # letters: "00" and "0/0" are missing
  expect_identical(decode(a = c("AG", "00", "GG"), b = c("A/A", "0/0", "A/C")),
                   matrix(c(3L, 0L, 2L, 1L, 0L, 3L), 3))
  # 1/2 codes with separators: 0 never pairs with another allele, so it is missing
  expect_identical(decode(a = c("1/2", "0/0", "2/2")), matrix(c(3L, 0L, 2L), 3))
  # phased and unphased calls are the same genotype
  expect_identical(decode(a = c("1|0", "0|1", "0/1")), matrix(3L, 3, 1))
  # other separators and missing codes
  g <- as_genotypes(data.frame(a = c("A G", "N N", "G G")), form = "genotypes", sep = " ",
                    missing = "N N")
  expect_identical(as.vector(g$code), c(3L, 0L, 2L))
  # the form guess knows 'sep' too
  g <- suppressMessages(as_genotypes(data.frame(a = c("A G", "N N", "G G"), b = "C T"), sep = " "))
  expect_identical(g$form, "genotypes")
  expect_identical(as.vector(g$code), c(3L, 0L, 2L, 3L, 3L, 3L))
  # trimming happens before the missing test, in allele pairs too
  expect_identical(as.vector(as_genotypes(data.frame(a.1 = c(" 0", "A"), a.2 = c(" ", "G")))$code),
                   c(0L, 3L))
  # a haploid call is kept as haploid, or with chrx = FALSE left out with a message
  g <- as_genotypes(data.frame(x = c("A/G", "G", "A|A")))
  expect_identical(as.vector(g$code), c(3L, 2L, 1L))
  expect_identical(as.vector(g$ploidy), c(2L, 1L, 2L))
  expect_message(g <- as_genotypes(data.frame(x = c("A/G", "G", "A|A")), chrx = FALSE),
                 "1 haploid call .* left out as missing \\(chrx = FALSE\\)")
  expect_identical(as.vector(g$code), c(3L, 0L, 1L))
  expect_null(g$ploidy)
})

test_that("the usual no-call spellings are missing and counted, at one-allele and polymorphic SNPs", {
  decode <- function(x, ...) {
    msgs <- character()
    g <- withCallingHandlers(as_genotypes(x, ...), message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    list(code = as.vector(g$code), alleles = unlist(g$alleles[1, 2:3]), msgs = msgs)
  }
  spellings <- c("NN", "--", "N/N", "?/?", "N", "-", "NA", "N/A", "-/-", "??")
  for (no in spellings) {
    # one real allele: the no-call is not a second allele
    r <- decode(data.frame(a = c("AA", no, "A/A")))
    expect_identical(r$code, c(1L, 0L, 1L), info = no)
    expect_true(is.na(r$alleles[2]), info = no)
    expect_match(r$msgs, sprintf("1 call written as a no-call .*\"%s\" in column 'a' row 2", no),
                 info = no, fixed = FALSE)
    # polymorphic: no third allele
    expect_identical(decode(data.frame(a = c("A/G", no, "GG")))$code, c(3L, 0L, 2L), info = no)
    # VCF allele indices keep 0 as an allele beside a no-call
    expect_identical(decode(data.frame(a = c("0/1", no, "0/0")))$code, c(3L, 0L, 1L), info = no)
  }
  # allele pairs: N, -, ?, NA are missing alleles, as 0 is; only the first are counted
  r <- decode(data.frame(a.1 = c("A", "N", "-", "0"), a.2 = c("A", "N", "-", "0")))
  expect_identical(r$code, c(1L, 0L, 0L, 0L))
  expect_match(r$msgs, "^2 calls written as a no-call")
  # the standard missing codes are not counted
  expect_length(decode(data.frame(a = c("A/G", "./.", NA, "", ".")))$msgs, 0L)
  # 'missing' replaces the list: "-" becomes an allele (a deletion)
  r <- decode(data.frame(a = c("A/-", "N/N", "-/-")), missing = "N")
  expect_identical(r$code, c(3L, 0L, 1L))
  expect_identical(unname(r$alleles), c("-", "A"))
  expect_identical(decode(data.frame(a.1 = c("A", "-"), a.2 = c("-", "-")), missing = "N")$code,
                   c(3L, 1L))
  # one real allele beside a no-call is a half call, not an allele
  expect_error(as_genotypes(data.frame(a = c("A/G", "A/."))), "row 2 holds \"A/.\" with one allele missing")
  expect_error(as_genotypes(data.frame(a = c("A/G", "N/G"))), "row 2 holds \"N/G\" with one allele missing")
})

test_that("the guessed form is named in the error, with the form to give", {
  set.seed(5)
  big <- random_counts(400, 5, missing = 0.02)
  big[7, "rs3"] <- 5
  cases <- list(
    list(x = big, msg = "column 'rs3' row 7 holds 5; allele counts are 0, 1, 2 or NA\n(geno was guessed as allele counts: 99.9% of its values are 0, 1 or 2; give form = \"alleles\""),
    list(x = matrix(c(0, 1, 3), 3, dimnames = list(NULL, "rs7")),
         msg = "column 'rs7' row 3 holds 3; allele counts are 0, 1, 2 or NA"),
    list(x = matrix(c(0, 0.5), 2), msg = "column 'snp1' row 2 holds 0.5"),
    list(x = cbind(a = c(0, 1, Inf), b = 1), msg = "guessed as allele pairs (two columns per SNP): only 83.3% of its values are 0, 1 or 2; give form = \"counts\""),
    list(x = data.frame(a = c("0", "1", "2"), b = c("1", "1", "2")),
         msg = "guessed as allele pairs (two columns per SNP): it holds text whose values are single alleles; give form = \"genotypes\" for one column per SNP, or form = \"counts\""),
    list(x = data.frame(a = c("A/G", "A/T", "A/C")),
         msg = "column 'a' has more than two alleles (A, C, G, T); the third first appears at row 2\n(geno was guessed as per-SNP genotype calls: its calls hold two alleles joined by '/' or '|'; give form = \"alleles\""),
    list(x = data.frame(a = c("AG", "A/0")), msg = "column 'a' row 2 holds \"A/0\" with one allele missing"),
    list(x = data.frame(a = c("A/G", "G/G"), b = c("0/1", "1/1")),
         msg = "mixes allele indices (column 'b' row 1 holds \"0/1\") with allele labels (column 'a' row 1 holds \"A/G\")"),
    list(x = data.frame(a = c("A/G", "G/G", "A/A"), n = c(0, 1, 2)),
         msg = "column 'n' holds numbers where column 'a' holds genotype calls"),
    list(x = data.frame(a = character()), msg = "holds no people (it has 1 column and no rows)"),
    list(x = data.frame(a = "A"), msg = "has 1 column; allele labels need two"),
    list(x = data.frame(a = c("A/G", "A/G/G")), msg = "row 2 holds \"A/G/G\", which is not two alleles"),
    list(x = data.frame(a = c("AG", "AGT")), form = "genotypes",
         msg = "row 2 holds \"AGT\", which is not two alleles joined by nothing, '/' or '|' (give 'sep'"),
    list(x = matrix(c(TRUE, FALSE, NA), 3), msg = "column 'snp1' holds TRUE/FALSE values; allele counts must be numbers"),
    list(x = data.frame(rs1 = c("0", "x")), form = "counts",
         msg = "column 'rs1' row 2 holds \"x\", which is not a count"),
    list(x = data.frame(a.1 = c("A", "C", "T"), a.2 = c("G", "G", "G")),
         msg = "SNP 'a' (columns 1 and 2) has more than two alleles (A, C, G, T); the third first appears at row 2"),
    list(x = data.frame(a.1 = c("A", NA), a.2 = c("G", "0"), b.1 = c("A", "A"), b.2 = c(NA, "A")),
         msg = "SNP 'b' (columns 3 and 4) row 1 has one allele missing"),
    list(x = matrix(0, 2, 17), max = 16, msg = "has 17 SNPs; at most 16"),
    list(x = c("123", "12"), msg = "row 2 has 2 SNPs where row 1 has 3"),
    list(x = c("123", "1x2"), msg = "row 2: character 2 is not a genotype code"),
    list(x = c("", ""), msg = "row 1 is an empty string"),
    list(x = c("12", NA), msg = "is NA at row 2"),
    list(x = character(0), msg = "holds no people"),
    list(x = matrix(0, 0, 3), msg = "holds no people"),
    list(x = data.frame(a.1 = "A", a.2 = "G", b = "C"), form = "alleles", msg = "has 3 columns"),
    list(x = list(1, 2), msg = "must be a matrix or data frame"),
    list(x = matrix(0, 2, 2), max = NA, msg = "'max_snps' must be one whole number")
  )
  for (case in cases) {
    args <- list(case$x, max_snps = if (is.null(case$max)) 31L else case$max)
    if (!is.null(case$form)) args$form <- case$form
    expect_error(do.call(as_genotypes, args), case$msg, fixed = TRUE, info = case$msg)
  }
  # numeric allele codes 1-4 are alleles; one stray value keeps a large table counts
  acgt <- matrix(sample(1:4, 200, TRUE), 50, 4)
  expect_identical(korvessa:::.guess_form(acgt, "geno")$form, "alleles")
  expect_identical(korvessa:::.guess_form(big, "geno")$form, "counts")
})

test_that("allele_order names or orders the alleles in every form", {
  m <- matrix(c(0, 1, 2, NA), 4, dimnames = list(NULL, "rs1"))
  ord <- list(rs1 = c("C", "T"))
  # counts and strings carry no labels: the order names allele 1 and allele 2
  for (x in list(m, code_strings_of(m))) {
    g <- as_genotypes(x, allele_order = if (is.character(x)) list(snp1 = c("C", "T")) else ord)
    expect_identical(unlist(g$alleles[1, 2:3], use.names = FALSE), c("C", "T"))
    expect_identical(as.vector(g$code), c(1L, 3L, 2L, 0L))
  }
  # labelled forms: the order decides allele 1 and recodes the calls
  calls <- data.frame(rs1 = c("C/C", "C/T", "T/T", NA))
  pairs <- data.frame(rs1.1 = c("C", "C", "T", "0"), rs1.2 = c("C", "T", "T", "0"))
  for (x in list(calls, pairs, as_genotypes(calls))) {
    g <- as_genotypes(x, allele_order = list(rs1 = c("T", "C")))
    expect_identical(unlist(g$alleles[1, 2:3], use.names = FALSE), c("T", "C"))
    expect_identical(as.vector(g$code), c(2L, 3L, 1L, 0L))
  }
  # a monomorphic SNP takes both labels
  g <- as_genotypes(data.frame(rs1 = c("T/T", "T/T")), allele_order = list(rs1 = c("T", "C")))
  expect_identical(as.vector(g$code), c(1L, 1L))
  expect_identical(g$alleles$allele2, "C")
  expect_identical(korvessa:::.haplotype_labels(c("12", "21"),
                                                data.frame(snp = c("a", "b"), allele1 = c("A", "C"),
                                                           allele2 = c("G", "T"))),
                   c("A-T", "G-C"))
  expect_error(as_genotypes(calls, allele_order = list(rs1 = c("G", "T"))), "lacks allele 'C'")
  expect_error(as_genotypes(calls, allele_order = list(rs9 = c("G", "A"))), "names SNP 'rs9'")
  expect_error(as_genotypes(calls, allele_order = list(rs1 = "G")), "must be two different labels")
})

test_that("the same genotypes through every form and reader give identical hap_em() fits", {
  set.seed(21)
  n <- 60
  m <- random_counts(n, 4, missing = 0.05)
  labels <- list(c("A", "G"), c("C", "T"), c("A", "C"), c("G", "T"))
  order <- stats::setNames(labels, colnames(m))
  d <- tempfile("forms")
  dir.create(d)
  # PLINK binary: A1 (counted) is allele 2
  write_bed(file.path(d, "x"), m, a1 = vapply(labels, `[`, "", 2),
            a2 = vapply(labels, `[`, "", 1))
  # PLINK text
  al <- counts_to_alleles(m, labels)
  writeLines(paste(paste0("f", 1:n), paste0("p", 1:n), 0, 0, 1, 1,
                   do.call(paste, unname(al))), file.path(d, "x.ped"))
  writeLines(sprintf("1 %s 0 %d", colnames(m), 1000 * 1:4), file.path(d, "x.map"))
  forms <- list(counts = m, genotypes = counts_to_calls(m, labels), alleles = al,
                strings = code_strings_of(m), plink = read_plink(file.path(d, "x")),
                ped = read_ped(file.path(d, "x.ped"), file.path(d, "x.map")))
  if (korvessa_has_htslib()) {
    vcf <- file.path(d, "x.vcf")
    writeLines(vcf_lines(counts_to_vcf_calls(m), ref = vapply(labels, `[`, "", 1),
                         alt = vapply(labels, `[`, "", 2), id = colnames(m),
                         pos = 1000 * 1:4), vcf)
    forms$vcf <- read_vcf(vcf)
  }
  fits <- lapply(names(forms), function(f) {
    o <- if (f %in% c("strings")) stats::setNames(order, paste0("snp", 1:4)) else order
    g <- as_genotypes(forms[[f]], allele_order = o)
    hap_em(g, n_starts = 1)
  })
  tab <- function(fit) fit$haplotypes[c("haplotype", "alleles", "frequency")]
  for (k in seq_along(fits)[-1]) {
    expect_identical(tab(fits[[k]]), tab(fits[[1]]), info = names(forms)[k])
    expect_identical(fits[[k]]$loglik, fits[[1]]$loglik, info = names(forms)[k])
  }
  # the readers keep chromosomes and positions
  for (f in intersect(c("plink", "ped", "vcf"), names(forms))) {
    g <- as_genotypes(forms[[f]])
    expect_identical(g$chr, rep("1", 4), info = f)
    expect_equal(g$pos, 1000 * 1:4, info = f)
  }
})

test_that("the SNP table of a genotypes object counts alleles and missing calls", {
  g <- as_genotypes(data.frame(rs1 = c("A/G", "G/G", NA, "A/A"), rs2 = c("CC", "CT", "TT", "TT")))
  tab <- as.data.frame(g)
  expect_identical(tab$snp, c("rs1", "rs2"))
  expect_equal(tab$allele2_freq, c(3 / 6, 5 / 8))
  expect_equal(tab$missing, c(0.25, 0))
  expect_true(all(is.na(tab$pos)))
  expect_identical(.row_names_info(tab), -2L)
  expect_output(print(summary(g)), "Genotypes of 4 people at 2 SNPs \\(genotypes form\\), 12.5% of calls missing")
})

test_that("males are haploid on the X: a VCF's haploid calls and PLINK's 0/2 males read alike", {
  # p1, p3 male; SNPs: two on the X, one in PAR1 (GRCh38), one autosomal
  counts <- matrix(c(0, 2, 2, 2,  2, 1, 0, NA,  1, 1, 2, 0,  1, 2, 1, 0), 4,
                   dimnames = list(NULL, c("x1", "x2", "xpar", "a1")))
  chr <- c("23", "X", "X", "1")
  pos <- c(5000000, 50000000, 20000, 100)
  prefix <- tempfile("chrx")
  write_bed(prefix, counts, chr = chr, pos = pos,
            fam = data.frame(paste0("f", 1:4), paste0("p", 1:4), 0, 0, c(1, 2, 1, 2), 1))
  bed <- as_genotypes(read_plink(prefix))
  expect_identical(bed$x_linked, c(TRUE, TRUE, FALSE, FALSE))
  want_ploidy <- matrix(c(1L, 2L, 1L, 2L), 4, 4)
  want_ploidy[, 3:4] <- 2L
  expect_identical(unname(bed$ploidy), want_ploidy)
  # a haploid call is one allele: x1 holds A, GG, G, GG, so G is 5 of 6
  expect_equal(as.data.frame(bed)$allele2_freq[1], 5 / 6)
  expect_output(print(bed), "2 people are haploid at some SNPs; 2 SNPs read as X-linked")
  if (korvessa_has_htslib()) {
    gt <- rbind(c("0", "1/1", "1", "1/1"), c("1", "0/1", "0", "./."),
                c("0/1", "0/1", "1/1", "0/0"), c("0/1", "1/1", "0/1", "0/0"))
    vcf <- tempfile(fileext = ".vcf")
    writeLines(vcf_lines(gt, chr = c("X", "X", "X", "1"), pos = format(pos, scientific = FALSE),
                         id = colnames(counts), alt = rep("G", 4), samples = paste0("p", 1:4)),
               vcf)
    v <- read_vcf(vcf)
    # A1 (G) is allele 2 in both
    expect_identical(unname(v$code), unname(bed$code))
    expect_identical(unname(v$ploidy), unname(bed$ploidy))
  }
  # the build's bounds decide the PAR: at GRCh37, 20000 is outside PAR1
  expect_identical(as_genotypes(read_plink(prefix), par = "GRCh37")$x_linked[3], TRUE)
  expect_null(as_genotypes(read_plink(prefix), chrx = FALSE)$ploidy)
  expect_identical(as_genotypes(read_plink(prefix, chrx = FALSE))$x_linked, rep(FALSE, 4))
  # a table of allele indices: a single 0 or 1 is a haploid call
  g <- as_genotypes(data.frame(a = c("0/1", "1", "0", "1/1")))
  expect_identical(as.vector(g$code), c(3L, 2L, 1L, 2L))
  expect_identical(as.vector(g$ploidy), c(2L, 1L, 1L, 2L))
})

test_that("a male's heterozygous X call is an error set missing, and unknown sex is refused with chrx = TRUE", {
  counts <- matrix(c(1, 2, 0, 1,  1, 1, 2, 1,  0, 2, 1, 2), 4,
                   dimnames = list(NULL, c("x1", "x2", "x3")))
  prefix <- tempfile("hetx")
  write_bed(prefix, counts, chr = rep("X", 3), pos = c(5e6, 6e6, 7e6),
            fam = data.frame(paste0("f", 1:4), paste0("p", 1:4), 0, 0, c(1, 1, 2, 0), 1))
  x <- read_plink(prefix)
  # p1 is heterozygous at 2 of 3 X SNPs: counted, set missing, and his sex doubted
  msgs <- character()
  expect_warning(g <- withCallingHandlers(as_genotypes(x), message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  }), "person 'p1', 2 of 3\\): the sex or the region may be wrong")
  expect_match(msgs, all = FALSE, "3 heterozygous calls of males at X-linked SNPs .* set missing as genotyping errors \\(first: person 'p1' at SNP 'x1'\\)")
  expect_match(msgs, "1 person of unknown sex .* is read as diploid at the X-linked SNPs \\(first: person 'p4'\\)",
               all = FALSE)
  expect_identical(unname(g$code[1:2, ]), matrix(c(0L, 2L, 0L, 0L, 1L, 2L), 2))
  expect_identical(unname(g$ploidy[, 1]), c(1L, 1L, 2L, 2L))  # unknown sex read as diploid
  expect_error(suppressWarnings(suppressMessages(as_genotypes(x, chrx = TRUE))),
               "chrx = TRUE needs every person's sex, but person 'p4' \\(row 4\\)")
  expect_error(as_genotypes(x, chrx = "yes"), "'chrx' must be \"auto\", TRUE or FALSE")
  expect_error(as_genotypes(x, par = "hg17"), "'par' \"hg17\" is not a build")
})

test_that("read_ped() reads the usual no-calls as missing, and 'missing' makes '-' an allele", {
  f <- tempfile(fileext = ".ped")
  writeLines(c("f1 p1 0 0 1 1 A - C C", "f2 p2 0 0 2 1 - - N N", "f3 p3 0 0 1 1 A A C T"), f)
  expect_error(as_genotypes(suppressMessages(read_ped(f))), "row 1 has one allele missing")
  g <- suppressMessages(as_genotypes(read_ped(f, missing = "N")))
  expect_identical(unname(g$code), matrix(c(3L, 1L, 2L, 1L, 0L, 3L), 3))
  expect_identical(g$alleles$allele1, c("-", "C"))
})
