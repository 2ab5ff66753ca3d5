// VCF and BCF genotypes through htslib: biallelic SNPs of a region (or of a
// list of identifiers, or of the whole file), GT calls as the library's
// genotype code with REF as allele 1 and ALT as allele 2.
//
// A bgzipped VCF with a tabix or CSI index, or a BCF with a CSI index, is
// read through the index in the region only; any other file (or a list of
// identifiers) is streamed record by record, keeping the records that fall
// in the region.  Calls are held one byte each while reading and copied
// once into the integer matrix R gets.  A haploid call (one allele) is
// coded 4 (REF) or 5 (ALT), so that R can keep it as haploid.
//
// kv_vcf_header(path)
//   Returns list(samples, contigs, has_gt, error): the sample names, the
//   header's contig names, whether the header declares a GT field, and the
//   text of what went wrong (or NULL).
//
// kv_read_vcf(path, use_index, chr, beg, end, ids, sample_idx)
//   path        the file (one string)
//   use_index   TRUE: query the index (a region must be given)
//   chr         region chromosome, or NA for none
//   beg, end    1-based inclusive region bounds (doubles; ignored when chr
//               is NA)
//   ids         character vector of SNP identifiers to keep, or NULL
//   sample_idx  1-based indices of the samples to return, in that order
// Returns list(code, id, chr, pos, ref, alt, records, multiallelic,
// not_snp, no_alt, haploid, half_missing, polyploid, no_gt, undeclared,
// undeclared_at, error).  `code` is samples x SNPs; the counters are
// records seen in the region and records or calls left out by kind, and
// records on contigs the header does not declare (read all the same;
// `undeclared_at` says where the first is).  On a read failure every field
// but `error` is NULL, and `error` names the line (text VCF) or record
// (BCF, index queries) and its position where one applies.
#include <R.h>
#include <Rinternals.h>

#ifdef KV_HAVE_HTSLIB
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kseq.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/check.h"
#include "util/rglue.h"

#ifdef KV_HAVE_HTSLIB

namespace korvessa::io {
namespace {

struct VcfArgs {
  std::string path;
  bool use_index = false;
  bool has_region = false;
  std::string chr;
  double beg = 0, end = 0;
  bool has_ids = false;
  std::unordered_set<std::string> ids;
  std::vector<int> sample_idx;  // 0-based
};

// Everything one read holds: the htslib handles (closed by the destructor)
// and the SNPs kept so far.
struct VcfJob {
  htsFile* fp = nullptr;
  bcf_hdr_t* hdr = nullptr;
  bcf1_t* rec = nullptr;
  tbx_t* tbx = nullptr;
  hts_idx_t* idx = nullptr;
  hts_itr_t* itr = nullptr;
  kstring_t line = {0, 0, nullptr};
  int32_t* gt = nullptr;
  int gt_room = 0;

  std::vector<unsigned char> code;  // samples x kept SNPs, one byte a call
  std::vector<std::string> id, chrom, ref, alt;
  std::vector<double> pos;
  double records = 0, multiallelic = 0, not_snp = 0, no_alt = 0, haploid = 0, half_missing = 0;
  double polyploid = 0, no_gt = 0, undeclared = 0;
  std::string undeclared_at;
  std::string line_copy;

  // Where reading is, for messages: the file's line (text read line by
  // line, 0 otherwise) and the record's number in this read.
  long long line_no = 0;
  long long record_no = 0;

  ~VcfJob() {
    if (itr) hts_itr_destroy(itr);
    if (tbx) tbx_destroy(tbx);
    if (idx) hts_idx_destroy(idx);
    if (rec) bcf_destroy(rec);
    if (hdr) bcf_hdr_destroy(hdr);
    if (fp) hts_close(fp);
    std::free(line.s);
    std::free(gt);
  }
};

[[noreturn]] void fail(const std::string& text) { throw EngineError(text); }

std::string num(long long v) { return std::to_string(v); }

// "line 12" or "record 4", and the record's position once it is parsed.
std::string at(const VcfJob& job, bool parsed) {
  std::string out = job.line_no > 0 ? "line " + num(job.line_no) : "record " + num(job.record_no);
  if (parsed && job.hdr && job.rec && job.rec->rid >= 0 &&
      job.rec->rid < job.hdr->n[BCF_DT_CTG]) {
    const char* chrom = bcf_hdr_id2name(job.hdr, job.rec->rid);
    if (chrom) out += " (" + std::string(chrom) + ":" + num(job.rec->pos + 1) + ")";
  }
  return out;
}

std::vector<std::string> split(const char* s, size_t n, char sep) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(s[i]);
    }
  }
  return out;
}

