// Definitions of the shared working state.
#include "util/state.h"

namespace {
// Writable and of static storage: CharNull points here from program start, so that pointer must
// not be passed to free, and there is room for one char only.
char empty_string[1] = {'\0'};
}

extern "C" {
// C linkage keeps these names unmangled. They are single process-wide objects, so a value left by
// one run stays until something overwrites it.
KORVESSA_EXPORT int np = 0;
KORVESSA_EXPORT int len = 0;
KORVESSA_EXPORT int Loci = 0;
KORVESSA_EXPORT int People = 0;
KORVESSA_EXPORT int nall = 0;
KORVESSA_EXPORT int ng = 0;
KORVESSA_EXPORT int nh = 0;
KORVESSA_EXPORT int first = 0;
KORVESSA_EXPORT int jjx = 0;
KORVESSA_EXPORT int nf = 0;
KORVESSA_EXPORT int itp = 0;
KORVESSA_EXPORT int itn = 0;

// The table pointers start null and these definitions allocate nothing; a pointer that has been
// freed stays non-null unless it is also reset.
KORVESSA_EXPORT unsigned* po = nullptr;
KORVESSA_EXPORT char** geno = nullptr;
KORVESSA_EXPORT int* mg = nullptr;
KORVESSA_EXPORT int* merke = nullptr;
KORVESSA_EXPORT int* nulmer = nullptr;
KORVESSA_EXPORT int* ge = nullptr;
KORVESSA_EXPORT int* hc = nullptr;
KORVESSA_EXPORT double* hap = nullptr;
KORVESSA_EXPORT double* hapnew = nullptr;
KORVESSA_EXPORT double* haptmp = nullptr;
KORVESSA_EXPORT unsigned*** state = nullptr;
KORVESSA_EXPORT int* nstate = nullptr;
KORVESSA_EXPORT int* mstate = nullptr;
KORVESSA_EXPORT double* prob = nullptr;
KORVESSA_EXPORT double* max_prob = nullptr;
KORVESSA_EXPORT double* genoProb = nullptr;
KORVESSA_EXPORT int* genoId = nullptr;
KORVESSA_EXPORT unsigned** htpp = nullptr;
KORVESSA_EXPORT double** pgen = nullptr;
KORVESSA_EXPORT char* CharNull = empty_string;

KORVESSA_EXPORT unsigned*** fstate = nullptr;
KORVESSA_EXPORT int* nfstate = nullptr;
KORVESSA_EXPORT double** pep = nullptr;
KORVESSA_EXPORT int* xsk = nullptr;

KORVESSA_EXPORT double* InitialHaplos = nullptr;
KORVESSA_EXPORT double p_value = 0.0;
}
