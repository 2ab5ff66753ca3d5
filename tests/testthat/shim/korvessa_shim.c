/* Test shim: calls korvessa's exported C functions through the addresses
 * that R resolves in the loaded package (getNativeSymbolInfo), so the tests
 * exercise the very definitions that a native caller in this R process
 * reaches.  Each .Call function adapts one C signature to R values. */
#include <R.h>
#include <Rinternals.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FN(type, x) ((type)R_ExternalPtrAddrFn(x))
#define PTR(x) R_ExternalPtrAddr(x)

typedef char** (*readline_fn)(FILE*, int*, int);

/* Every line of the file at `path` as a character vector of its fields; the
 * attribute "last_count" holds the count set by the final (null) call. */
SEXP shim_readline(SEXP fn, SEXP path, SEXP comment) {
  FILE* f = fopen(CHAR(STRING_ELT(path, 0)), "r");
  if (!f) Rf_error("cannot open %s", CHAR(STRING_ELT(path, 0)));
  PROTECT_INDEX ipx;
  SEXP lines = Rf_allocVector(VECSXP, 0);
  PROTECT_WITH_INDEX(lines, &ipx);
  int n = -1, count = 0, terminated = 1;
  char** fields;
  while ((fields = FN(readline_fn, fn)(f, &n, Rf_asInteger(comment))) != NULL) {
    SEXP line = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) SET_STRING_ELT(line, i, Rf_mkChar(fields[i]));
    terminated = terminated && fields[n] == NULL;
    REPROTECT(lines = Rf_lengthgets(lines, count + 1), ipx);
    SET_VECTOR_ELT(lines, count++, line);
    UNPROTECT(1);
  }
  fclose(f);
  Rf_setAttrib(lines, Rf_install("last_count"), Rf_ScalarInteger(n));
  Rf_setAttrib(lines, Rf_install("terminated"), Rf_ScalarLogical(terminated));
  UNPROTECT(1);
  return lines;
}

/* readline with a null stream: TRUE when it returned null and left the count. */
SEXP shim_readline_release(SEXP fn) {
  int n = 42;
  char** r = FN(readline_fn, fn)(NULL, &n, 0);
  return Rf_ScalarLogical(r == NULL && n == 42);
}

typedef char* (*strdup_fn)(const char*);
SEXP shim_strdup2(SEXP fn, SEXP s) {
  const char* in = s == R_NilValue ? NULL : CHAR(STRING_ELT(s, 0));
  char* copy = FN(strdup_fn, fn)(in);
  if (!copy) return R_NilValue;
  SEXP out = PROTECT(Rf_mkString(copy));
  int distinct = copy != in;
  free(copy);
  UNPROTECT(1);
  return distinct ? out : R_NilValue;
}

/* FileLength / SNPLength: c(nlines, second output), both preset to -1. */
typedef void (*scan2_fn)(const char*, int*, int*);
SEXP shim_scan2(SEXP fn, SEXP path) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = INTEGER(out)[1] = -1;
  FN(scan2_fn, fn)(CHAR(STRING_ELT(path, 0)), INTEGER(out), INTEGER(out) + 1);
  UNPROTECT(1);
  return out;
}

/* fileLength: list(nlines, ngroups, len3, firstgroup), preset to -1 and "?". */
typedef void (*scan4_fn)(const char*, int*, int*, int*, char*);
SEXP shim_scan4(SEXP fn, SEXP path) {
  int v[3] = {-1, -1, -1};
  char first[256] = "?";
  FN(scan4_fn, fn)(CHAR(STRING_ELT(path, 0)), v, v + 1, v + 2, first);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  for (int i = 0; i < 3; ++i) SET_VECTOR_ELT(out, i, Rf_ScalarInteger(v[i]));
  SET_VECTOR_ELT(out, 3, Rf_mkString(first));
  UNPROTECT(1);
  return out;
}

