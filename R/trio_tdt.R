# trio_tdt(): haplotype transmission test in nuclear families, with the
# result object and its methods.

#' Haplotype transmission test in trios and nuclear families
#'
#' Estimates the haplotype frequencies of the parents of nuclear families by
#' EM and tests each common haplotype for transmission from heterozygous
#' parents to affected children (a haplotype transmission/disequilibrium
#' test).
#'
#' The families are built from the parent columns of `ped`: rows may come in
#' any order; the children of one couple (both parents present in `ped`)
#' form one family; a person who is a child in one family and a parent in
#' another takes part in both. A child with a parent who is not in `ped`
#' cannot be used, and people who are nobody's parent and have no usable
#' parents are left out; a message counts both. A couple may have at most
#' 10 genotyped children.
#'
#' Affected children (`affected` 2) are counted: `tr` sums the expected
#' transmissions of a haplotype to them from heterozygous parents and `ntr`
#' the non-transmissions. With `unaffected = "contrast"` unaffected children
#' (`affected` 1) are counted in the opposite direction; with `"ignore"` they
#' only help to resolve the parents' phase. For each haplotype with
#' frequency at least `min_freq`, `s1 = (tr - ntr)^2 / (tr + ntr)` with a
#' 1-degree-of-freedom chi-square p-value; the others are pooled in one row,
#' which has no statistic of its own (`s1` and `p.value` are `NA` there).
#' The total statistic `s` sums `s1` over the tested haplotypes; having no
#' chi-square reference, its p-value comes from permutations (`nperm`). A
#' haplotype with fewer than one informative transmission (`tr + ntr < 1`)
#' has no test: its `p.value`, `p_perm`, `p_fwer`, `rr` and interval are
#' `NA`, and `summary()` says how many there are.
#'
#' `rr = tr/ntr` estimates the haplotype relative risk of the
#' multiplicative model: the risk of disease of a child who received the
#' haplotype from a heterozygous parent over that of a child who received
#' the parent's other haplotype. On complete trios it is unbiased. When
#' parental genotypes are missing, the uncertain phase spreads the expected
#' transmissions over several haplotypes and `rr` is biased towards 1: in
#' simulations a true relative risk of 1.5 was estimated as 1.43 on
#' average, and the 95 % interval covered a true 2 in 93.3 % of the samples.
#'
#' On an X-linked region (outside the pseudo-autosomal regions) a father
#' carries one X, which he passes to every daughter and to no son, so it
#' carries no transmission information; a son receives one haplotype, from
#' his mother. There the model takes fathers and sons as haploid (one
#' haplotype each, drawn from the frequencies: a father adds one copy to
#' them, a mother two), counts only mothers' transmissions, to sons and
#' daughters alike (`tr_father` and `ntr_father` are 0), and checks a son
#' against his mother alone: a father and son never contradict each other.
#' Males may be written as haploid calls or as homozygotes (PLINK's 0/2).
#' A heterozygous call of a father or a son is a genotyping error: it is set
#' missing, with a message, and `summary()` lists the men
#' (`heterozygous_males`); a family whose X transmissions contradict Mendel
#' (a son's X that his mother lacks, or a daughter's that her parents
#' cannot give) is left out as any contradiction is, and `summary()` counts
#' it among the X-linked genotyping problems. Every child's sex must be
#' known (from `ped$sex`, or from haploid calls); the X-linked fit needs
#' `method = "full"`. `print()` and `summary()` say that the fit is
#' X-linked and how many males and females it used.
#'
#' Children coded 0/1 are caught: when no child in the families has
#' `affected` 2 the call is an error (with `unaffected = "contrast"` a
#' warning, and the unaffected children are counted on their own).
#'
#' A family's phase configurations are listed under its children, so that
#' parents' haplotype pairs that no child allows are never formed. A family
#' whose configurations would still pass about a million (parents with many
#' heterozygous or missing calls and children who do not fix their phase)
#' is left out with a warning naming its `fid` and rows, and listed in
#' `left_out`; the other families are analysed.
#'
#' `method = "full"` (the default) weighs each parental phase configuration
#' by the whole family's likelihood (the parents' haplotype frequencies and,
#' for each child, the share of the four equally likely transmissions that
#' agree with it) and runs the EM to the relative tolerance `tol`;
#' `method = "classic"` is the original algorithm of the library's `.C`
#' entry `haptdpnZR`, which weighs a configuration by the frequencies alone
#' and stops when no frequency moves by more than 0.001.
#'
#' Permutations (`nperm` > 0) keep the fitted phase probabilities and swap,
#' for each counted child with probability 1/2, the roles of its transmitted
#' and untransmitted haplotypes, drawing from the library's generator seeded
#' from R's (so `set.seed()` reproduces a run). They give the empirical
#' p-value of `s` (`p_perm`), and per haplotype the empirical p-value of
#' `s1` (column `p_perm`) and its family-wise p-value from the permutation
#' distribution of the largest `s1` (column `p_fwer`, single-step maxT).
#'
#' @param ped a data frame with columns `fid`, `iid`, `father`, `mother`,
#'   `affected` (2 affected, 1 unaffected, 0, -9 or `NA` unknown) and
#'   optionally `sex` (1 male, 2 female); its other columns hold the
#'   genotypes (allele counts or allele pairs, see [as_genotypes()]) unless
#'   `geno` is given. [read_ped()] reads one from a PLINK file.
#' @param geno genotypes in any form of [as_genotypes()], or `NULL` to take
#'   them from `ped`. Genotypes with sample identifiers (a [read_vcf()]
#'   result, row names) are matched to `ped`'s `iid` (or `fid_iid`), with a
#'   message counting the people found in only one of them; genotypes
#'   without identifiers have one row per row of `ped`.
#' @param min_freq haplotypes with estimated frequency at least `min_freq`
#'   are tested on their own (a number in \[0, 1\]). The default, 0.05, is
#'   higher than the 0.01 of [hap_em()], [hap_assoc()] and [trio_rr()] on
#'   purpose: each tested haplotype is a 1-degree-of-freedom test on the
#'   transmissions from heterozygous parents, which a rare haplotype has
#'   few of, so that its `s1` is far from its chi-square reference, and the
#'   total `s` sums every tested `s1`; the rarer haplotypes are pooled.
#' @param unaffected `"ignore"` or `"contrast"`, see Details.
#' @param engine `"haptdpnZR"` (the default) or `"haptdpn"`, the older
#'   engine, which estimates as `method = "classic"` and reports only the
#'   statistic and the best haplotype: its result has the same fields, with
#'   `transmissions`, `families` and `phase` `NULL` and `loglik` `NA`.
#' @param method `"full"` or `"classic"`, see Details.
#' @param tol relative tolerance of the full method's EM.
#' @param nperm number of permutations (0 for none, at most 10^7).
#' @param keep_perm keep the permuted values of `s` in `perm_statistic`.
#' @param progress show a progress bar during permutations.
#' @param phase also compute each family member's haplotype-pair
#'   probabilities (see [trio_phase()]).
#' @param threads threads of the permutations, on C++ threads of this R
#'   process (default 1, or `getOption("korvessa.threads")`). The results
#'   are the same for every number of threads: permutation b always starts
#'   from the generator's state b steps of one permutation on from the
#'   state drawn from R's generator. See [korvessa_parallel].
#' @param cl `NULL` to run the permutations here, or other R processes that
#'   share them out in slices: a cluster from [parallel::makeCluster()], a
#'   number of local workers, or `"future"` (see [korvessa_parallel]). Each
#'   worker fits the families again and runs its slice on `threads`
#'   threads; the results are those of `cl = NULL`. Worth it only for many
#'   permutations of a large sample: on one machine `threads` is faster.
#' @param chrx whether the region is X-linked: `"auto"` (the default) takes
#'   it from the genotype data (SNPs on chromosome `X`, `chrX` or `23`
#'   outside the pseudo-autosomal regions, as [as_genotypes()] marks them;
#'   a mix of X-linked and other SNPs is an error), `TRUE` or `FALSE`
#'   override it. With `TRUE` (or an X-linked region) a child without a sex
#'   is an error naming the child. See Details.
#' @return An object of class `trio_tdt`, a list with
#'   * `loglik`: the log-likelihood of the parental haplotype model;
#'   * `haplotypes`: data frame of the haplotypes at or above `min_freq`
#'     (`haplotype` in the library's code, `alleles` in allele labels, `code`
#'     the engine's number, `frequency`);
#'   * `transmissions`: data frame, one row per tested haplotype and one
#'     pooled row (`pooled` TRUE): `haplotype`, `alleles`, `tr`, `ntr`, `s1`,
#'     `p.value` (`NA` on the pooled row, which has no statistic of its
#'     own), `rr`, `conf.low`, `conf.high` (the transmission ratio
#'     `tr/ntr` with its 95 % interval, `NA` when a count is 0; these
#'     columns were `p_value`, `rr_lower` and `rr_upper` before, names that
#'     still read through `$` until the next release), the tallies
#'     by parent `tr_father`, `ntr_father`, `tr_mother`, `ntr_mother`, the
#'     parent-of-origin test `poo_statistic` and `poo_p_value`, and with
#'     permutations `p_perm` and `p_fwer`;
#'   * `statistic`: the total statistic `s`; `best`: the haplotype that
#'     contributes most (`best_alleles` in labels);
#'   * `p_perm`, `nperm`, `perm_statistic` (permutations);
#'   * `contradictions`: the families (`fid`) with no parental configuration
#'     consistent with Mendelian inheritance, left out of the analysis;
#'   * `left_out`: data frame of the families left out at the limit of
#'     phase configurations (`family`, `fid`, `father`, `mother`, `rows` of
#'     `ped`, and `reason`: `"no genotype calls"` for a family none of whose
#'     members has a call, the usual cause with many SNPs, else
#'     `"phase-configuration limit"`);
#'   * `families`: data frame of each family member's haplotypes in the
#'     family's most probable phase configuration (`fid`, `iid`, `role`,
#'     `genotype`, `haplotype1`, `haplotype2`), with `P` the posterior
#'     probability of that configuration given the family's genotypes under
#'     the fitted model (as `P` of [hap_em()]'s `pairs`), `D` its lead over
#'     the next configuration, and `frequency_product` the configuration's
#'     prior, the product of the parents' haplotype frequencies (doubled for
#'     each heterozygous parent), which `P` and `D` held before;
#'   * `x_linked`: whether the region was fitted as X-linked, and
#'     `heterozygous_males` (X-linked fits): the fathers and sons (`fid`,
#'     `iid`, `role`, `calls`) whose heterozygous calls were set missing;
#'     `account` counts the `males` and `females` used;
#'   * `phase` (when asked), `pedigree` (the families built), `dropped`,
#'     `account` (the counts that `summary()` prints), `snps`, `alleles`,
#'     `method`, `engine`, `call`;
#'   * `data`: what [trio_phase()] needs to fit the model again, in compact
#'     form (the genotype codes of the people used, one byte a call).
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
#'                 system.file("extdata", "trios.map", package = "korvessa"))
#' fit <- trio_tdt(ped, min_freq = 0.05)
#' fit
#' summary(fit)
#' set.seed(1)
#' fit_perm <- trio_tdt(ped, min_freq = 0.05, nperm = 200)
#' fit_perm$p_perm
#'
#' # An X-linked region: fathers carry one X (written here as homozygotes,
#' # as PLINK writes males), sons receive one of their mother's two.
#' # chrx = TRUE says the region is X-linked; a reader's chromosome X or 23
#' # does the same with the default chrx = "auto".
#' set.seed(3)
#' n <- 300
#' haps <- rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1))
#' father <- sample(4, n, TRUE)
#' m1 <- sample(4, n, TRUE)
#' m2 <- sample(4, n, TRUE)
#' sent <- ifelse(runif(n) < 0.5, m1, m2)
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
#' x_fit <- trio_tdt(x_ped, chrx = TRUE)
#' x_fit
#' @export
trio_tdt <- function(ped, geno = NULL, min_freq = 0.05, unaffected = c("ignore", "contrast"),
                     engine = c("haptdpnZR", "haptdpn"), method = c("full", "classic"),
                     tol = 1e-9, nperm = 0, keep_perm = FALSE, progress = interactive(),
                     phase = FALSE, threads = getOption("korvessa.threads", 1L),
                     chrx = "auto", cl = NULL) {
  call <- match.call()
  chrx <- .check_chrx(chrx)
  unaffected <- .match_arg(unaffected)
  engine <- .match_arg(engine)
  method <- .match_arg(method)
  min_freq <- .check_fraction(min_freq, "min_freq")
  tol <- .check_positive(tol, "tol")
  nperm <- .check_count(nperm, "nperm", min = 0L, max = 1e7)
  keep_perm <- .check_flag(keep_perm, "keep_perm")
  progress <- .check_flag(progress, "progress")
  phase <- .check_flag(phase, "phase")
  threads <- .check_threads(threads)
  prep <- .trio_prepare(ped, geno, unaffected, chrx = chrx)
  fam <- prep$fam
  if (!length(fam$rows))
    .stop_input("'ped' holds no family with both parents and a child present", call. = FALSE)
  .trio_check_affected(fam, unaffected)
  if (prep$x$x_linked && (engine == "haptdpn" || method == "classic"))
    .stop_input(paste("an X-linked region is fitted with engine = \"haptdpnZR\" and",
                      "method = \"full\" only (or give chrx = FALSE to fit it as autosomal)"),
                call. = FALSE)
  # The older engine estimates as the classic method does and reports only
  # the statistic and the best haplotype.
  if (engine == "haptdpn") {
    method <- "classic"
    phase <- FALSE
  }
  raw <- .trio_fit(fam, prep$g$code, min_freq, method, tol, nperm, keep_perm, progress, phase,
                   engine, threads, prep$x$sons, cl)
  .trio_result(raw, prep, min_freq, method, nperm, call, engine, tol)
}

