// Transmissions of children under parental states, the transmission tally
// and its statistics, the child report text and the spare routines, shared
// by both trio engines.
//
// Design: for one child and one state the (at most four) transmissions that
// agree with the child are found with mask tests (util/haplo.h).  A child
// without '0' agrees with at most a transmission and its complement, so the
// two stored alternatives describe it fully; a child with '0' may agree with
// up to four unrelated transmissions, and every one of them is credited
// with an equal share of the state's weight.  The tally finds a code's row
// among the selected haplotypes through a hash of the selected codes
// (falling back to the row-by-row scan when codes repeat), so it costs
// children x states, independent of the number of selected haplotypes.
#include <cstring>
#include <unordered_map>

#include "trio/trio.h"
#include "util/rglue.h"

namespace korvessa::trio {

// ---- one child, one state ----------------------------------------------------

void TrioState::transmissions_of(int f, int j, int k, const ChildGenotype& child, ChildTransmissions& out) {
  // The state row holds positions in hc, not codes: entries 0 and 1 are the father's haplotypes,
  // entries 2 and 3 the mother's.
  const unsigned* row = fstate[f][k];
  const unsigned A0 = static_cast<unsigned>(hc[row[0]]), A1 = static_cast<unsigned>(hc[row[1]]);
  const unsigned A2 = static_cast<unsigned>(hc[row[2]]), A3 = static_cast<unsigned>(hc[row[3]]);
  fdatrec& fd = fdat[f];
  out.fhet = fd.fhet = A0 != A1;
  out.mhet = fd.mhet = A2 != A3;
  const unsigned F[2] = {A0, A1}, M[2] = {A2, A3};
  // A homozygous parent gets one choice only. Trying both of its equal haplotypes would list the
  // same transmission twice and inflate agree_ct, and with it the divisor.
  const int nF = out.fhet ? 2 : 1, nM = out.mhet ? 2 : 1;
  out.agree_ct = 0;
  for (int a = 0; a < nF; ++a)
    for (int b = 0; b < nM; ++b)
      if (child_agrees(child, F[a], M[b]))
        out.agree[out.agree_ct++] = Transmission{F[a], F[1 - a], M[b], M[1 - b]};
  const int ct = out.agree_ct;
  // When both parents carry the same two codes, say 5 and 9, passing 5 with 9 or 9 with 5 adds the
  // same amounts to the combined T and N, so a fully called child is credited once with the full
  // weight. For a child with missing calls the rule changes only the stored alternatives and
  // ntrans, not the credit.
  out.single = ct == 1 || (ct == 2 && ((A0 == A2 && A1 == A3) || (A0 == A3 && A1 == A2)));

  // The stored alternatives: the first agreeing transmission, then (unless
  // the single rule applies) its complement, or for a child with '0' the
  // second agreeing transmission, which need not be the complement.
  out.alt_ct = 0;
  if (ct >= 1) {
    out.alt[0] = out.agree[0];
    out.alt_ct = 1;
    if (!out.single) {
      const Transmission& t = out.agree[0];
      // Reaching this line without the single rule means ct is at least 2, so agree[1] has been
      // filled.
      out.alt[1] = child.has_missing ? out.agree[1] : Transmission{t.uf, t.tf, t.um, t.tm};
      out.alt_ct = 2;
    }
    // The record has one slot per child, not per state, so each call overwrites what the previous
    // state left. If nothing agrees, trans keeps its old values and only ntrans, set to 0 below,
    // shows it.
    transrec& tr = fd.trans[j];
    for (int t = 0; t < out.alt_ct; ++t) {
      tr.tf[t] = out.alt[t].tf;
      tr.uf[t] = out.alt[t].uf;
      tr.tm[t] = out.alt[t].tm;
      tr.um[t] = out.alt[t].um;
    }
  }
  // For a child with missing calls this can be 3 or 4 although at most two alternatives were
  // stored above, so it must not be used as a bound for reading trans.
  fd.ntrans[j] = out.single ? 1 : ct;

  // What the tally credits.
  if (ct == 0) {
    out.used_ct = 0;
    out.divisor = 1;
  } else if (child.has_missing) {
    out.used_ct = ct;
    for (int t = 0; t < ct; ++t) out.used[t] = out.agree[t];
    out.divisor = ct;
  } else {
    out.used_ct = out.alt_ct;
    for (int t = 0; t < out.alt_ct; ++t) out.used[t] = out.alt[t];
    // A fully called child has one or two alternatives, and the divisor matches: a state with pep
    // 0.6 and two alternatives credits 0.3 to each.
    out.divisor = fd.ntrans[j];
  }
}

// Run for its effect on fdat[f] alone; the local result is dropped.
void TrioState::trchild(int f, int j, int k) {
  ChildGenotype child = child_for(fam[f].child[j]);
  ChildTransmissions t;
  transmissions_of(f, j, k, child, t);
}

// nfstate[f] is both the count and the next free row, so it must be 0 before a fresh listing, and
// fstate[f] needs room for every appended state because nothing is checked here. The rows receive
// haplotype codes, which have to be turned into positions in hc before transmissions_of can read
// them.
void TrioState::append_states(int f, famrec* families) {
  list_states(families[f], [&](unsigned a, unsigned b, unsigned c, unsigned d) {
    unsigned* row = fstate[f][nfstate[f]++];
    row[0] = a, row[1] = b, row[2] = c, row[3] = d;
  });
}

// ---- the tally -------------------------------------------------------------------

namespace {
// Counts the pair (x transmitted, y kept) with weight w for a child of
// status `status`; row n is the other row.  Tp, Np (may be null) receive
// the same additions for one parent.
void tally_pair(const SelectedRows& rows, int n, unsigned x, unsigned y, double w, int status,
                double* T, double* N, double* Tp, double* Np) {
  // A child of any other status adds nothing to either table.
  if (status != 1 && status != 2) return;
  // Status 2 exchanges the two tables. With x in row 3, y unselected and w 0.5, status 1 adds 0.5
  // to T[3] and N[n], while status 2 adds 0.5 to N[3] and T[n].
  double* to_t = status == 1 ? T : N;  // where a transmitted selected haplotype counts
  double* to_n = status == 1 ? N : T;
  double* to_tp = status == 1 ? Tp : Np;
  double* to_np = status == 1 ? Np : Tp;
  // Only Tp is tested, so Tp and Np must be given together or both be null.
  const bool split = Tp != nullptr;
  bool xsel = rows.each(static_cast<int>(x), [&](int i) {
    to_t[i] += w;
    if (split) to_tp[i] += w;
  });
  bool ysel = rows.each(static_cast<int>(y), [&](int i) {
    to_n[i] += w;
    if (split) to_np[i] += w;
  });
  // The other row takes the unselected partner of a selected haplotype. A pair with neither
  // haplotype selected is not counted at all, so each counted pair adds equally to T and N as long
  // as no selected code repeats.
  if (ysel && !xsel) {
    to_t[n] += w;
    if (split) to_tp[n] += w;
  }
  if (xsel && !ysel) {
    to_n[n] += w;
    if (split) to_np[n] += w;
  }
}
}  // namespace

void TrioState::tally_child(const SelectedRows& rows, int n, int f, int j, int status,
                 const ChildGenotype& child, double* T, double* N, ParentTallies* by_parent) {
  double* Tp[2] = {nullptr, nullptr};
  double* Np[2] = {nullptr, nullptr};
  if (by_parent)
    for (int q = 0; q < 2; ++q) Tp[q] = by_parent->T[q].data(), Np[q] = by_parent->N[q].data();
  ChildTransmissions t;
  // Cost: states x credited transmissions, O(1) per tallied pair.
  for (int k = 0; k < nfstate[f]; ++k) {
    transmissions_of(f, j, k, child, t);
    if (t.used_ct == 0) continue;
    const double w = pep[f][k] / t.divisor;
    for (int u = 0; u < t.used_ct; ++u) {
      // Only heterozygous parents are informative: a homozygous one transmits and keeps the same
      // code. This also leaves out haploid fathers, whose single haplotype is stored twice.
      if (t.fhet) tally_pair(rows, n, t.used[u].tf, t.used[u].uf, w, status, T, N, Tp[0], Np[0]);
      if (t.mhet) tally_pair(rows, n, t.used[u].tm, t.used[u].um, w, status, T, N, Tp[1], Np[1]);
    }
  }
}

// Each row gets (T - N) squared over T + N: T = 6 and N = 2 give 16 / 8 = 2. The other row is
// neither computed nor summed.
double row_statistics(int n, const double* T, const double* N, double* S) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const double sum = T[i] + N[i];
    S[i] = 0.0;
    // An empty row stays 0; dividing 0 by 0 would give a NaN that spreads into the sum.
    if (sum != 0) {
      const double d = T[i] - N[i];
      S[i] = d * d / sum;
    }
    s += S[i];
  }
  return s;
}

