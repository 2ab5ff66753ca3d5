test_that("the installed package lists its vignette", {
  # The sanitizer build installs the library alone: its vignette would have
  # to be rendered by an R without the sanitizer runtimes.
  skip_if(nzchar(Sys.getenv("KORVESSA_SANITIZER_BUILD")), "sanitizer build: no vignette")
  skip_if_not(requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available(),
              "the vignette is built only with rmarkdown and pandoc")
  items <- utils::vignette(package = "korvessa")$results
  expect_true("korvessa" %in% items[, "Item"])
})
