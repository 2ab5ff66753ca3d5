# Conditions raised by the package.  Every error is of class
# `korvessa_error`; bad arguments and bad data are also
# `korvessa_input_error`, so callers can catch them by class:
#   tryCatch(hap_em(g), korvessa_input_error = function(e) ...)
# The message is the user's; there is no call prefix.

.korvessa_condition <- function(msg, class, ...) {
  errorCondition(msg, ..., class = c(class, "korvessa_error"), call = NULL)
}

# The native entries raise their errors through this function (see
# src/util/condition.h): `kind` is "input", "engine" or "interrupt"; the
# fields are NULL when the entry did not set them.  A failure in a window
# says so in its message (unless `names_window`: the message already does)
# and keeps the bare cause in `cause`. An interrupt
# the engine caught to stop cleanly is signalled again as R's interrupt.
.native_error <- function(kind, message, argument = NULL, window = NULL, row = NULL,
                          column = NULL, family = NULL, names_window = FALSE) {
  if (identical(kind, "interrupt")) .signal_interrupt()
  shown <- if (is.null(window) || names_window) message else sprintf("window %d: %s", as.integer(window), message)
  stop(.korvessa_condition(shown, paste0("korvessa_", kind, "_error"), cause = message,
                           argument = argument, window = if (!is.null(window)) as.integer(window),
                           row = if (!is.null(row)) as.integer(row),
                           column = if (!is.null(column)) as.integer(column),
                           family = family))
}

# The user's interrupt, which a native engine caught to stop cleanly,
# signalled again as R signals it: an "interrupt" condition for handlers,
# then back to the top level.
.signal_interrupt <- function() {
  signalCondition(structure(list(message = "", call = NULL),
                            class = c("interrupt", "condition")))
  invokeRestart("abort")
}

# `e`, a condition of a native window, re-raised for the scan's windows
# `ids` (the entry numbers a chunk's windows from 1): its window is the
# user's, its SNPs those of that window, named in the message.
.restate_window <- function(e, ids, win, snps) {
  w <- ids[e$window]
  e$window <- w
  e$snps <- snps[win[[w]]]
  e$message <- sprintf("window %d (%s): %s", w, paste(e$snps, collapse = "+"), e$cause)
  stop(e)
}

# stop()'s interface, for argument and data checks: `call.` is accepted so
# that checks read like stop() and is ignored, as no call is shown;
# `argument` names the argument at fault (the condition's field).
.stop_input <- function(..., call. = FALSE, argument = NULL) {
  stop(.korvessa_condition(paste0(...), "korvessa_input_error", argument = argument))
}

# Errors that are not the user's input: a failed worker, a native engine.
.stop_engine <- function(..., call. = FALSE) {
  stop(.korvessa_condition(paste0(...), "korvessa_engine_error"))
}

