#!/usr/bin/env bash
# Writes the bundled trio example (inst/extdata/trios.ped and trios.map) in
# the two binary forms the readers take, for the examples and the vignette:
# a PLINK binary fileset (trios.bed, .bim, .fam) and a bgzipped VCF with its
# tabix index (trios.vcf.gz, .tbi).  Needs plink1.9, bgzip and tabix
# (tools/setup-deps.sh installs them).  Run from the repository root:
#   bash tools/make_reader_examples.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ext=inst/extdata
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# --keep-allele-order: A1/A2 as the .map's alleles come, not by frequency
plink1.9 --file "$ext/trios" --make-bed --keep-allele-order --allow-no-sex \
  --out "$work/trios" > /dev/null
cp "$work/trios.bed" "$work/trios.bim" "$work/trios.fam" "$ext/"
# sample names are the IIDs (unique in this pedigree)
plink1.9 --bfile "$work/trios" --recode vcf-iid --keep-allele-order --allow-no-sex \
  --out "$work/trios" > /dev/null
# no date or command line in the header, so that a rerun writes the same file
grep -v -e '^##fileDate' -e '^##source' "$work/trios.vcf" | bgzip -c > "$ext/trios.vcf.gz"
tabix -f -p vcf "$ext/trios.vcf.gz"
ls -l "$ext"/trios.bed "$ext"/trios.bim "$ext"/trios.fam "$ext"/trios.vcf.gz "$ext"/trios.vcf.gz.tbi
