# Families built from a pedigree in any row order; consistency errors name
# the person and family; the PLINK and genotype-file readers.

toy_ped <- function() {
  data.frame(fid = c("A", "A", "A", "A", "A", "B", "B", "B", "C", "D"),
             iid = c("dad", "mum", "kid1", "kid2", "grandkid", "f", "m", "c", "loner", "orphan"),
             father = c("0", "0", "dad", "dad", "kid1", "0", "0", "f", "0", "ghost"),
             mother = c("0", "0", "mum", "mum", "spouse", "0", "0", "m", "0", "0"),
             affected = c(1, 1, 2, 1, 2, -9, 0, 2, 2, 2),
             stringsAsFactors = FALSE)
}

family_view <- function(ped, unaffected = "ignore") {
  f <- korvessa:::.build_families(korvessa:::.check_ped(ped), unaffected)
  members <- split(paste(ped$fid[f$rows], ped$iid[f$rows], f$role, f$status), f$famid)
  unname(members[order(vapply(members, `[`, "", 1))])
}

test_that("families come from the parent columns, whatever the row order", {
  ped <- rbind(toy_ped(), data.frame(fid = "A", iid = "spouse", father = "0", mother = "0",
                                     affected = 0))
  f <- korvessa:::.build_families(korvessa:::.check_ped(ped))
  expect_identical(nrow(f$families), 3L)  # dad+mum, kid1+spouse, f+m
  expect_identical(f$families$children, c(2L, 1L, 1L))
  # kid1 is a child in one family and a father in another
  expect_identical(sum(ped$iid[f$rows] == "kid1"), 2L)
  # status: affected children 1, unaffected 0 (ignored) or 2 (contrast)
  st <- f$status[f$role == "child"]
  expect_identical(st, c(1L, 0L, 1L, 1L))  # A: kid1, kid2; A: grandkid; B: c
  fc <- korvessa:::.build_families(korvessa:::.check_ped(ped), "contrast")
  expect_identical(fc$status[fc$role == "child"], c(1L, 2L, 1L, 1L))
  expect_identical(ped$iid[f$no_parents_in_data], "orphan")
  expect_identical(ped$iid[f$unconnected], "loner")
  set.seed(3)
  for (k in 1:3) {
    shuffled <- ped[sample(nrow(ped)), ]
    expect_identical(family_view(shuffled), family_view(ped))
  }
})

test_that("pedigree inconsistencies are errors naming person and family", {
  base <- toy_ped()
  edit <- function(row, col, value, ped = base) {
    ped[row, col] <- value
    ped
  }
  with_sex <- cbind(base, sex = c(1, 2, 1, 2, 1, 1, 2, 1, 1, 1))
  cases <- list(
    list(ped = edit(3, "iid", "dad"), msg = "person 'dad' of family 'A' is on rows 1 and 3"),
    list(ped = edit(3, "father", "kid1"), msg = "row 3: person 'kid1' of family 'A' is their own parent"),
    list(ped = edit(1, "father", "kid1"), msg = "of family 'A' \\(row [0-9]+\\) is their own ancestor"),
    list(ped = edit(3, "mother", "dad"), msg = "'dad' is both father and mother of 'kid1'"),
    list(ped = edit(1, "sex", 2, with_sex), msg = "'dad' of family 'A' \\(row 1\\) is the father of 'kid1' \\(row 3\\) but their sex is female"),
    list(ped = edit(2, "sex", 1, with_sex), msg = "'mum' of family 'A' \\(row 2\\) is the mother of 'kid1'"),
    list(ped = edit(4, "affected", 3), msg = "column 'affected' row 4 holds 3"),
    list(ped = edit(2, "iid", NA), msg = "column 'iid' is missing at row 2"),
    list(ped = base[, -3], msg = "lacks column 'father'"),
    list(ped = base[0, ], msg = "has no rows")
  )
  for (case in cases)
    expect_error(korvessa:::.link_parents(korvessa:::.check_ped(case$ped)), case$msg,
                 info = case$msg)
  big <- data.frame(fid = "X", iid = c("p", "q", paste0("c", 1:11)),
                    father = c("0", "0", rep("p", 11)), mother = c("0", "0", rep("q", 11)),
                    affected = 2)
  expect_error(korvessa:::.build_families(korvessa:::.check_ped(big)),
               "family 'X' \\(father 'p', mother 'q'\\) has 11 genotyped children; at most 10")
})

