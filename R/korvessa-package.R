#' korvessa: haplotype frequency estimation and trio transmission tests
#'
#' Estimates haplotype frequencies from unphased SNP genotypes of unrelated
#' people ([hap_em()]), tests haplotypes for association with a trait
#' ([hap_assoc()]) and for transmission from parents to children in nuclear
#' families ([trio_tdt()]), and scans windows and subsets of SNPs.
#' Genotypes come as allele counts, allele pairs or genotype strings
#' ([as_genotypes()]); PLINK text pedigrees are read by [read_ped()].
#'
#' Every native analysis keeps its working tables to itself, so analyses may
#' run at once (the permutations of [trio_tdt()] take `threads`); parallel
#' scans over a cluster use separate worker processes.
#' @keywords internal
#' @useDynLib korvessa, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
