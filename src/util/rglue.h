// Korvessa util: glue between plain C++ engines and R's .C / .Call entries.
//
// Rf_error longjmps over C++ frames, so an entry runs its engine inside
// `guarded` (which turns exceptions into text), lets every C++ object go out
// of scope, frees its tables, and only then raises it (`raise_condition`
// for the .Call entries, `korvessa_raise` for the legacy ones).
// Output lines are composed without a fixed bound (std::string) and copied
// into the caller's string elements only after `check_room` has confirmed
// that each element (whose current length is its room under .C) holds its
// line.
#ifndef KORVESSA_UTIL_RGLUE_H
#define KORVESSA_UTIL_RGLUE_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/base.h"
#include "util/condition.h"

namespace korvessa {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void appendf(std::string& dst, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Runs f(); an exception becomes the text of `err` with its kind and
// fields.  `entry` names the legacy entry in the text of allocation
// failures and interrupts ("Error in entry: ..."); the .Call entries pass
// nullptr, as their conditions carry no entry name.  Returns true when f
// finished normally.
template <class F>
bool guarded(const char* entry, ErrorText& err, F&& f) {
  const char* lead = entry ? "Error in " : "";
  const char* name = entry ? entry : "";
  const char* colon = entry ? ": " : "";
  try {
    f();
    return true;
  } catch (const EngineError& e) {
    err.set("%s", e.what());
    err.kind = e.kind;
    err.with_argument(e.argument.c_str());
    err.window = e.window;
    err.of_family(e.family.c_str());
  } catch (const EngineInterrupted&) {
    err.set("%s%s%sinterrupted.", lead, name, colon);
    err.kind = ErrorKind::interrupt;
  } catch (const std::bad_alloc&) {
    err.set("%s%s%snot enough memory for the working tables.", lead, name, colon);
  } catch (const std::length_error&) {
    err.set("%s%s%snot enough memory for the working tables.", lead, name, colon);
  } catch (const std::exception& e) {
    err.set("%s%s%s%s", lead, name, colon, e.what());
  } catch (...) {
    err.set("%s%s%sinternal failure.", lead, name, colon);
  }
  return false;
}

// Checks that element i of `out` has room for lines[i], for every line.  On
// the first element that is too short sets `err` naming the entry, the
// argument, the element (from 1, as R counts) and the length needed.
bool check_room(char** out, const std::vector<std::string>& lines, const char* entry,
                const char* arg, ErrorText& err);
// Same for a single element.
bool check_room_one(char** out, long idx, const std::string& line, const char* entry,
                    const char* arg, ErrorText& err);
// Copies each line into its element; call only after check_room.
void copy_lines(char** out, const std::vector<std::string>& lines);

// True when the user asked R to interrupt; never longjmps.
bool interrupt_pending();

}  // namespace korvessa

// Raises `err` through Rf_error with its text alone: the legacy entries'
// way.  The .Call entries raise conditions (util/condition.h).  Call with no
// C++ object alive in between.
[[noreturn]] void korvessa_raise(const korvessa::ErrorText& err);

#endif
