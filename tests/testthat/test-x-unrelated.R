# Unrelated people on the X: a male (haploid) is one haplotype drawn from
# the frequencies, a female a pair.

# Allele-2 counts of people drawn from haplotype pools: females two
# haplotypes of `f_freq`, males one of `m_freq`, males written as PLINK
# writes them (0 or 2).  Returns the counts, the sex (1 male, 2 female) and
# the haplotype strings of every X chromosome drawn.
simulate_x_unrelated <- function(n_f, n_m, haps, f_freq, m_freq, missing = 0, seed = 1) {
  set.seed(seed)
  draw <- function(k, p) sample.int(nrow(haps), k, replace = TRUE, prob = p)
  a <- draw(n_f, f_freq)
  b <- draw(n_f, f_freq)
  m <- draw(n_m, m_freq)
  counts <- rbind(haps[a, , drop = FALSE] + haps[b, , drop = FALSE], 2 * haps[m, , drop = FALSE])
  counts[matrix(stats::runif(length(counts)) < missing, nrow(counts))] <- NA
  colnames(counts) <- paste0("x", seq_len(ncol(haps)))
  label <- apply(haps + 1, 1, paste, collapse = "")
  list(counts = counts, sex = rep(c(2, 1), c(n_f, n_m)), x_haps = label[c(a, b, m)])
}

x_fileset <- function(sim, pos = 5e6 + 1000 * seq_len(ncol(sim$counts))) {
  prefix <- tempfile("xunrel")
  n <- nrow(sim$counts)
  write_bed(prefix, sim$counts, chr = rep("X", ncol(sim$counts)), pos = pos,
            fam = data.frame(paste0("f", 1:n), paste0("p", 1:n), 0, 0, sim$sex, 1))
  read_plink(prefix)
}

# The log-likelihood at frequencies `freq` (named by haplotype string) of
# an engine code matrix (4 and 5: a haploid call, 6 a haploid person's
# missing call), read plainly: a haploid
# person's probability is the summed frequency of the haplotypes his calls
# admit, a diploid person's the sum over ordered compatible pairs.  With
# `step`, also the EM map's next frequencies.
plain_x_loglik <- function(code, freq) {
  H <- do.call(rbind, lapply(strsplit(names(freq), ""), as.integer))  # 1/2 per SNP
  f <- unname(freq)
  ll <- 0
  copies <- numeric(length(f))
  for (i in seq_len(nrow(code))) {
    r <- code[i, ]
    if (any(r >= 4L)) {
      ok <- apply(H, 1, function(h) all(r == 6L | (r == 4L & h == 1L) | (r == 5L & h == 2L)))
      w <- f * ok
    } else {
      ok <- apply(H, 1, function(h) all(r == 0L | r == 3L | (r == 1L & h == 1L) | (r == 2L & h == 2L)))
      idx <- which(ok)
      W <- matrix(0, length(f), length(f))
      for (a in idx) for (b in idx)
        if (all(r != 3L | H[a, ] != H[b, ])) W[a, b] <- f[a] * f[b]
      w <- rowSums(W) + colSums(W)
      ll <- ll + log(sum(W))
      copies <- copies + w / sum(W)
      next
    }
    ll <- ll + log(sum(w))
    copies <- copies + w / sum(w)
  }
  list(loglik = ll, next_freq = stats::setNames(copies / sum(copies), names(freq)))
}

