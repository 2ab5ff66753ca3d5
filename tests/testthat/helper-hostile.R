# Hostile inputs to exported functions, each run in a child R process
# so that a crash (or a sanitizer abort, under `make sanitize`) shows as a
# dead child instead of taking the test run with it.  Each case must end in
# the documented result ("ok") or an R error whose message holds the text
# given.

hostile_prelude <- c(
  'g0 <- c("1312", "3302", "1111", "3333", "2213", "1212")',
  'ped0 <- data.frame(fid = rep(c("f1", "f2"), each = 3), iid = rep(c("p", "m", "c"), 2),',
  '  father = rep(c("0", "0", "p"), 2), mother = rep(c("0", "0", "m"), 2),',
  '  affected = rep(c(1, 1, 2), 2), stringsAsFactors = FALSE)',
  'geno0 <- c("1312", "3332", "3312", "3313", "1213", "1313")',
  'tmp <- function(lines) { f <- tempfile(); writeLines(lines, f); f }',
  'tmpb <- function(bytes) { f <- tempfile(); writeBin(bytes, f); f }',
  'kids <- function(k) data.frame(fid = "f", iid = c("p", "m", paste0("c", seq_len(k))),',
  '  father = c("0", "0", rep("p", k)), mother = c("0", "0", rep("m", k)),',
  '  affected = c(1, 1, rep(2, k)), stringsAsFactors = FALSE)',
  'gk <- function(k) c("1312", "3332", rep("3312", k))',
  'long <- strrep("a", 1000)'
)

# Runs `code` after the prelude in a fresh R with this test run's library
# path; returns the child's exit status and its last result line.
run_in_child <- function(code) {
  script <- tempfile("hostile", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(korvessa))", hostile_prelude,
               "r <- tryCatch({",
               "  invisible(utils::capture.output(suppressWarnings(suppressMessages(",
               code, "))))", "  'ok'",
               "}, error = function(e) paste('error:', conditionMessage(e)))",
               "cat('\\nKV-RESULT<<', r, '>>\\n', sep = '')"), script)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE,
    env = c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
            "R_DEFAULT_PACKAGES=base")))
  status <- attr(out, "status")
  text <- paste(out, collapse = "\n")
  hit <- regmatches(text, regexpr("KV-RESULT<<[^>]*>>", text))
  list(status = if (is.null(status)) 0L else status,
       result = if (length(hit)) sub("^KV-RESULT<<(.*)>>$", "\\1", hit) else NA_character_,
       text = text)
}


# Reads a table of hostile cases, one line "code | expect" each.
hostile_table <- function(text) {
  utils::read.table(header = TRUE, sep = "|", strip.white = TRUE, quote = "",
                    comment.char = "", text = text)
}

# Runs every case of a table in its own child R: each must end in its result
# ("ok") or in an R error whose message holds the expected text.
expect_hostile_cases <- function(cases) {
  for (i in seq_len(nrow(cases))) {
    code <- cases$code[i]
    want <- cases$expect[i]
    got <- run_in_child(code)
    expect(got$status == 0 && !is.na(got$result),
           sprintf("%s: the child R died (status %s):\n%s", code, got$status, got$text))
    if (is.na(got$result)) next
    if (want == "ok") {
      expect(got$result == "ok", sprintf("%s: expected a result, got %s", code, got$result))
    } else {
      expect(startsWith(got$result, "error: ") && grepl(want, got$result, fixed = TRUE),
             sprintf("%s: expected an error holding \"%s\", got %s", code, want, got$result))
    }
  }
}
