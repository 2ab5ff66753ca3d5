// The line reader and the three scanners, on temporary files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "legacy/util_exports.h"
#include "util/arrays.h"
#include "util/line_reader.h"

namespace {

// A temporary file holding `text`, removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/korvessa_scanXXXXXX";
    int fd = mkstemp(name);
    // mkstemp replaces the six X's inside name, so the path is copied only after the call.
    path = name;
    FILE* f = fdopen(fd, "w");
    // The size is passed explicitly so that a NUL byte inside text reaches the file too.
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the text, so a later open of the path sees all of it.
    std::fclose(f);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

using Lines = std::vector<std::vector<std::string>>;

// Every line of `text` as read by readline, until it returns null.
Lines read_all(const std::string& text, int comment = 0) {
  TempFile file(text);
  FILE* f = std::fopen(file.path.c_str(), "r");
  Lines lines;
  // Starting at -1 proves that the final 0 was written by readline.
  int n = -1;
  while (char** fields = readline(f, &n, comment)) {
    std::vector<std::string> line;
    // Copies the fields before the next call, because the reader keeps its buffers between calls.
    // The loop stops at the null pointer after the last field, so the check below compares that
    // end with the count.
    for (int i = 0; fields[i]; ++i) line.push_back(fields[i]);
    EXPECT_EQ(static_cast<int>(line.size()), n);
    lines.push_back(line);
  }
  // Reads cut short by a failed allocation pass through here too, so the failure tests also
  // require a count of 0.
  EXPECT_EQ(n, 0);  // end of file sets the count to 0
  std::fclose(f);
  return lines;
}

// Capacities rather than amounts in use: characters in the line buffer, then entries in the field
// table.
std::pair<int, int> room() {
  int chars = 0, fields = 0;
  korvessa::line_reader_room(&chars, &fields);
  return {chars, fields};
}

// The reader's buffers and the armed allocation failure outlive a single test. Releasing before
// and disarming after keeps the sizes and failures seen by one test independent of the others.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override { readline(nullptr, nullptr, 0); }  // fresh buffers: 128 and 10
  void TearDown() override { korvessa::testing::fail_allocation_after(-1); }
};

TEST_F(Scan, SplitsLinesIntoFields) {
  struct Case {
    const char* name;
    // A std::string, because the NUL case needs its explicit length of 8; built from the literal
    // alone it would end after "a".
    std::string text;
    int comment;
    // A blank line is an entry without fields, while the end of the file adds no entry.
    Lines expected;
  };
  const Case cases[] = {
      {"blanks and tab", "a  b\tc\n", 0, {{"a", "b", "c"}}},
      {"comment", "x y # z\n", '#', {{"x", "y"}}},
      {"comment low byte", "x y # z\n", 0x100 + '#', {{"x", "y"}}},
      {"blank and empty lines", "\n   \t\nq\n", 0, {{}, {}, {"q"}}},
      {"last line without newline", "a b\nc", 0, {{"a", "b"}, {"c"}}},
      {"no newline at all", "a b", 0, {{"a", "b"}}},
      {"carriage return", "a b\r\n", 0, {{"a", "b"}}},
      {"empty file", "", 0, {}},
      {"NUL byte ends the text, not the line", std::string("a\0b c\nd\n", 8), 0, {{"a"}, {"d"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.text, c.comment), c.expected) << c.name;
}

TEST_F(Scan, BuffersGrowByDoubling) {
  std::string long_line(300, 'g');
  Lines lines = read_all("ab " + long_line + " cd\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"ab", long_line, "cd"}));
  // The line has 3 + 300 + 4 = 307 characters with its newline, so the buffer goes 128 -> 256 ->
  // 512. Three fields leave the table at 10.
  EXPECT_EQ(room(), std::make_pair(512, 10));

  readline(nullptr, nullptr, 0);
  EXPECT_EQ(room(), std::make_pair(0, 0));  // released
  std::string fields25, fields10;
  std::vector<std::string> want25;
  for (int i = 0; i < 25; ++i) {
    fields25 += "f" + std::to_string(i) + " ";
    want25.push_back("f" + std::to_string(i));
  }
  // The 25 fields with their blanks and the newline take 91 characters, so only the field table
  // has to grow.
  Lines wide = read_all(fields25 + "\n");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0], want25);
  EXPECT_EQ(room(), std::make_pair(128, 40));  // allocated afresh with 128, fields 10 -> 20 -> 40

  readline(nullptr, nullptr, 0);
  read_all(std::string(128, 'x') + "\n");  // 128 characters and the newline
  EXPECT_EQ(room().first, 256);
  readline(nullptr, nullptr, 0);
  // Ten fields would fit in ten entries, but the closing null pointer needs an eleventh.
  read_all("0 1 2 3 4 5 6 7 8 9\n");  // the table grows when the count reaches 10
  EXPECT_EQ(room().second, 20);
}

TEST_F(Scan, NullStreamReturnsNullAndKeepsCount) {
  int n = 42;
  // A null stream releases the buffers without touching the count, which is why SetUp can pass a
  // null count pointer.
  EXPECT_EQ(readline(nullptr, &n, 0), nullptr);
  EXPECT_EQ(n, 42);
}

TEST_F(Scan, AllocationFailureReadsNothingFurther) {
  using korvessa::testing::fail_allocation_after;
  for (int at = 0; at < 2; ++at) {  // the line buffer, then the field table
    // Without this release the buffers of an earlier read would be reused, and there would be no
    // allocation to fail.
    readline(nullptr, nullptr, 0);
    fail_allocation_after(at);
    EXPECT_TRUE(read_all("a b\n").empty()) << at;
  }
  readline(nullptr, nullptr, 0);
  // Two allocations succeed, the initial line buffer and field table, and the third fails. The 200
  // characters below exceed 128, so that third one is the line buffer's growth.
  fail_allocation_after(2);  // growing the line buffer
  EXPECT_TRUE(read_all(std::string(200, 'y') + "\n").empty());
  EXPECT_EQ(room(), std::make_pair(128, 10));  // the old buffers stay usable
  EXPECT_EQ(read_all("a b\n"), (Lines{{"a", "b"}}));

  readline(nullptr, nullptr, 0);
  fail_allocation_after(2);  // growing the field table
  // Eleven fields overflow the table, but the line has only 23 characters, so the third allocation
  // belongs to the table and not to the line buffer.
  EXPECT_TRUE(read_all("0 1 2 3 4 5 6 7 8 9 10\n").empty());
  EXPECT_EQ(read_all("a b\n"), (Lines{{"a", "b"}}));
}

TEST_F(Scan, StrdupCopies) {
  EXPECT_EQ(strdup2(nullptr), nullptr);
  char* c = strdup2("abc");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "abc");
  // The copy belongs to the caller and is released with free, not delete.
  std::free(c);
}