test_that("a male is one haplotype: the fit of a small table matches a hand count", {
  # people 3, 4 and 6 are haploid (one allele per call); the females'
  # phases are known (one heterozygous SNP each)
  calls <- data.frame(rs1 = c("0/1", "1/1", "0", "1", "0/0", "1"),
                      rs2 = c("0/0", "0/1", "0", "1", "0/1", "0"))
  fit <- hap_em(calls, min_freq = 0, per_person = "counts", chrx = TRUE)
  # nine X chromosomes: 11 (people 1, 3, 5), 21 (1, 2, 6), 22 (2, 4), 12 (5)
  want <- c("11" = 3, "21" = 3, "22" = 2, "12" = 1) / 9
  expect_equal(coef(fit)[names(want)], want, tolerance = 1e-7)
  p <- want
  hand <- log(2 * p[["11"]] * p[["21"]]) + log(2 * p[["21"]] * p[["22"]]) +
    log(2 * p[["11"]] * p[["12"]]) + log(p[["11"]]) + log(p[["22"]]) + log(p[["21"]])
  expect_equal(fit$loglik, hand, tolerance = 1e-7)
  expect_true(fit$x_linked)
  expect_identical(fit$sexes, c(males = 3L, females = 3L))
  expect_identical(unname(fit$haploid), c(FALSE, FALSE, TRUE, TRUE, FALSE, TRUE))
  best <- fit$pairs[fit$pairs$rank == 1L, ]
  expect_identical(best$haplotype1[c(3, 4, 6)], c("11", "22", "21"))
  expect_true(all(is.na(best$haplotype2[c(3, 4, 6)])) && !anyNA(best$haplotype2[c(1, 2, 5)]))
  expect_equal(unname(rowSums(fit$per_person)), c(2, 2, 1, 1, 2, 1))
  expect_output(print(fit), "X-linked: 3 males \\(haploid, one haplotype each\\) and 3 females used")
  expect_output(print(summary(fit)), "X-linked: 3 males")
  # the decoded genotypes read as diploid (chrx = FALSE): each male counts
  # twice among 12 (reading the table itself with chrx = FALSE leaves his
  # haploid calls out as missing)
  dip <- hap_em(as_genotypes(calls), min_freq = 0, chrx = FALSE)
  expect_false(dip$x_linked)
  expect_equal(coef(dip)[names(want)], c("11" = 4, "21" = 4, "22" = 3, "12" = 1) / 12,
               tolerance = 1e-7)
})

test_that("a simulated X region with haploid males recovers the X chromosomes' frequencies, where a diploid reading is biased towards the males' haplotypes", {
  haps <- rbind(c(0, 0, 0, 0, 0, 0), c(1, 1, 0, 0, 1, 0), c(0, 1, 1, 1, 0, 1),
                c(1, 0, 1, 0, 1, 1))
  # the males carry haplotype 4 far more often than the females
  sim <- simulate_x_unrelated(300, 300, haps, f_freq = c(0.5, 0.3, 0.2, 0),
                              m_freq = c(0.3, 0.1, 0, 0.6), missing = 0.03, seed = 3)
  x <- x_fileset(sim)
  fit <- suppressMessages(hap_em(x, min_freq = 0.005))
  expect_true(fit$x_linked)
  expect_identical(fit$sexes, c(males = 300L, females = 300L))
  truth <- table(sim$x_haps) / length(sim$x_haps)  # each X once: 4 is 180 / 900
  est <- coef(fit)[names(truth)]
  expect_lt(max(abs(est - truth)), 0.01)
  dip <- suppressMessages(hap_em(x, min_freq = 0.005, chrx = FALSE))
  # the diploid reading counts each male X twice: haplotype 4 near 360 / 1200
  h4 <- paste(haps[4, ] + 1, collapse = "")
  expect_gt(coef(dip)[[h4]] - truth[[h4]], 0.07)
  expect_lt(abs(coef(dip)[[h4]] - 360 / 1200), 0.02)
})

test_that("the engine's haploid likelihood and EM equal a plain reading of the rule, with missing calls, on both estimation paths", {
  set.seed(11)
  for (case in list(list(n = 60, L = 4, missing = 0.2), list(n = 1400, L = 5, missing = 0.05))) {
    haps <- matrix(stats::rbinom(6 * case$L, 1, 0.5), 6)
    freq <- c(0.3, 0.25, 0.2, 0.1, 0.1, 0.05)
    sim <- simulate_x_unrelated(case$n / 2, case$n / 2, haps, freq, rev(freq),
                                missing = case$missing, seed = case$n)
    fit <- suppressMessages(hap_em(x_fileset(sim), min_freq = 0, n_starts = 2))
    code <- korvessa:::.hap_x(fit$genotypes, "auto")$code
    expect_true(any(code >= 4L) && any(code == 3L) && any(code == 0L))
    f <- coef(fit)
    plain <- plain_x_loglik(code, f)
    expect_equal(fit$loglik, plain$loglik, tolerance = 1e-9)
    # at the maximum, one plain EM step moves no frequency
    expect_lt(max(abs(plain$next_freq - f)), 1e-5)
  }
})

