// Korvessa pedigree: each person's parents' rows, with the consistency
// checks of a pedigree, in one pass over identifiers already numbered.
#ifndef KORVESSA_PEDIGREE_LINKS_H
#define KORVESSA_PEDIGREE_LINKS_H

#include <vector>

namespace korvessa::pedigree {

// One row per person.  fam and iid number the family and the person's
// identifier (1 .. id_ct); father and mother number the parents'
// identifiers in iid's numbering, a value below 1 for a parent not given or
// nobody's identifier.  sex (1 male, 2 female, 0 unknown) may be null.
struct PersonIds {
  int n = 0;
  int id_ct = 0;
  const int* fam = nullptr;
  const int* iid = nullptr;
  const int* father = nullptr;
  const int* mother = nullptr;
  const int* sex = nullptr;
};

// The first problem found, in this order; rows are from 0.
enum class LinkProblem {
  none = 0,
  duplicate = 1,      // row_a and row_b (the later) hold the same person
  own_parent = 2,     // row_a names itself as a parent
  female_father = 3,  // row_a, a female, is the father of row_b
  male_mother = 4,    // row_a, a male, is the mother of row_b
  two_roles = 5,      // row_a is a father on one row and a mother on another
  own_ancestor = 6,   // row_a is their own ancestor
};

struct ParentLinks {
  std::vector<int> father_row, mother_row;  // -1 where not in the data
  LinkProblem problem = LinkProblem::none;
  int row_a = -1, row_b = -1;
};

// assumes every fam and iid value is in 1 .. id_ct (fam in 1 .. n).
void link_parents(const PersonIds& ids, ParentLinks& out);

}  // namespace korvessa::pedigree

#endif