double TrioState::tally(int nfam, int n, const int* hc_tab, const int* sel, int snp_ct,
             const TallyOptions& opt, std::vector<double>& T, std::vector<double>& N,
             std::vector<double>& S) {
  if (n < 0) n = 0;
  // One row more than selected, so that row n, the other row, exists even when n is 0.
  const size_t rows_ct = static_cast<size_t>(n) + 1;
  T.assign(rows_ct, 0.0);
  N.assign(rows_ct, 0.0);
  S.assign(rows_ct, 0.0);
  if (opt.by_parent)
    for (int q = 0; q < 2; ++q) {
      opt.by_parent->T[q].assign(rows_ct, 0.0);
      opt.by_parent->N[q].assign(rows_ct, 0.0);
    }
  SelectedRows rows(n, hc_tab, sel);
  for (int f = 0; f < nfam; ++f) {
    if (opt.test_xsk && !xsk[f]) continue;
    const famrec& fr = fam[f];
    // last is one more than the number of children, so 1 or less means there are none.
    if (fr.last <= 1) continue;
    const int child_ct = fr.last - 1;
    for (int j = 0; j < child_ct; ++j) {
      bool swapped = opt.swap == StatusSwap::kAll;
      if (opt.swap == StatusSwap::kRandom) {
        // The draw comes before the test for states, so a family without states still uses one
        // number per child and the random sequence seen by later families does not shift. itn and
        // itp are not reset here and keep counting across calls.
        if (chance(opt.rng) < 0.5) {
          ++itn;
          swapped = true;
        } else {
          ++itp;
        }
      }
      if (nfstate[f] == 0) continue;
      // Entries 0 and 1 of status belong to the parents, so child j is found at j + 2.
      int status = fdat[f].status[j + 2];
      if (swapped && (status == 1 || status == 2)) status = 3 - status;
      const ChildGenotype child = child_for(fr.child[j]);
      tally_child(rows, n, f, j, status, child, T.data(), N.data(), opt.by_parent);
    }
  }
  return row_statistics(n, T.data(), N.data(), S.data());
}