test_that("the native parent links equal the plain reading on random messy pedigrees", {
  # small identifier pools make repeats, self-parents, parents of either
  # sex or role, parents outside the data and cycles common
  set.seed(17)
  outcome <- function(f, p) {
    tryCatch(f(p)[c("father_row", "mother_row")],
             korvessa_input_error = function(e) conditionMessage(e))
  }
  seen <- character()
  for (k in 1:300) {
    n <- sample(2:14, 1)
    pool <- c(as.character(1:12), "0", NA)
    ped <- data.frame(fid = sample(c("A", "B", "C"), n, replace = TRUE, prob = c(6, 2, 1)),
                      iid = sample(as.character(1:14), n, replace = k %% 3 == 0),
                      father = sample(pool, n, replace = TRUE),
                      mother = sample(pool, n, replace = TRUE), affected = 1,
                      stringsAsFactors = FALSE)
    if (k %% 2 == 0) ped$sex <- sample(0:2, n, replace = TRUE)
    p <- korvessa:::.check_ped(ped)
    got <- outcome(korvessa:::.link_parents, p)
    want <- outcome(plain_link_parents, p)
    expect_identical(got, want, info = k)
    seen <- c(seen, if (is.character(want)) sub(".*(on rows|own parent|both father|is the father|is the mother|father on one|own ancestor).*", "\\1", want) else "linked")
  }
  # every outcome was met
  expect_setequal(unique(seen), c("linked", "on rows", "own parent", "both father",
                                  "is the father", "is the mother", "father on one",
                                  "own ancestor"))
})

test_that("read_ped and read_genotype_file read files and name the bad line", {
  ped_path <- system.file("extdata", "trios.ped", package = "korvessa")
  map_path <- system.file("extdata", "trios.map", package = "korvessa")
  ped <- read_ped(ped_path, map_path)
  expect_identical(names(ped)[1:8], c("fid", "iid", "father", "mother", "sex", "affected",
                                      "rs1001.1", "rs1001.2"))
  g <- as_genotypes(ped[-(1:6)])
  txt <- utils::read.table(system.file("extdata", "trios.txt", package = "korvessa"),
                           header = TRUE, colClasses = "character")
  expect_identical(korvessa:::.code_strings(g$code), txt$gtype)
  d <- tempfile()
  dir.create(d)
  f <- file.path(d, "x.ped")
  writeLines(c("1 a 0 0 1 1 A G", "1 b 0 0 2 1 A"), f)
  expect_error(read_ped(f), "x.ped' line 2 has 7 fields where line 1 has 8")
  writeLines(c("1 a 0 0 1 1 A G C"), f)
  expect_error(read_ped(f), "two allele columns per SNP")
  writeLines(c("1 a 0 0 1 1 A G"), f)
  writeLines(c("1 rs1 0 1", "1 rs2 0 2"), file.path(d, "x.map"))
  expect_error(read_ped(f, file.path(d, "x.map")), "lists 2 SNPs but")
  writeLines(c("1 a 0 0 male 1 A G"), f)
  expect_error(read_ped(f), "line 1: the sex column holds 'male'")
  expect_error(read_ped(file.path(d, "none.ped")), "does not exist")
  expect_error(read_ped(d), "is a directory")
  file.create(f)
  expect_error(read_ped(f), "is empty")

  gf <- file.path(d, "g.txt")
  writeLines(c("id genotype", "p1 1312", "", "p2 3302"), gf)
  expect_identical(read_genotype_file(gf),
                   data.frame(id = c("p1", "p2"), genotype = c("1312", "3302")))
  writeLines(c("p1 1312", "p2 330"), gf)
  expect_error(read_genotype_file(gf), "g.txt' line 2: the genotype has 3 SNPs where the first has 4")
  writeLines(c("p1 1312", "p2 3a02"), gf)
  expect_error(read_genotype_file(gf), "line 2: the genotype '3a02'")
  writeLines(c("p1 1312", "p2"), gf)
  expect_error(read_genotype_file(gf), "line 2 has 1 fields where line 1 has 2")
})

