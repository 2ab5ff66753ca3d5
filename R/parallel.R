# Where the parallel work of a call runs: C++ threads of this process
# (`threads`) and other R processes (`cl`), with one spelling for every
# analysis.

#' Parallel computation: `threads` and `cl`
#'
#' Every analysis that can run in parallel takes two arguments.
#'
#' * `threads`: C++ threads of this R process (default 1, or
#'   `getOption("korvessa.threads")`). They share the data in memory and
#'   start in microseconds, so they suit one machine: set
#'   `options(korvessa.threads = parallel::detectCores())` once. A whole
#'   number of at least 1; more than the cores this process may use is a
#'   warning. What runs on them: the windows of [hap_scan()] and
#'   [trio_scan()], the permutations of [trio_tdt()], [hap_assoc()] and
#'   [hap_scan()], and the starts of [hap_em()] (and of the estimate inside
#'   [hap_assoc()]).
#' * `cl`: other R processes, on this machine or others: a cluster from
#'   [parallel::makeCluster()], a number of local workers (a PSOCK cluster
#'   is started for the call and stopped after it), or `"future"` for the
#'   user's [future::plan()] through future.apply (for example a scheduler's
#'   plan from future.batchtools). Each worker must have korvessa installed.
#'   What goes to them: chunks of windows of [hap_scan()] and [trio_scan()],
#'   slices of the permutations of [hap_assoc()] and [trio_tdt()] (each
#'   worker of [trio_tdt()] fits the families again, so it pays only for
#'   many permutations), and slices of the starts of one [hap_em()] fit
#'   (each worker repeats the candidate search and returns its starts'
#'   log-likelihoods; this process refits the best start, or for a small
#'   sample the starts within 1 of the best and its phase-search and extra
#'   starts, for the fit and its ties: worth it only when the starts cost far more than the search).
#'
#' **Combining them.** `threads` applies inside each worker of `cl`: with
#' `cl = 4` and `threads = 8`, four processes each run eight threads, so
#' give each worker the cores of its own machine and no more (4 x 8 cores
#' in all here). On one machine, `threads` alone is the faster choice: the
#' workers of `cl` each start R and receive the data.
#'
#' **Same results.** Random numbers never depend on where a piece ran:
#' permutation `b` draws from the stream of (seed, b), random start `k` of
#' window `w` from (seed, w, k), with the seed drawn once from R's
#' generator.
#' So `set.seed()` reproduces a run, and every `threads` and every `cl` give
#' identical results.
#'
#' **Interrupts.** Ctrl-C is checked on R's own thread while the threads
#' work; every thread stops within about a second, and the call ends with
#' R's interrupt condition (which `try()` does not catch), leaving R usable.
#' Progress bars tick from R's thread as windows or permutations finish.
#' @name korvessa_parallel
#' @aliases threads
NULL

# The backend of `cl`: list(kind = "here", "cluster" or "future", cl, own),
# own when the call started the cluster (the caller stops it).
.parallel_backend <- function(cl) {
  if (is.null(cl)) return(list(kind = "here", cl = NULL, own = FALSE))
  if (identical(cl, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE))
      .stop_input(paste("cl = \"future\" needs the future.apply package: install it with",
                        "install.packages(\"future.apply\") (Debian: r-cran-future.apply)"),
                  call. = FALSE, argument = "cl")
    return(list(kind = "future", cl = NULL, own = FALSE))
  }
  if (is.numeric(cl)) {
    workers <- .check_count(cl, "cl", min = 1L, max = 1024L)
    cl <- parallel::makePSOCKcluster(workers)
    parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths())
    return(list(kind = "cluster", cl = cl, own = TRUE))
  }
  if (!inherits(cl, "cluster"))
    .stop_input(paste("'cl' must be a cluster from parallel::makeCluster(), a number of",
                      "workers, \"future\" or NULL"), call. = FALSE, argument = "cl")
  list(kind = "cluster", cl = cl, own = FALSE)
}

# lapply() over the backend; FUN and its arguments travel to the workers.
.parallel_lapply <- function(backend, X, FUN, ...) {
  switch(backend$kind,
         here = lapply(X, FUN, ...),
         cluster = parallel::clusterApplyLB(backend$cl, X, FUN, ...),
         future = future.apply::future_lapply(X, FUN, ..., future.seed = NULL))
}

# The number of pieces worth cutting a job into for the backend.
.parallel_width <- function(backend) {
  switch(backend$kind, here = 1L, cluster = length(backend$cl),
         future = if (requireNamespace("future", quietly = TRUE))
           as.integer(future::nbrOfWorkers()) else 1L)
}
