# tidy() and glance() methods for the generics package's generics,
# registered when generics is loaded (it is suggested, not imported). The
# columns follow broom's names: term, estimate, std.error, statistic,
# p.value, conf.low, conf.high.

#' Tidy summaries of korvessa results
#'
#' Methods for the `tidy()` and `glance()` generics of the generics package
#' (and so of broom), registered when generics is installed. `tidy()` gives
#' one row per estimated term in broom's columns (`term`, `estimate`,
#' `std.error`, `statistic`, `p.value`, `conf.low`, `conf.high`) with the
#' haplotype's code and allele labels beside them; `glance()` one row for
#' the whole fit.
#'
#' * [hap_assoc()]: every coefficient of the regression, the haplotype terms
#'   with `haplotype`, `alleles` and `frequency` (intercept and covariates
#'   have `NA` there). Wald intervals as in the fit's table. With
#'   `exponentiate = TRUE` the estimates and intervals are odds ratios
#'   (binary trait) or rate ratios (count trait).
#' * [hap_em()]: one row per reported haplotype, `estimate` its frequency.
#' * [trio_tdt()]: one row per tested haplotype, `estimate` the log of the
#'   transmission ratio `tr/ntr` with its standard error
#'   `sqrt(1/tr + 1/ntr)`, `statistic` its `s1` and `p.value` its p-value;
#'   with `exponentiate = TRUE` the ratio itself. A fit without
#'   transmission table gives no rows.
#' * [hap_scan()] and [trio_scan()]: one row per window, `term` its SNPs,
#'   with `statistic`, `p.value` and, when the scan has them, `p.perm` and
#'   `p.adjusted`; `glance()` gives the scan-wide `p.scan`.
#'
#' @param x a result of [hap_assoc()], [hap_em()], [trio_tdt()],
#'   [hap_scan()] or [trio_scan()].
#' @param conf.int include the interval columns.
#' @param conf.level the level of the intervals.
#' @param exponentiate give odds, rate or transmission ratios instead of
#'   their logarithms.
#' @param ... not used.
#' @return a data frame.
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' set.seed(1)
#' fit <- hap_assoc(g, rbinom(length(g), 1, 0.4), min_freq = 0.05, method = "classic")
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, exponentiate = TRUE))
#'   print(generics::glance(fit))
#' }
#' @name tidy.hap_assoc
#' @aliases glance.hap_assoc tidy.hap_em glance.hap_em tidy.trio_tdt glance.trio_tdt
#'   tidy.hap_scan glance.hap_scan tidy.trio_scan glance.trio_scan
#' @exportS3Method generics::tidy
tidy.hap_assoc <- function(x, conf.int = TRUE, conf.level = 0.95, exponentiate = FALSE, ...) {
  exponentiate <- .check_flag(exponentiate, "exponentiate")
  conf.int <- .check_flag(conf.int, "conf.int")
  co <- summary(x$glm)$coefficients
  term <- gsub("`", "", rownames(co))
  est <- unname(co[, 1])
  se <- unname(co[, 2])
  out <- data.frame(term = term, estimate = est, std.error = se, statistic = unname(co[, 3]),
                    p.value = unname(co[, 4]), stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = .check_level(conf.level))
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  if (exponentiate) {
    out$estimate <- exp(out$estimate)
    if (conf.int) {
      out$conf.low <- exp(out$conf.low)
      out$conf.high <- exp(out$conf.high)
    }
  }
  hap <- ifelse(grepl("^hap_", term) & !grepl(":", term, fixed = TRUE),
                sub("^hap_", "", term), NA_character_)
  tab <- x$haplotypes
  out$haplotype <- hap
  out$alleles <- tab$alleles[match(hap, tab$haplotype)]
  out$frequency <- tab$frequency[match(hap, tab$haplotype)]
  rownames(out) <- NULL
  out
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::glance
glance.hap_assoc <- function(x, ...) {
  f <- x$glm
  ll <- stats::logLik(f)
  g <- x$global
  data.frame(statistic = g$statistic, df = g$df, p.value = g$p_value,
             p.perm = if (is.null(g$p_perm)) NA_real_ else g$p_perm,
             logLik = as.numeric(ll), AIC = stats::AIC(f), BIC = stats::BIC(f),
             deviance = f$deviance, null.deviance = x$null_glm$deviance,
             df.residual = f$df.residual, nobs = x$n_used, family = x$family,
             effect = .effect_of(x), reference = x$reference, stringsAsFactors = FALSE)
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::tidy
tidy.hap_em <- function(x, ...) {
  tab <- x$haplotypes
  data.frame(term = tab$haplotype, alleles = tab$alleles, estimate = tab$frequency,
             stringsAsFactors = FALSE)
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::glance
glance.hap_em <- function(x, ...) {
  data.frame(logLik = x$loglik, nobs = x$n_people, n_snps = length(x$snps),
             n_haplotypes = nrow(x$haplotypes), method = x$method,
             converged = if (is.null(x$starts)) NA else x$starts$converged[x$best_start],
             stringsAsFactors = FALSE)
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::tidy
tidy.trio_tdt <- function(x, conf.int = TRUE, conf.level = 0.95, exponentiate = FALSE, ...) {
  exponentiate <- .check_flag(exponentiate, "exponentiate")
  conf.int <- .check_flag(conf.int, "conf.int")
  level <- .check_level(conf.level)
  tab <- x$transmissions
  if (is.null(tab)) {
    out <- data.frame(term = character(), alleles = character(), estimate = numeric(),
                      std.error = numeric(), statistic = numeric(), p.value = numeric(),
                      stringsAsFactors = FALSE)
    if (conf.int) out$conf.low <- out$conf.high <- numeric()
    return(out)
  }
  tab <- tab[!as.logical(tab$pooled), , drop = FALSE]
  ok <- tab$tr > 0 & tab$ntr > 0
  est <- ifelse(ok, log(pmax(tab$tr, 1e-300) / pmax(tab$ntr, 1e-300)), NA_real_)
  se <- ifelse(ok, sqrt(1 / pmax(tab$tr, 1e-300) + 1 / pmax(tab$ntr, 1e-300)), NA_real_)
  out <- data.frame(term = tab$haplotype, alleles = tab$alleles, estimate = est,
                    std.error = se, statistic = tab$s1, p.value = tab$p_value,
                    stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm(1 - (1 - level) / 2)
    out$conf.low <- est - z * se
    out$conf.high <- est + z * se
  }
  if (exponentiate) {
    for (col in intersect(c("estimate", "conf.low", "conf.high"), names(out)))
      out[[col]] <- exp(out[[col]])
  }
  out$tr <- tab$tr
  out$ntr <- tab$ntr
  rownames(out) <- NULL
  out
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::glance
glance.trio_tdt <- function(x, ...) {
  data.frame(statistic = x$statistic,
             p.perm = if (is.null(x$p_perm)) NA_real_ else x$p_perm,
             nperm = if (is.null(x$nperm)) 0L else as.integer(x$nperm),
             logLik = if (is.null(x$loglik)) NA_real_ else x$loglik,
             best = x$best, best_alleles = x$best_alleles,
             n_families = if (is.null(x$account)) NA_integer_ else
               as.integer(x$account$families_used),
             stringsAsFactors = FALSE)
}

.tidy_scan <- function(x, statistic, p_value) {
  out <- data.frame(window = x$window, term = x$snps, n_snps = x$n_snps,
                    first_pos = x$first_pos, last_pos = x$last_pos,
                    statistic = x[[statistic]],
                    p.value = if (is.null(p_value)) NA_real_ else x[[p_value]],
                    stringsAsFactors = FALSE)
  if ("p_perm" %in% names(x)) out$p.perm <- x$p_perm
  if ("p_adjusted" %in% names(x)) out$p.adjusted <- x$p_adjusted
  out
}

.glance_scan <- function(x) {
  best <- if (all(is.na(x$p.value))) NA_integer_ else which.min(x$p.value)
  data.frame(n_windows = nrow(x), p.scan = if (is.null(attr(x, "p_scan"))) NA_real_ else
               attr(x, "p_scan"),
             nperm = length(attr(x, "perm_max")),
             best_window = best, best_term = if (is.na(best)) NA_character_ else x$term[best],
             stringsAsFactors = FALSE)
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::tidy
tidy.hap_scan <- function(x, ...) {
  if ("p_value" %in% names(x)) .tidy_scan(x, "statistic", "p_value") else
    .tidy_scan(x, "lr_statistic", NULL)
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::glance
glance.hap_scan <- function(x, ...) {
  t <- tidy.hap_scan(x)
  attr(t, "p_scan") <- attr(x, "p_scan")
  attr(t, "perm_max") <- attr(x, "perm_max")
  .glance_scan(t)
}

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::tidy
tidy.trio_scan <- function(x, ...) .tidy_scan(x, "statistic", "best_p_value")

#' @rdname tidy.hap_assoc
#' @exportS3Method generics::glance
glance.trio_scan <- function(x, ...) {
  t <- tidy.trio_scan(x)
  if ("p_perm" %in% names(x)) t$p.value <- x$p_perm
  attr(t, "p_scan") <- attr(x, "p_scan")
  attr(t, "perm_max") <- attr(x, "perm_max")
  .glance_scan(t)
}

.check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    .stop_input("'conf.level' must be one number between 0 and 1", call. = FALSE)
  level
}