typedef int (*bin2dec_fn)(const char*, int);
SEXP shim_bin2dec(SEXP fn, SEXP s, SEXP len) {
  return Rf_ScalarInteger(FN(bin2dec_fn, fn)(CHAR(STRING_ELT(s, 0)), Rf_asInteger(len)));
}

typedef struct { int s1, s2, s3; } Seeds;
typedef void (*initrng_fn)(int, Seeds*);
typedef double (*chance_fn)(Seeds*);

SEXP shim_initrng(SEXP fn, SEXP arg) {
  Seeds st = {-1, -1, -1};
  FN(initrng_fn, fn)(Rf_asInteger(arg), &st);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(out)[0] = st.s1;
  INTEGER(out)[1] = st.s2;
  INTEGER(out)[2] = st.s3;
  UNPROTECT(1);
  return out;
}

/* `steps` values of Chance from `seeds`; attribute "seeds": the final record. */
SEXP shim_chance(SEXP fn, SEXP seeds, SEXP steps) {
  Seeds st = {INTEGER(seeds)[0], INTEGER(seeds)[1], INTEGER(seeds)[2]};
  int n = Rf_asInteger(steps);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; ++i) REAL(out)[i] = FN(chance_fn, fn)(&st);
  SEXP fin = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(fin)[0] = st.s1;
  INTEGER(fin)[1] = st.s2;
  INTEGER(fin)[2] = st.s3;
  Rf_setAttrib(out, Rf_install("seeds"), fin);
  UNPROTECT(2);
  return out;
}

typedef double (*snd_fn)(void);
SEXP shim_snd(SEXP fn, SEXP n) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, Rf_asInteger(n)));
  for (int i = 0; i < Rf_length(out); ++i) REAL(out)[i] = FN(snd_fn, fn)();
  UNPROTECT(1);
  return out;
}

typedef int (*somenumber_fn)(void);
SEXP shim_somenumber(SEXP fn) { return Rf_ScalarInteger(FN(somenumber_fn, fn)()); }

/* print_vec in a few fixed argument patterns. */
typedef void (*print_vec_fn)(const void*, int, ...);
SEXP shim_print_vec(SEXP fn, SEXP pattern, SEXP n, SEXP ints, SEXP dbls, SEXP chars) {
  print_vec_fn f = FN(print_vec_fn, fn);
  int k = Rf_asInteger(n);
  int* iv = INTEGER(ints);
  double* dv = REAL(dbls);
  const char* cv = CHAR(STRING_ELT(chars, 0));
  switch (Rf_asInteger(pattern)) {
    case 1: f(NULL, k, 'i', iv, 'e'); break;
    case 2: f(NULL, k, 'i', iv, 'f', dv, 'e'); break;
    case 3: f(NULL, k, 'F', dv, 'C', cv, 'e'); break;
    case 4: f(NULL, k, 'E', 'q', 'c', cv, 'e'); break;
  }
  return R_NilValue;
}

/* c_matrix2(rows, len), filled with `fill`, row r's first byte set to 'a' + r,
 * printed with print_c_matrix2 and freed with free_c_matrix2. */
typedef char** (*c_matrix2_fn)(int, int);
typedef void (*init_c_matrix2_fn)(char**, int, int, int);
typedef void (*print_c_matrix2_fn)(char**, int, int);
typedef void (*free_c_matrix2_fn)(char**, int);
SEXP shim_char_rows(SEXP fns, SEXP rows, SEXP len, SEXP fill) {
  int r = Rf_asInteger(rows), l = Rf_asInteger(len);
  char** m = FN(c_matrix2_fn, VECTOR_ELT(fns, 0))(r, l);
  FN(init_c_matrix2_fn, VECTOR_ELT(fns, 1))(m, r, l, Rf_asInteger(fill));
  for (int i = 0; i < r && l > 0; ++i) m[i][0] = (char)('a' + i);
  FN(print_c_matrix2_fn, VECTOR_ELT(fns, 2))(m, r, l);
  FN(free_c_matrix2_fn, VECTOR_ELT(fns, 3))(m, r);
  return R_NilValue;
}

