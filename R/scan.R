# Window and subset scans: the windows, their checks, the native batch runs
# of unrelated people, the per-window trio analyses, chunking over a
# parallel cluster, and the result objects.

#' SNP windows for scans
#'
#' `sliding_windows()` gives all windows of `width` adjacent SNPs, moving by
#' `step`; `all_subsets()` every non-empty subset of `snps` with at most
#' `max_size` SNPs (in the order of [powerset_list()]); `grown_patterns()`
#' the sets grown from `start` one candidate SNP at a time, `depth` times,
#' through [grow_patterns()] (a grown set is kept unless a set kept before
#' it at the same depth lies within it), with the sets of every depth.
#'
#' @param n_snp the number of SNPs, or a vector of SNP names (the windows
#'   then hold names).
#' @param width,step window width and step, whole numbers of at least 1.
#' @param snps SNP indices or names, at most 30.
#' @param max_size largest subset kept.
#' @param start a vector of SNPs (each a set of one) or a matrix whose rows
#'   are sets of SNP indices.
#' @param candidates SNP indices a set may grow by.
#' @param depth how many times to grow.
#' @return a list of windows, each a vector of SNP indices or names.
#' @examples
#' sliding_windows(6, width = 3, step = 2)
#' length(all_subsets(1:8, max_size = 3))
#' grown_patterns(1:2, candidates = 1:4, depth = 1)
#' @export
sliding_windows <- function(n_snp, width, step = 1) {
  names_given <- is.character(n_snp)
  n <- if (names_given) length(n_snp) else .check_count(n_snp, "n_snp", min = 1L)
  width <- .check_count(width, "width", min = 1L, max = n)
  step <- .check_count(step, "step", min = 1L)
  starts <- seq.int(1L, n - width + 1L, by = step)
  out <- lapply(starts, function(s) seq.int(s, length.out = width))
  if (names_given) out <- lapply(out, function(w) n_snp[w])
  out
}

#' @rdname sliding_windows
#' @export
all_subsets <- function(snps, max_size = length(snps)) {
  if (length(snps) > 24L)
    .stop_input(sprintf("'snps' has %d SNPs; all subsets of at most 24 can be listed", length(snps)),
         call. = FALSE)
  max_size <- .check_count(max_size, "max_size", min = 1L, max = max(1L, length(snps)))
  sets <- powerset_list(snps)
  if (max_size < length(snps)) sets <- sets[lengths(sets) <= max_size]
  sets
}

#' @rdname sliding_windows
#' @export
grown_patterns <- function(start, candidates, depth) {
  depth <- .check_count(depth, "depth", min = 0L, max = 30L)
  m <- .as_label_matrix(start, "start")
  out <- lapply(seq_len(nrow(m)), function(i) m[i, ])
  for (d in seq_len(depth)) {
    m <- grow_patterns(m, candidates)
    if (!nrow(m)) break
    out <- c(out, lapply(seq_len(nrow(m)), function(i) m[i, ]))
  }
  out
}

# Windows as integer column indices of `snps`, each checked.
.check_windows <- function(windows, snps, max_snps) {
  if (!is.list(windows) || !length(windows))
    .stop_input("'windows' must be a non-empty list of SNP index or name vectors", call. = FALSE)
  lapply(seq_along(windows), function(w) {
    v <- windows[[w]]
    if (!length(v)) .stop_input(sprintf("window %d is empty", w), call. = FALSE)
    if (is.factor(v)) v <- as.character(v)
    if (is.character(v)) {
      idx <- match(v, snps)
      if (anyNA(idx))
        .stop_input(sprintf("window %d: SNP '%s' is not in the genotypes", w, v[is.na(idx)][1]),
             call. = FALSE)
    } else if (is.numeric(v)) {
      if (anyNA(v) || any(v != round(v)) || any(v < 1 | v > length(snps)))
        .stop_input(sprintf("window %d: SNP index %s is not between 1 and %d", w,
                     format(v[is.na(v) | v != round(v) | v < 1 | v > length(snps)][1]),
                     length(snps)), call. = FALSE)
      idx <- as.integer(v)
    } else {
      .stop_input(sprintf("window %d must hold SNP indices or names", w), call. = FALSE)
    }
    if (anyDuplicated(idx))
      .stop_input(sprintf("window %d repeats SNP '%s'", w, snps[idx[anyDuplicated(idx)]]),
           call. = FALSE)
    if (length(idx) > max_snps)
      .stop_input(sprintf("window %d has %d SNPs; at most %d are supported", w, length(idx), max_snps),
           call. = FALSE)
    idx
  })
}

