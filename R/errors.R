# Conditions raised by the package.  Every error is of class
# `korvessa_error`; bad arguments and bad data are also
# `korvessa_input_error`, so callers can catch them by class:
#   tryCatch(hap_em(g), korvessa_input_error = function(e) ...)
# The message is the user's; there is no call prefix.

.korvessa_condition <- function(msg, class) {
  errorCondition(msg, class = c(class, "korvessa_error"), call = NULL)
}

# stop()'s interface, for argument and data checks: `call.` is accepted so
# that checks read like stop() and is ignored, as no call is shown.
.stop_input <- function(..., call. = FALSE) {
  stop(.korvessa_condition(paste0(...), "korvessa_input_error"))
}

# Errors that are not the user's input: a failed worker, a native engine.
.stop_engine <- function(..., call. = FALSE) {
  stop(.korvessa_condition(paste0(...), "korvessa_engine_error"))
}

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
                          sprintf("; it is \"%s\"", x) else ""))
  choices[i]
}

# An argument given by the name it had before: its value, with a
# deprecation warning (both names at once are an error).
.renamed_arg <- function(value, old, new, new_missing) {
  if (!new_missing)
    .stop_input(sprintf("give '%s' only: '%s' is its old name", new, old))
  warning(structure(class = c("korvessa_deprecated", "deprecatedWarning", "warning", "condition"),
                    list(message = sprintf("argument '%s' is now called '%s'; the old name goes in the next release",
                                           old, new), call = NULL)))
  value
}
