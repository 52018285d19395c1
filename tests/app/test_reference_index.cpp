// The saved reference index: runs that map it write the same bytes as runs that read and key the
// reference; an index that is damaged, stale or built with other settings is refused with a line
// saying why (and never used); the subcommand and its check keep the mapping forms intact.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "device/worker_pool.hpp"
#include "input/reference_index.hpp"
#include "seeding/seeding.hpp"
#include "support/parameter_file.hpp"
#include "support/process.hpp"
#include "support/sequences.hpp"
#include "support/text_formats.hpp"

namespace tw {
namespace {

using test::run_binary;
using test::RunResult;
using test::ScratchDir;
using test::slurp;

// A mutated copy of `s`: every `every`-th base changed.
std::string mutated(std::string s, std::size_t every, std::size_t phase) {
  for (std::size_t i = phase; i < s.size(); i += every) s[i] = s[i] == 'A' ? 'G' : 'A';
  return s;
}

// Three scaffolds with planted repeats: one element copied eight times (exact, at 1 %, 3 % and
// 5 % divergence, on both strands), a tandem repeat, N runs, lower case, other letters (R, a
// carriage return) and a short scaffold that is never cut.
struct Genome {
  std::string chr1, chr2, chr3;
};

Genome make_genome() {
  const std::string element = test::random_sequence(300, 901);
  std::string chr1, chr2;
  for (int i = 0; i < 8; ++i) {
    chr1 += test::random_sequence(700, 910 + i);
    std::string copy = i < 2 ? element : mutated(element, i < 4 ? 100 : i < 6 ? 33 : 20, i);
    chr1 += i % 2 ? test::revcomp(copy) : copy;
  }
  std::string unit = test::random_sequence(37, 950);
  for (int i = 0; i < 30; ++i) chr1 += unit;
  chr1 += std::string(250, 'N') + test::random_sequence(900, 951);
  chr2 = test::random_sequence(2500, 960) + element + "NNNNN" + test::random_sequence(1800, 961);
  for (std::size_t i = 1200; i < 1260; ++i) chr2[i] = static_cast<char>(std::tolower(chr2[i]));
  chr2[3000] = 'R';
  const std::string chr3 = test::random_sequence(150, 970);
  return {chr1, chr2, chr3};
}

std::string genome_fasta(const Genome& g) {
  std::string text = test::fasta({{"chr1 first", g.chr1}, {"chr2", g.chr2}});
  // A line with a carriage return (kept as a letter by the reader) and the short scaffold.
  text += ">chr3\n" + g.chr3.substr(0, 70) + "\r\n" + g.chr3.substr(70) + "\n";
  return text;
}

// Reads from both strands of every scaffold, many inside the repeats, with a mismatch each.
test::Records make_reads(const Genome& g, std::size_t length, std::size_t count, std::uint64_t seed) {
  test::Records reads;
  const std::string* scaffolds[] = {&g.chr1, &g.chr2};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& s = *scaffolds[i % 3 == 2 ? 1 : 0];
    const std::size_t at = (i * 131 + seed * 17) % (s.size() - length);
    std::string r = s.substr(at, length);
    for (char& c : r) c = static_cast<char>(std::toupper(c));
    r[(i * 7) % length] = r[(i * 7) % length] == 'C' ? 'T' : 'C';
    if (i % 2) r = test::revcomp(r);
    std::string name = "r";
    name.append(std::to_string(i)).append("_").append(std::to_string(at));
    reads.push_back({name, r});
  }
  return reads;
}

// A run's output files (the @PG line names the command and is left out).
std::string outputs(const std::string& base) {
  std::string all;
  for (const std::string suffix : {"", "_notmapped.fa", "_notmapped_pair.fa"}) {
    const std::string f = base + suffix;
    if (!std::filesystem::exists(f)) continue;
    std::string text = slurp(f);
    if (const std::size_t pg = text.find("@PG"); pg != std::string::npos) text.erase(pg, text.find('\n', pg) - pg);
    all += "== " + suffix + "\n" + text;
  }
  return all;
}

struct Fixture {
  ScratchDir dir;
  Genome genome = make_genome();
  std::string ref, reads, mates, long_reads;
  Fixture() {
    ref = dir.write("ref.fa", genome_fasta(genome));
    reads = dir.write("reads.fq", test::fastq(make_reads(genome, 60, 600, 1)));
    test::Records m = make_reads(genome, 60, 600, 1);
    for (auto& r : m) r.second = test::revcomp(r.second);  // mates: the other strand of the same place
    mates = dir.write("mates.fq", test::fastq(m));
    long_reads = dir.write("long.fq", test::fastq(make_reads(genome, 90, 300, 2)));
  }
  std::string params(test::ParameterFile p, const std::string& name = "p.txt") const {
    return dir.write(name, p.text());
  }
};

test::ParameterFile base_parameters() {
  test::ParameterFile p = test::local_parameters();
  p[10] = "4000";  // scaffold_batch_size: several batches, chr1 cut into pieces
  p[8] = "2";      // best_hits
  return p;
}

RunResult build_index(const Fixture& f, const std::string& params, const std::string& out,
                      const std::string& read_length = "60") {
  return run_binary(TW_BINARY, {params, "index", "--read-length", read_length, f.ref, "-o", out});
}

TEST(ReferenceIndex, RunsWithTheIndexWriteTheSameBytes) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(test::ParameterFile&)> set;
    bool sam, paired;
    const char* threads;
    bool long_reads;  // reads of another length than the index was cut for
  };
  const std::vector<Case> cases{
      {"local text", [](test::ParameterFile&) {}, false, false, "4", false},
      {"local SAM one thread", [](test::ParameterFile&) {}, true, false, "1", false},
      {"global SAM", [](test::ParameterFile& p) { p[13] = "2"; p[9] = "0"; }, true, false, "4", false},
      {"bisulfite text", [](test::ParameterFile& p) { p[13] = "0"; }, false, false, "4", false},
      {"bisulfite SAM forward first", [](test::ParameterFile& p) { p[13] = "0"; p[22] = "1"; }, true, false, "3", false},
      {"paired SAM", [](test::ParameterFile& p) { p[8] = "4"; }, true, true, "4", false},
      {"paired text", [](test::ParameterFile&) {}, false, true, "2", false},
      {"one reference batch", [](test::ParameterFile& p) { p[10] = "50000000"; }, true, false, "4", false},
      {"reads of another length", [](test::ParameterFile&) {}, true, false, "4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ParameterFile p = base_parameters();
    c.set(p);
    const std::string params = f.params(p);
    std::filesystem::remove(f.ref + ".twi");
    auto map = [&](const std::string& reference, const std::string& out) {
      std::vector<std::string> args{"-t", c.threads};
      if (c.sam) args.push_back("--sam");
      args.push_back(params);
      if (c.paired) args.push_back("-p");
      args.push_back(reference);
      args.push_back(c.long_reads ? f.long_reads : f.reads);
      if (c.paired) args.push_back(f.mates);
      args.push_back(out);
      return run_binary(TW_BINARY, args);
    };
    const RunResult plain = map(f.ref, f.dir.file("plain.out"));
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ((plain.out + plain.err).find("Reference index"), std::string::npos);
    const std::string expected = outputs(f.dir.file("plain.out"));
    ASSERT_GT(expected.size(), 2000u);

    const RunResult built = build_index(f, params, f.ref + ".twi");
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const RunResult beside = map(f.ref, f.dir.file("beside.out"));
    ASSERT_EQ(beside.status, 0) << beside.out << beside.err;
    EXPECT_NE((beside.out + beside.err).find("Reference index: " + f.ref + ".twi"), std::string::npos);
    EXPECT_TRUE(outputs(f.dir.file("beside.out")) == expected);

    const RunResult named = map(f.ref + ".twi", f.dir.file("named.out"));
    ASSERT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_TRUE(outputs(f.dir.file("named.out")) == expected);
    // Reads of another length than the cut: the index says it no longer serves, the file is read.
    const bool switched = (beside.out + beside.err).find("Index not used from here on") != std::string::npos;
    EXPECT_EQ(switched, c.long_reads);
  }
}

