// Korvessa trio: the exported variables and routines of the trio engines
// as a thin layer over one TrioState.
//
// A native caller sets the exported variables (util/state.h, and `fam`,
// `fdat` below) and calls the exported routines, which take only numbers;
// each routine copies the variables into the one static instance, runs
// the member of the same behaviour on it and copies them back, so that what
// it changes is there for the next call.  The instance's scratch (the pair
// listing's recursion, the haplotype index) lasts from call to call as the
// routines need.  The .C entries run on a state of their own and leave
// their final scalars in the variables, with the table pointers cleared.
// Main thread only.
#ifndef KORVESSA_TRIO_ZR_LEGACY_H
#define KORVESSA_TRIO_ZR_LEGACY_H

#include "trio_zr/records.h"
#include "trio_zr/trio.h"
#include "util/rglue.h"
#include "util/state.h"

extern "C" {
// nf + 1 records each, zero-filled; the last one is spare.
extern famrec* fam;
extern fdatrec* fdat;
}

namespace korvessa::trio {

TrioState& legacy_state();
void load_legacy(TrioState& s);         // exported variables -> s
void store_legacy(const TrioState& s);  // s -> exported variables
// The scalars of a finished call into the exported variables, every table
// pointer cleared (nothing of the call stays reachable).
void publish_scalars(const TrioState& s);

// Runs f(state) on the legacy instance between a load and a store; an
// exception becomes an R error naming `routine`, raised after the store
// with nothing alive that has a destructor.
template <class F>
void legacy_call(const char* routine, F&& f) {
  ErrorText err;
  err.clear();
  TrioState& s = legacy_state();
  load_legacy(s);
  guarded(routine, err, [&] { f(s); });
  store_legacy(s);
  if (err.is_set) korvessa_raise(err);
}

}  // namespace korvessa::trio

#endif
