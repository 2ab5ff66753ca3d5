# hap_em(): haplotype frequencies of unrelated people, with the result
# object and its methods.

#' Estimate haplotype frequencies of unrelated people
#'
#' Estimates the frequencies of the haplotypes of a few SNPs (at most 64;
#' 16 with `method = "classic"`)
#' from the unphased genotypes of unrelated people by maximum likelihood
#' (expectation-maximisation), and each person's most probable pairs of
#' haplotypes.
#'
#' Two estimators are available. `method = "full"` (the default) explains
#' every person, whatever their missing calls: rare genotypes bring in the
#' haplotypes they need. It runs an accelerated EM until the log-likelihood
#' changes by less than `tol` (relative) and no frequency by more than 1e-8,
#' from `n_starts` starts (the first deterministic: where the candidate
#' search left the frequencies, or a start from the common genotypes when
#' the search added no haplotype for rare genotypes; the others random
#' Dirichlet starts drawn through R's random number generator, so
#' `set.seed()` reproduces a run), and keeps the best.
#' `method = "classic"` is the original algorithm of the library's `.C`
#' entry `itegeppQMZ`, number for number: it lists haplotypes from the
#' common genotypes only, so a rare genotype that none of their pairs
#' explains is left out of the estimate (a warning says so) and it stops
#' when no frequency moves by more than 1e-5.
#'
#' **Which haplotypes.** Where the distinct genotypes' compatible pairs of
#' haplotypes come to at most 8 million and there are at most 1000 people
#' (small panels, also with many missing calls; a sample that is another
#' taken k times counts that one's people), the EM runs over
#' every haplotype that some person's pairs admit. Its likelihood has very
#' many local maxima on such samples, and random starts stall far below the
#' best. So on this path a search over the phase of each distinct genotype
#' runs first: annealed chains over its compatible pairs and a parsimony
#' start, each polished by the EM (a haplotype at frequency 0 whose
#' likelihood gradient shows it would raise the likelihood is added back),
#' then a pool of the 30 best distinct maxima, improved by crossing two of
#' them and by moving a few people to another pair or dropping a
#' haplotype. Its work grows with the pairs, not the people: it runs at most
#' one chain and one round of the pool per pair that a genotype can choose
#' between (so where every genotype has a single pair, as in a one-SNP
#' window, it only polishes that assignment), and it draws from streams of
#' its own, so the fit is the same for any number of threads. The final EM then runs from the search's best three maxima and
#' from `n_starts` other starts (at least two: the candidate search's
#' answer, the deterministic start, then random ones), and the best is kept. What it was measured to do: on a
#' 9-person panel at 6 SNPs where the deterministic starts stop 0.82 units
#' low it reaches the best of every phase assignment in every SNP order;
#' on simulated panels of 60 and 120 people at 12 and 16 SNPs (strong
#' linkage disequilibrium, 3% missing calls) every SNP order (forward,
#' reversed, shuffled) reached or passed the best of 8000 random starts, by
#' up to 0.28 units at 16 SNPs, in 0.35-0.9 s per panel; at 120 people and
#' 16 SNPs the three orders ended up to 0.1 units apart, and over six seeds
#' up to 0.52 units (one run in 18; at 60 people none moved); in a scan of such a sample (60 people) a one-SNP window
#' costs about 0.05 ms and windows of 2, 3 and 4 SNPs about 0.6, 3 and 8 ms;
#' on 20 simulated panels of 30 people at 12 SNPs with 10% missing calls,
#' swapping the allele labels or reversing the SNP order moved the
#' log-likelihood by at most 0.29 units (by more than 0.01 on 2 and 4 of
#' the 20). No search is sure to find the highest maximum, and maxima
#' closer than 0.5 units count as tied: `summary()` counts the different
#' maxima found within 0.5 units of the best and says how far apart their
#' frequencies are (total variation distance): on those panels 6 to 29
#' maxima, up to 0.2 apart, where the sample cannot tell the answers apart.
#' Larger samples get their
#' candidates from the search alone (SNP by SNP, then the complements that
#' rare genotypes need), and their extra starts only restart the final EM;
#' the SNP order may move their log-likelihood by a few units on weak linkage
#' disequilibrium.
#'
#' **What cannot move the answer.** The fit works on the distinct genotypes
#' and their counts in a fixed order, so the order of the people changes
#' nothing, to the last bit; a sample that is every person of another taken
#' k times is fitted as that sample with counts times k, so its
#' log-likelihood is k times the other's (within rounding). A SNP without
#' a single call is fitted as absent: it adds no haplotype and no parameter,
#' and shows allele 1 in the haplotype strings. `summary()` lists each
#' start's log-likelihood and says when they disagree.
#'
#' **Wide regions.** Up to 64 SNPs are fitted. On simulated samples of
#' 2000 people (30 founder haplotypes, 1% of alleles changed, 1% missing
#' calls) the log-likelihood was 155 units above `haplo.stats::haplo.em`
#' with `n.try = 5` at 24 SNPs and 142 units above at 32 SNPs, in 0.16 s
#' against 21 s and 50 s; 48 SNPs took 0.5 s. A region whose haplotype
#' pairs would pass the engine's memory budget (people heterozygous or
#' missing at nearly every SNP, where nothing tells their pairs apart) is
#' refused with an error that names the people with the most heterozygous
#' and missing calls.
#'
#' The log-likelihood is the sum over people of the log of the probability
#' of their genotype, the sum over the ordered haplotype pairs that explain
#' it of the product of the two frequencies.
#'
#' **The X chromosome.** On an X-linked region (see `chrx`) a male carries
#' one X: a haploid person (one with haploid calls in the genotypes, such as
#' a VCF's `0` and `1` on the X, or a male of a [read_plink()] or
#' [read_ped()] result on chromosome X or 23, which those files write as
#' homozygous) is one haplotype drawn from the frequencies. The
#' probability of his genotype is the frequency of his haplotype, summed
#' over the haplotypes his missing calls admit; his phase is known
#' otherwise. A female (a diploid person) is a pair as above. So the
#' frequencies are those of the X chromosomes of the sample, each counted
#' once: reading a male as a homozygote would count his X twice. A haploid
#' person's heterozygous call is a genotyping error, set missing with a
#' message. `print()` and `summary()` say that the fit is X-linked and how
#' many males and females it used; the `pairs` table gives a male his one
#' haplotype (`haplotype2` is `NA`). `method = "classic"` fits diploid
#' people only and refuses a region with haploid people.
#'
#' @param geno genotypes: a matrix or data frame of allele-2 counts, of
#'   allele labels in two columns per SNP, or a character vector of genotype
#'   strings; see [as_genotypes()].
#' @param min_freq haplotypes whose estimated frequency is at least
#'   `min_freq` are reported (a number in \[0, 1\]).
#' @param per_person what to return per person in `per_person`: `"none"`,
#'   `"pairs"` (the posterior probability of each unordered pair of reported
#'   haplotypes, and of all other pairs together) or `"counts"` (the
#'   expected number of copies of each reported haplotype, and of all others
#'   together). A haploid person (a male on the X) carries one copy: his
#'   counts sum to 1, and in `"pairs"` the posterior of his haplotype h is
#'   in column `h/h` (hemizygous, as the recessive coding of [hap_assoc()]
#'   reads it).
#' @param method `"full"` or `"classic"`, see Details.
#' @param n_starts number of starts of the full method (at least 1; a
#'   sample fitted over every compatible pair also starts from the phase
#'   search's best maxima, see Details).
#' @param tol relative change of the log-likelihood at which the full method
#'   stops.
#' @param max_iter most EM iterations of one start of the full method (each
#'   evaluation of the EM map counts as one).
#' @param threads C++ threads of this R process that run the starts of the
#'   full method's final EM (default 1, or `getOption("korvessa.threads")`;
#'   see [korvessa_parallel]). Start k draws from a stream of its own,
#'   seeded by the seed and k, so the fit is the same for every number of
#'   threads. A whole number of at least 1; more than the cores this process
#'   may use is a warning.
#' @param cl other R processes that share out the starts of the full method
#'   (`NULL`, the default: none): a cluster from [parallel::makeCluster()], a
#'   number of local workers, or `"future"` (see [korvessa_parallel]). Each
#'   worker runs a slice of the starts (on `threads` threads of its own) and
#'   returns their log-likelihoods; this process then runs again the best
#'   start, or on a fit over every compatible pair the starts within 1 of the
#'   best and those that fit adds (phase-search and extra starts), to build
#'   the fit and its `ties`. Every
#'   start draws as in one run, so the result is identical to `cl = NULL`.
#'   Every worker repeats the candidate search, so `cl` pays only when the
#'   starts cost far more than it: many starts of a large sample.
#' @param chrx whether the region is X-linked, so that haploid people
#'   (males) are fitted as one haplotype: `"auto"` (the default) when its
#'   SNPs are on chromosome X (`X`, `chrX` or `23`, outside the
#'   pseudo-autosomal regions) or the genotypes hold haploid calls where the
#'   chromosome is unknown, `TRUE` always, `FALSE` never (every person is
#'   then diploid, a haploid call read as a homozygote). An explicit value
#'   also reaches the reading of a reader's result (see [as_genotypes()]).
#'   Under `"auto"`, SNPs that mix X-linked and other (autosomal or
#'   pseudo-autosomal) ones are an error: fit them apart.
#' @return An object of class `hap_em`, a list with
#'   * `haplotypes`: data frame of the reported haplotypes, most frequent
#'     first: `haplotype` (allele string in the library's code, `1` for
#'     allele 1 and `2` for allele 2 of each SNP), `alleles` (the same in
#'     allele labels, joined by `-`), one column per SNP with its allele, and
#'     `frequency`;
#'   * `loglik`: the log-likelihood (`NA` when the classic method left
#'     people out; its engine's value, which adds 10000 per person left out,
#'     is then `loglik_engine`);
#'   * `n_fitted`: the haplotypes of the fitted model (frequency above 0),
#'     whatever `min_freq` reports: see [logLik.hap_em()];
#'   * `pairs`: data frame of each person's most probable haplotype pairs
#'     (`person`, `rank`, `haplotype1`, `haplotype2`, `P` the posterior
#'     probability of the pair, `D` its lead over the next pair);
#'   * `per_person`: numeric matrix, one row per person (`NULL` for
#'     `per_person = "none"`);
#'   * `unexplained`: people the classic method left out (row numbers);
#'   * `starts`: data frame of each start's `loglik`, `iterations` and
#'     `converged` (full method);
#'   * `ties`: on samples fitted over every compatible pair, `count`, the
#'     different maxima that the starts and the phase search reached within
#'     0.5 log-likelihood units of the best (the best included), and
#'     `spread`, the largest total
#'     variation distance between the best's frequencies and theirs (`NULL`
#'     elsewhere);
#'   * `x_linked`: whether the fit is X-linked; `haploid`: per person,
#'     whether they were fitted as one haplotype; `sexes`: on an X-linked
#'     fit, the `males` (haploid) and `females` (diploid) used (`NULL`
#'     otherwise); `chrx`, the argument;
#'   * `snps`, `alleles`, `method`, `n_people`, `call`, and `genotypes` (the
#'     [as_genotypes()] object fitted, from which other per-person
#'     summaries can be computed).
#' @seealso [hap_assoc()] for association with a trait, [hap_scan()] for
#'   windows of SNPs.
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' fit <- hap_em(g[1:100], min_freq = 0.02)
#' fit
#' head(fit$pairs)
#' summary(fit)
#' # an X-linked region: males written with one allele per call
#' x_calls <- data.frame(rs1 = c("0/1", "1/1", "0", "1", "0/0", "1"),
#'                       rs2 = c("0/0", "0/1", "0", "1", "0/1", "0"))
#' x_fit <- hap_em(x_calls, min_freq = 0, chrx = TRUE)
#' x_fit
#' x_fit$pairs[x_fit$pairs$rank == 1, ]
#' @export
hap_em <- function(geno, min_freq = 0.01, per_person = c("none", "pairs", "counts"),
                   method = c("full", "classic"), n_starts = 5L, tol = 1e-9,
                   max_iter = 5000L, threads = getOption("korvessa.threads", 1L),
                   chrx = "auto", cl = NULL) {
  call <- match.call()
  per_person <- .match_arg(per_person)
  method <- .match_arg(method)
  min_freq <- .check_fraction(min_freq, "min_freq")
  n_starts <- .check_count(n_starts, "n_starts", min = 1L, max = 1e6)
  tol <- .check_positive(tol, "tol")
  max_iter <- .check_count(max_iter, "max_iter", min = 1L, max = 1e8)
  threads <- .check_threads(threads)
  chrx <- .check_chrx(chrx)
  g <- .x_genotypes(geno, .max_hap_snps, chrx)
  x <- .hap_x(g, chrx)
  g$code <- x$clean
  if (method == "classic" && any(x$haploid))
    .stop_input(sprintf(paste("'geno' is X-linked with %s (one haplotype each), which",
                              "method = \"classic\" cannot fit: use method = \"full\" (or",
                              "chrx = FALSE to read every person as diploid)"),
                        .plural(sum(x$haploid), "haploid person", "haploid people")),
                call. = FALSE)
  if (method == "classic" && length(g$snps) > .max_classic_snps)
    .stop_input(sprintf(paste("'geno' has %d SNPs; method = \"classic\" fits at most %d",
                              "(method = \"full\" fits up to %d)"),
                        length(g$snps), .max_classic_snps, .max_hap_snps), call. = FALSE)
  backend <- .parallel_backend(if (method == "full") cl)
  if (backend$own) on.exit(parallel::stopCluster(backend$cl), add = TRUE)
  raw <- if (backend$kind == "here" || n_starts == 1L)
    .hap_em_fit(x$code, min_freq, per_person, method, n_starts, tol, max_iter,
                seed = .draw_seed(), threads = threads)
  else
    .hap_em_fit_sliced(backend, x$code, min_freq, per_person, n_starts, tol, max_iter,
                       seed = .draw_seed(), threads = threads)
  if (method == "classic") {
    # the model's haplotypes are all those of positive frequency, whatever
    # min_freq reports
    all <- if (min_freq > 0) .hap_em_fit(x$code, 0, "none", method) else raw
    raw$n_fitted <- sum(all$frequency > 0)
  }
  fit <- .hap_em_result(raw, g, min_freq, per_person, method, call)
  .with_x(fit, x, chrx)
}

