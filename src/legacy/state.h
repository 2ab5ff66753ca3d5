// Korvessa legacy: the exported working state of the classic and trio
// engines.
//
// Process-wide variables, exported by name, for native callers of the
// engines' exported routines (which take only integers): the caller sets
// the scalars and points the tables at its arrays, and each routine runs on
// one static instance of the engine's per-call state (unrelated::Classic,
// trio::TrioState) loaded from these variables and stored back after it
// (legacy/shim.h).
// The engines themselves never read them: every call owns its state, so
// two calls may run at once on two threads.  The .C entries leave their
// final scalars here and every table pointer cleared.  Haplotype codes
// follow util/haplo.h; a haplotype index is a position in `hc`.  Only the
// legacy layer (src/legacy/) reads or writes them.
#ifndef KORVESSA_LEGACY_STATE_H
#define KORVESSA_LEGACY_STATE_H

#include "trio/records.h"
#include "util/base.h"

extern "C" {
// scalars
extern int np;      // persons (input rows) of the current call
extern int len;     // L + 1: SNPs of the first genotype string plus the terminator
extern int Loci;    // L
extern int People;  // itegeppQMZ: np; trio engines: 2 * families
extern int nall;    // haplotypes carried by the sample: divisor of expected counts
extern int ng;      // distinct genotypes
extern int nh;      // haplotypes in the haplotype list
extern int first;   // nonzero: likelihood routines only evaluate, add nothing to hapnew
extern int jjx;     // next element of the output string vector being filled
extern int nf;      // trio engines: families
extern int itp;     // permutation counters of tdtmax_haptdpnZR
extern int itn;

// tables
extern unsigned* po;       // len entries, po[i] = 2^i
extern char** geno;        // distinct genotype strings, rows of len characters
extern int* mg;            // persons per distinct genotype
extern int* merke;         // heterozygous positions per genotype
extern int* nulmer;        // missing positions per genotype
extern int* ge;            // genotype index of each person
extern int* hc;            // haplotype list: codes in order of first appearance
extern double* hap;        // current frequency per haplotype index
extern double* hapnew;     // next frequencies
extern double* haptmp;     // one genotype's (or family's) expected counts
extern unsigned*** state;  // per genotype: ordered pairs (first, second)
extern int* nstate;        // valid pairs per genotype
extern int* mstate;        // leading pairs tied for the largest product
extern double* prob;       // genotype (or family) probability
extern double* max_prob;   // largest pair product / configuration probability
extern double* genoProb;   // itegeppQMZ: genotype weights, decreasing
extern int* genoId;        // itegeppQMZ: genotype indices in genoProb order
extern unsigned** htpp;    // itegeppQMZ: column number of each reported pair
extern double** pgen;      // itegeppQMZ: pair-column probabilities per genotype
extern char* CharNull;     // an empty string

// trio-only tables
extern unsigned*** fstate;  // per family: parental states, four haplotypes each
extern int* nfstate;        // per family: number of parental states
extern double** pep;        // per family: probability of each parental state
extern int* xsk;            // per family: 1 while used, 0 once dropped
// nf + 1 records each, zero-filled; the last one is spare.
extern famrec* fam;
extern fdatrec* fdat;

// carried for callers; no routine reads or writes them
extern double* InitialHaplos;
extern double p_value;
}

#endif
