# hap_assoc(): association of haplotypes with a trait in unrelated people,
# by regression on each person's expected haplotype counts.

#' Test haplotypes for association with a trait in unrelated people
#'
#' Estimates the haplotypes of unrelated people ([hap_em()]) and regresses a
#' binary or quantitative trait on each person's expected number of copies
#' of each haplotype, with optional covariates, through [stats::glm()].
#'
#' **Model.** This is the expectation-substitution regression: each person's
#' unknown haplotype counts are replaced by their expectations given the
#' person's genotype and the estimated haplotype frequencies (the approach
#' described by Zaykin and colleagues in 2002 and by Stram and colleagues in
#' 2003 for haplotypes inferred in unrelated people). The expectations do
#' not use the trait, so under no association the tests keep their size. When
#' phase is uncertain (many people heterozygous at several SNPs, missing
#' calls, weak linkage disequilibrium) the expected counts are shrunk towards
#' their mean: effect estimates are then attenuated towards zero and the
#' tests lose power, so the method is conservative; with phase known it is
#' the ordinary regression on counted haplotypes.
#'
#' **Terms.** Every haplotype whose estimated frequency is at least
#' `min_freq` has a term; the most common one is the reference and has
#' none. The other haplotypes are pooled in one column, `rare`, when their
#' total frequency (the mean of their expected counts over the people used,
#' halved) is at least `min_freq`; otherwise they are left out of the model
#' (a message says so). A haplotype column that is constant over the people
#' used, or collinear with the covariates and the other columns, is dropped
#' with a message.
#'
#' **Tests.** Each haplotype term gets the Wald test of [stats::glm()] (z for
#' a binary trait, t for a quantitative one) and a 95 % interval on the link
#' scale. The global test is the likelihood-ratio test of all haplotype terms
#' together against the model with the covariates alone, referred to a
#' chi-square distribution with as many degrees of freedom as terms. With
#' `nperm` > 0 the global statistic is also recomputed `nperm` times with the
#' trait and the covariates shuffled together against the expected counts
#' (the haplotype estimates fixed), giving the permutation p-value
#' `(1 + #{permuted >= observed}) / (nperm + 1)`; the shuffles use R's random
#' number generator, so `set.seed()` reproduces them. A progress bar is shown
#' for long runs in interactive sessions.
#'
#' People with a missing trait or covariate, and people whose genotype the
#' estimate leaves unexplained (classic method only), are dropped with one
#' message that counts them.
#'
#' @param geno genotypes in any form [as_genotypes()] accepts, or a fitted
#'   [hap_em()] object made with `per_person = "counts"`.
#' @param y the trait, one value per person: for `family = "binomial"` two
#'   distinct values (logical, 0/1, a factor or strings; the second in sort
#'   or level order, `TRUE` or 1 is the modelled outcome), for `"gaussian"`
#'   numbers. `NA` marks a missing value.
#' @param covariates `NULL`, or a data frame, matrix or vector with one row
#'   (value) per person; factors and strings enter as factors.
#' @param family `"binomial"` (logistic regression) or `"gaussian"`
#'   (linear regression).
#' @param min_freq haplotypes with an estimated frequency of at least
#'   `min_freq` get their own term (a number in \[0, 1\]).
#' @param nperm number of permutations for the global test (0 to 10^7).
#' @param ... further arguments to [hap_em()] (for example `method` or
#'   `n_starts`); not allowed when `geno` is a `hap_em` fit.
#' @return An object of class `hap_assoc`, a list with
#'   * `haplotypes`: data frame with one row per haplotype in the model, the
#'     reference first, then by decreasing frequency, the pooled `rare` row
#'     last: `haplotype` (allele string, `1`/`2` per SNP, or `"rare"`),
#'     `frequency`, `estimate` (the coefficient on the link scale, 0 for the
#'     reference), `lower` and `upper` (its 95 % interval), `odds_ratio`
#'     (binary trait only) and `p_value` (Wald test); the reference has
#'     `NA` intervals and p-value;
#'   * `global`: list with `statistic` (likelihood ratio), `df`, `p_value`
#'     and, when `nperm` > 0, `p_perm`;
#'   * `glm`: the fitted [stats::glm()] object (haplotype columns are named
#'     `hap_<haplotype>` and `hap_rare`);
#'   * `reference` (the reference haplotype), `family`, `n_used` (people in
#'     the model), `dropped_people` (rows left out), `dropped_haplotypes`
#'     (haplotype columns dropped as constant or collinear), `nperm`,
#'     `min_freq`, `em` (the [hap_em()] fit) and `call`.
#' @seealso [hap_em()]
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' set.seed(1)
#' y <- rbinom(length(g), 1, 0.4)
#' fit <- hap_assoc(g, y, min_freq = 0.05, method = "classic")
#' fit
#' summary(fit)
#' plot(fit)
#' @export
hap_assoc <- function(geno, y, covariates = NULL, family = c("binomial", "gaussian"),
                      min_freq = 0.01, nperm = 0, ...) {
  call <- match.call()
  family <- match.arg(family)
  min_freq <- .check_fraction(min_freq, "min_freq")
  nperm <- .check_count(nperm, "nperm", min = 0L, max = 1e7)
  if (inherits(geno, "hap_em")) {
    if (...length())
      .stop_input("arguments for hap_em() in '...' cannot be used when 'geno' is a hap_em fit",
           call. = FALSE)
    em <- geno
  } else {
    em <- hap_em(geno, min_freq = min_freq, per_person = "counts", ...)
  }
  counts <- .assoc_counts(em)
  n <- nrow(counts)
  trait <- .assoc_trait(y, n, family)
  covs <- .assoc_covariates(covariates, n)

  # people in the model
  no_trait <- is.na(trait$y)
  no_cov <- if (is.null(covs)) rep(FALSE, n) else !stats::complete.cases(covs)
  unexplained <- !stats::complete.cases(counts)
  keep <- !(no_trait | no_cov | unexplained)
  if (!all(keep))
    message(sprintf("hap_assoc: %d of %d people dropped (%s)", sum(!keep), n,
                    paste(c(if (any(no_trait)) sprintf("%d missing trait", sum(no_trait)),
                            if (any(no_cov & !no_trait))
                              sprintf("%d missing covariate", sum(no_cov & !no_trait)),
                            if (any(unexplained & !no_trait & !no_cov))
                              sprintf("%d unexplained genotype",
                                      sum(unexplained & !no_trait & !no_cov))),
                          collapse = ", ")))
  if (sum(keep) < 2L) .stop_input("fewer than two people have a trait, covariates and genotypes",
                           call. = FALSE)
  yk <- trait$y[keep]
  if (length(unique(yk)) < 2L)
    .stop_input(sprintf("'y' is constant (%s) over the %d people with complete data",
                 format(yk[1]), length(yk)), call. = FALSE)
  if (!is.null(covs)) covs <- droplevels(covs[keep, , drop = FALSE])

  terms <- .assoc_terms(em, counts[keep, , drop = FALSE], min_freq)
  H <- terms$columns
  hap_names <- colnames(H)
  if (!is.null(covs) && any(names(covs) %in% c(".y", hap_names)))
    .stop_input(sprintf("'covariates' has a column named %s, a name hap_assoc uses itself",
                 names(covs)[names(covs) %in% c(".y", hap_names)][1]), call. = FALSE)

  dropped_haplotypes <- character()
  constant <- apply(H, 2, function(v) diff(range(v)) < 1e-12)
  if (any(constant)) {
    message(sprintf("hap_assoc: haplotype column%s %s dropped: constant over the people used",
                    if (sum(constant) > 1) "s" else "", paste(hap_names[constant], collapse = ", ")))
    dropped_haplotypes <- hap_names[constant]
    H <- H[, !constant, drop = FALSE]
  }
  fam <- switch(family, binomial = stats::binomial(), gaussian = stats::gaussian())
  fit_with <- function(H) {
    dat <- data.frame(.y = yk, check.names = FALSE)
    if (!is.null(covs)) dat <- cbind(dat, covs)
    dat <- cbind(dat, as.data.frame(H, optional = TRUE))
    rhs <- c(if (!is.null(covs)) names(covs), colnames(H))
    form <- stats::reformulate(if (length(rhs)) sprintf("`%s`", rhs) else "1", response = ".y")
    environment(form) <- baseenv()
    stats::glm(form, family = fam, data = dat)
  }
  fit <- if (ncol(H)) fit_with(H) else NULL
  aliased <- character()
  if (!is.null(fit)) {
    co <- stats::coef(fit)
    aliased <- intersect(gsub("`", "", names(co)[is.na(co)]), colnames(H))
  }
  if (length(aliased)) {
    message(sprintf("hap_assoc: haplotype column%s %s dropped: collinear with the other terms",
                    if (length(aliased) > 1) "s" else "", paste(aliased, collapse = ", ")))
    dropped_haplotypes <- c(dropped_haplotypes, aliased)
    H <- H[, setdiff(colnames(H), aliased), drop = FALSE]
    fit <- if (ncol(H)) fit_with(H) else NULL
  }
  if (is.null(fit))
    .stop_input(sprintf(paste("no haplotype term is left to test (the reference %s is the only",
                       "haplotype with frequency >= min_freq = %s)"),
                 terms$reference, format(min_freq)), call. = FALSE)

  null_fit <- fit_with(H[, 0, drop = FALSE])
  statistic <- .lr_statistic(null_fit$deviance, fit$deviance, length(yk), family)
  df <- ncol(H)
  global <- list(statistic = statistic, df = df,
                 p_value = stats::pchisq(statistic, df, lower.tail = FALSE))
  if (nperm > 0)
    global$p_perm <- .assoc_permute(fit, colnames(H), null_fit$deviance, statistic, family,
                                    nperm)

  structure(list(haplotypes = .assoc_table(fit, terms, colnames(H), family), global = global,
                 glm = fit, reference = terms$reference, family = family,
                 n_used = length(yk), dropped_people = which(!keep),
                 dropped_haplotypes = sub("^hap_", "", dropped_haplotypes),
                 nperm = nperm, min_freq = min_freq, em = em, call = call),
            class = "hap_assoc")
}

