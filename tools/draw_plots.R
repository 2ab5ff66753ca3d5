# Draws every plot method of the package into PNG files, for looking at
# them: Rscript tools/draw_plots.R [output directory]
# (run after make install, with R_LIBS pointing at the installed library).
suppressMessages(library(korvessa))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else file.path(tempdir(), "korvessa-plots")
dir.create(out, showWarnings = FALSE, recursive = TRUE)
draw <- function(name, expr, width = 900, height = 650) {
  f <- file.path(out, paste0(name, ".png"))
  grDevices::png(f, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  force(expr)
  message("wrote ", f)
}

set.seed(1)
path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
g <- read.csv(path, colClasses = "character")$genotype
y <- rbinom(length(g), 1, 0.4)
fit <- suppressMessages(hap_assoc(g, y, min_freq = 0.02, method = "classic"))
draw("hap_assoc", plot(fit))
draw("hap_assoc_code", plot(fit, labels = "code"))
q <- suppressMessages(hap_assoc(g, rnorm(length(g)), family = "gaussian", min_freq = 0.02,
                                method = "classic"))
draw("hap_assoc_gaussian", plot(q))
draw("hap_em", plot(fit$em))

geno <- as_genotypes(g)
geno$pos <- cumsum(sample(500:5000, length(geno$snps)))
geno$chr <- rep("7", length(geno$snps))
yq <- rnorm(length(g))
sc <- hap_scan(geno, sliding_windows(length(geno$snps), 3), y = yq, family = "gaussian",
               nperm = 99, progress = FALSE)
draw("hap_scan_position", plot(sc))
# a planted effect: the trait follows the first SNPs, so windows pass the line
ys <- rbinom(length(g), 1, plogis(-1 + 1.2 * geno$code[, 1] - 0.8 * geno$code[, 2]))
strong <- hap_scan(geno, sliding_windows(length(geno$snps), 2), y = ys, progress = FALSE)
draw("hap_scan_bonferroni", plot(strong))
ld <- hap_scan(g, sliding_windows(10, 2), progress = FALSE)
draw("hap_scan_ld", plot(ld))
sub <- hap_scan(g, all_subsets(1:8, max_size = 4), y = y, progress = FALSE)
draw("hap_scan_subsets", plot(sub))
draw("hap_scan_subsets_small", plot(sub), width = 600, height = 450)
draw("hap_scan_top", plot(sub, type = "top"))

ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                system.file("extdata", "trios.map", package = "korvessa"))
tt <- suppressWarnings(trio_tdt(ped, min_freq = 0.01, nperm = 200, keep_perm = TRUE,
                                progress = FALSE))
draw("trio_tdt", plot(tt))
draw("trio_tdt_permutations", plot(tt, which = "permutations"))
snps <- sub("\\.1$", "", names(ped)[seq(7, ncol(ped), 2)])
ts <- suppressWarnings(trio_scan(ped, sliding_windows(snps, 2), nperm = 99, progress = FALSE))
draw("trio_scan", plot(ts))

# a strong planted transmission: every window's permutation p-value sits at
# the floor, so the default plot must still tell the windows apart
sim <- korvessa:::.simulate_rr_triads(600, n_snp = 8, rr = 3)
sg <- as_genotypes(sim$geno)
sg$pos <- seq(1e6, by = 2500, length.out = 8)
sg$chr <- rep("2", 8)
tstrong <- trio_scan(sim$ped, sliding_windows(8, 3), geno = sg, nperm = 99, progress = FALSE)
draw("trio_scan_strong", plot(tstrong))
draw("trio_scan_strong_perm", plot(tstrong, score = "p_perm"))
draw("trio_scan_strong_statistic", plot(tstrong, score = "statistic"))
tstrong_sub <- trio_scan(sim$ped, all_subsets(1:6, max_size = 3), geno = sg, progress = FALSE)
draw("trio_scan_subsets", plot(tstrong_sub))
tt_strong <- trio_tdt(sim$ped, geno = sg, nperm = 200, keep_perm = TRUE, progress = FALSE)
draw("trio_tdt_strong_permutations", plot(tt_strong, which = "permutations"))

rr <- suppressWarnings(trio_rr(sim$ped, sg, min_freq = 0.05))
draw("trio_rr", plot(rr))
