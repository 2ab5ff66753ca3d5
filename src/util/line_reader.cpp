// Line reader and data-file scanners.
//
// Design: one process-wide line buffer and field table, reused by every call
// and grown by doubling (so a file costs O(log longest line) allocations).
// Characters are taken one at a time up to and including the newline, so the
// reader always knows how much it holds: end of file inside a line ends that
// line, and a stray NUL byte cannot merge two lines.  Fields are split in
// place by overwriting the white space that ends each one.
#include "util/line_reader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/arrays.h"

namespace korvessa {

namespace {
constexpr int kStartChars = 128;
constexpr int kStartFields = 10;

struct LineReader {
  char* line = nullptr;    // char_room characters plus a terminator
  int char_room = kStartChars;
  char** fields = nullptr;  // field_room pointers plus a null terminator
  int field_room = kStartFields;
};
LineReader g_reader;

void report_no_storage() { fatal("Can't allocate storage in \"readline()\""); }

void release(LineReader& r) {
  std::free(r.line);
  std::free(r.fields);
  r = LineReader();
}

bool ensure_buffers(LineReader& r) {
  if (r.line && r.fields) return true;
  r.line = static_cast<char*>(block_alloc(static_cast<size_t>(r.char_room) + 1));
  r.fields = static_cast<char**>(block_alloc((static_cast<size_t>(r.field_room) + 1) * sizeof(char*)));
  if (r.line && r.fields) return true;
  report_no_storage();
  release(r);
  return false;
}

// Doubles the room of `block` (holding `used` items of `item` bytes plus a
// terminator); false, with the old block kept, when the new one cannot be had.
template <class T>
bool double_room(T*& block, int& room, int used) {
  const int new_room = room * 2;
  T* bigger = static_cast<T*>(block_alloc((static_cast<size_t>(new_room) + 1) * sizeof(T)));
  if (!bigger) {
    report_no_storage();
    return false;
  }
  std::memcpy(bigger, block, static_cast<size_t>(used) * sizeof(T));
  std::free(block);
  block = bigger;
  room = new_room;
  return true;
}

// Reads one line into r.line, newline included; false at end of file (or
// when the buffer cannot grow).
bool read_line(LineReader& r, FILE* stream) {
  int ch = std::getc(stream);
  if (ch == EOF) return false;
  int used = 0;
  for (;;) {
    if (used == r.char_room && !double_room(r.line, r.char_room, used)) return false;
    r.line[used++] = static_cast<char>(ch);
    if (ch == '\n') break;
    ch = std::getc(stream);
    if (ch == EOF) break;
  }
  r.line[used] = '\0';
  return true;
}

inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits r.line into fields in place; -1 when the table cannot grow.
int split_fields(LineReader& r) {
  int n = 0;
  char* p = r.line;
  for (;;) {
    while (*p && is_space(*p)) ++p;
    if (!*p) break;
    r.fields[n++] = p;
    if (n == r.field_room && !double_room(r.fields, r.field_room, n)) return -1;
    while (*p && !is_space(*p)) ++p;
    if (!*p) break;
    *p++ = '\0';
  }
  r.fields[n] = nullptr;
  return n;
}

FILE* open_data_file(const char* path) {
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) fatal("Cannot open input file %s", path ? path : "");
  return f;
}

void report_too_few(const char* path, int line_no) {
  fatal("Error in \"%s\": too few data columns in line %d", path, line_no);
}
}  // namespace

char** read_fields(FILE* stream, int* field_ct, int comment) {
  LineReader& r = g_reader;
  if (!stream) {
    release(r);
    return nullptr;
  }
  int n = 0;
  if (ensure_buffers(r) && read_line(r, stream)) {
    const char mark = static_cast<char>(comment & 0xff);
    if (mark != '\0') {
      char* hit = std::strchr(r.line, mark);
      if (hit) *hit = '\0';
    }
    n = split_fields(r);
  } else {
    n = -1;
  }
  if (field_ct) *field_ct = n < 0 ? 0 : n;
  return n < 0 ? nullptr : r.fields;
}

void line_reader_room(int* char_room, int* field_room) {
  const bool live = g_reader.line != nullptr;
  *char_room = live ? g_reader.char_room : 0;
  *field_room = live ? g_reader.field_room : 0;
}

char* copy_string(const char* s) {
  if (!s) return nullptr;
  const size_t bytes = std::strlen(s) + 1;
  char* copy = static_cast<char*>(block_alloc(bytes));
  if (!copy) {
    fatal("Cant replicate string \"%s\"", s);
    return nullptr;
  }
  std::memcpy(copy, s, bytes);
  return copy;
}

// A line with fewer than 2 fields is reported and skipped (not counted); the
// first counted line gives the reference genotype length.
void genotype_file_length(const char* path, int* line_ct, int* glen) {
  *line_ct = 0;
  FILE* f = open_data_file(path);
  if (!f) return;
  int ref_len = -1;
  int n = 0;
  for (int line_no = 1; char** fields = read_fields(f, &n, 0); ++line_no) {
    if (n < 2) {
      report_too_few(path, line_no);
      continue;
    }
    const int l = static_cast<int>(std::strlen(fields[1])) + 1;
    if (ref_len < 0)
      ref_len = l;
    else if (l == ref_len)
      *glen = l;
    else
      fatal("Error in \"%s\": diff. genotype length in line %d", path, line_no);
    ++*line_ct;
  }
  std::fclose(f);
}

// Every line is counted and sets *field_ct, a short or differing one too.
void sample_file_length(const char* path, int* line_ct, int* field_ct) {
  *line_ct = 0;
  FILE* f = open_data_file(path);
  if (!f) return;
  int ref_ct = 0;
  int n = 0;
  for (int line_no = 1; read_fields(f, &n, 0); ++line_no) {
    if (n < 2) report_too_few(path, line_no);
    if (line_no == 1)
      ref_ct = n;
    else if (n != ref_ct)
      fatal("Error in \"%s\": diff. sample length in line %d", path, line_no);
    *field_ct = n;
    ++*line_ct;
  }
  std::fclose(f);
}

// Counts runs of consecutive lines with the same first field.  A line with
// fewer than 3 fields is reported and skipped (not counted).  When a copy
// of an identifier cannot be had, the next line starts a new run.
void group_file_length(const char* path, int* line_ct, int* group_ct, int* len3,
                       char* firstgroup) {
  *group_ct = 0;
  *line_ct = 0;
  FILE* f = open_data_file(path);
  if (!f) return;
  char* current = nullptr;
  bool seen_first = false;
  int n = 0;
  for (int line_no = 1; char** fields = read_fields(f, &n, 0); ++line_no) {
    if (n < 3) {
      report_too_few(path, line_no);
      continue;
    }
    if (!seen_first) {
      seen_first = true;
      current = copy_string(fields[0]);
      *len3 = static_cast<int>(std::strlen(fields[2])) + 1;
      if (firstgroup) std::strcpy(firstgroup, fields[0]);
      ++*group_ct;
    } else if (!current || std::strcmp(fields[0], current) != 0) {
      std::free(current);
      current = copy_string(fields[0]);
      ++*group_ct;
    }
    ++*line_ct;
  }
  std::free(current);
  std::fclose(f);
}

}  // namespace korvessa