#' Scan windows of SNPs in unrelated people or trios
#'
#' Runs the haplotype analysis on every window of SNPs: `hap_scan()` the
#' haplotype frequency estimate of [hap_em()] (its default method, one start
#' unless `n_starts` says more) for unrelated people, with the global
#' haplotype association test of [hap_assoc()] when a trait `y` is given,
#' and `trio_scan()` the transmission test of [trio_tdt()].
#'
#' Without a trait, `hap_scan()` reports for each window the
#' likelihood-ratio statistic of the haplotype model against linkage
#' equilibrium: twice the log-likelihood of the window minus the sum of its
#' single-SNP log-likelihoods. Windows without a trait run in one native
#' call per chunk on genotypes decoded once.
#'
#' With a trait, each window's numbers are those of [hap_assoc()] with the
#' additive coding on that window's estimate (its people with a complete
#' trait and covariates), computed in native code. A window whose
#' haplotypes leave no term to test (its SNPs do not vary, one haplotype
#' reaches `min_freq`, or every haplotype column is constant or collinear
#' with the covariates) gets a row with `NA` statistics and the cause in
#' `reason`; the other windows are analysed.
#'
#' **Scan-wide inference.** With `nperm` > 0 every window is analysed under
#' the same `nperm` permutations: permutation `b` comes from a random stream
#' seeded by one seed drawn from R's generator and `b`, and moves the trait
#' and covariates between people (between children's transmissions within
#' families for `trio_scan()`) alike in every window. Each window gets its
#' own permutation p-value `p_perm`; the result also carries the single-step
#' maxT adjustment over windows. The score of a window is -log10 of its
#' p-value (the asymptotic chi-square p-value for `hap_scan()`, so that
#' windows of different degrees of freedom compare; the window's own
#' permutation p-value for `trio_scan()`), and under each permutation the
#' largest score over the windows is kept: the attribute `perm_max` holds
#' these maxima, the attribute `p_scan` is the scan-wide p-value of the best
#' window, `(1 + #{perm_max >= best score}) / (nperm + 1)`, and the column
#' `p_adjusted` holds each window's adjusted p-value, computed the same way
#' from its own score. `print()` shows `p_scan`.
#'
#' **Workers.** With `cl` (a cluster from [parallel::makeCluster()], or a
#' number of local workers, for which a local cluster is started and
#' stopped), windows go to the workers in chunks of a few seconds each, a
#' worker taking the next chunk as soon as it is free, and the genotypes are
#' sent to each worker once. A worker that dies stops the scan with an error
#' naming it and the windows that were out. With `cl = "future"` the chunks
#' go to `future.apply::future_lapply()` under the user's `future::plan()`,
#' so that a multisession plan, or a scheduler's plan from
#' future.batchtools (Slurm, SGE, ...), runs them with no other set-up:
#'
#' ```
#' library(future)
#' plan(multisession, workers = 2)
#' sc <- hap_scan(g, sliding_windows(10, 3), y = y, nperm = 200, cl = "future")
#' plan(sequential)
#' ```
#'
#' The random starts of a window come from one seed drawn from R's generator
#' and the window's number, and permutation `b` from that seed and `b`, so
#' the results do not depend on the workers or the chunks. Every worker must
#' have korvessa installed.
#'
#' **Threads.** On one machine `threads` is the faster choice: the windows
#' (with a trait, each with its estimate, regression and permutations) run
#' on C++ threads of this R process, which share the genotypes in memory. `threads` also
#' applies inside each worker of `cl`; [korvessa_parallel] says how to
#' combine the two.
#'
#' @param geno genotypes of unrelated people in any form of [as_genotypes()]
#'   (all SNPs of the region).
#' @param ped a pedigree data frame as for [trio_tdt()].
#' @param windows a list of SNP index or name vectors, for example from
#'   [sliding_windows()], [all_subsets()] or [grown_patterns()].
#' @param y,covariates,family trait, covariates and family of the
#'   association test, as in [hap_assoc()]; `y = NULL` for none.
#' @param min_freq haplotypes at or above this frequency are counted and
#'   tested. `trio_scan()` takes [trio_tdt()]'s default, 0.05 (see there
#'   why it is higher than the 0.01 of `hap_scan()`).
#' @param n_starts,tol,max_iter estimator settings as in [hap_em()].
#' @param nperm permutations, the same in every window (0 for none).
#' @param cl a cluster, a number of local workers, `"future"` for the
#'   user's [future::plan()] through future.apply, or `NULL` to run here.
#' @param chunk_size windows per chunk, or `NULL` to size chunks to about
#'   two seconds of work.
#' @param progress show a progress bar.
#' @param threads the C++ threads of this R process (default 1, or
#'   `getOption("korvessa.threads")`): they run the windows, inside each
#'   worker of `cl` when there is one (see [korvessa_parallel]). The results
#'   are the same for every number. A whole number of at least 1; more
#'   threads than the cores this process may use is a warning.
#' @param x_dose for `hap_scan()` with a trait on an X-linked region, a
#'   male's dose, as in [hap_assoc()].
#' @param unaffected,method,chrx as in [trio_tdt()] for `trio_scan()`, and
#'   `chrx` as in [hap_em()] for `hap_scan()`, whose windows then fit a male
#'   as one haplotype (the statistic without a trait compares with a
#'   single-SNP model that counts his one allele once); `tol`
#'   is also the full method's tolerance of [trio_tdt()] there. An X-linked
#'   region (`chrx`, taken from the genotypes by default) is scanned with
#'   the X-linked model in every window; `print()` and `summary()` say so
#'   and count the males and females used, which the attribute `x_linked`
#'   holds.
#' @details For `trio_scan()`, child c's flip in permutation b is decided by the
#' stream of b and c's family and person identifiers alone, so a family left
#' out of one window (columns `left_out`, the families a window leaves out,
#' and `left_out_reason`) does not change the flips of the others.
#' @return a data frame of class `hap_scan` or `trio_scan`, one row per
#'   window: `window`, `snps` (names joined by `+`), `n_snps`, `chr` (when
#'   the genotypes carry chromosomes), `first_pos` and `last_pos` (the
#'   window's first and last base-pair positions, `NA` when the genotypes
#'   carry none), `n_haplotypes`, `loglik`, and for `hap_scan()` either
#'   `lr_statistic` (no trait) or `statistic`, `df`, `p.value`, `reason`
#'   (why a window was not tested, else `NA`) and with permutations
#'   `p_perm` and `p_adjusted`; for `trio_scan()` `statistic`, `best` (and
#'   `best_alleles`, in allele labels), `best_s1`, `best_p_value` (and
#'   `p_perm`, `best_p_fwer`, `p_adjusted`); then `iterations` and
#'   `seconds`. With permutations, the attributes `p_scan` and `perm_max`
#'   (see Details). Methods: `print`, `plot` ([plot.hap_scan()]), and
#'   `tidy`/`glance` when the generics package is installed.
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' sc <- hap_scan(g, sliding_windows(10, width = 3))
#' head(sc)
#' plot(sc)
#' @export
hap_scan <- function(geno, windows, y = NULL, covariates = NULL,
                     family = c("binomial", "gaussian"), min_freq = 0.01, n_starts = 1L,
                     tol = 1e-9, max_iter = 5000L, nperm = 0, cl = NULL, chunk_size = NULL,
                     progress = interactive(), threads = getOption("korvessa.threads", 1L),
                     chrx = "auto", x_dose = c("haploid", "inactivation")) {
  family <- .match_arg(family)
  x_dose <- .match_arg(x_dose)
  chrx <- .check_chrx(chrx)
  threads <- .check_threads(threads)
  min_freq <- .check_fraction(min_freq, "min_freq")
  n_starts <- .check_count(n_starts, "n_starts", min = 1L, max = 1e6)
  tol <- .check_positive(tol, "tol")
  max_iter <- .check_count(max_iter, "max_iter", min = 1L, max = 1e8)
  nperm <- .check_count(nperm, "nperm", min = 0L, max = 1e7)
  progress <- .check_flag(progress, "progress")
  g <- .x_genotypes(geno, .Machine$integer.max, chrx)
  x <- .hap_x(g, chrx)
  g$code <- x$clean
  win <- .check_windows(windows, g$snps, .max_hap_snps)
  if (!is.null(y) && length(y) != nrow(g$code))
    .stop_input(sprintf("'y' has %d values for %d people", length(y), nrow(g$code)), call. = FALSE)
  inputs <- if (is.null(y)) NULL else
    .assoc_inputs(y, covariates, NULL, nrow(g$code), family, NULL)
  seed <- .draw_seed()
  perm_seed <- if (!is.null(y) && nperm > 0) .draw_seed() else NULL
  # a haploid person's calls are coded 4 and 5, his missing ones 6: every
  # window fits him as one haplotype
  code <- x$code
  settings <- list(min_freq = min_freq, n_starts = n_starts, tol = tol, max_iter = max_iter,
                   seed = seed, inputs = inputs, family = family, nperm = nperm,
                   perm_seed = perm_seed, snps = g$snps, alleles = g$alleles, ids = g$ids,
                   threads = threads, haploid = x$haploid, x_dose = x_dose,
                   trait = if (is.null(inputs)) NULL else .scan_trait(inputs, family))
  res <- .run_scan("hap", code, win, settings, cl, chunk_size, progress)
  perm <- attr(res, "perm")
  attr(res, "perm") <- NULL
  res <- cbind(.window_columns(win, g), res)
  if (!is.null(perm)) {
    # each window's statistic as -log10 of its asymptotic p-value, so that
    # windows with different degrees of freedom compare
    res$p_perm <- vapply(seq_along(win), function(w)
      if (is.na(res$statistic[w])) NA_real_ else .perm_p(perm[, w], res$statistic[w]), 0)
    score <- .chisq_score(res$statistic, res$df)
    perm_score <- .chisq_score(perm, rep(res$df, each = nrow(perm)))
    res <- .add_scan_wide(res, score, matrix(perm_score, nrow(perm)))
  }
  res <- .move_last(res, c("iterations", "seconds"))
  class(res) <- c("hap_scan", "korvessa_table", "data.frame")
  attr(res, "windows") <- win
  if (x$x_linked) {
    used <- if (is.null(inputs)) rep(TRUE, length(x$haploid)) else inputs$complete
    attr(res, "x_linked") <- c(males = sum(x$haploid[used]), females = sum(!x$haploid[used]))
  }
  res
}

