#!/usr/bin/env bash
# make valgrind: the testthat suite in an R under valgrind memcheck, against
# the package that `make install` put into .lib/.  Any memcheck error, or a
# block definitely lost, fails the run; tools/valgrind.supp holds what R
# itself is allowed.  Child processes (the compiler of the test shim, child
# R processes) run without valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/valgrind
rm -rf "$out"
mkdir -p "$out"
vg="valgrind --error-exitcode=42 --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --suppressions=$PWD/tools/valgrind.supp --num-callers=30"
vg="$vg --log-file=$PWD/$out/memcheck.%p.log ${VALGRIND_EXTRA:-}"
status=0
R_LIBS=$PWD/.lib R -d "$vg" --vanilla --no-echo -f tools/run_tests.R < /dev/null || status=$?
# The process that ran the suite is the log with an error summary (forked
# children that only exec'ed another program leave a log without one).
for f in "$out"/memcheck.*.log; do
  grep -q 'ERROR SUMMARY' "$f" || continue
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$f"; then
    cat "$f"
    status=1
  fi
done
if [ $status -ne 0 ]; then
  echo "valgrind: memcheck errors (exit status $status; logs in $out/)"
  exit 1
fi
echo "valgrind: no memcheck errors"
