# trio_rr(): relative risks of haplotypes from case-parent triads by the
# log-linear likelihood, with the result object and its methods.

#' Haplotype relative risks from case-parent triads
#'
#' Fits the log-linear model of the haplotypes of case-parent triads by
#' maximum likelihood: the parents' haplotypes follow Hardy-Weinberg
#' proportions with frequencies estimated from the data, and a case child's
#' haplotypes (and, with `maternal = TRUE`, its mother's) multiply the
#' probability of the triad by their relative risks. Unknown phase and the
#' genotypes of missing family members are summed out of the likelihood, so
#' triads with one or both parents missing (mother-child and father-child
#' dyads) and missing calls are used without bias.
#'
#' **Triads.** Every child with affection status 2 and at least one parent
#' named in `ped` is a case. Its parents are the rows named in its `father`
#' and `mother` columns; a parent who is `"0"`, not in `ped`, or has no
#' genotype calls is missing and summed out. Only the first case (in row
#' order) of each couple is used, as affected siblings are not independent
#' triads. Cases without any genotype call, and triads whose genotypes admit
#' no configuration consistent with Mendelian inheritance, are left out;
#' `families` lists every case with the reason when it was left out.
#'
#' The pedigree is checked as [trio_tdt()] checks it: nobody on two rows,
#' nobody their own ancestor, fathers not female and mothers not male (when
#' `sex` is given), nobody both a father and a mother. A family in which
#' nobody names a parent has no child and is left out with a warning naming
#' it. A parent named but not in `ped` is summed out, with a message; when
#' no named parent is found at all (identifiers that do not agree, such as
#' numbers against text) the warning says so. A triad whose admissible
#' phase configurations pass about a million (the limit of [trio_tdt()]),
#' or with a member whose genotype has more than about four million phase
#' resolutions, is left out with a warning naming its `fid` and rows, as
#' [trio_tdt()] leaves out families at its limit.
#'
#' **Haplotypes and effects.** Haplotypes whose frequency (from the model
#' without effects) is below `min_freq` are taken out of the analysis as
#' haplin()'s `threshold` takes them out: every phase resolution of a triad
#' (the parents' transmitted and kept haplotypes, a missing parent's
#' included) that uses one of them is dropped, so a triad keeps the
#' resolutions made of common haplotypes only, and a triad that has none
#' left (it carries a rare haplotype for certain) is left out, with the
#' reason in `families`. The frequencies are then estimated again among the
#' haplotypes kept, each of which gets its own relative risks. When no
#' haplotype reaches `min_freq`, the most frequent is kept alone (with a
#' warning) and the rest share its category.
#' A child's genotype of haplotypes `i` and `j` has the
#' relative risk `R1[i] * R1[j]` and a child with two copies of `i` has
#' `R2[i]`: `child_single` is `R1` and `child_double` is `R2`, on the scale
#' the reference sets. With `response = "mult"` `R2[i]` is `R1[i]^2`. With
#' `poo = TRUE` the one-copy terms are split by the parent who transmitted
#' the haplotype (`child_maternal_origin`, `child_paternal_origin`). With
#' `maternal = TRUE` the mother's own haplotypes act on the child's risk as
#' well, in the same form (`maternal_single`, `maternal_double`), which
#' keeps a maternal effect from showing as a child effect.
#'
#' **Reference.** Only ratios of relative risks are defined by the data;
#' the reference fixes their scale without changing the fit. A haplotype
#' (in the 1/2 code of the `haplotype` column, such as `"121"`, or in allele
#' labels, such as `"A-G-T"`) makes its one-copy relative risk 1, and
#' `"ref.cat"` does so for the most frequent haplotype, as Haplin's haplin()
#' does. With `"population"` the one-copy relative risks are measured
#' against the population: their frequency-weighted mean is 1 (haplin()'s
#' `"population"`; the intervals by the delta method). With
#' `"reciprocal"` (haplin()'s default and its meaning) each haplotype is
#' measured against the remaining ones: one copy of haplotype `i` has the
#' mean risk of the genotypes `i/j` (`j` not `i`, weighted by frequency),
#' two copies have `R2[i]`, both divided by the mean risk of the
#' heterozygous genotypes that carry no `i`; with two haplotypes each is
#' measured against the other (`R1[i] / R1[j]`, `R2[i] / R1[j]^2`). Like
#' haplin(), `poo = TRUE` has no reciprocal form and uses `"ref.cat"`
#' (with a warning when `"reciprocal"` was asked for, not when it is only
#' the default). With `"geometric"` the one-copy relative risks have
#' geometric mean 1. With the other references the two-copy relative risks
#' move with the one-copy ones (by the square of the factor), so the
#' reference's own `child_double` is estimated too, as in haplin(). With two haplotypes the model has only
#' two child parameters: the reference's two-copy relative risk is then 1
#' as well.
#'
#' **Tests.** `tests` holds likelihood-ratio tests: `child` (no child
#' effect), `maternal` (no maternal effect, when `maternal = TRUE`),
#' `mult_vs_free` (the multiplicative model against the free one) and, with
#' `strata`, `strata` (equal effects in every stratum, the frequencies free
#' in each: a test of gene-environment interaction). Intervals and the
#' p-values of `effects` are Wald intervals and tests on the log scale.
#'
#' **Fit.** The states of every triad (its admissible configurations of
#' transmitted and kept haplotypes, a missing parent's kept haplotype summed
#' out in closed form) are listed once in native code; an EM gives the
#' frequencies of the model without effects, which start the fit and give
#' the `child` test's null when there is no maternal term. Each fit then
#' runs whole in one native call: Newton steps with the analytic second
#' derivatives over the category frequencies and the effects, then, where
#' a category pools several haplotypes, quasi-Newton steps with the
#' analytic gradient over every haplotype frequency. The covariance of the effects is the inverse of the observed
#' information in the effects and the category frequencies, computed
#' analytically. The `mult_vs_free` test's refit starts from the fit of the
#' model asked for.
#'
#' **Strata.** `strata` names a column of `ped` or gives one value per row;
#' a triad takes the value of its case child. Triads with a missing value
#' are left out, and so is a stratum with fewer than 10 triads (with a
#' warning). `effects` then holds the rows of the pooled fit (stratum
#' `"all"`) and of each stratum's own fit.
#'
#' @param ped a data frame with columns `fid`, `iid`, `father`, `mother`,
#'   `affected` (2 for a case) and optionally `sex`, and the genotype
#'   columns unless `geno` is given; [read_ped()] reads one.
#' @param geno genotypes in any form of [as_genotypes()], or `NULL` to take
#'   them from `ped`. Genotypes with sample identifiers (a [read_vcf()]
#'   result, row names) are matched to `ped`'s `iid` (or `fid_iid`), with a
#'   message counting the people found in only one of them; genotypes
#'   without identifiers have one row per row of `ped`.
#' @param min_freq haplotypes with frequency at least `min_freq` get their
#'   own relative risks; the rarer ones are taken out, with the phase
#'   resolutions that use them (one number in \[0, 1\]; haplin()'s
#'   `threshold`).
#' @param response `"free"` (separate one- and two-copy relative risks) or
#'   `"mult"` (multiplicative: two copies the square of one).
#' @param maternal also estimate the mother's effects.
#' @param poo separate child effects of the haplotype from the mother and
#'   from the father (parent of origin).
#' @param strata `NULL`, the name of a column of `ped`, or a vector with one
#'   value per row of `ped`.
#' @param reference `"reciprocal"`, `"population"`, `"ref.cat"`,
#'   `"geometric"` or a haplotype, see Details.
#' @param threads threads of this R process that share the triads in each
#'   evaluation of the likelihood, in every fit (the model, the tests'
#'   refits, each stratum's fit); with `strata`, the strata's own fits run
#'   side by side on them. Default 1, or `getOption("korvessa.threads")`.
#'   The results are identical for any number of threads: the triads fall
#'   into chunks fixed by the data alone, whose sums are added in order, and
#'   each stratum's fit is the same wherever it runs. Threads pay off from
#'   some tens of thousands of phase configurations (many SNPs, missing
#'   parents or calls), or with several strata.
#' @param chrx whether the region is X-linked: `"auto"` (the default) takes
#'   it from the genotypes' chromosome (X, `chrX` or 23 outside the
#'   pseudo-autosomal regions), `TRUE` fits it as X-linked and `FALSE` as
#'   autosomal. See **X chromosome**.
#' @param comb.sex on the X, how sons and daughters are combined:
#'   `"double"` (the default; a son's one haplotype has the relative risk of
#'   two copies in a daughter, as under X-inactivation), `"single"` (that of
#'   one copy), `"females"` (daughters only) or `"males"` (sons only, one
#'   relative risk per haplotype, so `response = "mult"`), with the meanings
#'   of haplin()'s `comb.sex`.
#' @param ... control settings: `conf_level` (of the intervals, default
#'   0.95), `tol` (relative tolerance of the fit, default 1e-10) and
#'   `max_iter` (iterations of each fit, default 2000).
#' **X chromosome.** On an X-linked region a father has one haplotype and
#' passes it to his daughters only; a son receives one of his mother's two
#' haplotypes and nothing from his father. A daughter's configuration then
#' has the probability of the autosomal model with the father's one
#' haplotype in place of his pair, and a son's is
#' `p[mt] p[mu] p[f] * Rs[mt] * Rm[mt, mu]` over its own normalising sum,
#' where `f` is the father's haplotype (which informs the frequencies only)
#' and `Rs` the son's relative risk: `child_double` with `comb.sex =
#' "double"`, `child_single` with `"single"` and `"males"` (with `poo =
#' TRUE`, `child_maternal_origin`). The sexes share the haplotype
#' frequencies. Males are read as haploid: a heterozygous call of a father
#' or a son is a genotyping error, set missing with a message. Every case
#' needs a sex (from `ped`'s `sex`, or haploid calls). With `comb.sex =
#' "females"` or `"males"` the cases of the other sex are left out, with
#' the reason in `families`. The fit maximises the likelihood by
#' quasi-Newton steps with the analytic gradient, polished by Newton steps
#' whose Hessian, by differences of the gradient, also gives the
#' covariance.
#'
#' **Effects the data cannot estimate.** A two-copy relative risk of the
#' free model whose haplotype has fewer than 5 expected double-dose
#' carriers (triads used times the squared frequency, for children and for
#' mothers alike), and any estimate at the boundary (a log relative risk
#' beyond log(10^4) or with a standard error above 5, which the data do not
#' bound), has `NA` as its estimate, interval and p-value, with the
#' `reason` beside it. The fit still includes it; the tests' degrees of
#' freedom do not count it (the `mult_vs_free` test counts only the
#' two-copy terms with enough carriers). `print()` and `summary()` count
#' these rows, and `plot()` marks them.
#'
#' **Methods.** `coef()`, `vcov()` and `confint()` (Wald, at any `level`)
#' are on the log scale, as for [stats::glm()], with the same names
#' (`"effect:haplotype"`) and lengths; the rows that the reference fixes at
#' 1 are not among them. `tidy()` and `glance()` (generics) follow broom.
#'
#' @return An object of class `trio_rr`, a list with
#'   * `effects`: data frame with columns `effect`, `haplotype`, `alleles`,
#'     `rr` with its Wald interval `conf.low`, `conf.high` (on the relative
#'     risk scale), `p.value` (Wald) and `reason` (why a row has no
#'     estimate, or `"reference (fixed at 1)"`; `NA` otherwise), and
#'     `stratum` with `strata`;
#'   * `tests`: data frame with columns `test`, `statistic`, `df`,
#'     `p.value`;
#'   * `haplotypes`: data frame of the haplotypes (`haplotype`, `alleles`,
#'     `frequency`, `category`: the haplotype itself, `"other"` for a pool
#'     with risks of its own, or `"pooled with the reference"`);
#'   * `loglik`, `df` (free parameters), `nobs` (triads used);
#'   * `families`: data frame of every case (`fid`, `child`, `father`,
#'     `mother`, `father_genotyped`, `mother_genotyped`, `used`, `reason`,
#'     and `stratum` with `strata`);
#'   * `coefficients`, `vcov`: the log relative risks of `effects` (of
#'     the fit on all triads) and their covariance, what `coef()` and
#'     `vcov()` give; `theta`, `vcov_theta`: the model's own parameters (log
#'     relative risks with the base haplotype's one-copy term at 0) and
#'     their covariance;
#'   * `converged` (of the model's fit) and `unconverged`: the names of the
#'     fits (`"model"`, or a test's) that stopped at `max_iter`; each one is
#'     a warning, and `print()` names them;
#'   * `x_linked`: whether the region was fitted as X-linked, and `x`: for
#'     an X-linked fit, `comb.sex`, the `sons` and `daughters` among the
#'     cases used, the `males` and `females` used (cases and their
#'     genotyped parents) and `heterozygous_males` (the fathers and sons
#'     whose heterozygous calls were set missing, with `fid`, `iid`, `role`
#'     and `calls`);
#'   * `settings`, `snps`, `alleles`, `call`.
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
#'                 system.file("extdata", "trios.map", package = "korvessa"))
#' fit <- trio_rr(ped, min_freq = 0.1)
#' fit
#' summary(fit)
#' confint(fit)
#' plot(fit)
#'
#' # An X-linked region: fathers carry one X (written here as homozygotes,
#' # as PLINK writes males) and pass it to daughters; sons receive one of
#' # their mother's two.  The haplotype "11" raises the risk.
#' set.seed(3)
#' n <- 400
#' haps <- rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1))
#' father <- sample(4, n, TRUE)
#' m1 <- sample(4, n, TRUE)
#' m2 <- sample(4, n, TRUE)
#' # a mother carrying "11" once passes it on 2 times in 3
#' first <- ifelse(xor(m1 == 1, m2 == 1), (m1 == 1) == (runif(n) < 2 / 3), runif(n) < 0.5)
#' sent <- ifelse(first, m1, m2)
#' sex <- sample(1:2, n, TRUE)
#' child <- haps[sent, ] * ifelse(sex == 1, 2, 1) + haps[father, ] * (sex == 2)
#' geno <- matrix(0, 3 * n, 2, dimnames = list(NULL, c("rs1", "rs2")))
#' geno[seq(1, by = 3, length.out = n), ] <- 2 * haps[father, ]
#' geno[seq(2, by = 3, length.out = n), ] <- haps[m1, ] + haps[m2, ]
#' geno[seq(3, by = 3, length.out = n), ] <- child
#' fid <- rep(seq_len(n), each = 3)
#' role <- rep(c("fa", "mo", "ch"), n)
#' x_ped <- data.frame(fid = fid, iid = paste0(fid, role),
#'                     father = ifelse(role == "ch", paste0(fid, "fa"), "0"),
#'                     mother = ifelse(role == "ch", paste0(fid, "mo"), "0"),
#'                     sex = as.vector(rbind(1, 2, sex)),
#'                     affected = ifelse(role == "ch", 2, 1), geno)
#' x_fit <- trio_rr(x_ped, chrx = TRUE, comb.sex = "single", response = "mult")
#' x_fit
#' @export
trio_rr <- function(ped, geno = NULL, min_freq = 0.01, response = c("free", "mult"),
                    maternal = FALSE, poo = FALSE, strata = NULL, reference = "reciprocal",
                    threads = getOption("korvessa.threads", 1L), chrx = "auto",
                    comb.sex = c("double", "single", "females", "males"), ...) {
  call <- match.call()
  response_given <- !missing(response)
  response <- .match_arg(response, c("free", "mult"), "response")
  chrx <- .check_chrx(chrx)
  comb.sex <- .rr_comb_sex(comb.sex)
  min_freq <- .check_fraction(min_freq, "min_freq")
  maternal <- .check_flag(maternal, "maternal")
  poo <- .check_flag(poo, "poo")
  if (!is.character(reference) || length(reference) != 1L || is.na(reference) ||
      !nzchar(reference))
    .stop_input(paste("'reference' must be \"reciprocal\", \"population\", \"ref.cat\",",
                      "\"geometric\" or one haplotype"))
  if (poo && reference == "reciprocal") {
    # as haplin() does: its reciprocal reference has no parent-of-origin form
    if (!missing(reference)) warning(paste("reference = \"reciprocal\" has no parent-of-origin form (as in haplin()):",
                  "reference = \"ref.cat\" is used with 'poo = TRUE'"), call. = FALSE)
    reference <- "ref.cat"
  }
  threads <- .check_threads(threads)
  control <- .rr_control(...)
  control$threads <- threads
  prep <- .rr_prepare(ped, geno, strata, maternal, chrx, comb.sex)
  fam <- prep$families
  if (!is.null(prep$x) && comb.sex == "males" && response == "free") {
    # sons carry one haplotype: one- and two-copy risks are not told apart
    if (response_given)
      warning("comb.sex = \"males\" has one effect per haplotype: response = \"mult\" is used",
              call. = FALSE)
    response <- "mult"
  }
  # the categories, the model, its tests and the strata: one native call
  # for autosomal SNPs, the X-linked fit's steps for the X chromosome
  route <- if (is.null(prep$x)) .rr_analysis else .rr_x_route
  a <- route(prep, fam, min_freq, reference, response, maternal, poo, comb.sex, control)
  fam <- a$fam
  used <- fam$used
  cats <- a$cats
  model <- a$model
  fit <- a$fit
  pooled_code <- a$code
  tests <- fit$tests
  conv <- fit$converged
  main <- .rr_effects(fit$full, cats, model, control$conf_level, sum(used))
  effects <- main$table
  if (identical(model$comb_sex, "males")) effects <- effects[effects$effect != "child_double", ]
  tests <- .rr_drop_df(tests, main$lost)
  strata_fits <- NULL
  if (!is.null(a$strata)) {
    effects$stratum <- "all"
    levels <- prep$strata_levels
    strata_fits <- a$strata$fits
    stat <- 2 * (sum(vapply(strata_fits, `[[`, 0, "loglik")) - a$strata$joint$loglik)
    # effects the pooled data cannot estimate are not compared either
    df <- max(length(fit$full$theta) - main$lost[["child"]] - main$lost[["maternal"]], 0) *
      (length(levels) - 1L)
    tests <- rbind(tests, data.frame(test = "strata", statistic = max(stat, 0), df = df,
                                     p.value = if (df > 0) stats::pchisq(max(stat, 0), df,
                                                                         lower.tail = FALSE)
                                               else NA_real_))
    for (i in seq_along(levels)) {
      e <- .rr_effects(strata_fits[[i]], cats, model, control$conf_level, a$strata$obs[i])$table
      e$stratum <- levels[i]
      effects <- rbind(effects, e)
    }
    names(strata_fits) <- levels
    conv["strata"] <- all(vapply(strata_fits, `[[`, TRUE, "converged")) &&
      a$strata$joint$converged
  }
  unconverged <- names(conv)[!conv]
  if (length(unconverged))
    warning(sprintf(paste("%s did not converge in 'max_iter' = %d iterations: the estimates",
                          "and tests are not at the maximum; raise 'max_iter'"),
                    .rr_unconverged_text(unconverged), control$max_iter), call. = FALSE)
  rownames(tests) <- NULL
  rownames(effects) <- NULL
  haplotypes <- .rr_haplotype_table(cats, fit$full$p[[1]], pooled_code, prep$snp_ct,
                                    prep$g$alleles)
  n_theta <- length(fit$full$theta)
  structure(list(effects = effects, tests = tests, haplotypes = haplotypes,
                 loglik = fit$full$loglik,
                 df = n_theta + length(pooled_code) - 1L,
                 nobs = sum(used), families = fam[, setdiff(names(fam), "row")],
                 coefficients = main$coefficients, vcov = main$vcov,
                 theta = fit$full$theta, vcov_theta = fit$full$vcov, strata_fits = strata_fits,
                 converged = fit$full$converged, unconverged = unconverged,
                 settings = list(min_freq = min_freq, response = response, maternal = maternal,
                                 poo = poo, reference = reference, ref = model$ref,
                                 conf_level = control$conf_level,
                                 interval = "Wald"),
                 x_linked = !is.null(prep$x), x = .rr_x_summary(prep$x, fam, comb.sex),
                 snps = prep$g$snps, alleles = prep$g$alleles, call = call),
            class = "trio_rr")
}

