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
#' @param conf.int include the interval columns (`FALSE` by default, as in
#'   broom).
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
tidy.hap_assoc <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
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
  data.frame(statistic = g$statistic, df = g$df, p.value = g$p.value,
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
tidy.trio_tdt <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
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
                    std.error = se, statistic = tab$s1, p.value = tab$p.value,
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
  if ("p.value" %in% names(x)) .tidy_scan(x, "statistic", "p.value") else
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

# One naming scheme for every result table: broom's `estimate`,
# `std.error`, `conf.low`, `conf.high` and `p.value` (and `rr` for a
# relative risk). The names these columns had before read for one release
# through `$` and `[[`, with a deprecation warning; compound names such as
# `p_perm`, `p_fwer`, `p_adjusted` and `poo_p_value` keep theirs.
.renamed_columns <- c(lower = "conf.low", upper = "conf.high", p_value = "p.value",
                      rr_lower = "conf.low", rr_upper = "conf.high")

# A result table (data frame) or test (list) whose old column names still
# read.
.result_table <- function(x, class = NULL) {
  structure(x, class = unique(c(class, "korvessa_table", "data.frame")))
}

.result_test <- function(x) structure(x, class = "korvessa_test")

.renamed_column <- function(x, name) {
  if (!is.character(name) || length(name) != 1L || name %in% names(x)) return(NULL)
  new <- .renamed_columns[name]
  if (is.na(new) || !(new %in% names(x))) return(NULL)
  warning(structure(class = c("korvessa_deprecated", "deprecatedWarning", "warning",
                              "condition"),
                    list(message = sprintf("'%s' is now called '%s'; the old name goes in the next release",
                                           name, new), call = NULL)))
  unname(new)
}

#' @export
`$.korvessa_table` <- function(x, name) {
  new <- .renamed_column(x, name)
  if (is.null(new)) NextMethod() else .subset2(x, new)
}

#' @export
`[[.korvessa_table` <- function(x, i, ...) {
  new <- if (nargs() == 2L) .renamed_column(x, i) else NULL
  if (is.null(new)) NextMethod() else .subset2(x, new)
}

#' @export
`$.korvessa_test` <- function(x, name) {
  new <- .renamed_column(x, name)
  if (is.null(new)) NextMethod() else .subset2(x, new)
}

#' @export
`[[.korvessa_test` <- function(x, i, ...) {
  new <- if (nargs() == 2L) .renamed_column(x, i) else NULL
  if (is.null(new)) NextMethod() else .subset2(x, new)
}

#' @export
print.korvessa_test <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}

# Model methods a result cannot answer: a classed error that says why,
# never the silent NULL of the default methods.
.nothing_to_give <- function(what, object, why) {
  cond <- .korvessa_condition(sprintf("%s() has nothing to give for a %s result: %s", what,
                                      class(object)[1], why),
                              c("korvessa_no_method", "korvessa_input_error"))
  stop(cond)
}

.scan_why <- paste("a scan is a table of window tests, not one model; fit a window with",
                   "hap_assoc(), hap_em() or trio_tdt() for its model")
.frequency_why <- "the EM estimate of the haplotype frequencies comes without standard errors"

#' @export
vcov.hap_em <- function(object, ...) .nothing_to_give("vcov", object, .frequency_why)

#' @export
confint.hap_em <- function(object, parm, level = 0.95, ...)
  .nothing_to_give("confint", object, .frequency_why)

#' @export
coef.trio_tdt <- function(object, ...) {
  stats::setNames(object$haplotypes$frequency, object$haplotypes$haplotype)
}

#' @export
vcov.trio_tdt <- function(object, ...)
  .nothing_to_give("vcov", object, paste(.frequency_why, "(the transmission ratios'",
                                         "intervals are in 'transmissions')"))

#' @export
confint.trio_tdt <- function(object, parm, level = 0.95, ...)
  .nothing_to_give("confint", object, paste(.frequency_why, "(the transmission ratios'",
                                            "intervals are in 'transmissions')"))

