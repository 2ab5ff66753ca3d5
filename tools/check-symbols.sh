#!/usr/bin/env bash
# The dynamic symbols of the built library against src/exports.txt: fails
# when `nm -D` shows a defined name that the list does not allow (a
# C++-mangled one above all) or lacks a name that the list spells out.
# Usage: tools/check-symbols.sh [path/to/korvessa.so]   (default: .lib/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-$root/.lib/korvessa/libs/korvessa.so}
list=$root/src/exports.txt
[ -f "$lib" ] || { echo "check-symbols: no library at $lib" >&2; exit 1; }
if ! head -c 4 "$lib" | grep -q "ELF"; then
  echo "check-symbols: $lib is not an ELF library; nm -D check skipped"
  exit 0
fi
names=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list")
# Defined dynamic symbols: "address type name" (drop version suffixes).
visible=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u)
status=0
allowed() {
  local sym=$1 n
  for n in $names; do
    case $n in
      *\*) [[ $sym == "${n%\*}"* ]] && return 0 ;;
      *) [[ $sym == "$n" ]] && return 0 ;;
    esac
  done
  return 1
}
unexpected=0
while read -r sym; do
  [ -n "$sym" ] || continue
  if ! allowed "$sym"; then
    echo "check-symbols: unexpected visible symbol: $sym" >&2
    unexpected=$((unexpected + 1))
    status=1
  fi
done <<< "$visible"
for n in $names; do
  case $n in *\*) continue ;; esac
  if ! grep -qxF "$n" <<< "$visible"; then
    echo "check-symbols: $n is in src/exports.txt but not visible in $lib" >&2
    status=1
  fi
done
count=$(grep -c . <<< "$visible" || true)
if [ "$status" -ne 0 ]; then
  echo "check-symbols: $unexpected unexpected symbol(s) among $count visible; names the library exports are listed in src/exports.txt" >&2
  exit 1
fi
echo "check-symbols: $count visible symbols, all in src/exports.txt, none C++-mangled"