// Whether `gt` is a GT value: alleles ("." or an index) joined by / or |.
bool gt_text_ok(const std::string& gt) {
  if (gt.empty()) return false;
  bool want_allele = true;
  for (size_t i = 0; i < gt.size(); ++i) {
    const char c = gt[i];
    if (want_allele) {
      if (c == '.') {
        want_allele = false;
      } else if (c >= '0' && c <= '9') {
        while (i + 1 < gt.size() && gt[i + 1] >= '0' && gt[i + 1] <= '9') ++i;
        want_allele = false;
      } else {
        return false;
      }
    } else {
      if (c != '/' && c != '|') return false;
      want_allele = true;
    }
  }
  return !want_allele;
}

// Why a text record that htslib refused cannot be read: a GT that is not
// a genotype, or the kind of fault htslib flagged.
std::string parse_problem(const VcfJob& job, const std::string& line, int errcode) {
  const std::vector<std::string> f = split(line.data(), line.size(), '\t');
  if (f.size() > 9) {
    const std::vector<std::string> keys = split(f[8].data(), f[8].size(), ':');
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] != "GT") continue;
      for (size_t j = 9; j < f.size(); ++j) {
        const std::vector<std::string> v = split(f[j].data(), f[j].size(), ':');
        if (k < v.size() && !gt_text_ok(v[k])) {
          const int sample = static_cast<int>(j) - 9;
          const char* name = sample < bcf_hdr_nsamples(job.hdr) ? job.hdr->samples[sample] : "?";
          return "sample '" + std::string(name) + "' has GT '" + v[k] +
                 "', which is not a genotype (allele indices joined by '/' or '|')";
        }
      }
    }
  }
  if (errcode & BCF_ERR_NCOLS) return "its number of columns does not match the header";
  if (errcode & BCF_ERR_TAG_UNDEF) return "it uses an INFO or FORMAT tag the header does not declare";
  if (errcode & BCF_ERR_TAG_INVALID) return "it holds a malformed INFO or FORMAT field";
  if (errcode & BCF_ERR_CTG_INVALID) return "its chromosome name is not valid";
  if (errcode & BCF_ERR_CHAR) return "it holds a character that is not allowed there";
  if (errcode & BCF_ERR_LIMITS) return "a value exceeds what the format can hold";
  return "it is not a valid VCF record";
}

std::string where(const VcfJob& job);

// What is wrong with a text record's number of fields, given the header's
// samples ("" when nothing is).
std::string fields_problem(const VcfJob& job, const kstring_t& line) {
  long long fields = 1;
  for (size_t i = 0; i < line.l; ++i)
    if (line.s[i] == '\t') ++fields;
  const long long n_samples = bcf_hdr_nsamples(job.hdr);
  if (fields < 8) return "has " + num(fields) + " of a record's 8 fixed fields";
  if (n_samples > 0 && fields != 9 + n_samples)
    return "has " + num(fields > 9 ? fields - 9 : 0) + " sample columns where the header names " +
           num(n_samples) + " samples";
  return "";
}

