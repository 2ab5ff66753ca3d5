# What a hap_assoc() fit reports: its coefficient tables and its print,
# summary, coef, vcov, confint, predict, anova and plot methods.

.assoc_table <- function(fit, terms, hap_cols, family) {
  co <- summary(fit)$coefficients
  rn <- gsub("`", "", rownames(co))
  q <- if (family == "gaussian") stats::qt(0.975, fit$df.residual) else stats::qnorm(0.975)
  cols <- paste0("hap_", terms$haplotype)
  in_model <- c(TRUE, cols[-1] %in% hap_cols)
  idx <- match(cols[in_model], rn)
  est <- unname(ifelse(is.na(idx), 0, co[idx, 1]))
  se <- unname(co[idx, 2])
  tab <- data.frame(haplotype = terms$haplotype[in_model], alleles = terms$alleles[in_model],
                    frequency = terms$frequency[in_model], estimate = est, std.error = se,
                    conf.low = est - q * se, conf.high = est + q * se, stringsAsFactors = FALSE)
  if (family == "binomial") tab$odds_ratio <- exp(est)
  if (family == "poisson") tab$rate_ratio <- exp(est)
  tab$p.value <- unname(co[idx, 4])
  rownames(tab) <- NULL
  .result_table(tab)
}

.assoc_interaction_table <- function(fit, terms, hap_cols, family) {
  co <- summary(fit)$coefficients
  rn <- gsub("`", "", rownames(co))
  # glm names a product term by its variables in formula order, so the
  # haplotype part may come first or last ("hap_x:sexm", "sexm:hap_x")
  parts <- strsplit(rn, ":", fixed = TRUE)
  hap_part <- vapply(parts, function(v) {
    h <- v[startsWith(v, "hap_")]
    if (length(v) > 1L && length(h) == 1L) h else NA_character_
  }, "")
  is_int <- !is.na(hap_part)
  q <- if (family == "gaussian") stats::qt(0.975, fit$df.residual) else stats::qnorm(0.975)
  hap <- sub("^hap_", "", hap_part[is_int])
  est <- unname(co[is_int, 1])
  se <- unname(co[is_int, 2])
  .result_table(data.frame(term = rn[is_int], haplotype = hap,
                           alleles = terms$alleles[match(hap, terms$haplotype)],
                           estimate = est, std.error = se, conf.low = est - q * se,
                           conf.high = est + q * se, p.value = unname(co[is_int, 4]),
                           stringsAsFactors = FALSE))
}

#' @export
print.hap_assoc <- function(x, digits = 4, ...) {
  cat(sprintf("Haplotype association (%s, %s coding of expected haplotypes): %d people\n",
              .family_words(x$family), .effect_of(x), x$n_used))
  .x_assoc_line(x$sexes, x$x_dose)
  g <- x$global
  cat(sprintf("Global likelihood-ratio test: %s on %d df, p = %s%s\n",
              format(g$statistic, digits = digits), g$df, format.pval(g$p.value, digits = digits),
              if (!is.null(g$p_perm))
                sprintf(" (permutation p = %s, %d permutations)",
                        format.pval(g$p_perm, digits = digits), x$nperm) else ""))
  if (!is.null(x$interaction_test)) {
    it <- x$interaction_test
    cat(sprintf("Haplotype-by-%s interaction: %s on %d df, p = %s\n", x$interaction,
                format(it$statistic, digits = digits), it$df,
                format.pval(it$p.value, digits = digits)))
  }
  tab <- as.data.frame(unclass(x$haplotypes), stringsAsFactors = FALSE)
  tab$haplotype[1] <- paste(tab$haplotype[1], "(ref)")
  # the standard errors are in the table and in summary(); the interval
  # says as much here
  print(format(tab[setdiff(names(tab), "std.error")], digits = digits), row.names = FALSE)
  invisible(x)
}

.family_words <- function(family)
  switch(family, binomial = "logistic", gaussian = "linear", poisson = "log-linear")

.effect_of <- function(x) if (is.null(x$effect)) "additive" else x$effect