// Replaces `count` bytes at `at` (negative: from the end) of a file.
void poke(const std::string& path, long at, const std::string& bytes) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(at, at < 0 ? std::ios::end : std::ios::beg);
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The place of a section of `kind` in an index (from its directory), or -1.
long section_offset(const std::string& index, std::uint32_t kind) {
  const std::string text = slurp(index);
  std::uint64_t dir = 0, count = 0;
  std::memcpy(&dir, text.data() + 24, 8);
  std::memcpy(&count, text.data() + 32, 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t k = 0;
    std::uint64_t offset = 0, bytes = 0;
    std::memcpy(&k, text.data() + dir + 32 * i, 4);
    std::memcpy(&offset, text.data() + dir + 32 * i + 8, 8);
    std::memcpy(&bytes, text.data() + dir + 32 * i + 16, 8);
    if (k == kind && bytes > 16) return static_cast<long>(offset);
  }
  return -1;
}

TEST(ReferenceIndex, StaleOrDamagedIndexIsRefusedWithTheReason) {
  Fixture f;
  const std::string params = f.params(base_parameters());
  const RunResult plain = run_binary(TW_BINARY, {"--sam", params, f.ref, f.reads, f.dir.file("plain.sam")});
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string expected = outputs(f.dir.file("plain.sam"));
  const std::string pristine_ref = slurp(f.ref);

  struct Row {
    const char* name;
    std::function<void(const std::string& index)> damage;  // applied to a fresh index
    std::function<void(test::ParameterFile&)> settings;     // of the mapping run
    const char* why;                                        // in the refusal line
  };
  const auto none = [](test::ParameterFile&) {};
  const std::vector<Row> rows{
      {"truncated file", [](const std::string& i) { std::filesystem::resize_file(i, std::filesystem::file_size(i) - 100); },
       none, "truncated"},
      {"cut to a few bytes", [](const std::string& i) { std::filesystem::resize_file(i, 100); }, none, "too short"},
      {"not an index", [](const std::string& i) { poke(i, 0, "XXXXXXXX"); }, none, "not an index file"},
      {"other format version", [](const std::string& i) { poke(i, 8, std::string("\x63\0\0\0", 4)); }, none,
       "index format version 99"},
      {"flipped byte in the header", [](const std::string& i) { poke(i, 100, "\x5a"); }, none,
       "header or directory is damaged"},
      {"flipped byte in the directory", [](const std::string& i) { poke(i, -20, "\x5a"); }, none,
       "header or directory is damaged"},
      {"flipped byte in the names", [](const std::string& i) { poke(i, section_offset(i, 1) + 20, "\x5a"); }, none,
       "a section is damaged"},
      {"flipped byte in a key table", [](const std::string& i) { poke(i, section_offset(i, 7) + 12, "\x5a"); }, none,
       "a section is damaged"},
      {"flipped byte in the letters", [](const std::string& i) { poke(i, section_offset(i, 4) + 3, "\x5a"); }, none,
       "a section is damaged"},
      {"other key_length", [](const std::string&) {}, [](test::ParameterFile& p) { p[1] = "9"; },
       "built with key_length 8, the run uses 9"},
      {"other scaffold_batch_size", [](const std::string&) {}, [](test::ParameterFile& p) { p[10] = "5000"; },
       "built with scaffold_batch_size 4000, the run uses 5000"},
  };
  for (const bool named : {false, true}) {
    for (const Row& row : rows) {
      // A file that does not begin as an index is, named as the reference, a reference file.
      if (named && std::string(row.name) == "not an index") continue;
      SCOPED_TRACE(std::string(row.name) + (named ? ", index named as the reference" : ", index beside the reference"));
      const std::string index = f.ref + ".twi";
      ASSERT_EQ(build_index(f, params, index).status, 0);
      row.damage(index);
      test::ParameterFile p = base_parameters();
      row.settings(p);
      const std::string run_params = f.params(p, "run.txt");
      std::filesystem::remove(f.dir.file("out.sam"));
      const RunResult r = run_binary(TW_BINARY, {"--sam", run_params, named ? index : f.ref, f.reads, f.dir.file("out.sam")});
      const std::string said = r.out + r.err;
      EXPECT_NE(said.find(row.why), std::string::npos) << said;
      if (!named) {
        // Passed over: the run reads the reference and writes what it would without the index.
        EXPECT_EQ(r.status, 0) << said;
        EXPECT_NE(said.find("Index " + index + " not used: "), std::string::npos) << said;
        EXPECT_EQ(said.find("Reference index:"), std::string::npos);
        if (p[1] == "8" && p[10] == "4000") {
          EXPECT_TRUE(outputs(f.dir.file("out.sam")) == expected);
        }
      } else {
        // Named: the run fails and writes no output.
        EXPECT_EQ(r.status, 2) << said;
        EXPECT_NE(said.find("Refused index " + index + ": "), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("out.sam")));
      }
      std::filesystem::remove(index);
    }
  }

  // The reference beside the index changed (other size; same size, other letter) or was only
  // touched (same bytes, new time: still used).
  struct RefRow {
    const char* name;
    std::function<void()> change;
    const char* why;  // empty: the index is used
  };
  const std::vector<RefRow> ref_rows{
      {"reference grown", [&] { std::ofstream(f.ref, std::ios::app) << ">chr4\nACGTACGTACGT\n"; }, "has changed ("},
      {"one letter of the reference changed",
       [&] {
         std::string t = pristine_ref;
         const std::size_t at = t.size() / 2;
         t[at] = t[at] == 'A' ? 'C' : 'A';
         test::write_file(f.ref, t);
       },
       "has changed (other content)"},
      {"reference touched", [&] { ::utimes(f.ref.c_str(), nullptr); }, ""},
  };
  for (const RefRow& row : ref_rows) {
    SCOPED_TRACE(row.name);
    test::write_file(f.ref, pristine_ref);
    const std::string index = f.ref + ".twi";
    ASSERT_EQ(build_index(f, params, index).status, 0);
    row.change();
    const RunResult r = run_binary(TW_BINARY, {"--sam", params, f.ref, f.reads, f.dir.file("out.sam")});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 0) << said;
    if (*row.why) {
      EXPECT_NE(said.find("Index " + index + " not used: its reference " + f.ref + " " + row.why), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("Reference index: " + index), std::string::npos) << said;
      EXPECT_TRUE(outputs(f.dir.file("out.sam")) == expected);
    }
    std::filesystem::remove(index);
  }
}

