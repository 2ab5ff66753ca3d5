// Korvessa legacy: the .C entry of the classic estimator and the exported
// names of its engine, for native callers.  The routines work on the
// exported working state (legacy/state.h) through legacy/shim.h.
#ifndef KORVESSA_LEGACY_CLASSIC_EXPORTS_H
#define KORVESSA_LEGACY_CLASSIC_EXPORTS_H

extern "C" {
void itegeppQMZ(int* mode, double* lim, char** gtype, void* unused, int* nrow, double* likelihood,
                char** haplotypes, char** bestpairs, char** probs);

int compatible(const char* genotype, int* pair);
void rechap(int g, int depth, int L);
int fill(int code);
void addon(int g);
void sortByProb(double* values, int* ids, int n);
void selprob(int g);
void recprob(int g);
double likea(void);
void printHaplotype(int code, int len, char* dst);
void pspace(int n, char* dst);
void swap_i(int* p, int* q);
void swap_ui(unsigned* p, unsigned* q);
void swap_d(double* p, double* q);
}

#endif
