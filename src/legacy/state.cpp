// Definitions of the shared working state.
#include "legacy/state.h"

namespace {
// Storage and start values for the exported state: scalars start at zero and tables at null, so no
// table is owned here and a native caller must supply its own arrays. load and store in
// legacy/shim.h copy the values into an engine instance and back around a routine.
char empty_string[1] = {'\0'};
}

extern "C" {
KORVESSA_VISIBLE int np = 0;
KORVESSA_VISIBLE int len = 0;
KORVESSA_VISIBLE int Loci = 0;
KORVESSA_VISIBLE int People = 0;
KORVESSA_VISIBLE int nall = 0;
KORVESSA_VISIBLE int ng = 0;
KORVESSA_VISIBLE int nh = 0;
KORVESSA_VISIBLE int first = 0;
KORVESSA_VISIBLE int jjx = 0;
KORVESSA_VISIBLE int nf = 0;
// Of kind counter: publish_scalars skips these two, so they outlast a .C call.
KORVESSA_VISIBLE int itp = 0;
KORVESSA_VISIBLE int itn = 0;

KORVESSA_VISIBLE unsigned* po = nullptr;
KORVESSA_VISIBLE char** geno = nullptr;
KORVESSA_VISIBLE int* mg = nullptr;
KORVESSA_VISIBLE int* merke = nullptr;
KORVESSA_VISIBLE int* nulmer = nullptr;
KORVESSA_VISIBLE int* ge = nullptr;
KORVESSA_VISIBLE int* hc = nullptr;
KORVESSA_VISIBLE double* hap = nullptr;
KORVESSA_VISIBLE double* hapnew = nullptr;
KORVESSA_VISIBLE double* haptmp = nullptr;
KORVESSA_VISIBLE unsigned*** state = nullptr;
KORVESSA_VISIBLE int* nstate = nullptr;
KORVESSA_VISIBLE int* mstate = nullptr;
KORVESSA_VISIBLE double* prob = nullptr;
KORVESSA_VISIBLE double* max_prob = nullptr;
// These four belong to the classic branch of each_variable; a trio call neither loads nor clears
// them.
KORVESSA_VISIBLE double* genoProb = nullptr;
KORVESSA_VISIBLE int* genoId = nullptr;
KORVESSA_VISIBLE unsigned** htpp = nullptr;
KORVESSA_VISIBLE double** pgen = nullptr;
// Not in each_variable, so it keeps pointing at the terminator above.
KORVESSA_VISIBLE char* CharNull = empty_string;

KORVESSA_VISIBLE unsigned*** fstate = nullptr;
KORVESSA_VISIBLE int* nfstate = nullptr;
KORVESSA_VISIBLE double** pep = nullptr;
KORVESSA_VISIBLE int* xsk = nullptr;
KORVESSA_VISIBLE famrec* fam = nullptr;
KORVESSA_VISIBLE fdatrec* fdat = nullptr;

KORVESSA_VISIBLE double* InitialHaplos = nullptr;
KORVESSA_VISIBLE double p_value = 0.0;
}
