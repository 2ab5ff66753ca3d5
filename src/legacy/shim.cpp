// The static engine instances behind the exported routines.
#include "legacy/shim.h"

namespace korvessa::legacy {

unrelated::Classic& classic_instance() {
  static unrelated::Classic s;
  return s;
}

trio::TrioState& trio_instance() {
  static trio::TrioState s;
  return s;
}

}  // namespace korvessa::legacy
