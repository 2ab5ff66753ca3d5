// Fuzz target: a trio engine's .C entry (haptdpnZR, or haptdpn when built
// with FUZZ_HAPTDPN) on arbitrary rows, one per input line:
// "famid pid genotype status" (missing fields are empty, status 0).  The
// first byte picks the threshold.  Output vectors are sized as the README
// tells a careful caller, each element its own block.
//
// Rows whose genotype has more than 4096 ordered pairs are left out of the
// run: the engines accept up to 2^24 by design and take seconds on them,
// which would only slow the search.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "r_session.h"
#include "trio/haptdpn.h"
#include "trio_zr/exports.h"

using korvessa_fuzz::CharVector;

namespace {

struct Args {
  CharVector famid, pid, gtype;
  std::vector<int> status;
  int nrow = 0;
  double threshold = 0.1;
  CharVector likelihood, haplotypes, families, transmissions, result;
};

void call_entry(void* p) {
  Args* a = static_cast<Args*>(p);
#ifdef FUZZ_HAPTDPN
  haptdpn(a->famid.data(), a->pid.data(), a->gtype.data(), a->status.data(), &a->nrow,
          &a->threshold, a->result.data());
#else
  haptdpnZR(a->famid.data(), a->pid.data(), a->gtype.data(), a->status.data(), &a->nrow,
            &a->threshold, a->likelihood.data(), a->haplotypes.data(), a->families.data(),
            a->transmissions.data(), a->result.data());
#endif
}

// Ordered pairs of the first snp_ct characters of g ('0': 4, '3': 2).
double pair_count(const std::string& g, size_t snp_ct) {
  double n = 1;
  for (size_t i = 0; i < snp_ct && i < g.size(); ++i) n *= g[i] == '0' ? 4 : g[i] == '3' ? 2 : 1;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvessa_fuzz::start_quiet_r();
  // haptdpnZR saves R's generator state on every call.  A generator with a
  // short state keeps that save inside R's small-vector pages, so a call
  // leaves no new heap block behind and the leak check after each input
  // stays cheap (with the default generator it scans R's heap every time).
  korvessa_test::r_eval("RNGkind('Wichmann-Hill'); set.seed(1)");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const double kThresholds[] = {0.1, 0.05, 0.2, 0.5, 1.0, 0.01, 0.001, 2.0};
  Args a;
  a.threshold = kThresholds[data[0] & 7];
  std::vector<std::string> lines = korvessa_fuzz::split_lines(data + 1, size - 1);
  size_t L = 0, id_width = 8;
  bool first = true;
  for (const std::string& line : lines) {
    std::vector<std::string> f = korvessa_fuzz::split_fields(line);
    f.resize(std::max<size_t>(f.size(), 4));
    if (first) L = f[2].size();
    first = false;
    if (pair_count(f[2], L) > 4096) return 0;
    a.famid.push(f[0]);
    a.pid.push(f[1]);
    a.gtype.push(f[2]);
    a.status.push_back(std::atoi(f[3].c_str()));
    id_width = std::max({id_width, f[0].size(), f[1].size()});
  }
  a.nrow = static_cast<int>(lines.size());
  if (lines.empty()) {  // the entry reads the first element before it sees nrow
    a.famid.push("");
    a.pid.push("");
    a.gtype.push("");
    a.status.push_back(0);
  }
  const size_t snps = std::min<size_t>(L, 31);
  double listed = std::min({40000.0, std::ldexp(1.0, static_cast<int>(snps)),
                            a.threshold > 0 ? std::floor(1.0 / a.threshold) + 1 : 40000.0});
  const size_t n_listed = static_cast<size_t>(listed);
  a.likelihood.blanks(1, 40);
  a.haplotypes.blanks(n_listed, L + 40);
  a.families.blanks(std::max<size_t>(lines.size(), 1), 2 * id_width + 5 * L + 40);
  a.transmissions.blanks(n_listed + 1, L + 120);
  a.result.blanks(1, L + 40);
  korvessa_fuzz::call_catching_r_errors(call_entry, &a);
  return 0;
}
