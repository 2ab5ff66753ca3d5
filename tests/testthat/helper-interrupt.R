# Interrupting a native run in a child R.

# Runs `setup` and then `call` in a child R, interrupts it a second into
# `call` and returns what the child wrote: the condition message (or
# "finished") and "alive" when R went on.
interrupted_run <- function(setup, call) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "run.R")
  writeLines(c(
    "suppressMessages(library(korvessa))", setup,
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("r <- tryCatch(suppressWarnings(%s), error = function(e) conditionMessage(e),", call),
    "              interrupt = function(e) 'interrupted in R code')",
    sprintf("writeLines(c(if (is.character(r)) r else 'finished', 'alive'), %s)",
            deparse(out_file))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  wait_for <- function(f) {
    for (i in 1:1200) {
      if (file.exists(f) && length(readLines(f, warn = FALSE))) return(TRUE)
      Sys.sleep(0.1)
    }
    FALSE
  }
  if (!wait_for(pid_file)) return("no start")
  Sys.sleep(1)  # into the call (each case takes minutes)
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  if (!wait_for(out_file)) return("no end")
  readLines(out_file)
}
