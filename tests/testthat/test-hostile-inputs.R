# Hostile inputs to every exported function: see helper-hostile.R.  Each
# area adds its own table in a test-hostile-<area>.R file.

hostile_cases <- hostile_table('
code | expect
hap_em(character(0)) | \'geno\' holds no people
hap_em(NA_character_) | \'geno\' is NA at row 1
hap_em(c(g0, NA)) | \'geno\' is NA at row 7
hap_em(c("12", "123")) | \'geno\' row 2 has 3 SNPs where row 1 has 2
hap_em(strrep("1", 65)) | \'geno\' has 65 SNPs; at most 64
hap_em(strrep("1", 17), method = "classic") | fits at most 16
hap_em(rep(strrep("3", 32), 3)) | more haplotype pairs than the memory budget
hap_em(c("1x12", g0)) | \'geno\' row 1: character 2 is not a genotype code
hap_em(c("1\\u00e912", g0)) | \'geno\' row 1: character 2 is not a genotype code
hap_em(c("1\\00112", g0)) | \'geno\' row 1: character 2 is not a genotype code
hap_em(c("1x12", g0), method = "classic") | \'geno\' row 1: character 2
hap_em(g0, min_freq = NA) | \'min_freq\' must be one number in [0, 1]
hap_em(g0, min_freq = "0.1") | \'min_freq\' must be one number in [0, 1]
hap_em(g0, min_freq = c(0.1, 0.2)) | \'min_freq\' must be one number in [0, 1]
hap_em(g0, n_starts = -1) | \'n_starts\' must be one whole number
hap_em(g0, n_starts = 1e9) | \'n_starts\' must be one whole number
hap_em(g0, max_iter = NA) | \'max_iter\' must be one whole number
hap_em(g0, tol = "a") | \'tol\' must be one positive number
hap_em(g0, per_person = "bogus") | \'per_person\' must be one of
hap_em(matrix(0L, 0, 3)) | \'geno\' holds no people
hap_em(matrix(integer(0), 3, 0)) | \'geno\' has no SNPs
hap_em(matrix(NA_integer_, 3, 2)) | ok
hap_scan(g0, list()) | \'windows\' must be a non-empty list
hap_scan(g0, list(1:5)) | window 1: SNP index 5 is not between 1 and 4
hap_scan(g0, list(c(1, 1))) | window 1 repeats SNP
hap_scan(g0, list(NA)) | window 1 must hold SNP indices or names
hap_scan(g0, list(1:2), y = 1:3) | \'y\' has 3 values for 6 people
hap_assoc(g0, c(0, 1, 0, 1, 1, 0)) | ok
hap_assoc(g0, 1:3) | \'y\' has 3 values, \'geno\' has 6 people
hap_assoc(g0, c(0, 1, NA, 1, 1, 0)) | ok
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), covariates = 1:2) | \'covariates\' has 2 rows
hap_assoc(g0, c(0, 1, 0, 1, 1, 0), nperm = -1) | \'nperm\' must be one whole number
hap_assoc(g0, rep("a", 6)) | \'y\' is constant
trio_tdt(ped0, geno0) | ok
trio_tdt(ped0[0, ], geno0[0]) | \'ped\' has no rows
trio_tdt(list(), geno0) | \'ped\' must be a data frame
trio_tdt(ped0[, 1:3], geno0) | \'ped\' lacks columns \'mother\', \'affected\'
trio_tdt(ped0, geno0[-1]) | \'geno\' has 5 rows but \'ped\' has 6
trio_tdt(ped0, matrix(0L, 5, 2)) | \'geno\' has 5 rows but \'ped\' has 6
trio_tdt(ped0, matrix(0L, 6, 0)) | \'geno\' has no SNPs
trio_tdt(ped0, c("x312", geno0[-1])) | \'geno\' row 1: character 1 is not a genotype code
trio_tdt(ped0, c("x312", geno0[-1]), engine = "haptdpn") | \'geno\' row 1: character 1
trio_tdt(ped0, c("1\\u00e912", geno0[-1])) | \'geno\' row 1: character 2
trio_tdt(ped0, c("1\\00112", geno0[-1])) | \'geno\' row 1: character 2
trio_tdt(ped0, c("131", geno0[-1])) | \'geno\' row 2 has 4 SNPs where row 1 has 3
trio_tdt(ped0, paste0(geno0, "1312131213121")) | ok
trio_tdt(ped0, rep(strrep("3", 17), 6)) | ok
trio_tdt(ped0, rep(strrep("3", 32), 6)) | \'geno\' has 32 SNPs
trio_tdt(transform(ped0, fid = c(NA, fid[-1])), geno0) | \'ped\' column \'fid\' is missing at row 1
trio_tdt(transform(ped0, iid = c(NA, iid[-1])), geno0) | \'ped\' column \'iid\' is missing at row 1
trio_tdt(transform(ped0, father = c(NA, father[-1])), geno0) | ok
trio_tdt(transform(ped0, affected = NA), geno0) | no child in the families is affected
trio_tdt(transform(ped0, iid = c(long, iid[-1]), father = c("0", "0", long, "0", "0", "p")), geno0) | ok
trio_tdt(transform(ped0, fid = rep(c("f\\u00e9", "f\\001"), each = 3)), geno0) | ok
trio_tdt(transform(ped0, father = c("0", "0", "c", "0", "0", "p")), geno0) | person \'c\' of family \'f1\' is their own parent
trio_tdt(transform(ped0, father = c("c", "0", "p", "0", "0", "p")), geno0) | person \'p\' of family \'f1\' (row 1) is their own ancestor
trio_tdt(kids(10), gk(10)) | ok
trio_tdt(kids(11), gk(11)) | has 11 genotyped children; at most 10
trio_tdt(ped0, geno0, min_freq = "a") | \'min_freq\' must be one number in [0, 1]
trio_tdt(ped0, geno0, min_freq = NA) | \'min_freq\' must be one number in [0, 1]
trio_tdt(ped0, geno0, nperm = -1) | \'nperm\' must be one whole number from 0 to 10000000
trio_tdt(ped0, geno0, nperm = 1e9) | \'nperm\' must be one whole number from 0 to 10000000
trio_tdt(ped0, geno0, nperm = NA) | \'nperm\' must be one whole number
trio_tdt(ped0, geno0, nperm = 20, phase = TRUE) | ok
trio_phase(1) | \'fit\' must be a trio_tdt result
trio_scan(ped0, list(1:2), geno = geno0, progress = FALSE) | ok
trio_scan(ped0, list(1:3, 38:40), geno = rep(strrep("3", 40), 6), progress = FALSE) | ok
trio_scan(ped0, list(1:32), geno = rep(strrep("3", 40), 6)) | window 1 has 32 SNPs
trio_scan(ped0, list(), geno = geno0) | \'windows\' must be a non-empty list
trio_scan(ped0, list(1:5), geno = geno0) | window 1: SNP index 5 is not between 1 and 4
trio_scan(ped0, list(c(2, 2)), geno = geno0) | window 1 repeats SNP
trio_scan(ped0, list("snp9"), geno = geno0) | window 1: SNP \'snp9\' is not in the genotypes
trio_scan(ped0[0, ], list(1), geno = geno0[0]) | \'ped\' has no rows
trio_scan(ped0, list(1:2), geno = geno0, nperm = -1) | \'nperm\' must be one whole number
trio_scan(ped0, list(1:2), geno = geno0, min_freq = NA) | \'min_freq\' must be one number in [0, 1]
trio_scan(ped0, list(1:2), geno = geno0, cl = "x") | \'cl\' must be a cluster
trio_scan(ped0, list(1:2), geno = geno0, bogus = 1) | unused argument (bogus = 1)
invisible(utils::capture.output(korvessa_demo())) | ok
read_ped(tempfile()) | does not exist
read_ped(tmp(character(0))) | is empty
read_ped(tempdir()) | is a directory, not a file
read_ped(NA_character_) | \'file\' must be one file path
read_ped(tmp(c("f1 p 0 0 1 1 A C G T", "f1 m 0 0 2 1 A"))) | line 2 has 7 fields where line 1 has 10
read_ped(tmpb(charToRaw("f1 p 0 0 1 1 A C\\nf1 m 0 0 2 1 A"))) | line 2 has 7 fields where line 1 has 8
read_ped(tmp("f1 p 0 0 1 1 A C G")) | has 3 genotype columns per line
read_ped(tmp("f1 p 0 0 x 1 A C")) | line 1: the sex column holds \'x\'
read_ped(tmp("f1 p 0 0 1 1 A C"), tempfile()) | does not exist
read_ped(tmp("f1 p 0 0 1 1 A C"), tmp(c("1 rs1", "1 rs2"))) | lists 2 SNPs but
read_genotype_file(tempfile()) | does not exist
read_genotype_file(tmp(character(0))) | is empty
read_genotype_file(tempdir()) | is a directory, not a file
read_genotype_file(tmp("id genotype")) | has a header but no data
read_genotype_file(tmp(c("p1 1312", "p2 131"))) | line 2: the genotype has 3 SNPs where the first has 4
read_genotype_file(tmp(c("p1 1312", "p2 1x12"))) | line 2: the genotype \'1x12\' holds characters other than
read_genotype_file(tmpb(charToRaw("p1 1312\\np2"))) | line 2 has 1 fields where line 1 has 2
read_genotype_file(tmpb(as.raw(c(0x70, 0x31, 0x20, 0x31, 0x00, 0x32, 0x0a)))) | ok
powerset_list(1:31) | \'x\' has 31 elements; at most 30
powerset_list(list(1, 2)) | \'x\' must be an integer, double or character vector
powerset_list(c(NA, 1L)) | ok
write_powerset(1:3, NA) | \'file\' must be one file path
write_powerset(1:3, tempdir()) | cannot open the subset file
write_powerset(1:3, file.path(tempfile(), "x", "y")) | cannot open the subset file
grow_patterns(matrix(1:4, 2), NA) | \'candidates\' element 1 is NA
grow_patterns(matrix(c(1, NA), 1), 1:3) | \'m\' element 2 is NA
grow_patterns(matrix(integer(0), 0, 2), 1:3) | ok
pattern_exists(matrix(1:4, 2), 1:3) | \'pattern\' has 3 labels but \'m\' has 2 columns
pattern_exists(matrix(1:4, 2), 1:2, rows = 5) | \'rows\' must be one whole number from 0 to 2
pattern_exists(matrix(1:4, 2), 1:2, rows = -1) | \'rows\' must be one whole number from 0 to 2
print_patterns(matrix(integer(0), 0, 0)) | ok
print_patterns("a") | \'m\' must be an integer matrix of labels
sliding_windows(-1, 2) | \'n_snp\' must be one whole number
sliding_windows(10, NA) | \'width\' must be one whole number from 1 to 10
all_subsets(1:40) | \'snps\' has 40 SNPs
all_subsets(1:5, max_size = -1) | \'max_size\' must be one whole number from 1 to 5
grown_patterns(1:3, 4:6, depth = -1) | \'depth\' must be one whole number from 0 to 30
as_genotypes(list()) | \'geno\' must be a matrix or data frame
as_genotypes(data.frame()) | \'geno\' has no SNPs
')

test_that("every exported function survives hostile input with a clear error or its result", {
  expect_hostile_cases(hostile_cases)
})
