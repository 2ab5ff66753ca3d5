test_that("every routine of both trio engines is found by its exported name", {
  zr <- c("haptdpnZR", "rechap_haptdpnZR", "states", "new_state_rec", "delete_state_rec",
          "hapcount", "recprob_haptdpnZR", "likea_haptdpnZR", "selprob_haptdpnZR", "log_L",
          "trchild", "tdtstat", "printChild", "printHaplotype_haptdpnZR", "sortByProb_haptdpnZR",
          "pspace_haptdpnZR", "tdtmax_haptdpnZR", "tdtpchi", "prom", "pairprob",
          "swap_i_haptdpnZR", "swap_ui_haptdpnZR", "swap_d_haptdpnZR", "repeating", "comp",
          "initPosition", "drawHaplo", "fill_haptdpnZR", "fam", "fdat")
  old <- c("haptdpn", "rechap_haptdpp", "states_haptdpp", "hapcount_haptdpp", "recprob_haptdpp",
           "likea_haptdpp", "selprob_haptdpp", "tdtmax_haptdpp", "pspace_haptdpp",
           "swap_i_haptdpp", "swap_ui_haptdpp", "swap_d_haptdpp", "repeating_haptdpp",
           "comp_haptdpp", "initPosition_haptdpp", "drawHaplo_haptdpp", "fill_haptdpp",
           "log_L_haptdpp", "printHaplotype_haptdpp", "sortByProb_haptdpp", "printChild_haptdpp")
  for (sym in c(zr, old)) expect_true(is.loaded(sym, PACKAGE = "korvessa"), info = sym)
  expect_false(is.loaded("trchild_haptdpp", PACKAGE = "korvessa"))
})