#' @export
summary.hap_assoc <- function(object, ...) {
  co <- summary(object$glm)$coefficients
  hap_rows <- grepl("(^|:)`?hap_", rownames(co))
  structure(list(family = object$family, effect = .effect_of(object), n_used = object$n_used,
                 n_dropped = length(object$dropped_people), reference = object$reference,
                 haplotypes = object$haplotypes, interactions = object$interactions,
                 global = object$global, interaction_test = object$interaction_test,
                 interaction = object$interaction,
                 covariates = co[!hap_rows, , drop = FALSE],
                 dropped_haplotypes = object$dropped_haplotypes,
                 pooled_haplotypes = object$pooled_haplotypes,
                 min_carriers = object$min_carriers, nperm = object$nperm,
                 min_freq = object$min_freq, em_method = object$em$method,
                 em_loglik = object$em$loglik, sexes = object$sexes, x_dose = object$x_dose),
            class = "summary.hap_assoc")
}

# The line of an association fitted as X-linked: the males and females
# used, and how a male's dose was coded.
.x_assoc_line <- function(sexes, x_dose, indent = "") {
  if (is.null(sexes)) return(invisible())
  cat(sprintf("%sX-linked: %s and %s used; a male's dose is %s\n", indent,
              .plural(sexes[["males"]], "male"), .plural(sexes[["females"]], "female"),
              if (identical(x_dose, "inactivation"))
                "0 or 2 copies (x_dose = \"inactivation\")" else
                "0 or 1 copy (x_dose = \"haploid\")"))
}

#' @export
print.summary.hap_assoc <- function(x, digits = 4, ...) {
  cat(sprintf("Haplotype association, %s regression on the %s coding of expected haplotypes\n",
              .family_words(x$family), x$effect))
  cat(sprintf("  %d people used, %d dropped; haplotypes by the %s EM (log-likelihood %s)\n",
              x$n_used, x$n_dropped, x$em_method, format(x$em_loglik, digits = 10)))
  .x_assoc_line(x$sexes, x$x_dose, "  ")
  cat(sprintf("  reference haplotype %s; own terms from frequency %s\n", x$reference,
              format(x$min_freq)))
  if (length(x$dropped_haplotypes))
    cat(sprintf("  dropped as constant or collinear: %s\n",
                paste(x$dropped_haplotypes, collapse = ", ")))
  if (x$effect != "additive" && !is.null(x$min_carriers))
    cat(sprintf("  %d haplotype term%s pooled with the reference (fewer than %s expected %s)%s\n",
                length(x$pooled_haplotypes), if (length(x$pooled_haplotypes) == 1L) "" else "s",
                format(x$min_carriers),
                if (x$effect == "recessive") "homozygous carriers" else "carriers or non-carriers",
                if (length(x$pooled_haplotypes))
                  paste0(": ", paste(x$pooled_haplotypes, collapse = ", ")) else ""))
  g <- x$global
  cat(sprintf("  global likelihood-ratio test: statistic %s, df %d, p = %s\n",
              format(g$statistic, digits = digits), g$df, format.pval(g$p.value, digits = digits)))
  if (!is.null(g$p_perm))
    cat(sprintf("  permutation p = %s (%d permutations)\n",
                format.pval(g$p_perm, digits = digits), x$nperm))
  if (!is.null(x$interaction_test))
    cat(sprintf("  haplotype-by-%s interaction test: statistic %s, df %d, p = %s\n",
                x$interaction, format(x$interaction_test$statistic, digits = digits),
                x$interaction_test$df, format.pval(x$interaction_test$p.value, digits = digits)))
  cat("\nHaplotype effects (link scale, 95% Wald intervals):\n")
  print(format(x$haplotypes, digits = digits), row.names = FALSE)
  if (!is.null(x$interactions)) {
    cat("\nInteraction terms:\n")
    print(format(x$interactions, digits = digits), row.names = FALSE)
  }
  cat("\nIntercept and covariates:\n")
  stats::printCoefmat(x$covariates, digits = digits)
  invisible(x)
}

