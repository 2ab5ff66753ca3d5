// Raising the .Call entries' errors as classed R conditions; see condition.h.
#include "util/condition.h"

#include <R.h>
#include <Rinternals.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace korvessa {

namespace {
// snprintf terminates the copy within room, so a 64-byte field keeps at most 63 characters. A null
// src becomes the empty string, which means not set.
void copy_field(char* dst, size_t room, const char* src) {
  std::snprintf(dst, room, "%s", src ? src : "");
}

// The package namespace when it is loaded, else R_NilValue (as in an
// embedded R that calls an entry without the package).
SEXP package_namespace() {
  SEXP ns = Rf_findVarInFrame(R_NamespaceRegistry, Rf_install("korvessa"));
  // A missing entry comes back as R_UnboundValue, which is not an environment, so the type test
  // covers that case too.
  return TYPEOF(ns) == ENVSXP ? ns : R_NilValue;
}

// The new object is unprotected; the caller must store it in something protected before allocating
// again.
SEXP string_or_null(const char* s) { return s[0] ? Rf_mkString(s) : R_NilValue; }
// Passed as a double because a row is a long long: 3000000000 would not fit an R integer.
SEXP int_or_null(long long v) { return v > 0 ? Rf_ScalarReal(static_cast<double>(v)) : R_NilValue; }
}  // namespace

// The struct has no default initialisers, so a new ErrorText holds indeterminate values until this
// runs.
void ErrorText::clear() {
  text[0] = '\0';
  is_set = false;
  kind = ErrorKind::engine;
  argument[0] = '\0';
  window = 0;
  text_names_window = false;
  row = 0;
  column = 0;
  family[0] = '\0';
}

// Only the message and is_set change; fields set earlier stay. Text beyond 1023 characters is cut.
void ErrorText::set(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  is_set = true;
}

ErrorText ErrorText::input(const char* arg) {
  ErrorText e;
  e.clear();
  e.kind = ErrorKind::input;
  copy_field(e.argument, sizeof e.argument, arg);
  return e;
}

ErrorText ErrorText::engine() {
  ErrorText e;
  e.clear();
  return e;
}

ErrorText& ErrorText::with_argument(const char* arg) {
  copy_field(argument, sizeof argument, arg);
  return *this;
}

// Both window setters write the flag, so the last one called decides whether the text counts as
// naming the window.
ErrorText& ErrorText::at_window(int w) {
  window = w;
  text_names_window = false;
  return *this;
}

ErrorText& ErrorText::names_window(int w) {
  window = w;
  text_names_window = true;
  return *this;
}

ErrorText& ErrorText::cell(long long r, int c) {
  row = r;
  column = c;
  return *this;
}

ErrorText& ErrorText::at_row(long long r) {
  row = r;
  return *this;
}

ErrorText& ErrorText::of_family(const char* f) {
  copy_field(family, sizeof family, f);
  return *this;
}

// text and is_set keep their own values, so a message already composed here survives.
void ErrorText::take_fields(const ErrorText& o) {
  kind = o.kind;
  std::memcpy(argument, o.argument, sizeof argument);
  window = o.window;
  text_names_window = o.text_names_window;
  row = o.row;
  column = o.column;
  std::memcpy(family, o.family, sizeof family);
}

void raise_condition(const ErrorText& err) {
  SEXP ns = package_namespace();
  // Without the namespace there is no .native_error to call, so a plain R error carries the text.
  // The "%s" keeps a percent sign in the message from being read as a format.
  if (ns == R_NilValue) Rf_errorcall(R_NilValue, "%s", err.text);
  // Indexed by the value of ErrorKind, so the order must follow that enum.
  static const char* kinds[] = {"engine", "input", "interrupt"};
  // One cell for the function and eight for its arguments. They carry no names, so their order
  // must match what .native_error expects. Protecting the call is enough, since each argument is
  // stored in it as soon as it is made.
  SEXP call = Rf_protect(Rf_allocVector(LANGSXP, 9));
  SEXP at = call;
  SETCAR(at, Rf_install(".native_error"));
  at = CDR(at);
  SETCAR(at, Rf_mkString(kinds[static_cast<int>(err.kind)]));
  at = CDR(at);
  SETCAR(at, Rf_mkString(err.text));
  at = CDR(at);
  SETCAR(at, string_or_null(err.argument));
  at = CDR(at);
  SETCAR(at, int_or_null(err.window));
  at = CDR(at);
  SETCAR(at, int_or_null(err.row));
  at = CDR(at);
  SETCAR(at, int_or_null(err.column));
  at = CDR(at);
  SETCAR(at, string_or_null(err.family));
  at = CDR(at);
  SETCAR(at, Rf_ScalarLogical(err.text_names_window ? TRUE : FALSE));
  Rf_eval(call, ns);
  // .native_error() does not return; should it, the message is still raised
  Rf_unprotect(1);
  Rf_errorcall(R_NilValue, "%s", err.text);
}

// where is taken by value, so a chained temporary can be passed and the message is written into
// this copy.
void raise_at(ErrorText where, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(where.text, sizeof where.text, fmt, ap);
  va_end(ap);
  where.is_set = true;
  raise_condition(where);
}

void stop_input(const char* argument, const char* fmt, ...) {
  ErrorText e = ErrorText::input(argument);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(e.text, sizeof e.text, fmt, ap);
  // va_end must come before the raise, which never returns here.
  va_end(ap);
  e.is_set = true;
  raise_condition(e);
}

// The kind is engine and every field stays unset, so R code receives NULL for each of them.
void stop_engine(const char* fmt, ...) {
  ErrorText e = ErrorText::engine();
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(e.text, sizeof e.text, fmt, ap);
  va_end(ap);
  e.is_set = true;
  raise_condition(e);
}

}  // namespace korvessa
