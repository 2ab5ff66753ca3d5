# Every exported name of the core utilities is found by its plain C name in
# the loaded package (C linkage, nothing registered).
core_functions <- c(
  outer(c("c", "d", "i", "u"), c("_array", "_array2", "_array3"), paste0),
  outer(c("init_c", "init_d", "init_i", "init_u"), c("_array", "_array2", "_array3"), paste0),
  outer(c("destroy_c", "destroy_d", "destroy_i", "destroy_u"), c("_array", "_array2", "_array3"), paste0),
  "assign_c_array", "assign_i_array", "assign_d_array", "assign_d_array3", "dup_d_array",
  "c_matrix2", "init_c_matrix2", "free_c_matrix2",
  "fatal", "warning", "message", "print",
  "i_swap", "i_partions", "i_qsort", "i_quicksort", "quicksort", "d_swap", "c_swap",
  "InitRNG", "Chance", "SND", "SomeNumber",
  "readline", "strdup2", "FileLength", "SNPLength", "fileLength",
  "print_vec", "print_c_matrix2", "Bin2Dec")
core_variables <- c(
  "np", "len", "Loci", "People", "nall", "ng", "nh", "first", "jjx", "nf", "itp", "itn",
  "po", "geno", "mg", "merke", "nulmer", "ge", "hc", "hap", "hapnew", "haptmp", "state",
  "nstate", "mstate", "prob", "max_prob", "genoProb", "genoId", "htpp", "pgen", "CharNull",
  "fstate", "nfstate", "pep", "xsk", "InitialHaplos", "p_value")

test_that("every core function and shared variable is exported by its C name", {
  for (name in c(core_functions, core_variables))
    expect_true(is.loaded(name, PACKAGE = "korvessa"), info = name)
})

test_that("CharNull points to an empty string", {
  skip_if_no_shim()
  expect_identical(.shim("shim_char_null", .k("CharNull")), "")
})

test_that("the diagnostic hooks return and print nothing", {
  skip_if_no_shim()
  for (hook in c("fatal", "warning", "message", "print"))
    expect_identical(capture.output(invisible(.shim("shim_hook", .k(hook)))), character(),
                     info = hook)
})
