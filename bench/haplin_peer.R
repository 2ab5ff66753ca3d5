# What the benchmarks against Haplin share: finding Haplin (a peer for
# comparison only, loaded from bench/.lib-peers or R's own libraries; install
# it with
#   Rscript -e 'install.packages("Haplin", lib = "bench/.lib-peers")'
# ) and writing a simulated data set as the PED text haplin() reads.
suppressMessages(library(korvessa))
peer_libs <- c(file.path("bench", ".lib-peers"), ".bench-lib", .libPaths())
peer_lib <- peer_libs[vapply(peer_libs, function(l)
  dir.exists(file.path(l, "Haplin")), TRUE)][1]
have_haplin <- !is.na(peer_lib) && requireNamespace("Haplin", lib.loc = peer_lib, quietly = TRUE)
if (!have_haplin)
  message("Haplin is not installed in bench/.lib-peers: the peer comparison is skipped")

# PED text of a simulated data set (allele-2 counts in sim$geno; on the X,
# males as homozygotes, which is how haplin() reads them).
write_ped <- function(sim, path) {
  g <- sim$geno
  a1 <- ifelse(is.na(g), 0L, ifelse(g == 2, 2L, 1L))
  a2 <- ifelse(is.na(g), 0L, ifelse(g >= 1, 2L, 1L))
  al <- matrix(0L, nrow(g), 2L * ncol(g))
  al[, c(TRUE, FALSE)] <- a1
  al[, c(FALSE, TRUE)] <- a2
  p <- sim$ped
  utils::write.table(cbind(p$fid, p$iid, p$father, p$mother, p$sex, p$affected, al), path,
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
}