// Refuses a record with the wrong number of fields, telling a cut last
// line and a truncated file from a line that is merely wrong.
void check_fields(const VcfArgs& a, VcfJob& job, const kstring_t& line) {
  const std::string problem = fields_problem(job, line);
  if (problem.empty()) return;
  if (job.fp && !a.use_index) {
    kstring_t next = {0, 0, nullptr};
    const int r = hts_getline(job.fp, KS_SEP_LINE, &next);
    std::free(next.s);
    if (r < -1) fail("'" + a.path + "' is truncated or damaged: reading stopped " + where(job));
    if (r == -1 && hts_check_EOF(job.fp) == 0)
      fail("'" + a.path + "' is truncated or damaged: reading stopped " + where(job) +
           " (its last line is cut short, and the bgzip end-of-file block is missing)");
    if (r == -1)
      fail("'" + a.path + "' " + at(job, false) + ", its last line, is cut short: it " + problem +
           " (the file is truncated?)");
  }
  fail("'" + a.path + "' " + at(job, false) + " " + problem);
}

// Parses a text line into job.rec, accepting a contig the header does not
// declare (htslib adds it, as bcftools does) and refusing anything else it
// flags, with the line and the cause.
void parse_line(const VcfArgs& a, VcfJob& job, kstring_t& line) {
  check_fields(a, job, line);
  // vcf_parse() cuts the line up in place: keep its text for the message
  job.line_copy.assign(line.s, line.l);
  const int r = vcf_parse(&line, job.hdr, job.rec);
  int errcode = job.rec->errcode;
  if (r == 0 && errcode == BCF_ERR_CTG_UNDEF) {
    if (job.undeclared == 0) job.undeclared_at = at(job, true);
    job.undeclared += 1;
    job.rec->errcode = 0;
    errcode = 0;
  }
  if (r < 0 || errcode)
    fail("'" + a.path + "' " + at(job, r == 0) + " cannot be read: " +
         parse_problem(job, job.line_copy, errcode));
}

// Why the header of a text VCF cannot be read, from its lines.
std::string header_problem(const std::string& path) {
  htsFile* fp = hts_open(path.c_str(), "r");
  if (!fp) return "";
  kstring_t line = {0, 0, nullptr};
  std::string out;
  long long n = 0;
  for (;;) {
    const int r = hts_getline(fp, KS_SEP_LINE, &line);
    if (r < -1) {
      out = "truncated";
      break;
    }
    if (r == -1) {
      out = "it ends at line " + num(n) + " without a #CHROM line";
      break;
    }
    ++n;
    if (n == 1 && std::strncmp(line.s, "##fileformat=VCF", 16) != 0) {
      out = "its first line is not ##fileformat=VCF...";
      break;
    }
    if (line.l >= 2 && line.s[0] == '#' && line.s[1] == '#') continue;
    if (line.l < 6 || std::strncmp(line.s, "#CHROM", 6) != 0) {
      out = "line " + num(n) + " comes before the #CHROM line but is not a ## header line";
      break;
    }
    const std::vector<std::string> cols = split(line.s, line.l, '\t');
    if (cols.size() < 8) {
      out = "its #CHROM line (line " + num(n) + ") has " + num(static_cast<long long>(cols.size())) +
            " tab-separated columns, not at least 8";
      break;
    }
    for (size_t j = 9; j < cols.size() && out.empty(); ++j)
      for (size_t k = 9; k < j; ++k)
        if (cols[k] == cols[j]) {
          out = "sample '" + cols[j] + "' is named twice in its #CHROM line (line " + num(n) +
                ", columns " + num(static_cast<long long>(k + 1)) + " and " +
                num(static_cast<long long>(j + 1)) + ")";
          break;
        }
    break;
  }
  std::free(line.s);
  hts_close(fp);
  return out;
}

// The lines of a text VCF's header, so that records can be named by line.
long long header_lines(const std::string& path) {
  htsFile* fp = hts_open(path.c_str(), "r");
  if (!fp) return 0;
  kstring_t line = {0, 0, nullptr};
  long long n = 0;
  while (hts_getline(fp, KS_SEP_LINE, &line) >= 0 && line.l > 0 && line.s[0] == '#') ++n;
  std::free(line.s);
  hts_close(fp);
  return n;
}

bool is_base(const char* a) {
  if (!a || !a[0] || a[1]) return false;
  switch (a[0]) {
    case 'A': case 'C': case 'G': case 'T':
    case 'a': case 'c': case 'g': case 't':
      return true;
    default:
      return false;
  }
}

