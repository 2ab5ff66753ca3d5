// Korvessa trio, haptdpnZR engine: the exported names, for native callers.
//
// The routines work on the shared working state (util/state.h, records.h)
// as an entry leaves it during a call; see the definitions for what each
// expects.  Output lines are written into string elements whose current
// length is their room; a routine that finds an element too short raises an
// R error.
#ifndef KORVESSA_LEGACY_TRIO_EXPORTS_H
#define KORVESSA_LEGACY_TRIO_EXPORTS_H

#include "trio/records.h"
#include "util/rng.h"

extern "C" {
typedef struct state_rec {
  unsigned hap[4];  // father 1, father 2, mother 1, mother 2
  struct state_rec* next;
} state_rec;

void haptdpnZR(char** famid, char** pid, char** gtype, int* status, int* nrow, double* threshold,
               char** likelihood, char** haplotypes, char** families, char** transmissions,
               char** result);

void rechap_haptdpnZR(int k, int depth, int L);
void states(int f, famrec* families, char** gtype);
state_rec* new_state_rec(unsigned a, unsigned b, unsigned c, unsigned d, state_rec* next);
state_rec* delete_state_rec(state_rec* list);
void hapcount(int f);
void recprob_haptdpnZR(int f);
double likea_haptdpnZR(void);
void selprob_haptdpnZR(int f);
double log_L(int* counts, double* p);
void trchild(int f, int j, int k, char** gtype);
double tdtstat(int nfam, int n, int* hc_tab, int* sel, int* best, int len_arg, char** gtype,
               char** lines);
void printChild(int f, int j, int k, char** gtype, int print, char* dst);
void printHaplotype_haptdpnZR(int code, int len_arg, char* dst);
void sortByProb_haptdpnZR(double* p, int* idx, int n);
void pspace_haptdpnZR(char* buf, int n);

// spare routines
double tdtmax_haptdpnZR(RNGState* rng, int nfam, int n, int* hc_tab, int* sel, int* best,
                        int len_arg, char** gtype, int permute, char** lines);
void tdtpchi(int f, int* hc_tab, int* sel, int n, double** table, char** gtype, char** lines);
void prom(unsigned x, unsigned y, int f, int k, int* hc_tab, int* sel, int n, int m,
          double** table);
void pairprob(unsigned x, unsigned y, int f, int k, int* hc_tab, int* sel, int n, double** table);
void swap_i_haptdpnZR(int* a, int* b);
void swap_ui_haptdpnZR(unsigned* a, unsigned* b);
void swap_d_haptdpnZR(double* a, double* b);
int repeating(int* v, int a);
int comp(char* s, char* t);
int* initPosition(int* v, int c);
int drawHaplo(double* p, double u);
int fill_haptdpnZR(int code);
}

#endif
