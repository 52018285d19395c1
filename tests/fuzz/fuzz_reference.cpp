// Harness of the reference batch reader and of the key table of its batches. Batches are read
// with a small scaffold_batch_size and overlap; the pieces are put back together at their offsets
// (consecutive pieces must share overlap + 1 characters) and compared with one batch of the whole
// file and with a byte-level model. Each batch's key table is compared with a direct count.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "harnesses.hpp"
#include "input/input.hpp"
#include "reader_models.hpp"

namespace tw::fuzz {
namespace {

void check_sequences(const Reference& ref) {
  for (const std::string& s : ref.sequences) {
    TW_FUZZ_CHECK(!s.empty(), "empty sequence inside a batch");
    TW_FUZZ_CHECK(std::none_of(s.begin(), s.end(),
                               [](char c) {
                                 return (c >= 'a' && c <= 'z') || c == '\n' || c == '\0';
                               }),
                  "sequence holds lower case or a line end");
  }
  TW_FUZZ_CHECK(ref.first_scaffold >= 0 &&
                    static_cast<std::size_t>(ref.first_scaffold) + ref.sequences.size() ==
                        ref.names.size(),
                "names index: first_scaffold " + std::to_string(ref.first_scaffold) + " + " +
                    std::to_string(ref.sequences.size()) + " sequences, " +
                    std::to_string(ref.names.size()) + " names");
}

// The key table of the batch against a direct count: list v holds (p, first_scaffold + j) for
// every p with p + k < length of sequence j whose k characters are all A, C, G, T and code v.
void check_key_table(Reference& ref, const Parameters& p) {
  const Call c = call([&] { build_key_table(ref, p); });
  TW_FUZZ_CHECK(!c.ended, "the key table was refused");
  const std::size_t k = p.key_length;
  const std::size_t count = static_cast<std::size_t>(ref.key_count);
  TW_FUZZ_CHECK(ref.keys.key_count() == count, "key table size");
  struct Entry {
    std::size_t value;
    KeyOccurrence at;
  };
  std::vector<Entry> expected;
  for (std::size_t j = 0; j < ref.sequences.size(); ++j) {
    const std::string& s = ref.sequences[j];
    for (std::size_t pos = 0; pos + k < s.size(); ++pos) {
      std::size_t v = 0;
      bool valid = true;
      for (std::size_t i = 0; i < k && valid; ++i) {
        const char ch = s[pos + i];
        const std::size_t code = ch == 'A' ? 0 : ch == 'C' ? 1 : ch == 'G' ? 2 : ch == 'T' ? 3 : 4;
        valid = code < 4;
        v |= (code & 3) << (2 * i);
      }
      if (valid)
        expected.push_back({v, {static_cast<std::int32_t>(pos),
                                ref.first_scaffold + static_cast<std::int32_t>(j)}});
    }
  }
  // Lists in key order, each in insertion order.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Entry& a, const Entry& b) { return a.value < b.value; });
  std::size_t next = 0;
  for (std::size_t v = 0; v < count; ++v) {
    for (const KeyOccurrence& got : ref.keys[v]) {
      TW_FUZZ_CHECK(next < expected.size() && expected[next].value == v &&
                        expected[next].at.position == got.position &&
                        expected[next].at.scaffold == got.scaffold,
                    "entry " + std::to_string(next) + " of the key table (key " + std::to_string(v) + ")");
      ++next;
    }
  }
  TW_FUZZ_CHECK(next == expected.size(), "key table misses entries");
}

}  // namespace

void fuzz_reference(const std::uint8_t* data, std::size_t size) {
  Control control(data, size);
  Parameters p;
  const std::uint16_t batch_word = control.word();
  // At least a twelfth of the fuzzed text, so that an input needs few reader calls.
  p.scaffold_batch_size = std::max<std::uint64_t>(1 + batch_word % 2048, (size > 5 ? size - 5 : 0) / 12);
  // Bits the batch size leaves unused: the key length of the key-table check, 0 for none.
  p.key_length = (batch_word >> 11) % 8;
  const std::int64_t overlap = control.word() % 700;
  p.gpu_id = 2;
  // Padding: one line of text before the first header, which the reader skips.
  const std::size_t filler = padding_length(control.byte(), 1);
  const std::string file =
      (filler > 0 ? std::string(filler, 'x') + "\n" : std::string()) + std::string(control.rest());
  // A file that begins like a compressed one is read as such (gzip, BGZF) or refused (xz, bzip2,
  // zstd): the text models do not apply.
  for (const std::string_view magic : {std::string_view("\x1f\x8b"), std::string_view("\xfd" "7zXZ"),
                                       std::string_view("BZh"), std::string_view("\x28\xb5\x2f\xfd")})
    if (file.rfind(magic, 0) == 0) return;
  ScratchFile& scratch = ScratchFile::get();
  scratch.write(file);
  const std::int64_t m = static_cast<std::int64_t>(p.scaffold_batch_size);
  const ModelReference model = model_reference(file);
  const std::string batched_path = batched_file(file, size);
  if (!model.fault.empty()) {
    // A refused file: the batches end the run with the refusal line, and so does one batch.
    Reference ref;
    ref.file_name = batched_path;
    ref.overlap = overlap;
    bool refused = false;
    for (std::size_t call_no = 0; call_no < file.size() + 2 && !refused; ++call_no) {
      const Call c = call([&] { getNextScaff(ref, p); });
      TW_FUZZ_CHECK(!c.ended || c.said(fault_line(batched_path, model.fault)),
                    "refusal: " + (c.lines.empty() ? std::string() : c.lines.front()) + ", model " + model.fault);
      refused = c.ended;
      TW_FUZZ_CHECK(refused || !ref.sequences.front().empty(), "a file the model refuses was read to its end");
    }
    TW_FUZZ_CHECK(refused, "a file the model refuses was read: " + model.fault);
    Reference all;
    all.file_name = scratch.path();
    Parameters one = p;
    one.scaffold_batch_size = std::numeric_limits<std::uint64_t>::max();
    const Call c = call([&] { getNextScaff(all, one); });
    TW_FUZZ_CHECK(c.ended && c.said(fault_line(scratch.path(), model.fault)), "refusal of one batch");
    return;
  }

  std::vector<std::string> scaffolds;  // put together from the pieces
  std::vector<std::string> names;      // the name of each of them
  Reference ref;
  ref.file_name = batched_path;
  ref.overlap = overlap;
  ref.key_count = std::int64_t{1} << (2 * p.key_length);
  const std::size_t max_calls = file.size() + 2;
  bool finished = false;
  for (std::size_t call_no = 0; call_no < max_calls; ++call_no) {
    const bool continuation = ref.cut;
    const Call c = call([&] { getNextScaff(ref, p); });
    TW_FUZZ_CHECK(!c.ended, "the reference reader ended the run: " + (c.lines.empty() ? std::string() : c.lines.front()));
    TW_FUZZ_CHECK(c.lines.empty(), "reference reader message: " + c.lines.front());
    TW_FUZZ_CHECK(!ref.sequences.empty(), "a batch without sequences");
    if (ref.sequences.front().empty()) {
      TW_FUZZ_CHECK(ref.sequences.size() == 1, "end signal with further sequences");
      TW_FUZZ_CHECK(ref.next_position == -1 && !ref.cut, "end signal before the end");
      TW_FUZZ_CHECK(!continuation, "end signal where a cut scaffold continues");
      finished = true;
      break;
    }
    check_sequences(ref);
    if (p.key_length > 0) check_key_table(ref, p);
    std::int64_t total = 0;
    for (const std::string& s : ref.sequences) total += static_cast<std::int64_t>(s.size());
    TW_FUZZ_CHECK(ref.sequences.size() == 1 || total <= m,
                  "batch of " + std::to_string(total) + " characters over " + std::to_string(m));
    for (std::size_t j = 0; j < ref.sequences.size(); ++j) {
      const std::string& piece = ref.sequences[j];
      const std::string& name = ref.names[static_cast<std::size_t>(ref.first_scaffold) + j];
      if (j == 0 && continuation) {
        std::string& whole = scaffolds.back();
        const std::int64_t at = ref.first_offset;
        TW_FUZZ_CHECK(name == names.back(), "continuation piece under another name");
        TW_FUZZ_CHECK(at >= 0 && at <= static_cast<std::int64_t>(whole.size()) &&
                          static_cast<std::int64_t>(whole.size()) - at == overlap + 1,
                      "continuation at " + std::to_string(at) + " of a scaffold part of " +
                          std::to_string(whole.size()) + " with overlap " + std::to_string(overlap));
        const std::size_t shared = whole.size() - static_cast<std::size_t>(at);
        TW_FUZZ_CHECK(piece.size() >= shared && piece.compare(0, shared, whole, at, shared) == 0,
                      "continuation piece does not repeat the overlap");
        whole.append(piece, shared, std::string::npos);
      } else {
        TW_FUZZ_CHECK(j > 0 || ref.first_offset == 0, "first_offset of a batch that starts a scaffold");
        scaffolds.push_back(piece);
        names.push_back(name);
      }
    }
    if (ref.cut) {
      TW_FUZZ_CHECK(ref.sequences.back().size() > 200, "a cut piece of 200 characters or fewer");
      TW_FUZZ_CHECK(ref.next_position > 0 && static_cast<std::uint64_t>(ref.next_position) <= file.size(),
                    "cut without a resume position");
    } else if (ref.next_position != -1) {
      TW_FUZZ_CHECK(ref.next_position > 0 &&
                        static_cast<std::uint64_t>(ref.next_position) <= file.size() &&
                        file[static_cast<std::size_t>(ref.next_position) - 1] == '>',
                    "resume position not after a header marker");
    }
  }
  TW_FUZZ_CHECK(finished, "the reader did not reach the end of the file");

  // The whole file as one batch: every scaffold whole.
  Reference all;
  all.file_name = scratch.path();
  all.overlap = overlap;
  Parameters one = p;
  one.scaffold_batch_size = std::numeric_limits<std::uint64_t>::max();
  const Call c = call([&] { getNextScaff(all, one); });
  TW_FUZZ_CHECK(!c.ended && c.lines.empty(), "the reference reader failed on one batch");
  TW_FUZZ_CHECK(all.next_position == -1 && !all.cut, "one batch of the whole file has a successor");
  if (all.sequences.size() == 1 && all.sequences.front().empty()) {
    TW_FUZZ_CHECK(model.sequences.empty(), "scaffolds of the model missing");
    TW_FUZZ_CHECK(scaffolds.empty(), "batches hold scaffolds that one batch does not");
    return;
  }
  check_sequences(all);
  TW_FUZZ_CHECK(all.sequences == scaffolds, "pieces put together differ from the whole scaffolds");
  TW_FUZZ_CHECK(all.names == names, "scaffold names differ between batch sizes");
  TW_FUZZ_CHECK(all.sequences == model.sequences, "scaffolds differ from the model");
  TW_FUZZ_CHECK(all.names == model.names, "scaffold names differ from the model");
}

}  // namespace tw::fuzz
