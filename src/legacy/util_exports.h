// Korvessa legacy: the C names of the util routines (sorting, the
// generator, printing, line reading), for native callers.  The library
// itself calls the korvessa:: functions behind them.
#ifndef KORVESSA_LEGACY_UTIL_EXPORTS_H
#define KORVESSA_LEGACY_UTIL_EXPORTS_H

#include <cstdio>

#include "util/rng.h"

extern "C" {
void i_swap(int* a, int i, int j);
int i_partions(int* a, int lo, int hi);
void i_qsort(int* a, int lo, int hi);
void i_quicksort(int* a, int last);
void quicksort(double* key, int* c1, int* c2, int lo, int hi);
void d_swap(double* a, int i, int j);
void c_swap(char** a, int i, int j);
}

extern "C" {
void InitRNG(int unused, RNGState* st);
double Chance(RNGState* st);
double SND(void);
int SomeNumber(void);
}

extern "C" {
// print_vec(unused, n, letter, pointer, ..., 'e'): the letters (passed as
// int) 'f'/'F' doubles, 'i'/'I' ints, 'c'/'C' chars; any other letter takes
// no pointer.  Ten values per line; arrays continue on the same line.
void print_vec(const void* unused, int n, ...);
void print_c_matrix2(char** m, int rows, int cols);
int Bin2Dec(const char* s, int len);
}

extern "C" {
char** readline(FILE* stream, int* nfields, int comment);
char* strdup2(const char* s);
void FileLength(const char* path, int* nlines, int* glen);
void SNPLength(const char* path, int* nlines, int* nfields);
void fileLength(const char* path, int* nlines, int* ngroups, int* len3, char* firstgroup);
}

#endif
