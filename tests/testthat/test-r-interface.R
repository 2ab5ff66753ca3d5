# The R interface: one data set in three genotype forms gives one estimate;
# pedigree row order changes nothing; user identifiers come back unchanged;
# conditions can be silenced; the methods work on every result.

sim_counts <- function(n, L) {
  g <- korvessa:::.simulate_unrelated(n, L, founder_ct = 6, missing = 0.03)
  code <- do.call(rbind, lapply(strsplit(g, ""), as.integer))
  counts <- c(NA, 0, 2, 1)[code + 1]
  matrix(counts, n, L, dimnames = list(NULL, paste0("rs", seq_len(L))))
}

to_allele_pairs <- function(m, labels) {
  out <- list()
  for (j in seq_len(ncol(m))) {
    a <- labels[[j]]
    v <- m[, j]
    out[[paste0(colnames(m)[j], "_1")]] <- ifelse(is.na(v), NA, ifelse(v == 2, a[2], a[1]))
    out[[paste0(colnames(m)[j], "_2")]] <- ifelse(is.na(v), NA, ifelse(v == 0, a[1], a[2]))
  }
  as.data.frame(out, stringsAsFactors = FALSE)
}

test_that("the three genotype forms of one data set give identical estimates", {
  set.seed(5)
  m <- sim_counts(120, 5)
  labels <- list(c("A", "G"), c("C", "T"), c("A", "T"), c("G", "T"), c("A", "C"))
  strings <- korvessa:::.code_strings(as_genotypes(m)$code)
  for (method in c("full", "classic")) {
    set.seed(1)
    a <- hap_em(m, per_person = "counts", method = method)
    set.seed(1)
    b <- hap_em(to_allele_pairs(m, labels), per_person = "counts", method = method)
    set.seed(1)
    s <- hap_em(strings, per_person = "counts", method = method)
    expect_identical(a$haplotypes$haplotype, b$haplotypes$haplotype)
    expect_identical(a$haplotypes$frequency, b$haplotypes$frequency)
    expect_identical(a$haplotypes$frequency, s$haplotypes$frequency)
    expect_identical(a$loglik, s$loglik)
    expect_identical(unname(a$per_person), unname(b$per_person))
    # labels: allele strings in the user's alleles, one column per SNP
    h <- b$haplotypes
    expect_identical(h$alleles[1], paste(h[1, c("rs1", "rs2", "rs3", "rs4", "rs5")], collapse = "-"))
    expect_identical(names(h)[1:2], c("haplotype", "alleles"))
  }
  # classic equals its .C entry
  raw <- .unrelated_raw(strings, lim = 0.01, mode = 2)
  cl <- hap_em(strings, method = "classic")
  expect_equal(cl$loglik, raw$loglik)
  expect_setequal(cl$haplotypes$haplotype, substr(raw$haplotypes, 1, 5))
})

test_that("hap_em results carry the user's identifiers and answer the methods", {
  ids <- c(strrep("x", 1000), "p\u00e9rsonne-\u6f22", "3")
  g <- stats::setNames(c("1111111111", "1111111111", "3333333333"), ids)
  fit <- hap_em(g, per_person = "counts")
  expect_identical(rownames(fit$per_person), ids)
  expect_identical(unique(fit$pairs$person), ids)
  expect_equal(fit$haplotypes$frequency, c(5, 1) / 6, tolerance = 1e-9)
  expect_equal(unname(rowSums(fit$per_person)), rep(2, 3), tolerance = 1e-12)
  expect_s3_class(logLik(fit), "logLik")
  expect_identical(as.data.frame(fit), fit$haplotypes)
  expect_output(print(fit), "Log-likelihood")
  expect_output(print(summary(fit)), "start")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
  # the classic method leaves the third person out, with a warning that can be silenced
  expect_warning(cl <- hap_em(g, method = "classic"), "1 person \\(first: row 3\\)")
  expect_identical(cl$unexplained, 3L)
  expect_silent(suppressWarnings(hap_em(g, method = "classic")))
})

