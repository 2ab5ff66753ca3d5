// Korvessa util: the working tables of the classic EM that the classic
// estimator (unrelated::Classic) and the trio engine (trio::TrioState)
// share.  Their names are those of the exported variables of the legacy
// layer, which describes each (legacy/state.h).  Pointers are borrowed:
// whoever fills a table frees it.
#ifndef KORVESSA_UTIL_EM_TABLES_H
#define KORVESSA_UTIL_EM_TABLES_H

namespace korvessa {

struct EmTables {
  int np = 0, len = 0, Loci = 0, People = 0, nall = 0, ng = 0, nh = 0, first = 0, jjx = 0;
  unsigned* po = nullptr;
  char** geno = nullptr;
  int* mg = nullptr;
  int* merke = nullptr;
  int* nulmer = nullptr;
  int* ge = nullptr;
  int* hc = nullptr;
  double* hap = nullptr;
  double* hapnew = nullptr;
  double* haptmp = nullptr;
  unsigned*** state = nullptr;
  int* nstate = nullptr;
  int* mstate = nullptr;
  double* prob = nullptr;
  double* max_prob = nullptr;
};

}  // namespace korvessa

#endif
