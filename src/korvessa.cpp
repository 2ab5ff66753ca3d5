// Korvessa: native routines for haplotype estimation, trio transmission
// tests and SNP-set combinatorics.  The modules live in util/, unrelated/,
// fullem/, genotable/, trio/, trio_rr/, sets/, assoc/ (association
// permutations) and io/ (readers); legacy/ holds the exported working state,
// the .C entries of the classic and trio engines and their exported
// routines.
//
// The entries that R code calls are registered below with their argument
// counts, so R checks the count of every .Call and .C; dynamic lookup stays
// on, so every other exported routine is still found by its name (native
// callers and getNativeSymbolInfo()).
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "util/base.h"

extern "C" KORVESSA_EXPORT const char korvessa_version[] = "0.1.0";

extern "C" {
SEXP kv_unrelated_classic(SEXP, SEXP, SEXP);
SEXP kv_hap_em_full(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_hap_em_full_starts(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_hap_scan_full(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_scan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_assoc_perm(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_assoc_perm_sources(SEXP, SEXP, SEXP, SEXP);
SEXP kv_hap_scan_assoc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                       SEXP);
SEXP kv_counts_code(SEXP, SEXP);
SEXP kv_read_bed(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_has_htslib();
SEXP kv_vcf_header(SEXP);
SEXP kv_gz_check(SEXP);
SEXP kv_read_vcf(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_states(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_x_states(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_loglik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_null_em(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_x_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_x_fit_models(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_link_parents(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_null_em_above(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_fit_analysis(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_categories(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kv_trio_rr_design(SEXP, SEXP, SEXP);
SEXP powerset(SEXP);
SEXP powerset_file(SEXP, SEXP);
SEXP powerset_only_file(SEXP, SEXP);
void itegeppQMZ(int*, double*, char**, void*, int*, double*, char**, char**, char**);
void haptdpnZR(char**, char**, char**, int*, int*, double*, char**, char**, char**, char**,
               char**);
void haptdpn(char**, char**, char**, int*, int*, double*, char**);
void create_pattern_matrix(int*, int*, int*, int*, int*, int*, int*);
void exist_pattern(int*, int*, int*, int*, double*, int*);
void print_array(int*, int*, int*);
}

namespace {

#define KV_CALL(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n}

const R_CallMethodDef kCallEntries[] = {
    KV_CALL(kv_unrelated_classic, 3),
    KV_CALL(kv_hap_em_full, 8),
    KV_CALL(kv_hap_em_full_starts, 10),
    KV_CALL(kv_hap_scan_full, 8),
    KV_CALL(kv_trio_fit, 14),
    KV_CALL(kv_trio_scan, 12),
    KV_CALL(kv_assoc_perm, 7),
    KV_CALL(kv_assoc_perm_sources, 4),
    KV_CALL(kv_hap_scan_assoc, 13),
    KV_CALL(kv_counts_code, 2),
    KV_CALL(kv_read_bed, 5),
    KV_CALL(kv_has_htslib, 0),
    KV_CALL(kv_vcf_header, 1),
    KV_CALL(kv_gz_check, 1),
    KV_CALL(kv_read_vcf, 7),
    KV_CALL(kv_trio_rr_states, 5),
    KV_CALL(kv_trio_rr_x_states, 6),
    KV_CALL(kv_trio_rr_loglik, 11),
    KV_CALL(kv_trio_rr_null_em, 8),
    KV_CALL(kv_trio_rr_fit, 7),
    KV_CALL(kv_trio_rr_x_fit, 8),
    KV_CALL(kv_trio_rr_x_fit_models, 6),
    KV_CALL(kv_link_parents, 6),
    KV_CALL(kv_trio_rr_null_em_above, 9),
    KV_CALL(kv_trio_rr_fit_analysis, 8),
    KV_CALL(kv_trio_rr_categories, 5),
    KV_CALL(kv_trio_rr_design, 3),
    KV_CALL(powerset, 1),
    KV_CALL(powerset_file, 2),
    KV_CALL(powerset_only_file, 2),
    {nullptr, nullptr, 0}};

const R_CMethodDef kCEntries[] = {
    {"itegeppQMZ", reinterpret_cast<DL_FUNC>(&itegeppQMZ), 9, nullptr},
    {"haptdpnZR", reinterpret_cast<DL_FUNC>(&haptdpnZR), 11, nullptr},
    {"haptdpn", reinterpret_cast<DL_FUNC>(&haptdpn), 7, nullptr},
    {"create_pattern_matrix", reinterpret_cast<DL_FUNC>(&create_pattern_matrix), 7, nullptr},
    {"exist_pattern", reinterpret_cast<DL_FUNC>(&exist_pattern), 6, nullptr},
    {"print_array", reinterpret_cast<DL_FUNC>(&print_array), 3, nullptr},
    {nullptr, nullptr, 0, nullptr}};

#undef KV_CALL

}  // namespace

extern "C" KORVESSA_EXPORT void R_init_korvessa(DllInfo* dll) {
  R_registerRoutines(dll, kCEntries, kCallEntries, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
