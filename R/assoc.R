# hap_assoc(): association of haplotypes with a trait in unrelated people,
# by regression on each person's expected haplotype codings.

#' Test haplotypes for association with a trait in unrelated people
#'
#' Estimates the haplotypes of unrelated people ([hap_em()]) and regresses a
#' binary, quantitative or count trait on each person's expected coding of
#' each haplotype, with optional covariates, through [stats::glm()].
#'
#' **Model.** This is the expectation-substitution regression: each person's
#' unknown haplotype coding is replaced by its expectation given the
#' person's genotype and the estimated haplotype frequencies (the approach
#' described by Zaykin and colleagues in 2002 and by Stram and colleagues in
#' 2003 for haplotypes inferred in unrelated people). The expectations do
#' not use the trait, so under no association the tests keep their size
#' (for the dominant and recessive codings, given enough expected carriers
#' of each term: see **Rare carriers**). When
#' phase is uncertain (many people heterozygous at several SNPs, missing
#' calls, weak linkage disequilibrium) the expected codings are shrunk
#' towards their mean: effect estimates are then attenuated towards zero and
#' the tests lose power, so the method is conservative; with phase known it
#' is the ordinary regression on counted haplotypes.
#'
#' **Effect coding.** `effect = "additive"` codes a haplotype by the expected
#' number of copies a person carries; `"dominant"` by the probability that
#' the person carries at least one copy; `"recessive"` by the probability
#' that they carry two. The dominant and recessive codings need each
#' person's posterior probabilities of their haplotype pairs, not only the
#' expected counts: `hap_assoc()` computes both from one estimate. When
#' `geno` is a [hap_em()] fit, which holds one of the two, the other is
#' computed from the genotypes the fit keeps, by the same estimator; a
#' warning says so if that estimate reaches a different log-likelihood.
#'
#' **Rare carriers.** A dominant or recessive term is a near-indicator: when
#' few people are expected to carry it (to be homozygous for it, for the
#' recessive coding), the Wald and likelihood-ratio tests lose their
#' chi-square reference and the global test rejects too often (with 1578
#' people and the default `min_freq`, 10 % at the 5 % level for the
#' recessive coding). So a term enters the model only where its expected
#' carriers over the people used (the sum of its coding), and its expected
#' non-carriers, reach `min_carriers`; the other haplotypes' carriers pool
#' with the reference, as `haplo.glm()` pools below its `haplo.min.count`.
#' A message names them, `pooled_haplotypes` lists them and `summary()`
#' counts them. The additive coding is not pooled this way.
#'
#' **Terms.** Every haplotype whose estimated frequency is at least
#' `min_freq` has a term; the most common one is the reference and has
#' none. The other haplotypes are pooled in one term, `rare`, when their
#' total frequency (the mean of their expected counts over the people used,
#' halved) is at least `min_freq`; otherwise they are left out of the model
#' (a message says so). A haplotype column that is constant over the people
#' used, or collinear with the covariates and the other columns, is dropped
#' with a message. A model in which no haplotype term is left (one
#' haplotype reaches `min_freq`, or the SNPs are monomorphic) is an error.
#'
#' **Interaction.** `interaction = "sex"` adds the product of every haplotype
#' term with the covariate `sex` (for a factor, with each of its non-reference
#' levels). Their own likelihood-ratio test, against the model with the
#' haplotype main effects, is in `interaction_test`.
#'
#' **Tests.** Each haplotype term gets the Wald test of [stats::glm()] (z for
#' a binary or count trait, t for a quantitative one) and a 95 % interval on
#' the link scale. The global test is the likelihood-ratio test of all
#' haplotype terms together (and the interaction terms, when asked for)
#' against the model with the covariates alone, referred to a chi-square
#' distribution with as many degrees of freedom as terms. With `nperm` > 0
#' the global statistic is also recomputed `nperm` times with the trait and
#' the covariates shuffled together against the haplotype codings (the
#' haplotype estimates fixed), giving the permutation p-value
#' `(1 + #{permuted >= observed}) / (nperm + 1)`. Permutation `b` comes
#' from a random stream seeded by one seed drawn from R's generator and `b`,
#' and is keyed by the people's identifiers (the row names of `geno`, or the
#' row numbers): `set.seed()` reproduces it, the same people in another row
#' order get the same permutation, and [hap_scan()] applies the same
#' permutation to every window. The permutations run in native code, on
#' `threads` threads, with a progress bar (`interactive()` and `nperm` of at
#' least 1000); Ctrl-C stops them as R's interrupt.
#'
#' People with a missing trait or covariate, and people whose genotype the
#' estimate leaves unexplained (classic method only), are dropped with one
#' message that counts them.
#'
#' @param geno genotypes in any form [as_genotypes()] accepts, or a fitted
#'   [hap_em()] object.
#' @param y the trait, one value per person: for `family = "binomial"` two
#'   distinct values (logical, 0/1, a factor or strings; the second in sort
#'   or level order, `TRUE` or 1 is the modelled outcome), for `"gaussian"`
#'   numbers, for `"poisson"` counts. `NA` marks a missing value. Or a
#'   formula `trait ~ covariate + ...` whose variables are columns of
#'   `data`; `geno` must then be named. `offset()` terms of the formula
#'   enter every fit, and move with the trait in the permutations.
#' @param covariates `NULL`, or a data frame, matrix or vector with one row
#'   (value) per person; factors and strings enter as factors. Not used
#'   with a formula, whose right-hand side gives the covariates.
#' @param family `"binomial"` (logistic regression), `"gaussian"` (linear
#'   regression) or `"poisson"` (log-linear regression of counts).
#' @param min_freq haplotypes with an estimated frequency of at least
#'   `min_freq` get their own term (a number in \[0, 1\]).
#' @param nperm number of permutations for the global test (0 to 10^7).
#' @param effect the coding of the haplotype terms: `"additive"`,
#'   `"dominant"` or `"recessive"`.
#' @param interaction `NULL`, or the name of one covariate whose products
#'   with the haplotype terms enter the model.
#' @param data with a formula, the data frame holding its variables, one row
#'   per person in the order of `geno`.
#' @param min_carriers for the dominant and recessive codings, the fewest
#'   expected carriers (homozygous carriers for recessive) and non-carriers
#'   of a term for it to enter the model (a number of at least 0; see
#'   Details).
#' @param threads C++ threads of this R process that run the permutations
#'   and the starts of the haplotype estimate (default 1, or
#'   `getOption("korvessa.threads")`). The permutations are the same for
#'   every number of threads, so are the p-values. A whole
#'   number of at least 1; more than the cores this process may use is a
#'   warning.
#' @param cl `NULL` to run the permutations here, or other R processes that
#'   share them out in slices: a cluster from [parallel::makeCluster()], a
#'   number of local workers, or `"future"` (see [korvessa_parallel]);
#'   `threads` then applies inside each worker.
#' @param x_dose on an X-linked region (see `chrx` of [hap_em()], which
#'   `...` passes), how the additive coding counts a male's one X:
#'   `"haploid"` (the default) as 0 or 1 copies, what he carries, so that a
#'   male carrier's effect is half that of a female homozygote; or
#'   `"inactivation"` as 0 or 2, the coding that matches X inactivation in
#'   females (one X active in either sex, so that a male carrier is like a
#'   female homozygote). The dominant and recessive codings read a male's
#'   haplotype as two copies under both: a hemizygous male is a carrier,
#'   and shows a recessive effect. Ignored off the X.
#' @param ... further arguments to [hap_em()] (for example `method`,
#'   `n_starts` or `chrx`); not allowed when `geno` is a `hap_em` fit.
#' @return An object of class `hap_assoc`, a list with
#'   * `haplotypes`: data frame with one row per haplotype in the model, the
#'     reference first, then by decreasing frequency, the pooled `rare` row
#'     last: `haplotype` (the code, `1`/`2` per SNP, or `"rare"`), `alleles`
#'     (the same in allele labels), `frequency`, `estimate` (the coefficient
#'     on the link scale, 0 for the reference), `std.error`, `conf.low` and
#'     `conf.high` (its 95 % interval), `odds_ratio` (binary trait) or
#'     `rate_ratio` (count trait), and `p.value` (Wald test); the reference
#'     has `NA` standard error, interval and p-value;
#'   * `interactions`: with `interaction`, a data frame of the product terms
#'     (`term`, `haplotype`, `alleles`, `estimate`, `std.error`, `conf.low`,
#'     `conf.high`, `p.value`), else `NULL`;
#'   * `global`: list with `statistic` (likelihood ratio), `df`, `p.value`
#'     and, when `nperm` > 0, `p_perm`;
#'   * `interaction_test`: with `interaction`, a list with `statistic`, `df`
#'     and `p.value`, else `NULL`;
#'   * `glm`: the fitted [stats::glm()] object (haplotype columns are named
#'     `hap_<haplotype>` and `hap_rare`), and `null_glm`, the fit with the
#'     covariates alone;
#'   * `reference` (the reference haplotype), `family`, `effect`, `n_used`
#'     (people in the model), `dropped_people` (rows left out),
#'     `dropped_haplotypes` (haplotype columns dropped as constant or
#'     collinear), `pooled_haplotypes` (terms pooled with the reference for
#'     too few expected carriers), `nperm`, `min_freq`, `min_carriers`, `em`
#'     (the [hap_em()] fit) and `call`.
#'
#' The columns follow one scheme in every result table of the package
#' (broom's names): `lower`, `upper` and `p_value` of earlier versions are
#' now `conf.low`, `conf.high` and `p.value`; the old names still read
#' through `$` and `[[` until the next release, with a deprecation warning.
#'
#' Methods: `print`, `summary`, `plot` ([plot.hap_assoc()]), `coef`,
#' `confint` (Wald intervals), `vcov`, `logLik`, `nobs`, `anova`, `predict`,
#' `as.data.frame` (the `haplotypes` table), and `tidy`/`glance` when the
#' generics package is installed.
#' @seealso [hap_em()], [anova.hap_assoc()], [tidy.hap_assoc()]
#' @importFrom stats coef confint vcov logLik nobs anova predict
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' set.seed(1)
#' y <- rbinom(length(g), 1, 0.4)
#' fit <- hap_assoc(g, y, min_freq = 0.05, method = "classic")
#' fit
#' summary(fit)
#' plot(fit)
#' # the formula interface, dominant coding and an interaction with sex
#' df <- data.frame(case = y, age = rnorm(length(g), 50, 8),
#'                  sex = sample(c("f", "m"), length(g), TRUE))
#' dom <- hap_assoc(case ~ age + sex, data = df, geno = g, effect = "dominant",
#'                  interaction = "sex", min_freq = 0.05, method = "classic")
#' dom$interaction_test
#' anova(dom)
#' @export
hap_assoc <- function(geno, y, covariates = NULL, family = c("binomial", "gaussian", "poisson"),
                      min_freq = 0.01, nperm = 0,
                      effect = c("additive", "dominant", "recessive"), interaction = NULL,
                      data = NULL, min_carriers = 5,
                      threads = getOption("korvessa.threads", 1L), cl = NULL,
                      x_dose = c("haploid", "inactivation"), ...) {
  call <- match.call()
  if (!missing(geno) && inherits(geno, "formula")) {
    # hap_assoc(trait ~ x, g, data = d): the formula came first
    if (missing(y))
      .stop_input("'geno' is missing: with a formula, give the genotypes as geno = ...")
    tmp <- geno; geno <- y; y <- tmp
  }
  if (missing(geno)) .stop_input("'geno' is missing: give the genotypes", call. = FALSE)
  if (missing(y)) .stop_input("'y' is missing: give the trait or a formula", call. = FALSE)
  family <- .match_arg(family)
  effect <- .match_arg(effect)
  x_dose <- .match_arg(x_dose)
  min_freq <- .check_fraction(min_freq, "min_freq")
  nperm <- .check_count(nperm, "nperm", min = 0L, max = 1e7)
  if (!is.numeric(min_carriers) || length(min_carriers) != 1L || is.na(min_carriers) ||
      min_carriers < 0 || !is.finite(min_carriers))
    .stop_input("'min_carriers' must be one number of at least 0")
  threads <- .check_threads(threads)
  if (!is.null(interaction) &&
      (!is.character(interaction) || length(interaction) != 1L || is.na(interaction)))
    .stop_input("'interaction' must be NULL or the name of one covariate", call. = FALSE)
  need <- if (effect == "additive") "counts" else c("counts", "pairs")
  dots <- list(...)
  .check_em_dots(dots)
  # the estimate's starts run on the same threads
  if (!inherits(geno, "hap_em")) dots$threads <- threads
  em_parts <- .assoc_em(geno, min_freq, need, dots)
  em <- em_parts$em
  em_parts$counts <- .x_dose_counts(em_parts$counts, em$haploid, effect, x_dose)
  n <- nrow(em_parts$counts)
  y_name <- if (is.symbol(call$y)) as.character(call$y) else "y"
  inputs <- .assoc_inputs(y, covariates, data, n, family, interaction, y_name)
  model <- .assoc_model(em, em_parts, inputs, family, min_freq, effect, min_carriers)
  global <- model$global
  if (nperm > 0) {
    perm <- .assoc_perm_stats(model, nperm, .draw_seed(), threads = threads, cl = cl)
    global$p_perm <- .perm_p(perm, global$statistic)
  }
  structure(list(haplotypes = model$table, interactions = model$interactions,
                 global = global, interaction_test = model$interaction_test,
                 glm = model$fit, null_glm = model$null_fit, reference = model$reference,
                 family = family, effect = effect, interaction = interaction,
                 n_used = length(model$rows), dropped_people = which(!model$keep),
                 dropped_haplotypes = model$dropped_haplotypes,
                 pooled_haplotypes = model$pooled_haplotypes, nperm = nperm,
                 min_freq = min_freq, min_carriers = min_carriers, em = em,
                 response = inputs$response,
                 model_terms = c(inputs$terms, inputs$offset_terms),
                 x_linked = isTRUE(em$x_linked), x_dose = if (isTRUE(em$x_linked)) x_dose,
                 sexes = .used_sexes(em, model$rows), call = call),
            class = "hap_assoc")
}

