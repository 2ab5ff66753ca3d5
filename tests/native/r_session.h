// Helpers for native tests that need the embedded R runtime.
#ifndef KORVESSA_TEST_R_SESSION_H
#define KORVESSA_TEST_R_SESSION_H

#include <string>
#include <vector>

namespace korvessa_test {
// Starts the embedded R once (R_HOME must be set; the driver sets a default).
void start_r();
// Evaluates R code in the global environment (errors fail the test run).
void r_eval(const std::string& code);
// Evaluates R code and returns its last value as doubles (empty on error).
std::vector<double> r_doubles(const std::string& code);
// Runs f with R's console output captured; returns what was printed.
template <class F>
std::string capture_console(F f);
std::string captured_console_text();
void begin_console_capture();
}  // namespace korvessa_test

template <class F>
std::string korvessa_test::capture_console(F f) {
  begin_console_capture();
  f();
  return captured_console_text();
}

#endif
