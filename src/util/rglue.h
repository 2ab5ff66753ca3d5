// Korvessa util: glue between plain C++ engines and R's .C / .Call entries.
//
// Rf_error longjmps over C++ frames, so an entry runs its engine inside
// `guarded` (which turns exceptions into text), lets every C++ object go out
// of scope, frees its tables, and only then raises the text with `raise`.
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

namespace korvessa {

// An error message in a plain buffer: trivially destructible, so it may live
// in the entry's frame across Rf_error.
struct ErrorText {
  char text[1024];
  bool is_set;
  void clear() {
    text[0] = '\0';
    is_set = false;
  }
  void set(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Thrown inside an engine to stop it with a message; `guarded` catches it.
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void appendf(std::string& dst, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Runs f(); an exception becomes the text of `err` (prefixed by `entry` for
// allocation failures).  Returns true when f finished normally.
template <class F>
bool guarded(const char* entry, ErrorText& err, F&& f) {
  try {
    f();
    return true;
  } catch (const EngineError& e) {
    err.set("%s", e.what());
  } catch (const EngineInterrupted&) {
    err.set("Error in %s: interrupted.", entry);
  } catch (const std::bad_alloc&) {
    err.set("Error in %s: not enough memory for the working tables.", entry);
  } catch (const std::length_error&) {
    err.set("Error in %s: not enough memory for the working tables.", entry);
  } catch (const std::exception& e) {
    err.set("Error in %s: %s", entry, e.what());
  } catch (...) {
    err.set("Error in %s: internal failure.", entry);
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

// Raises `err` through Rf_error.  Call with no C++ object alive in between.
[[noreturn]] void korvessa_raise(const korvessa::ErrorText& err);

#endif
