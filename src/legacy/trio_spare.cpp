// Exported spare routines of the haptdpnZR engine: the permutation form of
// the transmission statistic, the per-family pair-probability lines and the
// small helpers.  Nothing in the library calls them; they work on the shared
// state as the entry leaves it after its state probabilities.
#include "legacy/trio_exports.h"
#include "legacy/genotype_text.h"
#include "legacy/shim.h"
#include "trio/trio.h"

extern "C" {

// Gives C names to the engine's spare statistics and helpers. Those that need the whole working
// state go through trio_call, which loads the exported variables into the static instance and
// stores them back afterwards; where genotypes are read, with_text_genotypes wraps the member call
// with the child rows of the families concerned. prom and pairprob skip that round trip and read
// the exported pep directly, and the small helpers get nothing but their arguments.
KORVESSA_EXPORT double tdtmax_haptdpnZR(RNGState* rng, int nfam, int n, int* hc_tab, int* sel,
                                        int* best, int len_arg, char** gtype, int permute,
                                        char** lines) {
  double s = 0;
  korvessa::legacy::trio_call("tdtmax_haptdpnZR", [&](korvessa::trio::TrioState& st) {
    korvessa::legacy::with_text_genotypes(
        st, gtype, korvessa::legacy::TextGenotypes::child_rows(st.fam, 0, nfam), [&] {
          // tdtstat runs this same member with a null rng and permute 0.
          s = st.tdtmax_zr(rng, nfam, n, hc_tab, sel, best, len_arg, permute, lines,
                           "tdtmax_haptdpnZR");
        });
  });
  return s;
}

KORVESSA_EXPORT void tdtpchi(int f, int* hc_tab, int* sel, int n, double** table, char** gtype,
                             char** lines) {
  korvessa::legacy::trio_call("tdtpchi", [&](korvessa::trio::TrioState& s) {
    // The row range is half open: f = 2 passes 2 and 3, which covers family 2 alone.
    korvessa::legacy::with_text_genotypes(
        s, gtype, korvessa::legacy::TextGenotypes::child_rows(s.fam, f, f + 1),
        [&] { s.tdtpchi(f, hc_tab, sel, n, table, lines); });
  });
}

KORVESSA_EXPORT void prom(unsigned x, unsigned y, int f, int k, int* hc_tab, int* sel, int n, int m,
                          double** table) {
  // Splits the probability of state k evenly over m: 0.6 with m = 4 gives each pair 0.15. pep must
  // be set by the caller, as a finished .C call leaves it null.
  korvessa::trio::pair_weight(x, y, pep[f][k] / m, hc_tab, sel, n, table);
}

KORVESSA_EXPORT void pairprob(unsigned x, unsigned y, int f, int k, int* hc_tab, int* sel, int n,
                              double** table) {
  korvessa::trio::pair_weight(x, y, pep[f][k], hc_tab, sel, n, table);
}

KORVESSA_EXPORT void swap_i_haptdpnZR(int* a, int* b) { korvessa::trio::swap_values(a, b); }
KORVESSA_EXPORT void swap_ui_haptdpnZR(unsigned* a, unsigned* b) {
  korvessa::trio::swap_values(a, b);
}
KORVESSA_EXPORT void swap_d_haptdpnZR(double* a, double* b) { korvessa::trio::swap_values(a, b); }
KORVESSA_EXPORT int repeating(int* v, int a) { return korvessa::trio::repeating(v, a); }
KORVESSA_EXPORT int comp(char* s, char* t) { return korvessa::trio::comp(s, t); }
KORVESSA_EXPORT int* initPosition(int* v, int c) { return korvessa::trio::init_position(v, c); }
KORVESSA_EXPORT int drawHaplo(double* p, double u) { return korvessa::trio::draw_haplo(p, u); }

KORVESSA_EXPORT int fill_haptdpnZR(int code) {
  int h = 0;
  korvessa::legacy::trio_call("fill_haptdpnZR", [&](korvessa::trio::TrioState& s) {
    // Takes the same capacity as hapcount, so both hold the haplotype list to one limit.
    h = s.find_or_append(code, korvessa::trio::kEngineZR.hap_capacity, "Error in fill_haptdpnZR: ");
  });
  return h;
}
}