# The expected-count matrix of a hap_em fit: reported haplotypes and "other".
.assoc_counts <- function(em) {
  pp <- em$per_person
  cols <- setdiff(colnames(pp), "other")
  if (is.null(pp) || !length(cols) || !all(cols %in% em$haplotypes$haplotype))
    .stop_input("a hap_em fit given as 'geno' must hold expected counts: fit it with per_person = \"counts\"",
         call. = FALSE)
  pp
}

.assoc_trait <- function(y, n, family) {
  if (is.data.frame(y) || is.matrix(y)) {
    if (ncol(y) != 1L) .stop_input("'y' must be a vector (or have one column)", call. = FALSE)
    y <- if (is.data.frame(y)) y[[1]] else y[, 1]
  }
  if (!is.atomic(y) && !is.factor(y)) .stop_input("'y' must be a vector", call. = FALSE)
  if (length(y) != n)
    .stop_input(sprintf("'y' has %d values, 'geno' has %d people", length(y), n), call. = FALSE)
  seen <- y[!is.na(y)]
  if (!length(seen)) .stop_input("'y' has no non-missing value", call. = FALSE)
  if (family == "binomial") {
    vals <- if (is.factor(y)) levels(y)[levels(y) %in% as.character(seen)] else sort(unique(seen))
    if (length(vals) == 1L)
      .stop_input(sprintf("'y' is constant (every value is %s)", format(vals)), call. = FALSE)
    if (length(vals) != 2L)
      .stop_input(sprintf(paste("'y' must take two values for family = \"binomial\"; it takes %d",
                         "(%s, ...)"), length(vals), paste(utils::head(vals, 3), collapse = ", ")),
           call. = FALSE)
    y01 <- ifelse(is.na(y), NA_real_, as.double(as.character(y) == as.character(vals[2])))
    list(y = y01, levels = vals)
  } else {
    if (!(is.numeric(y) || is.logical(y)) || is.factor(y))
      .stop_input("'y' must be numeric for family = \"gaussian\"", call. = FALSE)
    y <- as.double(y)
    if (any(!is.finite(y) & !is.na(y)))
      .stop_input(sprintf("'y' holds %s at position %d", format(y[which(!is.finite(y) & !is.na(y))[1]]),
                   which(!is.finite(y) & !is.na(y))[1]), call. = FALSE)
    if (length(unique(y[!is.na(y)])) == 1L)
      .stop_input(sprintf("'y' is constant (every value is %s)", format(seen[1])), call. = FALSE)
    list(y = y, levels = NULL)
  }
}