TEST(ReferenceIndex, SubcommandCheckAndParameterFileNamedIndex) {
  Fixture f;
  const std::string params = f.params(base_parameters());
  const std::string index = f.dir.file("saved.twi");
  // The subcommand with a parameter file, and its check.
  RunResult r = build_index(f, params, index);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Index written to " + index), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(index + ".tmp"));
  r = run_binary(TW_BINARY, {"index", "--check", index});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("is sound"), std::string::npos) << r.out;
  poke(index, section_offset(index, 6) + 8, "\x77");
  r = run_binary(TW_BINARY, {"index", "--check", index});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Refused index " + index + ": a section is damaged"), std::string::npos) << r.out;

  // With a preset, beside the reference by default.
  r = run_binary(TW_BINARY, {"--preset", "local", "index", f.ref});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(f.ref + ".twi"));
  std::filesystem::remove(f.ref + ".twi");

  struct Refusal {
    std::vector<std::string> args;
    const char* why;
  };
  const std::vector<Refusal> refusals{
      {{"index"}, "index needs a reference file"},
      {{"index", f.ref, "-o"}, "Option -o needs a value"},
      {{"index", "--read-length", "0", f.ref}, "Refused option --read-length: 0"},
      {{"index", f.ref, "extra", "-o", "x"}, "Refused argument of index: extra"},
      {{"index", index, "-o", f.dir.file("again.twi")}, "it is an index file itself"},
      {{"index", f.dir.file("missing.fa")}, "Refused index"},
      {{"index", "--check", f.dir.file("missing.twi")}, "Refused index"},
  };
  for (const Refusal& x : refusals) {
    SCOPED_TRACE(testing::PrintToString(x.args));
    r = run_binary(TW_BINARY, x.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(x.why), std::string::npos) << r.out;
  }

  // A parameter file named index keeps the plain and paired forms.
  f.params(base_parameters(), "index");
  r = run_binary(TW_BINARY, {"index", f.ref, f.reads, f.dir.file("plain.out")}, f.dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("reading parameters"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(f.dir.file("plain.out")));
  r = run_binary(TW_BINARY, {"index", "-p", f.ref, f.reads, f.mates, f.dir.file("paired.out")}, f.dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(f.dir.file("paired.out")));
  // ./index names the file where the subcommand's form would otherwise apply.
  r = run_binary(TW_BINARY, {"./index", f.ref, "-o", f.dir.file("o.out")}, f.dir.path());
  EXPECT_EQ(r.out.find("Index written"), std::string::npos) << r.out;
}

