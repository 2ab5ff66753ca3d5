// The .C entry haptdpnZR and the exported routines of its engine.
//
// haptdpnZR(famid, pid, gtype, status, nrow, threshold, likelihood,
//           haplotypes, families, transmissions, result)
//   famid, pid  character, nrow elements: family and person identifiers (at
//               most 9 characters); the rows of a family are adjacent:
//               father, mother, then the children (at most 10).
//   gtype       character, nrow elements: genotype strings, '0' missing,
//               '1'/'2' homozygous, '3' heterozygous; every element is cut in
//               place to the length L of the first (L <= 31).
//   status      integer, nrow: a child's 1 or 2 sets the counting direction.
//   nrow        integer, 1: number of rows (at least 1).
//   threshold   double, 1: a haplotype is listed and tested when its final
//               frequency reaches it.
//   likelihood  character, 1 element:   "Likelihood = ..."
//   haplotypes  character, one element per listed haplotype
//   families    character, 2 + children elements per usable family
//   transmissions character, listed haplotypes + 1 elements
//   result      character, 1 element:   statistic, best haplotype, nhap
// Every element written must have room for its line (its current length is
// its room); the element counts must cover the lines (R's .C passes no
// lengths, so they cannot be checked).  A line that does not fit stops the
// call with an R error before anything is written.  Families without a
// parental state are printed as "Contradiction in family %s\n" and left out.
// The call draws three numbers from R's uniform generator.
#include <R.h>
#include <R_ext/Random.h>
#include <Rinternals.h>

#include <cstdlib>

#include "legacy/genotype_text.h"
#include "legacy/trio_exports.h"
#include "legacy/shim.h"
#include "trio/trio.h"
#include "util/rglue.h"

namespace korvessa::trio {
namespace {
bool write_outputs(const TrioOutput& out, char** likelihood, char** haplotypes, char** families,
                   char** transmissions, char** result, ErrorText& err) {
  const char* E = "haptdpnZR";
  if (!check_room_one(likelihood, 0, out.likelihood, E, "likelihood", err) ||
      !check_room(haplotypes, out.haplotypes, E, "haplotypes", err) ||
      !check_room(families, out.families, E, "families", err) ||
      !check_room(transmissions, out.transmissions, E, "transmissions", err) ||
      !check_room_one(result, 0, out.result, E, "result", err))
    return false;
  copy_lines(likelihood, {out.likelihood});
  copy_lines(haplotypes, out.haplotypes);
  copy_lines(families, out.families);
  copy_lines(transmissions, out.transmissions);
  copy_lines(result, {out.result});
  return true;
}
}  // namespace
}  // namespace korvessa::trio

