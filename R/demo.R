#' A short tour on the bundled example data
#'
#' Prints where the package was loaded from, then runs [hap_em()] on the
#' bundled genotypes of 300 unrelated people (`unrelated_genotypes.csv`)
#' and [trio_tdt()] with 1000 permutations on the bundled PLINK pedigree of
#' 300 trios (`trios.ped` and `trios.map`), printing both results. `make
#' demo` runs it after installing the package. The files are in
#' `system.file("extdata", package = "korvessa")`; `vignette("korvessa")`
#' walks through every analysis on them.
#' @return a list of the two fits, `unrelated` (a `hap_em` fit) and `trios`
#'   (a `trio_tdt` result), invisibly.
#' @examples
#' tour <- korvessa_demo()
#' tour$unrelated$haplotypes[1:3, ]
#' @export
korvessa_demo <- function() {
  dll <- getLoadedDLLs()[["korvessa"]]
  cat("korvessa", as.character(utils::packageVersion("korvessa")), "loaded from",
      dirname(dirname(dll[["path"]])), "\n")
  ns <- asNamespace("korvessa")
  steps <- c(unrelated = ".demo_unrelated", trios = ".demo_trio")
  fits <- lapply(steps, function(step)
    if (exists(step, envir = ns, inherits = FALSE)) get(step, envir = ns)())
  invisible(fits)
}