// Ties go to the later row: S of 2, 3, 3 picks the third. What is stored is sel[i], a position in
// the haplotype table, not a row or a code; with no rows, best is left as it was.
bool best_haplotype(int n, const int* sel, const std::vector<double>& S, int* best) {
  double top = 0.0;
  bool set = false;
  for (int i = 0; i < n; ++i)
    if (S[i] >= top) {
      top = S[i];
      *best = sel[i];
      set = true;
    }
  return set;
}

namespace {
void append_table_numbers(std::string& line, double t, double nt, double s1, double s) {
  appendf(line, " >> tr:%8.4f  ntr:%8.4f  s1: %8.4f  s: %8.4f%s", t, nt, s1, s, "");
}
}  // namespace

std::vector<std::string> table_lines(int n, const int* hc_tab, const int* sel, int snp_ct,
                                     const std::vector<double>& T, const std::vector<double>& N,
                                     const std::vector<double>& S, double s) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    const int code = hc_tab[sel[i]];
    std::string line = strprintf("%4d %s", code, "");
    append_alleles(line, static_cast<unsigned>(code), snp_ct);
    append_table_numbers(line, T[i], N[i], S[i], s);
    lines.push_back(std::move(line));
  }
  // The 5 extra blanks stand for the "%4d " in front of the alleles, which keeps the numbers of
  // the other row in line with those above while codes have at most four digits.
  std::string other(static_cast<size_t>(snp_ct < 0 ? 0 : snp_ct) + 5, ' ');
  append_table_numbers(other, T[n], N[n], S[n], s);
  lines.push_back(std::move(other));
  return lines;
}

void TrioState::write_lines_checked(char** out, const std::vector<std::string>& lines, const char* routine) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Room is measured as the length of the string already there, so the caller must pass elements
    // pre-filled to their full width, for example with blanks. Checking all lines before copying
    // means a throw leaves both out and jjx unchanged.
    const size_t room = std::strlen(out[jjx + i]);
    if (room < lines[i].size())
      throw EngineError(
          strprintf("Error in %s: element %ld of the output lines has room for %lu "
                    "characters, the line needs %lu.",
                    routine, static_cast<long>(jjx + i) + 1, static_cast<unsigned long>(room),
                    static_cast<unsigned long>(lines[i].size())));
  }
  // jjx moves on with each line, so a later call continues after this one. A written element now
  // measures only as long as its line, so it must be refilled before reuse.
  for (const std::string& line : lines) {
    std::memcpy(out[jjx], line.c_str(), line.size() + 1);
    ++jjx;
  }
}

