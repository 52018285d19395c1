// The mapping run: alignment_SW sets up the reference batches and the batch pipeline and maps each
// read file; FileMapping is what a file's batches go through (read, scoring passes, traceback,
// pairing, writing).
#include "driver/driver.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "candidates/candidates.hpp"
#include "config/core_budget.hpp"
#include "config/run_exit.hpp"
#include "device/buffer_pool.hpp"
#include "driver/batch_memory.hpp"
#include "driver/batch_pipeline.hpp"
#include "driver/paired_driving.hpp"
#include "driver/passes.hpp"
#include "input/input.hpp"
#include "input/reference_batches.hpp"
#include "output/output.hpp"
#include "stages/mixed_stage.hpp"
#include "stages/refine_stage.hpp"
#include "stages/score_stage.hpp"
#include "stages/traceback_stage.hpp"

namespace tw {
namespace {

// The scoring steps of a read batch: read keys, and the score stage of the mode for one strand
// (Sw with the strand's flag, or in mode 4 Sw_double into the mixed-mode table).
class BatchScoring final : public ScoringSteps {
 public:
  BatchScoring(const RunContext& context, const Parameters& p, Reads& reads, MixedHitTable& mixed)
      : context_(context), p_(p), reads_(reads), mixed_(mixed) {}
  void begin_pass(bool ag_pass) override {
    if (!ag_pass) reads_.fit_size(p_.both_strands);
    lookup_ = p_.mode == Mode::Bisulfite ? parseLookup(p_, ag_pass) : BisulfiteLookup{};
  }
  void read_keys(bool forward) override { reads_.map_keys(forward, p_, context_.host); }
  void score(const Reference& batch, bool forward, bool flag, bool ag_pass) override {
    reads_.forward = forward;
    if (p_.mode == Mode::Mixed)
      Sw_double(context_, batch, reads_, p_, ag_pass, mixed_);
    else
      Sw(context_, batch, reads_, p_, flag, lookup_);
  }
  void end_pass(bool) override { reads_.clear_keys(); }

 private:
  const RunContext& context_;
  const Parameters& p_;
  Reads& reads_;
  MixedHitTable& mixed_;
  BisulfiteLookup lookup_;
};
// Maps `batch` single-end against every reference batch with the stages of the mode, and traces
// its hits (the mates of a paired run left without a hit next to their reads). `announce`: the
// traceback is announced with a "\tCalc Output" line.
void map_single_end(const RunContext& context, const Parameters& p, ReferenceBatches& batches, Reads& batch,
                    bool announce = false) {
  // Mode 4: the mixed-mode hit table of this batch (2K lists per read).
  MixedHitTable mixed;
  if (p.mode == Mode::Mixed) mixed = make_mixed_table(batch, p);
  BatchScoring steps(context, p, batch, mixed);
  run_passes(p, batches, static_cast<std::int64_t>(batch.max_length + p.corridor), steps);
  // Presets: equally good places beyond those kept are shared out by the reads' tie order.
  if (p.equal_hits_by_read && p.best_hits == 1 && p.mode != Mode::Mixed)
    for (Matches& hits : batch.hits) keep_equal_places_by_tie_order(hits, p.max_equal_hits, &batches.named().names);
  // Mode 4: keep the hits on which every scheme and kind agree.
  if (p.mode == Mode::Mixed) say("erased reads: " + std::to_string(combine_mixed_hits(batch, mixed)));
  if (announce) say("\tCalc Output");
  CalcOutput3(context, batches, batch, p);
}

// What the batches of one read file (and its mate file) go through: read, mapped against every
// reference batch (and paired), written to the file's output.
class FileMapping final : public BatchWork {
 public:
  FileMapping(const RunContext& context, const Parameters& p, ReferenceBatches& batches,
              const std::vector<std::string>& references, std::string output, PairedRun* pairing)
      : context_(context), p_(p), batches_(batches), references_(references), output_(std::move(output)),
        pairing_(pairing) {}

  void read(ReadBatch& batch) override { read_batch(batch, p_, pairing_, context_.host); }

  // Lanes once the reference batches can be shared (kept ones at once, else after a first visit).
  unsigned open_lanes(const ReadBatch& batch, unsigned wanted, unsigned lanes) override {
    if (wanted >= 2 && batches_.share()) {
      const std::uint64_t length = std::max(batch.reads.max_length, batch.mates.max_length);
      lanes = lanes_that_fit(context_, p_, references_, pairing_ != nullptr, length, wanted);
    }
    // Paired reads are read while the mates are read only where several lanes wait for them; the
    // read batch read ahead is held beside the lanes' batches (lanes_that_fit counts it).
    if (pairing_ != nullptr) pairing_->read_reads_ahead(lanes > 1);
    return lanes;
  }