# -log10 upper-tail chi-square probabilities, exact far into the tail.
.chisq_score <- function(statistic, df) {
  out <- -stats::pchisq(statistic, df, lower.tail = FALSE, log.p = TRUE) / log(10)
  out[is.na(statistic) | is.na(df)] <- NA_real_
  out
}

# Scan-wide inference by single-step maxT over windows: `score` holds each
# window's observed score and `perm_score` (permutations in rows, windows in
# columns) its scores under the same permutations.
.add_scan_wide <- function(res, score, perm_score) {
  perm_max <- apply(perm_score, 1L, function(v) if (all(is.na(v))) NA_real_ else
    max(v, na.rm = TRUE))
  res$p_adjusted <- vapply(score, function(o) if (is.na(o)) NA_real_ else
    .perm_p(perm_max[!is.na(perm_max)], o), 0)
  top <- if (all(is.na(score))) NA_real_ else max(score, na.rm = TRUE)
  attr(res, "p_scan") <- if (is.na(top)) NA_real_ else .perm_p(perm_max[!is.na(perm_max)], top)
  attr(res, "perm_max") <- perm_max
  res
}

.move_last <- function(res, cols) {
  cols <- intersect(cols, names(res))
  out <- res[c(setdiff(names(res), cols), cols)]
  for (a in c("p_scan", "perm_max")) attr(out, a) <- attr(res, a)
  out
}