# The permutations of a fit on the workers of `cl`: slices of consecutive
# permutations, each worker fitting the families again (a fit costs far
# less than many permutations) and starting from this process's generator
# state, so that every slice draws the run's permutation seed. This process
# runs permutation 1 with the fit of the result last, leaving R's generator
# as one run would; the counts of the slices add up to those of one run.
.trio_fit_sliced <- function(backend, job, nperm, slice_ct) {
  rest <- seq.int(2L, nperm)
  cut <- c(list(1L), split(rest, ceiling(seq_along(rest) * slice_ct / length(rest))))
  state <- .rng_state()
  others <- .parallel_lapply(backend, cut[-1], .trio_perm_worker, job = job, state = state)
  .rng_restore(state)
  raw <- do.call(.trio_call, c(job, list(nperm = c(length(cut[[1]]), 1))))
  slices <- c(list(list(p_perm = raw$p_perm, tr_p_perm = raw$transmissions$p_perm,
                        tr_p_fwer = raw$transmissions$p_fwer,
                        perm_statistic = raw$perm_statistic, n = length(cut[[1]]))),
              others)
  # each slice's p-values are (1 + count) / (1 + its permutations)
  total <- function(field) {
    counts <- lapply(slices, function(sl) round(sl[[field]] * (1 + sl$n) - 1))
    (1 + Reduce(`+`, counts)) / (1 + nperm)
  }
  raw$p_perm <- total("p_perm")
  if (!is.null(raw$transmissions)) {
    raw$transmissions$p_perm <- total("tr_p_perm")
    raw$transmissions$p_fwer <- total("tr_p_fwer")
  }
  if (!is.null(raw$perm_statistic))
    raw$perm_statistic <- unlist(lapply(slices, `[[`, "perm_statistic"), use.names = FALSE)
  raw$nperm <- as.integer(nperm)
  raw
}