test_that("read_ped() reads .gz files and maps with a header, recodes PLINK's phenotype codes", {
  d <- tempfile("pedgz")
  dir.create(d)
  ped_lines <- c("f1 dad 0 0 1 1 A G C C", "f1 mum 0 0 2 -9 A A C T",
                 "f1 kid dad mum 1 2 A G 0 0", "f2 x 0 0 0 0 G G T T")
  con <- gzfile(file.path(d, "x.ped.gz"), "w")
  writeLines(ped_lines, con)
  close(con)
  writeLines(c("CHR SNP CM BP", "1 rs1 0 1500", "1 rs2 0.1 2500"), file.path(d, "x.map"))
  p <- read_ped(file.path(d, "x.ped.gz"), file.path(d, "x.map"))
  expect_s3_class(p, c("korvessa_ped", "data.frame"))
  expect_identical(names(p), c("fid", "iid", "father", "mother", "sex", "affected",
                               "rs1.1", "rs1.2", "rs2.1", "rs2.2"))
  expect_identical(p$affected, c(1, NA, 2, NA))
  g <- as_genotypes(p)
  expect_identical(g$pos, c(1500, 2500))
  expect_identical(g$ids, c("dad", "mum", "kid", "x"))
  expect_identical(unname(g$code), matrix(c(3L, 1L, 3L, 2L, 1L, 3L, 0L, 2L), 4))
  # a quantitative phenotype keeps its 0; -9 is still missing
  writeLines(sub(" 1 1 A G", " 1 0.5 A G", ped_lines), file.path(d, "q.ped"))
  expect_identical(read_ped(file.path(d, "q.ped"))$affected, c(0.5, NA, 2, 0))
  # subsets keep what the map said
  expect_identical(as_genotypes(p[1:3, c(1:6, 9:10)])$pos, 2500)
  # a three-column map (no genetic position)
  writeLines(c("1 rs1 1500", "1 rs2 2500"), file.path(d, "x3.map"))
  expect_identical(as_genotypes(read_ped(file.path(d, "x.ped.gz"), file.path(d, "x3.map")))$pos,
                   c(1500, 2500))
  # a truncated .gz and a latin-1 identifier are errors naming the file
  big <- file.path(d, "big.ped.gz")
  con <- gzfile(big, "w")
  writeLines(rep(ped_lines, 3000), con)
  close(con)
  writeBin(readBin(big, "raw", 1e6)[1:500], big)
  expect_error(read_ped(big), "big.ped.gz' is truncated")
  writeBin(c(charToRaw("f1 Jos"), as.raw(0xe9), charToRaw(" 0 0 1 1 A G\n")), file.path(d, "l.ped"))
  expect_error(read_ped(file.path(d, "l.ped")), "l.ped' line 1 is not valid UTF-8 text")
})

test_that("a korvessa_ped feeds every analysis, and separate genotypes match by iid", {
  ped_path <- system.file("extdata", "trios.ped", package = "korvessa")
  map_path <- system.file("extdata", "trios.map", package = "korvessa")
  p <- read_ped(ped_path, map_path)
  direct <- suppressWarnings(trio_tdt(p))
  expect_identical(suppressWarnings(trio_tdt(p[1:6], geno = p))$transmissions, direct$transmissions)
  expect_true(nrow(direct$transmissions) > 0)
  fit <- hap_em(p[p$father == "0", ])
  expect_identical(fit$snps, paste0("rs100", 1:6))
  # the same genotypes in another row order, named by iid, with one sample
  # the pedigree lacks: rows are matched by identifier
  g <- as_genotypes(p)
  key <- paste(p$fid, p$iid, sep = "_")
  shuffled <- sample(nrow(p))
  extra <- g
  extra$code <- rbind(g$code[shuffled, ], g$code[1, ])
  extra$ids <- c(key[shuffled], "stranger")
  expect_message(matched <- suppressWarnings(trio_tdt(p[1:6], geno = extra)),
                 "by sample identifier: 1 sample of 'geno' is not in 'ped' \\(left out\\)")
  expect_identical(matched$transmissions, direct$transmissions)
  # identifiers compare as text whatever their storage
  ped <- data.frame(fid = 1, iid = c(100000L, 200000L, 300000L), father = c(0, 0, 1e5),
                    mother = c(0, 0, 2e5), affected = c(1, 1, 2))
  chk <- korvessa:::.check_ped(ped)
  expect_identical(chk$father, c(NA, NA, "100000"))
  expect_identical(korvessa:::.build_families(chk)$families$children, 1L)
})

test_that("only a line that names columns is a genotype file's header", {
  gf <- tempfile()
  cases <- list(
    list(lines = c("id gtype", "p1 1312"), want = "p1"),
    list(lines = c("p1 13x2", "p2 1312"), error = "line 1: the genotype '13x2' holds characters"),
    list(lines = c("p1 NA", "p2 1312"), error = "line 1: the genotype 'NA' holds characters"),
    list(lines = c("p1 x312", "p2 1312"), error = "line 1: the genotype 'x312' holds characters"),
    list(lines = c("p1 3312", "p2 1312"), want = c("p1", "p2"))
  )
  for (case in cases) {
    writeLines(case$lines, gf)
    if (is.null(case$error)) {
      expect_identical(read_genotype_file(gf)$id, case$want)
    } else {
      expect_error(read_genotype_file(gf), case$error, fixed = TRUE)
    }
  }
})

test_that("fields split on single spaces or tabs as on any whitespace", {
  set.seed(9)
  f <- tempfile()
  for (sep in c(" ", "\t", "  ", " \t")) {
    words <- matrix(sample(c("a", "bb", "0", "-9", "rs12"), 60, TRUE), 10)
    lines <- apply(words, 1, paste, collapse = sep)
    if (sep == "  ") lines <- paste0(" ", lines)
    writeLines(lines, f)
    got <- korvessa:::.read_fields(f, "f", 1L)
    want <- do.call(rbind, strsplit(trimws(lines), "[[:space:]]+"))
    expect_identical(unname(got[, ]), want, info = sep)
  }
})