# The leading columns of a scan result: window number, SNPs, and the
# chromosome and first and last base-pair positions when the genotypes
# carry them (NA otherwise).
.window_columns <- function(win, g) {
  pos <- g$pos
  chr <- g$chr
  first <- last <- rep(NA_real_, length(win))
  if (!is.null(pos) && length(pos) == length(g$snps)) {
    first <- vapply(win, function(w) suppressWarnings(min(as.double(pos[w]), na.rm = TRUE)), 0)
    last <- vapply(win, function(w) suppressWarnings(max(as.double(pos[w]), na.rm = TRUE)), 0)
    first[!is.finite(first)] <- NA_real_
    last[!is.finite(last)] <- NA_real_
  }
  out <- data.frame(window = seq_along(win),
                    snps = vapply(win, function(w) paste(g$snps[w], collapse = "+"), ""),
                    n_snps = lengths(win), stringsAsFactors = FALSE)
  if (!is.null(chr) && length(chr) == length(g$snps))
    out$chr <- vapply(win, function(w) paste(unique(as.character(chr[w])), collapse = "+"), "")
  out$first_pos <- first
  out$last_pos <- last
  out
}

#' @rdname hap_scan
#' @export
trio_scan <- function(ped, windows, geno = NULL, min_freq = 0.05,
                      unaffected = c("ignore", "contrast"), method = c("full", "classic"),
                      tol = 1e-9, nperm = 0, cl = NULL, chunk_size = NULL,
                      progress = interactive(), threads = getOption("korvessa.threads", 1L),
                      chrx = "auto") {
  min_freq <- .check_fraction(min_freq, "min_freq")
  threads <- .check_threads(threads)
  chrx <- .check_chrx(chrx)
  nperm <- .check_count(nperm, "nperm", min = 0L, max = 1e7)
  progress <- .check_flag(progress, "progress")
  unaffected <- .match_arg(unaffected)
  method <- .match_arg(method)
  tol <- .check_positive(tol, "tol")
  prep <- suppressMessages(.trio_prepare(ped, geno, unaffected, max_snps = .Machine$integer.max,
                                         chrx = chrx))
  if (prep$x$x_linked && method == "classic")
    .stop_input(paste("an X-linked region is fitted with method = \"full\" only (or give",
                      "chrx = FALSE to fit it as autosomal)"), call. = FALSE)
  fam <- prep$fam
  if (!length(fam$rows))
    .stop_input("'ped' holds no family with both parents and a child present", call. = FALSE)
  win <- .check_windows(windows, prep$g$snps, 31L)
  code <- prep$g$code[fam$rows, , drop = FALSE]
  storage.mode(code) <- "integer"
  settings <- list(min_freq = min_freq, method = method, tol = tol, nperm = nperm,
                   famid = fam$famid, pid = fam$pid, status = fam$status, threads = threads,
                   perm_keys = fam$perm_keys, sons = prep$x$sons, snps = prep$g$snps,
                   perm_seed = if (nperm > 0) .draw_seed() else NULL)
  res <- .run_scan("trio", code, win, settings, cl, chunk_size, progress)
  perm <- attr(res, "perm")
  attr(res, "perm") <- NULL
  res$best_alleles <- vapply(seq_along(win), function(w) {
    if (!nzchar(res$best[w])) return("")
    .haplotype_labels(res$best[w], prep$g$alleles[win[[w]], , drop = FALSE])
  }, "")
  res <- cbind(.window_columns(win, prep$g), res)
  if (!is.null(perm)) {
    # the trio statistics of windows with different haplotypes do not share
    # a reference distribution: each window's score is -log10 of its
    # permutation p-value, observed and permuted alike (minP)
    # (permutation b's p-value counts the other permutations and the
    # observed statistic at or above its own, as the observed one's counts
    # the permutations: the B + 1 values are exchangeable under the null)
    score <- -log10(res$p_perm)
    perm_score <- vapply(seq_len(ncol(perm)), function(w) {
      v <- perm[, w]
      b <- length(v)
      at_or_above <- b - rank(v, ties.method = "min") + 1  # itself included
      obs <- res$statistic[w]
      -log10((at_or_above + (obs >= v - 1e-10 * max(1, abs(obs)))) / (b + 1))
    }, numeric(nrow(perm)))
    res <- .add_scan_wide(res, score, matrix(perm_score, nrow(perm)))
  }
  res <- .move_last(res, c("iterations", "seconds"))
  class(res) <- c("trio_scan", "korvessa_table", "data.frame")
  attr(res, "windows") <- win
  if (prep$x$x_linked) {
    sex <- prep$x$sex[unique(fam$rows)]
    attr(res, "x_linked") <- c(males = sum(sex == 1L), females = sum(sex == 2L))
  }
  res
}

