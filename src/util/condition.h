// Korvessa util: errors of the .Call entries as classed R conditions.
//
// An error is composed into an ErrorText: a plain, trivially destructible
// record (message and fields), so it may live in an entry's frame across
// the longjmp that raising is.  `raise_condition` hands it to the R
// function `.native_error()` in the package namespace, which signals
//   kind input      korvessa_input_error  (the caller's arguments or data)
//   kind engine     korvessa_engine_error (the computation could not finish)
//   kind interrupt  R's own interrupt condition (the user asked to stop)
// with the fields `argument`, `window`, `row`, `column` and `family` (NULL
// when not set), so that R code reads fields and never message text.
// Messages are in the user's words: no entry name, no "Error in".
//
// Every raise longjmps: call it with no C++ object alive in between (check
// first, let the engine's objects go out of scope, free, then raise).
#ifndef KORVESSA_UTIL_CONDITION_H
#define KORVESSA_UTIL_CONDITION_H

#include <stdexcept>
#include <string>

namespace korvessa {

enum class ErrorKind : int { engine = 0, input = 1, interrupt = 2 };

struct ErrorText {
  char text[1024];
  bool is_set;
  ErrorKind kind;
  char argument[64];       // empty: not set
  int window;              // from 1; 0: not set
  bool text_names_window;  // the text says "window N ..." itself
  long long row;           // from 1; 0: not set
  int column;              // from 1; 0: not set
  char family[64];         // empty: not set

  void clear();
  void set(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Field setters, chainable: ErrorText::input("geno").cell(i + 1, j + 1).
  static ErrorText input(const char* argument);
  static ErrorText engine();
  ErrorText& with_argument(const char* argument);
  // A failure inside window w: the condition's message becomes
  // "window w: <text>" and its `cause` the text alone.
  ErrorText& at_window(int window_from_1);
  // A check of window w whose text already names it.
  ErrorText& names_window(int window_from_1);
  ErrorText& cell(long long row_from_1, int column_from_1);
  ErrorText& at_row(long long row_from_1);
  ErrorText& of_family(const char* family);
  // Copies kind and fields (not the text) from `other`.
  void take_fields(const ErrorText& other);
};

// Thrown inside an engine to stop it with a message; `guarded` (rglue.h)
// catches it into an ErrorText with its kind and fields.
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
  EngineError(const std::string& msg, ErrorKind k, const char* arg = "")
      : std::runtime_error(msg), kind(k), argument(arg) {}
  ErrorKind kind = ErrorKind::engine;
  std::string argument;  // empty: not set
  int window = 0;        // from 1; 0: not set
  std::string family;    // empty: not set
};

// Raises `err` as the package's condition (see above).
[[noreturn]] void raise_condition(const ErrorText& err);
// Sets the message of `where` and raises it.
[[noreturn]] void raise_at(ErrorText where, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// An input error naming `argument`.
[[noreturn]] void stop_input(const char* argument, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// An engine error with no field.
[[noreturn]] void stop_engine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvessa

#endif