.assoc_covariates <- function(covariates, n) {
  if (is.null(covariates)) return(NULL)
  if (is.data.frame(covariates)) {
    d <- covariates
  } else if (is.matrix(covariates)) {
    d <- as.data.frame(covariates, stringsAsFactors = TRUE)
    if (is.null(colnames(covariates))) names(d) <- paste0("cov", seq_len(ncol(d)))
  } else if (is.atomic(covariates) || is.factor(covariates)) {
    d <- data.frame(cov = covariates, stringsAsFactors = TRUE)
  } else {
    .stop_input("'covariates' must be a data frame, a matrix or a vector", call. = FALSE)
  }
  if (nrow(d) != n)
    .stop_input(sprintf("'covariates' has %d rows, 'geno' has %d people", nrow(d), n), call. = FALSE)
  if (!ncol(d)) return(NULL)
  nm <- names(d)
  nm[is.na(nm) | !nzchar(nm)] <- paste0("cov", which(is.na(nm) | !nzchar(nm)))
  names(d) <- make.unique(nm)
  for (j in seq_along(d)) {
    v <- d[[j]]
    if (is.character(v)) d[[j]] <- factor(v)
    else if (!(is.numeric(v) || is.logical(v) || is.factor(v)))
      .stop_input(sprintf("'covariates' column '%s' is neither numeric nor a factor", names(d)[j]),
           call. = FALSE)
  }
  rownames(d) <- NULL
  d
}

