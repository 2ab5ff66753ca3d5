test_that("the installed package lists its vignette", {
  skip_if_not(requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available(),
              "the vignette is built only with rmarkdown and pandoc")
  items <- utils::vignette(package = "korvessa")$results
  expect_true("korvessa" %in% items[, "Item"])
})
