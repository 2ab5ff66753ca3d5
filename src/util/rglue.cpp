// Error text, line composition and output checks for the entries.
#include "util/rglue.h"

#include <R.h>
#include <Rinternals.h>

namespace korvessa {

namespace {
// Formats text of any length into strings, checks and fills string elements owned by the caller,
// and asks R about a pending interrupt. strprintf and appendf hand their arguments to vappendf,
// which formats a second time when its stack buffer is too small. copy_lines has no bound of its
// own and relies on check_room having passed for the same lines.
void vappendf(std::string& dst, const char* fmt, va_list ap) {
  char small[256];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    dst.append(small, static_cast<size_t>(n));
  } else {
    size_t old = dst.size();
    // The first pass used up ap, hence the copy. For n = 300 the string grows by 301 to take the
    // terminator, then drops that one.
    dst.resize(old + static_cast<size_t>(n) + 1);
    std::vsnprintf(&dst[old], static_cast<size_t>(n) + 1, fmt, ap2);
    dst.resize(old + static_cast<size_t>(n));
  }
  va_end(ap2);
}

void interrupt_probe(void*) { R_CheckUserInterrupt(); }
}  // namespace

std::string strprintf(const char* fmt, ...) {
  std::string s;
  va_list ap;
  va_start(ap, fmt);
  vappendf(s, fmt, ap);
  va_end(ap);
  return s;
}

void appendf(std::string& dst, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(dst, fmt, ap);
  va_end(ap);
}

bool check_room_one(char** out, long idx, const std::string& line, const char* entry,
                    const char* arg, ErrorText& err) {
  size_t room = std::strlen(out[idx]);
  if (room >= line.size()) return true;
  err.set("Error in %s: element %ld of '%s' has room for %lu characters, the line needs %lu.",
          entry, idx + 1, arg, static_cast<unsigned long>(room),
          static_cast<unsigned long>(line.size()));
  return false;
}

bool check_room(char** out, const std::vector<std::string>& lines, const char* entry,
                const char* arg, ErrorText& err) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (!check_room_one(out, static_cast<long>(i), lines[i], entry, arg, err)) return false;
  return true;
}

void copy_lines(char** out, const std::vector<std::string>& lines) {
  // The terminator is copied too, so a shorter line also shrinks the room that a later strlen
  // would measure.
  for (size_t i = 0; i < lines.size(); ++i) std::memcpy(out[i], lines[i].c_str(), lines[i].size() + 1);
}

// R_ToplevelExec contains the jump made by the probe and reports it as FALSE.
bool interrupt_pending() { return R_ToplevelExec(interrupt_probe, nullptr) == FALSE; }

}  // namespace korvessa

void korvessa_raise(const korvessa::ErrorText& err) { Rf_error("%s", err.text); }