test_that("a male written as a VCF haploid call and as PLINK's 0/2 give the same fit", {
  skip_without_htslib()
  haps <- rbind(c(0, 0, 0), c(1, 1, 0), c(0, 1, 1))
  sim <- simulate_x_unrelated(20, 20, haps, c(0.5, 0.3, 0.2), c(0.2, 0.3, 0.5),
                              missing = 0.05, seed = 5)
  pos <- c(5e6, 6e6, 7e6)
  bed_fit <- suppressMessages(hap_em(x_fileset(sim, pos), min_freq = 0))
  male <- matrix(sim$sex == 1, nrow(sim$counts), ncol(sim$counts))
  gt <- ifelse(is.na(sim$counts), ifelse(male, ".", "./."),
               ifelse(male, c("0", NA, "1")[sim$counts + 1],
                      c("0/0", "0/1", "1/1")[sim$counts + 1]))
  vcf <- tempfile(fileext = ".vcf")
  writeLines(vcf_lines(t(gt), chr = rep("X", 3), pos = format(pos, scientific = FALSE),
                       id = colnames(sim$counts), samples = paste0("p", seq_len(nrow(gt)))),
             vcf)
  vcf_fit <- hap_em(read_vcf(vcf), min_freq = 0)
  expect_identical(vcf_fit$sexes, bed_fit$sexes)
  expect_equal(vcf_fit$loglik, bed_fit$loglik, tolerance = 1e-8)
  expect_equal(stats::setNames(vcf_fit$haplotypes$frequency, vcf_fit$haplotypes$alleles),
               stats::setNames(bed_fit$haplotypes$frequency, bed_fit$haplotypes$alleles),
               tolerance = 1e-6)
})

test_that("hap_scan fits each X window as hap_em does, against a single-SNP model that counts a male's allele once", {
  haps <- rbind(c(0, 0, 0, 0), c(1, 1, 0, 1), c(0, 1, 1, 1))
  sim <- simulate_x_unrelated(80, 80, haps, c(0.5, 0.3, 0.2), c(0.2, 0.3, 0.5),
                              missing = 0.15, seed = 7)
  x <- x_fileset(sim)
  win <- sliding_windows(4, width = 2)
  sc <- suppressMessages(hap_scan(x, win, progress = FALSE))
  expect_output(print(sc), "X-linked: 80 males \\(haploid, one haplotype each\\) and 80 females")
  g <- suppressMessages(as_genotypes(x))
  for (w in seq_along(win)) {
    cols <- win[[w]]
    fit <- suppressMessages(hap_em(x[, c(1:6, 6 + cols)], min_freq = 0.01, n_starts = 1))
    expect_equal(sc$loglik[w], fit$loglik, tolerance = 1e-6)
    # linkage equilibrium: each SNP's allele frequency over the X
    # chromosomes, a male's one allele counted once
    le <- sum(vapply(cols, function(k) {
      v <- sim$counts[, k]
      ok <- !is.na(v)
      fem <- ok & sim$sex == 2
      mal <- ok & sim$sex == 1
      a2 <- sum(v[fem]) + sum(v[mal] / 2)
      n_x <- 2 * sum(fem) + sum(mal)
      q <- a2 / n_x
      het <- sum(v[fem] == 1)
      a2 * log(q) + (n_x - a2) * log(1 - q) + het * log(2)
    }, 0))
    expect_equal(sc$lr_statistic[w], 2 * (fit$loglik - le), tolerance = 1e-6)
  }
  # with a trait, each window's test is hap_assoc()'s on its SNPs, males
  # without a call there included
  set.seed(31)
  y <- stats::rnorm(160)
  blank <- vapply(win, function(w) sum(rowSums(!is.na(sim$counts[sim$sex == 1, w])) == 0), 0)
  expect_gt(sum(blank), 0)
  for (x_dose in c("haploid", "inactivation")) {
    st <- suppressMessages(hap_scan(x, win, y = y, family = "gaussian", x_dose = x_dose,
                                    progress = FALSE))
    one <- vapply(seq_along(win), function(w) suppressMessages(
      hap_assoc(x[, c(1:6, 6 + win[[w]])], y, family = "gaussian", x_dose = x_dose,
                n_starts = 1))$global$statistic, 0)
    expect_equal(st$statistic, one, tolerance = 1e-6)
  }
})

