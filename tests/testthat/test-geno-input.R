# The three genotype forms decode to one code matrix; bad input names the
# column and the first bad row.

random_counts <- function(n, L, missing = 0.1) {
  m <- matrix(sample(0:2, n * L, replace = TRUE), n, L,
              dimnames = list(NULL, paste0("rs", seq_len(L))))
  m[matrix(runif(n * L) < missing, n, L)] <- NA
  m
}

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

test_that("counts, allele pairs and genotype strings of one data set decode alike", {
  set.seed(11)
  m <- random_counts(40, 6)
  labels <- rep(list(c("A", "G"), c("C", "T")), 3)
  from_counts <- as_genotypes(m)
  from_alleles <- as_genotypes(counts_to_alleles(m, labels))
  strings <- vapply(seq_len(nrow(m)), function(i) {
    paste(ifelse(is.na(m[i, ]), "0", c("1", "3", "2")[m[i, ] + 1]), collapse = "")
  }, "")
  from_strings <- as_genotypes(strings)
  expect_identical(from_counts$form, "counts")
  expect_identical(from_alleles$form, "alleles")
  expect_identical(unname(from_counts$code), unname(from_alleles$code))
  expect_identical(unname(from_counts$code), unname(from_strings$code))
  expect_identical(from_alleles$snps, colnames(m))
  expect_identical(from_alleles$alleles$allele1, vapply(labels, `[`, "", 1))
  # numeric 1/2 labels in named pairs are alleles, and a data frame of counts works
  num_pairs <- counts_to_alleles(m, rep(list(c("1", "2")), 6))
  num_pairs[] <- lapply(num_pairs, as.integer)
  expect_identical(as_genotypes(num_pairs)$form, "alleles")
  expect_identical(unname(as_genotypes(num_pairs)$code), unname(from_counts$code))
  expect_identical(unname(as_genotypes(as.data.frame(m))$code), unname(from_counts$code))
})

test_that("a user's allele order decides which label is allele 1", {
  d <- data.frame(rs1.1 = c("A", "G", "G"), rs1.2 = c("G", "G", "G"))
  expect_identical(as.vector(as_genotypes(d)$code), c(3L, 2L, 2L))
  flipped <- as_genotypes(d, allele_order = list(rs1 = c("G", "A")))
  expect_identical(as.vector(flipped$code), c(3L, 1L, 1L))
  expect_identical(korvessa:::.haplotype_labels(c("12", "21"),
                                                data.frame(snp = c("a", "b"), allele1 = c("A", "C"),
                                                           allele2 = c("G", "T"))),
                   c("A-T", "G-C"))
  expect_error(as_genotypes(d, allele_order = list(rs1 = c("G", "T"))), "lacks allele 'A'")
  expect_error(as_genotypes(d, allele_order = list(rs9 = c("G", "A"))), "names SNP 'rs9'")
})

test_that("bad genotypes are refused with the column and the first bad row", {
  cases <- list(
    list(x = data.frame(a.1 = c("A", "C", "T"), a.2 = c("G", "G", "G")),
         msg = "SNP 'a' \\(columns 1 and 2\\) has more than two alleles \\(A, C, G, T\\); the third first appears at row 2"),
    list(x = data.frame(a.1 = c("A", ""), a.2 = c("G", "G")),
         msg = "SNP 'a' \\(columns 1 and 2\\) row 2 has one allele missing"),
    list(x = data.frame(a.1 = c("A", NA), a.2 = c("G", "0"), b.1 = c("A", "A"), b.2 = c(NA, "A")),
         msg = "SNP 'b' \\(columns 3 and 4\\) row 1 has one allele missing"),
    list(x = matrix(c(0, 1, 3), 3, dimnames = list(NULL, "rs7")),
         msg = "column 'rs7' row 3 holds 3; allele counts are 0, 1, 2 or NA"),
    list(x = matrix(c(0, 0.5), 2), msg = "column 'snp1' row 2 holds 0.5"),
    list(x = data.frame(rs1 = c("0", "x")), form = "counts",
         msg = "column 'rs1' row 2 holds \"x\", which is not a count"),
    list(x = matrix(0, 2, 17), max = 16, msg = "has 17 SNPs; at most 16"),
    list(x = matrix(0, 2, 32), msg = "has 32 SNPs; at most 31"),
    list(x = c("123", "12"), msg = "row 2 has 2 SNPs where row 1 has 3"),
    list(x = c("123", "1x2"), msg = "row 2: character 2 is not a genotype code"),
    list(x = c("12", NA), msg = "is NA at row 2"),
    list(x = character(0), msg = "holds no people"),
    list(x = matrix(0, 0, 3), msg = "holds no people"),
    list(x = data.frame(a.1 = "A", a.2 = "G", b = "C"), msg = "has 3 columns"),
    list(x = list(1, 2), msg = "must be a matrix or data frame")
  )
  for (case in cases) {
    args <- list(case$x, max_snps = if (is.null(case$max)) 31L else case$max)
    if (!is.null(case$form)) args$form <- case$form
    expect_error(do.call(as_genotypes, args), case$msg, info = case$msg)
  }
})