# On a worker: permutations b (consecutive) of the run, from the generator
# state of the calling process.
.trio_perm_worker <- function(b, job, state) {
  assign(".Random.seed", state, envir = globalenv())
  job$phase <- FALSE
  raw <- do.call(get(".trio_call", envir = asNamespace("korvessa")),
                 c(job, list(nperm = c(length(b), b[1]))))
  list(p_perm = raw$p_perm, tr_p_perm = raw$transmissions$p_perm,
       tr_p_fwer = raw$transmissions$p_fwer, perm_statistic = raw$perm_statistic,
       n = length(b))
}

# Children coded 0/1 would all read as unknown or unaffected.
.trio_check_affected <- function(fam, unaffected) {
  if (fam$children_affected > 0) return(invisible())
  msg <- paste("no child in the families is affected: 'affected' is 2 for an affected and 1",
               "for an unaffected child, so a 0/1 coding must be recoded (for example",
               "ped$affected <- ped$affected + 1)")
  if (unaffected == "ignore") .stop_input(msg, call. = FALSE)
  warning(paste0(msg, "; only the unaffected children are counted, in the opposite direction"),
          call. = FALSE)
}

# The checked pedigree, its families and the genotype codes of its rows.
# A scan's region may hold more SNPs than one analysis takes (its windows
# are checked on their own).
.trio_prepare <- function(ped, geno, unaffected, max_snps = 31L, chrx = "auto") {
  p <- .check_ped(ped)
  # an explicit chrx reaches the reading of the genotypes too (a reader's
  # own holds otherwise)
  read <- function(x, arg) {
    if (identical(chrx, "auto")) as_genotypes(x, max_snps = max_snps, arg = arg)
    else as_genotypes(x, max_snps = max_snps, arg = arg, chrx = chrx)
  }
  if (is.null(geno)) {
    g <- if (inherits(ped, "korvessa_ped") && !is.null(attr(ped, "snp_info"))) read(ped, "ped")
         else .ped_genotypes(ped, max_snps)
  } else {
    g <- .match_genotypes_to_ped(read(geno, "geno"), p)
  }
  fam <- .build_families(p, unaffected)
  x <- .trio_x(p, g, fam, chrx)
  g$code <- x$code
  x$code <- NULL
  dropped <- list(no_parents_in_data = data.frame(fid = p$fid[fam$no_parents_in_data],
                                                  iid = p$iid[fam$no_parents_in_data],
                                                  stringsAsFactors = FALSE),
                  unconnected = data.frame(fid = p$fid[fam$unconnected],
                                           iid = p$iid[fam$unconnected],
                                           stringsAsFactors = FALSE))
  if (length(fam$no_parents_in_data))
    message(sprintf(paste("%d %s a parent who is not in 'ped' and cannot be used",
                          "(first: '%s' of family '%s')"),
                    length(fam$no_parents_in_data),
                    if (length(fam$no_parents_in_data) == 1) "child has" else "children have",
                    p$iid[fam$no_parents_in_data[1]], p$fid[fam$no_parents_in_data[1]]))
  if (length(fam$unconnected))
    message(sprintf("%d %s nobody's parent and %s no parents in 'ped'; left out",
                    length(fam$unconnected),
                    if (length(fam$unconnected) == 1) "person is" else "people are",
                    if (length(fam$unconnected) == 1) "has" else "have"))
  list(p = p, g = g, fam = fam, dropped = dropped, x = x)
}

