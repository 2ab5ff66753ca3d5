# Haplotype frequencies of unrelated people from unphased SNP genotypes.

# The bundled example: genotypes of unrelated people simulated from a pool of
# founder haplotypes (tools/make_unrelated_example.R).
.demo_unrelated <- function() {
  path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
  dat <- utils::read.csv(path, colClasses = "character")
  cat(sprintf("\nUnrelated people: hap_em() on %s\n", basename(path)))
  fit <- hap_em(stats::setNames(dat$genotype, dat$id), min_freq = 0.01)
  print(fit)
  cat("Most probable pairs of the first three people:\n")
  print(utils::head(fit$pairs, 3), row.names = FALSE)
  invisible(fit)
}

# Genotypes of `n` unrelated people at `snp_ct` SNPs with linkage
# disequilibrium: each person draws two haplotypes from a pool of
# `founder_ct` founder haplotypes with unequal weights, each allele flips
# with probability `flip`, and each call is missing ('0') with probability
# `missing`.  Uses R's generator (set the seed first).
.simulate_unrelated <- function(n, snp_ct, founder_ct = 30, flip = 0.01, missing = 0.01) {
  founders <- matrix(sample(0:1, founder_ct * snp_ct, replace = TRUE), founder_ct, snp_ct)
  weight <- stats::rgeom(founder_ct, 0.15) + 1
  weight <- weight / sum(weight)
  draw <- function() {
    h <- founders[sample.int(founder_ct, n, replace = TRUE, prob = weight), , drop = FALSE]
    flips <- matrix(stats::runif(n * snp_ct) < flip, n, snp_ct)
    h[flips] <- 1L - h[flips]
    h
  }
  h1 <- draw()
  h2 <- draw()
  code <- ifelse(h1 != h2, 3L, ifelse(h1 == 1L, 2L, 1L))
  code[matrix(stats::runif(n * snp_ct) < missing, n, snp_ct)] <- 0L
  apply(matrix(as.character(code), n, snp_ct), 1, paste, collapse = "")
}
