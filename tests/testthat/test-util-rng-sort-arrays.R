# Generator, sorts and arrays through the addresses R resolves.

test_that("InitRNG takes three uniforms from R's generator in draw order", {
  skip_if_no_shim()
  for (arg in c(0L, 17L)) {
    set.seed(99)
    seeds <- .shim("shim_initrng", .k("InitRNG"), arg)
    set.seed(99)
    expect_identical(seeds, as.integer(trunc(runif(3) * 32767)))
  }
})

test_that("Chance steps the Wichmann-Hill record", {
  skip_if_no_shim()
  ch <- .shim("shim_chance", .k("Chance"), c(1L, 1L, 1L), 2L)
  expect_equal(as.numeric(ch), c(0.0169309062, 0.8952539112), tolerance = 1e-9)
  expect_identical(attr(ch, "seeds"), c(29241L, 29584L, 28900L))
  ch <- .shim("shim_chance", .k("Chance"), c(31000L, 32766L, 30323L), 1L)
  expect_equal(as.numeric(ch), 0.0851264554, tolerance = 1e-9)
  expect_identical(attr(ch, "seeds"), c(3925L, 28957L, 0L))
})

test_that("SND gives finite deviates and SomeNumber the clock", {
  skip_if_no_shim()
  z <- .shim("shim_snd", .k("SND"), 200L)
  expect_true(all(is.finite(z)))
  expect_lt(abs(mean(z)), 0.5)
  expect_lt(abs(.shim("shim_somenumber", .k("SomeNumber")) - as.numeric(Sys.time())), 5)
})

test_that("the sorts order in place", {
  skip_if_no_shim()
  expect_identical(.shim("shim_i_quicksort", .k("i_quicksort"), c(3L, 1L, 2L), 2L), 1:3)
  expect_identical(.shim("shim_i_quicksort", .k("i_quicksort"), c(3L, 1L, 2L), 1L), c(1L, 3L, 2L))
  expect_identical(.shim("shim_i_quicksort", .k("i_quicksort"), c(3L, 1L, 2L), 0L), c(3L, 1L, 2L))
  expect_identical(.shim("shim_i_qsort", .k("i_qsort"), c(9L, 5L, 7L, 1L), 1L, 3L), c(9L, 1L, 5L, 7L))
  p <- .shim("shim_i_partions", .k("i_partions"), c(5L, 1L, 2L), 0L, 2L)
  expect_identical(attr(p, "pivot"), 2L)
  expect_identical(as.integer(p), c(2L, 1L, 5L))
  set.seed(3)
  x <- sample(c(rep(2L, 30), sample.int(100, 70)))
  expect_identical(.shim("shim_i_quicksort", .k("i_quicksort"), x, length(x) - 1L), sort(x))
  q <- .shim("shim_quicksort", .k("quicksort"), c(0.5, 0.1, 0.3), 10:12, 20:22, 0L, 2L)
  expect_identical(q, list(c(0.1, 0.3, 0.5), c(11L, 12L, 10L), c(21L, 22L, 20L)))
})

test_that("array fills, layouts and copies hold", {
  skip_if_no_shim()
  fns <- list(.k("init_d_array"), .k("destroy_d_array"))
  z <- .shim("shim_init_d_array", fns, rep(7, 2501), 2500L, 0)
  expect_identical(as.numeric(z), c(rep(0, 2500), 7))
  expect_true(attr(z, "same"))
  expect_identical(1 / as.numeric(.shim("shim_init_d_array", fns, c(1, 2, 3), 3L, -0)), rep(Inf, 3))
  expect_true(all(is.nan(.shim("shim_init_d_array", fns, NULL, 3L, NaN))))
  expect_identical(as.numeric(.shim("shim_init_d_array", fns, c(5, 6), 0L, 7)), c(5, 6))

  d2 <- list(.k("d_array2"), .k("init_d_array2"), .k("destroy_d_array2"))
  m <- .shim("shim_d_array2", d2, 3L, 4L, 1.5)
  expect_true(attr(m, "layout_ok"))
  expect_identical(as.numeric(m), rep(1.5, 12))
  expect_true(attr(.shim("shim_d_array2", d2, 0L, 5L, 1), "layout_ok"))

  a3 <- .shim("shim_assign_d_array3", list(.k("assign_d_array3"), .k("destroy_d_array3")), 2L, 2L, 3L)
  expect_true(attr(a3, "layout_ok"))
  idx <- expand.grid(k = 0:2, j = 0:1, i = 0:1)
  expect_identical(as.numeric(a3), as.numeric(idx$i + idx$j + idx$k))

  vals <- c(-1.7, 2.9, 3.0, 300, -1.5)
  expect_identical(.shim("shim_assign", .k("assign_i_array"), "i", vals), c(-1L, 2L, 3L, 300L, -1L))
  expect_identical(.shim("shim_assign", .k("assign_c_array"), "c", vals), c(-1L, 2L, 3L, 44L, -1L))
  expect_identical(.shim("shim_assign", .k("assign_d_array"), "d", vals), vals)

  dup <- .shim("shim_dup_d_array", list(.k("dup_d_array"), .k("destroy_d_array")), c(4, 5, 6))
  expect_identical(as.numeric(dup), c(4, 5, 6))
  expect_true(attr(dup, "null_src_ok"))
})