# Whether the region is X-linked, and what that needs: every child's sex
# (from 'ped', or a person's haploid calls), the sons among the families'
# rows (`sons`, NULL for an autosomal region), and the calls a male cannot
# have, a heterozygous one of a father or a son, set missing as genotyping
# errors and listed in `heterozygous_males`.  `code` is the cleaned matrix.
.trio_x <- function(p, g, fam, chrx) {
  xl <- g$x_linked
  none <- list(x_linked = FALSE, sons = NULL, code = g$code, heterozygous_males = NULL)
  if (isFALSE(chrx) || !ncol(g$code)) return(none)
  if (identical(chrx, "auto")) {
    if (any(xl %in% TRUE) && any(xl %in% FALSE))
      .stop_input(sprintf(paste("the SNPs mix X-linked ones ('%s') and others ('%s', autosomal",
                                "or pseudo-autosomal): analyse them apart, or give chrx"),
                          g$snps[which(xl %in% TRUE)[1]], g$snps[which(xl %in% FALSE)[1]]),
                  call. = FALSE)
    if (!all(xl %in% TRUE)) return(none)
  }
  n <- length(p$iid)
  sex <- if (is.null(p$sex)) integer(n) else p$sex
  # a person whose sex 'ped' leaves open but who has haploid calls is male
  if (!is.null(g$ploidy)) sex[sex == 0L & rowSums(g$ploidy == 1L) > 0L] <- 1L
  sex[fam$rows[fam$role == "father"]] <- 1L
  sex[fam$rows[fam$role == "mother"]] <- 2L
  child <- fam$role == "child"
  unknown <- fam$rows[child & sex[fam$rows] == 0L]
  if (length(unknown))
    .stop_input(sprintf(paste("an X-linked region needs every child's sex, but person '%s' of",
                              "family '%s' (row %d of 'ped') has none: give 'sex' in 'ped'",
                              "(1 male, 2 female)%s"), p$iid[unknown[1]], p$fid[unknown[1]],
                        unknown[1], if (isTRUE(chrx)) "" else
                          ", or chrx = FALSE to fit the region as autosomal"), call. = FALSE)
  is_male <- logical(n)
  is_male[fam$rows[sex[fam$rows] == 1L]] <- TRUE
  males <- which(is_male)
  code <- g$code
  het <- code[males, , drop = FALSE] == 3L
  calls <- rowSums(het)
  bad <- males[calls > 0]
  heterozygous_males <- .rr_frame(fid = p$fid[bad], iid = p$iid[bad],
                                  role = ifelse(bad %in% fam$rows[fam$role == "father"],
                                                "father", "son"),
                                  calls = as.integer(calls[calls > 0]))
  if (length(bad)) {
    sub <- code[males, , drop = FALSE]
    sub[het] <- 0L
    code[males, ] <- sub
    message(sprintf(paste("%s of %s at X-linked SNPs set missing as genotyping errors (first:",
                          "%s '%s' of family '%s'); summary() lists them"),
                    .plural(sum(calls), "heterozygous call"),
                    .plural(length(bad), "male"), heterozygous_males$role[1],
                    heterozygous_males$iid[1], heterozygous_males$fid[1]))
  }
  list(x_linked = TRUE, sons = child & sex[fam$rows] == 1L, code = code,
       heterozygous_males = heterozygous_males, sex = sex)
}

# One run of the engine on the built families: its numbers as a list.
.trio_fit <- function(fam, code, min_freq, method, tol, nperm, keep_perm, progress, phase,
                      engine = "haptdpnZR", threads = 1L, sons = NULL, cl = NULL) {
  backend <- .parallel_backend(cl)
  if (backend$own) on.exit(parallel::stopCluster(backend$cl), add = TRUE)
  width <- .parallel_width(backend)
  if (backend$kind != "here" && nperm > 1L && width > 0L) {
    job <- list(famid = fam$famid, pid = fam$pid, code = .trio_rows(code, fam$rows),
                status = as.integer(fam$status), min_freq = as.double(min_freq),
                method = .trio_method_code(method, engine), tol = as.double(tol),
                keep_perm = keep_perm, phase = phase, progress = NULL,
                threads = as.integer(threads), perm_keys = fam$perm_keys, sons = sons)
    return(.trio_fit_sliced(backend, job, nperm, min(nperm - 1L, width)))
  }
  bar <- NULL
  if (progress && nperm > 0L) {
    bar <- utils::txtProgressBar(min = 0, max = 1, style = 3)
    on.exit(close(bar), add = TRUE)
  }
  tick <- if (is.null(bar)) NULL else function(done) utils::setTxtProgressBar(bar, done)
  .trio_call(fam$famid, fam$pid, .trio_rows(code, fam$rows), as.integer(fam$status),
             as.double(min_freq), .trio_method_code(method, engine), as.double(tol),
             as.integer(nperm), keep_perm, phase, tick, as.integer(threads), fam$perm_keys, sons)
}

# The engine's rows of a code matrix, in family order (an integer matrix, as
# the native fit reads it in place).
.trio_rows <- function(code, rows) {
  out <- code[rows, , drop = FALSE]
  storage.mode(out) <- "integer"
  dimnames(out) <- NULL
  out
}

# The native fit (its errors arrive as the package's conditions).
.trio_call <- function(famid, pid, code, status, min_freq, method, tol, nperm, keep_perm, phase,
                       progress, threads, perm_keys = NULL, sons = NULL) {
  .Call(C_kv_trio_fit, famid, pid, code, status, min_freq, method, tol, nperm, keep_perm, phase,
        progress, threads, perm_keys, sons)
}