# The whole autosomal analysis in one native call on the families used:
# the model without effects above min_freq (the triads whose every phase
# resolution carries a haplotype below it left out, as haplin()'s threshold
# leaves them out), the categories and the reference, the model with its
# information and the reduced models of its tests, and with strata each
# stratum's fit and the joint fit (on `threads` threads).  R builds the
# tables from the numbers it returns.
.rr_analysis <- function(prep, fam, min_freq, reference, response, maternal, poo, comb_sex,
                         control) {
  used <- fam$used
  st <- .rr_subset_states(prep$states, which(used))
  mult <- response == "mult"
  strata <- NULL
  if (!is.null(prep$strata_levels))
    strata <- structure(match(fam$stratum[used], prep$strata_levels),
                        levels = length(prep$strata_levels))
  r <- .Call(C_kv_trio_rr_fit_analysis, st[c("fam_start", "mt", "mu", "ft", "fu")], st$code,
             prep$snp_ct, min_freq,
             .rr_reference_match(reference, st$code, prep$snp_ct, prep$g$alleles),
             c(maternal, poo, mult), strata, c(control$tol, control$max_iter, control$threads))
  null_all <- r$null
  rare <- !is.null(null_all$keep)
  code <- st$code
  if (rare) {
    fam <- .rr_lose_families(fam, which(used)[null_all$lost])
    code <- code[null_all$keep]
  }
  cats <- .rr_categories_value(r$categories, code, null_all$p, prep$snp_ct,
                               if (!rare) min_freq else 0, prep$g$alleles, reference)
  if (!r$fitted) .stop_input("no case-parent triad can be used")
  model <- list(response = response, maternal = maternal, poo = poo, ref = cats$ref,
                comb_sex = NULL)
  # the flags of each model's fit: response, child and maternal terms
  flags <- list(model = c(mult, TRUE, maternal), child = c(mult, FALSE, TRUE),
                maternal = c(mult, TRUE, FALSE), mult_vs_free = c(!mult, TRUE, maternal))
  value <- function(f, des, hessian, role) {
    .rr_fit_value(f, des, .rr_named_terms(des, cats), hessian, flags[[role]][1],
                  flags[[role]][2], flags[[role]][3])
  }
  fits <- lapply(r$models, function(m) value(m$fit, .rr_design_value(m$terms), m$role == "model",
                                             m$role))
  names(fits) <- vapply(r$models, `[[`, "", "role")
  full <- fits$model
  out <- list(fam = fam, code = code, cats = cats, model = model,
              fit = .rr_test_table(full, fits[-1L], null_all, model,
                                   sum(full$terms$side == "c"), sum(full$terms$side == "m")))
  if (!is.null(r$strata))
    out$strata <- list(fits = lapply(r$strata$fits, value, des = full$design, hessian = TRUE,
                                     role = "model"),
                       joint = value(r$strata$joint, full$design, FALSE, "model"),
                       obs = r$strata$obs)
  out
}