#' @export
as.data.frame.hap_assoc <- function(x, row.names = NULL, optional = FALSE, ...) x$haplotypes

#' @export
coef.hap_assoc <- function(object, ...) stats::coef(object$glm)

#' @export
vcov.hap_assoc <- function(object, ...) stats::vcov(object$glm)

#' @export
confint.hap_assoc <- function(object, parm, level = 0.95, ...) {
  # Wald intervals, as in the haplotypes table (t quantiles for a
  # quantitative trait)
  cf <- stats::coef(object$glm)
  se <- sqrt(diag(stats::vcov(object$glm)))
  if (missing(parm)) parm <- names(cf)
  else if (is.numeric(parm)) parm <- names(cf)[parm]
  a <- (1 - level) / 2
  q <- if (object$family == "gaussian") stats::qt(1 - a, object$glm$df.residual) else
    stats::qnorm(1 - a)
  ci <- cbind(cf[parm] - q * se[parm], cf[parm] + q * se[parm])
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                     digits = 3)))
  ci
}

#' @export
logLik.hap_assoc <- function(object, ...) stats::logLik(object$glm)

#' @export
nobs.hap_assoc <- function(object, ...) object$n_used

#' Predictions of a haplotype association fit
#'
#' The fitted values of a [hap_assoc()] fit, for the people it used or for
#' new people. New people's haplotype codings are computed as the fit's
#' own were: each person's posterior expectation of the coding (expected
#' copies, or the probability of carrying one or two copies) given their
#' genotype and the haplotype frequencies of the fit's estimate, with the
#' haplotypes below `min_freq` pooled as in the fit. The prediction is the
#' model's value at those codings and the person's covariates.
#'
#' The frequencies of every haplotype of the estimate (also those below its
#' `min_freq`) come from the estimator run again on the fit's genotypes,
#' without touching R's random number stream; a warning says so if that
#' run does not reproduce the fit's reported frequencies.
#'
#' @param object a [hap_assoc()] fit.
#' @param newdata `NULL` for the people of the fit, or a data frame of the
#'   new people's covariates (the variables the model's formula uses), one
#'   row per row of `geno`. May be `NULL` with `geno` when the model has no
#'   covariates.
#' @param geno the new people's genotypes in any form of [as_genotypes()],
#'   with the fit's SNPs (matched by name when they carry names; allele
#'   labels are matched to the fit's).
#' @param type `"link"` (the linear predictor) or `"response"` (the
#'   probability, mean or rate).
#' @param ... not used.
#' @return a numeric vector: without `geno`, one value per person of the
#'   fit's input (`NA` for the people the fit left out); with `geno`, one
#'   value per new person (`NA` where no haplotype pair of the estimate
#'   explains the genotype).
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' set.seed(1)
#' d <- data.frame(case = rbinom(length(g), 1, 0.4), age = rnorm(length(g), 50, 8))
#' fit <- hap_assoc(case ~ age, data = d, geno = g, min_freq = 0.05, method = "classic")
#' predict(fit, newdata = data.frame(age = c(40, 60)), geno = g[1:2], type = "response")
#' @export
predict.hap_assoc <- function(object, newdata = NULL, geno = NULL, type = c("link", "response"),
                              ...) {
  type <- .match_arg(type)
  if (is.null(geno)) {
    if (!is.null(newdata))
      .stop_input("'geno' is missing: give the new people's genotypes with 'newdata'")
    # one value per person of the input, NA for the people left out
    out <- rep(NA_real_, object$em$n_people)
    out[setdiff(seq_len(object$em$n_people), object$dropped_people)] <-
      unname(stats::predict(object$glm, type = type))
    return(out)
  }
  H <- .assoc_new_codings(object, geno)
  n <- nrow(H)
  rhs <- stats::delete.response(stats::terms(object$glm))
  needed <- setdiff(all.vars(rhs), colnames(H))
  if (is.null(newdata)) {
    if (length(needed))
      .stop_input(sprintf("'newdata' is missing: the model uses %s",
                          paste(sprintf("'%s'", needed), collapse = ", ")))
    newdata <- data.frame(row.names = seq_len(n))
  }
  if (!is.data.frame(newdata)) .stop_input("'newdata' must be a data frame")
  absent <- setdiff(needed, names(newdata))
  if (length(absent))
    .stop_input(sprintf("'newdata' has no column %s, which the model uses",
                        paste(sprintf("'%s'", absent), collapse = ", ")))
  if (nrow(newdata) != n)
    .stop_input(sprintf("'newdata' has %d rows, 'geno' has %d people", nrow(newdata), n))
  nd <- newdata[needed]
  for (j in seq_along(nd)) if (is.character(nd[[j]])) nd[[j]] <- factor(nd[[j]])
  nd <- cbind(nd, as.data.frame(H, optional = TRUE))
  explained <- stats::complete.cases(H)
  out <- rep(NA_real_, n)
  if (any(explained))
    out[explained] <- unname(stats::predict(object$glm, newdata = nd[explained, , drop = FALSE],
                                            type = type))
  out
}