.trio_method_code <- function(method, engine) {
  if (engine == "haptdpn") 2L else if (method == "full") 1L else 0L
}

# What trio_phase() needs to fit the model again, kept in the fit: each
# family's size, the genotype codes of the people it uses, once each (raw,
# one byte a call), their identifiers and the settings.
.trio_data <- function(prep, min_freq, method, tol, engine) {
  fam <- prep$fam
  people <- unique(fam$rows)
  code <- prep$g$code[people, , drop = FALSE]
  list(size = fam$families$children + 2L, member = match(fam$rows, people),
       status = as.integer(fam$status), code = array(as.raw(code), dim(code)),
       fid = prep$p$fid[people], iid = prep$p$iid[people], min_freq = min_freq,
       method = method, tol = tol, engine = engine, sons = prep$x$sons)
}

# Position in the engine's rows of its (family, member) identifiers.
.trio_engine_row <- function(size, famid, pid) {
  start <- cumsum(size) - size
  start[as.integer(famid)] + as.integer(pid)
}

# The engine's phase table in the user's identifiers: one row per
# membership; `family` tells apart the two families of a person who is a
# child in one and a parent in another.
.trio_phase_table <- function(ph, data) {
  m <- data$member[.trio_engine_row(data$size, ph$fid, ph$iid)]
  data.frame(family = as.integer(ph$fid), fid = data$fid[m], iid = data$iid[m], role = ph$role,
             haplotype1 = ph$haplotype1, haplotype2 = ph$haplotype2,
             probability = ph$probability, stringsAsFactors = FALSE)
}

# A row with fewer informative transmissions (tr + ntr) has no test.
.trio_min_informative <- 1

# The families the engine left out at its state limit, as a warning in the
# user's identifiers and a data frame.
.trio_left_out <- function(raw, fam, data) {
  lo <- raw$left_out
  if (is.null(lo) || !length(lo$family))
    return(data.frame(family = integer(), fid = character(), father = character(),
                      mother = character(), rows = character(), reason = character(),
                      stringsAsFactors = FALSE))
  f <- lo$family
  start <- cumsum(data$size) - data$size
  members <- lapply(f, function(k) start[k] + seq_len(data$size[k]))
  user_rows <- vapply(members, function(m) paste(fam$rows[m], collapse = ", "), "")
  # a family whose members have no call at all: every phase configuration
  # is allowed, which is what passes the limit
  uncalled <- vapply(members, function(m) all(data$code[data$member[m], ] == as.raw(0L)), TRUE)
  out <- data.frame(family = f, fid = fam$families$fid[f], father = fam$families$father[f],
                    mother = fam$families$mother[f], rows = user_rows,
                    reason = ifelse(uncalled, "no genotype calls", "phase-configuration limit"),
                    stringsAsFactors = FALSE)
  limit_why <- if (all(lo$limit == raw$state_limit))
    sprintf(paste("the parents' genotypes allow more than %.0f phase configurations that",
                  "agree with the children (many heterozygous or missing calls)"),
            raw$state_limit)
  else
    sprintf(paste("the phase configurations of all families would pass %.0f (many",
                  "heterozygous or missing calls)"), max(lo$limit))
  uncalled_why <- paste("none of its members has a genotype call at these SNPs, so it carries",
                        "no information; drop it from 'ped' or give its genotypes")
  say <- function(i, why) {
    if (length(i) == 1)
      warning(sprintf("family '%s' (rows %s) is left out: %s", out$fid[i], out$rows[i], why),
              call. = FALSE)
    else
      warning(sprintf("%d families are left out (first: family '%s', rows %s): %s", length(i),
                      out$fid[i[1]], out$rows[i[1]],
                      sub("^none of its members has", "none of their members have",
                          sub("so it carries", "so they carry", sub("drop it", "drop them",
                                                                    why)))),
              call. = FALSE)
  }
  if (any(uncalled)) say(which(uncalled), uncalled_why)
  if (any(!uncalled)) say(which(!uncalled), limit_why)
  out
}

