# Runs the testthat suite against the installed package and prints one
# closing line "testthat: N passed, N failed".
suppressMessages(library(testthat))
library(korvessa)
res <- as.data.frame(testthat::test_dir("tests/testthat", reporter = "summary",
                                        stop_on_failure = FALSE, package = "korvessa",
                                        load_package = "installed"))
bad <- res$failed > 0 | res$error
cat(sprintf("testthat: %d passed, %d failed\n", sum(!bad), sum(bad)))
if (any(bad)) quit(status = 1)