test_that("hap_em refuses bad arguments before the library sees them", {
  g <- c("13", "31")
  expect_error(hap_em(g, min_freq = 2), "'min_freq' must be one number in \\[0, 1\\]")
  expect_error(hap_em(g, min_freq = "a"), "'min_freq'")
  expect_error(hap_em(g, per_person = "x"), "'per_person' must be one of", class = "korvessa_input_error")
  expect_error(hap_em(g, n_starts = 0), "'n_starts'")
  expect_error(hap_em(matrix(0, 3, 65)), "65 SNPs; at most 64")
  expect_error(hap_em(matrix(0, 3, 17), method = "classic"),
               "'geno' has 17 SNPs; method = \"classic\" fits at most 16")
  # an EM cut short says so
  set.seed(2)
  g8 <- korvessa:::.simulate_unrelated(100, 8)
  expect_warning(fit <- hap_em(g8, max_iter = 3), "stopped after 3 EM iterations")
  expect_false(any(fit$starts$converged))
})

trio_ped <- function() {
  read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
           system.file("extdata", "trios.map", package = "korvessa"))
}

test_that("trio_tdt: shuffled rows change nothing; identifiers come back unchanged", {
  ped <- trio_ped()
  shuffled <- ped[sample(nrow(ped)), ]
  set.seed(9)
  a <- suppressWarnings(trio_tdt(ped, nperm = 50, progress = FALSE))
  set.seed(9)
  b <- suppressWarnings(trio_tdt(shuffled, nperm = 50, progress = FALSE))
  expect_identical(a[c("transmissions", "statistic", "p_perm", "loglik", "contradictions",
                       "families", "haplotypes")],
                   b[c("transmissions", "statistic", "p_perm", "loglik", "contradictions",
                       "families", "haplotypes")])
  # identifiers of any length and characters
  long <- function(v) ifelse(v == "0", "0", paste0(strrep("\u00e9", 300), v, "\u6f22"))
  renamed <- ped
  for (col in c("fid", "iid", "father", "mother")) renamed[[col]] <- long(renamed[[col]])
  r <- suppressWarnings(trio_tdt(renamed, progress = FALSE))
  # new names may order the families differently: equal up to rounding
  expect_identical(r$transmissions$haplotype, a$transmissions$haplotype)
  expect_equal(r$transmissions[c("tr", "ntr", "s1")], a$transmissions[c("tr", "ntr", "s1")],
               tolerance = 1e-6)
  expect_identical(r$contradictions, long(a$contradictions))
  key <- function(f) paste(f$fid, f$iid, f$role, f$haplotype1, f$haplotype2, round(f$P, 4))
  expect_setequal(key(r$families), key(transform(a$families, fid = long(fid), iid = long(iid))))
  # genotypes given apart from the pedigree, as allele counts
  counts <- as_genotypes(ped[-(1:6)])$code
  counts <- matrix(c(NA, 0, 2, 1)[counts + 1], nrow(counts))
  set.seed(9)
  c2 <- suppressWarnings(trio_tdt(ped[1:6], geno = counts, nperm = 50, progress = FALSE))
  expect_identical(c2$transmissions[c("tr", "ntr", "s1", "p_perm")],
                   a$transmissions[c("tr", "ntr", "s1", "p_perm")])
})