.trio_result <- function(raw, prep, min_freq, method, nperm, call, engine = "haptdpnZR",
                         tol = 1e-9) {
  fam <- prep$fam
  p <- prep$p
  alleles <- prep$g$alleles
  data <- .trio_data(prep, min_freq, method, tol, engine)
  first_row <- function(engine_fid) fam$rows[.trio_engine_row(data$size, engine_fid, 1L)]
  # Most frequent haplotype first (the engine lists them in order of first
  # appearance, which depends on the order of the families).
  hap <- raw$haplotypes
  ord <- order(-hap$frequency, hap$haplotype, method = "radix")
  haplotypes <- data.frame(haplotype = hap$haplotype[ord],
                           alleles = .haplotype_labels(hap$haplotype[ord], alleles),
                           code = as.integer(hap$code[ord]), frequency = hap$frequency[ord],
                           stringsAsFactors = FALSE)
  older <- engine == "haptdpn"
  tab <- NULL
  if (!older) {
    tr <- raw$transmissions
    tr_order <- c(match(haplotypes$haplotype, tr$haplotype), which(as.logical(tr$pooled)))
    tr <- lapply(tr, function(v) v[tr_order])
    pooled <- as.logical(tr$pooled)
    informative <- tr$tr + tr$ntr >= .trio_min_informative
    tab <- data.frame(haplotype = ifelse(pooled, "other", tr$haplotype),
                      alleles = ifelse(pooled, "other",
                                       .haplotype_labels(tr$haplotype, alleles)),
                      tr = tr$tr, ntr = tr$ntr,
                      # the pooled row has no statistic of its own
                      s1 = ifelse(pooled, NA_real_, tr$s1),
                      p.value = ifelse(pooled | !informative, NA_real_,
                                       stats::pchisq(tr$s1, df = 1, lower.tail = FALSE)),
                      pooled = pooled, stringsAsFactors = FALSE)
    ratio <- .transmission_ratio(tr$tr, tr$ntr)
    ratio[!informative, ] <- NA_real_
    tab <- cbind(tab, ratio)
    tab$tr_father <- tr$tr_father
    tab$ntr_father <- tr$ntr_father
    tab$tr_mother <- tr$tr_mother
    tab$ntr_mother <- tr$ntr_mother
    tab <- cbind(tab, .parent_of_origin(tr$tr_father, tr$ntr_father, tr$tr_mother,
                                        tr$ntr_mother))
    if (nperm > 0L) {
      tab$p_perm <- ifelse(informative, tr$p_perm, NA_real_)
      tab$p_fwer <- ifelse(informative, tr$p_fwer, NA_real_)
    }
    tab <- .result_table(tab)
  }
  p_perm <- NULL
  if (nperm > 0L) {
    p_perm <- raw$p_perm
    if (!nrow(haplotypes))
      warning("no haplotype reaches 'min_freq'; the permutation p-values are 1",
              call. = FALSE)
  }
  if (method == "full" && identical(raw$converged, FALSE))
    warning(sprintf("the EM stopped after %d iterations without reaching 'tol'",
                    as.integer(raw$iterations)), call. = FALSE)
  contradictions <- unique(p$fid[first_row(raw$contradictions)])
  if (length(contradictions))
    warning(sprintf(paste("%d %s no parental configuration consistent with Mendelian",
                          "inheritance and %s left out (first: '%s')"),
                    length(raw$contradictions),
                    if (length(raw$contradictions) == 1) "family has" else "families have",
                    if (length(raw$contradictions) == 1) "is" else "are", contradictions[1]),
            call. = FALSE)
  left_out <- .trio_left_out(raw, fam, data)
  families <- NULL
  if (!older) {
    fr <- raw$families
    member <- fam$rows[.trio_engine_row(data$size, fr$fid, fr$iid)]
    families <- data.frame(fid = p$fid[member], iid = p$iid[member], role = fr$role,
                           genotype = fr$genotype, haplotype1 = fr$haplotype1,
                           haplotype2 = fr$haplotype2, P = fr$P, D = fr$D,
                           frequency_product = fr$frequency_product,
                           stringsAsFactors = FALSE)
  }
  phase <- if (is.null(raw$phase)) NULL else .trio_phase_table(raw$phase, data)
  counted <- fam$status != 0L
  unused <- union(as.integer(raw$contradictions), raw$left_out$family)
  used <- !(rep.int(seq_along(data$size), data$size) %in% unused)
  best <- raw$best
  # the people of the families used, once each, by sex
  people_used <- unique(fam$rows[used])
  sex <- if (!is.null(prep$x$sex)) prep$x$sex else p$sex
  sex_used <- if (is.null(sex)) rep(0L, length(people_used)) else sex[people_used]
  x_linked <- isTRUE(prep$x$x_linked)
  structure(list(loglik = if (older) NA_real_ else raw$loglik, haplotypes = haplotypes,
                 transmissions = tab, statistic = raw$statistic, best = best,
                 best_alleles = if (nzchar(best)) .haplotype_labels(best, alleles) else "",
                 p_perm = p_perm, nperm = nperm, perm_statistic = raw$perm_statistic,
                 contradictions = contradictions, left_out = left_out, families = families,
                 phase = phase, iterations = raw$iterations, converged = raw$converged,
                 pedigree = fam$families,
                 dropped = prep$dropped,
                 account = list(families = length(data$size),
                                families_used = length(data$size) - length(unused),
                                children = sum(fam$role == "child"),
                                children_counted = sum(counted & used),
                                children_uncounted = sum(fam$role == "child" & !counted),
                                contradictions = length(raw$contradictions),
                                left_out = nrow(left_out),
                                uninformative = if (is.null(tab)) 0L else
                                  sum(!tab$pooled & is.na(tab$p.value)),
                                males = sum(sex_used == 1L), females = sum(sex_used == 2L),
                                sex_unknown = sum(!(sex_used %in% 1:2)),
                                heterozygous_male_calls = if (x_linked)
                                  sum(prep$x$heterozygous_males$calls) else 0L),
                 x_linked = x_linked,
                 heterozygous_males = prep$x$heterozygous_males,
                 snps = prep$g$snps, alleles = alleles, method = method, engine = engine,
                 min_freq = min_freq, data = data, call = call),
            class = "trio_tdt")
}

# Transmission ratio tr/ntr as a relative-risk estimate with its 95 % interval
# on the log scale (variance 1/tr + 1/ntr); NA where a count is 0.
.transmission_ratio <- function(tr, ntr) {
  ok <- tr > 0 & ntr > 0
  rr <- ifelse(ok, tr / ntr, NA_real_)
  se <- ifelse(ok, sqrt(1 / pmax(tr, 1e-300) + 1 / pmax(ntr, 1e-300)), NA_real_)
  z <- stats::qnorm(0.975)
  data.frame(rr = rr, conf.low = rr * exp(-z * se), conf.high = rr * exp(z * se))
}

# Equal transmission from fathers and mothers: the 1-degree-of-freedom
# chi-square of the 2 x 2 table of transmissions and non-transmissions by
# parent.
.parent_of_origin <- function(trf, ntrf, trm, ntrm) {
  n <- trf + ntrf + trm + ntrm
  den <- (trf + ntrf) * (trm + ntrm) * (trf + trm) * (ntrf + ntrm)
  stat <- ifelse(den > 0, n * (trf * ntrm - ntrf * trm)^2 / den, NA_real_)
  data.frame(poo_statistic = stat,
             poo_p_value = stats::pchisq(stat, df = 1, lower.tail = FALSE))
}

.plural <- function(n, one, many = paste0(one, "s")) sprintf("%d %s", n, if (n == 1) one else many)

