# Benchmarks, never run by the tests.  `make bench` runs every section;
# `make bench BENCH=unrelated` runs bench/bench_unrelated.R only.
args <- commandArgs(trailingOnly = TRUE)
files <- sort(Sys.glob("bench/bench_*.R"))
if (length(args) && nzchar(args[1]))
  files <- files[basename(files) == paste0("bench_", args[1], ".R")]
if (!length(files)) stop("no benchmark section found")
for (f in files) {
  cat("==", basename(f), "==\n")
  source(f, local = new.env())
}