# The genotypes of an analysis, with an explicit chrx reaching the reading
# of a reader's result (whose own chrx holds under "auto").
.x_genotypes <- function(geno, max_snps, chrx, arg = "geno") {
  if (identical(chrx, "auto")) as_genotypes(geno, max_snps = max_snps, arg = arg)
  else as_genotypes(geno, max_snps = max_snps, arg = arg, chrx = chrx)
}

# How a fit of unrelated people reads the X: whether the SNPs are X-linked
# (chrx, or the genotypes' chromosomes and haploid calls under "auto"),
# which people are haploid there (males: those with a haploid call), and
# the engine's code matrix, in which a haploid person's calls are 4 (allele
# 1) and 5 (allele 2) and his missing calls 6, so that the engine fits him
# as one haplotype in every window, called there or not.  A heterozygous
# call of a haploid person is a genotyping error, set missing.
.hap_x <- function(g, chrx, arg = "geno") {
  code <- g$code
  # storage.mode<- on a shared matrix copies it even when it is integer already
  if (!is.integer(code)) storage.mode(code) <- "integer"
  n <- nrow(code)
  none <- list(x_linked = FALSE, code = code, clean = code, haploid = rep(FALSE, n))
  if (isFALSE(chrx) || !ncol(code)) return(none)
  xl <- g$x_linked
  hap <- if (is.null(g$ploidy)) NULL else g$ploidy == 1L
  if (identical(chrx, "auto")) {
    if (any(xl %in% TRUE) && any(xl %in% FALSE))
      .stop_input(sprintf(paste("the SNPs of '%s' mix X-linked ones ('%s') and others ('%s',",
                                "autosomal or pseudo-autosomal): analyse them apart, or give",
                                "chrx"), arg, g$snps[which(xl %in% TRUE)[1]],
                          g$snps[which(xl %in% FALSE)[1]]), call. = FALSE)
    if (!any(xl %in% TRUE) && (is.null(hap) || !any(hap))) return(none)
  }
  haploid <- if (is.null(hap)) rep(FALSE, n) else rowSums(hap) > 0
  rows <- which(haploid)
  if (length(rows)) {
    sub <- code[rows, , drop = FALSE]
    het <- sub == 3L
    if (any(het)) {
      first <- which(het, arr.ind = TRUE)
      first <- first[order(first[, 1], first[, 2]), , drop = FALSE][1, ]
      who <- if (is.null(g$ids)) sprintf("row %d", rows[first[1]]) else
        sprintf("'%s'", g$ids[rows[first[1]]])
      message(sprintf(paste("%s of haploid people (males) in '%s' set missing as genotyping",
                            "errors (first: person %s at SNP '%s')"),
                      .plural(sum(het), "heterozygous call"), arg, who, g$snps[first[2]]))
      sub[het] <- 0L
    }
    code[rows, ] <- sub
  }
  clean <- code
  if (length(rows)) {
    sub <- code[rows, , drop = FALSE]
    sub[sub == 1L] <- 4L
    sub[sub == 2L] <- 5L
    sub[sub == 0L] <- 6L
    code[rows, ] <- sub
  }
  list(x_linked = TRUE, code = code, clean = clean, haploid = haploid)
}

