// Fuzz target: the line reader `readline` and the three data-file scanners
// (FileLength, SNPLength, fileLength) on arbitrary file contents.  The first
// byte is the comment character for readline.  Besides memory safety the
// reader is held to its contract: every field is non-empty and free of
// white space, and no more lines come back than the input has.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "legacy/util_exports.h"
#include "fuzz_support.h"
#include "util/line_reader.h"

namespace {

std::string g_path;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "readline contract broken: %s\n", what);
    std::abort();
  }
}

void read_all(const uint8_t* data, size_t size, int comment) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return;
  size_t line_feeds = 0;
  for (size_t i = 0; i < size; ++i) line_feeds += data[i] == '\n';
  size_t lines = 0;
  int n = -1;
  while (char** fields = readline(f, &n, comment)) {
    ++lines;
    check(lines <= line_feeds + 1, "more lines than the input holds");
    check(n >= 0, "negative field count");
    for (int i = 0; i < n; ++i) {
      check(fields[i] != nullptr && fields[i][0] != '\0', "empty field");
      for (const char* p = fields[i]; *p; ++p)
        check(!std::isspace(static_cast<unsigned char>(*p)), "white space inside a field");
      if (comment & 0xff)
        check(std::strchr(fields[i], static_cast<char>(comment & 0xff)) == nullptr,
              "comment character inside a field");
    }
    check(fields[n] == nullptr, "field table not terminated");
  }
  check(n == 0, "end of file with a field count");
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvessa_fuzz::start_quiet_r();
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir ? dir : "/tmp") + "/korvessa-fuzz-scan-" + std::to_string(getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int comment = data[0] == ' ' ? 0 : data[0];
  read_all(data + 1, size - 1, comment);
  readline(nullptr, nullptr, 0);  // releases the buffers

  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  int nlines = -1, glen = -1, nfields = -1, ngroups = -1, len3 = -1;
  FileLength(g_path.c_str(), &nlines, &glen);
  SNPLength(g_path.c_str(), &nlines, &nfields);
  // firstgroup must hold the first field of the first line: the whole file
  // always does.
  std::vector<char> firstgroup(size + 1, '\0');
  fileLength(g_path.c_str(), &nlines, &ngroups, &len3, firstgroup.data());
  std::remove(g_path.c_str());
  return 0;
}