void open_file(const VcfArgs& a, VcfJob& job) {
  job.fp = hts_open(a.path.c_str(), "r");
  if (!job.fp) fail("cannot open '" + a.path + "' as a VCF or BCF file");
  const htsFormat* f = hts_get_format(job.fp);
  if (f->format != vcf && f->format != bcf)
    fail("'" + a.path + "' is not a VCF or BCF file");
  job.hdr = bcf_hdr_read(job.fp);
  if (!job.hdr) {
    const std::string why = f->format == vcf ? header_problem(a.path) : "";
    if (!why.empty() && why != "truncated")
      fail("'" + a.path + "': its header cannot be read: " + why);
    fail("'" + a.path + "' is truncated or damaged: its header cannot be read");
  }
  job.rec = bcf_init();
  if (!job.rec) throw std::bad_alloc();
}

// Keeps `rec` when it is a biallelic SNP; decodes its calls.
void take_record(const VcfArgs& a, VcfJob& job) {
  bcf1_t* rec = job.rec;
  if (bcf_unpack(rec, BCF_UN_STR) < 0)
    fail("'" + a.path + "': a record cannot be unpacked");
  if (a.has_ids && !a.ids.count(rec->d.id ? rec->d.id : ".")) return;
  job.records += 1;
  if (rec->n_allele < 2 || (rec->n_allele == 2 && std::strcmp(rec->d.allele[1], ".") == 0)) {
    job.no_alt += 1;
    return;
  }
  if (rec->n_allele > 2) {
    job.multiallelic += 1;
    return;
  }
  if (!is_base(rec->d.allele[0]) || !is_base(rec->d.allele[1])) {
    job.not_snp += 1;
    return;
  }
  const int n_all = bcf_hdr_nsamples(job.hdr);
  const int ngt = bcf_get_genotypes(job.hdr, rec, &job.gt, &job.gt_room);
  if (ngt <= 0 && n_all > 0) {
    // no GT in this record: it holds no genotypes to read
    job.no_gt += 1;
    return;
  }
  const size_t n_sel = a.sample_idx.size();
  const size_t base = job.code.size();
  job.code.resize(base + n_sel, 0);
  if (ngt > 0 && n_all > 0) {
    const int ploidy = ngt / n_all;
    for (size_t k = 0; k < n_sel; ++k) {
      const int32_t* g = job.gt + static_cast<size_t>(a.sample_idx[k]) * ploidy;
      int copies = 0, seen = 0, missing = 0;
      for (int p = 0; p < ploidy; ++p) {
        if (g[p] == bcf_int32_vector_end) break;
        ++seen;
        if (bcf_gt_is_missing(g[p])) {
          ++missing;
          continue;
        }
        const int allele = bcf_gt_allele(g[p]);
        if (allele < 0 || allele >= rec->n_allele)
          fail("'" + a.path + "' " + at(job, true) + ": sample '" +
               std::string(job.hdr->samples[a.sample_idx[k]]) + "' has a GT naming allele " +
               num(allele) + ", but the record has " + num(rec->n_allele) +
               " alleles (0 for REF, 1 for ALT)");
        copies += allele == 1 ? 1 : 0;
      }
      unsigned char c = 0;
      if (seen > 2) {
        if (missing < seen) job.polyploid += 1;
      } else if (seen == 1) {
        // a haploid call: 4 for REF, 5 for ALT (R splits these off as ploidy)
        if (missing == 0) {
          job.haploid += 1;
          c = copies == 0 ? 4 : 5;
        }
      } else if (seen == 2 && missing == 1) {
        job.half_missing += 1;
      } else if (seen == 2 && missing == 0) {
        c = copies == 0 ? 1 : copies == 1 ? 3 : 2;
      }
      job.code[base + k] = c;
    }
  }
  const char* id = rec->d.id;
  const char* chrom = bcf_hdr_id2name(job.hdr, rec->rid);
  const double pos = static_cast<double>(rec->pos) + 1;
  if (!id || std::strcmp(id, ".") == 0) {
    job.id.push_back(std::string(chrom) + ":" + std::to_string(static_cast<long long>(pos)));
  } else {
    job.id.emplace_back(id);
  }
  job.chrom.emplace_back(chrom);
  job.pos.push_back(pos);
  job.ref.emplace_back(rec->d.allele[0]);
  job.alt.emplace_back(rec->d.allele[1]);
}