#' @export
print.trio_tdt <- function(x, digits = 4, ...) {
  a <- x$account
  older <- identical(x$engine, "haptdpn")
  cat(sprintf("Haplotype transmission test (%s): %s (%d used), %s\n",
              if (older) "haptdpn engine" else paste(x$method, "EM"),
              .plural(a$families, "family", "families"), a$families_used,
              .plural(length(x$snps), "SNP")))
  if (isTRUE(x$x_linked))
    cat(sprintf(paste("X-linked: %s and %s used; fathers and sons are haploid, and only",
                      "mothers' transmissions are counted\n"),
                .plural(a$males, "male"), .plural(a$females, "female")))
  if (!older)
    cat(sprintf("Log-likelihood %s; ", format(x$loglik, digits = 10)))
  cat(sprintf("%s with frequency >= %s\n",
              .plural(nrow(x$haplotypes), "haplotype"), format(x$min_freq)))
  if (!is.null(x$transmissions)) {
    cols <- intersect(c("alleles", "tr", "ntr", "s1", "p.value", "rr", "p_perm", "p_fwer"),
                      names(x$transmissions))
    tab <- x$transmissions[, cols]
    tab$frequency <- c(x$haplotypes$frequency, NA)[seq_len(nrow(tab))]  # same order
    tab <- tab[, c("alleles", "frequency", setdiff(cols, "alleles"))]
    print(format(tab, digits = digits), row.names = FALSE)
  }
  cat(sprintf("Total statistic s = %s", format(x$statistic, digits = 6)))
  if (!is.null(x$p_perm))
    cat(sprintf(", permutation p = %s (%s)", format(x$p_perm, digits = 4),
                .plural(x$nperm, "permutation")))
  cat(sprintf("; best haplotype %s\n", if (nzchar(x$best)) x$best_alleles else "(none)"))
  n_contra <- a$contradictions
  if (n_contra)
    cat(sprintf("%s left out as Mendelian contradictions%s\n",
                .plural(n_contra, "family", "families"),
                if (isTRUE(x$x_linked)) " of X transmission (genotyping problems)" else ""))
  if (isTRUE(a$heterozygous_male_calls > 0))
    cat(sprintf("%s of %s at X-linked SNPs set missing (genotyping problems)\n",
                .plural(a$heterozygous_male_calls, "heterozygous call"),
                .plural(nrow(x$heterozygous_males), "male")))
  if (isTRUE(a$left_out > 0)) {
    uncalled <- sum(x$left_out$reason == "no genotype calls")
    if (uncalled)
      cat(sprintf("%s left out without any genotype call\n",
                  .plural(uncalled, "family", "families")))
    if (a$left_out > uncalled)
      cat(sprintf("%s left out at the phase-configuration limit\n",
                  .plural(a$left_out - uncalled, "family", "families")))
  }
  invisible(x)
}

#' @export
summary.trio_tdt <- function(object, ...) {
  structure(object, class = c("summary.trio_tdt", class(object)))
}

#' @export
print.summary.trio_tdt <- function(x, ...) {
  print.trio_tdt(x, ...)
  a <- x$account
  d <- x$dropped
  cat("\nData used and left out:\n")
  cat(sprintf("  families built from 'ped': %d; used: %d\n", a$families, a$families_used))
  if (isTRUE(x$x_linked)) {
    cat(sprintf("  fitted as X-linked: males used %d, females used %d\n", a$males, a$females))
    cat("  X-linked genotyping problems:\n")
    cat(sprintf(paste("    heterozygous calls of fathers and sons (set missing): %d, of %d",
                      "fathers and %d sons\n"), a$heterozygous_male_calls,
                sum(x$heterozygous_males$role == "father"),
                sum(x$heterozygous_males$role == "son")))
    cat(sprintf(paste("    families whose X transmissions contradict Mendel (a daughter's",
                      "X from neither parent, a son's not from his mother; left out): %d\n"),
                a$contradictions))
  }
  cat(sprintf("  families left out as Mendelian contradictions: %d\n", a$contradictions))
  uncalled <- if (is.null(x$left_out$reason)) 0L else
    sum(x$left_out$reason == "no genotype calls")
  cat(sprintf("  families left out without any genotype call: %d\n", uncalled))
  cat(sprintf("  families left out at the phase-configuration limit: %d\n",
              (if (is.null(a$left_out)) 0L else a$left_out) - uncalled))
  cat(sprintf("  children in the families: %d; counted: %d; not counted: %d",
              a$children, a$children_counted, a$children_uncounted))
  cat(" (unknown affection, unaffected ignored, or in a family left out)\n")
  cat(sprintf("  children with a parent not in 'ped' (not usable): %d\n",
              nrow(d$no_parents_in_data)))
  cat(sprintf("  people who are nobody's parent and have no parents in 'ped': %d\n",
              nrow(d$unconnected)))
  if (!is.null(x$iterations))
    cat(sprintf("  EM iterations: %d (%s)\n", as.integer(x$iterations),
                if (isTRUE(x$converged)) "converged" else if (x$method == "classic")
                  "classic stopping rule" else "did not converge"))
  if (isTRUE(a$uninformative > 0))
    cat(sprintf(paste("  %s with fewer than %g informative transmission (tr + ntr):",
                      "no p-value and no relative risk\n"),
                .plural(a$uninformative, "haplotype"), .trio_min_informative))
  ids <- function(v) paste(utils::head(sprintf("'%s'", v), 10), collapse = ", ")
  more <- function(v) if (length(v) > 10) sprintf(" and %d more", length(v) - 10) else ""
  if (length(x$contradictions))
    cat(sprintf("\nFamily identifiers (fid) of the contradictions: %s%s\n",
                ids(x$contradictions), more(x$contradictions)))
  if (NROW(x$heterozygous_males))
    cat(sprintf("Males with heterozygous X-linked calls (iid): %s%s\n",
                ids(x$heterozygous_males$iid), more(x$heterozygous_males$iid)))
  if (NROW(x$left_out))
    cat(sprintf("Family identifiers (fid) left out (no calls or the limit): %s%s\n",
                ids(x$left_out$fid), more(x$left_out$fid)))
  if (!is.null(x$transmissions$poo_p_value)) {
    cat("\nTransmissions by parent (parent-of-origin test):\n")
    cols <- c("alleles", "tr_father", "ntr_father", "tr_mother", "ntr_mother",
              "poo_statistic", "poo_p_value")
    print(format(x$transmissions[, cols], digits = 4), row.names = FALSE)
  }
  invisible(x)
}

#' @export
as.data.frame.trio_tdt <- function(x, row.names = NULL, optional = FALSE, ...) {
  if (is.null(x$transmissions))
    return(data.frame(haplotype = x$haplotypes$haplotype, alleles = x$haplotypes$alleles,
                      frequency = x$haplotypes$frequency, stringsAsFactors = FALSE))
  x$transmissions
}