extern "C" {

KORVESSA_EXPORT void haptdpnZR(char** famid, char** pid, char** gtype, int* status, int* nrow,
                               double* threshold, char** likelihood, char** haplotypes,
                               char** families, char** transmissions, char** result) {
  using namespace korvessa::trio;
  korvessa::ErrorText err;
  err.clear();
  korvessa::guarded("haptdpnZR", err, [&] {
    const korvessa::legacy::TextGenotypes text(gtype, *nrow);
    std::string msg;
    if (!validate(kEngineZR, text.input(famid, pid, status, *nrow, *threshold), msg))
      err.set("%s", msg.c_str());
  });
  if (err.is_set) korvessa_raise(err);
  // InitRNG: three draws; nothing on this road draws from rng.  R may raise
  // an error here (a damaged .Random.seed), so no C++ object is alive yet.
  RNGState rng;
  GetRNGstate();
  korvessa::seed_rng(&rng);
  PutRNGstate();
  {
    TrioOutput out;
    bool ok = korvessa::guarded("haptdpnZR", err, [&] {
      const korvessa::legacy::TextGenotypes text(gtype, *nrow);
      TrioRun run(kEngineZR, text.input(famid, pid, status, *nrow, *threshold));
      run.run(out);
      korvessa::legacy::publish_scalars(run);
    });
    for (const std::string& fid : out.contradictions)
      Rprintf("Contradiction in family %s\n", fid.c_str());
    if (ok) write_outputs(out, likelihood, haplotypes, families, transmissions, result, err);
  }
  if (err.is_set) korvessa_raise(err);
}

// ---- routines of the engine, on the shared working state ---------------------------

KORVESSA_EXPORT void rechap_haptdpnZR(int k, int depth, int L) {
  korvessa::legacy::trio_call("rechap_haptdpnZR", [&](korvessa::trio::TrioState& s) {
    s.rechap(s.rechap_zr, k, depth, L);
  });
}

KORVESSA_EXPORT void states(int f, famrec* families, char** gtype) {
  korvessa::legacy::trio_call("states", [&](korvessa::trio::TrioState& s) {
    korvessa::legacy::with_text_genotypes(
        s, gtype, korvessa::legacy::TextGenotypes::child_rows(families, f, f + 1),
        [&] { s.append_states(f, families); });
  });
}

KORVESSA_EXPORT state_rec* new_state_rec(unsigned a, unsigned b, unsigned c, unsigned d,
                                         state_rec* next) {
  state_rec* r = static_cast<state_rec*>(std::calloc(1, sizeof(state_rec)));
  if (!r) return nullptr;
  r->hap[0] = a, r->hap[1] = b, r->hap[2] = c, r->hap[3] = d;
  r->next = next;
  return r;
}

KORVESSA_EXPORT state_rec* delete_state_rec(state_rec* list) {
  while (list) {
    state_rec* next = list->next;
    std::free(list);
    list = next;
  }
  return nullptr;
}

KORVESSA_EXPORT void hapcount(int f) {
  korvessa::legacy::trio_call("hapcount", [&](korvessa::trio::TrioState& s) {
    s.hapcount(f, korvessa::trio::kEngineZR.hap_capacity, "Error in hapcount: ");
  });
}

KORVESSA_EXPORT void recprob_haptdpnZR(int f) {
  korvessa::legacy::trio_call("recprob_haptdpnZR",
                              [&](korvessa::trio::TrioState& s) { s.recprob(f); });
}

KORVESSA_EXPORT double likea_haptdpnZR(void) {
  double L = 0;
  korvessa::legacy::trio_call("likea_haptdpnZR",
                              [&](korvessa::trio::TrioState& s) { L = s.likea(); });
  return L;
}

KORVESSA_EXPORT void selprob_haptdpnZR(int f) {
  korvessa::legacy::trio_call("selprob_haptdpnZR",
                              [&](korvessa::trio::TrioState& s) { s.selprob(f); });
}

KORVESSA_EXPORT double log_L(int* counts, double* p) {
  double L = 0;
  korvessa::legacy::trio_call("log_L",
                              [&](korvessa::trio::TrioState& s) { L = s.log_l(counts, p); });
  return L;
}

KORVESSA_EXPORT void trchild(int f, int j, int k, char** gtype) {
  korvessa::legacy::trio_call("trchild",
                              [&](korvessa::trio::TrioState& s) {
    korvessa::legacy::with_text_genotypes(
        s, gtype, korvessa::legacy::TextGenotypes::child_rows(s.fam, f, f + 1),
        [&] { s.trchild(f, j, k); });
  });
}

KORVESSA_EXPORT double tdtstat(int nfam, int n, int* hc_tab, int* sel, int* best, int len_arg,
                               char** gtype, char** lines) {
  double s = 0;
  korvessa::legacy::trio_call("tdtstat", [&](korvessa::trio::TrioState& st) {
    korvessa::legacy::with_text_genotypes(
        st, gtype, korvessa::legacy::TextGenotypes::child_rows(st.fam, 0, nfam), [&] {
          s = st.tdtmax_zr(nullptr, nfam, n, hc_tab, sel, best, len_arg, 0, lines, "tdtstat");
        });
  });
  return s;
}

KORVESSA_EXPORT void printChild(int f, int j, int k, char** gtype, int print, char* dst) {
  korvessa::legacy::trio_call("printChild", [&](korvessa::trio::TrioState& s) {
    korvessa::legacy::with_text_genotypes(
        s, gtype, korvessa::legacy::TextGenotypes::child_rows(s.fam, f, f + 1),
        [&] { s.print_child(f, j, k, print, dst); });
  });
}

KORVESSA_EXPORT void printHaplotype_haptdpnZR(int code, int len_arg, char* dst) {
  korvessa::trio::print_haplotype(code, len_arg, dst);
}

KORVESSA_EXPORT void sortByProb_haptdpnZR(double* p, int* idx, int n) {
  korvessa::trio::sort_by_prob(p, idx, n);
}

KORVESSA_EXPORT void pspace_haptdpnZR(char* buf, int n) { korvessa::trio::pspace(buf, n); }
}
