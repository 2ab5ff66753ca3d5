// The .C entry haptdpn and the exported `_haptdpp` routines.
//
// haptdpn(famid, pid, gtype, status, nrow, threshold, result)
//   famid, pid  character, nrow elements: family and person identifiers;
//               the rows of a family are adjacent: father, mother, children
//               (at most 10).  Identifiers are cut to their fields (family 9
//               characters, person 3); this engine never reads them back.
//   gtype       character, nrow: genotype strings as for haptdpnZR, cut in
//               place to the length L of the first (L <= 31).
//   status      integer, nrow: a child's 1 or 2 sets the counting direction.
//   nrow        integer, 1: number of rows (at least 1).
//   threshold   double, 1: a haplotype enters the statistic when its final
//               frequency reaches it.
//   result      character, 1 element with room for L + 40 characters:
//               the statistic, one blank and the allele string of the
//               haplotype that contributes most ("0 " when none is selected).
// Families without a parental state are left out silently.  The call prints
// nothing and draws nothing from R's generator.
#include "legacy/haptdpn.h"
#include "legacy/genotype_text.h"

#include "legacy/shim.h"
#include "trio/trio.h"
#include "util/rglue.h"

extern "C" {

KORVESSA_EXPORT void haptdpn(char** famid, char** pid, char** gtype, int* status, int* nrow,
                             double* threshold, char** result) {
  using namespace korvessa::trio;
  korvessa::ErrorText err;
  err.clear();
  korvessa::guarded("haptdpn", err, [&] {
    const korvessa::legacy::TextGenotypes text(gtype, *nrow);
    const TrioInput in = text.input(famid, pid, status, *nrow, *threshold);
    std::string msg;
    if (!validate(kEngineHaptdpp, in, msg)) {
      err.set("%s", msg.c_str());
    } else {
      TrioOutput out;
      bool ok = korvessa::guarded("haptdpn", err, [&] {
        TrioRun run(kEngineHaptdpp, in);
        run.run(out);
        korvessa::legacy::publish_scalars(run);
      });
      if (ok && korvessa::check_room_one(result, 0, out.result, "haptdpn", "result", err))
        korvessa::copy_lines(result, {out.result});
    }
  });
  if (err.is_set) korvessa_raise(err);
}

KORVESSA_EXPORT void rechap_haptdpp(int k, int depth, int L) {
  korvessa::legacy::trio_call("rechap_haptdpp", [&](korvessa::trio::TrioState& s) {
    s.rechap(s.rechap_haptdpp, k, depth, L);
  });
}

KORVESSA_EXPORT void states_haptdpp(int f, famrec* families, char** gtype) {
  korvessa::legacy::trio_call("states_haptdpp", [&](korvessa::trio::TrioState& s) {
    korvessa::legacy::with_text_genotypes(
        s, gtype, korvessa::legacy::TextGenotypes::child_rows(families, f, f + 1),
        [&] { s.append_states(f, families); });
  });
}

KORVESSA_EXPORT void hapcount_haptdpp(int f) {
  korvessa::legacy::trio_call("hapcount_haptdpp", [&](korvessa::trio::TrioState& s) {
    s.hapcount(f, korvessa::trio::kEngineHaptdpp.hap_capacity, "Error in hapcount_haptdpp: ");
  });
}

KORVESSA_EXPORT void recprob_haptdpp(int f) {
  korvessa::legacy::trio_call("recprob_haptdpp",
                              [&](korvessa::trio::TrioState& s) { s.recprob(f); });
}

KORVESSA_EXPORT double likea_haptdpp(void) {
  double L = 0;
  korvessa::legacy::trio_call("likea_haptdpp",
                              [&](korvessa::trio::TrioState& s) { L = s.likea(); });
  return L;
}

KORVESSA_EXPORT void selprob_haptdpp(int f) {
  korvessa::legacy::trio_call("selprob_haptdpp",
                              [&](korvessa::trio::TrioState& s) { s.selprob(f); });
}

KORVESSA_EXPORT double tdtmax_haptdpp(int nfam, int nsel, int* hc_tab, int* sel, int* bestidx,
                                      char* hapstr, int len_arg, char** gtype, int exchange) {
  double s = 0;
  korvessa::legacy::trio_call("tdtmax_haptdpp", [&](korvessa::trio::TrioState& st) {
    korvessa::legacy::with_text_genotypes(
        st, gtype, korvessa::legacy::TextGenotypes::child_rows(st.fam, 0, nfam), [&] {
          s = st.tdtmax_haptdpp(nfam, nsel, hc_tab, sel, bestidx, hapstr, len_arg, exchange);
        });
  });
  return s;
}

KORVESSA_EXPORT void pspace_haptdpp(char* buf, int n) { korvessa::trio::pspace(buf, n); }
KORVESSA_EXPORT void swap_i_haptdpp(int* a, int* b) { korvessa::trio::swap_values(a, b); }
KORVESSA_EXPORT void swap_ui_haptdpp(unsigned* a, unsigned* b) {
  korvessa::trio::swap_values(a, b);
}
KORVESSA_EXPORT void swap_d_haptdpp(double* a, double* b) { korvessa::trio::swap_values(a, b); }
KORVESSA_EXPORT int repeating_haptdpp(int* v, int a) { return korvessa::trio::repeating(v, a); }
KORVESSA_EXPORT int comp_haptdpp(char* s, char* t) { return korvessa::trio::comp(s, t); }
KORVESSA_EXPORT int* initPosition_haptdpp(int* v, int c) {
  return korvessa::trio::init_position(v, c);
}
KORVESSA_EXPORT int drawHaplo_haptdpp(double* p, double u) {
  return korvessa::trio::draw_haplo(p, u);
}

KORVESSA_EXPORT int fill_haptdpp(int code) {
  int h = 0;
  korvessa::legacy::trio_call("fill_haptdpp", [&](korvessa::trio::TrioState& s) {
    h = s.find_or_append(code, korvessa::trio::kEngineHaptdpp.hap_capacity, "Error in fill_haptdpp: ");
  });
  return h;
}

KORVESSA_EXPORT double log_L_haptdpp(int* counts, double* p) {
  double L = 0;
  korvessa::legacy::trio_call("log_L_haptdpp",
                              [&](korvessa::trio::TrioState& s) { L = s.log_l(counts, p); });
  return L;
}
KORVESSA_EXPORT void printHaplotype_haptdpp(int code, int n, char* dst) {
  korvessa::trio::print_haplotype(code, n, dst);
}
KORVESSA_EXPORT void sortByProb_haptdpp(double* p, int* idx, int n) {
  korvessa::trio::sort_by_prob(p, idx, n);
}
KORVESSA_EXPORT void printChild_haptdpp(int f, int j, int k, char** gtype, int print, char* dst) {
  korvessa::legacy::trio_call("printChild_haptdpp", [&](korvessa::trio::TrioState& s) {
    korvessa::legacy::with_text_genotypes(
        s, gtype, korvessa::legacy::TextGenotypes::child_rows(s.fam, f, f + 1),
        [&] { s.print_child(f, j, k, print, dst); });
  });
}
}
