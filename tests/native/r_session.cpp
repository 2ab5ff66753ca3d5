/*
 * Embeds one R session in the test process, runs R code given as text in it and collects its
 * console output. The evaluators need start_r() to have run first. A capture opens with
 * begin_console_capture(), gathers text through R's writer hook, and ends with
 * captured_console_text().
 */
#include "r_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
// Must precede Rinterface.h, which declares the ptr_R_ hooks only when this is defined.
#define R_INTERFACE_PTRS 1
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#include <Rembedded.h>
#include <Rinterface.h>

namespace korvessa_test {

namespace {
bool g_started = false;
std::string* g_capture = nullptr;

// R's console writer while capture is on.
void capture_writer(const char* buf, int len, int) {
  if (g_capture) g_capture->append(buf, static_cast<size_t>(len));
}
}  // namespace

void start_r() {
  if (g_started) return;
  if (!std::getenv("R_HOME")) setenv("R_HOME", "/usr/lib/R", 0);
  const char* args[] = {"R", "--vanilla", "--silent", "--no-save"};
  Rf_initEmbeddedR(4, const_cast<char**>(args));
  g_started = true;
}

void r_eval(const std::string& code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
    int err = 0;
    R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &err);
  }
  UNPROTECT(2);
}

std::vector<double> r_doubles(const std::string& code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  PROTECT_INDEX value_idx;
  SEXP value = R_NilValue;
  PROTECT_WITH_INDEX(value, &value_idx);
  int err = 0;
  for (R_xlen_t i = 0; i < Rf_xlength(exprs) && !err; ++i) {
    value = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &err);
    if (!value) value = R_NilValue;
    // Reusing one slot keeps the protect count at three however many expressions run: "1; 2" fills
    // the same slot twice.
    REPROTECT(value, value_idx);
  }
  std::vector<double> out;
  if (!err) {
    SEXP real = PROTECT(Rf_coerceVector(value, REALSXP));
    out.assign(REAL(real), REAL(real) + Rf_xlength(real));
    UNPROTECT(1);
  }
  UNPROTECT(3);
  return out;
}

void begin_console_capture() {
  static std::string buffer;
  buffer.clear();
  g_capture = &buffer;
  R_Outputfile = nullptr;  // route Rprintf through the console writer
  ptr_R_WriteConsoleEx = capture_writer;
  // R calls the Ex hook only while the plain one is null.
  ptr_R_WriteConsole = nullptr;
}

std::string captured_console_text() {
  std::string out = g_capture ? *g_capture : std::string();
  // The writer stays installed, so text printed from here until the next capture is dropped.
  g_capture = nullptr;
  return out;
}

}  // namespace korvessa_test