#' @export
plot.trio_tdt <- function(x, which = c("transmissions", "permutations"), ...) {
  which <- .match_arg(which, c("transmissions", "permutations"), "which")
  if (which == "permutations") {
    if (is.null(x$perm_statistic))
      .stop_input("no permuted statistics: run trio_tdt() with nperm > 0 and keep_perm = TRUE",
           call. = FALSE)
    # the axis reaches past the observed statistic however far out it
    # lies, and the bins are cut along the whole axis so that a bulk far
    # from it still shows
    b <- length(x$perm_statistic)
    xlim <- range(pretty(c(0, x$perm_statistic, x$statistic)))
    breaks <- pretty(c(xlim, x$perm_statistic), n = 50)
    at_floor <- !is.na(x$p_perm) && x$p_perm <= (1 + 1e-9) / (b + 1)
    graphics::hist(x$perm_statistic, breaks = breaks, col = "grey70", border = "grey95",
                   main = "Permutation distribution of the total statistic",
                   xlab = "total statistic s", xlim = xlim, ...)
    graphics::mtext(sprintf("p = %s from %d permutations%s", format(x$p_perm, digits = 3), b,
                            if (at_floor) sprintf(" (1/%d, the smallest they give)", b + 1L)
                            else ""), side = 3, line = 0.4, cex = 0.85)
    graphics::abline(v = x$statistic, col = "firebrick", lwd = 2)
    usr <- graphics::par("usr")
    right <- x$statistic < mean(usr[1:2])
    graphics::text(x$statistic, usr[4] - 0.04 * (usr[4] - usr[3]),
                   sprintf("observed s = %s", format(x$statistic, digits = 4)),
                   pos = if (right) 4 else 2, col = "firebrick", cex = 0.8)
    return(invisible(x))
  }
  if (is.null(x$transmissions))
    .stop_input(paste("the haptdpn engine keeps no transmission table; fit with",
                      "engine = \"haptdpnZR\" to plot transmissions"), call. = FALSE)
  tab <- x$transmissions[!x$transmissions$pooled, , drop = FALSE]
  if (!nrow(tab)) .stop_input("no haplotype reaches 'min_freq'", call. = FALSE)
  lim <- c(0, max(c(tab$tr, tab$ntr), 1) * 1.1)
  graphics::plot(tab$ntr, tab$tr, xlim = lim, ylim = lim, pch = 19,
                 col = ifelse(!is.na(tab$p.value) & tab$p.value < 0.05, "red", "grey30"),
                 xlab = "not transmitted (ntr)", ylab = "transmitted (tr)",
                 main = "Haplotype transmissions", ...)
  graphics::abline(0, 1, lty = 2, col = "grey50")
  # labels that would overlap are dropped, the smallest p-values first kept
  lab <- sprintf("%s\np=%s", tab$alleles, format(tab$p.value, digits = 2))
  keep <- .labels_to_keep(tab$ntr, tab$tr, lab, pos = 4, cex = 0.7,
                          priority = order(tab$p.value, na.last = TRUE))
  graphics::text(tab$ntr[keep], tab$tr[keep], lab[keep], pos = 4, cex = 0.7)
  if (any(!keep))
    graphics::mtext(sprintf("%d overlapping label%s left out", sum(!keep),
                            if (sum(!keep) == 1L) "" else "s"), side = 3, line = 0.2,
                    adj = 1, cex = 0.7)
  invisible(x)
}

#' Haplotype-pair probabilities of every family member
#'
#' For every member of every usable family of a [trio_tdt()] fit, the
#' posterior probability of each unordered pair of the tested haplotypes
#' and of the pooled cell (any pair with an untested haplotype), under the
#' fitted model.
#'
#' The model is fitted again from the data that the fit keeps (the
#' genotype codes of the people it used, once each, and its settings), so
#' the result does not depend on what the names in the fit's call refer to
#' now, and a fit read back with [readRDS()] works in a new session.
#'
#' @param fit a `trio_tdt` result of the default engine.
#' @return a data frame with one block of rows per family membership:
#'   `family` (the family's number in `fit$pedigree`), `fid`, `iid`, `role`
#'   (`"father"`, `"mother"` or `"child"`), `haplotype1`, `haplotype2`
#'   (`"other"` for the pooled cell) and `probability`. Each block sums to
#'   1; a person who is a child in one family and a parent in another has a
#'   block in each, told apart by `family` and `role`. For an X-linked fit
#'   a male's one haplotype is written twice (`haplotype1` equals
#'   `haplotype2`), and the attribute `x_linked` holds the numbers of
#'   `males` and `females` the fit used (`NULL` for an autosomal fit).
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"))
#' ph <- trio_phase(trio_tdt(ped, min_freq = 0.1))
#' head(ph)
#' @export
trio_phase <- function(fit) {
  if (!inherits(fit, "trio_tdt")) .stop_input("'fit' must be a trio_tdt result", call. = FALSE)
  if (!is.null(fit$phase)) return(.trio_phase_x(fit$phase, fit))
  if (identical(fit$engine, "haptdpn"))
    .stop_input("'fit' comes from the haptdpn engine, which has no phase probabilities",
                call. = FALSE)
  d <- fit$data
  if (is.null(d))
    .stop_input("'fit' keeps no data to fit again; run trio_tdt() with phase = TRUE",
                call. = FALSE)
  code <- array(as.integer(d$code), dim(d$code))
  size <- d$size
  raw <- .trio_call(as.character(rep.int(seq_along(size), size)),
                    as.character(sequence(size)), .trio_rows(code, d$member), d$status, as.double(d$min_freq),
                    .trio_method_code(d$method, d$engine), as.double(d$tol), 0L, FALSE, TRUE,
                    NULL, 1L, NULL, d$sons)
  .trio_phase_x(.trio_phase_table(raw$phase, d), fit)
}

# Marks a phase table of an X-linked fit with the males and females used.
.trio_phase_x <- function(tab, fit) {
  if (isTRUE(fit$x_linked))
    attr(tab, "x_linked") <- c(males = fit$account$males, females = fit$account$females)
  tab
}