  // Check, scoring passes, traceback, pairing.
  void map(ReadBatch& batch, const RunContext& lane) override {
    Reads& reads = batch.reads;
    Reads& mates = batch.mates;
    check_batch_memory(lane, reads, mates, p_);
    map_single_end(lane, p_, batches_, reads, true);
    if (pairing_ != nullptr) {
      pairing_->pair(batches_, mates, reads, batches_.named().names,
                     [this, &lane](Reads& b, const Parameters& p) { map_single_end(lane, p, batches_, b); }, &lane);
    }
    // SAM output: the written alignments of long or crowded indels, and split reads' pieces.
    if (p_.output_format != 0) {
      refine::refine_alignments(lane, batches_, reads, p_);
      if (pairing_ != nullptr) refine::refine_alignments(lane, batches_, mates, p_);
    }
  }

  const Reference& names() override { return batches_.named(); }

  BatchFigures write(Reads& reads, Reads& mates, const Reference& names) override {
    return p_.output_format != 0 ? printToFile_sam(*context_.sam, output_, reads, mates, p_, names, context_.host)
                                 : printToFile(output_, reads, mates, p_, names, context_.host);
  }

  void stop() override {
    if (pairing_ != nullptr) pairing_->stop();  // lanes waiting for an earlier batch's insert size go on
  }

 private:
  const RunContext& context_;
  const Parameters& p_;
  ReferenceBatches& batches_;
  const std::vector<std::string>& references_;
  const std::string output_;
  PairedRun* pairing_;  // paired runs: reads the mates and pairs the ends
};

// Maps read file `read_file` (with mate file `mate_file` when `paired`) into `output` through
// `pipeline`; the reference batches are prepared while its first batch is read when `first`.
void map_file(const RunContext& context, const Parameters& p, ReferenceBatches& batches,
              const std::vector<std::string>& references, BatchPipeline& pipeline, bool paired,
              const std::string& read_file, const std::string& mate_file, const std::string& output, bool first) {
  // Paired runs: the mate batch, read in step with the read batch (empty in a single-end run).
  ReadBatch batch;
  batch.reads.file_name = read_file;
  if (paired) batch.mates.file_name = mate_file;
  PairedRun pairing(context, p);
  say("Read File: " + read_file);
  if (paired) say("Pair File: " + mate_file);
  FileMapping work(context, p, batches, references, output, paired ? &pairing : nullptr);
  say("Part: " + std::to_string(batch.reads.part));
  {
    // Reads of 100 characters are a guess at the overlap; see ReferenceBatches::prepare.
    std::optional<ReferencePreparation> preparing;
    if (first) preparing.emplace(batches, static_cast<std::int64_t>(100 + p.corridor));
    // Lanes are likely: the second read batch is read while the first one's mates are.
    if (paired) pairing.read_reads_ahead(pipeline.wanted() > 1);
    const CoreHold core;
    work.read(batch);
  }
  pipeline.run(work, std::move(batch));
  if (p.output_format != 0) finish_sam_output(*context.sam, output);
  if (paired) pairing.finish(read_file, mate_file);
}

}  // namespace

void alignment_SW(const RunContext& context, Parameters parameters, std::vector<std::string> references,
                  std::vector<std::string> reads_list, std::vector<std::string> outputs,
                  std::vector<std::string> pairs) {
  const Parameters& p = parameters;
  // Output files that cannot be written stop the run before any mapping is done.
  if (p.output_format != 0 && context.sam == nullptr) throw std::logic_error("SAM output without its settings");
  for (const std::string& output : outputs) check_output_files(output, !pairs.empty(), p.output_format != 0);
  // Reference batches are read and keyed once when they all fit this budget.
  ReferenceBatches batches(references, p, ReferenceBatches::default_budget(), context.host);
  if (context.reference_index != nullptr) batches.use_index(*context.reference_index, context.index_fallback);
  const bool paired = !pairs.empty();
  BatchPipeline pipeline(context, wanted_lanes(context, paired), paired);
  for (std::size_t i = 0; i < reads_list.size(); ++i)
    map_file(context, p, batches, references, pipeline, paired, reads_list[i], paired ? pairs[i] : std::string(),
             outputs[i], i == 0);
  if (context.progress != nullptr) {
    context.progress->set_lanes(pipeline.lanes_run(), pipeline.most_at_once());
    context.progress->add_pipeline_seconds(pipeline.seconds());
  }
  say("cleaning up memory");
  references.clear();
  reads_list.clear();
  outputs.clear();
  say("closing the program");
}

}  // namespace tw