# A haploid person's (a male's) expected copies as the codings read them: 0
# to 1 for the additive coding with x_dose = "haploid"; doubled, 0 to 2, for
# x_dose = "inactivation", and for the dominant and recessive codings, which
# read his one copy as two (a hemizygous carrier shows a recessive effect).
.x_dose_counts <- function(counts, haploid, effect, x_dose) {
  if (is.null(counts) || !any(haploid)) return(counts)
  if (effect == "additive" && x_dose == "haploid") return(counts)
  counts[haploid, ] <- 2 * counts[haploid, , drop = FALSE]
  counts
}

# The males and females of an X-linked fit among the people a model used.
.used_sexes <- function(em, rows) {
  if (!isTRUE(em$x_linked)) return(NULL)
  h <- em$haploid[rows]
  c(males = sum(h), females = sum(!h))
}

# Arguments in `...` go to hap_em(): any other name is the user's slip,
# reported as an input error naming it (an offset belongs in the formula).
.check_em_dots <- function(dots) {
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(!nzchar(nm))))
    .stop_input("arguments in '...' go to hap_em() and must be named", call. = FALSE)
  unknown <- setdiff(nm, setdiff(names(formals(hap_em)), c("geno", "per_person", "min_freq")))
  if ("offset" %in% unknown)
    .stop_input(paste("'offset' is not an argument of hap_assoc(): write the offset in the",
                      "formula, for example hap_assoc(y ~ age + offset(log(t)), data = d,",
                      "geno = g)"), call. = FALSE)
  if (length(unknown))
    .stop_input(sprintf("%s %s not an argument of hap_assoc() or hap_em()",
                        paste(sprintf("'%s'", unknown), collapse = ", "),
                        if (length(unknown) == 1L) "is" else "are"), call. = FALSE)
}