// The check of an index gathers, per table, the counts a run needs (listed positions, the counts the
// occurrence bound is resolved from) while it walks the lists: they must be what the table itself
// gives, for every thread count and every bound setting. The genome holds tandem runs whose keys
// pass the floor of derived bounds, in batches of their own and across cuts.
TEST(ReferenceIndex, CheckCountsTheKeysAsTheTablesDo) {
  ScratchDir dir;
  std::string tandem;
  for (int i = 0; i < 900; ++i) tandem += "ACGTTGCA";
  std::string other;
  for (int i = 0; i < 700; ++i) other += "GATTACAT";
  std::string a = test::random_sequence(3000, 5);
  a.append(tandem).append(test::random_sequence(2000, 6));
  std::string b = other;
  b.append(test::random_sequence(500, 7)).append(other);
  const std::string ref = dir.write("ref.fa", test::fasta({{"a", a}, {"b", b}, {"c", test::random_sequence(900, 8)}}));
  test::ParameterFile p = base_parameters();
  p[10] = "12000";
  const std::string params = dir.write("p.txt", p.text());
  const std::string path = dir.file("ref.twi");
  const RunResult built = run_binary(TW_BINARY, {params, "index", "--read-length", "60", ref, "-o", path});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  bool some_above = false;
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    device::WorkerPool pool(threads);
    std::string why;
    std::unique_ptr<ReferenceIndex> index = ReferenceIndex::open(path, why);
    ASSERT_TRUE(index) << why;
    EXPECT_EQ(index->key_counts(0), nullptr);  // nothing counted before the check
    ASSERT_EQ(index->check_content(threads > 1 ? &pool : nullptr), "");
    ASSERT_GE(index->batches().size(), 2u);
    for (std::size_t b = 0; b < index->batches().size(); ++b) {
      SCOPED_TRACE(b);
      std::vector<std::string> sequences;
      KeyTable counted;
      index->load_batch(b, sequences, counted);
      KeyTable walked;
      walked.adopt(counted.view(), nullptr);
      EXPECT_EQ(counted.positions(), walked.positions());
      const KeyCounts* counts = index->key_counts(b);
      ASSERT_NE(counts, nullptr);
      const KeyCounts direct = count_keys(counted.view());
      EXPECT_EQ(counts->present, direct.present);
      some_above = some_above || !counts->above.empty();
      for (const double share : {0.0, 0.0002, 0.01, 0.05, 0.3, 1.0}) {
        for (const std::uint32_t max : {0u, 3u}) {
          Parameters run;
          run.frequent_key_share = share;
          run.max_key_occurrences = max;
          EXPECT_EQ(resolve_occurrence_bound(counted.view(), *counts, run), resolve_occurrence_bound(counted.view(), run))
              << share << " " << max;
        }
      }
    }
  }
  EXPECT_TRUE(some_above);
}

