// Shared pieces of the fuzz targets: the embedded R (started once, console
// silenced), calls that may raise an R error, and the string vectors the .C
// entries receive.
#ifndef KORVESSA_FUZZ_SUPPORT_H
#define KORVESSA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SEXPREC;  // R's SEXP is SEXPREC*

namespace korvessa_fuzz {

// Starts the embedded R once; its console output is dropped unless
// KORVESSA_FUZZ_VERBOSE is set.
void start_quiet_r();

// Runs f(data) as R would run a .C entry; false when it raised an R error.
bool call_catching_r_errors(void (*f)(void*), void* data);

// Character elements as .C hands them over: every element its own block,
// exactly as long as its content, so a write past an element's room lands
// outside its block.
class CharVector {
 public:
  CharVector() = default;
  CharVector(const CharVector&) = delete;
  CharVector& operator=(const CharVector&) = delete;
  ~CharVector() { clear(); }
  void clear();
  void push(const std::string& s);
  // n elements of `room` blanks.
  void blanks(size_t n, size_t room);
  char** data() { return ptrs_.empty() ? &empty_ : ptrs_.data(); }
  size_t size() const { return ptrs_.size(); }

 private:
  std::vector<char*> ptrs_;
  char* empty_ = nullptr;
};

// A character vector of the given strings, bytes as they stand (call from
// inside call_catching_r_errors; the caller protects it).
::SEXPREC* r_strings(const std::vector<std::string>& v);

// Input bytes split at line feeds (and NUL bytes, which a C string cannot
// hold), the last line kept even without a line feed.
std::vector<std::string> split_lines(const uint8_t* data, size_t size);

// Whitespace-separated fields of one line (as many as there are).
std::vector<std::string> split_fields(const std::string& line);

}  // namespace korvessa_fuzz

#endif
