// Korvessa trio: the result list of the .Call entries of the trio engine.
#ifndef KORVESSA_TRIO_RESULT_H
#define KORVESSA_TRIO_RESULT_H

#include <Rinternals.h>

#include "trio/trio.h"

namespace korvessa::trio {

// The result list of one fit (not protected).  The genotypes are read only
// for the member lines (the members' calls written '0'..'3'); want_phase
// adds the members' pair probabilities.
SEXP build_result(const TrioOutput& o, SEXP famid, SEXP pid, const GenotypeRows& genotypes,
                  bool want_phase);

}  // namespace korvessa::trio

#endif