# The permutation p-value, counting the observed statistic as one draw; the
# tolerance keeps ties that differ only by rounding.
.perm_p <- function(perm, observed) {
  tol <- 1e-10 * max(1, abs(observed))
  (1 + sum(perm >= observed - tol)) / (length(perm) + 1)
}

# The haplotype estimate and the per-person matrices the codings need:
# expected counts, and for the dominant and recessive codings the pair
# posteriors too, both from one estimate.
.assoc_em <- function(geno, min_freq, need, dots) {
  if (inherits(geno, "hap_em")) {
    if (length(dots))
      .stop_input("arguments for hap_em() in '...' cannot be used when 'geno' is a hap_em fit",
                  call. = FALSE)
    em <- geno
    have <- .per_person_kind(em)
    parts <- list(em = em)
    if (!is.null(have)) parts[[have]] <- em$per_person
    missing_kind <- setdiff(need, have)
    for (kind in missing_kind) {
      if (is.null(em$genotypes))
        .stop_input(sprintf(paste("this hap_em fit holds no per-person %s and no genotypes to",
                                  "compute them from: fit it again with this version, or give",
                                  "the genotypes as 'geno'"), kind), call. = FALSE)
      n_starts <- if (is.null(em$starts)) 1L else nrow(em$starts)
      refit <- hap_em(em$genotypes, min_freq = em$min_freq, per_person = kind,
                      method = em$method, n_starts = n_starts,
                      chrx = if (is.null(em$chrx)) "auto" else em$chrx)
      if (abs(refit$loglik - em$loglik) > 1e-6 * max(1, abs(em$loglik)))
        warning(sprintf(paste("the per-person %s were computed by a new estimate on the fit's",
                              "genotypes, which reached log-likelihood %s, not the fit's %s"),
                        kind, format(refit$loglik, digits = 10), format(em$loglik, digits = 10)),
                call. = FALSE)
      parts[[kind]] <- refit$per_person
    }
    return(parts)
  }
  # one seed for both matrices: the two calls give the same estimate
  state <- .rng_state()
  parts <- list()
  for (kind in need) {
    .rng_restore(state)
    fit <- do.call(hap_em, c(list(geno, min_freq = min_freq, per_person = kind), dots))
    parts[[kind]] <- fit$per_person
    if (kind == "counts") parts$em <- fit
  }
  parts
}

