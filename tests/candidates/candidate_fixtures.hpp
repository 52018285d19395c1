#pragma once
// Small batches for the candidate tests: hand-made key tables, read batches, and a literal
// ordered-map model of the pre-filter to compare the fast one against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "candidates/candidates.hpp"
#include "support/settings.hpp"

namespace tw::test {

// Settings of a plain local run with small keys.
inline Parameters candidate_parameters(std::uint64_t key_length = 4, std::uint64_t corridor = 15) {
  return settings("local", {"key_length=" + std::to_string(key_length), "key_step=1",
                            "corridor=" + std::to_string(corridor), "max_n=0", "min_score=0",
                            "scaffold_batch_size=0", "reads_per_batch=0", "min_identity=0", "min_key_hits=1",
                            "scoring_approach=0", "forward_only=1"});
}

// One occurrence of a key: (key value, position, scaffold), kept in the order given.
using Occurrence = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// A key table of `key_count` lists holding exactly `occurrences` (positions from 0), each list in
// batch order (scaffold, then position). The table's sequences are scaffolds 0 .. the largest one
// named, each as long as its farthest occurrence needs: the table need not match the sequences of
// the reference it is given to, so that places near and past their ends can be set.
inline KeyTable make_table(std::size_t key_count, const std::vector<Occurrence>& occurrences) {
  std::vector<std::uint64_t> lengths;
  for (const auto& [v, p, s] : occurrences) {
    EXPECT_GE(p, 0) << "a table place needs a position from 0";
    EXPECT_GE(s, 0);
    if (lengths.size() <= static_cast<std::size_t>(s)) lengths.resize(static_cast<std::size_t>(s) + 1, 0);
    lengths[static_cast<std::size_t>(s)] =
        std::max<std::uint64_t>(lengths[static_cast<std::size_t>(s)], static_cast<std::uint64_t>(p) + 1);
  }
  std::vector<std::uint64_t> starts(lengths.size() + 1, 0);
  for (std::size_t j = 0; j < lengths.size(); ++j) starts[j + 1] = starts[j] + lengths[j];
  std::vector<std::vector<std::uint32_t>> lists(key_count);
  for (const auto& [v, p, s] : occurrences)
    lists[static_cast<std::size_t>(v)].push_back(static_cast<std::uint32_t>(starts[static_cast<std::size_t>(s)] + p));
  for (auto& list : lists) std::sort(list.begin(), list.end());
  KeyTable t;
  EXPECT_TRUE(assemble_key_table(t, static_cast<std::uint32_t>(key_count), lists, lengths, 0, false));
  return t;
}

// A read batch of `sequences` with fresh hit lists, padded to the longest read. Keys are left to
// the test (set them by hand, or call map_keys).
inline Reads make_reads(const std::vector<std::string>& sequences, const Parameters& p) {
  Reads r;
  for (std::size_t i = 0; i < sequences.size(); ++i)
    store_read(r, sentinel_list(p.best_hits), std::to_string(i), sequences[i]);
  r.fit_size(true);
  return r;
}

// A reference batch of `sequences` whose first sequence has index `first_scaffold`.
inline Reference make_reference(const std::vector<std::string>& sequences,
                                std::int32_t first_scaffold = 0) {
  Reference ref;
  ref.sequences = sequences;
  ref.first_scaffold = first_scaffold;
  for (std::int32_t i = 0; i < first_scaffold + static_cast<std::int32_t>(sequences.size()); ++i)
    ref.names.push_back(std::to_string(i));
  return ref;
}

inline std::string random_dna(std::mt19937& rng, std::size_t n) {
  static const char kLetters[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = kLetters[rng() % 4];
  return s;
}

// One GPU batch as the tests see it: the slot records and the bytes of the filled slots.
struct Batch {
  std::vector<BatchSlot> slots;
  std::vector<std::string> reads;
  std::vector<std::string> windows;
  bool read_done = true;
  bool operator==(const Batch& o) const {
    if (slots.size() != o.slots.size() || read_done != o.read_done) return false;
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].read_id != o.slots[i].read_id || slots[i].pos != o.slots[i].pos ||
          slots[i].scaffold != o.slots[i].scaffold)
        return false;
    return reads == o.reads && windows == o.windows;
  }
};