# Haplotype columns of the model: the reported haplotypes at or above
# min_freq except the most common one, and the pooled rest.
.assoc_terms <- function(em, counts, min_freq) {
  tab <- em$haplotypes
  common <- tab$haplotype[tab$frequency >= min_freq]
  if (!length(common))
    .stop_input(sprintf("no haplotype has an estimated frequency of at least min_freq = %s",
                 format(min_freq)), call. = FALSE)
  freq <- tab$frequency[match(common, tab$haplotype)]
  ord <- order(-freq, common)
  common <- common[ord]
  freq <- freq[ord]
  reference <- common[1]
  rest <- setdiff(colnames(counts), common)
  rare <- rowSums(counts[, rest, drop = FALSE])
  rare_freq <- mean(rare) / 2
  H <- counts[, common[-1], drop = FALSE]
  colnames(H) <- paste0("hap_", common[-1])
  hap <- common
  hap_freq <- freq
  # the counts of the reported haplotypes and the rest add to 2 only up to
  # rounding: a rest below 1e-9 is that rounding, not haplotypes
  if (rare_freq >= min_freq && rare_freq > 1e-9) {
    H <- cbind(H, hap_rare = rare)
    hap <- c(hap, "rare")
    hap_freq <- c(hap_freq, rare_freq)
  } else if (rare_freq > 1e-9) {
    message(sprintf(paste("hap_assoc: the haplotypes below min_freq (total frequency %.4g)",
                          "are left out of the model"), rare_freq))
  }
  rownames(H) <- NULL
  list(columns = H, reference = reference, haplotype = hap, frequency = hap_freq)
}

# Likelihood-ratio statistic from the deviances of the nested fits; for a
# quantitative trait with the variance estimated by maximum likelihood.
.lr_statistic <- function(dev0, dev1, n, family) {
  s <- if (family == "binomial") dev0 - dev1 else n * log(dev0 / dev1)
  max(s, 0)
}

.assoc_permute <- function(fit, hap_cols, dev0, observed, family, nperm) {
  X <- stats::model.matrix(fit)
  y <- fit$y
  other <- !(gsub("`", "", colnames(X)) %in% hap_cols)
  fam <- fit$family
  n <- length(y)
  bar <- NULL
  if (interactive() && nperm >= 1000) {
    bar <- utils::txtProgressBar(min = 0, max = nperm, style = 3)
    on.exit(close(bar))
  }
  hits <- 0
  tol <- 1e-10 * max(1, abs(observed))
  for (b in seq_len(nperm)) {
    idx <- sample.int(n)
    Xp <- X
    Xp[, other] <- X[idx, other, drop = FALSE]
    dev1 <- suppressWarnings(stats::glm.fit(Xp, y[idx], family = fam)$deviance)
    if (.lr_statistic(dev0, dev1, n, family) >= observed - tol) hits <- hits + 1
    if (!is.null(bar) && b %% 100 == 0) utils::setTxtProgressBar(bar, b)
  }
  (1 + hits) / (nperm + 1)
}

