# A small C shim, compiled once per test run, that calls korvessa's exported
# C functions through the addresses R resolves in the loaded package.
.shim_state <- new.env()

.load_shim <- function() {
  if (!is.null(.shim_state$loaded)) return(.shim_state$loaded)
  .shim_state$loaded <- FALSE
  dir <- file.path(tempdir(), "korvessa_shim")
  dir.create(dir, showWarnings = FALSE)
  src <- file.path(dir, "korvessa_shim.c")
  file.copy(test_path("shim", "korvessa_shim.c"), src, overwrite = TRUE)
  so <- file.path(dir, paste0("korvessa_shim", .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                     c("CMD", "SHLIB", "korvessa_shim.c"),
                                     stdout = FALSE, stderr = FALSE))
  if (status == 0 && file.exists(so)) {
    dyn.load(so)
    .shim_state$loaded <- TRUE
  }
  .shim_state$loaded
}

skip_if_no_shim <- function() {
  if (!.load_shim()) skip("no C compiler for the test shim")
}

# The address of an exported korvessa symbol, as R resolves it.
.k <- function(name) getNativeSymbolInfo(name, PACKAGE = "korvessa")$address

.shim <- function(fun, ...) .Call(fun, ..., PACKAGE = "korvessa_shim")

.temp_file <- function(text) {
  path <- tempfile("korvessa_scan")
  writeBin(charToRaw(text), path)
  path
}
