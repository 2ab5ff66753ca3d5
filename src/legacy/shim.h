// Korvessa legacy: the exported working state (legacy/state.h) as a thin
// layer over one engine instance.
//
// A native caller sets the exported variables and calls the exported
// routines, which take only numbers; each routine copies the variables into
// the one static instance of its engine (unrelated::Classic or
// trio::TrioState), runs the member of the same behaviour on it and copies
// them back, so that what it changes is there for the next call.  The
// instance's scratch (the pair listing's recursion, the haplotype index)
// lasts from call to call as the routines need.  The .C entries run on a
// state of their own and leave their final scalars in the variables, with
// the table pointers cleared.  Main thread only.
#ifndef KORVESSA_LEGACY_SHIM_H
#define KORVESSA_LEGACY_SHIM_H

#include <type_traits>

#include "legacy/state.h"
#include "trio/trio.h"
#include "unrelated/unrelated.h"
#include "util/rglue.h"

namespace korvessa::legacy {

// How a variable leaves a finished .C call: a scalar keeps the call's value,
// a table pointer is cleared, a counter of the spare routines is left as it
// was.
enum class Kind { scalar, table, counter };

// The one list of exported variables and the engine member behind each, for
// every direction; the trio engines add the family tables, the classic
// engine its report tables.
template <class S, class Copy>
void each_variable(S& s, Copy&& copy) {
  constexpr bool trio_engine = std::is_base_of_v<trio::TrioState, std::remove_const_t<S>>;
  copy(s.np, ::np, Kind::scalar);
  copy(s.len, ::len, Kind::scalar);
  copy(s.Loci, ::Loci, Kind::scalar);
  copy(s.People, ::People, Kind::scalar);
  copy(s.nall, ::nall, Kind::scalar);
  copy(s.ng, ::ng, Kind::scalar);
  copy(s.nh, ::nh, Kind::scalar);
  copy(s.first, ::first, Kind::scalar);
  copy(s.jjx, ::jjx, Kind::scalar);
  copy(s.po, ::po, Kind::table);
  copy(s.geno, ::geno, Kind::table);
  copy(s.mg, ::mg, Kind::table);
  copy(s.merke, ::merke, Kind::table);
  copy(s.nulmer, ::nulmer, Kind::table);
  copy(s.ge, ::ge, Kind::table);
  copy(s.hc, ::hc, Kind::table);
  copy(s.hap, ::hap, Kind::table);
  copy(s.hapnew, ::hapnew, Kind::table);
  copy(s.haptmp, ::haptmp, Kind::table);
  copy(s.state, ::state, Kind::table);
  copy(s.nstate, ::nstate, Kind::table);
  copy(s.mstate, ::mstate, Kind::table);
  copy(s.prob, ::prob, Kind::table);
  copy(s.max_prob, ::max_prob, Kind::table);
  if constexpr (trio_engine) {
    copy(s.nf, ::nf, Kind::scalar);
    copy(s.itp, ::itp, Kind::counter);
    copy(s.itn, ::itn, Kind::counter);
    copy(s.fstate, ::fstate, Kind::table);
    copy(s.nfstate, ::nfstate, Kind::table);
    copy(s.pep, ::pep, Kind::table);
    copy(s.xsk, ::xsk, Kind::table);
    copy(s.fam, ::fam, Kind::table);
    copy(s.fdat, ::fdat, Kind::table);
  } else {
    copy(s.genoProb, ::genoProb, Kind::table);
    copy(s.genoId, ::genoId, Kind::table);
    copy(s.htpp, ::htpp, Kind::table);
    copy(s.pgen, ::pgen, Kind::table);
  }
}

// exported variables -> s
template <class S>
void load(S& s) {
  each_variable(s, [](auto& member, auto& global, Kind) { member = global; });
}

// s -> exported variables
template <class S>
void store(const S& s) {
  each_variable(s, [](const auto& member, auto& global, Kind) { global = member; });
}

// The scalars of a finished call into the exported variables, every table
// pointer cleared (nothing of the call stays reachable).
template <class S>
void publish_scalars(const S& s) {
  each_variable(s, [](const auto& member, auto& global, Kind kind) {
    if constexpr (std::is_pointer_v<std::remove_reference_t<decltype(global)>>) {
      if (kind == Kind::table) global = nullptr;
    } else if (kind == Kind::scalar) {
      global = member;
    }
  });
}

// The instances behind the exported routines.
unrelated::Classic& classic_instance();
trio::TrioState& trio_instance();

// Runs f(s) between a load and a store; an exception becomes an R error
// naming `routine`, raised after the store with nothing alive that has a
// destructor.
template <class S, class F>
void call(const char* routine, S& s, F&& f) {
  ErrorText err;
  err.clear();
  load(s);
  guarded(routine, err, [&] { f(s); });
  store(s);
  if (err.is_set) korvessa_raise(err);
}

template <class F>
void trio_call(const char* routine, F&& f) {
  call(routine, trio_instance(), f);
}

template <class F>
void classic_call(const char* routine, F&& f) {
  call(routine, classic_instance(), f);
}

}  // namespace korvessa::legacy

#endif