// Whether the contig name `s` (n bytes) is the region's, written with or
// without a leading "chr" (a file without ##contig lines cannot say which).
bool same_contig(const VcfArgs& a, const char* s, size_t n) {
  const std::string& c = a.chr;
  if (c.size() == n && std::memcmp(s, c.data(), n) == 0) return true;
  if (n == c.size() + 3 && std::strncmp(s, "chr", 3) == 0 && std::memcmp(s + 3, c.data(), c.size()) == 0)
    return true;
  return c.size() == n + 3 && c.compare(0, 3, "chr") == 0 && std::memcmp(s, c.data() + 3, n) == 0;
}

bool in_region(const VcfArgs& a, const VcfJob& job) {
  if (!a.has_region) return true;
  const char* chrom = bcf_hdr_id2name(job.hdr, job.rec->rid);
  if (!chrom || !same_contig(a, chrom, std::strlen(chrom))) return false;
  const double pos = static_cast<double>(job.rec->pos) + 1;
  return pos >= a.beg && pos <= a.end;
}

// Whether a VCF text line may hold a wanted record, from its first three
// fields alone (a line too short to tell is parsed, and judged then).
bool line_wanted(const VcfArgs& a, const kstring_t& line) {
  if (!a.has_region && !a.has_ids) return true;
  const char* s = line.s;
  const size_t n = line.l;
  size_t tab[3];
  int found = 0;
  for (size_t i = 0; i < n && found < 3; ++i)
    if (s[i] == '\t') tab[found++] = i;
  if (found < 3) return true;
  if (a.has_region) {
    if (!same_contig(a, s, tab[0])) return false;
    double pos = 0;
    for (size_t i = tab[0] + 1; i < tab[1]; ++i) {
      if (s[i] < '0' || s[i] > '9') return true;
      pos = pos * 10 + (s[i] - '0');
    }
    return pos >= a.beg && pos <= a.end;
  }
  return a.ids.count(std::string(s + tab[1] + 1, tab[2] - tab[1] - 1)) > 0;
}

std::string where(const VcfJob& job) {
  std::string out = job.line_no > 0 ? "at line " + num(job.line_no) + ", " : "";
  if (job.pos.empty()) return out + "before the first SNP kept";
  return out + "after " + job.chrom.back() + ":" +
         std::to_string(static_cast<long long>(job.pos.back()));
}