.assoc_table <- function(fit, terms, hap_cols, family) {
  co <- summary(fit)$coefficients
  rn <- gsub("`", "", rownames(co))
  q <- if (family == "binomial") stats::qnorm(0.975) else stats::qt(0.975, fit$df.residual)
  cols <- paste0("hap_", terms$haplotype)
  cols[terms$haplotype == "rare"] <- "hap_rare"
  in_model <- c(TRUE, cols[-1] %in% hap_cols)
  hap <- terms$haplotype[in_model]
  cols <- cols[in_model]
  idx <- match(cols, rn)
  est <- unname(ifelse(is.na(idx), 0, co[idx, 1]))
  se <- unname(co[idx, 2])
  tab <- data.frame(haplotype = hap, frequency = terms$frequency[in_model], estimate = est,
                    lower = est - q * se, upper = est + q * se, stringsAsFactors = FALSE)
  if (family == "binomial") tab$odds_ratio <- exp(est)
  tab$p_value <- unname(co[idx, 4])
  rownames(tab) <- NULL
  tab
}

#' @export
print.hap_assoc <- function(x, digits = 4, ...) {
  cat(sprintf("Haplotype association (%s, expected haplotype counts): %d people\n",
              if (x$family == "binomial") "logistic" else "linear", x$n_used))
  g <- x$global
  cat(sprintf("Global likelihood-ratio test: %s on %d df, p = %s%s\n",
              format(g$statistic, digits = digits), g$df, format.pval(g$p_value, digits = digits),
              if (!is.null(g$p_perm))
                sprintf(" (permutation p = %s, %d permutations)",
                        format.pval(g$p_perm, digits = digits), x$nperm) else ""))
  tab <- x$haplotypes
  tab$haplotype[1] <- paste(tab$haplotype[1], "(ref)")
  print(format(tab, digits = digits), row.names = FALSE)
  invisible(x)
}

#' @export
summary.hap_assoc <- function(object, ...) {
  co <- summary(object$glm)$coefficients
  hap_rows <- grepl("^`?hap_", rownames(co))
  structure(list(family = object$family, n_used = object$n_used,
                 n_dropped = length(object$dropped_people), reference = object$reference,
                 haplotypes = object$haplotypes, global = object$global,
                 covariates = co[!hap_rows, , drop = FALSE],
                 dropped_haplotypes = object$dropped_haplotypes, nperm = object$nperm,
                 min_freq = object$min_freq, em_method = object$em$method,
                 em_loglik = object$em$loglik),
            class = "summary.hap_assoc")
}

#' @export
print.summary.hap_assoc <- function(x, digits = 4, ...) {
  cat(sprintf("Haplotype association, %s regression on expected haplotype counts\n",
              if (x$family == "binomial") "logistic" else "linear"))
  cat(sprintf("  %d people used, %d dropped; haplotypes by the %s EM (log-likelihood %s)\n",
              x$n_used, x$n_dropped, x$em_method, format(x$em_loglik, digits = 10)))
  cat(sprintf("  reference haplotype %s; own terms from frequency %s\n", x$reference,
              format(x$min_freq)))
  if (length(x$dropped_haplotypes))
    cat(sprintf("  dropped as constant or collinear: %s\n",
                paste(x$dropped_haplotypes, collapse = ", ")))
  g <- x$global
  cat(sprintf("  global likelihood-ratio test: statistic %s, df %d, p = %s\n",
              format(g$statistic, digits = digits), g$df, format.pval(g$p_value, digits = digits)))
  if (!is.null(g$p_perm))
    cat(sprintf("  permutation p = %s (%d permutations)\n",
                format.pval(g$p_perm, digits = digits), x$nperm))
  cat("\nHaplotype effects (link scale, 95% Wald intervals):\n")
  print(format(x$haplotypes, digits = digits), row.names = FALSE)
  cat("\nIntercept and covariates:\n")
  stats::printCoefmat(x$covariates, digits = digits)
  invisible(x)
}

#' @export
plot.hap_assoc <- function(x, ...) {
  tab <- x$haplotypes
  ylim <- range(c(0, tab$lower, tab$upper), na.rm = TRUE)
  graphics::plot(tab$frequency, tab$estimate, log = "x", ylim = ylim,
                 pch = ifelse(seq_len(nrow(tab)) == 1L, 1, 19),
                 xlab = "estimated haplotype frequency",
                 ylab = if (x$family == "binomial") "log odds ratio" else "effect",
                 main = sprintf("Haplotype effects against %s (global p = %s)", x$reference,
                                format.pval(x$global$p_value, digits = 3)), ...)
  ok <- !is.na(tab$lower)
  graphics::segments(tab$frequency[ok], tab$lower[ok], tab$frequency[ok], tab$upper[ok])
  graphics::abline(h = 0, lty = 2)
  graphics::text(tab$frequency, tab$estimate, tab$haplotype, pos = 4, cex = 0.7)
  invisible(x)
}
