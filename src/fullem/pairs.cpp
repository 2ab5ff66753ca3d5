// The compatible pairs of each genotype over a candidate list, as pair
// lists and as grouped lists (fullem.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "fullem/internal.h"

namespace korvessa::fullem {

// Candidates that agree with a genotype's homozygous calls into
// `consistent`, in increasing index order when `sorted`.
void consistent_candidates(Code hom2, Code het, Code miss, Code hom1,
                           const std::vector<Code>& cand, const CodeIndex& index_of,
                           IndexList& consistent, bool sorted) {
  const uint32_t cand_ct = static_cast<uint32_t>(cand.size());
  const Code open = het | miss;
  const int open_ct = bit_ct(open);
  if (consistent.room.size() < cand_ct) consistent.room.resize(cand_ct);
  uint32_t* out = consistent.room.data();
  size_t ct = 0;
  if (open_ct < 20 && (size_t{1} << open_ct) < cand_ct) {
    // fewer codes agree with the homozygous calls than there are candidates:
    // look each up (write r lands at most at index r, below 2^open_ct, so
    // within the room of cand_ct).  Asked for index order, the codes go up:
    // on candidates in code order (from the complements on) the indices come
    // out in order and need no sort
    Code sub = sorted ? 0 : open;
    for (;;) {
      const int i = index_of[hom2 | sub];
      out[ct] = static_cast<uint32_t>(i);
      ct += i >= 0;
      if (sorted) {
        sub = (sub - open) & open;  // the next subset of open, upwards
        if (sub == 0) break;
      } else {
        if (sub == 0) break;
        sub = (sub - 1) & open;
      }
    }
    if (sorted && !std::is_sorted(out, out + ct)) std::sort(out, out + ct);
  } else {
    const Code* c = cand.data();
    for (uint32_t i = 0; i < cand_ct; ++i) {
      out[ct] = i;
      ct += (c[i] & hom1) == 0 && (c[i] & hom2) == hom2;
    }
  }
  consistent.n = ct;
}

// Compatible unordered pairs of one genotype (masks over the current SNPs,
// `miss` the missing ones, not all) among the candidates, appended to out;
// a haploid genotype's compatible haplotypes h as (h, h).
void genotype_pairs(Code hom1, Code hom2, Code het, Code miss,
                    const std::vector<Code>& cand, const CodeIndex& index_of,
                    IndexList& consistent, std::vector<uint32_t>& out_a,
                    std::vector<uint32_t>& out_b, bool haploid) {
  consistent_candidates(hom2, het, miss, hom1, cand, index_of, consistent, true);
  if (haploid) {  // one copy: each consistent haplotype alone, as (h, h)
    for (uint32_t i : consistent) {
      out_a.push_back(i);
      out_b.push_back(i);
    }
    return;
  }
  const int m = bit_ct(miss);
  if (miss == 0 || (m < 20 && (size_t{1} << m) <= consistent.size())) {
    // the partner is fixed off the missing SNPs: look up each completion
    for (uint32_t i : consistent) {
      const Code base = hom2 | (het & ~cand[i]);
      Code sub = miss;
      for (;;) {
        const int j = index_of[base | sub];
        if (j >= static_cast<int>(i)) {
          out_a.push_back(i);
          out_b.push_back(static_cast<uint32_t>(j));
        }
        if (sub == 0) break;
        sub = (sub - 1) & miss;
      }
    }
  } else {
    const size_t n = consistent.size();
    for (size_t x = 0; x < n; ++x)
      for (size_t y = x; y < n; ++y) {
        const uint32_t i = consistent[x], j = consistent[y];
        if (((cand[i] ^ cand[j]) & het) == het) {
          out_a.push_back(i);
          out_b.push_back(j);
        }
      }
  }
}

// Empties `out` for geno_ct genotypes, none of them free.
void clear_pairs(int geno_ct, PairLists& out) {
  out.start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.a.clear();
  out.b.clear();
  out.free_geno.assign(geno_ct, 0);
  out.free_ct = 0;
}

// A genotype whose calls within `mask` are all missing is free; one with
// more than max_missing missing calls is left to the stage's grouped
// lists (kListedElsewhere); either way it gets no pairs here.
bool sits_out(const Sample& s, int g, const Masks& m, Code mask, int max_missing,
              PairLists& out) {
  if (m.miss == mask) {
    out.free_geno[g] = 1;
    out.free_ct += s.count[g];
    return true;
  }
  if (bit_ct(m.miss) <= max_missing) return false;
  out.free_geno[g] = kListedElsewhere;
  return true;
}

void all_pairs(const Sample& s, Code snp_mask, int max_missing,
               const std::vector<Code>& cand, const CodeIndex& index_of,
               IndexList& consistent, PairLists& out, Poller* poll) {
  const int geno_ct = static_cast<int>(s.geno.size());
  clear_pairs(geno_ct, out);
  for (int g = 0; g < geno_ct; ++g) {
    if (poll) poll->tick(1 + consistent.size() + (g ? out.a.size() - out.start[g - 1] : 0));
    out.start[g] = static_cast<uint32_t>(out.a.size());
    const Masks m = masks_of(s.geno[g], snp_mask);
    if (sits_out(s, g, m, snp_mask, max_missing, out)) continue;
    genotype_pairs(m.hom1, m.hom2, m.het, m.miss, cand, index_of, consistent, out.a, out.b,
                   genotable::is_haploid(s.geno[g]));
  }
  out.start[geno_ct] = static_cast<uint32_t>(out.a.size());
}

namespace {

// The pair view of the genotypes whose groups are all of one member, and
// the blocks of the others (defined below).
void build_views(const Sample& s, Code snp_mask, const std::vector<Code>& cand,
                 GroupLists& out);

PairFound* pair_room(GroupLists& gl, size_t n) {
  if (gl.pair_found.size() < n) gl.pair_found.resize(n);
  return gl.pair_found.data();
}

// Appends a genotype's groups of one member each from its pairs, in their
// order: two groups partnering each other, or one partnering itself where
// both haplotypes are the same.
void add_single_groups(const PairFound* found, size_t n, GroupLists& out) {
  uint32_t k = static_cast<uint32_t>(out.partner.size());
  uint32_t r = static_cast<uint32_t>(out.member.size());
  out.partner.resize(k + 2 * n);
  out.member_start.resize(k + 2 * n);
  out.member.resize(r + 2 * n);
  for (size_t x = 0; x < n; ++x) {
    out.member_start[k] = r;
    out.member[r++] = found[x].small;
    if (found[x].large == found[x].small) {
      out.partner[k] = k;
      ++k;
      continue;
    }
    out.member_start[k + 1] = r;
    out.member[r++] = found[x].large;
    out.partner[k] = k + 1;
    out.partner[k + 1] = k;
    k += 2;
  }
  out.partner.resize(k);
  out.member_start.resize(k);
  out.member.resize(r);
}

}  // namespace

void build_groups(const Sample& s, Code snp_mask, const std::vector<Code>& cand,
                  const CodeIndex& index_of, IndexList& consistent,
                  GroupLists& out, Poller* poll, const char* skip) {
  const Code mask = snp_mask;
  const int geno_ct = static_cast<int>(s.geno.size());
  out.geno_start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.member_start.clear();
  out.partner.clear();
  out.member.clear();
  out.free_geno.assign(geno_ct, 0);
  out.free_ct = 0;
  std::vector<Code> keys;  // alleles at the heterozygous SNPs
  std::vector<int> local;
  std::vector<uint32_t> key_fill;
  out.key_rank.configure(mask);
  for (int g = 0; g < geno_ct; ++g) {
    if (poll) poll->tick(1 + consistent.size());
    out.geno_start[g] = static_cast<uint32_t>(out.partner.size());
    // members are 4 bytes each, and the views and blocks built from them
    // about as much again
    if (out.member.size() > kMaxGroupMembers) throw WorkBudgetExceeded();
    const Masks m = masks_of(s.geno[g], mask);
    if (m.miss == mask) {
      out.free_geno[g] = 1;
      out.free_ct += s.count[g];
      continue;
    }
    if (skip && skip[g]) {
      out.free_geno[g] = kListedElsewhere;
      continue;
    }
    const uint32_t first_group = static_cast<uint32_t>(out.partner.size());
    if (m.miss == 0 && m.het != 0 && bit_ct(m.het) < 40 &&
        (size_t{1} << bit_ct(m.het)) < cand.size()) {
      // every group is one candidate: walk the consistent codes in
      // decreasing order and take a pair where the code is a candidate whose
      // partner has a larger index, with no branch on either
      PairFound* found = pair_room(out, size_t{1} << bit_ct(m.het));
      if (poll) poll->tick(size_t{1} << bit_ct(m.het));
      size_t n = 0;
      Code sub = m.het;
      for (;;) {
        const int i = index_of[m.hom2 | sub], j = index_of[m.hom2 | (m.het & ~sub)];
        found[n].small = static_cast<uint32_t>(i);
        found[n].large = static_cast<uint32_t>(j);
        n += (i >= 0) & (j > i);
        if (sub == 0) break;
        sub = (sub - 1) & m.het;
      }
      add_single_groups(found, n, out);
      continue;
    }
    if (m.miss == 0) {
      // every group is one candidate and its partner one lookup away; a pair
      // is made when its smaller index comes up
      consistent_candidates(m.hom2, m.het, m.miss, m.hom1, cand, index_of, consistent, false);
      PairFound* found = pair_room(out, consistent.size());
      size_t n = 0;
      for (uint32_t i : consistent) {
        const int j = index_of[m.hom2 | (m.het & ~cand[i])];
        if (j < static_cast<int>(i)) continue;
        found[n].small = i;
        found[n++].large = static_cast<uint32_t>(j);
      }
      add_single_groups(found, n, out);
      continue;
    }
    // candidates by their alleles at the heterozygous SNPs (the key), keys in
    // the order their first member comes, members in increasing index within
    // a key, placed by a counting pass
    consistent_candidates(m.hom2, m.het, m.miss, m.hom1, cand, index_of, consistent, true);
    CodeIndex& key_rank = out.key_rank;
    keys.clear();
    for (uint32_t i : consistent) {
      const Code key = cand[i] & m.het;
      int& rank = key_rank.ref(key);
      if (rank < 0) {
        rank = static_cast<int>(keys.size());
        keys.push_back(key);
      }
    }
    // groups whose partner group exists, numbered in key order
    local.assign(keys.size(), -1);
    int kept = 0;
    for (size_t k = 0; k < keys.size(); ++k)
      if (key_rank[m.het & ~keys[k]] >= 0) local[k] = kept++;
    key_fill.assign(keys.size() + 1, 0);
    for (uint32_t i : consistent) {
      const int k = key_rank[cand[i] & m.het];
      if (local[k] >= 0) ++key_fill[k + 1];
    }
    for (size_t k = 0; k < keys.size(); ++k) key_fill[k + 1] += key_fill[k];
    const uint32_t member0 = static_cast<uint32_t>(out.member.size());
    out.member.resize(member0 + key_fill[keys.size()]);
    for (size_t k = 0; k < keys.size(); ++k) {
      if (local[k] < 0) continue;
      out.member_start.push_back(member0 + key_fill[k]);
      out.partner.push_back(first_group +
                            static_cast<uint32_t>(local[key_rank[m.het & ~keys[k]]]));
    }
    for (uint32_t i : consistent) {
      const int k = key_rank[cand[i] & m.het];
      if (local[k] >= 0) out.member[member0 + key_fill[k]++] = i;
    }
    for (Code key : keys) key_rank.set(key, -1);
  }
  if (out.member.size() > kMaxGroupMembers) throw WorkBudgetExceeded();
  out.geno_start[geno_ct] = static_cast<uint32_t>(out.partner.size());
  out.member_start.push_back(static_cast<uint32_t>(out.member.size()));
  build_views(s, mask, cand, out);
}

// Drops the candidates that `remap` sends to -1 from the groups and
// renumbers the rest (remap keeps their order); a group left without
// members, or whose partner is, goes.  The lists equal those build_groups
// makes on the remaining candidates, up to the order of a genotype's groups.
void restrict_groups(const Sample& s, Code snp_mask, const std::vector<Code>& cand,
                     const std::vector<int>& remap, GroupLists& gl, std::vector<uint32_t>& renum,
                     std::vector<char>& stays) {
  // genotype by genotype (a genotype's groups partner among themselves, so
  // renum and stays cover one genotype's groups), compacting in place:
  // every write lands at or before its read
  constexpr uint32_t kGone = ~uint32_t{0};
  const int geno_ct = static_cast<int>(gl.free_geno.size());
  uint32_t next = 0, member_out = 0;
  uint32_t k0 = gl.geno_start[0];
  for (int g = 0; g < geno_ct; ++g) {
    const uint32_t k1 = gl.geno_start[g + 1];
    const uint32_t n = k1 - k0;
    // members kept by each group, then the new numbers of the groups that
    // stay (kept members, and so has the partner)
    renum.resize(n);
    stays.resize(n);
    for (uint32_t k = k0; k < k1; ++k) {
      uint32_t kept = 0;
      for (uint32_t r = gl.member_start[k]; r < gl.member_start[k + 1]; ++r)
        kept += remap[gl.member[r]] >= 0;
      renum[k - k0] = kept;
    }
    for (uint32_t i = 0; i < n; ++i) stays[i] = renum[i] > 0 && renum[gl.partner[k0 + i] - k0] > 0;
    uint32_t at = next;
    for (uint32_t i = 0; i < n; ++i) renum[i] = stays[i] ? at++ : kGone;
    gl.geno_start[g] = next;  // a genotype left without groups starts where the next one does
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t r0 = gl.member_start[k], r1 = gl.member_start[k + 1];
      if (!stays[k - k0]) continue;
      const uint32_t nk = renum[k - k0];
      const uint32_t np = renum[gl.partner[k] - k0];
      gl.member_start[nk] = member_out;
      for (uint32_t r = r0; r < r1; ++r)
        if (remap[gl.member[r]] >= 0)
          gl.member[member_out++] = static_cast<uint32_t>(remap[gl.member[r]]);
      gl.partner[nk] = np;
    }
    next = at;
    k0 = k1;
  }
  gl.geno_start[geno_ct] = next;
  gl.member_start.resize(static_cast<size_t>(next) + 1);
  gl.member_start[next] = member_out;
  gl.member.resize(member_out);
  gl.partner.resize(next);
  build_views(s, snp_mask, cand, gl);
}

