#!/usr/bin/env bash
# Installs what a fresh machine of this kind lacks for the tests, the
# package check and the benchmark: cmake, GoogleTest, Google Benchmark,
# pandoc, qpdf, checkbashisms, roxygen2, knitr, rmarkdown (Debian packages),
# the readers' libraries and tools (zlib, htslib through pkg-config, and
# bgzip/tabix, bcftools and plink1.9 that the reader tests and benchmark use)
# and testthat (CRAN); for the robustness runs clang 14 with its libFuzzer
# runtime and valgrind (the gcc sanitizer runtimes come with gcc).  Does
# nothing when everything is there.
set -euo pipefail
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# help pages, the vignette and the package check
command -v pandoc >/dev/null 2>&1 || need+=(pandoc)
command -v qpdf >/dev/null 2>&1 || need+=(qpdf)
command -v checkbashisms >/dev/null 2>&1 || need+=(devscripts)
# nm -D for the check of the library's visible symbols
command -v nm >/dev/null 2>&1 || need+=(binutils)
# (generics, future and future.apply: the tidy methods and cl = "future";
# haplo.stats: the peer that the estimator benchmarks compare with, never a
# dependency of the package)
for p in roxygen2 knitr rmarkdown generics future future.apply haplo.stats; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 ||
    need+=("r-cran-$p")
done
# readers: zlib and htslib for the package, the tools for fixtures
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
[ -f /usr/include/htslib/vcf.h ] || need+=(libhts-dev)
command -v tabix >/dev/null 2>&1 || need+=(tabix)
command -v bcftools >/dev/null 2>&1 || need+=(bcftools)
command -v plink1.9 >/dev/null 2>&1 || need+=(plink1.9)
# sanitizer, fuzzing and valgrind runs
command -v clang++-14 >/dev/null 2>&1 || need+=(clang-14)
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
Rscript -e 'if (!requireNamespace("testthat", quietly = TRUE)) install.packages("testthat", repos = "https://cloud.r-project.org")'