# The seed of window w's random starts: from the scan's seed and w alone, so
# that no result depends on the worker or chunk that ran the window.
.window_seed <- function(seed, w) (seed + (w - 1) * 40503) %% 2147483647

# The rows of windows `ids` (global window numbers) of one chunk.
.scan_chunk <- function(kind, code, win, ids, settings) {
  if (kind == "hap") .hap_scan_chunk(code, win, ids, settings)
  else .trio_scan_chunk(code, win, ids, settings)
}

# The covariate regression that every window of a trait scan shares: the
# people with a complete trait and covariates (the full method explains
# everyone, so they are the people of every window's fit), their design and
# the fit without haplotype terms, as hap_assoc() forms them.
.scan_trait <- function(inputs, family) {
  complete <- which(inputs$complete)
  if (length(complete) < 2L)
    .stop_input("fewer than two people have a trait, covariates and genotypes", call. = FALSE)
  y <- inputs$trait$y[complete]
  if (length(unique(y)) < 2L)
    .stop_input(sprintf("'y' is constant (%s) over the %d people with complete data",
                        format(y[1]), length(y)), call. = FALSE)
  covs <- inputs$covs
  cdat <- if (is.null(covs)) data.frame(row.names = seq_along(complete)) else
    droplevels(covs[complete, , drop = FALSE])
  cform <- stats::reformulate(if (length(inputs$terms)) inputs$terms else "1")
  environment(cform) <- inputs$env
  Xc <- stats::model.matrix(cform, data = cdat)
  storage.mode(Xc) <- "double"
  offset <- if (is.null(inputs$offset)) NULL else as.double(inputs$offset[complete])
  fam <- switch(family, binomial = stats::binomial(), gaussian = stats::gaussian(),
                poisson = stats::poisson())
  null <- stats::glm.fit(Xc, y, family = fam, offset = offset)
  list(Xc = unname(Xc), y = as.double(y), offset = offset, rows = as.integer(complete),
       eta0 = as.double(null$linear.predictors), dev0 = as.double(null$deviance),
       rank0 = as.double(null$rank),
       family = switch(family, gaussian = 0, binomial = 1, poisson = 2))
}

