#' korvessa: haplotype frequencies, association and trio transmission tests
#'
#' Estimates haplotype frequencies from unphased SNP genotypes of unrelated
#' people by EM, tests haplotypes for association with a trait and for
#' transmission from parents to children in nuclear families, fits the
#' log-linear model of case-parent triads, and scans windows and subsets
#' of SNPs. `vignette("korvessa")` walks through all of it on the bundled
#' data; [korvessa_demo()] runs a short tour.
#'
#' @section Genotypes in:
#' * [read_plink()]: PLINK binary filesets (`.bed`/`.bim`/`.fam`), only
#'   the SNPs asked for.
#' * [read_vcf()]: VCF and BCF files through htslib, by region through a
#'   tabix or CSI index ([korvessa_has_htslib()] says whether the package
#'   was built with it).
#' * [read_ped()]: PLINK text pedigrees (`.ped` with its `.map`);
#'   [read_genotype_file()]: files of genotype strings.
#' * [as_genotypes()]: allele counts, genotype calls (`"A/G"`, `"0|1"`),
#'   allele pairs or genotype strings, from a matrix or data frame; every
#'   analysis takes any of these forms, or a reader's result, directly.
#'
#' @section Unrelated people:
#' * [hap_em()]: haplotype frequencies by EM, each person's most probable
#'   pairs and expected haplotype counts; `logLik()`, `coef()`, `plot()`.
#' * [hap_assoc()]: regression of a binary, quantitative or count trait on
#'   the haplotypes, with covariates, dominant and recessive codings,
#'   interactions and permutation p-values; the model methods of
#'   `stats::glm` (`coef()`, `confint()`, `anova()`, ...), and `predict()`
#'   for new people's genotypes and covariates ([predict.hap_assoc()]).
#'
#' @section Families:
#' * [trio_tdt()]: haplotype transmission test in trios and nuclear
#'   families, with permutation and family-wise p-values; [trio_phase()]
#'   gives each member's haplotype-pair probabilities.
#' * [trio_rr()]: the log-linear model of case-parent triads: one- and
#'   two-copy relative risks, maternal and parent-of-origin effects, strata,
#'   triads with a missing parent.
#'
#' @section Scans:
#' * [hap_scan()] and [trio_scan()]: the analyses over many windows of
#'   SNPs, with scan-wide permutation p-values, on threads, a cluster or
#'   through the future package; `plot()` draws them along positions or as
#'   a heat map of subsets ([plot.hap_scan()]).
#' * Windows: [sliding_windows()], [all_subsets()], [grown_patterns()].
#' * SNP sets and pattern matrices, for building searches of one's own:
#'   [powerset_list()], [write_powerset()], [grow_patterns()],
#'   [pattern_exists()], [print_patterns()].
#'
#' @section Results:
#' The results print briefly, have `summary()` and `plot()` methods where
#' they mean something, and give their tables as data frames
#' (`as.data.frame()`); with the generics (or broom)
#' package installed, `tidy()` and `glance()` give them in broom's columns
#' ([tidy.hap_assoc()]). Errors are conditions of class `korvessa_error`
#' (`korvessa_input_error` for bad input, `korvessa_engine_error` for a
#' failure of a computation, `korvessa_worker_error`, also an engine error,
#' for a cluster worker that stopped), so that callers can catch them by
#' class. They carry what they are about as fields, `NULL` when not known:
#' `argument` (the argument at fault), `window` (the scan window),
#' `snps` (that window's SNPs), `row` and `column` (the cell of a matrix
#' or the row of a vector), `family`, and `cause` (the message without the
#' window). An analysis stopped with Ctrl-C signals R's `interrupt`
#' condition, which `try()` does not catch.
#'
#' @section Threads and parallel work:
#' Every native analysis keeps its working tables to itself, so analyses
#' may run at once. The permutations of [trio_tdt()], [hap_assoc()] and
#' [hap_scan()], the windows of the scans, the starts of [hap_em()] and the
#' likelihood of [trio_rr()] run on C++ threads (`threads`, default
#' `getOption("korvessa.threads", 1)`); the scans and
#' the permutations of [hap_assoc()] also run on R worker processes (`cl`:
#' a cluster from [parallel::makeCluster()], a number of local workers, or
#' `"future"` for the user's `future::plan()`). The results are the same
#' for every number of threads and workers; [korvessa_parallel] says how
#' the two combine.
#' @keywords internal
#' @useDynLib korvessa, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