/* A diagnostic hook called with a format and values; it must just return. */
typedef void (*hook_fn)(const char*, ...);
SEXP shim_hook(SEXP fn) {
  FN(hook_fn, fn)("Memory block of %d bytes unavailable %s", 12, "x");
  return Rf_ScalarLogical(1);
}

/* Sorts: results are new vectors. */
typedef void (*isort_fn)(int*, int);
typedef void (*iqsort_fn)(int*, int, int);
typedef int (*ipart_fn)(int*, int, int);
typedef void (*keysort_fn)(double*, int*, int*, int, int);
SEXP shim_i_quicksort(SEXP fn, SEXP a, SEXP last) {
  SEXP out = PROTECT(Rf_duplicate(a));
  FN(isort_fn, fn)(INTEGER(out), Rf_asInteger(last));
  UNPROTECT(1);
  return out;
}
SEXP shim_i_qsort(SEXP fn, SEXP a, SEXP lo, SEXP hi) {
  SEXP out = PROTECT(Rf_duplicate(a));
  FN(iqsort_fn, fn)(INTEGER(out), Rf_asInteger(lo), Rf_asInteger(hi));
  UNPROTECT(1);
  return out;
}
SEXP shim_i_partions(SEXP fn, SEXP a, SEXP lo, SEXP hi) {
  SEXP out = PROTECT(Rf_duplicate(a));
  int p = FN(ipart_fn, fn)(INTEGER(out), Rf_asInteger(lo), Rf_asInteger(hi));
  Rf_setAttrib(out, Rf_install("pivot"), Rf_ScalarInteger(p));
  UNPROTECT(1);
  return out;
}
SEXP shim_quicksort(SEXP fn, SEXP key, SEXP c1, SEXP c2, SEXP lo, SEXP hi) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_duplicate(key));
  SET_VECTOR_ELT(out, 1, Rf_duplicate(c1));
  SET_VECTOR_ELT(out, 2, Rf_duplicate(c2));
  FN(keysort_fn, fn)(REAL(VECTOR_ELT(out, 0)), INTEGER(VECTOR_ELT(out, 1)),
                     INTEGER(VECTOR_ELT(out, 2)), Rf_asInteger(lo), Rf_asInteger(hi));
  UNPROTECT(1);
  return out;
}

/* One-dimensional fills: init_d_array / init_i_array on a fresh block (or on
 * a copy of `start` when given); returns the values and frees the block. */
typedef double* (*init_d_fn)(double*, int, double);
typedef int* (*init_i_fn)(int*, int, int);
typedef void (*destroy_fn)(void*);
SEXP shim_init_d_array(SEXP fns, SEXP start, SEXP n, SEXP value) {
  int k = Rf_asInteger(n);
  double* p = NULL;
  if (start != R_NilValue) {
    p = (double*)malloc(sizeof(double) * (size_t)Rf_length(start) + 1);
    memcpy(p, REAL(start), sizeof(double) * (size_t)Rf_length(start));
  }
  double* got = FN(init_d_fn, VECTOR_ELT(fns, 0))(p, k, Rf_asReal(value));
  int keep = start != R_NilValue ? Rf_length(start) : k;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, keep));
  memcpy(REAL(out), got, sizeof(double) * (size_t)keep);
  Rf_setAttrib(out, Rf_install("same"), Rf_ScalarLogical(p == NULL || got == p));
  if (p) free(p); else FN(destroy_fn, VECTOR_ELT(fns, 1))(got);
  UNPROTECT(1);
  return out;
}

/* Two- and three-dimensional double arrays: allocate, fill, check the
 * layout (row pointers into one block, null sentinel), return the block. */
