// PLINK 1 binary genotypes (.bed), read one SNP column at a time.
//
// A SNP-major .bed is 3 bytes (0x6c 0x1b 0x01) and then, per SNP, ceil(n/4)
// bytes holding 2 bits per person, lowest bits first: 00 homozygous for the
// .bim's first allele (A1), 01 missing, 10 heterozygous, 11 homozygous for
// A2.  A1 is this library's allele 2 (the counted allele, as PLINK counts
// it), so the codes are 00 -> 2, 01 -> 0, 10 -> 3, 11 -> 1.  Only the
// requested SNPs' blocks are read (one seek and one read each), so time and
// memory grow with the SNPs asked for, not with the file; each byte decodes
// through a 256 x 4 table.
//
// kv_read_bed(path, n_people, n_snps, snp_idx, counts)
//   path      the .bed file (one string)
//   n_people  people in the .fam (whole number >= 1)
//   n_snps    SNPs in the .bim (whole number >= 1)
//   snp_idx   1-based SNP indices to read (integer, each in 1..n_snps)
//   counts    FALSE: the integer matrix n_people x length(snp_idx) of
//             genotype codes; TRUE: a list of one integer vector per SNP of
//             A1 counts (0, 1, 2, NA), ready to be data frame columns
// Returns list(code, error): `code` as above, or NULL with `error` the text
// of what is wrong with the file (its magic bytes, mode, size or a short
// read).
#include <R.h>
#include <Rinternals.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "util/base.h"
#include "util/check.h"
#include "util/condition.h"

namespace korvessa::io {
namespace {

constexpr unsigned char kMagic0 = 0x6c, kMagic1 = 0x1b;
constexpr int kCodeOfBits[4] = {2, 0, 3, 1};
// the same calls as counts of A1 (allele 2), NA missing
constexpr int kCountOfBits[4] = {2, INT_MIN, 1, 0};  // INT_MIN is R's NA_integer_

struct ByteTable {
  int code[256][4];
  explicit ByteTable(const int* of_bits) {
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) code[b][k] = of_bits[(b >> (2 * k)) & 3];
  }
};

const ByteTable& byte_table(bool counts) {
  static const ByteTable code_table(kCodeOfBits);
  static const ByteTable count_table(kCountOfBits);
  return counts ? count_table : code_table;
}

// Decodes one SNP's block of `bytes` into `out` (n_people codes or counts).
void decode_block(const unsigned char* bytes, long long n_people, bool counts, int* out) {
  const ByteTable& t = byte_table(counts);
  const long long full = n_people / 4;
  for (long long b = 0; b < full; ++b) {
    const int* c = t.code[bytes[b]];
    out[4 * b] = c[0];
    out[4 * b + 1] = c[1];
    out[4 * b + 2] = c[2];
    out[4 * b + 3] = c[3];
  }
  const long long rest = n_people - 4 * full;
  if (rest) {
    const int* c = t.code[bytes[full]];
    for (long long k = 0; k < rest; ++k) out[4 * full + k] = c[k];
  }
}

// 64-bit file offsets everywhere (a long is 32 bits on Windows).
int seek_to(FILE* fp, long long offset, int whence) {
#ifdef _WIN32
  return _fseeki64(fp, offset, whence);
#else
  return fseeko(fp, static_cast<off_t>(offset), whence);
#endif
}

long long tell_of(FILE* fp) {
#ifdef _WIN32
  return _ftelli64(fp);
#else
  return static_cast<long long>(ftello(fp));
#endif
}

SEXP two_list(SEXP code, const char* error) {
  const char* names[] = {"code", "error", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, code);
  SET_VECTOR_ELT(out, 1, error ? Rf_mkString(error) : R_NilValue);
  Rf_unprotect(1);
  return out;
}

}  // namespace
}  // namespace korvessa::io

