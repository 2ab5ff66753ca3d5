// Korvessa util: conventions shared by every module.
//
// - Exported names are `extern "C"` and nothing else; everything else lives in
//   namespace korvessa (or korvessa::<module>) so that calls inside the
//   library never go through a symbol that R or a library R loads may also
//   define (the shared object is also linked with -Bsymbolic).
// - Argument order: inputs, then in/out, then outputs, then scratch.
// - Suffixes: `_ct` a count, `_idx` an index, `_len` a length in characters.
// - Counts and indices are `int` unless a table is declared `unsigned`.
// - R only at the edge: an entry unpacks and checks, a plain C++ engine
//   computes without R API calls, the entry writes back.  Rf_error longjmps,
//   so engines report errors by text (ErrorText) and the entry raises it
//   after every C++ object is gone (see util/rglue.h).
#ifndef KORVESSA_UTIL_BASE_H
#define KORVESSA_UTIL_BASE_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <cstddef>
#include <cstdint>

namespace korvessa {

// Thrown by an engine when the user interrupts; `guarded` (util/rglue.h)
// names the entry that ran it, so engines that several entries share need
// not know which one called them.
struct EngineInterrupted {};

}  // namespace korvessa

// KORVESSA_VISIBLE marks an exported name in the code; what the shared
// library shows is decided by the linker's export list, which configure
// writes from src/exports.txt (a name marked here must be listed there).
#define KORVESSA_VISIBLE __attribute__((visibility("default")))
#define KORVESSA_EXPORT extern "C" KORVESSA_VISIBLE
// Exported variables are defined inside an extern "C" block with
// KORVESSA_VISIBLE (an initialised `extern` definition draws a warning).

#endif