# Families `lost` (rows of `fam`) left out: every phase resolution of
# theirs carries a haplotype below min_freq.
.rr_lose_families <- function(fam, lost) {
  if (!length(lost)) return(fam)
  fam$reason[lost] <- "every phase resolution carries a haplotype below 'min_freq'"
  fam$used[lost] <- FALSE
  if (!any(fam$used)) .stop_input("no case-parent triad is left once the haplotypes below",
                                  " 'min_freq' are taken out; lower 'min_freq'")
  fam
}

# The X-linked analysis: the same steps, with the fits of the X engine.
.rr_x_route <- function(prep, fam, min_freq, reference, response, maternal, poo, comb_sex,
                        control) {
  used <- fam$used
  pooled_states <- .rr_subset_states(prep$states, which(used))
  null_all <- .rr_null_em_above(pooled_states, min_freq, control)
  rare <- !is.null(null_all$states)
  if (rare) {
    fam <- .rr_lose_families(fam, which(used)[null_all$lost])
    used <- fam$used
    son <- pooled_states$son
    pooled_states <- c(list(code = pooled_states$code[null_all$keep]), null_all$states)
    if (!is.null(son)) pooled_states$son <- son[!null_all$lost]
  }
  cats <- .rr_categories(pooled_states, null_all$p, prep$snp_ct,
                         if (!rare) min_freq else 0, prep$g$alleles, reference)
  model <- list(response = response, maternal = maternal, poo = poo, ref = cats$ref,
                comb_sex = comb_sex)
  fit <- .rr_x_fit_models(pooled_states, null_all, cats, model, control)
  out <- list(fam = fam, code = pooled_states$code, cats = cats, model = model, fit = fit)
  if (!is.null(prep$strata_levels)) {
    # the families of pooled_states are those used, in order
    stratum_used <- fam$stratum[used]
    blocks <- lapply(prep$strata_levels,
                     function(l) .rr_subset_states(pooled_states, which(stratum_used == l)))
    fits <- lapply(blocks, function(b) {
      .rr_fit(list(b), list(.rr_null_em(b, control)$p), cats, model, control, hessian = TRUE,
              design = fit$full$design)
    })
    joint <- .rr_fit(blocks, lapply(fits, function(f) f$p[[1]]), cats, model, control,
                     start_theta = fit$full$theta, design = fit$full$design)
    out$strata <- list(fits = fits, joint = joint,
                       obs = vapply(blocks, function(b) sum(diff(b$fam_start) > 0), 0L))
  }
  out
}

.rr_control <- function(...) {
  dots <- list(...)
  known <- c("conf_level", "tol", "max_iter")
  if (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots)))))
    .stop_input("trio_rr(): settings in '...' must be named (", paste(known, collapse = ", "),
                ")")
  unknown <- setdiff(names(dots), known)
  if (length(unknown))
    .stop_input(sprintf("trio_rr(): unknown argument '%s'; '...' takes %s", unknown[1],
                        paste(known, collapse = ", ")))
  out <- list(conf_level = 0.95, tol = 1e-10, max_iter = 2000L)
  if (!is.null(dots$conf_level)) {
    out$conf_level <- .check_fraction(dots$conf_level, "conf_level")
    if (out$conf_level <= 0 || out$conf_level >= 1)
      .stop_input("'conf_level' must lie strictly between 0 and 1")
  }
  if (!is.null(dots$tol)) out$tol <- .check_positive(dots$tol, "tol")
  if (!is.null(dots$max_iter)) out$max_iter <- .check_count(dots$max_iter, "max_iter", min = 1L)
  out
}

# ---- triads ---------------------------------------------------------------------