# A fit with what it says about the X: `x_linked`, `haploid` (per person)
# and `sexes`, the males (haploid) and females (diploid) it used.
.with_x <- function(fit, x, chrx) {
  fit$x_linked <- x$x_linked
  fit$chrx <- chrx
  fit$haploid <- x$haploid
  fit$sexes <- if (x$x_linked) c(males = sum(x$haploid), females = sum(!x$haploid)) else NULL
  fit
}

# The line of a fit of unrelated people fitted as X-linked.
.x_unrelated_line <- function(sexes, indent = "") {
  if (is.null(sexes)) return(invisible())
  cat(sprintf("%sX-linked: %s (haploid, one haplotype each) and %s used\n", indent,
              .plural(sexes[["males"]], "male"), .plural(sexes[["females"]], "female")))
}

# The most SNPs of one haplotype fit: the full method's (as wide as the
# engine's haplotype codes) and the classic method's.
.max_hap_snps <- 64L
.max_classic_snps <- 16L

# One estimate of the chosen method on a genotype code matrix: the numbers
# of the engine as a list (see the two entries for the fields).
.hap_em_fit <- function(code, min_freq, per_person, method, n_starts, tol, max_iter, seed,
                        threads = 1L) {
  # the classic method takes no starts, tolerance or seed
  if (method == "classic") {
    mode <- switch(per_person, none = 2L, pairs = 1L, counts = 0L)
    # the entry reads the integer matrix in place too
    if (!is.integer(code)) storage.mode(code) <- "integer"
    .Call(C_kv_unrelated_classic, code, as.double(min_freq), mode)
  } else {
    mode <- switch(per_person, none = 0L, pairs = 1L, counts = 2L)
    # the entry reads the integer matrix in place
    .Call(C_kv_hap_em_full, code, as.double(min_freq), as.integer(n_starts),
          as.double(tol), as.integer(max_iter), as.double(seed), mode, as.integer(threads))
  }
}

