# Readers: a 16-SNP region and a 1000-SNP stretch out of a PLINK .bed of
# 100,000 people x 10,000 SNPs and out of an indexed VCF of the same data,
# each read end to end (read_plink() or read_vcf(), then as_genotypes()) in
# a fresh Rscript child so that its peak resident memory (VmHWM) belongs to
# it alone; the child reports the peak after loading the package and after
# the read.  Also: as_genotypes() of a 100,000 x 1000 counts matrix, its R
# allocations above the input against the size of its output.
#
# The fileset is written once into bench/out/ (about 250 MB, and a
# bgzipped VCF of about 300 MB made by plink1.9 and indexed by tabix) and
# reused by later runs.
rscript <- file.path(R.home("bin"), "Rscript")
out_dir <- file.path("bench", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
prefix <- file.path(out_dir, "read_100k_10k")
n_people <- 100000L
n_snps <- 10000L

make_bed <- function() {
  set.seed(1)
  block <- (n_people + 3L) %/% 4L
  # bytes of four calls none of which is missing (01), weighted so that
  # each call is 00/10/11 with probability 1/4, 1/2, 1/4
  bits <- expand.grid(a = c(0L, 2L, 3L), b = c(0L, 2L, 3L), c = c(0L, 2L, 3L), d = c(0L, 2L, 3L))
  w <- c(0.25, 0.5, 0.25)[match(as.matrix(bits), c(0L, 2L, 3L))]
  w <- apply(matrix(w, ncol = 4), 1, prod)
  val <- bits$a + 4L * bits$b + 16L * bits$c + 64L * bits$d
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  for (chunk in split(seq_len(n_snps), ceiling(seq_len(n_snps) / 500))) {
    writeBin(as.raw(sample(val, block * length(chunk), replace = TRUE, prob = w)), con)
  }
  close(con)
  writeLines(sprintf("1\trs%d\t0\t%d\tG\tA", seq_len(n_snps), 1000L * seq_len(n_snps)),
             paste0(prefix, ".bim"))
  writeLines(sprintf("f%d i%d 0 0 1 %d", seq_len(n_people), seq_len(n_people),
                     1L + seq_len(n_people) %% 2L), paste0(prefix, ".fam"))
}

if (!file.exists(paste0(prefix, ".bed"))) {
  t0 <- proc.time()[["elapsed"]]
  make_bed()
  cat(sprintf("wrote the .bed fileset in %.0f s\n", proc.time()[["elapsed"]] - t0))
}
vcf <- paste0(prefix, ".vcf.gz")
plink <- Sys.which("plink1.9")
have_vcf <- file.exists(paste0(vcf, ".tbi"))
if (!have_vcf && nzchar(plink) && nzchar(Sys.which("tabix"))) {
  t0 <- proc.time()[["elapsed"]]
  system2(plink, c("--bfile", prefix, "--keep-allele-order", "--recode", "vcf", "bgz",
                   "--out", prefix, "--threads", "2"), stdout = FALSE, stderr = FALSE)
  system2("tabix", c("-f", "-p", "vcf", vcf))
  have_vcf <- file.exists(paste0(vcf, ".tbi"))
  cat(sprintf("wrote and indexed the VCF in %.0f s\n", proc.time()[["elapsed"]] - t0))
}

measure <- function(what, reader, first, count) {
  last <- first + count - 1L
  call <- switch(reader,
    plink = sprintf('read_plink("%s", region = "1:%d-%d")', prefix, 1000L * first, 1000L * last),
    vcf = sprintf('read_vcf("%s", region = "1:%d-%d")', vcf, 1000L * first, 1000L * last))
  code <- sprintf('
    suppressMessages(library(korvessa))
    hwm <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",
             grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
    invisible(gc())
    before <- hwm()
    t0 <- proc.time()[["elapsed"]]
    g <- as_genotypes(%s, max_snps = 1e6)
    secs <- proc.time()[["elapsed"]] - t0
    stopifnot(ncol(g$code) == %d, nrow(g$code) == %d)
    cat(sprintf("%%.3f %%.1f %%.1f %%d\\n", secs, before, hwm(), sum(g$code)))',
    call, count, n_people)
  out <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE)
  v <- as.numeric(strsplit(out[length(out)], " ")[[1]])
  data.frame(source = what, snps = count, seconds = v[1], mem_before_mb = v[2],
             mem_peak_mb = v[3], mem_read_mb = v[3] - v[2], checksum = v[4])
}

runs <- rbind(measure(".bed", "plink", 5001L, 16L), measure(".bed", "plink", 5001L, 1000L))
if (have_vcf) {
  runs <- rbind(runs, measure("indexed VCF", "vcf", 5001L, 16L),
                measure("indexed VCF", "vcf", 5001L, 1000L))
} else {
  cat("no indexed VCF (plink1.9 and tabix are needed to make it): VCF rows skipped\n")
}
print(runs, row.names = FALSE)
for (src in unique(runs$source)) {
  r <- runs[runs$source == src, ]
  cat(sprintf("%s: 16 SNPs in %.3f s (target < 1 s); 1000 SNPs take %.1f times as long and %.1f times the memory (%.1f MB vs %.1f MB above the loaded package; the calls alone are %.1f MB vs %.1f MB)\n",
              src, r$seconds[1], r$seconds[2] / r$seconds[1], r$mem_read_mb[2] / r$mem_read_mb[1],
              r$mem_read_mb[2], r$mem_read_mb[1], 4 * n_people * 1000 / 2^20,
              4 * n_people * 16 / 2^20))
}

# as_genotypes() of a counts matrix: R allocations above the input
code <- '
  suppressMessages(library(korvessa))
  m <- matrix(rep_len(c(0L, 1L, 2L, NA, 1L, 0L, 2L), 1e5 * 1000), 1e5, 1000)
  invisible(gc(reset = TRUE))
  used <- sum(gc()[, 2])
  t0 <- proc.time()[["elapsed"]]
  g <- as_genotypes(m, max_snps = 1e6)
  secs <- proc.time()[["elapsed"]] - t0
  peak <- sum(gc()[, 6])
  cat(sprintf("%.3f %.1f %.1f %d\\n", secs, peak - used, object.size(g$code) / 2^20, sum(g$code)))'
out <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE)
v <- as.numeric(strsplit(out[length(out)], " ")[[1]])
cat(sprintf("as_genotypes(100,000 x 1000 integer counts): %.2f s; R allocations above the input %.0f MB for an output of %.0f MB (%.2f times the output; checksum %d)\n",
            v[1], v[2], v[3], v[2] / v[3], v[4]))
