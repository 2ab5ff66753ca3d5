# Writes inst/extdata/trios.ped and trios.map: the bundled trio example
# (inst/extdata/trios.txt) as a PLINK text pedigree with nucleotide alleles.
d <- read.table("inst/extdata/trios.txt", header = TRUE,
                colClasses = c("character", "character", "character", "integer"))
n_snp <- nchar(d$gtype[1])
set.seed(20261222)
pairs <- list(c("A", "G"), c("C", "T"), c("A", "C"), c("G", "T"))
lab <- pairs[sample.int(4, n_snp, replace = TRUE)]
role <- ave(seq_along(d$pid), d$famid, FUN = seq_along)
iid <- paste0(d$famid, "_", d$pid)
father <- ifelse(role > 2, paste0(d$famid, "_1"), "0")
mother <- ifelse(role > 2, paste0(d$famid, "_2"), "0")
sex <- ifelse(role == 1, 1L, ifelse(role == 2, 2L, sample(1:2, nrow(d), replace = TRUE)))
pheno <- ifelse(d$status == 1L, 2L, 1L)
ch <- do.call(rbind, strsplit(d$gtype, ""))
allele_cols <- lapply(seq_len(n_snp), function(s) {
  a <- lab[[s]]
  g <- ch[, s]
  cbind(ifelse(g == "0", "0", ifelse(g == "2", a[2], a[1])),
        ifelse(g == "0", "0", ifelse(g == "1", a[1], a[2])))
})
geno <- do.call(cbind, allele_cols)
lines <- apply(cbind(d$famid, iid, father, mother, sex, pheno, geno), 1, paste, collapse = " ")
writeLines(lines, "inst/extdata/trios.ped")
writeLines(sprintf("1 rs%d 0 %d", 1000 + seq_len(n_snp), 10000 * seq_len(n_snp)),
           "inst/extdata/trios.map")
