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
