#pragma once
// The candidate search on the device: a CandidateSearch that sends the key table of the reference
// batch to the device once, and for each round of reads its lookups, and runs the expansion there
// (kernels/candidate_search.hpp). The candidates are those of the host expansion, bit for bit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "candidates/candidates.hpp"
#include "kernels/candidate_search.hpp"
#include "stages/stage_device.hpp"

namespace tw::stage {

class DeviceSearch final : public CandidateSearch {
 public:
  // `budget`: device bytes the table and a round's working storage may take.
  DeviceSearch(device::Device& dev, StageBuffers& buffers, std::int64_t budget);
  std::size_t round_reads() const override;
  std::size_t search(const SearchRound& round, std::vector<CandidatePlace>& candidates,
                     std::vector<std::uint32_t>& counts) override;

  // Device bytes the search may take on `dev` for a run with `parameters`: the card's memory that the
  // stage budget (Parameters::gpu_memory, capped below what the card holds) leaves, or, where that is
  // less than a quarter of the budget, a quarter of the budget, which the stages then give up
  // (`from_stage_budget`).
  struct Budget {
    std::int64_t bytes = 0;
    bool from_stage_budget = false;
  };
  static Budget budget(device::Device& dev, const Parameters& parameters);

  // Device bytes of the key table of `table` (and of converted lists of `converted_words`).
  static std::uint64_t table_bytes(const KeyTableView& table, std::uint64_t converted_words);
  // Rounds searched and key tables sent so far (for the tests).
  std::size_t rounds() const { return rounds_; }
  std::size_t tables_sent() const { return tables_sent_; }

 private:
  // Sends the table of the round unless it is the one on the device; false when it does not fit.
  bool send_table(const SearchRound& round);
  void launch(const device::Kernel& kernel, std::size_t reads);
  void send_param();

  device::Device& dev_;
  StageBuffers& buffers_;
  std::int64_t budget_;
  // What the table buffer holds: the arrays it was sent from.
  struct Sent {
    const std::uint32_t* slots = nullptr;
    const std::uint32_t* entries = nullptr;
    std::size_t slot_count = 0, entry_count = 0;
    std::uint32_t bound = 0;
    const std::uint32_t* converted = nullptr;
    std::size_t converted_count = 0;
    bool operator==(const Sent&) const = default;
  };
  Sent sent_;
  bool have_table_ = false;
  std::uint32_t* table_gpu_ = nullptr;
  std::uint64_t table_bytes_ = 0;
  std::array<std::uint32_t, kernels::kSearchParamCount> param_{};
  std::uint32_t* param_gpu_ = nullptr;
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint32_t> counts_;
  std::size_t rounds_ = 0;
  std::size_t tables_sent_ = 0;
};

}  // namespace tw::stage