void read_vcf(const VcfArgs& a, VcfJob& job) {
  open_file(a, job);
  const bool is_bcf = hts_get_format(job.fp)->format == bcf;
  long long n_read = 0;
  auto check_interrupt = [&] {
    if ((++n_read & 1023) == 0 && interrupt_pending()) throw EngineInterrupted();
  };
  if (a.use_index) {
    const hts_pos_t beg = static_cast<hts_pos_t>(a.beg) - 1;
    const hts_pos_t end = a.end >= 9e18 ? HTS_POS_MAX : static_cast<hts_pos_t>(a.end);
    if (is_bcf) {
      job.idx = bcf_index_load(a.path.c_str());
      if (!job.idx) fail("'" + a.path + "': its index cannot be read");
      const int tid = bcf_hdr_name2id(job.hdr, a.chr.c_str());
      if (tid < 0) fail("chromosome '" + a.chr + "' is not in the header of '" + a.path + "'");
      job.itr = bcf_itr_queryi(job.idx, tid, beg, end);
    } else {
      job.tbx = tbx_index_load(a.path.c_str());
      if (!job.tbx) fail("'" + a.path + "': its index cannot be read");
      const int tid = tbx_name2id(job.tbx, a.chr.c_str());
      if (tid < 0) fail("chromosome '" + a.chr + "' is not on the index of '" + a.path + "'");
      job.itr = tbx_itr_queryi(job.tbx, tid, beg, end);
    }
    if (!job.itr) fail("chromosome '" + a.chr + "' is not on the index of '" + a.path + "'");
    for (;;) {
      int r;
      if (is_bcf) {
        r = bcf_itr_next(job.fp, job.itr, job.rec);
      } else {
        r = tbx_itr_next(job.fp, job.tbx, job.itr, &job.line);
      }
      if (r == -1) break;
      if (r < -1) fail("'" + a.path + "' is truncated or damaged: reading stopped " + where(job));
      job.record_no += 1;
      if (!is_bcf) {
        parse_line(a, job, job.line);
      } else if (job.rec->errcode) {
        fail("'" + a.path + "' " + at(job, false) + " of the region cannot be read (" +
             where(job) + ")");
      }
      if (in_region(a, job)) take_record(a, job);
      check_interrupt();
    }
  } else if (!is_bcf) {
    // Text read line by line, so that a fault is named by its line.  With
    // a region or identifiers, a line is parsed in full only when its
    // CHROM/POS or ID fields (cut out here) are wanted, so the many calls
    // of the other lines are never decoded.
    job.line_no = header_lines(a.path);
    for (;;) {
      const int r = hts_getline(job.fp, KS_SEP_LINE, &job.line);
      if (r == -1) break;
      job.line_no += 1;
      if (r < -1) fail("'" + a.path + "' is truncated or damaged: reading stopped " + where(job));
      job.record_no += 1;
      if (job.line.l == 0 || !line_wanted(a, job.line)) {
        check_interrupt();
        continue;
      }
      parse_line(a, job, job.line);
      if (in_region(a, job)) take_record(a, job);
      check_interrupt();
    }
  } else {
    for (;;) {
      const int r = bcf_read(job.fp, job.hdr, job.rec);
      if (r == -1) break;
      job.record_no += 1;
      if (r < -1 || job.rec->errcode)
        fail("'" + a.path + "' is truncated or damaged: reading stopped at " + at(job, false) +
             ", " + where(job));
      if (in_region(a, job)) take_record(a, job);
      check_interrupt();
    }
  }
}

}  // namespace
}  // namespace korvessa::io

#endif  // KV_HAVE_HTSLIB

// ---- entries -------------------------------------------------------------------

namespace {

SEXP mk_error_only(const char* names[], int n, const char* text) {
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, n - 1, Rf_mkString(text));
  Rf_unprotect(1);
  return out;
}

const char* path_arg(SEXP path, const char* entry) {
  if (TYPEOF(path) != STRSXP || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    korvessa::stop_input("path", "'path' must be one file path");
  return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

#ifndef KV_HAVE_HTSLIB
const char kNoHtslib[] =
    "this build of korvessa has no VCF/BCF support: install htslib's development files "
    "(Debian/Ubuntu: apt-get install libhts-dev pkg-config) and reinstall the package";
#endif

const char* kHeaderNames[] = {"samples", "contigs", "has_gt", "error", ""};
const char* kReadNames[] = {"code",          "id",        "chr",        "pos",
                            "ref",           "alt",       "records",    "multiallelic",
                            "not_snp",       "no_alt",    "haploid",    "half_missing",
                            "polyploid",     "no_gt",     "undeclared", "undeclared_at",
                            "error",         ""};
constexpr int kReadError = 17;  // 1-based position of "error" in kReadNames

#ifdef KV_HAVE_HTSLIB
using korvessa::ErrorText;
using korvessa::io::VcfArgs;
using korvessa::io::VcfJob;

void delete_job(void* data) { delete static_cast<VcfJob*>(data); }

SEXP header_result(void* data) {
  VcfJob& job = *static_cast<VcfJob*>(data);
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, kHeaderNames));
  const int n = bcf_hdr_nsamples(job.hdr);
  SEXP s = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 0, s);
  for (int i = 0; i < n; ++i) SET_STRING_ELT(s, i, Rf_mkCharCE(job.hdr->samples[i], CE_UTF8));
  int n_seq = 0;
  const char** seq = bcf_hdr_seqnames(job.hdr, &n_seq);
  SEXP c = Rf_allocVector(STRSXP, seq ? n_seq : 0);
  SET_VECTOR_ELT(out, 1, c);
  for (int i = 0; seq && i < n_seq; ++i) SET_STRING_ELT(c, i, Rf_mkCharCE(seq[i], CE_UTF8));
  std::free(seq);
  const int gt_id = bcf_hdr_id2int(job.hdr, BCF_DT_ID, "GT");
  SET_VECTOR_ELT(out, 2,
                 Rf_ScalarLogical(gt_id >= 0 && bcf_hdr_idinfo_exists(job.hdr, BCF_HL_FMT, gt_id)));
  Rf_unprotect(1);
  return out;
}