test_that("trio_tdt signals contradictions and pedigree losses as conditions", {
  ped <- trio_ped()
  orphan <- ped[3, ]
  orphan$iid <- "orphan"
  orphan$father <- "nobody"
  loner <- ped[1, ]
  loner$iid <- "loner"
  ped2 <- rbind(ped, orphan, loner)
  said <- character()
  fit <- withCallingHandlers(trio_tdt(ped2, progress = FALSE),
                             message = function(m) {
                               said <<- c(said, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             },
                             warning = function(w) {
                               said <<- c(said, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_length(said, 3)
  expect_match(said[1], "1 child has a parent who is not in 'ped'")
  expect_match(said[2], "1 person is nobody's parent")
  expect_match(said[3], "1 family has no parental configuration")
  expect_no_condition <- function(expr) {
    seen <- 0L
    withCallingHandlers(expr, condition = function(c) seen <<- seen + 1L)
    expect_identical(seen, 0L)
  }
  expect_no_condition(suppressMessages(suppressWarnings(trio_tdt(ped2, progress = FALSE))))
  expect_identical(fit$contradictions, "17")
  expect_identical(fit$dropped$no_parents_in_data$iid, "orphan")
  expect_identical(fit$dropped$unconnected$iid, "loner")
  out <- capture.output(summary(fit))
  expect_true(any(grepl("children with a parent not in 'ped' \\(not usable\\): 1", out)))
  expect_s3_class(as.data.frame(fit), "data.frame")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
  old <- suppressWarnings(trio_tdt(ped, engine = "haptdpn"))
  prep <- korvessa:::.trio_prepare(ped, NULL, "ignore")
  direct <- korvessa:::.trio_haptdpn_lines(prep$fam$famid, prep$fam$pid,
                                           korvessa:::.code_strings(prep$g$code)[prep$fam$rows], prep$fam$status, 0.05)
  # The older engine's numbers come from the fit, not from its %g text.
  classic <- suppressWarnings(trio_tdt(ped, method = "classic"))
  expect_equal(old$statistic, classic$statistic, tolerance = 1e-9)
  expect_equal(old$statistic, direct$statistic, tolerance = 1e-5)
  expect_identical(old$best, direct$best)
  expect_null(old$transmissions)
  expect_identical(names(old), names(classic))
  expect_output(print(old), "haptdpn engine")
  expect_output(print(summary(old)), "families built")
  expect_s3_class(as.data.frame(old), "data.frame")
  expect_error(plot(old), "no transmission table")
})

test_that("trio_tdt refuses bad arguments with the argument named", {
  ped <- trio_ped()
  expect_error(trio_tdt(ped, min_freq = -1), "'min_freq'")
  expect_error(trio_tdt(ped, nperm = -1), "'nperm'")
  expect_error(trio_tdt(ped, nperm = 1e9), "'nperm'")
  expect_error(trio_tdt(ped, unaffected = "x"), "'unaffected' must be one of", class = "korvessa_input_error")
  expect_error(trio_tdt(ped[1:6]), "no genotype columns")
  expect_error(trio_tdt(ped[1:6], geno = matrix(0, 3, 2)), "'geno' has 3 rows but 'ped' has")
  expect_error(trio_tdt(ped, keep_perm = NA), "'keep_perm' must be TRUE or FALSE")
})

test_that("trio_tdt permutations, effects and phase probabilities reach the R user", {
  ped <- trio_ped()
  set.seed(3)
  fit <- suppressWarnings(trio_tdt(ped, nperm = 200, keep_perm = TRUE, progress = FALSE,
                                   phase = TRUE))
  tab <- fit$transmissions
  expect_true(all(c("p_perm", "p_fwer", "rr", "conf.low", "conf.high", "tr_father",
                    "poo_p_value") %in% names(tab)))
  sel <- !tab$pooled
  # the family-wise p-value of a haplotype is never below its own
  expect_true(all(tab$p_fwer[sel] >= tab$p_perm[sel] - 1e-12))
  expect_length(fit$perm_statistic, 200)
  expect_equal(fit$p_perm, (1 + sum(fit$perm_statistic >= fit$statistic * (1 - 1e-9))) / 201)
  ok <- sel & tab$tr > 0 & tab$ntr > 0
  expect_equal(tab$rr[ok], tab$tr[ok] / tab$ntr[ok])
  expect_true(all(tab$conf.low[ok] < tab$rr[ok] & tab$rr[ok] < tab$conf.high[ok]))
  ph <- fit$phase
  sums <- tapply(ph$probability, paste(ph$fid, ph$iid, ph$role), sum)
  expect_equal(as.vector(sums), rep(1, length(sums)), tolerance = 1e-9)
  expect_identical(trio_phase(fit), ph)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, which = "permutations"))
  expect_output(print(fit), "permutation p =")
})

test_that("a family without any genotype call is left out for that reason, not the limit", {
  d <- korvessa:::.simulate_trios(20, 12, missing = 0, seed = 4)
  kid <- d$pid != "1" & d$pid != "2"
  ped <- data.frame(fid = d$famid, iid = d$pid, father = ifelse(kid, "1", "0"),
                    mother = ifelse(kid, "2", "0"), affected = ifelse(kid, 2, 1),
                    stringsAsFactors = FALSE)
  g <- d$gtype
  g[d$famid == "3"] <- strrep("0", 12)
  expect_warning(fit <- trio_tdt(ped, g, min_freq = 0.05, progress = FALSE),
                 "family '3' (rows 7, 8, 9) is left out: none of its members has a genotype call",
                 fixed = TRUE)
  expect_identical(fit$left_out$reason[fit$left_out$fid == "3"], "no genotype calls")
  expect_output(print(fit), "1 family left out without any genotype call")
  expect_output(print(summary(fit)), "families left out without any genotype call: 1")
})

test_that("trio_tdt families P and D are the posterior of the family's configuration", {
  d <- korvessa:::.simulate_trios(60, 2, missing = 0, seed = 9)
  kid <- d$pid != "1" & d$pid != "2"
  ped <- data.frame(fid = d$famid, iid = d$pid, father = ifelse(kid, "1", "0"),
                    mother = ifelse(kid, "2", "0"), affected = ifelse(kid, 2, 1),
                    stringsAsFactors = FALSE)
  # one family whose father's phase nobody fixes: 11/22 or 12/21
  ped <- rbind(ped, data.frame(fid = "x", iid = c("1", "2", "3"), father = c("0", "0", "1"),
                               mother = c("0", "0", "2"), affected = c(1, 1, 2)))
  g <- c(d$gtype, "33", "11", "00")
  for (method in c("full", "classic")) {
    fit <- trio_tdt(ped, g, min_freq = 0, method = method, progress = FALSE)
    f <- stats::setNames(fit$haplotypes$frequency, fit$haplotypes$haplotype)
    w <- c(f[["11"]] * f[["22"]], f[["12"]] * f[["21"]])
    x <- fit$families[fit$families$fid == "x", ]
    expect_equal(x$P, rep(max(w) / sum(w), 3), tolerance = 1e-9, info = method)
    expect_equal(x$D, rep(abs(diff(w)) / sum(w), 3), tolerance = 1e-9, info = method)
    father <- x[x$role == "father", ]
    expect_setequal(c(father$haplotype1, father$haplotype2),
                    if (w[1] >= w[2]) c("11", "22") else c("12", "21"))
    # the prior product is kept under its own name: doubled for the
    # heterozygous father
    expect_equal(father$frequency_product, 2 * max(w) * f[["11"]]^2, tolerance = 1e-9)
    expect_true(all(fit$families$P > 0 & fit$families$P <= 1 + 1e-12))
  }
})

test_that("file arguments are called file; the old names still read, with a warning", {
  ped_path <- system.file("extdata", "trios.ped", package = "korvessa")
  new <- read_ped(file = ped_path)
  expect_warning(old <- read_ped(ped_file = ped_path), "'ped_file' is now called 'file'",
                 class = "korvessa_deprecated")
  expect_identical(old, new)
  expect_error(read_ped(ped_path, ped_file = ped_path), "give 'file' only",
               class = "korvessa_input_error")
  f <- tempfile()
  writeLines(c("id1 1322", "id2 3311"), f)
  expect_warning(g <- read_genotype_file(path = f), class = "korvessa_deprecated")
  expect_identical(g, read_genotype_file(f))
  expect_identical(names(formals(read_vcf))[1], "file")
  expect_identical(names(formals(read_plink))[1], "prefix")
})