// An index whose arrays were changed and whose hashes were made to fit again (a forged or
// miswritten file) is still refused: every lookup a run could make is checked before use. The
// header's hashed length is found as the length whose hash matches the stored one.
TEST(ReferenceIndex, ForgedKeyListsAreRefusedThoughTheirHashesFit) {
  Fixture f;
  const std::string params = f.params(base_parameters());
  const std::string pristine = f.dir.file("pristine.twi");
  ASSERT_EQ(build_index(f, params, pristine).status, 0);
  const std::string original = slurp(pristine);
  auto u32 = [](const std::string& t, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, t.data() + at, 4);
    return v;
  };
  auto u64 = [](const std::string& t, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, t.data() + at, 8);
    return v;
  };
  auto set64 = [](std::string& t, std::size_t at, std::uint64_t v) { std::memcpy(t.data() + at, &v, 8); };
  auto set32 = [](std::string& t, std::size_t at, std::uint32_t v) { std::memcpy(t.data() + at, &v, 4); };
  const std::uint64_t dir = u64(original, 24), count = u64(original, 32), check = u64(original, 40);
  // The directory entry of the first batch's array of `kind` (6 slots, 7 entries).
  auto entry_of = [&](std::uint32_t kind) {
    for (std::uint64_t i = 0; i < count; ++i)
      if (u32(original, dir + 32 * i) == kind && u32(original, dir + 32 * i + 4) == 0) return dir + 32 * i;
    return std::uint64_t{0};
  };
  const std::uint64_t slots_entry = entry_of(6), entries_entry = entry_of(7);
  ASSERT_NE(slots_entry, 0u);
  ASSERT_NE(entries_entry, 0u);
  const std::uint64_t slots_at = u64(original, slots_entry + 8), slot_count = u64(original, slots_entry + 16) / 4;
  const std::uint64_t entries_at = u64(original, entries_entry + 8), entry_count = u64(original, entries_entry + 16) / 4;
  std::size_t header_bytes = 0;
  for (std::size_t n = 48; n <= 4096 && header_bytes == 0; n += 8) {
    std::string text = original.substr(0, n);
    set64(text, 40, 0);
    text += original.substr(dir, count * 32);
    if (content_hash(text.data(), text.size()) == check) header_bytes = n;
  }
  ASSERT_NE(header_bytes, 0u);
  // A slot with a list of at least three places, and one with a single place in it.
  std::uint64_t list_slot = slot_count, inline_slot = slot_count;
  for (std::uint64_t i = 0; i < slot_count; ++i) {
    const std::uint32_t s = u32(original, slots_at + 4 * i);
    if (s == kEmptySlot) continue;
    if (s & kInlineSlot) inline_slot = std::min(inline_slot, i);
    else if (list_slot == slot_count && u32(original, entries_at + 4 * std::uint64_t{s}) >= 3) list_slot = i;
  }
  ASSERT_LT(list_slot, slot_count);
  ASSERT_LT(inline_slot, slot_count);
  const std::uint32_t list = u32(original, slots_at + 4 * list_slot);
  const std::uint64_t list_at = entries_at + 4 * std::uint64_t{list};
  const std::uint32_t places = u32(original, list_at);

  struct Row {
    const char* name;
    std::function<void(std::string&)> forge;
  };
  const std::vector<Row> rows{
      {"a list past the entries",
       [&](std::string& t) { set32(t, slots_at + 4 * list_slot, static_cast<std::uint32_t>(entry_count + 3)); }},
      {"a count running past the entries", [&](std::string& t) { set32(t, list_at, 0x7FFFFFF0u); }},
      {"a count of none", [&](std::string& t) { set32(t, list_at, 0); }},
      {"places out of order",
       [&](std::string& t) {
         const std::uint32_t a = u32(t, list_at + 4), b = u32(t, list_at + 8);
         set32(t, list_at + 4, b);
         set32(t, list_at + 8, a);
       }},
      {"the same place twice", [&](std::string& t) { set32(t, list_at + 8, u32(t, list_at + 4)); }},
      {"the last place beyond the batch", [&](std::string& t) { set32(t, list_at + 4 * places, 0x7FFFFF00u); }},
      {"a single place beyond the batch",
       [&](std::string& t) { set32(t, slots_at + 4 * inline_slot, kInlineSlot | 0x7FFFFF00u); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = original;
    row.forge(text);
    // The arrays' hashes, then the header's, made to fit.
    for (const std::uint64_t e : {slots_entry, entries_entry})
      set64(text, e + 24, content_hash(text.data() + u64(text, e + 8), u64(text, e + 16)));
    std::string head = text.substr(0, header_bytes);
    set64(head, 40, 0);
    head += text.substr(dir, count * 32);
    set64(text, 40, content_hash(head.data(), head.size()));
    const std::string index = f.dir.file("forged.twi");
    test::write_file(index, text);
    const RunResult checked = run_binary(TW_BINARY, {"index", "--check", index});
    EXPECT_EQ(checked.status, 2) << checked.out;
    EXPECT_NE(checked.out.find("holds a key list outside its batch"), std::string::npos) << checked.out;
    std::filesystem::remove(f.dir.file("out.sam"));
    const RunResult r = run_binary(TW_BINARY, {"--sam", params, index, f.reads, f.dir.file("out.sam")});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 2) << said;
    EXPECT_NE(said.find("Refused index " + index + ": the key table of batch 0 holds a key list outside its batch"),
              std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("out.sam")));
  }
  // Unforged, the same file passes.
  test::write_file(f.dir.file("forged.twi"), original);
  EXPECT_EQ(run_binary(TW_BINARY, {"index", "--check", f.dir.file("forged.twi")}).status, 0);
}

}  // namespace
}  // namespace tw
