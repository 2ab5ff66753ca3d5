# Benchmark of hap_assoc() (make bench BENCH=assoc).
#
# Case-control samples shaped like real ones: each person draws two
# haplotypes from a pool of 30 founder haplotypes with unequal weights, every
# allele flips with probability 0.01 and 1% of calls are missing; the odds of
# being a case grow by exp(0.5) per copy of the second most common founder.
# For 2000 and 5000 people at 8 and 12 SNPs it times hap_assoc() (haplotype
# estimate included; median of 3 runs) and, when haplo.stats is installed,
# haplo.glm and haplo.score on the same allele matrix with the same frequency
# threshold (one run each), and prints the correlation of the haplotype
# effects of hap_assoc() with those of haplo.glm (haplotypes matched by their
# alleles, reference and rare terms left out) and the global p-values side
# by side: hap_assoc's likelihood-ratio test, haplo.glm's likelihood-ratio
# test and haplo.score's global score test. A last row per size fits the
# dominant and recessive codings (effect = ...) against haplo.glm's
# haplo.effect = "dominant"/"recessive" on the same data (the recessive
# coding with a frequency threshold of 0.05: two copies of a 1% haplotype
# are too rare for a term): the time ratio and the correlation of the
# effects.
library(korvessa)
sizes <- list(c(2000, 8), c(2000, 12), c(5000, 8), c(5000, 12))
min_freq <- 0.01
method <- if (is.loaded("kv_hap_em_full", PACKAGE = "korvessa")) "full" else "classic"
have_haplo <- requireNamespace("haplo.stats", quietly = TRUE)

simulate_case_control <- function(n, snp_ct, founder_ct = 30, flip = 0.01, missing = 0.01) {
  founders <- matrix(sample(1:2, founder_ct * snp_ct, replace = TRUE), founder_ct, snp_ct)
  weight <- stats::rgeom(founder_ct, 0.15) + 1
  weight <- weight / sum(weight)
  risk <- order(-weight)[2]
  draw <- function() {
    idx <- sample.int(founder_ct, n, replace = TRUE, prob = weight)
    h <- founders[idx, , drop = FALSE]
    flips <- matrix(stats::runif(n * snp_ct) < flip, n, snp_ct)
    h[flips] <- 3L - h[flips]
    list(h = h, risk = idx == risk)
  }
  a <- draw()
  b <- draw()
  y <- stats::rbinom(n, 1, stats::plogis(-0.7 + 0.5 * (a$risk + b$risk)))
  alleles <- matrix(0L, n, 2 * snp_ct)
  alleles[, seq(1, 2 * snp_ct, 2)] <- a$h
  alleles[, seq(2, 2 * snp_ct, 2)] <- b$h
  gone <- matrix(stats::runif(n * snp_ct) < missing, n, snp_ct)
  alleles[gone[, rep(seq_len(snp_ct), each = 2)]] <- 0L
  colnames(alleles) <- paste0("rs", rep(seq_len(snp_ct), each = 2), ".", 1:2)
  list(alleles = alleles, y = y)
}

timed <- function(f, reps = 1L) {
  t <- numeric(reps)
  for (k in seq_len(reps)) t[k] <- system.time(v <- f())[["elapsed"]]
  list(t = stats::median(t), v = v)
}

cat(sprintf("hap_assoc (hap_em method \"%s\"), min_freq = %g; times in seconds\n", method,
            min_freq))
