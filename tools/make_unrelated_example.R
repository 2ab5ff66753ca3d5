# Makes inst/extdata/unrelated_genotypes.csv, the bundled example of the
# unrelated-sample estimator: 300 people at 10 SNPs drawn from 12 founder
# haplotypes with unequal weights (1% allele flips, 1% missing calls).
# Run once from the repository root after `make install`:
#   R_LIBS=.lib Rscript tools/make_unrelated_example.R
set.seed(20261222)
g <- korvessa:::.simulate_unrelated(300, 10, founder_ct = 12, flip = 0.01, missing = 0.01)
dat <- data.frame(id = sprintf("P%03d", seq_along(g)), genotype = g)
utils::write.csv(dat, "inst/extdata/unrelated_genotypes.csv", row.names = FALSE, quote = FALSE)
