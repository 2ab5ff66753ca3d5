#!/usr/bin/env bash
# make sanitize: the package and the native test program built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then every test run.
#
# R itself is not built with the sanitizers, so the R process gets the gcc
# runtimes by LD_PRELOAD.  Leak detection stays off there (R keeps its own
# allocations until exit); the native program links the runtimes itself and
# runs with leak detection on, R's library suppressed.  Every report goes to
# a log file under build/sanitize/logs/, so one from a child process (a
# shell, the compiler, a child R) is seen too: any log fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/sanitize
lib=$root/.lib-san
logs=$out/logs
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
rm -rf "$logs"
mkdir -p "$out" "$lib" "$logs"

cat > "$out/Makevars" <<MK
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
MK

asan_rt=$(gcc -print-file-name=libasan.so)
ubsan_rt=$(gcc -print-file-name=libubsan.so)
ubsan_opts="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

echo "== sanitize: installing into .lib-san/"
R_MAKEVARS_USER=$out/Makevars MAKEFLAGS=-j2 \
  R CMD INSTALL --preclean --no-multiarch --no-test-load --library="$lib" . > "$out/install.log" 2>&1 ||
  { cat "$out/install.log"; exit 1; }
# --preclean does not remove the objects of the last build; the next plain
# `make install` must not link these.
rm -f src/*.o src/*/*.o src/*.so

echo "== sanitize: testthat suite"
status=0
R_MAKEVARS_USER=$out/Makevars R_LIBS=$lib KORVESSA_SANITIZER_BUILD=1 \
  LD_PRELOAD="$asan_rt $ubsan_rt" \
  ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:log_path=$logs/asan-r" \
  UBSAN_OPTIONS="$ubsan_opts" \
  Rscript tools/run_tests.R < /dev/null || status=1

echo "== sanitize: native tests"
cmake -S tests/native -B "$out/native" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 $san" -DCMAKE_EXE_LINKER_FLAGS="$san" > /dev/null
cmake --build "$out/native" -j2 > "$out/native-build.log" 2>&1 ||
  { cat "$out/native-build.log"; exit 1; }
( cd "$out/native" &&
  ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan-native" \
  LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="$ubsan_opts" \
  ctest --output-on-failure -j2 ) || status=1

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  for f in "${reports[@]}"; do echo "---- $f"; cat "$f"; done
  echo "sanitize: ${#reports[@]} sanitizer report(s)"
  status=1
fi
[ $status -eq 0 ] && echo "sanitize: no reports"
exit $status
