// The exported variables of the trio engines and their copy to and from the
// one static TrioState.
#include "trio_zr/legacy.h"

extern "C" {
KORVESSA_VISIBLE famrec* fam = nullptr;
KORVESSA_VISIBLE fdatrec* fdat = nullptr;
}

namespace korvessa::trio {

// Built on the first call and kept until the process ends, so members outside the variable list
// survive between legacy calls.
TrioState& legacy_state() {
  static TrioState s;
  return s;
}

namespace {
// One list of every variable, for both directions.
template <class S, class Copy>
void each_variable(S& s, Copy&& copy) {
  copy(s.np, ::np);
  copy(s.len, ::len);
  copy(s.Loci, ::Loci);
  copy(s.People, ::People);
  copy(s.nall, ::nall);
  copy(s.ng, ::ng);
  copy(s.nh, ::nh);
  copy(s.first, ::first);
  copy(s.jjx, ::jjx);
  copy(s.nf, ::nf);
  copy(s.itp, ::itp);
  copy(s.itn, ::itn);
  copy(s.po, ::po);
  copy(s.geno, ::geno);
  copy(s.mg, ::mg);
  copy(s.merke, ::merke);
  copy(s.nulmer, ::nulmer);
  copy(s.ge, ::ge);
  copy(s.hc, ::hc);
  copy(s.hap, ::hap);
  copy(s.hapnew, ::hapnew);
  copy(s.haptmp, ::haptmp);
  copy(s.state, ::state);
  copy(s.nstate, ::nstate);
  copy(s.mstate, ::mstate);
  copy(s.prob, ::prob);
  copy(s.max_prob, ::max_prob);
  copy(s.fstate, ::fstate);
  copy(s.nfstate, ::nfstate);
  copy(s.pep, ::pep);
  copy(s.xsk, ::xsk);
  copy(s.fam, ::fam);
  copy(s.fdat, ::fdat);
}
}  // namespace

void load_legacy(TrioState& s) {
  // Table members are pointers, so assignment copies addresses: the state and the exported
  // variables then refer to the same tables, and neither side gets its own.
  each_variable(s, [](auto& member, auto& global) { member = global; });
}

void store_legacy(const TrioState& s) {
  // Here S is deduced as const TrioState, so the one list serves this direction without being able
  // to change s.
  each_variable(s, [](const auto& member, auto& global) { global = member; });
}

void publish_scalars(const TrioState& s) {
  TrioState scalars;
  scalars.np = s.np;
  scalars.len = s.len;
  scalars.Loci = s.Loci;
  scalars.People = s.People;
  scalars.nall = s.nall;
  scalars.ng = s.ng;
  scalars.nh = s.nh;
  scalars.first = s.first;
  scalars.jjx = s.jjx;
  scalars.nf = s.nf;
  // Taken from the exported variables rather than from s, so the store below writes back the
  // values they already hold.
  scalars.itp = ::itp;
  scalars.itn = ::itn;
  store_legacy(scalars);
}

}  // namespace korvessa::trio
