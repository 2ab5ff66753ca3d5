// The .Call entry of the pedigree links.
//
// kv_link_parents(fam, iid, father, mother, sex, id_ct)
//   fam, iid        integer, one per row: the family (1 .. number of rows)
//                   and the identifier (1 .. id_ct), numbered by the caller
//   father, mother  integer, one per row: the parent's identifier in iid's
//                   numbering, NA when not given or nobody's identifier
//   sex             NULL, or integer, one per row: 1 male, 2 female, 0
//   id_ct           integer: the number of identifiers
// Returns list(father_row, mother_row (from 1, NA where not in the data),
// problem, row_a, row_b): problem 0 when the pedigree is consistent, else
// the first found of 1 duplicate person (row_a first, row_b repeat), 2 own
// parent (row_a), 3 a female father (row_a) of row_b, 4 a male mother
// (row_a) of row_b, 5 a father who is a mother too (row_a), 6 own ancestor
// (row_a); rows from 1, NA where unused.
#include <R.h>
#include <Rinternals.h>

#include <memory>

#include "pedigree/links.h"
#include "util/check.h"
#include "util/condition.h"
#include "util/rglue.h"
#include "util/rvalues.h"

namespace {

using korvessa::pedigree::ParentLinks;

SEXP row_vector(const std::vector<int>& rows) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(rows.size()));
  int* o = INTEGER(out);
  for (size_t i = 0; i < rows.size(); ++i) o[i] = rows[i] >= 0 ? rows[i] + 1 : NA_INTEGER;
  return out;
}

SEXP links_result(void* data) {
  const ParentLinks& r = *static_cast<ParentLinks*>(data);
  const char* names[] = {"father_row", "mother_row", "problem", "row_a", "row_b"};
  SEXP out = Rf_protect(korvessa::named_list(5, names));
  SET_VECTOR_ELT(out, 0, row_vector(r.father_row));
  SET_VECTOR_ELT(out, 1, row_vector(r.mother_row));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(static_cast<int>(r.problem)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(r.row_a >= 0 ? r.row_a + 1 : NA_INTEGER));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(r.row_b >= 0 ? r.row_b + 1 : NA_INTEGER));
  Rf_unprotect(1);
  return out;
}
void delete_links(void* data) { delete static_cast<ParentLinks*>(data); }

}  // namespace

KORVESSA_EXPORT SEXP kv_link_parents(SEXP fam, SEXP iid, SEXP father, SEXP mother, SEXP sex,
                                     SEXP id_ct) {
  if (TYPEOF(id_ct) != INTSXP || Rf_xlength(id_ct) != 1 || INTEGER(id_ct)[0] == NA_INTEGER ||
      INTEGER(id_ct)[0] < 0)
    korvessa::stop_input("id_ct", "'id_ct' must be a count.");
  if (TYPEOF(fam) != INTSXP || Rf_xlength(fam) > 2147483647)
    korvessa::stop_input("fam", "'fam' must be an integer vector.");
  const int n = static_cast<int>(Rf_xlength(fam));
  const int ids = INTEGER(id_ct)[0];
  korvessa::pedigree::PersonIds p;
  p.n = n;
  p.id_ct = ids;
  p.fam = korvessa::check_ints(fam, "fam", n, 1, n);
  p.iid = korvessa::check_ints(iid, "iid", n, 1, ids);
  for (SEXP v : {father, mother}) {
    const char* arg = v == father ? "father" : "mother";
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != n)
      korvessa::stop_input(arg, "'%s' must be an integer vector of length %d.", arg, n);
    const int* x = INTEGER(v);
    for (int i = 0; i < n; ++i)
      if (x[i] != NA_INTEGER && (x[i] < 1 || x[i] > ids))
        korvessa::stop_input(arg, "'%s'[%d] is outside 1..%d.", arg, i + 1, ids);
  }
  p.father = INTEGER(father);
  p.mother = INTEGER(mother);
  if (sex != R_NilValue) p.sex = korvessa::check_ints(sex, "sex", n, 0, 2);
  korvessa::ErrorText err;
  err.clear();
  ParentLinks* job = nullptr;
  korvessa::guarded(nullptr, err, [&] {
    std::unique_ptr<ParentLinks> owned(new ParentLinks);
    korvessa::pedigree::link_parents(p, *owned);
    job = owned.release();
  });
  if (err.is_set) korvessa::raise_condition(err);
  return R_ExecWithCleanup(links_result, job, delete_links, job);
}
