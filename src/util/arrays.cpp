// Array toolkit, one- and two-dimensional arrays and the diagnostic hooks.
#include "util/arrays.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

namespace korvessa {

namespace {
long g_fail_after = -1;  // test hook: allocations left before a forced failure
std::string* g_report_sink = nullptr;  // test hook: where fatal records reports
constexpr int kZeroBlock = 1000;
}  // namespace

namespace testing {
void fail_allocation_after(long n) { g_fail_after = n; }
void record_reports(std::string* sink) { g_report_sink = sink; }
}  // namespace testing

void* block_alloc(size_t bytes) {
  if (g_fail_after == 0) {
    g_fail_after = -1;
    return nullptr;
  }
  if (g_fail_after > 0) --g_fail_after;
  return std::malloc(bytes ? bytes : 1);
}

void fatal(const char* fmt, ...) {
  if (!g_report_sink) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g_report_sink->append(text).append("\n");
}

void report_missing(size_t bytes) {
  fatal("Memory block of %d bytes unavailable", bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

namespace {
// Zero fill through copies from the process-wide zero block, 1000 doubles at
// a time; element by element when the block itself cannot be had.
void zero_doubles(double* p, int n) {
  // Made once, also when two threads get here first at the same time.
  static double* const block = [] {
    double* b = static_cast<double*>(std::malloc(kZeroBlock * sizeof(double)));
    if (b) std::memset(b, 0, kZeroBlock * sizeof(double));
    return b;
  }();
  if (!block) {
    for (int i = 0; i < n; ++i) p[i] = 0.0;
    return;
  }
  for (int done = 0; done < n;) {
    int piece = n - done < kZeroBlock ? n - done : kZeroBlock;
    std::memcpy(p + done, block, static_cast<size_t>(piece) * sizeof(double));
    done += piece;
  }
}

template <class T, class V>
T* init1(T* p, int n, V value) {
  if (!p) p = array1<T>(n);
  if (!p) return nullptr;
  for (int i = 0; i < n; ++i) p[i] = static_cast<T>(value);
  return p;
}
}  // namespace

}  // namespace korvessa

using namespace korvessa;

extern "C" {

// The exported hooks do nothing, like the library's own korvessa::fatal;
// nothing in the library calls warning, message or print.
void fatal(const char*, ...) {}
void warning(const char*, ...) {}
void message(const char*, ...) {}
void print(const char*, ...) {}

char* c_array(int size) { return array1<char>(size); }
double* d_array(int n) { return array1<double>(n); }
int* i_array(int n) { return array1<int>(n); }
unsigned* u_array(int n) { return array1<unsigned>(n); }

char* init_c_array(char* p, int size, int fill) {
  if (!p) p = array1<char>(size);
  if (!p) return nullptr;
  if (size > 0) std::memset(p, fill & 0xff, static_cast<size_t>(size));
  return p;
}
double* init_d_array(double* p, int n, double value) {
  if (!p) p = array1<double>(n);
  if (!p) return nullptr;
  if (value == 0.0) {
    if (n > 0) zero_doubles(p, n);
  } else {
    for (int i = 0; i < n; ++i) p[i] = value;
  }
  return p;
}
int* init_i_array(int* p, int n, int value) { return init1<int>(p, n, value); }
unsigned* init_u_array(unsigned* p, int n, int value) { return init1<unsigned>(p, n, value); }

void destroy_c_array(char* p) { destroy1(p); }
void destroy_d_array(double* p) { destroy1(p); }
void destroy_i_array(int* p) { destroy1(p); }
void destroy_u_array(unsigned* p) { destroy1(p); }

char** c_array2(int rows, int cols) { return array2<char>(rows, cols); }
double** d_array2(int rows, int cols) { return array2<double>(rows, cols); }
int** i_array2(int rows, int cols) { return array2<int>(rows, cols); }
unsigned** u_array2(int rows, int cols) { return array2<unsigned>(rows, cols); }

char** init_c_array2(char** m, int rows, int cols, int fill) {
  return init_array2<char>(m, rows, cols, static_cast<char>(fill & 0xff));
}
double** init_d_array2(double** m, int rows, int cols, double fill) {
  return init_array2<double>(m, rows, cols, fill);
}
int** init_i_array2(int** m, int rows, int cols, int fill) {
  return init_array2<int>(m, rows, cols, fill);
}
unsigned** init_u_array2(unsigned** m, int rows, int cols, int fill) {
  return init_array2<unsigned>(m, rows, cols, fill);
}

void destroy_c_array2(char** m) { destroy2(m); }
void destroy_d_array2(double** m) { destroy2(m); }
void destroy_i_array2(int** m) { destroy2(m); }
void destroy_u_array2(unsigned** m) { destroy2(m); }

}  // extern "C"