# The starts of one full fit shared out between the workers of `backend`:
# each worker runs a slice of starts 1..n_starts and returns their
# summaries; this process runs the best start (a fit on the candidate
# search), or the starts within 1 of the best and the starts the engine
# adds past n_starts (the phase search's and the extra starts of a fit over
# every compatible pair), which give the fit and its ties. Starts further below cannot be the best, nor a maximum within
# 0.5 of it, so the result is that of one run over all the starts.
.hap_em_fit_sliced <- function(backend, code, min_freq, per_person, n_starts, tol, max_iter,
                               seed, threads) {
  slice_ct <- min(n_starts, max(1L, .parallel_width(backend)))
  cut <- unname(split(seq_len(n_starts), ceiling(seq_len(n_starts) * slice_ct / n_starts)))
  parts <- .parallel_lapply(backend, cut, .hap_em_starts_worker, code = code,
                            min_freq = min_freq, n_starts = n_starts, tol = tol, max_iter = max_iter, seed = seed,
                            threads = threads)
  loglik <- unlist(lapply(parts, `[[`, "loglik"))
  iterations <- unlist(lapply(parts, `[[`, "iterations"))
  converged <- unlist(lapply(parts, `[[`, "converged"))
  if (length(loglik) != n_starts)
    .stop_engine(sprintf("the workers of 'cl' returned %d starts of %d", length(loglik), n_starts),
                 call. = FALSE)
  # a fit on the candidate search keeps its first highest start and reports
  # no ties (tie_count NA): that start alone gives it
  searched <- is.na(parts[[1]]$tie_count)
  near <- if (searched) which.max(loglik) else which(loglik >= max(loglik) - 1)
  mode <- switch(per_person, none = 0L, pairs = 1L, counts = 2L)
  raw <- .Call(C_kv_hap_em_full_starts, code, as.double(min_freq), as.integer(n_starts),
               as.double(tol), as.integer(max_iter), as.double(seed), mode, as.integer(threads),
               as.integer(near), TRUE)
  ran <- c(near, n_starts + seq_len(length(raw$start_loglik) - length(near)))
  all_ll <- c(loglik, rep(NA_real_, length(ran) - length(near)))
  all_it <- c(as.integer(iterations), rep(NA_integer_, length(ran) - length(near)))
  all_cv <- c(as.logical(converged), rep(NA, length(ran) - length(near)))
  all_ll[ran] <- raw$start_loglik
  all_it[ran] <- raw$start_iterations
  all_cv[ran] <- raw$start_converged
  raw$start_loglik <- all_ll
  raw$start_iterations <- all_it
  raw$start_converged <- all_cv
  raw$best_start <- ran[raw$best_start]
  raw
}