# The cases of `ped` with their parents' rows, the reason each one left out
# has, the genotype codes and the listed states of every case.
.rr_prepare <- function(ped, geno, strata, maternal, chrx = "auto", comb_sex = "double") {
  p <- .check_ped(ped)
  n <- length(p$iid)
  if (is.null(geno)) {
    g <- .ped_genotypes(ped, 31L,
                        data_columns = if (is.character(strata) && length(strata) == 1L) strata)
  } else {
    g <- .match_genotypes_to_ped(if (identical(chrx, "auto"))
      as_genotypes(geno, max_snps = 31L, arg = "geno") else
        as_genotypes(geno, max_snps = 31L, arg = "geno", chrx = chrx), p)
  }
  if (nrow(g$code) != n)
    .stop_input(sprintf("'geno' has %d rows but 'ped' has %d", nrow(g$code), n))
  links <- .link_parents(p)
  fi <- links$father_row
  mi <- links$mother_row
  is_child <- !is.na(p$father) | !is.na(p$mother)
  fids <- links$families
  fid_no <- links$family_no
  has_child <- logical(length(fids))
  has_child[fid_no[is_child]] <- TRUE
  without_child <- fids[!has_child]
  if (length(without_child) == 1)
    warning(sprintf(paste("family '%s' has no child (nobody in it names a father or mother)",
                          "and is left out"), without_child), call. = FALSE)
  if (length(without_child) > 1)
    warning(sprintf(paste("%d families have no child (nobody in them names a father or",
                          "mother) and are left out: %s"), length(without_child),
                    .rr_first_names(without_child)), call. = FALSE)
  cases <- which(is_child & p$affected == 2L)
  if (!length(cases))
    .stop_input("'ped' has no case: no child has 'affected' 2")
  # A parent named but not in 'ped' is summed out as a missing parent; when
  # no named parent of any case is found, the identifiers probably do not
  # match (numbers against text, say) and the analysis would silently use
  # the children alone.
  named <- c(cases[!is.na(p$father[cases])], cases[!is.na(p$mother[cases])])
  found <- c(!is.na(fi[cases[!is.na(p$father[cases])]]), !is.na(mi[cases[!is.na(p$mother[cases])]]))
  if (length(named) && !any(found))
    warning(sprintf(paste("no parent named in 'ped' columns 'father' and 'mother' is a person",
                          "('iid') of the same family (first: '%s' of family '%s'); every",
                          "parent is summed out as missing: check that the identifiers agree"),
                    if (!is.na(p$father[named[1]])) p$father[named[1]] else p$mother[named[1]],
                    p$fid[named[1]]), call. = FALSE)
  else if (any(!found)) {
    lost <- unique(named[!found])
    message(sprintf(paste("%d %s a parent who is not in 'ped', summed out as missing",
                          "(first: '%s' of family '%s')"), length(lost),
                    if (length(lost) == 1) "case names" else "cases name", p$iid[lost[1]],
                    p$fid[lost[1]]))
  }
  stratum <- NULL
  strata_levels <- NULL
  if (!is.null(strata)) {
    if (is.character(strata) && length(strata) == 1L && n != 1L) {
      if (!strata %in% names(ped))
        .stop_input(sprintf("'strata' names column '%s', which is not in 'ped'", strata))
      strata <- ped[[strata]]
    }
    if (length(strata) != n || !is.atomic(strata))
      .stop_input(sprintf("'strata' must name a column of 'ped' or hold one value per row (%d)",
                          n))
    stratum <- as.character(strata)[cases]
  }
  x <- .rr_x_setup(p, g, cases, fi, mi, chrx)
  code <- if (is.null(x)) g$code else x$code
  called <- rowSums(code > 0L) > 0L
  present <- function(r) !is.na(r) & called[r]
  father_ok <- present(fi[cases])
  mother_ok <- present(mi[cases])
  # a couple is (family, father, mother) as numbers: each pair of numbers
  # renumbered before the next joins, so that no key passes 2^53
  parent_no <- match(c(p$father[cases], p$mother[cases]),
                     unique(c(p$father[cases], p$mother[cases])))
  base <- length(parent_no) + 1
  with_father <- fid_no[cases] * base + parent_no[seq_along(cases)]
  couple <- match(with_father, unique(with_father)) * base +
    parent_no[length(cases) + seq_along(cases)]
  reason <- rep(NA_character_, length(cases))
  reason[duplicated(couple)] <- "affected sibling (one case per couple)"
  child_calls <- called[cases]
  reason[is.na(reason) & !child_calls] <- "case has no genotype calls"
  if (!is.null(stratum)) reason[is.na(reason) & is.na(stratum)] <- "stratum missing"
  if (!is.null(x) && comb_sex %in% c("females", "males"))
    reason[is.na(reason) & x$son == (comb_sex == "females")] <-
      sprintf("%s (comb.sex = \"%s\")", if (comb_sex == "females") "son" else "daughter",
              comb_sex)
  no_id <- function(v) replace(v, is.na(v), "0")
  families <- .rr_frame(fid = p$fid[cases], child = p$iid[cases],
                        father = no_id(p$father[cases]), mother = no_id(p$mother[cases]),
                        father_genotyped = father_ok, mother_genotyped = mother_ok,
                        used = FALSE, reason = reason, row = cases)
  if (!is.null(stratum)) families$stratum <- stratum
  # States are listed for the cases still in, one (possibly empty) block
  # per case.
  listed <- which(is.na(reason))
  zero <- matrix(0L, length(listed), ncol(code))
  parent_codes <- function(r, ok) {
    m <- zero
    m[ok, ] <- code[r[ok], , drop = FALSE]
    m
  }
  raw <- if (is.null(x))
      .Call(C_kv_trio_rr_states, unname(code[cases[listed], , drop = FALSE]),
               parent_codes(mi[cases[listed]], mother_ok[listed]),
               parent_codes(fi[cases[listed]], father_ok[listed]), mother_ok[listed],
               father_ok[listed])
  else
    .rr_x_list_states(unname(code[cases[listed], , drop = FALSE]),
                      parent_codes(mi[cases[listed]], mother_ok[listed]),
                      parent_codes(fi[cases[listed]], father_ok[listed]), mother_ok[listed],
                      father_ok[listed], x$son[listed])
  n_states <- integer(length(cases))
  n_states[listed] <- diff(raw$fam_start)
  states <- list(code = raw$code, fam_start = c(0L, cumsum(n_states)), mt = raw$mt, mu = raw$mu,
                 ft = raw$ft, fu = raw$fu)
  if (!is.null(x)) states$son <- x$son
  at_limit <- listed[raw$left_out]
  if (length(at_limit)) {
    why <- c(sprintf("a member's genotype allows more than %.0f phase resolutions",
                     raw$person_pair_limit),
             sprintf("more than %.0f phase configurations", raw$family_state_limit),
             sprintf("the phase configurations of all families would pass %.0f",
                     raw$call_state_limit))[raw$left_reason]
    families$reason[at_limit] <- paste(why, "(many heterozygous or missing calls)")
    rows <- vapply(at_limit, function(k) {
      r <- c(fi[cases[k]], mi[cases[k]], cases[k])
      paste(r[!is.na(r)], collapse = ", ")
    }, "")
    if (length(at_limit) == 1)
      warning(sprintf("family '%s' (rows %s) is left out: %s", families$fid[at_limit], rows,
                      families$reason[at_limit]), call. = FALSE)
    else
      warning(sprintf("%d families are left out (first: family '%s', rows %s): %s",
                      length(at_limit), families$fid[at_limit[1]], rows[1],
                      families$reason[at_limit[1]]), call. = FALSE)
  }
  bad <- which(is.na(families$reason) & n_states == 0L)
  if (length(bad)) {
    families$reason[bad] <- "genotypes not consistent with Mendelian inheritance"
    warning(sprintf(paste("%d %s genotypes not consistent with Mendelian inheritance and",
                          "%s left out (first: family '%s', child '%s')"), length(bad),
                    if (length(bad) == 1) "triad has" else "triads have",
                    if (length(bad) == 1) "is" else "are", families$fid[bad[1]],
                    families$child[bad[1]]), call. = FALSE)
  }
  if (!is.null(stratum)) {
    ok <- is.na(families$reason)
    counts <- table(families$stratum[ok])
    small <- names(counts)[counts < 10]
    if (length(small)) {
      warning(sprintf("stratum %s %s fewer than 10 triads and %s left out",
                      paste(sprintf("'%s'", small), collapse = ", "),
                      if (length(small) == 1) "has" else "have",
                      if (length(small) == 1) "is" else "are"), call. = FALSE)
      families$reason[ok & families$stratum %in% small] <- "stratum with fewer than 10 triads"
    }
    strata_levels <- sort(setdiff(names(counts), small))
    if (length(strata_levels) < 2L)
      .stop_input(sprintf("'strata' leaves %d stratum with at least 10 triads; at least 2 are needed",
                          length(strata_levels)))
  }
  families$used <- is.na(families$reason)
  if (!any(families$used)) .stop_input("no case-parent triad can be used")
  if (maternal && !any(families$used & families$mother_genotyped))
    .stop_input("'maternal = TRUE' needs genotyped mothers, and no triad used has one")
  list(p = p, g = g, families = families, states = states, snp_ct = ncol(code),
       strata_levels = strata_levels, x = x)
}

# "the fit of the model and of the 'child' test" from the fits' names.
.rr_unconverged_text <- function(names) {
  what <- ifelse(names == "model", "the model", sprintf("the '%s' test", names))
  sprintf("the fit of %s", paste(what, collapse = " and of "))
}

# "'a', 'b', 'c' and 7 more": the first identifiers of a list.
.rr_first_names <- function(x, k = 5L) {
  shown <- paste(sprintf("'%s'", utils::head(x, k)), collapse = ", ")
  if (length(x) > k) sprintf("%s and %d more", shown, length(x) - k) else shown
}

# The states of families `keep` (indices of the listing), haplotype indices
# unchanged.
.rr_subset_states <- function(st, keep) {
  lo <- st$fam_start[keep]
  hi <- st$fam_start[keep + 1L]
  idx <- sequence(hi - lo, from = lo + 1L)
  out <- list(code = st$code, fam_start = c(0L, cumsum(as.integer(hi - lo))),
              mt = st$mt[idx], mu = st$mu[idx], ft = st$ft[idx], fu = st$fu[idx])
  if (!is.null(st$son)) out$son <- st$son[keep]
  out
}

.rr_null_em <- function(st, control) {
  .Call(C_kv_trio_rr_null_em, st$fam_start, st$mt, st$mu, st$ft, st$fu,
        length(st$code), control$tol, as.integer(max(control$max_iter, 5000L)))
}

# The model without effects among the haplotypes at or above min_freq, in
# one native call: EM on every haplotype and, when some but not all fall
# below min_freq, `keep` (per haplotype), `lost` (the families left
# without a state) and `states`, the states of the other families without
# the haplotypes below min_freq (renumbered over those kept), with p and
# loglik of EM on them.
.rr_null_em_above <- function(st, min_freq, control) {
  .Call(C_kv_trio_rr_null_em_above, st$fam_start, st$mt, st$mu, st$ft, st$fu,
                 length(st$code), min_freq, control$tol,
                 as.integer(max(control$max_iter, 5000L)))
}

# Categories of relative risk from the frequencies p of the model without
# effects (the rule is the engine's, shared with the whole fit): the
# haplotypes at or above min_freq, most frequent first, and the pool of the
# others, which is a category of its own when its frequency reaches
# min_freq and otherwise shares the reference's (the base's) category.
# `base` is the category that fixes the scale of the fit: the reference
# haplotype, or the most frequent one.
.rr_categories <- function(st, p, snp_ct, min_freq, alleles, reference) {
  r <- .Call(C_kv_trio_rr_categories, as.double(p), st$code, snp_ct, min_freq,
             .rr_reference_match(reference, st$code, snp_ct, alleles))
  .rr_categories_value(r, st$code, p, snp_ct, min_freq, alleles, reference)
}