// Holds the outputs of all three scanners. Comparing every member, including those a scanner has
// no output for, also catches a write to the wrong one.
struct Counts {
  int nlines, second, groups, len3;
  std::string first;
  bool operator==(const Counts& o) const {
    return nlines == o.nlines && second == o.second && groups == o.groups && len3 == o.len3 &&
           first == o.first;
  }
};
// Lets a failed comparison print the values instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.nlines << ", " << c.second << ", " << c.groups << ", " << c.len3 << ", '"
            << c.first << "'}";
}

// The untouched outputs keep the sentinel -1 (and "?" for firstgroup).
Counts file_length(const std::string& text) {
  TempFile f(text);
  Counts c{-1, -1, -1, -1, "?"};
  FileLength(f.path.c_str(), &c.nlines, &c.second);
  return c;
}
Counts snp_length(const std::string& text) {
  TempFile f(text);
  Counts c{-1, -1, -1, -1, "?"};
  SNPLength(f.path.c_str(), &c.nlines, &c.second);
  return c;
}
Counts group_length(const std::string& text) {
  TempFile f(text);
  Counts c{-1, -1, -1, -1, "?"};
  // fileLength writes the group name into the caller's array, which must have room for it and its
  // terminator.
  char first[64] = "?";
  fileLength(f.path.c_str(), &c.nlines, &c.groups, &c.len3, first);
  c.first = first;
  return c;
}