.rng_state <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

.rng_restore <- function(state) assign(".Random.seed", state, envir = globalenv())

# Which per-person matrix a hap_em fit holds: "counts", "pairs" or NULL.
.per_person_kind <- function(em) {
  pp <- em$per_person
  if (is.null(pp)) return(NULL)
  cols <- setdiff(colnames(pp), "other")
  if (length(cols) && all(cols %in% em$haplotypes$haplotype)) return("counts")
  if (length(cols) && all(grepl("/", cols, fixed = TRUE))) return("pairs")
  if (!length(cols)) return("counts")
  NULL
}

# The trait, the covariates (a data frame of variables with the terms that
# use them) and the people with both complete, from either interface.
.assoc_inputs <- function(y, covariates, data, n, family, interaction, y_name = "y") {
  env <- baseenv()
  if (inherits(y, "formula")) {
    if (!is.null(covariates))
      .stop_input("'covariates' cannot be used with a formula: put them in the formula",
                  call. = FALSE)
    if (length(y) != 3L)
      .stop_input("'y' is a formula without a response: write trait ~ covariates", call. = FALSE)
    if (!is.null(data)) {
      if (!is.data.frame(data)) .stop_input("'data' must be a data frame", call. = FALSE)
      # trait ~ . stands for every other column of data
      if ("." %in% all.vars(y)) {
        env0 <- environment(y)
        y <- stats::formula(stats::terms(y, data = data))
        environment(y) <- env0
      }
    }
    vars <- all.vars(y)
    if (!is.null(data)) {
      absent <- setdiff(vars, names(data))
      if (length(absent))
        .stop_input(sprintf("the formula uses %s, which %s not a column of 'data'",
                            paste(sprintf("'%s'", absent), collapse = ", "),
                            if (length(absent) == 1L) "is" else "are"), call. = FALSE)
      if (nrow(data) != n)
        .stop_input(sprintf("'data' has %d rows, 'geno' has %d people", nrow(data), n),
                    call. = FALSE)
    }
    env <- environment(y)
    mf <- tryCatch(stats::model.frame(y, data = data, na.action = stats::na.pass),
                   error = function(e)
                     .stop_input(sprintf("the formula cannot be evaluated: %s",
                                         conditionMessage(e)), call. = FALSE))
    trait_values <- stats::model.response(mf)
    response <- deparse1(y[[2L]])
    rhs <- stats::delete.response(stats::terms(y))
    term_labels <- attr(rhs, "term.labels")
    # offset() terms enter every fit and every permutation with the trait
    offset_terms <- vapply(attr(rhs, "offset"), function(i)
      deparse1(attr(rhs, "variables")[[i + 1L]]), "")
    offset <- stats::model.offset(mf)
    rhs_vars <- all.vars(rhs)
    covs <- if (length(rhs_vars)) {
      d <- if (!is.null(data)) data[rhs_vars] else
        as.data.frame(mget(rhs_vars, envir = env, inherits = TRUE), optional = TRUE)
      for (j in seq_along(d)) if (is.character(d[[j]])) d[[j]] <- factor(d[[j]])
      rownames(d) <- NULL
      d
    } else NULL
    if (!is.null(covs) && nrow(covs) != n)
      .stop_input(sprintf("the formula's covariates have %d values, 'geno' has %d people",
                          nrow(covs), n), call. = FALSE)
    if (attr(rhs, "intercept") == 0L)
      .stop_input("the formula must keep its intercept", call. = FALSE)
  } else {
    trait_values <- y
    response <- y_name
    covs <- .assoc_covariates(covariates, n)
    term_labels <- if (is.null(covs)) character() else sprintf("`%s`", names(covs))
    offset_terms <- character()
    offset <- NULL
  }
  if (!is.null(offset)) {
    bad <- which(!is.finite(offset) & !is.na(offset))
    if (length(bad))
      .stop_input(sprintf("the offset %s is %s at row %d", paste(offset_terms, collapse = " + "),
                          format(offset[bad[1]]), bad[1]))
  }
  trait <- .assoc_trait(trait_values, n, family)
  if (!is.null(covs) && any(names(covs) == ".y" | grepl("^hap_", names(covs))))
    .stop_input(sprintf("'covariates' has a column named %s, a name hap_assoc uses itself",
                        names(covs)[names(covs) == ".y" | grepl("^hap_", names(covs))][1]),
                call. = FALSE)
  if (!is.null(interaction) && (is.null(covs) || !(interaction %in% names(covs))))
    .stop_input(sprintf("'interaction' is '%s', which is not one of the covariates", interaction),
                call. = FALSE)
  complete <- !is.na(trait$y)
  if (!is.null(covs)) complete <- complete & stats::complete.cases(covs)
  if (!is.null(offset)) complete <- complete & !is.na(offset)
  list(trait = trait, response = response, covs = covs, terms = term_labels,
       offset_terms = offset_terms,
       offset = offset, env = env, complete = complete, interaction = interaction)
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
    return(list(y = y01, levels = vals))
  }
  if (!(is.numeric(y) || is.logical(y)) || is.factor(y))
    .stop_input(sprintf("'y' must be numeric for family = \"%s\"", family), call. = FALSE)
  y <- as.double(y)
  bad <- which(!is.finite(y) & !is.na(y))
  if (length(bad))
    .stop_input(sprintf("'y' holds %s at position %d", format(y[bad[1]]), bad[1]), call. = FALSE)
  if (family == "poisson") {
    bad <- which(!is.na(y) & (y < 0 | y != round(y)))
    if (length(bad))
      .stop_input(sprintf(paste("'y' must hold counts (whole numbers of at least 0) for",
                                "family = \"poisson\"; position %d holds %s"),
                          bad[1], format(y[bad[1]])), call. = FALSE)
  }
  if (length(unique(y[!is.na(y)])) == 1L)
    .stop_input(sprintf("'y' is constant (every value is %s)", format(seen[1])), call. = FALSE)
  list(y = y, levels = NULL)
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

