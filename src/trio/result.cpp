// The result list of kv_trio_fit and of each kv_trio_scan window: the
// engine's numbers as R vectors (haplotypes, transmissions, members'
// configurations, permutations, phase), with the fields R reads by name.
#include "trio/result.h"

#include <vector>

#include "util/haplo.h"
#include "util/rvalues.h"

namespace korvessa::trio {
namespace {

// Turns the numbers of a finished run into one nested R list. build_result asks one builder per
// part and protects each returned part before the next allocates, while a builder guards its own
// vectors through a Protected and releases them once they are tied together. The haplotypes part
// has to come first, because its allele strings are reused by the transmissions and phase parts.
// Names and values travel as parallel arrays matched by position, and the values must already be
// protected when they reach this helper, since making the list allocates.
SEXP named_list(int n, const char* const* names, const SEXP* values) {
  SEXP out = korvessa::named_list(n, names);
  for (int i = 0; i < n; ++i) SET_VECTOR_ELT(out, i, values[i]);
  return out;
}

// Allele string of a code into buf (room for 32 characters and the end).
const char* alleles_of(unsigned code, int snp_ct, char* buf) {
  for (int i = 0; i < snp_ct; ++i) buf[i] = allele_char(code, i);
  buf[snp_ct] = '\0';
  // The result is buf itself, so the next call with the same buffer overwrites it; callers hand it
  // straight to Rf_mkChar or Rf_mkString, which copy the text.
  return buf;
}

// The length comes from n, not from v: a shorter v is filled up with NA and a longer one is cut.
// With two values and n = 3 the result is v[0], v[1], NA.
SEXP real_vector(const std::vector<double>& v, size_t n) {
  SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
  for (size_t i = 0; i < n; ++i) REAL(x)[i] = i < v.size() ? v[i] : NA_REAL;
  return x;
}

// Indexed by the role codes that report_families and phase_probabilities store: 0, 1 and 2 for
// every child. The order must stay in step with them.
const char* const kRoleName[3] = {"father", "mother", "child"};

// Protects the values it is given; release() unprotects them all.  Nothing
// to destroy, so it may be alive when R raises an error.
struct Protected {
  int count = 0;
  SEXP operator()(SEXP x) {
    PROTECT(x);
    ++count;
    return x;
  }
  void release() {
    // UNPROTECT pops the top of R's stack, not particular objects, so nested users must release in
    // reverse order. A builder therefore empties its own Protected before build_result protects
    // the part it returned.
    UNPROTECT(count);
    // With the count back at zero, a second release pops nothing.
    count = 0;
  }
};

// The part lists of the result: each is made with its values protected
// and returned unprotected, for the caller to protect.  Every part reads
// the engine's numbers only.

// code, haplotype (allele string) and frequency of the selected haplotypes
SEXP haplotypes_list(const TrioNumbers& num, int snp_ct) {
  Protected keep;
  char buf[40];
  const int n = static_cast<int>(num.sel_codes.size());
  SEXP h_code = keep(Rf_allocVector(INTSXP, n));
  SEXP h_hap = keep(Rf_allocVector(STRSXP, n));
  SEXP h_freq = keep(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; ++i) {
    INTEGER(h_code)[i] = num.sel_codes[i];
    // The new string needs no protection of its own, as it is stored in the protected h_hap before
    // anything else allocates.
    SET_STRING_ELT(h_hap, i, Rf_mkChar(alleles_of(num.sel_codes[i], snp_ct, buf)));
    REAL(h_freq)[i] = num.sel_freq[i];
  }
  const char* h_names[] = {"code", "haplotype", "frequency"};
  const SEXP h_vals[] = {h_code, h_hap, h_freq};
  SEXP haplotypes = named_list(3, h_names, h_vals);

  // The list now holds the three vectors, and unprotecting allocates nothing, so the list survives
  // until the caller protects it.
  keep.release();
  return haplotypes;
}

// The transmissions: the selected rows, then the pooled row; h_hap holds
// the selected haplotypes' allele strings.
SEXP transmissions_list(const TrioNumbers& num, SEXP h_hap) {
  Protected keep;
  const int n = static_cast<int>(num.sel_codes.size());
  const size_t rows = static_cast<size_t>(n) + 1;
  SEXP t_code = keep(Rf_allocVector(INTSXP, n + 1));
  SEXP t_hap = keep(Rf_allocVector(STRSXP, n + 1));
  SEXP t_pooled = keep(Rf_allocVector(LGLSXP, n + 1));
  SEXP t_pp = keep(Rf_allocVector(REALSXP, n + 1));
  SEXP t_fwer = keep(Rf_allocVector(REALSXP, n + 1));
  // Without permutations, or when the counts do not match the selected haplotypes, both p-value
  // columns stay NA. perm_max_reached is read under this same test, so it must hold n entries too.
  const bool permuted = num.nperm > 0 && num.perm_s1_reached.size() == static_cast<size_t>(n);
  for (int i = 0; i <= n; ++i) {
    // Row n is the pooled one. sel_codes and h_hap end at n - 1, so each read of them below
    // depends on this flag; with nothing selected, the pooled row is the only row.
    const bool pooled = i == n;
    INTEGER(t_code)[i] = pooled ? NA_INTEGER : num.sel_codes[i];
    SET_STRING_ELT(t_hap, i, pooled ? Rf_mkChar("") : STRING_ELT(h_hap, i));
    LOGICAL(t_pooled)[i] = pooled;
    REAL(t_pp)[i] = REAL(t_fwer)[i] = NA_REAL;
    if (permuted && !pooled) {
      // Adding one to both counts includes the observed data among the permutations, so the value
      // cannot be 0: with 999 permutations, 0 reached gives 1/1000 = 0.001 and 49 reached gives
      // 50/1000 = 0.05.
      REAL(t_pp)[i] = (1.0 + num.perm_s1_reached[i]) / (1.0 + num.nperm);
      REAL(t_fwer)[i] = (1.0 + num.perm_max_reached[i]) / (1.0 + num.nperm);
    }
  }
  const char* t_names[] = {"code",     "haplotype",  "tr",        "ntr",        "s1",
                           "pooled",   "tr_father",  "ntr_father", "tr_mother", "ntr_mother",
                           "p_perm",   "p_fwer"};
  // Braced initialisers run from left to right, so each new column is protected before the next is
  // allocated. The order must follow t_names; index 0 of by_parent is the father and 1 the mother.
  const SEXP t_vals[] = {t_code,
                         t_hap,
                         keep(real_vector(num.T, rows)),
                         keep(real_vector(num.N, rows)),
                         keep(real_vector(num.S, rows)),
                         t_pooled,
                         keep(real_vector(num.by_parent.T[0], rows)),
                         keep(real_vector(num.by_parent.N[0], rows)),
                         keep(real_vector(num.by_parent.T[1], rows)),
                         keep(real_vector(num.by_parent.N[1], rows)),
                         t_pp,
                         t_fwer};
  SEXP transmissions = named_list(12, t_names, t_vals);

  keep.release();
  return transmissions;
}

// The identifiers of the families without a parental state.
SEXP contradictions_vector(const TrioOutput& o) {
  Protected keep;
  const R_xlen_t nc = static_cast<R_xlen_t>(o.contradictions.size());
  SEXP contradictions = keep(Rf_allocVector(STRSXP, nc));
  // These identifiers were copied by copy_id into at most kIdRoom - 1 characters, whereas the
  // families and phase parts take theirs from famid in full.
  for (R_xlen_t i = 0; i < nc; ++i)
    SET_STRING_ELT(contradictions, i, Rf_mkChar(o.contradictions[static_cast<size_t>(i)].c_str()));

  keep.release();
  return contradictions;
}

// The families left out at the state limit: their index (from 1) and first row.
SEXP left_out_list(const TrioOutput& o) {
  Protected keep;
  const R_xlen_t nl = static_cast<R_xlen_t>(o.left_out.size());
  SEXP l_family = keep(Rf_allocVector(INTSXP, nl));
  SEXP l_row = keep(Rf_allocVector(INTSXP, nl));
  SEXP l_limit = keep(Rf_allocVector(REALSXP, nl));
  for (R_xlen_t i = 0; i < nl; ++i) {
    // Family and row are counted from 0 in the engine and from 1 in R, so the first family, at row
    // 0, is reported as 1 and 1.
    INTEGER(l_family)[i] = o.left_out[static_cast<size_t>(i)].family + 1;
    INTEGER(l_row)[i] = o.left_out[static_cast<size_t>(i)].row + 1;
    // Stored as a double because an R integer has only 32 bits. The value also tells which limit
    // applied: the family's own or that of the whole call.
    REAL(l_limit)[i] = static_cast<double>(o.left_out[static_cast<size_t>(i)].limit);
  }
  const char* l_names[] = {"family", "row", "limit"};
  const SEXP l_vals[] = {l_family, l_row, l_limit};
  SEXP left_out = named_list(3, l_names, l_vals);

  keep.release();
  return left_out;
}

// Every member's most probable configuration.
SEXP families_list(const TrioNumbers& num, SEXP famid, SEXP pid, const GenotypeRows& genotypes) {
  const int snp_ct = genotypes.snp_ct;
  Protected keep;
  char buf[40];
  // The engine fills members only when its configuration asks for them; otherwise nm is 0 and the
  // part keeps its eleven columns with no rows.
  const R_xlen_t nm = static_cast<R_xlen_t>(num.members.size());
  SEXP f_fid = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_iid = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_role = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_geno = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_h1 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_h2 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_a1 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_a2 = keep(Rf_allocVector(STRSXP, nm));
  SEXP f_P = keep(Rf_allocVector(REALSXP, nm));
  SEXP f_D = keep(Rf_allocVector(REALSXP, nm));
  SEXP f_product = keep(Rf_allocVector(REALSXP, nm));
  SEXP role_chr[3];
  for (int r = 0; r < 3; ++r) role_chr[r] = keep(Rf_mkChar(kRoleName[r]));
  SEXP empty = keep(Rf_mkChar(""));
  // Each haplotype's allele string made once: members share few haplotypes.
  SEXP cache = snp_ct <= 16 ? keep(Rf_allocVector(STRSXP, R_xlen_t{1} << snp_ct)) : R_NilValue;
  // NA_STRING marks a slot whose string is not made yet. The cache has one slot per possible code,
  // 8 for 3 SNPs and 65536 for 16; beyond that it is R_NilValue and strings are made on each call.
  if (cache != R_NilValue)
    for (R_xlen_t c = 0; c < XLENGTH(cache); ++c) SET_STRING_ELT(cache, c, NA_STRING);
  auto allele_string = [&](unsigned code) {
    // This string is held by nothing yet, so the caller must store it before the next allocation,
    // as the loop below does.
    if (cache == R_NilValue) return Rf_mkChar(alleles_of(code, snp_ct, buf));
    SEXP c = STRING_ELT(cache, code);
    if (c == NA_STRING) {
      c = Rf_mkChar(alleles_of(code, snp_ct, buf));
      SET_STRING_ELT(cache, code, c);
    }
    return c;
  };
  for (R_xlen_t i = 0; i < nm; ++i) {
    const MemberConfiguration& m = num.members[static_cast<size_t>(i)];
    SET_STRING_ELT(f_fid, i, STRING_ELT(famid, m.row));
    SET_STRING_ELT(f_iid, i, STRING_ELT(pid, m.row));
    SET_STRING_ELT(f_role, i, role_chr[m.role]);
    // Calls 0, 1, 3 become "013". The text is not terminated, hence the explicit length in
    // Rf_mkCharLen, and it must be copied before allele_string reuses buf.
    for (int s = 0; s < snp_ct; ++s) buf[s] = static_cast<char>('0' + genotypes.at(m.row, s));
    SET_STRING_ELT(f_geno, i, Rf_mkCharLen(buf, snp_ct));
    SET_STRING_ELT(f_h1, i, allele_string(m.hap1));
    SET_STRING_ELT(f_h2, i, allele_string(m.hap2));
    // Only a child with more than one possible transmission has an alternative; parents and the
    // other children get empty strings in both columns.
    SET_STRING_ELT(f_a1, i, m.has_alt ? allele_string(m.alt1) : empty);
    SET_STRING_ELT(f_a2, i, m.has_alt ? allele_string(m.alt2) : empty);
    // P, D and product describe the family's chosen configuration, so all its members carry the
    // same three values.
    REAL(f_P)[i] = m.P;
    REAL(f_D)[i] = m.D;
    REAL(f_product)[i] = m.product;
  }
  const char* f_names[] = {"fid",        "iid",        "role",           "genotype",
                           "haplotype1", "haplotype2", "haplotype1_alt", "haplotype2_alt",
                           "P",          "D",          "frequency_product"};
  const SEXP f_vals[] = {f_fid, f_iid, f_role, f_geno, f_h1, f_h2, f_a1, f_a2, f_P, f_D,
                         f_product};
  SEXP families = named_list(11, f_names, f_vals);

  keep.release();
  return families;
}

// The members' pair probabilities over the selected haplotypes (h_hap:
// their allele strings; "other" for the rest).
SEXP phase_list(const TrioNumbers& num, SEXP famid, SEXP pid, SEXP h_hap) {
  Protected keep;
  const int n = static_cast<int>(num.sel_codes.size());
  SEXP role_chr[3];
  for (int r = 0; r < 3; ++r) role_chr[r] = keep(Rf_mkChar(kRoleName[r]));
  const R_xlen_t np = static_cast<R_xlen_t>(num.phase.size());
  SEXP p_fid = keep(Rf_allocVector(STRSXP, np));
  SEXP p_iid = keep(Rf_allocVector(STRSXP, np));
  SEXP p_role = keep(Rf_allocVector(STRSXP, np));
  SEXP p_h1 = keep(Rf_allocVector(STRSXP, np));
  SEXP p_h2 = keep(Rf_allocVector(STRSXP, np));
  SEXP p_pr = keep(Rf_allocVector(REALSXP, np));
  SEXP other = keep(Rf_mkChar("other"));
  for (R_xlen_t i = 0; i < np; ++i) {
    const PhaseCell& c = num.phase[static_cast<size_t>(i)];
    SET_STRING_ELT(p_fid, i, STRING_ELT(famid, c.row));
    SET_STRING_ELT(p_iid, i, STRING_ELT(pid, c.row));
    SET_STRING_ELT(p_role, i, role_chr[c.role]);
    // Index n stands for the haplotypes not selected and lies past the end of h_hap, so it is
    // tested first. With n = 2 the possible cells are (0,0), (0,1), (1,1) and (2,2), the last
    // reading "other" twice.
    SET_STRING_ELT(p_h1, i, c.i == n ? other : STRING_ELT(h_hap, c.i));
    SET_STRING_ELT(p_h2, i, c.j == n ? other : STRING_ELT(h_hap, c.j));
    REAL(p_pr)[i] = c.probability;
  }
  const char* p_names[] = {"fid", "iid", "role", "haplotype1", "haplotype2", "probability"};
  const SEXP p_vals[] = {p_fid, p_iid, p_role, p_h1, p_h2, p_pr};
  SEXP phase = named_list(6, p_names, p_vals);
  keep.release();
  return phase;
}

}  // namespace

// The result list; every value is protected while the next is made.
SEXP build_result(const TrioOutput& o, SEXP famid, SEXP pid, const GenotypeRows& genotypes,
                  bool want_phase) {
  const int snp_ct = genotypes.snp_ct;
  const TrioNumbers& num = o.numbers;
  char buf[40];
  Protected keep;
  SEXP haplotypes = keep(haplotypes_list(num, snp_ct));
  // Element 1 is the "haplotype" column of haplotypes_list. It stays alive through the protected
  // haplotypes list, so that position must not change.
  SEXP h_hap = VECTOR_ELT(haplotypes, 1);
  SEXP transmissions = keep(transmissions_list(num, h_hap));
  SEXP contradictions = keep(contradictions_vector(o));
  SEXP left_out = keep(left_out_list(o));
  SEXP state_limit = keep(Rf_ScalarReal(static_cast<double>(kMaxFamilyStates)));
  SEXP families = keep(families_list(num, famid, pid, genotypes));
  SEXP perm_statistic = R_NilValue;
  if (!num.perm_s.empty()) perm_statistic = keep(real_vector(num.perm_s, num.perm_s.size()));
  // The same add-one estimate as in the transmissions, here for the overall statistic; NA when
  // nothing was permuted.
  SEXP p_perm = keep(Rf_ScalarReal(num.nperm > 0 ? (1.0 + num.perm_s_reached) / (1.0 + num.nperm)
                                                 : NA_REAL));

  SEXP phase = want_phase ? keep(phase_list(num, famid, pid, h_hap)) : R_NilValue;

  // transmissions() sets best_code to -1 when there is no best haplotype; R then sees an empty
  // string in best and NA in best_code.
  const bool have_best = num.best_code >= 0;
  const char* names[] = {"loglik",         "iterations", "converged", "haplotypes",
                         "transmissions",  "statistic",  "best",      "best_code",
                         "contradictions", "families",   "nperm",     "p_perm",
                         "perm_statistic", "phase",      "left_out",  "state_limit"};
  // Must follow the order of names. A part that was not asked for is R_NilValue but still fills
  // its place, so the list has 16 elements either way.
  const SEXP vals[] = {keep(Rf_ScalarReal(num.loglik)),
                       keep(Rf_ScalarInteger(num.iterations)),
                       keep(Rf_ScalarLogical(num.converged ? TRUE : FALSE)),
                       haplotypes,
                       transmissions,
                       keep(Rf_ScalarReal(num.s)),
                       keep(Rf_mkString(have_best ? alleles_of(static_cast<unsigned>(num.best_code),
                                                               snp_ct, buf)
                                                  : "")),
                       keep(Rf_ScalarInteger(have_best ? num.best_code : NA_INTEGER)),
                       contradictions,
                       families,
                       keep(Rf_ScalarInteger(num.nperm)),
                       p_perm,
                       perm_statistic,
                       phase,
                       left_out,
                       state_limit};
  SEXP result = named_list(16, names, vals);
  keep.release();
  return result;
}

}  // namespace korvessa::trio
