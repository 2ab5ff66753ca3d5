test_that("the library loads and its entries are found by name", {
  for (sym in c("init_d_array", "i_quicksort", "InitRNG", "Chance"))
    expect_true(is.loaded(sym, PACKAGE = "korvessa"), info = sym)
})