# One worker's slice `starts` of a full fit: each start's summary.
.hap_em_starts_worker <- function(starts, code, min_freq, n_starts, tol, max_iter, seed,
                                  threads) {
  raw <- .Call(C_kv_hap_em_full_starts, code, as.double(min_freq), as.integer(n_starts), as.double(tol),
               as.integer(max_iter), as.double(seed), 0L, as.integer(threads),
               as.integer(starts), FALSE)
  list(loglik = raw$start_loglik, iterations = raw$start_iterations,
       converged = raw$start_converged, tie_count = raw$tie_count)
}

# A seed for the library's own generators, drawn from R's generator so that
# set.seed() reproduces a run.
.draw_seed <- function() floor(stats::runif(1) * 2147483647)

.hap_em_result <- function(raw, g, min_freq, per_person, method, call) {
  ids <- if (is.null(g$ids)) seq_len(nrow(g$code)) else g$ids
  hap <- raw$haplotype
  ord <- order(-raw$frequency, hap)
  haplotypes <- data.frame(haplotype = hap[ord],
                           alleles = .haplotype_labels(hap[ord], g$alleles),
                           stringsAsFactors = FALSE)
  haplotypes <- cbind(haplotypes, .haplotype_columns(hap[ord], g$alleles),
                      frequency = raw$frequency[ord])
  # the engine's columns as they are (a row per pair of each person: at
  # biobank size data.frame() would copy them all once more)
  pr <- raw$pairs
  if (!is.null(g$ids)) pr$person <- g$ids[pr$person]
  pairs <- structure(pr[c("person", "rank", "haplotype1", "haplotype2", "P", "D")],
                     class = "data.frame", row.names = .set_row_names(length(pr$rank)))
  pp <- raw$per_person
  if (!is.null(pp)) rownames(pp) <- as.character(ids)
  unexplained <- if (is.null(raw$unexplained)) integer() else as.integer(raw$unexplained)
  loglik <- raw$loglik
  loglik_engine <- NULL
  if (length(unexplained)) {
    # the classic engine adds a penalty per unexplained person to its value:
    # that is no log-likelihood of the data
    loglik_engine <- loglik
    loglik <- NA_real_
    warning(sprintf(paste("%d %s (first: row %d) %s genotypes that no listed haplotype pair",
                          "explains and %s left out of the estimate, so the log-likelihood",
                          "is NA (the engine's value is in 'loglik_engine'); method = \"full\"",
                          "explains everyone"),
                    length(unexplained), if (length(unexplained) == 1) "person" else "people",
                    unexplained[1], if (length(unexplained) == 1) "has" else "have",
                    if (length(unexplained) == 1) "is" else "are"), call. = FALSE)
  }
  if (!is.null(raw$start_converged) && !raw$start_converged[raw$best_start])
    warning(sprintf(paste("the best start stopped after %d EM %s without reaching",
                          "'tol'; raise 'max_iter'"),
                    as.integer(raw$start_iterations[raw$best_start]),
                    if (raw$start_iterations[raw$best_start] == 1) "iteration" else "iterations"),
            call. = FALSE)
  starts <- NULL
  if (!is.null(raw$start_loglik))
    starts <- data.frame(start = seq_along(raw$start_loglik), loglik = raw$start_loglik,
                         iterations = as.integer(raw$start_iterations),
                         converged = as.logical(raw$start_converged))
  structure(list(haplotypes = haplotypes, loglik = loglik, loglik_engine = loglik_engine,
                 n_fitted = if (is.null(raw$n_fitted)) NA_integer_ else as.integer(raw$n_fitted),
                 pairs = pairs,
                 per_person = pp, unexplained = unexplained, starts = starts,
                 best_start = raw$best_start, iterations = raw$iterations,
                 ties = .hap_em_ties(raw), snps = g$snps, alleles = g$alleles, method = method, min_freq = min_freq,
                 n_people = nrow(g$code), missing_share = .missing_share(g$code), call = call,
                 genotypes = g),
            class = "hap_em")
}