if (!have_haplo) cat("haplo.stats is not installed: haplo.glm and haplo.score are skipped\n")
checksum <- 0
for (sz in sizes) {
  n <- sz[1]
  L <- sz[2]
  set.seed(500 + n + L)
  s <- simulate_case_control(n, L)
  geno <- as_genotypes(s$alleles, form = "alleles")
  a <- timed(function() suppressMessages(suppressWarnings(
    hap_assoc(geno, s$y, min_freq = min_freq, method = method))), reps = 3L)
  fit <- a$v
  cat(sprintf("%5d x %2d: hap_assoc %7.3f s, %d terms, global LR p = %.3g\n", n, L, a$t,
              fit$global$df, fit$global$p.value))
  checksum <- checksum + sum(fit$haplotypes$estimate) + fit$global$statistic
  if (!have_haplo) next
  dat <- data.frame(y = s$y)
  dat$geno <- haplo.stats::setupGeno(s$alleles, miss.val = c(0, NA))
  hg <- timed(function() suppressWarnings(haplo.stats::haplo.glm(
    y ~ geno, family = stats::binomial, data = dat, na.action = haplo.stats::na.geno.keep,
    control = haplo.stats::haplo.glm.control(haplo.freq.min = min_freq))))
  hs <- timed(function() suppressWarnings(haplo.stats::haplo.score(
    s$y, s$alleles, trait.type = "binomial", skip.haplo = min_freq, miss.val = c(0, NA))))
  # haplo.glm's terms are geno.<row of haplo.unique>; alleles 1/2 keep their codes
  co <- stats::coef(hg$v)
  k <- suppressWarnings(as.integer(sub("^geno\\.", "", names(co))))
  hap <- rep(NA_character_, length(co))
  hap[!is.na(k)] <- apply(hg$v$haplo.unique[k[!is.na(k)], , drop = FALSE], 1, paste,
                           collapse = "")
  ours <- fit$haplotypes[-1, ]
  ours <- ours[ours$haplotype != "rare", ]
  shared <- intersect(ours$haplotype, hap)
  r <- if (length(shared) > 2)
    stats::cor(ours$estimate[match(shared, ours$haplotype)], co[match(shared, hap)]) else NA
  p_glm <- stats::pchisq(hg$v$lrt$lrt, hg$v$lrt$df, lower.tail = FALSE)
  cat(sprintf("             haplo.glm %7.3f s (%.1f x hap_assoc), haplo.score %7.3f s (%.1f x)\n",
              hg$t, hg$t / a$t, hs$t, hs$t / a$t))
  cat(sprintf(paste("             effects: correlation %.4f over %d shared haplotypes;",
                    "global p: hap_assoc %.3g, haplo.glm %.3g, haplo.score %.3g\n"),
              r, length(shared), fit$global$p.value, p_glm, hs$v$score.global.p))
  checksum <- checksum + sum(co, na.rm = TRUE)
  for (effect in c("dominant", "recessive")) {
    effect_freq <- if (effect == "recessive") 0.05 else min_freq
    ae <- timed(function() suppressMessages(suppressWarnings(
      hap_assoc(geno, s$y, min_freq = effect_freq, method = method, effect = effect))), reps = 3L)
    he <- tryCatch(timed(function() suppressWarnings(haplo.stats::haplo.glm(
      y ~ geno, family = stats::binomial, data = dat, na.action = haplo.stats::na.geno.keep,
      control = haplo.stats::haplo.glm.control(haplo.freq.min = effect_freq,
                                               haplo.effect = effect)))),
      error = function(e) e)
    if (inherits(he, "error")) {
      cat(sprintf("             %-9s hap_assoc %7.3f s; haplo.glm failed: %s\n", effect, ae$t,
                  conditionMessage(he)))
      next
    }
    ce <- stats::coef(he$v)
    ke <- suppressWarnings(as.integer(sub("^geno\\.", "", names(ce))))
    he_hap <- rep(NA_character_, length(ce))
    he_hap[!is.na(ke)] <- apply(he$v$haplo.unique[ke[!is.na(ke)], , drop = FALSE], 1, paste,
                                collapse = "")
    oe <- ae$v$haplotypes[-1, ]
    oe <- oe[oe$haplotype != "rare", ]
    sh <- intersect(oe$haplotype, he_hap)
    re <- if (length(sh) > 2)
      stats::cor(oe$estimate[match(sh, oe$haplotype)], ce[match(sh, he_hap)]) else NA
    cat(sprintf(paste("             %-9s hap_assoc %7.3f s, haplo.glm %7.3f s (%.1f x);",
                      "effects: correlation %.4f over %d shared haplotypes\n"),
                effect, ae$t, he$t, he$t / ae$t, re, length(sh)))
    checksum <- checksum + sum(oe$estimate)
  }
}
cat(sprintf("checksum %.6f\n", checksum))