// ---- reports -----------------------------------------------------------------------

std::string child_text(const ChildTransmissions& t, int snp_ct) {
  std::string s;
  // Only transmitted haplotypes are shown, father's before mother's. A child that agrees with no
  // transmission gives an empty text.
  for (int a = 0; a < t.alt_ct; ++a) {
    if (a) s += " >> ";
    append_alleles(s, t.alt[a].tf, snp_ct);
    s += " <> ";
    append_alleles(s, t.alt[a].tm, snp_ct);
  }
  return s;
}

// buf needs n + 1 characters; n of 0 or less leaves an empty string.
void pspace(char* buf, int n) {
  int i = 0;
  for (; i < n; ++i) buf[i] = ' ';
  buf[i] = '\0';
}

// Appends to dst, which must already be terminated. len_arg is one more than the number of alleles
// written.
void print_haplotype(int code, int len_arg, char* dst) {
  size_t at = std::strlen(dst);
  for (int j = 0; j < len_arg - 1; ++j) dst[at++] = allele_char(static_cast<unsigned>(code), j);
  dst[at] = '\0';
}

// Insertion sort into descending order that carries idx along. The strict comparison keeps ties in
// their given order: p 0.2, 0.5, 0.2 with idx 7, 8, 9 ends with idx 8, 7, 9.
void sort_by_prob(double* p, int* idx, int n) {
  for (int i = 1; i < n; ++i) {
    const double v = p[i];
    const int id = idx[i];
    int j = i;
    for (; j > 0 && p[j - 1] < v; --j) {
      p[j] = p[j - 1];
      idx[j] = idx[j - 1];
    }
    p[j] = v;
    idx[j] = id;
  }
}

void TrioState::print_child(int f, int j, int k, int print, char* dst) {
  const int snp_ct = len - 1;
  ChildGenotype child = child_genotype(genotypes, fam[f].child[j]);
  ChildTransmissions t;
  // Done even when nothing is printed, because it also updates the child's entries in fdat.
  transmissions_of(f, j, k, child, t);
  if (print) {
    std::string text = child_text(t, snp_ct);
    std::memcpy(dst + std::strlen(dst), text.c_str(), text.size() + 1);
  }
}

// ---- spare routines --------------------------------------------------------------

double TrioState::tdtmax_zr(RNGState* rng, int nfam, int n, int* hc_tab, int* sel, int* best, int len_arg,
                 int permute, char** lines, const char* routine) {
  jjx = 0;
  std::vector<double> T, N, S;
  TallyOptions opt;
  opt.swap = permute && rng ? StatusSwap::kRandom : StatusSwap::kNone;
  opt.rng = rng;
  const double s = tally(nfam, n, hc_tab, sel, len - 1, opt, T, N, S);
  // A permuted run returns only s and leaves lines and best untouched.
  if (!(permute && rng)) {
    // tally clamps its own copy of n; table_lines needs the clamp here, as it reads entry n of
    // each vector.
    if (n < 0) n = 0;
    std::vector<std::string> out = table_lines(n, hc_tab, sel, len_arg - 1, T, N, S, s);
    write_lines_checked(lines, out, routine);
    best_haplotype(n, sel, S, best);
  }
  return s;
}

double TrioState::tdtmax_haptdpp(int nfam, int nsel, int* hc_tab, int* sel, int* bestidx, char* hapstr, int,
                      int exchange) {
  jjx = 0;
  std::vector<double> T, N, S;
  TallyOptions opt;
  opt.test_xsk = true;
  opt.swap = exchange ? StatusSwap::kAll : StatusSwap::kNone;
  const double s = nsel < 1 ? 0.0 : tally(nfam, nsel, hc_tab, sel, len - 1, opt, T, N, S);
  if (!exchange) {
    if (nsel >= 1) best_haplotype(nsel, sel, S, bestidx);
    hapstr[0] = '\0';
    // With no selected haplotypes bestidx is not set above, so it must hold a valid position on
    // entry. Loci + 1 makes print_haplotype write Loci alleles.
    print_haplotype(hc_tab[*bestidx], Loci + 1, hapstr);
  }
  return s;
}

