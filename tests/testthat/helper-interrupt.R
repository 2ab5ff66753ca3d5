# Interrupting a native run in a child R.

# Runs `setup` and then `call` inside try() in a child R, interrupts it a
# second into `call` and returns what the child saw: `outcome` is
# "interrupt" when R's interrupt condition reached the handler around the
# try() (try() let it through), "error: <message>" when try() caught an
# error, "finished" when the call ended first; `alive` whether R went on to
# run more code; `threads_before` and `threads_after` the threads of the
# child process before the call and half a second after it ended (NA where
# /proc does not tell); `seconds` from the signal to the child's report.
interrupted_run <- function(setup, call) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "run.R")
  writeLines(c(
    "suppressMessages(library(korvessa))", setup,
    "threads <- function() {",
    "  s <- tryCatch(readLines('/proc/self/status'), error = function(e) character())",
    "  v <- sub('^Threads:[[:space:]]*', '', grep('^Threads:', s, value = TRUE))",
    "  if (length(v)) v else 'NA'",
    "}",
    "before <- threads()",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "r <- tryCatch(suppressWarnings({",
    sprintf("  x <- try(%s, silent = TRUE)", call),
    "  if (inherits(x, 'try-error')) paste('error:', trimws(conditionMessage(attr(x, 'condition'))))",
    "  else 'finished'",
    "}), interrupt = function(e) 'interrupt')",
    "Sys.sleep(0.5)",
    sprintf("writeLines(c(r, 'alive', before, threads()), %s)", deparse(out_file))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  wait_for <- function(f) {
    for (i in 1:1200) {
      if (file.exists(f) && length(readLines(f, warn = FALSE)) >= 1) return(TRUE)
      Sys.sleep(0.05)
    }
    FALSE
  }
  if (!wait_for(pid_file)) return(list(outcome = "no start"))
  Sys.sleep(1)  # into the call (each case takes minutes)
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  t0 <- proc.time()[[3]]
  if (!wait_for(out_file)) return(list(outcome = "no end"))
  seconds <- proc.time()[[3]] - t0 - 0.5
  Sys.sleep(0.1)
  out <- readLines(out_file)
  list(outcome = out[1], alive = identical(out[2], "alive"),
       threads_before = suppressWarnings(as.integer(out[3])),
       threads_after = suppressWarnings(as.integer(out[4])), seconds = seconds)
}

# Expects an interrupted run to have come back as R's interrupt, past try(),
# with R alive and no thread of the run left.
expect_clean_interrupt <- function(got, label) {
  expect_identical(got$outcome, "interrupt", label = label)
  expect_true(isTRUE(got$alive), label = label)
  if (!is.na(got$threads_before) && !is.na(got$threads_after))
    expect_identical(got$threads_after, got$threads_before, label = label)
  expect_lt(got$seconds, 5, label = label)
}