namespace {

// The pair view of the genotypes whose groups are all of one member, and
// the blocks of the others.
void build_views(const Sample& s, Code snp_mask, const std::vector<Code>& cand,
                 GroupLists& out) {
  const int geno_ct = static_cast<int>(out.free_geno.size());
  out.pair_geno.clear();
  out.group_geno.clear();
  out.pair_start.assign(static_cast<size_t>(geno_ct) + 1, 0);
  out.pair_a.clear();
  out.pair_b.clear();
  for (int g = 0; g < geno_ct; ++g) {
    out.pair_start[g] = static_cast<uint32_t>(out.pair_a.size());
    if (out.free_geno[g]) continue;
    const uint32_t k0 = out.geno_start[g], k1 = out.geno_start[g + 1];
    bool singles = true;
    for (uint32_t k = k0; k < k1 && singles; ++k)
      singles = out.member_start[k + 1] - out.member_start[k] == 1;
    if (!singles) {
      out.group_geno.push_back(static_cast<uint32_t>(g));
      continue;
    }
    out.pair_geno.push_back(static_cast<uint32_t>(g));
    for (uint32_t k = k0; k < k1; ++k) {
      const uint32_t pk = out.partner[k];
      if (pk < k) continue;  // each unordered pair of groups once
      const uint32_t a = out.member[out.member_start[k]], b = out.member[out.member_start[pk]];
      out.pair_a.push_back(std::min(a, b));
      out.pair_b.push_back(std::max(a, b));
    }
  }
  out.pair_start[geno_ct] = static_cast<uint32_t>(out.pair_a.size());
  // blocks: the group genotypes by missing SNPs (in genotype order within one)
  std::vector<uint32_t>& order = out.block_geno;
  order = out.group_geno;
  auto missing = [&](uint32_t g) {
    const Genotype& x = s.geno[g];
    return snp_mask & ~(x.hom1 | x.hom2 | x.het);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return missing(x) < missing(y); });
  out.block_geno_start.clear();
  out.block_cand_start.clear();
  out.block_cand.clear();
  out.block_pat.clear();
  out.block_pattern_ct.clear();
  out.block_run_start.clear();
  out.block_run.clear();
  std::vector<uint32_t> run_fill, sorted_cand;
  // each block genotype's unordered pairs of groups as pattern pairs,
  // made as its groups' patterns are found (a genotype's groups partner
  // among themselves, so a table of one genotype's patterns serves)
  out.block_pair_start.assign(order.size() + 1, 0);
  out.block_pair.clear();
  std::vector<uint32_t> group_pat;
  out.pattern_of.configure(snp_mask);
  out.cand_block.assign(cand.size(), -1);
  std::vector<Code> patterns;
  for (size_t r = 0; r < order.size();) {
    const Code miss = missing(order[r]);
    const int b = static_cast<int>(out.block_geno_start.size());
    out.block_geno_start.push_back(static_cast<uint32_t>(r));
    out.block_cand_start.push_back(static_cast<uint32_t>(out.block_cand.size()));
    patterns.clear();
    for (; r < order.size() && missing(order[r]) == miss; ++r) {
      const uint32_t g = order[r];
      const uint32_t k0 = out.geno_start[g], k1 = out.geno_start[g + 1];
      group_pat.resize(k1 - k0);
      for (uint32_t k = k0; k < k1; ++k) {
        const Code code = cand[out.member[out.member_start[k]]] & ~miss;
        int& pat = out.pattern_of.ref(code);
        if (pat < 0) {
          pat = static_cast<int>(patterns.size());
          patterns.push_back(code);
        }
        group_pat[k - k0] = static_cast<uint32_t>(pat);
        for (uint32_t m = out.member_start[k]; m < out.member_start[k + 1]; ++m) {
          const uint32_t h = out.member[m];
          if (out.cand_block[h] == b) continue;
          out.cand_block[h] = b;
          out.block_cand.push_back(h);
          out.block_pat.push_back(static_cast<uint32_t>(pat));
        }
      }
      out.block_pair_start[r] = static_cast<uint32_t>(out.block_pair.size());
      for (uint32_t k = k0; k < k1; ++k) {
        const uint32_t pk = out.partner[k];
        if (pk < k) continue;
        out.block_pair.push_back(group_pat[k - k0] |
                                 (static_cast<uint64_t>(group_pat[pk - k0]) << 32));
      }
    }
    out.block_pattern_ct.push_back(static_cast<uint32_t>(patterns.size()));
    for (Code code : patterns) out.pattern_of.set(code, -1);
    // the block's candidates by pattern, in their order within one (so that
    // the sums by pattern add in the same order), and where each run starts
    const uint32_t c0 = out.block_cand_start.back();
    const uint32_t c1 = static_cast<uint32_t>(out.block_cand.size());
    const size_t pc = patterns.size();
    run_fill.assign(pc + 1, 0);
    for (uint32_t r = c0; r < c1; ++r) ++run_fill[out.block_pat[r] + 1];
    for (size_t j = 0; j < pc; ++j) run_fill[j + 1] += run_fill[j];
    out.block_run_start.push_back(static_cast<uint32_t>(out.block_run.size()));
    for (size_t j = 0; j <= pc; ++j) out.block_run.push_back(c0 + run_fill[j]);
    sorted_cand.resize(c1 - c0);
    for (uint32_t r = c0; r < c1; ++r) sorted_cand[run_fill[out.block_pat[r]]++] = out.block_cand[r];
    for (uint32_t r = c0; r < c1; ++r) {
      out.block_cand[r] = sorted_cand[r - c0];
    }
    for (size_t j = 0; j < pc; ++j)
      for (uint32_t r = out.block_run[out.block_run_start.back() + j];
           r < out.block_run[out.block_run_start.back() + j + 1]; ++r)
        out.block_pat[r] = static_cast<uint32_t>(j);
  }
  out.block_geno_start.push_back(static_cast<uint32_t>(order.size()));
  out.block_cand_start.push_back(static_cast<uint32_t>(out.block_cand.size()));
  out.block_pair_start[order.size()] = static_cast<uint32_t>(out.block_pair.size());
  // what the EM reads of each block genotype, in block order: looked up
  // through the sample, a genotype is a cache miss
  out.block_count.resize(order.size());
  out.block_haploid.resize(order.size());
  for (size_t r = 0; r < order.size(); ++r) {
    out.block_count[r] = s.count[order[r]];
    out.block_haploid[r] = genotable::is_haploid(s.geno[order[r]]);
  }
}

}  // namespace

}  // namespace korvessa::fullem
