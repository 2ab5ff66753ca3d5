#' Run the main job on the bundled example data.
#'
#' Loads the native library, then runs each analysis that has a demo step
#' (`.demo_unrelated`, `.demo_trio`) on the data shipped in inst/extdata.
#' @export
korvessa_demo <- function() {
  dll <- getLoadedDLLs()[["korvessa"]]
  cat("korvessa", as.character(utils::packageVersion("korvessa")), "loaded from",
      dll[["path"]], "\n")
  ns <- asNamespace("korvessa")
  for (step in c(".demo_unrelated", ".demo_trio")) {
    if (exists(step, envir = ns, inherits = FALSE)) get(step, envir = ns)()
  }
  invisible(dll)
}
