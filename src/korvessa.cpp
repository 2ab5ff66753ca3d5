// Korvessa: native routines for haplotype estimation, trio transmission
// tests and SNP-set combinatorics.  The modules live in util/, unrelated/,
// trio_zr/, trio/ and sets/; R finds every entry by its exported name.
#include "util/base.h"

extern "C" KORVESSA_EXPORT const char korvessa_version[] = "0.1.0";