# New people's haplotype codings under a fit's estimate: one row per
# person, one column per haplotype term of the fit (hap_<haplotype>,
# hap_rare), NA for a genotype that no pair of the estimate explains.
.assoc_new_codings <- function(object, geno) {
  em <- object$em
  if (is.null(em$genotypes))
    .stop_input("this fit keeps no genotypes to estimate from: fit it again with this version")
  labelled <- !(em$genotypes$form %in% c("counts", "strings"))
  al <- em$alleles
  order <- if (labelled) {
    ok <- !is.na(al$allele1) & !is.na(al$allele2)
    stats::setNames(lapply(which(ok), function(s) c(al$allele1[s], al$allele2[s])),
                    em$snps[ok])
  } else NULL
  g <- as_genotypes(geno, max_snps = 16L, arg = "geno")
  if (!identical(g$snps, em$snps)) {
    absent <- setdiff(em$snps, g$snps)
    extra <- setdiff(g$snps, em$snps)
    if (length(absent) || length(extra))
      .stop_input(sprintf("'geno' must hold the fit's SNPs: %s%s%s",
                          if (length(absent)) sprintf("it lacks %s", paste(absent, collapse = ", ")) else "",
                          if (length(absent) && length(extra)) "; " else "",
                          if (length(extra)) sprintf("the fit has no %s", paste(extra, collapse = ", ")) else ""))
  }
  if (!is.null(order)) {
    order <- order[names(order) %in% g$snps]
    g <- as_genotypes(g, allele_order = order, arg = "geno")
  }
  code <- g$code[, match(em$snps, g$snps), drop = FALSE]
  # on an X-linked fit a new haploid person (a male) carries one haplotype
  haploid <- rep(FALSE, nrow(code))
  if (isTRUE(em$x_linked)) {
    g$code <- g$code[, match(em$snps, g$snps), drop = FALSE]
    g$ploidy <- if (is.null(g$ploidy)) NULL else g$ploidy[, match(em$snps, g$snps), drop = FALSE]
    g$x_linked <- g$x_linked[match(em$snps, g$snps)]
    g$snps <- em$snps
    gx <- .hap_x(g, TRUE)
    code <- gx$clean
    haploid <- gx$haploid
  }
  male_dose <- if (identical(object$x_dose, "inactivation")) 2 else 1
  full <- .assoc_all_frequencies(em)
  hap <- full$haplotype
  f <- full$frequency
  A <- do.call(rbind, lapply(strsplit(hap, ""), as.integer))  # haplotypes x SNPs, 1/2
  common <- em$haplotypes$haplotype[em$haplotypes$frequency >= object$min_freq]
  in_rest <- !(hap %in% common)
  parts <- strsplit(gsub("`", "", names(stats::coef(object$glm))), ":", fixed = TRUE)
  term_cols <- unique(unlist(lapply(parts, function(v) v[startsWith(v, "hap_")])))
  terms <- sub("^hap_", "", term_cols)
  effect <- .effect_of(object)
  key <- paste0(apply(code, 1L, paste, collapse = ""), ifelse(haploid, "h", ""))
  distinct <- unique(key)
  rows <- t(vapply(distinct, function(k) {
    one <- endsWith(k, "h")
    gk <- as.integer(strsplit(sub("h$", "", k), "")[[1]])
    ok <- rep(TRUE, length(hap))
    for (s in which(gk == 1L | gk == 2L)) ok <- ok & A[, s] == gk[s]
    het <- which(gk == 3L)
    idx <- which(ok)
    out <- rep(NA_real_, length(terms))
    if (!length(idx)) return(out)
    if (one) {
      # one haplotype: its posterior is its share of the compatible ones;
      # the dominant and recessive codings read it as two copies
      w <- f[idx] / sum(f[idx])
      if (!(sum(f[idx]) > 0)) return(out)
      dose <- if (effect == "additive") male_dose else 1
      for (t in seq_along(terms)) {
        p_t <- if (terms[t] == "rare") sum(w[in_rest[idx]]) else {
          j <- match(terms[t], hap[idx])
          if (is.na(j)) 0 else w[j]
        }
        out[t] <- dose * p_t
      }
      return(out)
    }
    Ah <- A[idx, het, drop = FALSE]
    # ordered pairs (a, b) that differ at every heterozygous SNP
    same <- tcrossprod(Ah == 1L) + tcrossprod(Ah == 2L)
    w <- outer(f[idx], f[idx]) * (same == 0)
    total <- sum(w)
    if (!(total > 0)) return(out)
    w <- w / total
    copies <- rowSums(w) + colSums(w)          # expected copies of each haplotype
    homo <- diag(w)                            # P(two copies)
    rest <- in_rest[idx]
    any_rest <- sum(w[rest, , drop = FALSE]) + sum(w[!rest, rest, drop = FALSE])
    for (t in seq_along(terms)) {
      if (terms[t] == "rare") {
        e <- sum(copies[rest])
        out[t] <- switch(effect, additive = e, dominant = any_rest, recessive = e - any_rest)
      } else {
        j <- match(terms[t], hap[idx])
        e <- if (is.na(j)) 0 else copies[j]
        two <- if (is.na(j)) 0 else homo[j]
        out[t] <- switch(effect, additive = e, dominant = e - two, recessive = two)
      }
    }
    out
  }, numeric(length(terms))))
  H <- matrix(rows, nrow = length(distinct))[match(key, distinct), , drop = FALSE]
  colnames(H) <- term_cols
  H
}

