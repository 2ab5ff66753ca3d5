// Powersets: every non-empty subset of a vector as an R list and/or as lines
// of a subset file.
//
// Subset number m (1 .. 2^n - 1) selects the elements whose positions are
// the set bits of m; subsets come in increasing m, elements in increasing
// position.  The file has one line per m from 0, so its first line (the
// empty set) is empty; every element is followed by one blank.
//
// Each subset vector is protected only until it is stored in the (protected)
// result list, so the protection stack holds only a few objects at a time.
// The file entries run their loop under R_ExecWithCleanup: the file is
// closed however the loop ends, also when R itself stops it (out of memory,
// interrupt).  Refusals found inside the loop are raised after the file is
// closed.
#include <R.h>
#include <Rinternals.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sets/sets.h"

namespace korvessa {
namespace sets {
namespace {

bool supported_type(SEXP x) {
  const int type = TYPEOF(x);
  return type == INTSXP || type == REALSXP || type == STRSXP;
}

// n = length of x; refuses more than 30 elements before anything is made.
int element_count(SEXP x, const char* entry) {
  const R_xlen_t n = Rf_xlength(x);
  if (n > kMaxPowersetElements)
    Rf_error("Error in %s: x has %lld elements; at most %d are supported (2^n subsets).", entry,
             static_cast<long long>(n), kMaxPowersetElements);
  return static_cast<int>(n);
}

const char* subset_path(SEXP file, const char* entry) {
  if (TYPEOF(file) != STRSXP || Rf_xlength(file) < 1 || STRING_ELT(file, 0) == NA_STRING ||
      R_CHAR(STRING_ELT(file, 0))[0] == '\0')
    Rf_error("Error in %s: 'file' must be a character vector whose first element is a path.",
             entry);
  return R_CHAR(STRING_ELT(file, 0));
}

FILE* open_subset_file(const char* path, const char* entry) {
  FILE* out = std::fopen(path, "w");
  if (!out)
    Rf_error("Error in %s: cannot open the subset file '%s' for writing: %s.", entry, path,
             std::strerror(errno));
  return out;
}

// Subset m of x as a new vector of x's type (string elements shared).
// The new vector stays protected while x is read: reading an ALTREP x (a
// compact sequence, a deferred string conversion) may allocate, and so
// collect garbage.
// assumes x is of a supported type.
SEXP subset_vector(SEXP x, unsigned m) {
  int pos[32];
  const int ct = subset_positions(m, pos);
  SEXP v = Rf_protect(Rf_allocVector(TYPEOF(x), ct));
  switch (TYPEOF(x)) {
    case INTSXP: {
      const int* from = INTEGER(x);
      int* to = INTEGER(v);
      for (int i = 0; i < ct; ++i) to[i] = from[pos[i]];
      break;
    }
    case REALSXP: {
      const double* from = REAL(x);
      double* to = REAL(v);
      for (int i = 0; i < ct; ++i) to[i] = from[pos[i]];
      break;
    }
    default:
      for (int i = 0; i < ct; ++i) SET_STRING_ELT(v, i, STRING_ELT(x, pos[i]));
  }
  Rf_unprotect(1);
  return v;
}

// Subset m of x as one line of the subset file.
// assumes x is of a supported type.
void write_subset_line(FILE* out, SEXP x, unsigned m) {
  int pos[32];
  const int ct = subset_positions(m, pos);
  switch (TYPEOF(x)) {
    case INTSXP: {
      const int* from = INTEGER(x);
      for (int i = 0; i < ct; ++i) std::fprintf(out, "%i ", from[pos[i]]);
      break;
    }
    case REALSXP: {
      const double* from = REAL(x);
      for (int i = 0; i < ct; ++i) std::fprintf(out, "%f ", from[pos[i]]);
      break;
    }
    default:
      for (int i = 0; i < ct; ++i) std::fprintf(out, "%s ", R_CHAR(STRING_ELT(x, pos[i])));
  }
  std::fputc('\n', out);
}

// What one call of a file entry works on and how it ended.
struct FileJob {
  SEXP x;
  int n;
  bool build_list;
  FILE* out;
  bool type_refused;
  bool write_failed;
};

SEXP run_file_job(void* data) {
  FileJob* job = static_cast<FileJob*>(data);
  const unsigned total = 1u << job->n;
  SEXP list = R_NilValue;
  if (job->build_list) list = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(total - 1)));
  std::fputc('\n', job->out);  // the empty set
  if (total > 1 && !supported_type(job->x)) {
    job->type_refused = true;
    if (job->build_list) Rf_unprotect(1);
    return R_NilValue;
  }
  for (unsigned m = 1; m < total; ++m) {
    write_subset_line(job->out, job->x, m);
    if (job->build_list) {
      SEXP v = Rf_protect(subset_vector(job->x, m));
      SET_VECTOR_ELT(list, static_cast<R_xlen_t>(m - 1), v);
      Rf_unprotect(1);
    }
  }
  if (job->build_list) Rf_unprotect(1);
  return list;
}

void close_file_job(void* data) {
  FileJob* job = static_cast<FileJob*>(data);
  if (std::ferror(job->out)) job->write_failed = true;
  if (std::fclose(job->out) != 0) job->write_failed = true;
  job->out = nullptr;
}

SEXP powerset_to_file(SEXP x, SEXP file, bool build_list, const char* entry,
                      const char* refusal) {
  FileJob job;
  job.n = element_count(x, entry);
  const char* path = subset_path(file, entry);
  job.x = x;
  job.build_list = build_list;
  job.out = open_subset_file(path, entry);
  job.type_refused = false;
  job.write_failed = false;
  SEXP result = Rf_protect(R_ExecWithCleanup(run_file_job, &job, close_file_job, &job));
  if (job.type_refused) Rf_error("%s", refusal);
  if (job.write_failed) Rf_error("Error in %s: writing the subset file '%s' failed.", entry, path);
  Rf_unprotect(1);
  return result;
}

}  // namespace
}  // namespace sets
}  // namespace korvessa

// powerset(x): list of the 2^n - 1 non-empty subsets of x (integer, double
// or character; n <= 30), element m - 1 holding subset m.
KORVESSA_EXPORT SEXP powerset(SEXP x) {
  using namespace korvessa::sets;
  const int n = element_count(x, "powerset");
  const unsigned total = 1u << n;
  if (total > 1 && !supported_type(x)) Rf_error("type of parameter x are not supported.");
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(total - 1)));
  for (unsigned m = 1; m < total; ++m) {
    SEXP v = Rf_protect(subset_vector(x, m));
    SET_VECTOR_ELT(list, static_cast<R_xlen_t>(m - 1), v);
    Rf_unprotect(1);
  }
  Rf_unprotect(1);
  return list;
}

// powerset_file(x, file): the list of `powerset`, and every subset, the
// empty one first, written as a line of the file at file[1].
KORVESSA_EXPORT SEXP powerset_file(SEXP x, SEXP file) {
  return korvessa::sets::powerset_to_file(x, file, true, "powerset_file",
                                          "type of parameter x are not supported.");
}

// powerset_only_file(x, file): the file of `powerset_file` only; returns NULL.
KORVESSA_EXPORT SEXP powerset_only_file(SEXP x, SEXP file) {
  return korvessa::sets::powerset_to_file(x, file, false, "powerset_only_file",
                                          "type of parameter are not supported");
}