test_that("a trait scan's native windows equal the plain reading on the X, males without a call in a window included, under both x_dose codings", {
  haps <- rbind(c(0, 0, 0, 0), c(1, 1, 0, 1), c(0, 1, 1, 1), c(1, 0, 0, 0))
  sim <- simulate_x_unrelated(60, 60, haps, c(0.4, 0.3, 0.2, 0.1), c(0.2, 0.3, 0.4, 0.1),
                              missing = 0.2, seed = 12)
  # males without a call in the first two SNPs, and one with none anywhere
  sim$counts[61:66, 1:2] <- NA
  sim$counts[67, ] <- NA
  g <- suppressMessages(as_genotypes(x_fileset(sim)))
  x <- korvessa:::.hap_x(g, "auto")
  expect_true(any(x$code == 6L))
  win <- c(list(1:2, 1L), sliding_windows(4, width = 3))
  set.seed(4)
  y <- stats::rbinom(120, 1, 0.3 + 0.3 * (rowSums(sim$counts[, 1:2], na.rm = TRUE) > 1))
  inputs <- korvessa:::.assoc_inputs(y, NULL, NULL, 120, "binomial", NULL)
  for (x_dose in c("haploid", "inactivation")) {
    s <- list(min_freq = 0.02, n_starts = 2L, tol = 1e-9, max_iter = 5000L, seed = 5,
              inputs = inputs, family = "binomial", nperm = 15, perm_seed = 9, snps = g$snps,
              alleles = g$alleles, ids = g$ids, threads = 2L, haploid = x$haploid,
              x_dose = x_dose, trait = korvessa:::.scan_trait(inputs, "binomial"))
    native <- korvessa:::.hap_scan_chunk(x$code, win, seq_along(win), s)
    plain <- .hap_scan_chunk_plain(x$code, win, seq_along(win), s)
    native$seconds <- plain$seconds <- NULL
    expect_equal(native, plain, tolerance = 1e-7, label = x_dose)
    expect_true(all(!is.na(native$statistic)))
  }
})

test_that("hap_assoc codes a male's dose 0/1 or 0/2, and the dominant coding reads a hemizygous male as a carrier", {
  haps <- rbind(c(0, 0, 0), c(1, 1, 0), c(0, 1, 1))
  sim <- simulate_x_unrelated(300, 300, haps, c(0.5, 0.3, 0.2), c(0.5, 0.3, 0.2), seed = 9)
  x <- x_fileset(sim)
  # X chromosomes drawn: females' 1:600 (two per female), males' 601:900
  risk <- paste(haps[3, ] + 1, collapse = "")
  carried <- c(sim$x_haps[1:300] == risk, rep(FALSE, 300)) +
    c(sim$x_haps[301:600] == risk, sim$x_haps[601:900] == risk)
  set.seed(19)
  y <- 0.5 * carried + stats::rnorm(600)
  fit <- suppressMessages(hap_assoc(x, y, family = "gaussian", min_freq = 0.05))
  row <- fit$haplotypes[fit$haplotypes$haplotype == risk, ]
  expect_lt(abs(row$estimate - 0.5), 4 * row$std.error)
  expect_identical(fit$sexes, c(males = 300L, females = 300L))
  expect_output(print(fit), "a male's dose is 0 or 1 copy \\(x_dose = \"haploid\"\\)")
  # coded 0/2, a male carrier counts as two copies: the planted per-copy
  # effect on males is then half a coefficient
  ina <- suppressMessages(hap_assoc(x, y, family = "gaussian", min_freq = 0.05,
                                    x_dose = "inactivation"))
  expect_output(print(summary(ina)), "0 or 2 copies")
  males <- sim$sex == 1
  design <- function(f) stats::model.matrix(f$glm)[, paste0("hap_", risk)]
  expect_equal(unname(design(ina)[males]), 2 * unname(design(fit)[males]))
  expect_equal(unname(design(ina)[!males]), unname(design(fit)[!males]))
  # the dominant and recessive codings read a hemizygous male as carrying
  # two copies: his term is the posterior that his one X is the haplotype
  # (known here: no missing calls)
  is_risk <- sim$x_haps[601:900] == risk
  for (effect in c("dominant", "recessive")) {
    f <- suppressMessages(hap_assoc(x, y, family = "gaussian", min_freq = 0.05, effect = effect))
    expect_equal(unname(design(f)[males]), as.numeric(is_risk), tolerance = 1e-6)
  }
})

