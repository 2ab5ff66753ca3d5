#!/usr/bin/env bash
# R CMD build on a clean export of the committed tree (git archive, so no
# object file of a work tree can reach the tarball), then
# R CMD check --as-cran --no-manual on the tarball.  Fails on any ERROR or
# WARNING; NOTEs are printed (the README explains the ones that remain).
# Then tools/check-symbols.sh compares `nm -D` of the library it built with
# src/exports.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive --format=tar HEAD | tar -x -C "$work" --one-top-level=korvessa
cd "$work"
# The committed help pages and NAMESPACE must be what roxygen2 writes.
cp -r korvessa korvessa-roxygen
Rscript -e 'roxygen2::roxygenise("korvessa-roxygen", load_code = roxygen2::load_source)' > roxygen.log 2>&1 ||
  { cat roxygen.log; exit 1; }
if ! diff -r korvessa/man korvessa-roxygen/man > roxygen.diff || ! diff korvessa/NAMESPACE korvessa-roxygen/NAMESPACE >> roxygen.diff; then
  echo "man/ or NAMESPACE differ from what roxygen2 writes (run roxygen2::roxygenise()):" >&2
  cat roxygen.diff >&2
  exit 1
fi
R CMD build --no-manual korvessa > build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls korvessa_*.tar.gz)
# The CRAN incoming checks run, apart from the remote ones that need a
# network.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_=true
# (--as-cran always runs the future-timestamp check, which asks a time
# server: without a network it gives the NOTE "unable to verify current
# time")
export _R_CHECK_FORCE_SUGGESTS_=false
export MAKEFLAGS=-j2
status=0
R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1 || status=$?
cat check.log
log=korvessa.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -qE "^\* .*\.\.\. (ERROR|WARNING)" "$log" || grep -qE "^Status: .*(ERROR|WARNING)" "$log"; then
  echo "R CMD check: ERROR or WARNING found" >&2
  for f in korvessa.Rcheck/00install.out korvessa.Rcheck/*.Rout.fail; do
    [ -f "$f" ] && { echo "== $f"; tail -40 "$f"; }
  done
  exit 1
fi
echo "R CMD check: no ERROR, no WARNING"
# Only the names of src/exports.txt are visible in the library it built.
bash korvessa/tools/check-symbols.sh korvessa.Rcheck/korvessa/libs/korvessa.so
