// Whether a gzip file inflates to its end: R's gzfile() connection stops
// quietly at a truncated or damaged stream, so the text readers check a
// compressed file here first.  Every member of a multi-member file (bgzip
// writes many) is inflated in turn into a small scratch buffer.
//
// kv_gz_check(path)
//   Returns NULL when the file inflates completely, or the text of what is
//   wrong (truncated, or damaged at a compressed byte offset).
#include <R.h>
#include <Rinternals.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/condition.h"

extern "C" SEXP kv_gz_check(SEXP path) {
  if (TYPEOF(path) != STRSXP || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    korvessa::stop_input("path", "'path' must be one file path");
  const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  char msg[1200];
  msg[0] = '\0';
  const size_t kChunk = 1 << 16;
  unsigned char* in = reinterpret_cast<unsigned char*>(R_alloc(kChunk, 1));
  unsigned char* out = reinterpret_cast<unsigned char*>(R_alloc(kChunk, 1));
  FILE* fp = std::fopen(file, "rb");
  if (!fp) {
    std::snprintf(msg, sizeof msg, "cannot open '%s': %s", file, std::strerror(errno));
  } else {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // 15 + 32: gzip or zlib header, detected automatically
    int rc = inflateInit2(&z, 15 + 32);
    long long consumed = 0;  // compressed bytes handed to zlib so far
    bool in_member = false, any_member = false;
    if (rc != Z_OK) {
      std::snprintf(msg, sizeof msg, "'%s': cannot start decompressing", file);
    } else {
      for (;;) {
        if (z.avail_in == 0) {
          const size_t got = std::fread(in, 1, kChunk, fp);
          if (got == 0) break;
          z.next_in = in;
          z.avail_in = static_cast<uInt>(got);
        }
        const uInt before = z.avail_in;
        z.next_out = out;
        z.avail_out = static_cast<uInt>(kChunk);
        in_member = true;
        any_member = true;
        rc = inflate(&z, Z_NO_FLUSH);
        consumed += before - z.avail_in;
        if (rc == Z_STREAM_END) {
          in_member = false;
          inflateReset(&z);
          continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          std::snprintf(msg, sizeof msg,
                        "'%s' is damaged: its compressed data are unreadable near byte offset %lld",
                        file, consumed);
          break;
        }
      }
      if (!msg[0] && (in_member || !any_member))
        std::snprintf(msg, sizeof msg,
                      "'%s' is truncated: its compressed data end at byte offset %lld before the "
                      "end of the stream",
                      file, consumed);
      inflateEnd(&z);
    }
    std::fclose(fp);
  }
  return msg[0] ? Rf_mkString(msg) : R_NilValue;
}
