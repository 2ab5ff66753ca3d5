/*
 * Gives fuzz targets an embedded R session and the string inputs they feed to it. start_quiet_r
 * must run before the helpers that touch R; call_catching_r_errors then runs a callback through
 * run_call under R_ToplevelExec, so an R error unwinds to there and comes back as false. The
 * splitting functions cut raw bytes into lines and fields without R, and CharVector owns the
 * malloc blocks it hands out.
 */
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
// Both macros must precede Rinterface.h, which declares the ptr_R_ console hooks and R_CStackLimit
// only when they are defined.
#define R_INTERFACE_PTRS 1
#define CSTACK_DEFNS 1
#include <R.h>
#include <Rinternals.h>
#include <Rembedded.h>
#include <Rinterface.h>

#include "r_session.h"

namespace korvessa_fuzz {

namespace {
void drop_console(const char*, int, int) {}

struct Call {
  void (*f)(void*);
  void* data;
};
void run_call(void* p) {
  Call* c = static_cast<Call*>(p);
  // .Call releases what an entry took with R_alloc when it returns; do the
  // same here, also after an error.
  const void* vmax = vmaxget();
  c->f(c->data);
  vmaxset(vmax);
}
}  // namespace

void start_quiet_r() {
  static bool started = false;
  if (started) return;
  korvessa_test::start_r();
  // libFuzzer's frames sit below R's; R's own stack check would misjudge
  // them.
  R_CStackLimit = static_cast<uintptr_t>(-1);
  started = true;
  if (std::getenv("KORVESSA_FUZZ_VERBOSE")) return;  // keep R's messages, to study an input
  R_Outputfile = nullptr;
  R_Consolefile = nullptr;
  // R calls the Ex hook only while ptr_R_WriteConsole is null, so drop_console takes effect only
  // with the other hook cleared.
  ptr_R_WriteConsoleEx = drop_console;
  ptr_R_WriteConsole = nullptr;
}

bool call_catching_r_errors(void (*f)(void*), void* data) {
  Call c{f, data};
  const void* vmax = vmaxget();
  const bool ok = R_ToplevelExec(run_call, &c) == TRUE;
  // An R error jumps out of run_call past its own vmaxset, so the R_alloc mark is restored here as
  // well.
  vmaxset(vmax);
  return ok;
}

void CharVector::clear() {
  for (char* p : ptrs_) std::free(p);
  ptrs_.clear();
}

void CharVector::push(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) std::abort();
  std::memcpy(p, s.c_str(), s.size() + 1);
  ptrs_.push_back(p);
}

void CharVector::blanks(size_t n, size_t room) {
  const std::string b(room, ' ');
  for (size_t i = 0; i < n; ++i) push(b);
}

SEXP r_strings(const std::vector<std::string>& v) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i)
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i),
                   Rf_mkCharLenCE(v[i].data(), static_cast<int>(v[i].size()), CE_NATIVE));
  UNPROTECT(1);
  return out;
}

std::vector<std::string> split_lines(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    // Empty lines are kept: "a\n\nb" gives "a", "" and "b", while a final line feed adds no extra
    // empty line.
    if (c == '\n' || c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // Only trailing blanks were left, so stop before an empty field is added.
    if (i == line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace korvessa_fuzz