# Why a window of a trait scan has no test, by the native code of it.
.scan_no_test <- c(NA_character_, "one haplotype reaches min_freq",
                   "every haplotype column is constant or collinear",
                   "no haplotype reaches min_freq")

.hap_scan_chunk <- function(code, win, ids, s) {
  if (is.null(s$inputs)) {
    # The batch entry seeds window k of a call from (seed, k); with random
    # starts each window takes a seed of its own, so that it equals a single
    # hap_em() call with that seed. The windows run on `threads` threads.
    seed <- if (s$n_starts == 1L) s$seed else .window_seed(s$seed, ids)
    # the entry numbers the chunk's windows from 1; the user's are global
    r <- tryCatch(
      .Call(C_kv_hap_scan_full, code, win[ids], s$min_freq, s$n_starts, s$tol, s$max_iter,
            as.double(seed), as.integer(s$threads)),
      korvessa_error = function(e) if (is.null(e$window)) stop(e) else
        .restate_window(e, ids, win, s$snps))
    return(data.frame(n_haplotypes = as.integer(r$n_haplotypes), loglik = r$loglik,
                      lr_statistic = 2 * (r$loglik - r$loglik_le),
                      iterations = as.integer(r$iterations), seconds = r$seconds))
  }
  # A window with a trait: its estimate, regression and permutations in one
  # native call per chunk, the windows on `threads` threads. Every window
  # takes the same permutations: their source rows are listed once when
  # they fit in about 40 MB, else each window draws them from the keys.
  keys <- NULL
  if (s$nperm > 0) {
    keys <- .assoc_perm_keys(list(ids = .scan_person_ids(s, nrow(code)),
                                  complete = s$trait$rows))
    if (as.double(s$nperm) * length(s$trait$rows) <= 1e7)
      keys <- .Call(C_kv_assoc_perm_sources, keys, as.double(s$perm_seed), 1,
                                 as.double(s$nperm))
  }
  r <- tryCatch(
    .Call(C_kv_hap_scan_assoc, code, lapply(win[ids], as.integer),
                             as.double(s$min_freq), as.integer(s$n_starts), as.double(s$tol),
                             as.integer(s$max_iter), as.double(.window_seed(s$seed, ids)),
                             as.integer(s$threads), s$trait, keys,
                             as.double(if (s$nperm > 0) s$perm_seed else 0),
                             as.double(s$nperm),
                             if (identical(s$x_dose, "inactivation")) 2 else 1),
    korvessa_error = function(e) if (is.null(e$window)) stop(e) else
      .restate_window(e, ids, win, s$snps))
  untested <- r$reason != 0L
  statistic <- r$statistic
  statistic[untested] <- NA_real_
  df <- r$df
  df[untested] <- NA_integer_
  out <- data.frame(n_haplotypes = r$n_haplotypes, loglik = r$loglik, statistic = statistic,
                    df = df, p.value = stats::pchisq(statistic, df, lower.tail = FALSE),
                    reason = .scan_no_test[r$reason + 1L], iterations = r$iterations,
                    seconds = r$seconds, stringsAsFactors = FALSE)
  if (s$nperm > 0) attr(out, "perm") <- r$perm
  out
}

.scan_person_ids <- function(s, n) {
  if (is.null(s$ids)) as.character(seq_len(n)) else as.character(s$ids)
}