TEST_F(Scan, ScannerCounts) {
  struct Case {
    const char* name;
    Counts (*scan)(const std::string&);
    std::string text;
    // FileLength gives the genotype length plus one: "0120" gives 5. SNPLength's second output
    // matches the last line's field count, so "a b c" then "d e" gives 2. fileLength counts runs
    // of equal names, not distinct names: f1, f2, f1 makes 3 groups, but a skipped f2 line leaves
    // one.
    Counts expected;
  };
  const Case cases[] = {
      {"FileLength", file_length, "p1 0120\np2 0121\n", {2, 5, -1, -1, "?"}},
      {"FileLength one line leaves glen", file_length, "p1 0120\n", {1, -1, -1, -1, "?"}},
      {"FileLength differing line counted, glen kept", file_length, "p1 01\np2 012\np3 02\n",
       {3, 3, -1, -1, "?"}},
      {"FileLength short line skipped", file_length, "p1 0120\np2\n\np3 0121\n",
       {2, 5, -1, -1, "?"}},
      {"FileLength no final newline", file_length, "p1 0120\np2 0121", {2, 5, -1, -1, "?"}},
      {"SNPLength", snp_length, "a b c\nd e f\n", {2, 3, -1, -1, "?"}},
      {"SNPLength differing sample length", snp_length, "a b c\nd e\n", {2, 2, -1, -1, "?"}},
      {"SNPLength short line still counted", snp_length, "a b\nc\n", {2, 1, -1, -1, "?"}},
      {"fileLength", group_length, "f1 a 0101\nf1 b 0110\nf2 c 0011\n", {3, -1, 2, 5, "f1"}},
      {"fileLength group comes back", group_length, "f1 a 01\nf2 b 01\nf1 c 01\n",
       {3, -1, 3, 3, "f1"}},
      {"fileLength short line skipped", group_length, "f1 a 0101\nf2 b\nf1 c 0110\n",
       {2, -1, 1, 5, "f1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.scan(c.text), c.expected) << c.name;
}

// What the scanners hand to fatal, the path written as P.
std::string reports_of(void (*scan)(const char*), const std::string& text) {
  TempFile f(text);
  std::string reports;
  korvessa::testing::record_reports(&reports);
  scan(f.path.c_str());
  korvessa::testing::record_reports(nullptr);
  // The temporary name differs on each run, so every occurrence is replaced. The loop ends because
  // "P" cannot contain the path.
  for (size_t at; (at = reports.find(f.path)) != std::string::npos;)
    reports.replace(at, f.path.size(), "P");
  return reports;
}

TEST_F(Scan, ScannersReportProblems) {
  // The lambdas capture nothing, so they convert to the plain function pointer in Case.
  auto by_genotype = [](const char* p) {
    int a = 0, b = 0;
    FileLength(p, &a, &b);
  };
  auto by_sample = [](const char* p) {
    int a = 0, b = 0;
    SNPLength(p, &a, &b);
  };
  auto by_group = [](const char* p) {
    int a = 0, b = 0, c = 0;
    char first[16];
    fileLength(p, &a, &b, &c, first);
  };
  struct Case {
    const char* name;
    void (*scan)(const char*);
    std::string text;
    // Line numbers include blank and skipped lines. A short line gives one report in FileLength,
    // which skips it, but two in SNPLength, which goes on to compare its length.
    std::string reports;
  };
  const Case cases[] = {
      {"clean file", by_genotype, "p1 01\np2 01\n", ""},
      {"genotype length", by_genotype, "p1 01\np2 012\n",
       "Error in \"P\": diff. genotype length in line 2\n"},
      {"too few for FileLength", by_genotype, "p1 01\n\np3\n",
       "Error in \"P\": too few data columns in line 2\n"
       "Error in \"P\": too few data columns in line 3\n"},
      {"sample length", by_sample, "a b c\nd e\n",
       "Error in \"P\": diff. sample length in line 2\n"},
      {"too few for SNPLength", by_sample, "a b\nc\n",
       "Error in \"P\": too few data columns in line 2\n"
       "Error in \"P\": diff. sample length in line 2\n"},
      {"too few for fileLength", by_group, "f1 a 01\nf1 b\n",
       "Error in \"P\": too few data columns in line 2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reports_of(c.scan, c.text), c.reports) << c.name;

  std::string reports;
  korvessa::testing::record_reports(&reports);
  int n = 0, g = 0;
  FileLength("/nonexistent/korvessa", &n, &g);
  korvessa::testing::fail_allocation_after(0);
  EXPECT_EQ(strdup2("abc"), nullptr);
  // The cases above left buffers allocated; they must go so that the next readline allocates and
  // meets the failure armed below.
  readline(nullptr, nullptr, 0);
  korvessa::testing::fail_allocation_after(0);
  TempFile f("a\n");
  FILE* in = std::fopen(f.path.c_str(), "r");
  EXPECT_EQ(readline(in, &n, 0), nullptr);
  std::fclose(in);
  // Recording stops before the local string goes out of scope, since the recorder holds its
  // address.
  korvessa::testing::record_reports(nullptr);
  EXPECT_EQ(reports,
            "Cannot open input file /nonexistent/korvessa\n"
            "Cant replicate string \"abc\"\n"
            "Can't allocate storage in \"readline()\"\n");
}

TEST_F(Scan, MissingFileCountsNothing) {
  int nlines = -1, other = -1, groups = -1, len3 = -1;
  FileLength("/nonexistent/korvessa", &nlines, &other);
  EXPECT_EQ(nlines, 0);
  EXPECT_EQ(other, -1);
  SNPLength("/nonexistent/korvessa", &nlines, &other);
  EXPECT_EQ(nlines, 0);
  // A null firstgroup is accepted here because no group name is written when the file cannot be
  // opened.
  fileLength("/nonexistent/korvessa", &nlines, &groups, &len3, nullptr);
  EXPECT_EQ(groups, 0);
  EXPECT_EQ(len3, -1);
}

}  // namespace
