/*
 * Finds the candidate places of a round of reads by running their key lookups on the device. A
 * round first makes sure the key table is there, then runs three kernels: one sizes each read's
 * working storage, one finds candidates in it, and one packs them for the copy back. Between
 * kernels the host turns per-read sizes into running offsets and sends them back with updated
 * parameters. Each launch takes its sizes from that shared parameter array, so the steps of
 * search() must keep their order. A round may serve only the first reads it was given.
 */
#include "stages/device_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include "kernels/search_kernels.hpp"

namespace tw::stage {
namespace {

using namespace kernels;

// Candidates are copied back as plain 32-bit words straight into CandidatePlace objects, so the
// struct may have no padding and its fields must sit at the words the kernels use.
static_assert(sizeof(CandidatePlace) == kCandidateWords * sizeof(std::int32_t));
static_assert(offsetof(CandidatePlace, pos) == kCandidatePos * sizeof(std::int32_t));
static_assert(offsetof(CandidatePlace, count) == kCandidateCount * sizeof(std::int32_t));
static_assert(offsetof(CandidatePlace, scaffold) == kCandidateScaffold * sizeof(std::int32_t));
static_assert(SearchRound::kConvertedLookup == kSearchConverted);
// The host's lookups go to the device as they are.
static_assert(sizeof(SearchRound::Lookup) == kItemWords * sizeof(std::uint32_t));
static_assert(offsetof(SearchRound::Lookup, value) == kItemValue * sizeof(std::uint32_t));
static_assert(offsetof(SearchRound::Lookup, offset) == kItemOffset * sizeof(std::uint32_t));
static_assert(offsetof(SearchRound::Lookup, mask) == kItemMask * sizeof(std::uint32_t));
static_assert(offsetof(SearchRound::Lookup, want) == kItemWant * sizeof(std::uint32_t));
// Slots reach the device unchanged, so both sides must read the same marker values in them.
static_assert(tw::kInlineSlot == search::kSingle && tw::kEmptySlot == search::kNoSlot);
static_assert(kSequenceBlockShift == search::kBlockShift);
static_assert(NeighbourFilter::kMaxKeys <= search::kMaxNeighbourKeys);

// Reads of one round: enough to fill a card's threads, few enough that their lookups (16 bytes each,
// some hundred a read in bisulfite runs) stay small.
constexpr std::size_t kRoundReads = std::size_t{1} << 15;

// Counts the same six arrays that send_table lays end to end; an array added to the view has to be
// added in both places.
std::uint64_t words_of(const KeyTableView& t) {
  return t.slots.size() + t.entries.size() + t.values.size() + t.index.size() + t.sequence_starts.size() +
         t.block_sequences.size();
}

// Units of working storage: one gathered start (8 bytes) and room for one candidate (12 bytes).
constexpr std::uint64_t kUnitBytes = sizeof(std::uint64_t) + kCandidateWords * sizeof(std::int32_t);

}  // namespace

DeviceSearch::DeviceSearch(device::Device& dev, StageBuffers& buffers, std::int64_t budget)
    : dev_(dev), buffers_(buffers), budget_(budget) {}

// launch() starts at least one thread per read, so a round is also capped by the threads of the
// largest launch.
std::size_t DeviceSearch::round_reads() const {
  return std::min<std::size_t>(kRoundReads, std::size_t{dev_.max_launch_blocks()} * device::kThreadsPerBlock);
}

// Prefers the memory left beyond gpu_memory, and falls back to a quarter of gpu_memory, with the
// flag set, when less than that quarter is left. With gpu_memory at 8 GiB, a device budget of 11
// GiB gives 3 GiB and false, while 9 GiB leaves only 1 GiB and gives 2 GiB and true. If the
// properties cannot be read, beyond stays 0.
DeviceSearch::Budget DeviceSearch::budget(device::Device& dev, const Parameters& parameters) {
  device::Properties props;
  std::int64_t beyond = 0;
  if (dev.properties(parameters.gpu_id, props) == device::kSuccess)
    beyond = device::memory_budget(props.total_memory) - parameters.gpu_memory;
  else
    dev.last_error();
  const std::int64_t quarter = parameters.gpu_memory / 4;
  if (beyond >= quarter) return Budget{beyond, false};
  return Budget{quarter, true};
}

std::uint64_t DeviceSearch::table_bytes(const KeyTableView& table, std::uint64_t converted_words) {
  return (words_of(table) + converted_words) * sizeof(std::uint32_t);
}

// Places the table and the converted lists in one device buffer and records where each array
// starts. Returns false when the word count does not fit 32-bit offsets, the table has no sequence
// layout, or it exceeds the budget.
bool DeviceSearch::send_table(const SearchRound& round) {
  const KeyTableView& t = round.table;
  // The bound takes part in the comparison because it travels as a parameter: a new bound must
  // rewrite param_ even when the arrays are the same.
  const Sent wanted{t.slots.data(),     t.entries.data(), t.slots.size(), t.entries.size(), t.bound,
                    round.converted_entries.data(), round.converted_entries.size()};
  if (have_table_ && wanted == sent_) return true;
  // Stays false until every offset is set, so an early exit cannot make a later round rely on a
  // table that was not fully set up.
  have_table_ = false;
  const std::uint64_t words = words_of(t) + round.converted_offsets.size() + round.converted_entries.size();
  if (words >= std::numeric_limits<std::uint32_t>::max() || t.sequence_starts.empty() ||
      static_cast<std::int64_t>(words * sizeof(std::uint32_t)) > budget_)
    return false;
  // A table sent by an earlier call for the same reference batch (and the same converted lists: their
  // order within a list may differ between builds, which changes no candidate) is still there.
  std::string identity;
  if (!round.table_identity.empty())
    identity = round.table_identity + " converted " + std::to_string(round.converted_offsets.size()) + ' ' +
               std::to_string(round.converted_entries.size()) + ' ' + std::to_string(round.ag_pass) + ' ' +
               std::to_string(round.key_length);
  table_gpu_ = buffers_.device<std::uint32_t>(kSearchBufferTable, std::max<std::uint64_t>(words, 1));
  std::string& note = buffers_.note(kSearchBufferTable);
  const bool kept = !identity.empty() && note == identity;
  // The note is cleared before copying and written again only after the last array, so a
  // half-filled buffer never carries an identity that a later call could match.
  note.clear();
  std::uint32_t at = 0;
  // Runs for a kept table too, since param_ still needs the offsets; the same arrays in the same
  // order give the same ones. With 1000 slots and 300 entries, slots start at word 0, entries at
  // 1000 and values at 1300; if values and index are empty, sequence_starts begins at 1300 as
  // well.
  auto put = [&](std::span<const std::uint32_t> a, unsigned index) {
    param_[index] = at;
    if (!kept && !a.empty()) TW_STAGE(dev_, dev_.copy_to_device(table_gpu_ + at, a.data(), a.size_bytes()));
    at += static_cast<std::uint32_t>(a.size());
  };
  put(t.slots, kSearchSlots);
  put(t.entries, kSearchEntries);
  put(t.values, kSearchValues);
  put(t.index, kSearchIndex);
  put(t.sequence_starts, kSearchSequenceStarts);
  put(t.block_sequences, kSearchBlockSequences);
  put(round.converted_offsets, kSearchConvertedOffsets);
  put(round.converted_entries, kSearchConvertedEntries);
  param_[kSearchTableWords] = at;
  param_[kSearchKeyCount] = t.key_count;
  param_[kSearchFirstScaffold] = static_cast<std::uint32_t>(t.first_scaffold);
  param_[kSearchCompact] = t.compact;
  param_[kSearchIndexShift] = t.index_shift;
  param_[kSearchBound] = t.bound;
  table_bytes_ = words * sizeof(std::uint32_t);
  sent_ = wanted;
  have_table_ = true;
  buffers_.note(kSearchBufferTable) = identity;
  if (!kept) ++tables_sent_;
  return true;
}

void DeviceSearch::send_param() {
  TW_STAGE(dev_, dev_.copy_to_device(param_gpu_, param_.data(), sizeof(param_)));
}

// Sizes the buffers from param_, so the item, unit and candidate counts must be set there before
// the call. Blocks are rounded up to cover all reads, and empty sizes are raised to 1.
void DeviceSearch::launch(const device::Kernel& kernel, std::size_t reads) {
  const auto blocks = static_cast<unsigned>(std::max<std::size_t>(
      (reads + device::kThreadsPerBlock - 1) / device::kThreadsPerBlock, 1));
  const std::size_t items = std::max<std::size_t>(param_[kSearchItems], 1);
  SearchArgs args{.table = table_gpu_,
                  .items = buffers_.device<std::uint32_t>(kSearchBufferItems, kItemWords * items),
                  .resolved = buffers_.device<std::uint32_t>(kSearchBufferResolved, kResolvedWords * items),
                  .item_starts = buffers_.device<std::uint32_t>(kSearchBufferItemStarts, reads + 1),
                  .starts = buffers_.device<std::uint64_t>(kSearchBufferStarts, reads + 1),
                  .region = nullptr,
                  .places = nullptr,
                  .counts = buffers_.device<std::uint32_t>(kSearchBufferCounts, reads + 1),
                  .records = nullptr,
                  .param = param_gpu_};
  // The unit total can pass 32 bits and is therefore kept in two parameter words: high 1 and low 5
  // mean 4294967301 units.
  const std::uint64_t units = (std::uint64_t{param_[kSearchUnitsHigh]} << 32) | param_[kSearchUnitsLow];
  args.region = buffers_.device<std::uint64_t>(kSearchBufferRegion, std::max<std::uint64_t>(units, 1));
  args.places = buffers_.device<std::int32_t>(kSearchBufferPlaces, kCandidateWords * std::max<std::uint64_t>(units, 1));
  args.records = buffers_.device<std::int32_t>(
      kSearchBufferRecords, kCandidateWords * std::max<std::size_t>(param_[kSearchCandidates], 1));
  check_launch(dev_, kernels::launch(dev_, kernel, device::LaunchConfig{blocks, 0, 0}, args), __LINE__);
}

// Appends to candidates and counts without clearing them: one count per read taken, and the
// candidates in read order. The return value is how many reads from the front were served, which
// may be fewer than given; 0 means the round was refused or had no reads.
std::size_t DeviceSearch::search(const SearchRound& round, std::vector<CandidatePlace>& candidates,
                                 std::vector<std::uint32_t>& counts) {
  const std::size_t reads = round.reads();
  // The bit test lets through only powers of two and zero: 8 & 7 is 0, but 6 & 5 is 4 and the
  // round is refused.
  if (reads == 0 || reads > round_reads() || round.neighbour_keys > search::kMaxNeighbourKeys ||
      (round.neighbour_slots & (round.neighbour_slots - 1)) != 0 || !send_table(round))
    return 0;
  ++rounds_;
  param_[kSearchReads] = static_cast<std::uint32_t>(reads);
  param_[kSearchItems] = static_cast<std::uint32_t>(round.lookups.size());
  // Units and candidates are unknown until the kernels have run; zeroing them keeps the first
  // launch from sizing buffers by the previous round's totals.
  param_[kSearchUnitsLow] = 0;
  param_[kSearchUnitsHigh] = 0;
  param_[kSearchCandidates] = 0;
  param_[kSearchNearDistance] = static_cast<std::uint32_t>(round.near_distance);
  param_[kSearchMinKeyHits] = static_cast<std::uint32_t>(round.min_key_hits);
  param_[kSearchNeighbourShift] = round.neighbour_shift;
  param_[kSearchNeighbourKeys] = round.neighbour_keys;
  param_[kSearchNeighbourSlots] = round.neighbour_slots;
  param_[kSearchRescuePlaces] = round.rescue_places;
  param_[kSearchRescueCandidates] = round.rescue_candidates;
  param_gpu_ = buffers_.device<std::uint32_t>(kSearchBufferParam, kSearchParamCount);

  // The lookups and their reads.
  const std::size_t items = std::max<std::size_t>(round.lookups.size(), 1);
  std::uint32_t* items_gpu = buffers_.device<std::uint32_t>(kSearchBufferItems, kItemWords * items);
  buffers_.device<std::uint32_t>(kSearchBufferResolved, kResolvedWords * items);
  std::uint32_t* item_starts_gpu = buffers_.device<std::uint32_t>(kSearchBufferItemStarts, reads + 1);
  if (!round.lookups.empty())
    TW_STAGE(dev_, dev_.copy_to_device(items_gpu, round.lookups.data(),
                                       round.lookups.size() * sizeof(SearchRound::Lookup)));
  TW_STAGE(dev_, dev_.copy_to_device(item_starts_gpu, round.lookup_starts.data(), (reads + 1) * sizeof(std::uint32_t)));
  send_param();

  // The working storage each read needs; the round takes the reads whose storage fits the budget
  // beside the table (at least one).
  launch(Count_Places, reads);
  std::uint64_t* starts_gpu = buffers_.device<std::uint64_t>(kSearchBufferStarts, reads + 1);
  starts_.resize(reads + 1);
  TW_STAGE(dev_, dev_.copy_to_host(starts_.data(), starts_gpu, reads * sizeof(std::uint64_t)));
  const std::int64_t room = budget_ - static_cast<std::int64_t>(table_bytes_);
  const std::uint64_t most_units = room > 0 ? static_cast<std::uint64_t>(room) / kUnitBytes : 0;
  std::uint64_t units = 0;
  std::size_t taken = 0;
  // Replaces each read's need by its start, reading the need before overwriting it. With needs 5,
  // 7, 4 and room for 14 units, the starts become 0 and 5, the third read would reach 16 and stops
  // the loop, and the closing value is 12. The first read is taken whatever its need, so a round
  // always advances.
  for (; taken < reads; ++taken) {
    const std::uint64_t need = starts_[taken];
    if (taken > 0 && units + need > most_units) break;
    starts_[taken] = units;
    units += need;
  }
  starts_[taken] = units;
  TW_STAGE(dev_, dev_.copy_to_device(starts_gpu, starts_.data(), (taken + 1) * sizeof(std::uint64_t)));
  // Lowering the read count to those taken keeps the later kernels to reads that were given
  // storage.
  param_[kSearchReads] = static_cast<std::uint32_t>(taken);
  param_[kSearchUnitsLow] = static_cast<std::uint32_t>(units);
  param_[kSearchUnitsHigh] = static_cast<std::uint32_t>(units >> 32);
  send_param();

  // The candidates of each read, then one after the other.
  launch(Expand_Candidates, taken);
  std::uint32_t* counts_gpu = buffers_.device<std::uint32_t>(kSearchBufferCounts, reads + 1);
  counts_.resize(taken + 1);
  TW_STAGE(dev_, dev_.copy_to_host(counts_.data(), counts_gpu, taken * sizeof(std::uint32_t)));
  const std::size_t first = counts.size();
  // The counts must be handed over before the next loop overwrites counts_ with offsets.
  counts.insert(counts.end(), counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(taken));
  std::uint64_t total = 0;
  // Counts 3, 0, 2 become offsets 0, 3, 3 with a total of 5; a read without candidates shares its
  // offset with the next read.
  for (std::size_t r = 0; r < taken; ++r) {
    const std::uint32_t c = counts_[r];
    counts_[r] = static_cast<std::uint32_t>(total);
    total += c;
  }
  // The total in words must stay within 32 bits. This check comes before any offset is used, and
  // the refusal takes back the counts just appended; candidates has not been touched yet.
  if (total >= std::numeric_limits<std::uint32_t>::max() / kCandidateWords) {
    counts.resize(first);
    return 0;
  }
  counts_[taken] = static_cast<std::uint32_t>(total);
  TW_STAGE(dev_, dev_.copy_to_device(counts_gpu, counts_.data(), (taken + 1) * sizeof(std::uint32_t)));
  // Has to be set before the launch, which sizes the record buffer from it.
  param_[kSearchCandidates] = static_cast<std::uint32_t>(total);
  send_param();
  launch(Compact_Candidates, taken);
  const std::size_t at = candidates.size();
  candidates.resize(at + total);
  if (total > 0)
    TW_STAGE(dev_, dev_.copy_to_host(candidates.data() + at,
                                     buffers_.device<std::int32_t>(kSearchBufferRecords, kCandidateWords * total),
                                     total * sizeof(CandidatePlace)));
  return taken;
}

}  // namespace tw::stage
