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
ld <- hap_scan(g, sliding_windows(10, 2), progress = FALSE)
draw("hap_scan_ld", plot(ld))
sub <- hap_scan(g, all_subsets(1:8, max_size = 4), y = y, progress = FALSE)
draw("hap_scan_subsets", plot(sub))
draw("hap_scan_top", plot(sub, type = "top"))

ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
                system.file("extdata", "trios.map", package = "korvessa"))
tt <- suppressWarnings(trio_tdt(ped, min_freq = 0.01, progress = FALSE))
draw("trio_tdt", plot(tt))
snps <- sub("\\.1$", "", names(ped)[seq(7, ncol(ped), 2)])
ts <- suppressWarnings(trio_scan(ped, sliding_windows(snps, 2), nperm = 99, progress = FALSE))
draw("trio_scan", plot(ts))