.trio_scan_chunk <- function(code, win, ids, s) {
  # Every call of a scan starts the library's generator from the same seed,
  # and each child's flip in permutation b is keyed by its family and person
  # identifiers: permutation b is the same in every window and every chunk.
  if (s$nperm > 0) {
    old_seed <- .rng_state()
    set.seed(s$perm_seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    on.exit(.rng_restore(old_seed), add = TRUE)
  }
  t0 <- proc.time()[[3]]
  # the entry numbers the chunk's windows from 1; the user's are global
  fits <- tryCatch(
    .Call(C_kv_trio_scan, s$famid, s$pid, code, lapply(win[ids], as.integer),
          as.integer(s$status), as.double(s$min_freq), if (s$method == "full") 1L else 0L,
          as.double(s$tol), as.integer(s$nperm), as.integer(s$threads), s$perm_keys, s$sons),
    korvessa_error = function(e) if (is.null(e$window)) stop(e) else
      .restate_window(e, ids, win, s$snps))
  seconds <- (proc.time()[[3]] - t0) / length(ids)
  rows <- lapply(fits, function(raw) {
    tr <- raw$transmissions
    sel <- !as.logical(tr$pooled)
    b <- if (nzchar(raw$best)) which(sel & tr$haplotype == raw$best)[1] else NA_integer_
    n_contra <- length(raw$contradictions)
    n_limit <- length(raw$left_out$family)
    reason <- c(if (n_contra) .plural(n_contra, "Mendelian contradiction"),
                if (n_limit) sprintf("%s over the limit of %.0f phase configurations",
                                     .plural(n_limit, "family", "families"), raw$state_limit))
    list(row = data.frame(n_haplotypes = sum(sel), loglik = raw$loglik,
                          statistic = raw$statistic, best = raw$best,
                          best_s1 = if (is.na(b)) NA_real_ else tr$s1[b],
                          best_p_value = if (is.na(b)) NA_real_ else
                            stats::pchisq(tr$s1[b], 1, lower.tail = FALSE),
                          p_perm = if (s$nperm > 0) raw$p_perm else NA_real_,
                          best_p_fwer = if (s$nperm > 0 && !is.na(b)) tr$p_fwer[b] else NA_real_,
                          left_out = n_contra + n_limit,
                          left_out_reason = if (length(reason)) paste(reason, collapse = "; ")
                                            else NA_character_,
                          iterations = as.integer(if (is.null(raw$iterations)) NA else
                            raw$iterations),
                          seconds = seconds, stringsAsFactors = FALSE),
         perm = if (s$nperm > 0) as.double(raw$perm_statistic) else numeric())
  })
  out <- do.call(rbind, lapply(rows, `[[`, "row"))
  if (s$nperm == 0) out$p_perm <- out$best_p_fwer <- NULL
  else attr(out, "perm") <- matrix(unlist(lapply(rows, `[[`, "perm")), s$nperm)
  out
}

# Runs every window, here or on a cluster, in chunks; returns the rows in
# window order.
.run_scan <- function(kind, code, win, settings, cl, chunk_size, progress) {
  n <- length(win)
  backend <- .parallel_backend(cl)
  if (backend$own) on.exit(parallel::stopCluster(backend$cl), add = TRUE)
  use_future <- backend$kind == "future"
  cl <- backend$cl
  # The native batch fits a window faster when it extends the window before
  # it (the fits of its leading SNPs carry over): windows run in
  # lexicographic order of their SNPs, the rows come back in window order.
  run_order <- if (kind == "hap") .lexicographic_order(win) else seq_len(n)
  # A pilot chunk here sizes the chunks to about two seconds of work.
  pilot_ct <- min(n, if (is.null(chunk_size)) 8L else .check_count(chunk_size, "chunk_size",
                                                                     min = 1L))
  t0 <- proc.time()[[3]]
  first <- .scan_chunk(kind, code, win, run_order[seq_len(pilot_ct)], settings)
  per_window <- max((proc.time()[[3]] - t0) / pilot_ct, 1e-6)
  if (is.null(chunk_size)) chunk_size <- max(1L, min(as.integer(2 / per_window), 1e5L))
  rest <- if (pilot_ct < n) run_order[seq.int(pilot_ct + 1L, n)] else integer()
  chunks <- if (length(rest)) split(rest, ceiling(seq_along(rest) / chunk_size)) else list()
  bar <- NULL
  if (progress && length(chunks)) {
    bar <- utils::txtProgressBar(min = 0, max = n, style = 3)
    on.exit(close(bar), add = TRUE)
    utils::setTxtProgressBar(bar, pilot_ct)
  }
  done <- pilot_ct
  results <- vector("list", length(chunks))
  if (use_future && length(chunks)) {
    # the user's future::plan() decides where the chunks run; the chunks
    # draw no numbers from R's generator on the workers (their seeds travel
    # in `settings`)
    run_chunk <- .scan_chunk
    for (b in split(seq_along(chunks), ceiling(seq_along(chunks) / 64L))) {
      results[b] <- future.apply::future_lapply(chunks[b], function(ids)
        run_chunk(kind, code, win, ids, settings), future.seed = NULL)
      done <- done + sum(lengths(chunks[b]))
      if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    }
  } else if (is.null(cl)) {
    for (k in seq_along(chunks)) {
      results[[k]] <- .scan_chunk(kind, code, win, chunks[[k]], settings)
      done <- done + length(chunks[[k]])
      if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    }
  } else if (length(chunks)) {
    stored <- tryCatch(parallel::clusterCall(cl, .scan_worker_store, kind, code, win, settings),
                       error = function(e) e)
    if (inherits(stored, "error")) .report_dead_worker(cl, chunks, stored)
    # Chunks go out in batches of a few per worker; within a batch a worker
    # takes the next chunk as soon as it is free, so chunks of uneven cost
    # keep every worker busy, and the batches give the progress bar and the
    # report of a dead worker their steps.
    batches <- split(seq_along(chunks), ceiling(seq_along(chunks) / (8L * length(cl))))
    for (b in batches) {
      out <- tryCatch(parallel::clusterApplyLB(cl, chunks[b], .scan_worker_run),
                      error = function(e) e)
      if (inherits(out, "error")) .report_dead_worker(cl, chunks[b], out)
      failed <- vapply(out, inherits, TRUE, "try-error")
      if (any(failed)) .rethrow_worker_error(out[failed][[1]], chunks[b][failed][[1]])
      results[b] <- out
      done <- done + sum(lengths(chunks[b]))
      if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    }
  }
  parts <- c(list(first), results)
  perm <- lapply(parts, attr, "perm")
  out <- do.call(rbind, parts)
  back <- order(run_order)
  out <- out[back, , drop = FALSE]
  rownames(out) <- NULL
  if (!all(vapply(perm, is.null, TRUE)))
    attr(out, "perm") <- do.call(cbind, perm)[, back, drop = FALSE]
  out
}

# Window numbers in lexicographic order of the windows' SNP columns (a
# window before its extensions).
.lexicographic_order <- function(win) {
  width <- max(lengths(win))
  m <- vapply(win, function(w) c(w, integer(width - length(w))), integer(width))
  do.call(order, lapply(seq_len(width), function(k) if (width == 1L) m else m[k, ]))
}

# The windows of a chunk for messages: "a to b" for a run, else a list.
.window_span <- function(ids) {
  if (length(ids) > 1L && all(diff(ids) == 1L)) return(sprintf("%d to %d", ids[1], ids[length(ids)]))
  if (length(ids) <= 6L) return(paste(ids, collapse = ", "))
  paste(c(ids[1:5], sprintf("... (%d windows)", length(ids))), collapse = ", ")
}

.scan_env <- new.env(parent = emptyenv())

# On a worker: keep the scan's genotypes and settings for its chunks.
.scan_worker_store <- function(kind, code, win, settings) {
  store <- get(".scan_env", envir = asNamespace("korvessa"))
  assign("job", list(kind = kind, code = code, win = win, settings = settings), envir = store)
  invisible(NULL)
}

.scan_worker_run <- function(ids) {
  ns <- asNamespace("korvessa")
  job <- get("job", envir = get(".scan_env", envir = ns))
  try(get(".scan_chunk", envir = ns)(job$kind, job$code, job$win, ids, job$settings),
      silent = TRUE)
}

# After a batch failed: find the workers that no longer answer and name the
# windows that were out (a dead worker held one of those chunks).
.report_dead_worker <- function(cl, chunks, err) {
  dead <- which(vapply(seq_along(cl), function(i) {
    inherits(tryCatch(parallel::clusterCall(cl[i], function() TRUE), error = function(e) e),
             "error")
  }, TRUE))
  if (!length(dead)) .stop_engine(conditionMessage(err), call. = FALSE)
  ids <- sort(unlist(chunks, use.names = FALSE))
  stop(.korvessa_condition(sprintf("worker %s stopped while it held windows among %s: %s",
                                   paste(dead, collapse = ", "), .window_span(ids),
                                   conditionMessage(err)),
                           c("korvessa_worker_error", "korvessa_engine_error"),
                           workers = dead, windows = ids))
}

# A chunk's error on a worker (its try-error), raised here with its class and
# fields: the worker's condition already names the user's window.
.rethrow_worker_error <- function(failure, ids) {
  cond <- attr(failure, "condition")
  if (inherits(cond, "korvessa_error")) stop(cond)
  .stop_engine(sprintf("windows %s failed on a worker: %s", .window_span(ids),
                       if (is.null(cond)) as.character(failure) else conditionMessage(cond)))
}