# The share of missing calls (code 0) of a code matrix, a column at a time:
# no logical temporary of the matrix's size.
.missing_share <- function(code) {
  if (!length(code)) return(NaN)
  missing <- 0
  for (j in seq_len(ncol(code))) missing <- missing + sum(code[, j] == 0L)
  missing / length(code)
}

# The distinct maxima within 0.5 log-likelihood units of the best that the
# starts reached, and the largest total variation distance between the
# best's frequencies and theirs (NULL where the engine does not compare).
.hap_em_ties <- function(raw) {
  if (is.null(raw$tie_count) || is.na(raw$tie_count)) return(NULL)
  list(count = as.integer(raw$tie_count), spread = as.numeric(raw$tie_spread))
}

#' @export
print.hap_em <- function(x, digits = 4, max_rows = 20, ...) {
  cat(sprintf("Haplotype frequencies (%s EM): %d people, %d SNPs\n", x$method, x$n_people,
              length(x$snps)))
  cat(.snp_span(x$snps, x$genotypes$chr, x$genotypes$pos), "\n", sep = "")
  .x_unrelated_line(x$sexes)
  cat(sprintf("Log-likelihood %s; %d haplotypes with frequency >= %s\n",
              format(x$loglik, digits = 10), nrow(x$haplotypes), format(x$min_freq)))
  tab <- x$haplotypes[, c("haplotype", "alleles", "frequency")]
  tab$frequency <- round(tab$frequency, digits)
  print(utils::head(tab, max_rows), row.names = FALSE)
  if (nrow(tab) > max_rows) cat(sprintf("... %d more\n", nrow(tab) - max_rows))
  if (length(x$unexplained))
    cat(sprintf("%d people left out of the estimate (no listed pair explains them)\n",
                length(x$unexplained)))
  invisible(x)
}

