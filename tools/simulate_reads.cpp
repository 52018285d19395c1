// Deterministic test-data maker: a random genome and reads simulated from a genome, optionally
// bisulfite-converted. Each read's name records where it came from:
//   <number>:<scaffold>:<0-based start of the read on the forward strand>:<+ or ->[:<conversion>]
// so that mapping accuracy can be scored from the names alone.
//
//   simulate_reads genome OUT.fa SIZE [SCAFFOLDS] [SEED]
//   simulate_reads reads GENOME.fa OUT.fq COUNT LENGTH [SEED] [ERROR_RATE] [bisulfite]
//
// Reads: a uniform start on a uniformly chosen strand (scaffolds weighted by length), substitutions
// at ERROR_RATE, one in ten errors an insertion or deletion of one base. Bisulfite reads are
// directional: every C not followed by G of the original strand reads as T (CpG stays C with
// probability 0.75), and the read is then taken from that strand (conversion CT on the top strand,
// GA on the bottom one, given as the fifth name field).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// xorshift64*: the same numbers on every platform and compiler.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char kBases[] = "ACGT";

char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
  }
}

std::string reverse_complement(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = complement(c);
  return r;
}

struct Scaffold {
  std::string name, seq;
};

std::vector<Scaffold> read_fasta(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    std::exit(2);
  }
  std::vector<Scaffold> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '>') {
      out.push_back({line.substr(1, line.find_first_of(" \t") - 1), ""});
    } else if (!out.empty()) {
      for (char c : line) out.back().seq += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

int make_genome(int argc, char** argv) {
  if (argc < 4) return 1;
  const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
  const int scaffolds = argc > 4 ? std::atoi(argv[4]) : 1;
  Rng rng(argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
  std::ofstream out(argv[2]);
  for (int s = 0; s < scaffolds; ++s) {
    // The first scaffold takes half of the size, the others share the rest.
    const std::uint64_t len = scaffolds == 1 ? size : s == 0 ? size / 2 : size / 2 / (scaffolds - 1);
    out << ">scaffold_" << (s + 1) << " simulated\n";
    std::string line;
    for (std::uint64_t i = 0; i < len; ++i) {
      line += kBases[rng.below(4)];
      if (line.size() == 60 || i + 1 == len) {
        out << line << '\n';
        line.clear();
      }
    }
  }
  return out ? 0 : 2;
}

int make_reads(int argc, char** argv) {
  if (argc < 6) return 1;
  const std::vector<Scaffold> genome = read_fasta(argv[2]);
  const std::uint64_t count = std::strtoull(argv[4], nullptr, 10);
  const std::size_t length = std::strtoull(argv[5], nullptr, 10);
  Rng rng(argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 7);
  const double error = argc > 7 ? std::atof(argv[7]) : 0.01;
  const bool bisulfite = argc > 8 && std::string(argv[8]) == "bisulfite";
  // Start positions available per scaffold.
  std::vector<std::uint64_t> spans;
  std::uint64_t total = 0;
  for (const auto& s : genome) {
    spans.push_back(s.seq.size() > length + 2 ? s.seq.size() - length - 2 : 0);
    total += spans.back();
  }
  if (total == 0) {
    std::cerr << "genome too short for reads of length " << length << "\n";
    return 2;
  }
  std::ofstream out(argv[3]);
  for (std::uint64_t r = 0; r < count; ++r) {
    std::uint64_t at = rng.below(total);
    std::size_t si = 0;
    while (at >= spans[si]) at -= spans[si++];
    const Scaffold& sc = genome[si];
    const bool reverse = rng.below(2) == 1;
    // Take length + 2 bases so that deletions still leave a full read.
    std::string frag = sc.seq.substr(at, length + 2);
    if (reverse) frag = reverse_complement(frag);
    if (bisulfite) {
      std::string conv = frag;
      for (std::size_t i = 0; i < conv.size(); ++i) {
        if (frag[i] != 'C') continue;
        const bool cpg = i + 1 < frag.size() && frag[i + 1] == 'G';
        if (!cpg || rng.unit() >= 0.75) conv[i] = 'T';
      }
      frag = conv;
    }
    std::string read;
    for (std::size_t i = 0; i < frag.size() && read.size() < length; ++i) {
      if (rng.unit() < error) {
        const std::uint64_t kind = rng.below(10);
        if (kind == 0) continue;                                         // deletion
        if (kind == 1) read += kBases[rng.below(4)];                     // insertion
        else {                                                           // substitution
          read += kBases[(std::string(kBases).find(frag[i]) + 1 + rng.below(3)) % 4];
          continue;
        }
      }
      read += frag[i];
    }
    read.resize(length, 'A');
    // A reverse read starts (on the forward strand) two bases into its fragment.
    out << '@' << (r + 1) << ':' << sc.name << ':' << (reverse ? at + 2 : at) << ':' << (reverse ? '-' : '+');
    if (bisulfite) out << (reverse ? ":GA" : ":CT");
    out << '\n' << read << "\n+\n" << std::string(length, 'I') << '\n';
  }
  return out ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  int rc = 1;
  if (what == "genome") rc = make_genome(argc, argv);
  else if (what == "reads") rc = make_reads(argc, argv);
  if (rc == 1) {
    std::cerr << "usage: simulate_reads genome OUT.fa SIZE [SCAFFOLDS] [SEED]\n"
                 "       simulate_reads reads GENOME.fa OUT.fq COUNT LENGTH [SEED] [ERROR_RATE] [bisulfite]\n";
  }
  return rc;
}