// Runs a pre-filter (plain, or bisulfite with `lookup`) over the whole batch and returns every
// batch it filled, the last one being the call that finished the reads.
inline std::vector<Batch> run_all(const Reads& reads, const Reference& ref, const Parameters& p,
                                  int capacity, const BisulfiteLookup* lookup = nullptr,
                                  device::HostExecutor* executor = nullptr, CandidateSearch* search = nullptr) {
  ReadCursor cursor = make_cursor(reads, capacity, p.corridor);
  const std::size_t L = cursor.read_length;
  const std::size_t W = static_cast<std::size_t>(cursor.window_length);
  std::vector<char> read_buffer(L * static_cast<std::size_t>(capacity));
  std::vector<char> window_buffer(W * static_cast<std::size_t>(capacity));
  std::vector<BatchSlot> slots(static_cast<std::size_t>(capacity) + 1);
  CandidateMap map;
  map.set_executor(executor);
  map.set_search(search);
  bool read_done = true;
  std::vector<Batch> batches;
  do {
    const int n = lookup != nullptr
                      ? pre_filter_SW_BS(map, cursor, read_buffer.data(), window_buffer.data(),
                                         slots, ref, p, read_done, *lookup)
                      : pre_filter_SW(map, cursor, read_buffer.data(), window_buffer.data(), slots,
                                      ref, p, read_done);
    Batch b;
    b.read_done = read_done;
    for (int k = 0; k < n; ++k) {
      b.slots.push_back(slots[static_cast<std::size_t>(k)]);
      b.reads.emplace_back(read_buffer.data() + static_cast<std::size_t>(k) * L, L);
      b.windows.emplace_back(window_buffer.data() + static_cast<std::size_t>(k) * W, W);
    }
    batches.push_back(std::move(b));
  } while (!(read_done && cursor.read_index >= cursor.read_count));
  return batches;
}

// The pre-filter as an ordered map from scaffold to candidate list, step by step: sort each list
// by start (stable), merge near neighbours into the last kept entry, place entries with enough
// key hits, stop when the batch is full. Slot bytes are built character by character.
struct ModelPreFilter {
  const Reads& reads;
  const Reference& ref;
  const Parameters& p;
  const BisulfiteLookup* lookup;
  int capacity;
  std::map<int, std::list<CandidatePlace>> map;
  std::size_t index = 0;

  int near_distance() const { return static_cast<int>(std::lround(p.corridor / 3.0)); }
  int window_offset() const { return static_cast<int>(std::lround(p.corridor * 0.5)); }

  void place(Batch& b, const CandidatePlace& e) {
    b.slots.push_back({static_cast<std::int32_t>(index), e.pos, e.scaffold});
    const std::string& seq = reads.forward ? reads.sequences[index] : reads.reverse_sequences[index];
    b.reads.push_back(seq.substr(0, reads.max_length));
    const std::string& S = ref.sequences[static_cast<std::size_t>(e.scaffold - ref.first_scaffold)];
    const int W = static_cast<int>(reads.max_length + p.corridor);
    const int start = e.pos - window_offset();
    std::string w;
    for (int k = 0; k < W; ++k) {
      const int at = start + k;
      w += (at >= 0 && at < static_cast<int>(S.size())) ? S[static_cast<std::size_t>(at)] : 'N';
    }
    b.windows.push_back(w);
  }

  // Processes every list; true when the batch became full.
  bool process(Batch& b) {
    for (auto& [scaffold, list] : map) {
      list.sort(compare_str);
      const is_near_str near{near_distance()};
      for (auto it = list.begin(); it != list.end();) {
        auto next = std::next(it);
        while (next != list.end() && near(*it, *next)) next = list.erase(next);
        it = next;
      }
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->count < p.min_key_hits) continue;
        place(b, *it);
        if (static_cast<int>(b.slots.size()) == capacity) {
          list.erase(list.begin(), std::next(it));
          return true;
        }
      }
      list.clear();
    }
    return false;
  }

  // Every read is searched, also one whose kept hits are perfect (its runner-up needs them all).
  bool needs_work(std::size_t) const { return true; }

  void add(std::int32_t value, std::int32_t offset) {
    for (const KeyOccurrence& o : ref.keys[static_cast<std::size_t>(value)])
      map[o.scaffold].push_back({o.position - offset, 1, o.scaffold});
  }

  Batch call(bool& read_done) {
    Batch b;
    const auto& keys = reads.forward ? reads.forward_keys : reads.reverse_keys;
    auto finish = [&] {
      read_done = true;
      map.clear();
      ++index;
    };
    if (!read_done) {
      if (process(b)) {
        read_done = false;
        b.read_done = false;
        return b;
      }
      finish();
    }
    while (index < reads.sequences.size()) {
      if (needs_work(index)) {
        for (const HashKey& k : keys[index]) {
          add(k.value, k.offset);
          if (lookup != nullptr)
            for (const std::int32_t v : lookup->related(k.value)) add(v, k.offset);
        }
        if (process(b)) {
          read_done = false;
          b.read_done = false;
          return b;
        }
      }
      finish();
    }
    b.read_done = true;
    return b;
  }

  std::vector<Batch> run_all() {
    std::vector<Batch> batches;
    bool read_done = true;
    do batches.push_back(call(read_done));
    while (!(read_done && index >= reads.sequences.size()));
    return batches;
  }
};

}  // namespace tw::test
