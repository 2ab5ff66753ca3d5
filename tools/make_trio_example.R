# Generates inst/extdata/trios.txt, the example trio sample of the demo:
# 300 families over 6 SNPs (most with one child, some with two or three),
# about 1% missing calls, and one Mendelian contradiction (family 17).
# Run from the repository root: Rscript tools/make_trio_example.R
source("R/trio.R")
kids <- rep(1L, 300)
kids[seq(5, 300, by = 7)] <- 2L
kids[seq(11, 300, by = 20)] <- 3L
d <- .simulate_trios(300, 6, children = kids, missing = 0.01, pool = 10L, seed = 20261222L)
# Family 17: the child is homozygous for the allele that neither parent
# carries at one SNP, which no parental state can explain.
rows <- which(d$famid == "17")
par <- d$gtype[rows[1:2]]
for (snp in 1:6) {
  a <- substr(par, snp, snp)
  if (all(a == "1")) { substr(d$gtype[rows[3]], snp, snp) <- "2"; break }
  if (all(a == "2")) { substr(d$gtype[rows[3]], snp, snp) <- "1"; break }
}
utils::write.table(d, "inst/extdata/trios.txt", quote = FALSE, row.names = FALSE)
