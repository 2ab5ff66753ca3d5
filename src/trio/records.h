// Korvessa trio records: the family record and the transmission record of
// the trio engines (the exported variables `fam` and `fdat` that hold them
// are declared in legacy/state.h).
//
// Both trio engines (haptdpnZR and haptdpn, src/legacy/) use these types.
// A family holds at most 10 children (12 members: father, mother, children).
// Identifier fields have room for 10 characters (9 and the terminator);
// the haptdpn engine stores person identifiers in the first 4 characters of
// their fields (3 and the terminator), which only it writes and nothing
// reads back.  Every other field lies at the same place for both engines.
#ifndef KORVESSA_TRIO_RECORDS_H
#define KORVESSA_TRIO_RECORDS_H

#include "util/base.h"

extern "C" {

// One family: genotype indices of the parents, row indices of the children.
typedef struct famrec {
  int father;         // index of the father's genotype in the distinct-genotype table
  int mother;         // index of the mother's genotype
  int last;           // member number of the last child (father 0, mother 1); 0 without children
  int child[10];      // input row of each child, in row order
  char fid[10];       // family identifier
  char fatherid[10];  // person identifiers
  char motherid[10];
  char childid[10][10];
} famrec;

// The transmission of one child under one parental state: alternative 0 and
// alternative 1 of the father's and mother's transmitted (tf, tm) and kept
// (uf, um) haplotype codes.
typedef struct transrec {
  unsigned tf[2];
  unsigned tm[2];
  unsigned uf[2];
  unsigned um[2];
} transrec;

// The transmissions of one family under the state last examined.
typedef struct fdatrec {
  int fhet;        // the father's two haplotypes differ
  int mhet;        // the mother's two haplotypes differ
  int ntrans[10];  // per child: compatible transmissions (1 under the single rule)
  transrec trans[10];
  int status[12];  // father, mother, then the children in row order
} fdatrec;

}

namespace korvessa::trio {
constexpr int kMaxChildren = 10;
constexpr int kIdRoom = 10;  // characters of an identifier field, terminator included
}  // namespace korvessa::trio

#endif