typedef double** (*d2_fn)(int, int);
typedef double** (*init_d2_fn)(double**, int, int, double);
typedef double*** (*assign_d3_fn)(double***, int, int, int);
SEXP shim_d_array2(SEXP fns, SEXP rows, SEXP cols, SEXP fill) {
  int r = Rf_asInteger(rows), c = Rf_asInteger(cols);
  double** m = FN(d2_fn, VECTOR_ELT(fns, 0))(r, c);
  FN(init_d2_fn, VECTOR_ELT(fns, 1))(m, r, c, Rf_asReal(fill));
  int ok = m[r] == NULL;
  for (int i = 1; i < r; ++i) ok = ok && m[i] == m[0] + i * c;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, r * c));
  if (r > 0) memcpy(REAL(out), m[0], sizeof(double) * (size_t)(r * c));
  Rf_setAttrib(out, Rf_install("layout_ok"), Rf_ScalarLogical(ok));
  FN(destroy_fn, VECTOR_ELT(fns, 2))(m);
  UNPROTECT(1);
  return out;
}
SEXP shim_assign_d_array3(SEXP fns, SEXP a, SEXP b, SEXP c) {
  int na = Rf_asInteger(a), nb = Rf_asInteger(b), nc = Rf_asInteger(c);
  double*** m = FN(assign_d3_fn, VECTOR_ELT(fns, 0))(NULL, na, nb, nc);
  int ok = m[na] == NULL;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, na * nb * nc));
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j) {
      ok = ok && m[i][j] == m[0][0] + (i * nb + j) * nc;
      for (int k = 0; k < nc; ++k) REAL(out)[(i * nb + j) * nc + k] = m[i][j][k];
    }
  Rf_setAttrib(out, Rf_install("layout_ok"), Rf_ScalarLogical(ok));
  FN(destroy_fn, VECTOR_ELT(fns, 1))(m);
  UNPROTECT(1);
  return out;
}

/* assign_i_array / assign_c_array / assign_d_array over f(i) = values[i]. */
static double* shim_values;
static double value_at(int i) { return shim_values[i]; }
typedef void* (*assign_fn)(void*, int, double (*)(int));
SEXP shim_assign(SEXP fn, SEXP type, SEXP values) {
  int n = Rf_length(values);
  shim_values = REAL(values);
  const char* t = CHAR(STRING_ELT(type, 0));
  SEXP out;
  if (t[0] == 'd') {
    out = PROTECT(Rf_allocVector(REALSXP, n));
    FN(assign_fn, fn)(REAL(out), n, value_at);
  } else if (t[0] == 'i') {
    out = PROTECT(Rf_allocVector(INTSXP, n));
    FN(assign_fn, fn)(INTEGER(out), n, value_at);
  } else {
    char buf[64] = {0};
    FN(assign_fn, fn)(buf, n < 64 ? n : 64, value_at);
    out = PROTECT(Rf_allocVector(INTSXP, n));
    for (int i = 0; i < n && i < 64; ++i) INTEGER(out)[i] = (signed char)buf[i];
  }
  UNPROTECT(1);
  return out;
}

typedef double* (*dup_fn)(double*, double*, int);
SEXP shim_dup_d_array(SEXP fns, SEXP src) {
  int n = Rf_length(src);
  double* copy = FN(dup_fn, VECTOR_ELT(fns, 0))(NULL, REAL(src), n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  memcpy(REAL(out), copy, sizeof(double) * (size_t)n);
  double q = 7.0;
  int untouched = FN(dup_fn, VECTOR_ELT(fns, 0))(&q, NULL, 1) == &q && q == 7.0 &&
                  FN(dup_fn, VECTOR_ELT(fns, 0))(NULL, NULL, 5) == NULL;
  Rf_setAttrib(out, Rf_install("null_src_ok"), Rf_ScalarLogical(untouched));
  FN(destroy_fn, VECTOR_ELT(fns, 1))(copy);
  UNPROTECT(1);
  return out;
}

/* The string that the exported variable CharNull points to. */
SEXP shim_char_null(SEXP var) {
  const char* s = *(const char**)PTR(var);
  return s ? Rf_mkString(s) : R_NilValue;
}
