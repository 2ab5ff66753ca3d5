# Native errors arrive as the package's conditions: caught by class, read by
# fields, with no entry name in the message.

native_condition <- function(expr) tryCatch(expr, error = identity)

test_that("a native error carries its class and fields", {
  kv <- function(name, ...) .Call(getNativeSymbolInfo(name, "korvessa"), ...)
  trio_scan_call <- function(...) {
    a <- list(famid = c("1", "1", "1"), pid = c("1", "2", "3"),
              code = matrix(c(3L, 3L, 1L, 1L, 2L, 3L), 3), windows = list(1:2),
              status = c(0L, 0L, 1L), min_freq = 0.05, method = 0L, tol = 1e-9, nperm = 0L,
              threads = 1L, perm_keys = NULL, sons = NULL)
    b <- list(...)
    a[names(b)] <- b
    do.call(kv, c(list("kv_trio_scan"), unname(a)))
  }
  # each case: the call (unevaluated), its class, the fields it must carry
  cases <- list(
    list(quote(kv("kv_hap_em_full", matrix(c(1L, NA), 1), 0.1, 1L, 1e-6, 10L, 1, 0L, 1L)),
         "korvessa_input_error", list(argument = "geno", row = 1L, column = 2L)),
    list(quote(kv("kv_hap_scan_full", matrix(c(1L, 3L, 1L, 3L), 2), list(1:2, integer(0)), 0.1,
                  1L, 1e-6, 10L, 1, 1L)),
         "korvessa_input_error", list(argument = "windows", window = 2L)),
    list(quote(trio_scan_call(threads = 0L)), "korvessa_input_error", list(argument = "threads")),
    # window 1 fails inside the engine: the window is a field, the message
    # names it once, `cause` is the engine's text alone
    list(quote(trio_scan_call(famid = rep(strrep("f", 40), 3), windows = list(1:2, 1L))),
         "korvessa_input_error", list(window = 1L)),
    list(quote(kv("kv_trio_rr_states", matrix(5L, 1, 1), matrix(0L, 1, 1), matrix(0L, 1, 1), TRUE,
                  TRUE)),
         "korvessa_input_error", list(argument = "child", row = 1L, column = 1L)),
    list(quote(kv("kv_assoc_perm_sources", list(key_ct = 1, key_index = 1L, by_id = 1L), -1, 1,
                  1)),
         "korvessa_input_error", list(argument = "seed")),
    list(quote(kv("kv_read_bed", "x.bed", 1, 1, 1L, NA)), "korvessa_input_error",
         list(argument = "counts"))
  )
  for (case in cases) {
    e <- native_condition(eval(case[[1]]))
    expect_s3_class(e, case[[2]])
    expect_s3_class(e, "korvessa_error")
    expect_null(conditionCall(e))
    expect_false(grepl("Error in|kv_[a-z]", conditionMessage(e)), label = conditionMessage(e))
    for (f in names(case[[3]])) expect_identical(e[[f]], case[[3]][[f]], label = f)
    if (!is.null(e$window))
      expect_length(gregexpr("window", conditionMessage(e), fixed = TRUE)[[1]], 1L)
  }
})

test_that("a scan names the user's window and its SNPs, not the chunk's", {
  # window 3 of the scan is window 1 of its chunk: the 40-character family
  # identifier fails in the engine, which numbers the chunk's windows from 1
  e <- native_condition(korvessa:::.scan_chunk("trio", matrix(c(1L, 3L, 1L), 3, 4),
                                               list(1:2, 2:3, 3:4), 3L,
                                               list(min_freq = 0.05, method = "classic",
                                                    tol = 1e-9, nperm = 0L,
                                                    famid = rep(strrep("f", 40), 3),
                                                    pid = c("p", "m", "c"), status = c(0L, 0L, 1L),
                                                    threads = 1L, perm_keys = NULL, sons = NULL,
                                                    snps = paste0("rs", 1:4))))
  expect_s3_class(e, "korvessa_error")
  expect_identical(e$window, 3L)
  expect_identical(e$snps, c("rs3", "rs4"))
  expect_match(conditionMessage(e), "^window 3 \\(rs3\\+rs4\\): the family identifier")
})