# Every haplotype of a hap_em estimate with its frequency, also those below
# its min_freq: the estimator run again on the fit's genotypes with R's
# random number state put back afterwards.
.assoc_all_frequencies <- function(em) {
  if (isTRUE(em$min_freq == 0)) return(em$haplotypes[c("haplotype", "frequency")])
  state <- .rng_state()
  on.exit(.rng_restore(state))
  set.seed(1L)
  n_starts <- if (is.null(em$starts)) 1L else nrow(em$starts)
  again <- hap_em(em$genotypes, min_freq = 0, method = em$method, n_starts = n_starts,
                  chrx = if (is.null(em$chrx)) "auto" else em$chrx)
  tab <- again$haplotypes[again$haplotypes$frequency > 0, c("haplotype", "frequency")]
  shown <- match(em$haplotypes$haplotype, tab$haplotype)
  if (anyNA(shown) || max(abs(tab$frequency[shown] - em$haplotypes$frequency)) > 1e-6)
    warning(paste("the estimator run again on the fit's genotypes did not reproduce the fit's",
                  "haplotype frequencies; the predictions use the new run's"), call. = FALSE)
  tab
}

#' Likelihood-ratio tests of haplotype association fits
#'
#' With one fit, the test of its haplotype terms (and interaction terms)
#' against the model with the covariates alone, and of the interaction
#' terms against the main effects when the fit has them. With two fits on
#' the same people, trait and family, the likelihood-ratio test of the
#' smaller against the larger (the smaller must be nested in the larger:
#' the function checks only that it has fewer parameters).
#' @param object a [hap_assoc()] fit.
#' @param ... a second fit.
#' @return a data frame of class `anova_hap_assoc` with one row per model:
#'   `model` (the model as a formula, the haplotype terms in words),
#'   `n_parameters`, `loglik`, and for each row after the first
#'   `statistic`, `df` and `p.value` of its test against the row before.
#'   `print()` shows the log-likelihoods and statistics to 2 decimals.
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' set.seed(1)
#' y <- rbinom(length(g), 1, 0.4)
#' age <- rnorm(length(g), 50, 8)
#' a <- hap_assoc(g, y, min_freq = 0.1, method = "classic")
#' b <- hap_assoc(a$em, y, covariates = data.frame(age = age), min_freq = 0.1)
#' anova(a)
#' anova(a, b)
#' @export
anova.hap_assoc <- function(object, ...) {
  others <- list(...)
  if (length(others) > 1L)
    .stop_input("anova() of hap_assoc fits compares one fit or two", call. = FALSE)
  row <- function(name, glm_fit)
    data.frame(model = name, n_parameters = sum(!is.na(stats::coef(glm_fit))),
               loglik = as.numeric(stats::logLik(glm_fit)), stringsAsFactors = FALSE)
  n <- object$n_used
  if (!length(others)) {
    fits <- list(object$null_glm, object$glm)
    names(fits) <- c(.assoc_label(object, FALSE), .assoc_label(object))
  } else {
    other <- others[[1]]
    if (!inherits(other, "hap_assoc"))
      .stop_input("the second argument of anova() must be a hap_assoc fit", call. = FALSE)
    if (other$family != object$family)
      .stop_input("the two fits have different families", call. = FALSE)
    if (other$n_used != n || !isTRUE(all.equal(object$glm$y, other$glm$y, check.names = FALSE)))
      .stop_input("the two fits do not use the same people and trait", call. = FALSE)
    fits <- list(object$glm, other$glm)
    names(fits) <- make.unique(c(.assoc_label(object), .assoc_label(other)), sep = " #")
    k <- vapply(fits, function(f) sum(!is.na(stats::coef(f))), 0)
    if (k[1] == k[2]) .stop_input("the two fits have as many parameters: neither is nested",
                                  call. = FALSE)
    if (k[1] > k[2]) fits <- rev(fits)
  }
  tab <- do.call(rbind, Map(row, names(fits), fits))
  tab$statistic <- c(NA, .lr_statistic(fits[[1]]$deviance, fits[[2]]$deviance, n,
                                       object$family))
  tab$df <- c(NA, diff(tab$n_parameters))
  tab$p.value <- c(NA, stats::pchisq(tab$statistic[2], tab$df[2], lower.tail = FALSE))
  rownames(tab) <- NULL
  .result_table(tab, "anova_hap_assoc")
}