SEXP strings_of(const std::vector<std::string>& v) {
  SEXP s = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size()));
  Rf_protect(s);
  for (size_t i = 0; i < v.size(); ++i) SET_STRING_ELT(s, i, Rf_mkCharCE(v[i].c_str(), CE_UTF8));
  Rf_unprotect(1);
  return s;
}

struct ReadHolder {
  VcfJob* job;
  int n_sel;
};

SEXP read_result(void* data) {
  const ReadHolder& h = *static_cast<ReadHolder*>(data);
  const VcfJob& job = *h.job;
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, kReadNames));
  const R_xlen_t n_snp = static_cast<R_xlen_t>(job.pos.size());
  SEXP code = Rf_allocMatrix(INTSXP, h.n_sel, static_cast<int>(n_snp));
  SET_VECTOR_ELT(out, 0, code);
  int* dst = INTEGER(code);
  const R_xlen_t cells = static_cast<R_xlen_t>(h.n_sel) * n_snp;
  for (R_xlen_t i = 0; i < cells; ++i) dst[i] = job.code[static_cast<size_t>(i)];
  SET_VECTOR_ELT(out, 1, strings_of(job.id));
  SET_VECTOR_ELT(out, 2, strings_of(job.chrom));
  SEXP pos = Rf_allocVector(REALSXP, n_snp);
  SET_VECTOR_ELT(out, 3, pos);
  for (R_xlen_t i = 0; i < n_snp; ++i) REAL(pos)[i] = job.pos[static_cast<size_t>(i)];
  SET_VECTOR_ELT(out, 4, strings_of(job.ref));
  SET_VECTOR_ELT(out, 5, strings_of(job.alt));
  const double counts[] = {job.records, job.multiallelic, job.not_snp,   job.no_alt,   job.haploid,
                           job.half_missing, job.polyploid, job.no_gt, job.undeclared};
  for (int k = 0; k < 9; ++k) SET_VECTOR_ELT(out, 6 + k, Rf_ScalarReal(counts[k]));
  SEXP undeclared_at = Rf_protect(Rf_mkCharCE(job.undeclared_at.c_str(), CE_UTF8));
  SET_VECTOR_ELT(out, 15, Rf_ScalarString(undeclared_at));
  Rf_unprotect(1);
  Rf_unprotect(1);
  return out;
}
#endif

}  // namespace

// kv_has_htslib(): TRUE when this build reads VCF/BCF.
extern "C" SEXP kv_has_htslib() {
#ifdef KV_HAVE_HTSLIB
  return Rf_ScalarLogical(1);
#else
  return Rf_ScalarLogical(0);
#endif
}

extern "C" SEXP kv_vcf_header(SEXP path) {
  const char* file = path_arg(path, "kv_vcf_header");
#ifndef KV_HAVE_HTSLIB
  (void)file;
  return mk_error_only(kHeaderNames, 4, kNoHtslib);
#else
  ErrorText err;
  err.clear();
  VcfJob* job = nullptr;
  const int old_level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);
  korvessa::guarded(nullptr, err, [&] {
    std::unique_ptr<VcfJob> owned(new VcfJob);
    VcfArgs a;
    a.path = file;
    korvessa::io::open_file(a, *owned);
    job = owned.release();
  });
  hts_set_log_level(static_cast<htsLogLevel>(old_level));
  if (err.is_set) return mk_error_only(kHeaderNames, 4, err.text);
  return R_ExecWithCleanup(header_result, job, delete_job, job);
