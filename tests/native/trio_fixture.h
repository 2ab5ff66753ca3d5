// Trio samples for native tests: rows kept as strings with char* views in
// the form the .C entries receive them.
#ifndef KORVESSA_TEST_TRIO_FIXTURE_H
#define KORVESSA_TEST_TRIO_FIXTURE_H

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "legacy/genotype_text.h"
#include "trio/trio.h"

namespace korvessa_test {

struct TrioSample {
  std::vector<std::string> famid, pid, gtype;
  std::vector<int> status;
  std::vector<std::vector<char>> store;  // writable copies (gtype is cut in place)
  std::vector<char*> famid_v, pid_v, gtype_v;

  void add(const std::string& f, const std::string& p, const std::string& g, int s) {
    famid.push_back(f);
    pid.push_back(p);
    gtype.push_back(g);
    status.push_back(s);
  }
  // Builds the char* views; call after the last add.
  korvessa::trio::TrioInput input(double threshold) {
    store.clear();
    famid_v.clear();
    pid_v.clear();
    gtype_v.clear();
    store.reserve(famid.size() * 3);
    auto keep = [&](const std::string& s, std::vector<char*>& v) {
      store.emplace_back(s.begin(), s.end());
      store.back().push_back('\0');
      v.push_back(store.back().data());
    };
    for (size_t i = 0; i < famid.size(); ++i) {
      keep(famid[i], famid_v);
      keep(pid[i], pid_v);
      keep(gtype[i], gtype_v);
    }
    text = std::make_shared<korvessa::legacy::TextGenotypes>(gtype_v.data(),
                                                               static_cast<int>(famid.size()));
    return text->input(famid_v.data(), pid_v.data(), status.data(),
                       static_cast<int>(famid.size()), threshold);
  }
  std::shared_ptr<korvessa::legacy::TextGenotypes> text;  // the codes input() reads
};

// Genotype strings read as the engine's codes (rows 0, 1, ...).
inline korvessa::legacy::TextGenotypes text_rows(const std::vector<std::string>& g) {
  std::vector<char*> p;
  for (const std::string& s : g) p.push_back(const_cast<char*>(s.c_str()));
  return korvessa::legacy::TextGenotypes(p.data(), static_cast<int>(g.size()),
                                         g.empty() ? 0 : static_cast<int>(g[0].size()));
}

inline std::string genotype_of(unsigned h1, unsigned h2, int snp_ct) {
  std::string g;
  for (int i = 0; i < snp_ct; ++i) {
    int a = (h1 >> i) & 1, b = (h2 >> i) & 1;
    g.push_back(a != b ? '3' : (a ? '2' : '1'));
  }
  return g;
}

// Families drawn like real samples: parents from a pool of random
// haplotypes, children one haplotype from each parent, some calls missing.
inline TrioSample simulate_trios(unsigned seed, int fam_ct, int snp_ct, int max_children,
                                 int pool_ct, double missing) {
  std::mt19937 rng(seed);
  std::vector<unsigned> pool(static_cast<size_t>(pool_ct));
  for (unsigned& h : pool) h = rng() & ((1u << snp_ct) - 1u);
  std::uniform_int_distribution<int> pick(0, pool_ct - 1), kids(1, max_children), coin(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  auto blank = [&](std::string g) {
    for (char& c : g)
      if (u(rng) < missing) c = '0';
    return g;
  };
  TrioSample s;
  for (int f = 0; f < fam_ct; ++f) {
    unsigned p[2][2];
    for (auto& par : p)
      for (unsigned& h : par) h = pool[static_cast<size_t>(pick(rng))];
    std::string fid = std::to_string(f + 1);
    s.add(fid, "1", blank(genotype_of(p[0][0], p[0][1], snp_ct)), 0);
    s.add(fid, "2", blank(genotype_of(p[1][0], p[1][1], snp_ct)), 0);
    int n = kids(rng);
    for (int c = 0; c < n; ++c)
      s.add(fid, std::to_string(3 + c),
            blank(genotype_of(p[0][coin(rng)], p[1][coin(rng)], snp_ct)), 1 + coin(rng));
  }
  return s;
}

}  // namespace korvessa_test

#endif