# A fit's model as a formula for labels: the trait, the covariate terms and
# the haplotype terms in words ("case ~ age + sex + dominant haplotypes").
.assoc_label <- function(fit, haplotypes = TRUE) {
  covs <- gsub("`", "", c(fit$model_terms, character()))
  hap <- if (haplotypes) paste(.effect_of(fit), "haplotypes",
                               if (is.null(fit$interaction)) "" else
                                 paste("x", fit$interaction))
  rhs <- c(covs, trimws(hap))
  sprintf("%s ~ %s", if (is.null(fit$response)) "y" else fit$response,
          if (length(rhs)) paste(rhs, collapse = " + ") else "1")
}

#' @export
print.anova_hap_assoc <- function(x, digits = 4, ...) {
  cat("Likelihood-ratio test of haplotype association models\n")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  two <- function(v) ifelse(is.na(v), "", formatC(v, format = "f", digits = 2))
  out <- data.frame(model = tab$model, n_parameters = tab$n_parameters,
                    loglik = two(tab$loglik), statistic = two(tab$statistic),
                    df = ifelse(is.na(tab$df), "", format(tab$df)),
                    p.value = ifelse(is.na(tab$p.value), "",
                                     format.pval(tab$p.value, digits = digits)),
                    stringsAsFactors = FALSE)
  out$model <- format(out$model, justify = "left")
  names(out)[1] <- format("model", width = max(nchar(out$model)))
  print(out, row.names = FALSE, right = TRUE)
  invisible(x)
}