#' @export
summary.hap_em <- function(object, ...) {
  pr <- object$pairs[object$pairs$rank == 1L, , drop = FALSE]
  structure(list(method = object$method, n_people = object$n_people,
                 n_snps = length(object$snps), missing_share = object$missing_share,
                 loglik = object$loglik, loglik_engine = object$loglik_engine,
                 df = max(object$n_fitted - 1L, 0L), haplotypes = object$haplotypes,
                 reported_share = sum(object$haplotypes$frequency),
                 starts = object$starts, best_start = object$best_start,
                 iterations = object$iterations, unexplained = object$unexplained,
                 phase_certain = mean(pr$P > 0.99), ties = object$ties,
                 x_linked = isTRUE(object$x_linked), sexes = object$sexes),
            class = "summary.hap_em")
}

#' @export
print.summary.hap_em <- function(x, ...) {
  cat(sprintf("Haplotype frequencies (%s EM)\n", x$method))
  cat(sprintf("  %d people, %d SNPs, %.2f%% of calls missing\n", x$n_people, x$n_snps,
              100 * x$missing_share))
  .x_unrelated_line(x$sexes, "  ")
  cat(sprintf("  log-likelihood %s (%d free frequencies)\n", format(x$loglik, digits = 10),
              x$df))
  if (!is.null(x$loglik_engine))
    cat(sprintf(paste("  (NA: people were left out; the classic engine's value %s adds",
                      "10000 per person left out)\n"), format(x$loglik_engine, digits = 10)))
  if (!is.null(x$starts)) {
    cat(sprintf("  %d start(s); best: start %d; %s\n", nrow(x$starts), x$best_start,
                if (all(x$starts$converged)) "all converged" else
                  sprintf("%d did not converge", sum(!x$starts$converged))))
    print(x$starts, row.names = FALSE)
    spread <- diff(range(x$starts$loglik))
    if (is.finite(spread) && spread > 0.01)
      cat(sprintf(paste("  the starts reached log-likelihoods up to %.3g apart: other maxima",
                        "exist, and more starts (n_starts) may find a higher one\n"), spread))
  } else if (!is.null(x$iterations)) {
    cat(sprintf("  %d EM iterations\n", x$iterations))
  }
  if (!is.null(x$ties)) {
    if (x$ties$count > 1L && x$ties$spread > 0.01) {
      cat(sprintf(paste("  %d different maxima lie within 0.5 log-likelihood units of the best;",
                        "their frequencies differ from the best's by up to %.2f in total",
                        "variation distance: the sample cannot tell them apart\n"),
                  x$ties$count, x$ties$spread))
    } else {
      cat("  no other maximum found within 0.5 log-likelihood units of the best\n")
    }
  }
  cat(sprintf("  %d haplotypes reported, %.4f of the frequency mass\n", nrow(x$haplotypes),
              x$reported_share))
  cat(sprintf("  people whose best pair has P > 0.99: %.1f%%\n", 100 * x$phase_certain))
  if (length(x$unexplained))
    cat(sprintf("  %d people left out of the estimate (rows %s)\n", length(x$unexplained),
                paste(utils::head(x$unexplained, 10), collapse = ", ")))
  tab <- x$haplotypes[, c("haplotype", "alleles", "frequency")]
  print(tab, row.names = FALSE, digits = 4)
  invisible(x)
}