.rr_reference_kinds <- c("reciprocal", "geometric", "population", "ref.cat")

# The haplotypes (from 0) that a named reference matches, in the 1/2 code
# or in allele labels (as .haplotype_labels() writes them, with or without
# the dashes); NULL for a reference that is a kind.  The reference is read
# SNP by SNP into the codes it can spell, so the cost does not grow with
# the thousands of haplotypes that a call can list.
.rr_reference_match <- function(reference, code, snp_ct, alleles) {
  if (reference %in% .rr_reference_kinds) return(NULL)
  hit <- .rr_spells(reference, rep(list(c("1", "2")), snp_ct), "", code)
  if (nrow(alleles) == snp_ct) {
    a1 <- ifelse(is.na(alleles$allele1), "?", alleles$allele1)
    a2 <- ifelse(is.na(alleles$allele2), "?", alleles$allele2)
    labels <- Map(c, a1, a2)
    hit <- hit | .rr_spells(reference, labels, "-", code)
    # the label without its dashes (those inside allele names too)
    if (!grepl("-", reference, fixed = TRUE))
      hit <- hit | .rr_spells(reference, lapply(labels, gsub, pattern = "-", replacement = "",
                                                fixed = TRUE), "", code)
  }
  as.integer(which(hit) - 1L)
}

# Which of the haplotype codes `code` spell `x` when their tokens
# (tokens[[s]][1] for allele 1 at SNP s, [2] for allele 2) are joined by
# `sep`.  The reading keeps every way to spell a prefix of x: its end, the
# alleles it fixes, and the SNPs where both alleles read alike (free).
.rr_spells <- function(x, tokens, sep, code) {
  n <- nchar(x)
  pos <- 1L
  fixed <- 0L
  free <- 0L
  for (s in seq_along(tokens)) {
    bit <- bitwShiftL(1L, s - 1L)
    lead <- if (s > 1L) sep else ""
    pieces <- paste0(lead, tokens[[s]])
    if (pieces[1] == pieces[2]) {
      ok <- substr(rep(x, length(pos)), pos, pos + nchar(pieces[1]) - 1L) == pieces[1]
      pos <- pos[ok] + nchar(pieces[1])
      fixed <- fixed[ok]
      free <- bitwOr(free[ok], bit)
    } else {
      ok1 <- substr(rep(x, length(pos)), pos, pos + nchar(pieces[1]) - 1L) == pieces[1]
      ok2 <- substr(rep(x, length(pos)), pos, pos + nchar(pieces[2]) - 1L) == pieces[2]
      pos <- c(pos[ok1] + nchar(pieces[1]), pos[ok2] + nchar(pieces[2]))
      fixed <- c(fixed[ok1], bitwOr(fixed[ok2], bit))
      free <- c(free[ok1], free[ok2])
    }
    keep <- pos <= n + 1L
    if (length(pos) > 1L) keep <- keep & !duplicated(paste(pos, fixed, free))
    pos <- pos[keep]
    fixed <- fixed[keep]
    free <- free[keep]
    if (!length(pos)) return(logical(length(code)))
  }
  hit <- logical(length(code))
  for (k in which(pos == n + 1L))
    hit <- hit | bitwAnd(code, bitwNot(free[k])) == fixed[k]
  hit
}

# The categories as the R side reads them, from the engine's choice `r`:
# labels, allele labels, the pool, and the reference's kind and base.
.rr_categories_value <- function(r, code, p, snp_ct, min_freq, alleles, reference) {
  hap <- .rr_code_strings(code, snp_ct)
  common <- r$common + 1L
  if (r$none_common)
    warning(sprintf(paste("no haplotype reaches 'min_freq' = %g (the most frequent, %s, has",
                          "frequency %.3g): no relative risk can be estimated; lower",
                          "'min_freq'"), min_freq, hap[common[1]], p[common[1]]), call. = FALSE)
  labels <- hap[common]
  hap_alleles <- .haplotype_labels(labels, alleles)
  if (r$reference_missing)
    .stop_input(sprintf(paste("'reference' haplotype '%s' is not among the fitted haplotypes",
                              "(%s); give one of them in the 1/2 code or in allele labels,",
                              "\"reciprocal\", \"population\", \"ref.cat\" or \"geometric\""), reference,
                        paste(labels, collapse = ", ")))
  kind <- if (reference %in% .rr_reference_kinds && reference != "ref.cat") reference else
    "haplotype"
  if (r$pool_own) {
    labels <- c(labels, "other")
    hap_alleles <- c(hap_alleles, "other")
  }
  list(hap = hap, hap_cat = r$hap_cat, K = length(labels), labels = labels,
       alleles = hap_alleles, pooled = !seq_along(p) %in% common, pool_own = r$pool_own,
       ref = list(kind = kind, base = r$base), snp_ct = snp_ct)
}

# The 1/2 allele strings of haplotype codes (bit i the allele at SNP i).
.rr_code_strings <- function(code, snp_ct) {
  if (!length(code)) return(character())
  digit <- c("1", "2")
  bits <- lapply(seq_len(snp_ct) - 1L, function(s)
    digit[(bitwAnd(code, bitwShiftL(1L, s)) != 0L) + 1L])
  do.call(paste0, bits)
}

# ---- the model ------------------------------------------------------------------

# The log relative risks as linear maps of the free parameters: Xc (the
# child's maternal x paternal categories) and Xm (the mother's), both over
# the K x K cells column-major, and one row of `terms` per parameter naming
# its effect, category and side ("c" or "m").  The rule (which terms a
# model has, and the base's) is the engine's, shared with the whole fit.
.rr_design <- function(K, base, child, maternal, poo, mult) {
  .rr_design_value(.Call(C_kv_trio_rr_design, as.integer(K), as.integer(base),
                         c(child, maternal, poo, mult)))
}

.rr_effect_names <- c("child_single", "child_maternal_origin", "child_paternal_origin",
                      "child_double", "maternal_single", "maternal_double")

.rr_design_value <- function(d) {
  list(Xc = d$xc, Xm = d$xm,
       terms = .rr_frame(effect = .rr_effect_names[d$effect + 1L], category = d$category,
                         side = c("c", "m")[d$mother + 1L]))
}

