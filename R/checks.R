# The argument checks of the R functions, one per kind of argument.  Each
# returns the value in the form the code uses and raises the package's
# input error naming the argument (its `argument` field) otherwise.

# match.arg() that raises the package's input error, naming the argument and
# listing its choices. Called as match.arg() is, with the choices taken
# from the caller's default when not given; a unique prefix is accepted.
.match_arg <- function(x, choices, arg = deparse(substitute(x))) {
  if (missing(choices)) {
    caller <- sys.function(sys.parent())
    choices <- eval(formals(caller)[[arg]], envir = parent.frame())
  }
  if (is.null(x) || identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x) ||
      is.na(i <- pmatch(x, choices)))
    .stop_input(sprintf("'%s' must be one of %s%s", arg,
                        paste(sprintf("\"%s\"", choices), collapse = ", "),
                        if (is.character(x) && length(x) == 1L && !is.na(x))
                          sprintf("; it is \"%s\"", x) else ""), argument = arg)
  choices[i]
}

.check_fraction <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || x > 1)
    .stop_input(sprintf("'%s' must be one number in [0, 1]", arg), argument = arg)
  as.double(x)
}

.check_positive <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || !is.finite(x))
    .stop_input(sprintf("'%s' must be one positive number", arg), argument = arg)
  as.double(x)
}

.check_count <- function(x, arg, min = 0L, max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) || x < min || x > max)
    .stop_input(sprintf("'%s' must be one whole number from %s to %s", arg, format(min),
                 format(max, scientific = FALSE, big.mark = "")), argument = arg)
  as.integer(x)
}

.check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .stop_input(sprintf("'%s' must be TRUE or FALSE", arg), argument = arg)
  x
}

.check_level <- function(level, arg = "conf.level") {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    .stop_input(sprintf("'%s' must be one number between 0 and 1", arg), argument = arg)
  level
}

# Threads of a native step: a whole number of at least 1; more than the
# cores this process may use is allowed, with a warning.
.check_threads <- function(threads, arg = "threads") {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != round(threads) || threads > 1024)
    .stop_input(sprintf("'%s' must be one whole number from 1 to 1024", arg), argument = arg)
  threads <- as.integer(threads)
  if (threads == 1L) return(threads)  # a process may always use one core
  cores <- .usable_cores()
  if (!is.na(cores) && threads > cores)
    warning(sprintf("'%s' is %d but this process may use %d cores", arg, threads, cores),
            call. = FALSE)
  threads
}

# The cores this process may use: its CPU affinity where the system tells
# it, else the machine's count (NA when unknown).
.usable_cores <- function() {
  cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) NA_integer_)
  if (is.na(cores) || cores < 1) cores <- parallel::detectCores()
  cores
}

# An argument given by the name it had before: its value, with a
# deprecation warning (both names at once are an error).
.renamed_arg <- function(value, old, new, new_missing) {
  if (!new_missing)
    .stop_input(sprintf("give '%s' only: '%s' is its old name", new, old), argument = new)
  warning(structure(class = c("korvessa_deprecated", "deprecatedWarning", "warning", "condition"),
                    list(message = sprintf("argument '%s' is now called '%s'; the old name goes in the next release",
                                           old, new), call = NULL)))
  value
}