# The regression of one haplotype estimate: the codings, the fits with and
# without the haplotype terms, the tests and the table; also what the
# permutations need (the design pieces of the people in the model).
.assoc_model <- function(em, parts, inputs, family, min_freq, effect, min_carriers = 0) {
  counts <- parts$counts
  n <- nrow(counts)
  trait <- inputs$trait
  covs <- inputs$covs
  no_trait <- is.na(trait$y)
  no_cov <- if (is.null(covs)) rep(FALSE, n) else !stats::complete.cases(covs)
  if (!is.null(inputs$offset)) no_cov <- no_cov | is.na(inputs$offset)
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
  rows <- which(keep)
  if (length(rows) < 2L)
    .stop_input("fewer than two people have a trait, covariates and genotypes", call. = FALSE)
  yk <- trait$y[rows]
  if (length(unique(yk)) < 2L)
    .stop_input(sprintf("'y' is constant (%s) over the %d people with complete data",
                 format(yk[1]), length(yk)), call. = FALSE)
  inter <- inputs$interaction
  if (!is.null(inter) && length(unique(covs[[inter]][rows])) < 2L)
    .stop_input(sprintf("'interaction' variable '%s' is constant over the %d people used",
                        inter, length(rows)), call. = FALSE)

  terms <- .assoc_terms(em, counts[rows, , drop = FALSE], min_freq)
  H <- .assoc_coding(terms, counts[rows, , drop = FALSE],
                     if (is.null(parts$pairs)) NULL else parts$pairs[rows, , drop = FALSE],
                     effect)
  hap_names <- colnames(H)
  dropped_haplotypes <- character()
  # A carrier coding whose expected carriers (or non-carriers) over the
  # people used fall below min_carriers has too few people on one side for
  # the Wald and likelihood-ratio tests' chi-square reference: that
  # haplotype's carriers pool with the baseline.
  pooled <- character()
  if (effect != "additive" && ncol(H)) {
    carriers <- colSums(H)
    few <- pmin(carriers, nrow(H) - carriers) < min_carriers
    if (any(few)) {
      pooled <- hap_names[few]
      message(sprintf(paste("hap_assoc: %d haplotype term%s pooled with the reference: fewer",
                            "than min_carriers = %s expected %s (%s)"),
                      sum(few), if (sum(few) > 1) "s" else "", format(min_carriers),
                      if (effect == "recessive") "homozygous carriers" else
                        "carriers or non-carriers",
                      paste(sub("^hap_", "", pooled), collapse = ", ")))
      H <- H[, !few, drop = FALSE]
      hap_names <- colnames(H)
    }
  }
  constant <- apply(H, 2, function(v) diff(range(v)) < 1e-12)
  if (any(constant)) {
    message(sprintf("hap_assoc: haplotype column%s %s dropped: constant over the people used",
                    if (sum(constant) > 1) "s" else "", paste(hap_names[constant], collapse = ", ")))
    dropped_haplotypes <- hap_names[constant]
    H <- H[, !constant, drop = FALSE]
  }
  fam <- switch(family, binomial = stats::binomial(), gaussian = stats::gaussian(),
                poisson = stats::poisson())
  cov_data <- if (is.null(covs)) NULL else droplevels(covs[rows, , drop = FALSE])
  fit_with <- function(H, with_interaction) {
    dat <- data.frame(.y = yk, check.names = FALSE)
    if (!is.null(cov_data)) dat <- cbind(dat, cov_data)
    dat <- cbind(dat, as.data.frame(H, optional = TRUE))
    hap <- colnames(H)
    rhs <- c(inputs$terms, inputs$offset_terms, hap,
             if (with_interaction && length(hap)) sprintf("%s:`%s`", hap, inter))
    form <- stats::reformulate(if (length(rhs)) rhs else "1", response = ".y")
    environment(form) <- inputs$env
    stats::glm(form, family = fam, data = dat)
  }
  with_inter <- !is.null(inter)
  fit <- if (ncol(H)) fit_with(H, with_inter) else NULL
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
    fit <- if (ncol(H)) fit_with(H, with_inter) else NULL
  }
  if (is.null(fit)) {
    one <- length(terms$haplotype) == 1L
    reason <- if (one) sprintf("%s is the only haplotype with a frequency of at least min_freq = %s",
                               terms$reference, format(min_freq)) else if (length(pooled))
      sprintf(paste("every haplotype column is constant, collinear or pooled for fewer than",
                    "min_carriers = %s expected carriers"), format(min_carriers)) else
      "every haplotype column is constant or collinear"
    cond <- .korvessa_condition(
      sprintf("no haplotype term is left to test: %s%s", reason,
              if (one) " (SNPs that do not vary give a single haplotype)" else ""),
      c("korvessa_no_haplotype_terms", "korvessa_input_error"))
    cond$reason <- if (one) "one haplotype reaches min_freq" else
      "every haplotype column is constant or collinear"
    stop(cond)
  }
  null_fit <- fit_with(H[, 0, drop = FALSE], FALSE)
  nk <- length(yk)
  statistic <- .lr_statistic(null_fit$deviance, fit$deviance, nk, family)
  df <- sum(!is.na(stats::coef(fit))) - sum(!is.na(stats::coef(null_fit)))
  global <- .result_test(list(statistic = statistic, df = df,
                              p.value = stats::pchisq(statistic, df, lower.tail = FALSE)))
  interaction_test <- NULL
  interactions <- NULL
  if (with_inter) {
    main_fit <- fit_with(H, FALSE)
    s <- .lr_statistic(main_fit$deviance, fit$deviance, nk, family)
    dfi <- sum(!is.na(stats::coef(fit))) - sum(!is.na(stats::coef(main_fit)))
    interaction_test <- .result_test(list(statistic = s, df = dfi,
                                          p.value = stats::pchisq(s, dfi, lower.tail = FALSE)))
    interactions <- .assoc_interaction_table(fit, terms, colnames(H), family)
  }
  # design pieces for the permutations, over the people with complete
  # trait and covariates (the same people in every window of a scan)
  complete <- which(inputs$complete)
  cdat <- if (is.null(covs)) data.frame(row.names = seq_along(complete)) else
    droplevels(covs[complete, , drop = FALSE])
  cform <- stats::reformulate(if (length(inputs$terms)) inputs$terms else "1")
  environment(cform) <- inputs$env
  Xc <- stats::model.matrix(cform, data = cdat)
  D <- NULL
  if (with_inter) {
    iform <- stats::reformulate(sprintf("`%s`", inter))
    D <- stats::model.matrix(iform, data = cdat)[, -1, drop = FALSE]
  }
  list(fit = fit, null_fit = null_fit, table = .assoc_table(fit, terms, colnames(H), family),
       interactions = interactions, global = global, interaction_test = interaction_test,
       reference = terms$reference, keep = keep, rows = rows,
       dropped_haplotypes = sub("^hap_", "", dropped_haplotypes),
       pooled_haplotypes = sub("^hap_", "", pooled),
       perm = list(H = H, Xc = Xc, D = D, y = trait$y[complete], rows = rows,
                   complete = complete, n = n, family = family, fam = fam,
                   dev0 = null_fit$deviance,
                   offset = if (is.null(inputs$offset)) NULL else inputs$offset[complete],
                   ids = if (is.null(rownames(counts))) as.character(seq_len(n)) else
                     rownames(counts)))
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
  rest <- setdiff(colnames(counts), common)
  rare <- rowSums(counts[, rest, drop = FALSE])
  rare_freq <- mean(rare) / 2
  hap <- common
  hap_freq <- freq
  pooled <- FALSE
  # the counts of the reported haplotypes and the rest add to 2 only up to
  # rounding: a rest below 1e-9 is that rounding, not haplotypes
  if (rare_freq >= min_freq && rare_freq > 1e-9) {
    hap <- c(hap, "rare")
    hap_freq <- c(hap_freq, rare_freq)
    pooled <- TRUE
  } else if (rare_freq > 1e-9) {
    message(sprintf(paste("hap_assoc: the haplotypes below min_freq (total frequency %.4g)",
                          "are left out of the model"), rare_freq))
  }
  labels <- tab$alleles[match(hap, tab$haplotype)]
  labels[hap == "rare"] <- "rare"
  list(reference = common[1], haplotype = hap, alleles = labels, frequency = hap_freq,
       rest = rest, pooled = pooled)
}