test_that("X data the estimator cannot fit as asked are refused, naming the argument", {
  calls <- data.frame(rs1 = c("0/1", "1", "0", "1/1"), rs2 = c("0/0", "0", "1", "0/1"))
  expect_error(hap_em(calls, method = "classic", chrx = TRUE),
               "method = \"classic\" cannot fit", class = "korvessa_input_error")
  sim <- simulate_x_unrelated(5, 5, rbind(c(0, 0), c(1, 1)), c(0.5, 0.5), c(0.5, 0.5))
  prefix <- tempfile("xmix")
  write_bed(prefix, sim$counts, chr = c("X", "1"), pos = c(5e6, 100),
            fam = data.frame(paste0("f", 1:10), paste0("p", 1:10), 0, 0, sim$sex, 1))
  expect_error(suppressMessages(hap_em(read_plink(prefix))),
               "'geno' mix X-linked ones \\('x1'\\) and others \\('x2'", class = "korvessa_input_error")
})

test_that("the engine's per-person codings of males and females equal their posterior expectations computed plainly, in every coding", {
  haps <- rbind(c(0, 0, 0), c(1, 1, 0), c(0, 1, 1))
  # 10% missing calls: some males have none at all
  sim <- simulate_x_unrelated(100, 100, haps, c(0.5, 0.3, 0.2), c(0.5, 0.3, 0.2),
                              missing = 0.1, seed = 9)
  x <- x_fileset(sim)
  set.seed(1)
  y <- stats::rnorm(200)
  for (effect in c("additive", "dominant")) for (x_dose in c("haploid", "inactivation")) {
    fit <- suppressMessages(hap_assoc(x, y, family = "gaussian", min_freq = 0.05,
                                      effect = effect, x_dose = x_dose))
    # predict() codes the people from the frequencies by a plain reading
    expect_equal(unname(suppressMessages(predict(fit, geno = x))), unname(fitted(fit$glm)),
                 tolerance = 1e-8,
                 label = paste(effect, x_dose))
  }
  blank <- which(rowSums(!is.na(sim$counts)) == 0 & sim$sex == 1)
  expect_gt(length(blank), 0)
  em <- suppressMessages(hap_em(x, per_person = "counts"))
  expect_equal(unname(rowSums(em$per_person[blank, , drop = FALSE])), rep(1, length(blank)))
  expect_true(all(is.na(em$pairs$haplotype2[em$pairs$person %in% em$genotypes$ids[blank]])))
})

test_that("hap_assoc on the X keeps its size under the null over quick replicates", {
  haps <- rbind(c(0, 0, 0), c(1, 1, 0), c(0, 1, 1), c(1, 0, 1))
  sim <- simulate_x_unrelated(150, 150, haps, c(0.4, 0.3, 0.2, 0.1), c(0.2, 0.3, 0.2, 0.3),
                              missing = 0.03, seed = 13)
  em <- suppressMessages(hap_em(x_fileset(sim), min_freq = 0.05, per_person = "counts"))
  set.seed(29)
  p <- vapply(seq_len(80), function(r) {
    y <- stats::rbinom(300, 1, 0.4)
    suppressMessages(hap_assoc(em, y, min_freq = 0.05))$global$p.value
  }, 0)
  # 80 draws at size 0.05: 12 or more rejections has probability below 0.005
  expect_lt(sum(p < 0.05), 12)
  expect_gt(mean(p), 0.35)
})