# A data frame of equal-length (or length-one) columns, without the checks
# and name repairs of data.frame(): for the tables the fit assembles itself.
.rr_frame <- function(...) {
  cols <- list(...)
  n <- max(lengths(cols), 0L)
  cols <- lapply(cols, function(v) if (length(v) == n) v else rep_len(v, n))
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# Maximum likelihood over the frequencies of each block (a set of triads
# with frequencies of their own) and the effects shared by the blocks, in
# one native call: Newton steps on the analytic second derivatives over the
# category frequencies and the effects, then quasi-Newton steps over every
# haplotype frequency, and with `hessian` the covariance of the effects
# from the observed information in the effects and the category
# frequencies (1 analytic; 2 from differences of the gradient, with
# quasi-Newton steps in the first stage too: a plain reading for checks).
# `start_theta`, named by term, seeds the effects it names; a two-copy
# term it lacks starts at the sum of its one-copy terms.
.rr_fit <- function(blocks, p_start, cats, model, control, child = TRUE,
                    maternal = model$maternal, mult = model$response == "mult",
                    start_theta = NULL, hessian = FALSE, design = NULL) {
  if (!is.null(blocks[[1]]$son))
    return(.rr_x_fit(blocks, p_start, cats, model, control, child, maternal, mult,
                     start_theta, hessian))
  K <- cats$K
  des <- if (is.null(design)) .rr_design(K, model$ref$base, child, maternal, model$poo, mult) else
    design
  terms <- des$terms
  terms$name <- if (nrow(terms)) paste(terms$effect, cats$labels[terms$category], sep = ":") else
    character()
  theta0 <- .rr_start_theta(terms, start_theta, cats$labels)
  r <- .Call(C_kv_trio_rr_fit, blocks, cats$hap_cat, p_start, des$Xc, des$Xm,
                as.double(theta0), c(control$tol, control$max_iter, control$threads,
                                     as.double(hessian)))
  .rr_fit_value(r, des, terms, hessian, mult, child, maternal)
}

.rr_fit_value <- function(r, des, terms, hessian, mult, child, maternal) {
  vc <- if (hessian && nrow(terms)) r$vcov
  list(loglik = r$loglik, theta = stats::setNames(r$theta, terms$name), p = r$p,
       vcov = vc, terms = terms, converged = r$converged, mult = mult, child = child,
       maternal = maternal, evaluations = r$evaluations, design = des)
}

# The terms of a design named "effect:category label".
.rr_named_terms <- function(des, cats) {
  terms <- des$terms
  terms$name <- if (nrow(terms)) paste(terms$effect, cats$labels[terms$category], sep = ":") else
    character()
  terms
}

# The part of a design that acts on one side ("c" the child, "m" the
# mother): the design of the model without the other side's effects.
.rr_design_side <- function(des, side) {
  keep <- des$terms$side == side
  list(Xc = if (side == "c") des$Xc else des$Xc[, 0L, drop = FALSE],
       Xm = if (side == "m") des$Xm else des$Xm[, 0L, drop = FALSE],
       terms = des$terms[keep, , drop = FALSE])
}

# Starting effects: those `start` names, two-copy terms it lacks from its
# one-copy terms, the rest 0.
.rr_start_theta <- function(terms, start, labels) {
  theta <- stats::setNames(numeric(nrow(terms)), terms$name)
  if (is.null(start) || !length(theta)) return(theta)
  theta[] <- .rr_start_map(terms, names(start), labels) %*% as.numeric(start)
  theta
}

# The rule of .rr_start_theta() as the matrix that maps effects named
# `from` to the starts of `terms`: 1 where a term is named in `from`, and a
# two-copy term that is not takes its one-copy terms (the single-dose one
# twice; with the parent of origin the maternal and the paternal one).
.rr_start_map <- function(terms, from, labels) {
  A <- matrix(0, nrow(terms), length(from))
  if (!length(A)) return(A)
  hit <- match(terms$name, from)
  named <- which(!is.na(hit))
  A[cbind(named, hit[named])] <- 1
  origin <- any(grepl("origin", from, fixed = TRUE))
  for (i in which(is.na(hit) & endsWith(terms$effect, "_double"))) {
    lab <- labels[terms$category[i]]
    side <- sub("_double$", "", terms$effect[i])
    parts <- if (side == "child" && origin)
      paste0(c("child_maternal_origin:", "child_paternal_origin:"), lab)
    else rep(paste0(side, "_single:", lab), 2)
    for (j in match(parts, from)) if (!is.na(j)) A[i, j] <- A[i, j] + 1
  }
  A
}

# The model's tests from its fit and the fits of its reduced models (`fits`:
# child, maternal and mult_vs_free, NULL where a model has none): likelihood
# ratios, with the convergence of every fit they use.
.rr_test_table <- function(full, fits, null_fit, model, n_child, n_mat) {
  rows <- list()
  converged <- c(model = full$converged)
  lrt <- function(test, ll1, ll0, df) {
    stat <- max(2 * (ll1 - ll0), 0)
    list(test = test, statistic = stat, df = df,
         p.value = if (df > 0) stats::pchisq(stat, df, lower.tail = FALSE) else NA_real_)
  }
  if (n_child) {
    if (!model$maternal) {
      ll0 <- null_fit$loglik
      converged["child"] <- null_fit$converged
    } else {
      ll0 <- fits$child$loglik
      converged["child"] <- fits$child$converged
    }
    rows$child <- lrt("child", full$loglik, ll0, n_child)
  }
  if (model$maternal && n_mat) {
    rows$maternal <- lrt("maternal", full$loglik, fits$maternal$loglik, n_mat)
    converged["maternal"] <- fits$maternal$converged
  }
  other <- fits$mult_vs_free
  free_fit <- if (full$mult) other else full
  mult_fit <- if (full$mult) full else other
  df <- length(free_fit$theta) - length(mult_fit$theta)
  if (df > 0) {
    rows$mult_vs_free <- lrt("mult_vs_free", free_fit$loglik, mult_fit$loglik, df)
    converged["mult_vs_free"] <- other$converged
  }
  column <- function(name, empty) {
    if (length(rows)) unlist(lapply(rows, `[[`, name), use.names = FALSE) else empty
  }
  tests <- .rr_frame(test = column("test", character()), statistic = column("statistic", numeric()),
                     df = column("df", integer()), p.value = column("p.value", numeric()))
  list(full = full, tests = tests, converged = converged)
}

# Below this many expected carriers of a double dose (children or mothers
# with two copies, triads used x frequency^2 under the fitted frequencies)
# a two-copy relative risk is not estimated.
.rr_min_double_carriers <- 5
# A log relative risk beyond this, or with a larger standard error, sits at
# the boundary: the data do not bound it.
.rr_boundary_log_rr <- log(1e4)
.rr_boundary_se <- 5
.rr_reason_reference <- "reference (fixed at 1)"

# The effects table of a fit: every effect of the model (two copies also
# under the multiplicative model) for every category, on the scale the
# reference sets: the one-copy log relative risks (of each parent's side
# with the parent of origin) are shifted by c so that the reference's is 0,
# their mean is 0 ("reciprocal") or their frequency-weighted mean is 0
# ("population"); two copies move by 2c (cm + cf).  Returns the table and,
# for the rows that are estimated or not estimable (not those the
# reference fixes), the log relative risks and their covariance, named
# "effect:haplotype".  `n_obs` is the number of triads of the fit.
.rr_effects <- function(fit, cats, model, conf_level, n_obs) {
  K <- cats$K
  terms <- fit$terms
  theta <- fit$theta
  n_theta <- length(theta)
  V <- fit$vcov
  if (is.null(V)) V <- matrix(NA_real_, n_theta, n_theta)
  # log relative risk of `effect` per category as rows of a map of theta
  raw <- function(effect) {
    A <- matrix(0, K, n_theta)
    k <- which(terms$effect == effect)
    A[cbind(terms$category[k], k)] <- 1
    A
  }
  P <- vapply(seq_len(K), function(k) sum(fit$p[[1]][cats$hap_cat == k - 1L]), 0)
  P <- P / sum(P)
  # The shift of one side's one-copy log relative risks A theta, as a map
  # of theta with an offset: linear for a haplotype and "geometric"; for
  # "population" it is -log(sum(P * exp(A theta))), linearised at the
  # estimate for the standard errors (the delta method).
  shift <- function(A) {
    off <- 0
    row <- switch(model$ref$kind,
                  haplotype = A[model$ref$base, ],
                  geometric = colMeans(A),
                  population = {
                    a <- as.vector(A %*% theta)
                    w <- P * exp(a - max(a))
                    w <- w / sum(w)
                    row <- colSums(A * w)
                    off <- -log(sum(P * exp(a))) + sum(row * theta)
                    row
                  })
    structure(-matrix(row, K, n_theta, byrow = TRUE), offset = off)
  }
  off_of <- function(M) attr(M, "offset")
  # haplin()'s reciprocal reference, each haplotype i against the others:
  # with one-copy risks R = exp(A theta), two-copy risks R2 = exp(A2
  # theta) and the category frequencies P, one copy of i has the risk
  # R[i] * sum_{j != i} P[j] R[j] / sum_{j != i} P[j] (the mean over its
  # partners), and the reference is the mean risk of the heterozygous
  # genotypes without i, sum_{k != l, both != i} P[k] P[l] R[k] R[l] over
  # the same sum of P[k] P[l]; two copies of i are R2[i] over the same
  # reference.  With two categories no such genotype exists and each
  # haplotype is measured against the other: R[i] / R[j], R2[i] / R[j]^2.
  # Nonlinear in theta: linearised at the estimate (the delta method),
  # one row per haplotype.  Returns the maps and offsets of both rows.
  reciprocal <- function(A, A2) {
    if (K < 2L) return(list(single = 0 * A, single_offset = 0, double = 0 * A, double_offset = 0))
    b <- as.vector(A %*% theta)
    top <- max(b)
    e <- P * exp(b - top)
    single <- matrix(0, K, n_theta)
    double <- matrix(0, K, n_theta)
    f1 <- numeric(K)
    f2 <- numeric(K)
    for (i in seq_len(K)) {
      o <- setdiff(seq_len(K), i)
      grad_ref <- numeric(K)  # of the log reference in b
      if (K == 2L) {
        # one copy R[i] R[j] / R[j]^2; two copies R2[i] / R[j]^2
        mean_partner <- b[o]
        grad_partner <- replace(numeric(K), o, 1)
        log_ref <- 2 * b[o]
        grad_ref[o] <- 2
      } else {
        S1 <- sum(e[o])
        mean_partner <- log(S1) + top - log(sum(P[o]))
        grad_partner <- replace(numeric(K), o, e[o] / S1)
        Q <- S1^2 - sum(e[o]^2)
        Q0 <- sum(P[o])^2 - sum(P[o]^2)
        log_ref <- log(Q) + 2 * top - log(Q0)
        grad_ref[o] <- (2 * S1 * e[o] - 2 * e[o]^2) / Q
      }
      g1 <- replace(numeric(K), i, 1) + grad_partner - grad_ref
      f1[i] <- b[i] + mean_partner - log_ref
      single[i, ] <- as.vector(g1 %*% A)
      g2 <- -grad_ref
      double[i, ] <- as.vector(g2 %*% A) + A2[i, ]
      f2[i] <- sum(A2[i, ] * theta) - log_ref
    }
    list(single = single, single_offset = f1 - as.vector(single %*% theta),
         double = double, double_offset = f2 - as.vector(double %*% theta))
  }
  offsets <- list()
  maps <- list()
  # one and two copies of one person's effect, on the reference's scale
  add_doses <- function(who) {
    single <- paste0(who, "_single")
    double <- paste0(who, "_double")
    A <- raw(single)
    B <- if (fit$mult) 2 * A else raw(double)
    if (model$ref$kind == "reciprocal") {
      r <- reciprocal(A, B)
      maps[[single]] <<- r$single
      maps[[double]] <<- r$double
      offsets[[single]] <<- r$single_offset
      offsets[[double]] <<- r$double_offset
    } else {
      c1 <- shift(A)
      maps[[single]] <<- A + c1
      maps[[double]] <<- B + 2 * c1
      offsets[[single]] <<- off_of(c1)
      offsets[[double]] <<- 2 * off_of(c1)
    }
  }
  if (fit$child && !model$poo) add_doses("child")
  if (fit$child && model$poo) {
    Am <- raw("child_maternal_origin")
    Af <- raw("child_paternal_origin")
    cm <- shift(Am)
    cf <- shift(Af)
    maps$child_maternal_origin <- Am + cm
    maps$child_paternal_origin <- Af + cf
    maps$child_double <- (if (fit$mult) Am + Af else raw("child_double")) + cm + cf
    offsets$child_maternal_origin <- off_of(cm)
    offsets$child_paternal_origin <- off_of(cf)
    offsets$child_double <- off_of(cm) + off_of(cf)
  }
  if (fit$maternal) add_doses("maternal")
  z <- stats::qnorm(1 - (1 - conf_level) / 2)
  expected_double <- n_obs * P^2
  L <- do.call(rbind, maps)
  if (is.null(L)) L <- matrix(0, 0, n_theta)
  effect <- rep(names(maps), each = K)
  est <- as.vector(L %*% theta) +
    unlist(lapply(offsets[names(maps)], function(o) rep_len(o, K)), use.names = FALSE)
  se <- sqrt(pmax(rowSums((L %*% V) * L), 0))
  reason <- rep(NA_character_, length(est))
  double <- grepl("_double$", effect)
  # A free two-copy term with few expected carriers; under the
  # multiplicative model it is the square of the one-copy risk and stays.
  sparse <- double & !fit$mult & rep(expected_double, length(maps)) < .rr_min_double_carriers
  reason[sparse] <- sprintf("fewer than %d expected double-dose carriers (%.2g)",
                            .rr_min_double_carriers, rep(expected_double, length(maps))[sparse])
  boundary <- is.na(reason) & (!is.finite(est) | abs(est) > .rr_boundary_log_rr |
                                 (!is.na(se) & se > .rr_boundary_se))
  reason[boundary] <- "estimate at the boundary: the data do not bound it"
  fixed <- rowSums(abs(L)) == 0
  reason[fixed] <- .rr_reason_reference
  out <- !is.na(reason) & !fixed
  est[out] <- NA_real_
  se[fixed | out] <- NA_real_
  table <- .rr_frame(effect = effect, haplotype = rep(cats$labels, length(maps)),
                     alleles = rep(cats$alleles, length(maps)), rr = exp(est),
                     conf.low = exp(est - z * se), conf.high = exp(est + z * se),
                     p.value = 2 * stats::pnorm(-abs(est / se)), reason = reason)
  keep <- !fixed
  names <- paste(table$effect, table$haplotype, sep = ":")[keep]
  Vr <- L[keep, , drop = FALSE] %*% V %*% t(L[keep, , drop = FALSE])
  Vr[out[keep], ] <- NA_real_
  Vr[, out[keep]] <- NA_real_
  dimnames(Vr) <- list(names, names)
  # What the tests' degrees of freedom lose: the rows of each side that are
  # not estimable, and for the multiplicative-against-free test the free
  # two-copy terms with few carriers, whichever model was asked for.
  side <- ifelse(startsWith(effect, "maternal"), "maternal", "child")
  few <- sum(expected_double < .rr_min_double_carriers) * (1L + fit$maternal)
  lost <- c(child = sum(out & side == "child"), maternal = sum(out & side == "maternal"),
            mult_vs_free = few)
  list(table = table, coefficients = stats::setNames(est[keep], names), vcov = Vr, lost = lost)
}

# The tests' degrees of freedom without the effects that the data cannot
# estimate (`lost`, by test).
.rr_drop_df <- function(tests, lost) {
  for (i in seq_len(nrow(tests))) {
    d <- lost[tests$test[i]]
    if (is.na(d) || !d) next
    tests$df[i] <- max(tests$df[i] - d, 0)
    tests$p.value[i] <- if (tests$df[i] > 0)
      stats::pchisq(tests$statistic[i], tests$df[i], lower.tail = FALSE) else NA_real_
  }
  tests
}

.rr_haplotype_table <- function(cats, p, code, snp_ct, alleles) {
  keep <- which(p > 1e-8)
  keep <- keep[order(-p[keep], cats$hap[keep], method = "radix")]
  category <- ifelse(cats$pooled[keep] & !cats$pool_own, "pooled with the reference",
                     cats$labels[cats$hap_cat[keep] + 1L])
  .rr_frame(haplotype = cats$hap[keep], alleles = .haplotype_labels(cats$hap[keep], alleles),
            frequency = p[keep], category = category)
}

# ---- methods ----------------------------------------------------------------------

#' @export
print.trio_rr <- function(x, digits = 3, ...) {
  s <- x$settings
  cat(sprintf("Case-parent triads: %s model%s%s, %d triads used at %d SNPs\n",
              if (s$response == "free") "free" else "multiplicative",
              if (s$maternal) ", maternal effects" else "",
              if (s$poo) ", parent of origin" else "", x$nobs, length(x$snps)))
  if (isTRUE(x$x_linked)) .rr_x_print(x$x)
  cat(sprintf("Log-likelihood %s; reference %s; %s %g%% intervals\n",
              format(x$loglik, digits = 10),
              if (s$ref$kind == "haplotype") sprintf("haplotype %s", s$reference) else s$reference,
              s$interval, 100 * s$conf_level))
  e <- .rr_pooled_rows(x$effects)
  if (nrow(e)) {
    num <- function(v) ifelse(is.na(v), "NA", vapply(v, function(z) format(z, digits = digits), ""))
    tab <- data.frame(effect = e$effect, alleles = e$alleles, rr = num(e$rr),
                      interval = ifelse(is.na(e$conf.low), "",
                                        sprintf("(%s, %s)", num(e$conf.low), num(e$conf.high))),
                      p.value = ifelse(is.na(e$p.value), "", format.pval(e$p.value, digits = 2)),
                      note = ifelse(is.na(e$reason), "", ifelse(e$reason == .rr_reason_reference,
                                                               "reference", "not estimable")))
    if (all(!nzchar(tab$note))) tab$note <- NULL
    print(tab, row.names = FALSE)
  }
  n_na <- .rr_not_estimable(x$effects)
  if (n_na)
    cat(sprintf("%d %s not estimable from these data (NA; see $effects$reason)\n", n_na,
                if (n_na == 1) "effect is" else "effects are"))
  if (nrow(x$tests)) {
    cat("Likelihood-ratio tests:\n")
    t <- x$tests
    t$statistic <- format(t$statistic, digits = 4)
    t$p.value <- format.pval(t$p.value, digits = 3)
    print(t, row.names = FALSE)
  }
  left <- sum(!x$families$used)
  if (left) cat(sprintf("%d cases left out (see $families)\n", left))
  if (length(x$unconverged))
    cat(sprintf("Not converged: %s; raise 'max_iter'\n", .rr_unconverged_text(x$unconverged)))
  invisible(x)
}

# The rows of the fit on all triads (with strata, those of stratum "all").
.rr_pooled_rows <- function(e) {
  if (!is.null(e$stratum)) e <- e[e$stratum == "all", , drop = FALSE]
  e
}

.rr_not_estimable <- function(e) {
  e <- .rr_pooled_rows(e)
  sum(!is.na(e$reason) & e$reason != .rr_reason_reference)
}

#' @export
summary.trio_rr <- function(object, ...) {
  structure(object, class = c("summary.trio_rr", class(object)))
}

#' @export
print.summary.trio_rr <- function(x, ...) {
  print.trio_rr(x, ...)
  f <- x$families[x$families$used, , drop = FALSE]
  cat("\nTriads used:\n")
  cat(sprintf("  both parents genotyped: %d; mother only: %d; father only: %d; neither: %d\n",
              sum(f$mother_genotyped & f$father_genotyped),
              sum(f$mother_genotyped & !f$father_genotyped),
              sum(!f$mother_genotyped & f$father_genotyped),
              sum(!f$mother_genotyped & !f$father_genotyped)))
  out <- x$families[!x$families$used, , drop = FALSE]
  if (nrow(out)) {
    cat("Cases left out:\n")
    r <- table(out$reason)
    for (k in names(r)) cat(sprintf("  %s: %d\n", k, r[[k]]))
  }
  if (isTRUE(x$x_linked)) .rr_x_print_summary(x$x)
  e <- .rr_pooled_rows(x$effects)
  na <- e[!is.na(e$reason) & e$reason != .rr_reason_reference, , drop = FALSE]
  if (nrow(na)) {
    cat("\nEffects not estimable (left out of the tests' degrees of freedom):\n")
    r <- table(sub(" \\(.*", "", na$reason))
    for (k in names(r)) cat(sprintf("  %s: %d\n", k, r[[k]]))
  }
  cat("\nHaplotype frequencies:\n")
  h <- utils::head(x$haplotypes, 15)
  print(data.frame(alleles = h$alleles, frequency = format(h$frequency, digits = 3),
                   category = h$category), row.names = FALSE)
  if (nrow(x$haplotypes) > 15) cat(sprintf("  ... %d more\n", nrow(x$haplotypes) - 15))
  if (!is.null(x$effects$stratum)) {
    cat("\nEffects by stratum:\n")
    e <- x$effects[x$effects$stratum != "all", , drop = FALSE]
    print(data.frame(stratum = e$stratum, effect = e$effect, alleles = e$alleles,
                     rr = format(e$rr, digits = 3),
                     conf.low = format(e$conf.low, digits = 3),
                     conf.high = format(e$conf.high, digits = 3)), row.names = FALSE)
  }
  invisible(x)
}

# coef(), vcov() and confint() are on the log scale, as glm's are: the log
# relative risks of the effects table (of the fit on all triads), named
# "effect:haplotype", without the rows the reference fixes; an effect that
# the data cannot estimate is NA.

#' @export
coef.trio_rr <- function(object, ...) object$coefficients

#' @export
vcov.trio_rr <- function(object, ...) object$vcov

#' @export
confint.trio_rr <- function(object, parm, level = object$settings$conf_level, ...) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    .stop_input("'level' must be one number strictly between 0 and 1")
  est <- object$coefficients
  se <- sqrt(pmax(diag(object$vcov), 0))
  z <- stats::qnorm(1 - (1 - level) / 2)
  out <- cbind(est - z * se, est + z * se)
  dimnames(out) <- list(names(est), sprintf("%s %%", format(100 * c((1 - level) / 2,
                                                                    1 - (1 - level) / 2))))
  if (!missing(parm)) {
    if (is.character(parm) && !all(parm %in% names(est)))
      .stop_input(sprintf("'parm' names '%s', which is not a coefficient of the fit",
                          setdiff(parm, names(est))[1]))
    if (is.numeric(parm) && any(parm < 1 | parm > length(est)))
      .stop_input(sprintf("'parm' must be coefficient numbers from 1 to %d", length(est)))
    out <- out[parm, , drop = FALSE]
  }
  out
}