#' @export
logLik.trio_tdt <- function(object, ...) {
  if (is.na(object$loglik))
    .nothing_to_give("logLik", object, "the haptdpn engine reports no log-likelihood")
  # the parental haplotype model's: its free frequencies are not all
  # reported (those below min_freq are pooled), so df is unknown
  structure(object$loglik, df = NA_integer_, nobs = nobs.trio_tdt(object), class = "logLik")
}

#' @export
nobs.trio_tdt <- function(object, ...) as.integer(object$account$families_used)

#' @export
coef.hap_scan <- function(object, ...) .nothing_to_give("coef", object, .scan_why)
#' @export
vcov.hap_scan <- function(object, ...) .nothing_to_give("vcov", object, .scan_why)
#' @export
confint.hap_scan <- function(object, parm, level = 0.95, ...)
  .nothing_to_give("confint", object, .scan_why)
#' @export
logLik.hap_scan <- function(object, ...) .nothing_to_give("logLik", object, .scan_why)
#' @export
nobs.hap_scan <- function(object, ...) .nothing_to_give("nobs", object, .scan_why)
#' @export
coef.trio_scan <- coef.hap_scan
#' @export
vcov.trio_scan <- vcov.hap_scan
#' @export
confint.trio_scan <- confint.hap_scan
#' @export
logLik.trio_scan <- logLik.hap_scan
#' @export
nobs.trio_scan <- nobs.hap_scan

#' @export
as.data.frame.hap_scan <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "windows") <- NULL
  attr(x, "perm_max") <- NULL
  attr(x, "p_scan") <- NULL
  attr(x, "x_linked") <- NULL
  class(x) <- "data.frame"
  x
}

#' @export
as.data.frame.trio_scan <- as.data.frame.hap_scan

# A scan's summary: its size, how many windows were tested, the scan-wide
# p-value and the best windows (smallest `column`, or largest for a
# statistic).
.summary_scan <- function(object, column, top, largest = FALSE) {
  v <- object[[column]]
  ord <- order(if (largest) -v else v, na.last = NA)
  cols <- intersect(c("window", "snps", "first_pos", "last_pos", "statistic", "lr_statistic",
                      "df", "p.value", "best_alleles", "best_p_value", "p_perm", "p_adjusted"),
                    names(object))
  # positions the genotypes did not carry
  cols <- cols[vapply(cols, function(k) !all(is.na(object[[k]])) || k == column, TRUE)]
  structure(list(kind = class(object)[1], n_windows = nrow(object), n_tested = sum(!is.na(v)),
                 nperm = length(attr(object, "perm_max")), p_scan = attr(object, "p_scan"),
                 column = column, x_linked = attr(object, "x_linked"),
                 best = as.data.frame.hap_scan(object)[utils::head(ord, top), cols, drop = FALSE]),
            class = "summary_korvessa_scan")
}

#' @export
summary.hap_scan <- function(object, top = 5, ...) {
  top <- .check_count(top, "top", min = 1L, max = 1e6)
  if ("p.value" %in% names(object)) .summary_scan(object, "p.value", top)
  else .summary_scan(object, "lr_statistic", top, largest = TRUE)
}

#' @export
summary.trio_scan <- function(object, top = 5, ...) {
  top <- .check_count(top, "top", min = 1L, max = 1e6)
  .summary_scan(object, if ("p_perm" %in% names(object)) "p_perm" else "best_p_value", top)
}

#' @export
print.summary_korvessa_scan <- function(x, digits = 4, ...) {
  cat(sprintf("%s: %d windows, %d tested%s\n",
              if (x$kind == "hap_scan") "Haplotype scan" else "Transmission scan",
              x$n_windows, x$n_tested,
              if (x$nperm) sprintf(", %d permutations", x$nperm) else ""))
  .x_linked_line(x$x_linked, unrelated = x$kind == "hap_scan")
  if (!is.null(x$p_scan))
    cat(sprintf("Scan-wide p-value of the best window: %s\n",
                format.pval(x$p_scan, digits = digits)))
  cat(sprintf("Best windows (by %s):\n", x$column))
  print(format(x$best, digits = digits), row.names = FALSE)
  invisible(x)
}
