// Korvessa trio, haptdpn engine: the older trio entry and its `_haptdpp`
// routines.
//
// This module owns only the entry `haptdpn` and the exported names of its
// engine.  The engine is the shared trio code of src/trio/ run with
// kEngineHaptdpp: a haplotype table of 10000 entries, person identifiers
// cut to 3 characters (family identifiers to 9), no console output, no draw
// from R's generator, and only the result line.  Each `_haptdpp` name is a
// one-line call into the same shared routine as its haptdpnZR twin; where
// the twins differ (table size, the xsk test and the exchange flag of
// tdtmax_haptdpp, the pair listing's own working values) the difference is
// an argument of the shared routine.
#ifndef KORVESSA_TRIO_HAPTDPN_H
#define KORVESSA_TRIO_HAPTDPN_H

#include "trio/records.h"

extern "C" {
void haptdpn(char** famid, char** pid, char** gtype, int* status, int* nrow, double* threshold,
             char** result);

void rechap_haptdpp(int k, int depth, int L);
void states_haptdpp(int f, famrec* families, char** gtype);
void hapcount_haptdpp(int f);
void recprob_haptdpp(int f);
double likea_haptdpp(void);
void selprob_haptdpp(int f);
double tdtmax_haptdpp(int nfam, int nsel, int* hc_tab, int* sel, int* bestidx, char* hapstr,
                      int len_arg, char** gtype, int exchange);
void pspace_haptdpp(char* buf, int n);
void swap_i_haptdpp(int* a, int* b);
void swap_ui_haptdpp(unsigned* a, unsigned* b);
void swap_d_haptdpp(double* a, double* b);
int repeating_haptdpp(int* v, int a);
int comp_haptdpp(char* s, char* t);
int* initPosition_haptdpp(int* v, int c);
int drawHaplo_haptdpp(double* p, double u);
int fill_haptdpp(int code);
double log_L_haptdpp(int* counts, double* p);
void printHaplotype_haptdpp(int code, int n, char* dst);
void sortByProb_haptdpp(double* p, int* idx, int n);
void printChild_haptdpp(int f, int j, int k, char** gtype, int print, char* dst);
}

#endif