#' @export
logLik.trio_rr <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @export
nobs.trio_rr <- function(object, ...) object$nobs

#' @export
as.data.frame.trio_rr <- function(x, row.names = NULL, optional = FALSE, ...) x$effects

#' Tidy a trio_rr fit
#'
#' `tidy()` gives one row per effect and haplotype in broom's columns: `term`
#' (`"effect:haplotype"`), `estimate` (the log relative risk, or the
#' relative risk with `exponentiate = TRUE`), `std.error` (of the log),
#' `statistic` (the Wald z) and `p.value`, with `conf.low` and `conf.high`
#' (Wald, on the scale of `estimate`) when `conf.int = TRUE`, and the
#' haplotype, its alleles, the `reason` of a row without estimate and, with
#' strata, the stratum beside them. Rows that the reference fixes are left
#' out, as in [coef()]. `glance()` gives one row: the log-likelihood, `AIC`,
#' `BIC`, `df`, `nobs`, the child test (`statistic`, `p.value`), whether the
#' fit converged and the number of effects that are not estimable.
#'
#' @param x a [trio_rr()] result.
#' @param conf.int include the interval columns.
#' @param conf.level the level of the intervals (by default the fit's).
#' @param exponentiate give relative risks instead of their logarithms.
#' @param ... not used.
#' @return a data frame.
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
#'                 system.file("extdata", "trios.map", package = "korvessa"))
#' fit <- trio_rr(ped, min_freq = 0.1)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE))
#'   print(generics::glance(fit))
#' }
#' @aliases glance.trio_rr
#' @exportS3Method generics::tidy
tidy.trio_rr <- function(x, conf.int = FALSE, conf.level = x$settings$conf_level,
                         exponentiate = FALSE, ...) {
  conf.int <- .check_flag(conf.int, "conf.int")
  exponentiate <- .check_flag(exponentiate, "exponentiate")
  if (!is.numeric(conf.level) || length(conf.level) != 1L || is.na(conf.level) ||
      conf.level <= 0 || conf.level >= 1)
    .stop_input("'conf.level' must be one number strictly between 0 and 1")
  e <- x$effects
  e <- e[is.na(e$reason) | e$reason != .rr_reason_reference, , drop = FALSE]
  est <- log(e$rr)
  # the standard error from the interval the fit stored (Wald, symmetric
  # on the log scale)
  z_fit <- stats::qnorm(1 - (1 - x$settings$conf_level) / 2)
  se <- (log(e$conf.high) - log(e$conf.low)) / (2 * z_fit)
  out <- data.frame(term = paste(e$effect, e$haplotype, sep = ":"), effect = e$effect,
                    haplotype = e$haplotype, alleles = e$alleles, estimate = est,
                    std.error = se, statistic = est / se, p.value = e$p.value,
                    stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm(1 - (1 - conf.level) / 2)
    out$conf.low <- est - z * se
    out$conf.high <- est + z * se
  }
  if (exponentiate) {
    out$estimate <- exp(out$estimate)
    if (conf.int) {
      out$conf.low <- exp(out$conf.low)
      out$conf.high <- exp(out$conf.high)
    }
  }
  out$reason <- e$reason
  if (!is.null(e$stratum)) out$stratum <- e$stratum
  rownames(out) <- NULL
  out
}