#endif
}

extern "C" SEXP kv_read_vcf(SEXP path, SEXP use_index, SEXP chr, SEXP beg, SEXP end, SEXP ids,
                            SEXP sample_idx) {
  const char* entry = "kv_read_vcf";
  const char* file = path_arg(path, entry);
  korvessa::check_flag(use_index, "use_index");
  if (TYPEOF(chr) != STRSXP || Rf_length(chr) != 1)
    korvessa::stop_input("chr", "'chr' must be one string or NA");
  if (TYPEOF(beg) != REALSXP || Rf_length(beg) != 1 || TYPEOF(end) != REALSXP ||
      Rf_length(end) != 1)
    korvessa::stop_input("beg", "'beg' and 'end' must be single doubles");
  if (ids != R_NilValue && TYPEOF(ids) != STRSXP)
    korvessa::stop_input("ids", "'ids' must be a character vector or NULL");
  if (TYPEOF(sample_idx) != INTSXP)
    korvessa::stop_input("sample_idx", "'sample_idx' must be an integer vector");
  const bool has_region = STRING_ELT(chr, 0) != NA_STRING;
  if (LOGICAL(use_index)[0] && !has_region)
    korvessa::stop_input("chr", "an index query needs a region");
  const double b = REAL(beg)[0], e = REAL(end)[0];
  if (has_region && !(b >= 1 && e >= b))
    korvessa::stop_input("beg", "the region bounds must satisfy 1 <= beg <= end");
  const R_xlen_t n_sel = Rf_xlength(sample_idx);
  if (n_sel > INT_MAX) korvessa::stop_input("sample_idx", "too many samples");
#ifndef KV_HAVE_HTSLIB
  (void)file;
  return mk_error_only(kReadNames, kReadError, kNoHtslib);
#else
  ErrorText err;
  err.clear();
  VcfJob* job = nullptr;
  const int old_level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);
  korvessa::guarded(nullptr, err, [&] {
    VcfArgs a;
    a.path = file;
    a.use_index = LOGICAL(use_index)[0] != 0;
    a.has_region = has_region;
    if (has_region) a.chr = CHAR(STRING_ELT(chr, 0));
    a.beg = b;
    a.end = e;
    a.has_ids = ids != R_NilValue;
    if (a.has_ids)
      for (R_xlen_t i = 0; i < Rf_xlength(ids); ++i)
        if (STRING_ELT(ids, i) != NA_STRING) a.ids.insert(CHAR(STRING_ELT(ids, i)));
    a.sample_idx.assign(INTEGER(sample_idx), INTEGER(sample_idx) + n_sel);
    std::unique_ptr<VcfJob> owned(new VcfJob);
    korvessa::io::open_file(a, *owned);
    const int n_all = bcf_hdr_nsamples(owned->hdr);
    for (int& s : a.sample_idx) {
      if (s == NA_INTEGER || s < 1 || s > n_all)
        throw korvessa::EngineError("'sample_idx' holds a sample index out of range");
      s -= 1;
    }
    hts_close(owned->fp);
    owned->fp = nullptr;
    bcf_hdr_destroy(owned->hdr);
    owned->hdr = nullptr;
    bcf_destroy(owned->rec);
    owned->rec = nullptr;
    korvessa::io::read_vcf(a, *owned);
    job = owned.release();
  });
  hts_set_log_level(static_cast<htsLogLevel>(old_level));
  // the user's interrupt is R's; a file's fault goes back as `error`
  if (err.is_set && err.kind == korvessa::ErrorKind::interrupt) korvessa::raise_condition(err);
  if (err.is_set) return mk_error_only(kReadNames, kReadError, err.text);
  ReadHolder h{job, static_cast<int>(n_sel)};
  return R_ExecWithCleanup(read_result, &h, delete_job, job);
#endif
}
