// Korvessa util: whitespace-separated data files.
//
// A line reader that splits each line into fields in place (one reused line
// buffer and field table, process-wide, growing by doubling from 128
// characters and 10 fields), a string copy that reports failure, and three
// scanners that count a file's lines and check that they agree in shape.
// Every problem is reported through korvessa::fatal, which does nothing, and
// the scanners carry on.  The library's own calls go to korvessa::read_fields:
// the exported `readline` shares its name with the line editor that R loads.
#ifndef KORVESSA_UTIL_LINE_READER_H
#define KORVESSA_UTIL_LINE_READER_H

#include <cstdio>

#include "util/base.h"

namespace korvessa {

// Reads the next line of `stream` and returns its fields, each terminated in
// place, followed by a null entry; *field_ct (when non-null) gets their
// number.  A `comment` byte other than 0 ends the line at its first
// occurrence.  End of file (or a block that cannot be had): null, count 0.
// A null stream releases the buffers and returns null, count untouched.
char** read_fields(FILE* stream, int* field_ct, int comment);

// Current room of the line buffer (characters) and of the field table
// (fields), 0 while the buffers do not exist.
void line_reader_room(int* char_room, int* field_room);

char* copy_string(const char* s);

void genotype_file_length(const char* path, int* line_ct, int* glen);
void sample_file_length(const char* path, int* line_ct, int* field_ct);
void group_file_length(const char* path, int* line_ct, int* group_ct, int* len3,
                       char* firstgroup);

}  // namespace korvessa

#endif