#' @exportS3Method generics::glance
glance.trio_rr <- function(x, ...) {
  t <- x$tests[x$tests$test == "child", , drop = FALSE]
  data.frame(logLik = x$loglik, AIC = -2 * x$loglik + 2 * x$df,
             BIC = -2 * x$loglik + log(x$nobs) * x$df, df = x$df, nobs = x$nobs,
             statistic = if (nrow(t)) t$statistic else NA_real_,
             p.value = if (nrow(t)) t$p.value else NA_real_,
             converged = !length(x$unconverged), not_estimable = .rr_not_estimable(x$effects))
}

#' @export
plot.trio_rr <- function(x, stratum = "all", ...) {
  e <- x$effects
  if (!is.null(e$stratum)) {
    if (!stratum %in% e$stratum)
      .stop_input(sprintf("'stratum' must be one of %s",
                          paste(sprintf("\"%s\"", unique(e$stratum)), collapse = ", ")))
    e <- e[e$stratum == stratum, , drop = FALSE]
  }
  if (!nrow(e)) .stop_input("the fit has no effects to plot")
  effects <- unique(e$effect)
  old <- graphics::par(mfrow = c(1, length(effects)), mar = c(4, 6, 3, 1))
  on.exit(graphics::par(old))
  # The axis spans the estimates and the intervals that are finite and
  # bounded; rows without an estimate are marked at the right edge.
  ok <- !is.na(e$rr) & is.finite(e$conf.low) & is.finite(e$conf.high) & e$conf.low > 0
  lim <- range(c(e$rr[ok], e$conf.low[ok], e$conf.high[ok], 1))
  for (eff in effects) {
    d <- e[e$effect == eff, , drop = FALSE]
    y <- rev(seq_len(nrow(d)))
    graphics::plot(NA, xlim = lim, ylim = c(0.5, nrow(d) + 0.5), log = "x", yaxt = "n",
                   xlab = "relative risk (log scale)", ylab = "", main = gsub("_", " ", eff), ...)
    graphics::axis(2, at = y, labels = d$alleles, las = 1, cex.axis = 0.8)
    graphics::abline(v = 1, lty = 2, col = "grey50")
    has <- !is.na(d$rr)
    graphics::points(d$rr[has], y[has], pch = 19)
    seg <- has & is.finite(d$conf.low) & is.finite(d$conf.high)
    if (any(seg)) graphics::segments(d$conf.low[seg], y[seg], d$conf.high[seg], y[seg])
    na <- !has
    if (any(na))
      graphics::text(lim[2], y[na], "not estimable", adj = c(1, 0.5), cex = 0.7, col = "grey40")
  }
  invisible(x)
}

# ---- simulation -----------------------------------------------------------------

# Case-parent triads drawn from the model: haplotype pool and frequencies,
# a child one-copy relative risk `rr` (two copies rr^2 unless rr2 is given)
# of haplotype 1, a maternal relative risk `rr_maternal` of the mother
# carrying haplotype 1 (per copy), rejection sampling of cases.  Each
# family misses one parent with probability `missing_parent` (father and
# mother alike), each call is missing with probability `missing_call`.
.simulate_rr_triads <- function(n_fam, n_snp = 3, rr = 1, rr2 = rr^2, rr_maternal = 1,
                                missing_parent = 0, missing_call = 0, freq = NULL,
                                founders = NULL, dyads_mother_only = FALSE, pool = 6L) {
  if (is.null(founders)) {
    pool <- min(2^n_snp, pool)
    founders <- unique(matrix(stats::rbinom(pool * n_snp * 3, 1, 0.5), ncol = n_snp))
    founders <- founders[seq_len(min(pool, nrow(founders))), , drop = FALSE]
  }
  H <- nrow(founders)
  if (is.null(freq)) freq <- c(0.3, rep(0.7 / (H - 1), H - 1))
  risk_child <- function(a, b) ifelse(a == 1 & b == 1, rr2, ifelse(a == 1 | b == 1, rr, 1))
  risk_mother <- function(a, b) rr_maternal^((a == 1) + (b == 1))
  top <- max(rr, rr2, 1) * max(rr_maternal^2, 1)
  out <- matrix(0L, 0, 4)
  while (nrow(out) < n_fam) {
    m <- 4L * (n_fam - nrow(out)) + 50L
    h <- matrix(sample.int(H, 4 * m, replace = TRUE, prob = freq), m, 4)
    # columns: mother transmitted, mother kept, father transmitted, kept
    w <- risk_child(h[, 1], h[, 3]) * risk_mother(h[, 1], h[, 2]) / top
    out <- rbind(out, h[stats::runif(m) < w, , drop = FALSE])
  }
  out <- out[seq_len(n_fam), , drop = FALSE]
  geno_of <- function(a, b) {
    x <- founders[a, , drop = FALSE] + founders[b, , drop = FALSE]
    x
  }
  child <- geno_of(out[, 1], out[, 3])
  mother <- geno_of(out[, 1], out[, 2])
  father <- geno_of(out[, 3], out[, 4])
  drop <- stats::runif(n_fam) < missing_parent
  which_parent <- if (dyads_mother_only) rep(2L, n_fam) else sample.int(2, n_fam, replace = TRUE)
  geno <- matrix(NA_real_, 3 * n_fam, n_snp)
  idx <- function(k) 3L * (seq_len(n_fam) - 1L) + k
  geno[idx(1), ] <- father
  geno[idx(2), ] <- mother
  geno[idx(3), ] <- child
  geno[idx(1)[drop & which_parent == 2L], ] <- NA
  geno[idx(2)[drop & which_parent == 1L], ] <- NA
  if (missing_call > 0) geno[matrix(stats::runif(length(geno)) < missing_call, nrow(geno))] <- NA
  colnames(geno) <- paste0("snp", seq_len(n_snp))
  fid <- rep(sprintf("f%d", seq_len(n_fam)), each = 3)
  ped <- data.frame(fid = fid, iid = rep(c("fa", "mo", "ch"), n_fam),
                    father = rep(c("0", "0", "fa"), n_fam), mother = rep(c("0", "0", "mo"), n_fam),
                    sex = rep(c(1L, 2L, 0L), n_fam), affected = rep(c(1L, 1L, 2L), n_fam),
                    stringsAsFactors = FALSE)
  risk_hap <- paste(ifelse(founders[1, ] == 1L, "2", "1"), collapse = "")
  list(ped = ped, geno = geno, risk_haplotype = risk_hap, founders = founders, freq = freq)
}