void pair_weight(unsigned x, unsigned y, double w, const int* hc_tab, const int* sel, int n,
                 double** table) {
  bool got = false;
  for (int i = 0; i < n; ++i) {
    const unsigned v = static_cast<unsigned>(hc_tab[sel[i]]);
    unsigned partner;
    if (v == x)
      partner = y;
    else if (v == y)
      partner = x;
    else
      continue;
    // Starting at i keeps to the upper triangle and counts a pair once: with x in row 1 and y in
    // row 3, i = 1 adds to cell (1, 3), and i = 3 finds no x from row 3 on. A homozygous pair
    // meets itself on the diagonal.
    for (int j = i; j < n; ++j)
      if (static_cast<unsigned>(hc_tab[sel[j]]) == partner) {
        table[i][j] += w;
        got = true;
      }
  }
  // One unselected haplotype is enough to send the whole weight to the pooled cell.
  if (!got) table[n][n] += w;
}

namespace {
void clear_triangle(double** table, int n) {
  for (int i = 0; i <= n; ++i)
    for (int j = i; j <= n; ++j) table[i][j] = 0.0;
}
// " %4.3f " per cell of the upper triangle of the selected rows, then the
// cell (n, n); each cell is cleared once printed.
std::string triangle_line(double** table, int n) {
  std::string line;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      appendf(line, " %4.3f %s", table[i][j], "");
      table[i][j] = 0.0;
    }
  appendf(line, " %4.3f %s", table[n][n], "");
  table[n][n] = 0.0;
  return line;
}
}  // namespace

void TrioState::pair_tables(int f, const int* hc_tab, const int* sel, int n, double** table,
                 const std::function<void(int member)>& read) {
  if (n < 0) n = 0;
  clear_triangle(table, n);
  const int states_ct = nfstate[f];
  for (int parent = 0; parent < 2; ++parent) {
    for (int k = 0; k < states_ct; ++k) {
      const unsigned* row = fstate[f][k] + 2 * parent;
      pair_weight(static_cast<unsigned>(hc_tab[row[0]]), static_cast<unsigned>(hc_tab[row[1]]),
                  pep[f][k], hc_tab, sel, n, table);
    }
    // The table is not cleared between father and mother, so whatever read leaves behind would be
    // added to the mother's weights.
    read(parent);
  }
  const famrec& fr = fam[f];
  if (fr.last > 1) {
    ChildTransmissions t;
    for (int j = 0; j < fr.last - 1; ++j) {
      clear_triangle(table, n);
      const ChildGenotype child = child_for(fr.child[j]);
      for (int k = 0; k < states_ct; ++k) {
        // Overwrites the child's entries in fdat, which afterwards describe the last state walked.
        transmissions_of(f, j, k, child, t);
        // a son's one haplotype is his mother's
        for (int u = 0; u < t.used_ct; ++u)
          pair_weight(child.haploid ? t.used[u].tm : t.used[u].tf, t.used[u].tm,
                      pep[f][k] / t.divisor, hc_tab, sel, n, table);
      }
      read(2 + j);
    }
  }
}

void TrioState::tdtpchi(int f, int* hc_tab, int* sel, int n, double** table, char** lines) {
  if (n < 0) n = 0;
  std::vector<std::string> out;
  // One line per member is collected first and all are written together, so a line that is too
  // long stops the call before any output changes. Writing starts at the current jjx, which is not
  // reset here.
  pair_tables(f, hc_tab, sel, n, table,
              [&](int) { out.push_back(triangle_line(table, n)); });
  write_lines_checked(lines, out, "tdtpchi");
}

// Tells whether v[a] already occurs among the entries before it, so v must have a + 1 entries; a =
// 0 gives 0.
int repeating(const int* v, int a) {
  for (int i = 0; i < a; ++i)
    if (v[i] == v[a]) return 1;
  return 0;
}

// Returns 0 for a match. A '0' is a wildcard in t only: "12" against "10" matches, "10" against
// "12" does not. A shorter t differs at its terminator, and any extra tail of t is ignored.
int comp(const char* s, const char* t) {
  for (int i = 0; s[i] != '\0'; ++i)
    if (s[i] != t[i] && t[i] != '0') return 1;
  return 0;
}

int* init_position(int* v, int c) {
  // Fills c + 1 entries with single-bit values. The mask keeps the shift below the word width, so
  // entry 32 starts again at 1.
  for (int i = 0; i <= c; ++i) v[i] = static_cast<int>(1u << (i & 31));
  return v;
}

// Inverts the cumulative sum: with p 0.2, 0.5, 0.3 and u = 0.6, taking off 0.2 leaves 0.4, which
// is within 0.5, so the result is 1. No length is passed, so u must not exceed the sum of p.
int draw_haplo(const double* p, double u) {
  int i = 0;
  while (u > p[i]) {
    u -= p[i];
    ++i;
  }
  return i;
}

}  // namespace korvessa::trio