#' @export
as.data.frame.hap_em <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$haplotypes
}

#' Log-likelihood, frequencies and sample size of a haplotype fit
#'
#' `logLik()` gives the fit's log-likelihood with `df`, the number of
#' haplotypes of the fitted model (every haplotype of positive frequency, those
#' a `min_freq = 0` fit lists) minus 1, and `nobs`, the people whose
#' genotypes the estimate used; so `AIC()` and `BIC()` work and do not depend
#' on the display threshold `min_freq`. `coef()` gives the reported
#' frequencies named by haplotype.
#' @param object a `hap_em` fit.
#' @param ... unused.
#' @return `logLik()`: an object of class `logLik`; `coef()`: a named numeric
#'   vector; `nobs()`: a whole number.
#' @examples
#' fit <- hap_em(c("1312", "3332", "1111", "3333", "2213", "1212"), min_freq = 0.1)
#' logLik(fit)
#' AIC(fit)
#' coef(fit)
#' @name hap_em-model
#' @importFrom stats nobs coef logLik
NULL

#' @rdname hap_em-model
#' @export
logLik.hap_em <- function(object, ...) {
  structure(object$loglik, df = max(object$n_fitted - 1L, 0L), nobs = nobs.hap_em(object),
            class = "logLik")
}

#' @rdname hap_em-model
#' @export
nobs.hap_em <- function(object, ...) object$n_people - length(object$unexplained)

#' @rdname hap_em-model
#' @export
coef.hap_em <- function(object, ...) {
  stats::setNames(object$haplotypes$frequency, object$haplotypes$haplotype)
}

#' @export
plot.hap_em <- function(x, max_haplotypes = 30, ...) {
  tab <- utils::head(x$haplotypes, max_haplotypes)
  labels <- if (all(x$alleles$allele1 == "1")) tab$haplotype else tab$alleles
  old <- graphics::par(mar = c(4, max(6, 0.6 * max(nchar(labels))), 3, 1))
  on.exit(graphics::par(old))
  graphics::barplot(rev(tab$frequency), names.arg = rev(labels), horiz = TRUE, las = 1,
                    xlab = "estimated frequency", cex.names = 0.8,
                    main = sprintf("Haplotype frequencies (%d people, %d SNPs)",
                                   x$n_people, length(x$snps)), ...)
  invisible(x)
}

# The SNPs of a fit in one line: all of them when few, else the first and
# the last, with their positions when the genotypes carry them.
.snp_span <- function(snps, chr = NULL, pos = NULL, max_listed = 8L) {
  k <- length(snps)
  if (!k) return("SNPs: none")
  where <- function(i) {
    if (is.null(pos) || length(pos) != k || is.na(pos[i])) return(snps[i])
    sprintf("%s (%s%s)", snps[i],
            if (!is.null(chr) && length(chr) == k && !is.na(chr[i])) paste0(chr[i], ":") else "",
            format(pos[i], scientific = FALSE, big.mark = ","))
  }
  if (k <= max_listed) return(paste("SNPs:", paste(vapply(seq_len(k), where, ""), collapse = ", ")))
  sprintf("SNPs: %s to %s", where(1L), where(k))
}
