#!/usr/bin/env bash
# make fuzz-smoke / make fuzz: builds the fuzz targets of tests/fuzz/ with
# clang++-14 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each one.
#   smoke  every target for FUZZ_SECONDS (default 12) from the committed
#          seeds in a fresh scratch corpus: about a minute in all.
#   long   every target for FUZZ_SECONDS (default 600), growing the corpus
#          kept in build/fuzz/work/ from one run to the next.
# A crash, a sanitizer report or an input slower than 25 s (90 s in the
# long run) stops the target and fails the run; the input is left in build/fuzz/artifacts/.  Leaks are
# looked for when a target ends (LeakSanitizer at exit, R's own heap
# suppressed): the entries leave R objects to R's collector, so libFuzzer's
# check after every input would scan the whole heap each time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:-smoke}
case $kind in
  smoke) seconds=${FUZZ_SECONDS:-12} timeout=25 ;;
  long) seconds=${FUZZ_SECONDS:-600} timeout=90 ;;
  *) echo "usage: $0 smoke|long" >&2; exit 2 ;;
esac
out=$root/build/fuzz
cmake -S tests/fuzz -B "$out" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug > /dev/null
cmake --build "$out" -j2 > "$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
mkdir -p "$out/artifacts"

# target:seed folder
targets="unrelated:unrelated fullem:fullem trio_zr:trio trio_haptdpn:trio line_reader:line_reader trio_rr:trio_rr"
failed=0
for t in $targets; do
  name=${t%%:*}
  seeds=$root/tests/fuzz/corpus/${t##*:}
  if [ "$kind" = smoke ]; then
    corpus=$out/smoke/$name
    rm -rf "$corpus"
  else
    corpus=$out/work/$name
  fi
  mkdir -p "$corpus"
  log=$out/$kind-$name.log
  echo "== fuzz $name: $seconds s"
  if ASAN_OPTIONS="detect_leaks=1" \
     LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
     UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     "$out/fuzz_$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=4096 \
       -max_len=4096 -print_final_stats=1 -detect_leaks=0 -artifact_prefix="$out/artifacts/$name-" \
       "$corpus" "$seeds" > "$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' '
    echo
  else
    failed=$((failed + 1))
    grep -E -A30 'ERROR|runtime error|contract broken|Test unit written' "$log" | head -60
    echo "fuzz $name: FAILED (log: $log)"
  fi
done
if [ $failed -gt 0 ]; then
  echo "fuzz: $failed target(s) failed"
  exit 1
fi
echo "fuzz: no crash in $(echo $targets | wc -w) targets"