# Each person's coding of every non-reference term: the expected number of
# copies (additive), the probability of at least one copy (dominant) or of
# two (recessive). From expected counts E and pair posteriors: for a
# reported haplotype h, P(two copies) is its pair h/h, and P(at least one)
# is E[h] - P(h/h); for the pooled rest R, P(at least one) is the posterior
# of every pair that holds a member of R ("other" holds the pairs with an
# unreported haplotype), and P(two) is E[R] - P(at least one).
.assoc_coding <- function(terms, counts, pairs, effect) {
  own <- setdiff(terms$haplotype, c(terms$reference, "rare"))
  rare_count <- rowSums(counts[, terms$rest, drop = FALSE])
  if (effect == "additive") {
    H <- counts[, own, drop = FALSE]
    if (terms$pooled) H <- cbind(H, rare_count)
  } else {
    if (is.null(pairs))
      .stop_engine("the dominant and recessive codings need pair posteriors", call. = FALSE)
    pair_names <- colnames(pairs)
    two <- vapply(own, function(h) {
      j <- match(paste0(h, "/", h), pair_names)
      if (is.na(j)) numeric(nrow(pairs)) else pairs[, j]
    }, numeric(nrow(pairs)))
    two <- matrix(two, nrow(pairs))
    one_or_two <- counts[, own, drop = FALSE] - two
    H <- if (effect == "dominant") one_or_two else two
    if (terms$pooled) {
      in_rest <- setdiff(terms$rest, "other")
      halves <- strsplit(setdiff(pair_names, "other"), "/", fixed = TRUE)
      touches <- vapply(halves, function(p) any(p %in% in_rest), TRUE)
      any_rest <- pairs[, "other"] + rowSums(pairs[, setdiff(pair_names, "other")[touches],
                                                   drop = FALSE])
      H <- cbind(H, if (effect == "dominant") any_rest else rare_count - any_rest)
    }
  }
  H <- unname(as.matrix(H))
  H[] <- pmin(pmax(H, 0), 2)
  # paste0() of no names would give one name, "hap_"
  term_names <- c(own, if (terms$pooled) "rare")
  colnames(H) <- if (length(term_names)) paste0("hap_", term_names) else character()
  H
}

# Likelihood-ratio statistic from the deviances of the nested fits; for a
# quantitative trait with the variance estimated by maximum likelihood.
.lr_statistic <- function(dev0, dev1, n, family) {
  s <- if (family == "gaussian") n * log(dev0 / dev1) else dev0 - dev1
  max(s, 0)
}