extern "C" SEXP kv_read_bed(SEXP path, SEXP n_people_arg, SEXP n_snps_arg, SEXP snp_idx,
                            SEXP counts_arg) {
  using namespace korvessa::io;
  if (TYPEOF(path) != STRSXP || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    korvessa::stop_input("path", "'path' must be one file path");
  const long long n_people =
      static_cast<long long>(korvessa::check_whole(n_people_arg, "n_people", 1, 4e15));
  const long long n_snps =
      static_cast<long long>(korvessa::check_whole(n_snps_arg, "n_snps", 1, 4e15));
  if (n_people > INT_MAX)
    korvessa::stop_input("n_people", "%lld people are more than a matrix holds", n_people);
  if (TYPEOF(snp_idx) != INTSXP)
    korvessa::stop_input("snp_idx", "'snp_idx' must be an integer vector");
  const R_xlen_t k_ct = Rf_xlength(snp_idx);
  const int* idx = INTEGER(snp_idx);
  for (R_xlen_t k = 0; k < k_ct; ++k)
    if (idx[k] == NA_INTEGER || idx[k] < 1 || idx[k] > n_snps)
      korvessa::stop_input("snp_idx", "'snp_idx' element %lld is not a SNP index from 1 to %lld",
                           static_cast<long long>(k + 1), n_snps);
  if (k_ct > 0 && n_people * k_ct > R_XLEN_T_MAX)
    korvessa::stop_input("snp_idx", "the genotypes asked for are more than a matrix holds");
  const bool as_counts = korvessa::check_flag(counts_arg, "counts");
  const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  const long long block = (n_people + 3) / 4;

  // Every check of the file composes its message here; the file is closed
  // before the result (or the message) goes back.
  char msg[1200];
  msg[0] = '\0';
  SEXP code;
  if (as_counts) {
    code = Rf_protect(Rf_allocVector(VECSXP, k_ct));
    for (R_xlen_t k = 0; k < k_ct; ++k)
      SET_VECTOR_ELT(code, k, Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n_people)));
  } else {
    code = Rf_protect(Rf_allocMatrix(INTSXP, static_cast<int>(n_people), static_cast<int>(k_ct)));
  }
  unsigned char* buf = reinterpret_cast<unsigned char*>(R_alloc(static_cast<size_t>(block), 1));
  FILE* fp = std::fopen(file, "rb");
  if (!fp) {
    std::snprintf(msg, sizeof msg, "cannot open '%s': %s", file, std::strerror(errno));
  } else {
    unsigned char head[3];
    const size_t got = std::fread(head, 1, 3, fp);
    long long size = -1;
    if (seek_to(fp, 0, SEEK_END) == 0) size = tell_of(fp);
    const long long want = 3 + block * n_snps;
    // A file too short to hold the magic bytes is called truncated only
    // when the bytes it has are the magic's start.
    const bool starts_right = (got < 1 || head[0] == kMagic0) && (got < 2 || head[1] == kMagic1);
    if (got == 0) {
      std::snprintf(msg, sizeof msg, "'%s' is empty: a PLINK .bed holds at least 3 bytes", file);
    } else if (!starts_right) {
      if (got < 2)
        std::snprintf(msg, sizeof msg,
                      "'%s' is not a PLINK .bed file: it has 1 byte, 0x%02x, not 0x6c", file,
                      head[0]);
      else
        std::snprintf(msg, sizeof msg,
                      "'%s' is not a PLINK .bed file: its first bytes are 0x%02x 0x%02x, not 0x6c 0x1b",
                      file, head[0], head[1]);
    } else if (got < 3) {
      std::snprintf(msg, sizeof msg,
                    "'%s' is truncated: it has %d byte%s, but %lld SNPs (.bim) of %lld people "
                    "(.fam) need %lld",
                    file, static_cast<int>(got), got == 1 ? "" : "s", n_snps, n_people, want);
    } else if (head[2] == 0x00) {
      std::snprintf(msg, sizeof msg,
                    "'%s' is an individual-major .bed (mode byte 0x00), which is not supported; "
                    "rewrite it SNP-major with plink --make-bed",
                    file);
    } else if (head[2] != 0x01) {
      std::snprintf(msg, sizeof msg,
                    "'%s' has mode byte 0x%02x at byte offset 2; only SNP-major .bed files (0x01) "
                    "are supported",
                    file, head[2]);
    } else if (size != want) {
      std::snprintf(msg, sizeof msg,
                    "'%s' has %lld bytes, but %lld SNPs (.bim) of %lld people (.fam) need %lld%s",
                    file, size, n_snps, n_people, want,
                    size < want ? ": the file is truncated or the .bim/.fam do not belong to it"
                                : ": the .bim/.fam do not belong to it");
    } else {
      for (R_xlen_t k = 0; k < k_ct; ++k) {
        int* out = as_counts ? INTEGER(VECTOR_ELT(code, k)) : INTEGER(code) + k * n_people;
        const long long offset = 3 + block * (idx[k] - 1);
        if (seek_to(fp, offset, SEEK_SET) != 0 ||
            std::fread(buf, 1, static_cast<size_t>(block), fp) != static_cast<size_t>(block)) {
          std::snprintf(msg, sizeof msg, "'%s': cannot read SNP %d at byte offset %lld", file,
                        idx[k], offset);
          break;
        }
        decode_block(buf, n_people, as_counts, out);
      }
    }
    std::fclose(fp);
  }
  SEXP res = two_list(msg[0] ? R_NilValue : code, msg[0] ? msg : nullptr);
  Rf_unprotect(1);
  return res;
}
