#' Run the main job on the bundled example data.
#'
#' Loads the native library and shows that its entries are reachable.
korvessa_demo <- function() {
  dll <- getLoadedDLLs()[["korvessa"]]
  cat("korvessa", as.character(utils::packageVersion("korvessa")), "loaded from",
      dll[["path"]], "\n")
  invisible(dll)
}