#' Plots of haplotype association and frequency results
#'
#' `plot()` of a [hap_assoc()] fit draws each haplotype's effect with its
#' 95 % interval, one row per haplotype labelled in alleles with its
#' frequency, the reference at the top; odds and rate ratios on a log
#' scale, effects of a quantitative trait on their own scale. `plot()` of
#' a [hap_em()] fit draws the estimated frequencies as horizontal bars.
#' @param x a `hap_assoc` or `hap_em` object.
#' @param labels `"alleles"` (allele labels) or `"code"` (the 1/2 code).
#' @param max_haplotypes the most haplotypes drawn (the most frequent).
#' @usage
#' \method{plot}{hap_assoc}(x, labels = c("alleles", "code"), ...)
#'
#' \method{plot}{hap_em}(x, max_haplotypes = 30, ...)
#' @param ... further graphical parameters for [graphics::plot()] or
#'   [graphics::barplot()].
#' @return `x`, invisibly.
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' set.seed(1)
#' fit <- hap_assoc(g, rbinom(length(g), 1, 0.4), min_freq = 0.05, method = "classic")
#' plot(fit)
#' plot(fit$em)
#' @name plot.hap_assoc
#' @aliases plot.hap_em
#' @export
plot.hap_assoc <- function(x, labels = c("alleles", "code"), ...) {
  labels <- .match_arg(labels, c("alleles", "code"), "labels")
  tab <- x$haplotypes
  ratio <- x$family != "gaussian"
  tr <- if (ratio) exp else identity
  est <- tr(tab$estimate)
  lo <- tr(tab[[.first_column(tab, c("conf.low", "lower"))]])
  hi <- tr(tab[[.first_column(tab, c("conf.high", "upper"))]])
  lab <- if (labels == "alleles") tab$alleles else tab$haplotype
  lab[1] <- paste(lab[1], "(ref)")
  k <- nrow(tab)
  yy <- rev(seq_len(k))
  xr <- range(c(est, lo, hi), na.rm = TRUE, finite = TRUE)
  if (ratio) xr <- range(c(xr, 1)) else xr <- range(c(xr, 0))
  # the left margin fits the longest label (strwidth in inches needs no plot)
  old <- graphics::par(mar = c(4.5, 1.5 + 1.15 * max(graphics::strwidth(lab, "inches",
                                                                         cex = 0.8)) /
                                 graphics::par("csi"), 3, 5.5))
  on.exit(graphics::par(old))
  xlab <- switch(x$family, binomial = "odds ratio (log scale)",
                 poisson = "rate ratio (log scale)", gaussian = "effect on the trait")
  global_p <- x$global[[.first_column(x$global, c("p.value", "p_value"))]]
  graphics::plot(est, yy, log = if (ratio) "x" else "", xlim = xr, ylim = c(0.5, k + 0.5),
                 yaxt = "n", ylab = "", xlab = xlab, pch = ifelse(yy == k, 1, 19),
                 main = sprintf("Haplotype effects against the reference (global p = %s)",
                                format.pval(global_p, digits = 3)), ...)
  graphics::abline(v = if (ratio) 1 else 0, lty = 2, col = "grey50")
  ok <- !is.na(lo) & !is.na(hi)
  graphics::segments(pmax(lo[ok], xr[1]), yy[ok], pmin(hi[ok], xr[2]), yy[ok])
  graphics::axis(2, at = yy, labels = lab, las = 1, cex.axis = 0.8, tick = FALSE)
  graphics::mtext(sprintf("%.3f", tab$frequency), side = 4, at = yy, las = 1, line = 0.5,
                  cex = 0.75)
  graphics::mtext("frequency", side = 4, at = k + 0.5, las = 1, line = 0.5, cex = 0.75,
                  padj = -0.5)
  invisible(x)
}
