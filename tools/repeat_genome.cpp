// repeat_genome: a deterministic, repeat-rich test genome in FASTA, with the repeat content of a
// mammalian assembly in kind and amount (not in sequence): the same seed and options always give
// the same bytes.
//
//   repeat_genome OUT.fa SIZE [options]        SIZE in bases, with an optional k, M or G suffix
//
// Model (every fraction is of the generated bases; the defaults are close to a human assembly):
// - Chromosomes: --chromosomes N (default one per 130 Mb, 1 to 24), named chr1..chrN, the first
//   the longest and the last about a quarter of its length. Each has N runs of 10 kb (at most 1 %
//   of it) at both ends and, between 25 % and 60 % of its length, a centromere-like block: a
//   satellite array (0.3 % of the chromosome, a 171-bp unit at 2-6 % divergence per copy) around an
//   N run (0.2 % of the chromosome).
// - Background: independent bases with the G+C share of --gc (0.41).
// - Interspersed repeat families (--interspersed 0.45 of the genome, --families 60 families): each
//   family has a random consensus and an age, its mean divergence, drawn uniformly from 2-25 %;
//   a copy's divergence is the family's times 0.7-1.3, kept within 2-25 %. Copies lie on either
//   strand and are placed independently. Families are chosen by a Zipf weight (1 / rank), so that a
//   few families have hundreds of thousands of copies per Gb and most have a few thousand. Classes:
//     SINE-like (a quarter of the repeat bases): consensus 150-350 bp plus a poly-A tail of
//       10-40 bp, copies full length or slightly 5'-truncated;
//     LINE-like (half): consensus 4-7 kb, copies 5'-truncated, their lengths exponential with a
//       mean of 900 bp (a few full-length);
//     LTR/DNA-like (a quarter): consensus 0.5-3 kb, half of the copies full length, the others
//       a random fragment.
// - Segmental duplications (--segdup 0.05): copies of 1-100 kb (log-uniform) of sequence already
//   made (70 % from the same chromosome, 30 % from earlier ones), either strand, at 0.5-4 %
//   divergence. They copy whatever the source holds, repeats and gaps included.
// - Tandem repeats (--tandem 0.03): microsatellites (units of 1-6 bp, arrays of 20-300 bp, 0-8 %
//   divergence), minisatellites (units of 10-60 bp, arrays of 0.1-5 kb, 1-10 %) and satellites
//   (units of 100-400 bp, arrays of 5-100 kb, 2-10 %), a third of the tandem bases each.
// - Scattered N gaps (--gaps 0.01): runs of 100 bp to 50 kb (log-uniform).
// Elements are laid down one after the other, separated by background stretches of exponential
// length, so that each kind's expected share is its fraction; an element is cut at the end of its
// chromosome. A copy diverges from its source by substitutions (85 % of the changes, two
// transitions to one transversion) and indels of geometric length (mean 2 bp, 15 %).
//
// Options: --seed N (1), --line-width N (60), --soft-mask (interspersed and tandem repeats in lower
// case; default all upper case), --bed FILE (one line per element: chromosome, 0-based start,
// end, kind:family:divergence %, 0, strand).
//
// Work is one pass, one thread, about 60-100 MB a second; memory is the longest chromosome plus a
// 64 MB pool of earlier chromosomes' sequence for their duplications.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  double exponential(double mean) { return -mean * std::log(1.0 - unit()); }
  std::uint64_t log_uniform(double lo, double hi) {
    return static_cast<std::uint64_t>(std::exp(uniform(std::log(lo), std::log(hi))));
  }
  std::uint64_t geometric(double mean) {  // >= 1
    return 1 + static_cast<std::uint64_t>(exponential(mean - 1.0 > 0 ? mean - 1.0 : 0.0) + 0.5);
  }
};

char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    case 'a': return 't';
    case 'c': return 'g';
    case 'g': return 'c';
    case 't': return 'a';
    default: return c;
  }
}

struct Options {
  std::string out, bed;
  std::uint64_t size = 0, seed = 1;
  int chromosomes = 0, families = 60, line_width = 60;
  double gc = 0.41, interspersed = 0.45, segdup = 0.05, tandem = 0.03, gaps = 0.01;
  bool soft_mask = false;
};

// Background bases from 8 random bits each, G+C at the requested share.
struct BaseTable {
  char base[256];
  explicit BaseTable(double gc) {
    const int at = static_cast<int>(std::lround(256 * (1.0 - gc) / 2));
    const int cg = 128 - at;
    for (int i = 0; i < 256; ++i) {
      base[i] = i < at ? 'A' : i < 2 * at ? 'T' : i < 2 * at + cg ? 'C' : 'G';
    }
  }
};

struct Genome {
  const Options& opt;
  Rng rng;
  BaseTable table;
  std::string chrom;                                // the chromosome being made
  std::string pool;                                 // earlier chromosomes' samples
  std::FILE* bed = nullptr;
  std::string chrom_name;

  enum Class { kSine, kLine, kOther };
  struct Family {
    Class cls;
    std::string consensus;
    double divergence;
  };
  std::vector<Family> families;
  std::vector<double> family_cum[3];
  std::vector<int> family_index[3];

  Genome(const Options& o) : opt(o), rng(o.seed), table(o.gc) {}

  void random_bases(std::string& s, std::uint64_t n) {
    while (n > 0) {
      std::uint64_t r = rng.next();
      for (int i = 0; i < 8 && n > 0; ++i, --n, r >>= 8) s.push_back(table.base[r & 0xff]);
    }
  }

  char substitute(char c) {
    const bool lower = std::islower(static_cast<unsigned char>(c));
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char out;
    if (u != 'A' && u != 'C' && u != 'G' && u != 'T') return c;
    if (rng.below(3) < 2) {  // transition
      out = u == 'A' ? 'G' : u == 'G' ? 'A' : u == 'C' ? 'T' : 'C';
    } else {  // one of the two transversions
      const bool purine = u == 'A' || u == 'G';
      out = purine ? (rng.below(2) ? 'C' : 'T') : (rng.below(2) ? 'A' : 'G');
    }
    return lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(out))) : out;
  }

  // Appends src (reverse-complemented if asked) with changes at the given rate.
  void copy_mutated(std::string& out, const std::string& src, bool reverse, double divergence) {
    const double sub = 0.85 * divergence;
    const std::size_t n = src.size();
    for (std::size_t k = 0; k < n; ++k) {
      const char c = reverse ? complement(src[n - 1 - k]) : src[k];
      const double u = rng.unit();
      if (u >= divergence) {
        out.push_back(c);
      } else if (u < sub) {
        out.push_back(substitute(c));
      } else if (u < sub + (divergence - sub) / 2) {
        k += rng.geometric(2.0) - 1;  // deletion: this base and the next ones
      } else {
        std::string ins;
        random_bases(ins, rng.geometric(2.0));
        out += ins;
        out.push_back(c);
      }
    }
  }

  void make_families() {
    const int n = std::max(3, opt.families);
    for (int f = 0; f < n; ++f) {
      Family fam;
      // Classes interleave so that each has families of every rank.
      fam.cls = static_cast<Class>(f % 3);
      std::uint64_t len = 0;
      switch (fam.cls) {
        case kSine: len = 150 + rng.below(201); break;
        case kLine: len = 4000 + rng.below(3001); break;
        case kOther: len = 500 + rng.below(2501); break;
      }
      random_bases(fam.consensus, len);
      if (fam.cls == kSine) fam.consensus.append(10 + rng.below(31), 'A');
      fam.divergence = rng.uniform(0.02, 0.25);
      families.push_back(std::move(fam));
    }
    for (int f = 0; f < n; ++f) {
      const int c = families[f].cls;
      const double rank = static_cast<double>(family_index[c].size() + 1);
      family_cum[c].push_back((family_cum[c].empty() ? 0.0 : family_cum[c].back()) + 1.0 / rank);
      family_index[c].push_back(f);
    }
  }

  int pick_family(int cls) {
    const auto& cum = family_cum[cls];
    const double u = rng.unit() * cum.back();
    const std::size_t i = std::upper_bound(cum.begin(), cum.end(), u) - cum.begin();
    return family_index[cls][std::min(i, cum.size() - 1)];
  }

  struct Element {
    std::uint64_t start, end;
    std::string what;
    bool reverse;
  };
  std::vector<Element> elements;  // the chromosome's, written when it is done

  void annotate(std::uint64_t start, std::uint64_t end, const std::string& what, bool reverse) {
    if (bed && end > start) elements.push_back({start, end, what, reverse});
  }

  // Writes the chromosome's elements, cut where the chromosome was cut at `at`.
  void write_elements(std::uint64_t at) {
    for (const Element& e : elements) {
      if (e.start >= at) continue;
      std::fprintf(bed, "%s\t%llu\t%llu\t%s\t0\t%c\n", chrom_name.c_str(),
                   static_cast<unsigned long long>(e.start),
                   static_cast<unsigned long long>(std::min(e.end, at)), e.what.c_str(),
                   e.reverse ? '-' : '+');
    }
    elements.clear();
  }

  void mask(std::uint64_t start) {
    if (!opt.soft_mask) return;
    for (std::uint64_t i = start; i < chrom.size(); ++i) {
      chrom[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(chrom[i])));
    }
  }

  static std::string label(const char* kind, int family, double divergence) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s:%d:%.1f", kind, family, 100.0 * divergence);
    return buf;
  }

  void interspersed() {
    // Class by share of the repeat bases over its mean copy length.
    static const double share[3] = {0.25, 0.5, 0.25}, mean_len[3] = {290, 900, 1300};
    double w[3], total = 0;
    for (int c = 0; c < 3; ++c) total += w[c] = share[c] / mean_len[c];
    double u = rng.unit() * total;
    int cls = 0;
    while (cls < 2 && u >= w[cls]) u -= w[cls++];
    const int f = pick_family(cls);
    const Family& fam = families[f];
    const std::string& cons = fam.consensus;
    std::uint64_t len = cons.size();
    switch (fam.cls) {
      case kSine: len -= std::min<std::uint64_t>(len, rng.below(2) ? rng.below(40) : 0); break;
      case kLine: len = std::min<std::uint64_t>(len, 30 + static_cast<std::uint64_t>(rng.exponential(870))); break;
      case kOther: if (rng.below(2)) len = 50 + rng.below(len - 49); break;
    }
    // LINE and SINE copies keep the 3' end; other fragments lie anywhere.
    const std::uint64_t from = fam.cls == kOther ? rng.below(cons.size() - len + 1) : cons.size() - len;
    const double d = std::clamp(fam.divergence * rng.uniform(0.7, 1.3), 0.02, 0.25);
    const bool reverse = rng.below(2);
    const std::uint64_t start = chrom.size();
    copy_mutated(chrom, cons.substr(from, len), reverse, d);
    mask(start);
    static const char* names[3] = {"SINE", "LINE", "LTR/DNA"};
    annotate(start, chrom.size(), label(names[fam.cls], f, d), reverse);
  }

  void tandem_array(std::uint64_t unit_len, std::uint64_t array_len, double d, const char* kind) {
    std::string unit;
    random_bases(unit, unit_len);
    const std::uint64_t start = chrom.size();
    while (chrom.size() - start < array_len) copy_mutated(chrom, unit, false, d);
    chrom.resize(start + array_len);
    mask(start);
    annotate(start, chrom.size(), label(kind, static_cast<int>(unit_len), d), false);
  }

  void tandem() {
    // A third of the tandem bases each: kinds chosen by the inverse of their mean array length.
    static const double w_micro = 1.0 / 160, w_mini = 1.0 / 1252, w_sat = 1.0 / 31700;
    const double u = rng.unit() * (w_micro + w_mini + w_sat);
    switch (u < w_micro ? 0 : u < w_micro + w_mini ? 1 : 2) {
      case 0: tandem_array(1 + rng.below(6), 20 + rng.below(281), rng.uniform(0.0, 0.08), "micro"); break;
      case 1: tandem_array(10 + rng.below(51), rng.log_uniform(100, 5000), rng.uniform(0.01, 0.1), "mini"); break;
      default: tandem_array(100 + rng.below(301), rng.log_uniform(5000, 100000), rng.uniform(0.02, 0.1), "satellite");
    }
  }

  void gap(std::uint64_t len) {
    const std::uint64_t start = chrom.size();
    chrom.append(len, 'N');
    annotate(start, chrom.size(), "gap", false);
  }

  void duplication() {
    const std::uint64_t len = rng.log_uniform(1000, 100000);
    const bool from_pool = rng.below(10) < 3 && pool.size() > len;
    const std::string& src = from_pool ? pool : chrom;
    if (src.size() < len + 1) {  // nothing to copy yet
      random_bases(chrom, len);
      return;
    }
    const std::string piece = src.substr(rng.below(src.size() - len), len);
    const double d = rng.uniform(0.005, 0.04);
    const bool reverse = rng.below(2);
    const std::uint64_t start = chrom.size();
    copy_mutated(chrom, piece, reverse, d);
    annotate(start, chrom.size(), label(from_pool ? "segdup-inter" : "segdup", 0, d), reverse);
  }

  void make_chromosome(std::uint64_t length) {
    chrom.clear();
    chrom.reserve(length + 400000);
    const std::uint64_t telomere = std::min<std::uint64_t>(10000, length / 100);
    const std::uint64_t centre = length / 4 + rng.below(length * 35 / 100 + 1);
    bool centre_done = length < 100000;
    // Elements per base for each kind, and the mean background stretch between two elements. The
    // mean lengths follow from the length models above.
    const double mean_len[4] = {620, 21500, 424, 8030};  // interspersed, segdup, tandem, gap
    const double frac[4] = {opt.interspersed, opt.segdup, opt.tandem, opt.gaps};
    double rate[4], total_rate = 0, repeats = 0;
    for (int k = 0; k < 4; ++k) total_rate += rate[k] = frac[k] / mean_len[k], repeats += frac[k];
    const double background_mean = total_rate > 0 ? std::max(0.0, 1.0 - repeats) / total_rate : 1e18;
    gap(telomere);
    while (chrom.size() + telomere < length) {
      if (!centre_done && chrom.size() >= centre) {
        centre_done = true;
        const std::uint64_t sat = length * 3 / 1000, hole = length * 2 / 1000;
        tandem_array(171, sat / 2, rng.uniform(0.02, 0.06), "satellite");
        gap(hole);
        tandem_array(171, sat / 2, rng.uniform(0.02, 0.06), "satellite");
        continue;
      }
      random_bases(chrom, static_cast<std::uint64_t>(rng.exponential(background_mean)));
      if (total_rate <= 0) continue;
      double u = rng.unit() * total_rate;
      int k = 0;
      while (k < 3 && u >= rate[k]) u -= rate[k++];
      switch (k) {
        case 0: interspersed(); break;
        case 1: duplication(); break;
        case 2: tandem(); break;
        default: gap(rng.log_uniform(100, 50000)); break;
      }
    }
    chrom.resize(length - telomere);
    if (bed) write_elements(chrom.size());
    gap(telomere);
    if (bed) write_elements(chrom.size());
  }

  // Keeps up to 64 MB of the finished chromosomes' sequence, in pieces of 1 Mb (a quarter of a
  // shorter chromosome), for later chromosomes' duplications.
  void sample_into_pool() {
    const std::uint64_t piece = std::min<std::uint64_t>(1000000, chrom.size() / 4), cap = 64000000;
    if (piece == 0) return;
    for (std::uint64_t at = 0; at + piece <= chrom.size(); at += piece) {
      if (pool.size() < cap) {
        pool.append(chrom, at, piece);
      } else if (rng.below(4) == 0) {
        pool.replace(rng.below(cap / piece) * piece, piece, chrom, at, piece);
      }
    }
  }
};

bool write_fasta(std::FILE* out, const std::string& name, const std::string& seq, int width) {
  std::string buf = ">" + name + "\n";
  buf.reserve(seq.size() + seq.size() / width + 64);
  for (std::size_t i = 0; i < seq.size(); i += width) {
    buf.append(seq, i, width);
    buf.push_back('\n');
  }
  return std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
}

bool parse_size(const char* s, std::uint64_t& v) {
  char* end = nullptr;
  const double x = std::strtod(s, &end);
  if (end == s || x < 0) return false;
  double mult = 1;
  if (*end == 'k' || *end == 'K') mult = 1e3, ++end;
  else if (*end == 'm' || *end == 'M') mult = 1e6, ++end;
  else if (*end == 'g' || *end == 'G') mult = 1e9, ++end;
  if (*end) return false;
  v = static_cast<std::uint64_t>(x * mult + 0.5);
  return true;
}

void usage(std::FILE* to) {
  std::fputs(
      "usage: repeat_genome OUT.fa SIZE [options]   (SIZE in bases, k/M/G suffixes allowed)\n"
      "A deterministic repeat-rich genome: chromosomes chr1..chrN with N runs at their ends and a\n"
      "centromere-like satellite block around an N run; interspersed repeat families (SINE-, LINE-\n"
      "and LTR/DNA-like, 2-25 % divergence per copy, Zipf-distributed copy numbers), segmental\n"
      "duplications (1-100 kb, 0.5-4 % divergence), tandem repeats (micro-, mini-, satellites) and\n"
      "scattered N gaps, on a background of independent bases.\n"
      "  --seed N           random seed (1)\n"
      "  --chromosomes N    number of chromosomes (one per 130 Mb, 1-24)\n"
      "  --families N       interspersed repeat families (60)\n"
      "  --interspersed F   share of interspersed repeat copies (0.45)\n"
      "  --segdup F         share of segmental duplications (0.05)\n"
      "  --tandem F         share of tandem repeats (0.03)\n"
      "  --gaps F           share of scattered N gaps (0.01)\n"
      "  --gc F             G+C share of the background (0.41)\n"
      "  --soft-mask        interspersed and tandem repeats in lower case\n"
      "  --bed FILE         write one line per element (chromosome, start, end, kind:family:divergence)\n"
      "  --line-width N     FASTA line width (60)\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "repeat_genome: %s needs a value\n", what);
        std::exit(1);
      }
      return argv[++i];
    };
    auto fraction = [&](const char* what) {
      char* end = nullptr;
      const char* v = value(what);
      const double x = std::strtod(v, &end);
      if (end == v || *end || x < 0 || x > 1) {
        std::fprintf(stderr, "repeat_genome: %s must be a fraction between 0 and 1, not %s\n", what, v);
        std::exit(1);
      }
      return x;
    };
    auto count = [&](const char* what, long lo, long hi) {
      char* end = nullptr;
      const char* v = value(what);
      const long x = std::strtol(v, &end, 10);
      if (end == v || *end || x < lo || x > hi) {
        std::fprintf(stderr, "repeat_genome: %s must be a whole number from %ld to %ld, not %s\n", what, lo, hi, v);
        std::exit(1);
      }
      return x;
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--seed") {
      opt.seed = static_cast<std::uint64_t>(count("--seed", 0, 0x7fffffffffffffffL));
    } else if (a == "--chromosomes") {
      opt.chromosomes = static_cast<int>(count("--chromosomes", 1, 100000));
    } else if (a == "--families") {
      opt.families = static_cast<int>(count("--families", 3, 100000));
    } else if (a == "--line-width") {
      opt.line_width = static_cast<int>(count("--line-width", 1, 1 << 20));
    } else if (a == "--interspersed") {
      opt.interspersed = fraction("--interspersed");
    } else if (a == "--segdup") {
      opt.segdup = fraction("--segdup");
    } else if (a == "--tandem") {
      opt.tandem = fraction("--tandem");
    } else if (a == "--gaps") {
      opt.gaps = fraction("--gaps");
    } else if (a == "--gc") {
      opt.gc = fraction("--gc");
    } else if (a == "--soft-mask") {
      opt.soft_mask = true;
    } else if (a == "--bed") {
      opt.bed = value("--bed");
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "repeat_genome: unknown option %s\n", a.c_str());
      usage(stderr);
      return 1;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || !parse_size(positional[1].c_str(), opt.size) || opt.size == 0) {
    usage(stderr);
    return 1;
  }
  if (opt.interspersed + opt.segdup + opt.tandem + opt.gaps > 0.95) {
    std::fprintf(stderr, "repeat_genome: the shares of repeats and gaps add up to more than 0.95\n");
    return 1;
  }
  opt.out = positional[0];
  if (opt.chromosomes == 0) {
    opt.chromosomes = static_cast<int>(std::clamp<std::uint64_t>((opt.size + 65000000) / 130000000, 1, 24));
  }
  // Lengths fall linearly from the first chromosome to about a quarter of it for the last.
  std::vector<double> weight;
  double wsum = 0;
  for (int c = 0; c < opt.chromosomes; ++c) {
    weight.push_back(1.0 - 0.75 * c / std::max(1, opt.chromosomes - 1));
    wsum += weight.back();
  }
  std::vector<std::uint64_t> lengths;
  std::uint64_t given = 0;
  for (int c = 0; c < opt.chromosomes; ++c) {
    lengths.push_back(c + 1 == opt.chromosomes ? opt.size - given
                                               : static_cast<std::uint64_t>(opt.size * weight[c] / wsum));
    given += lengths.back();
    if (lengths.back() == 0) {
      std::fprintf(stderr, "repeat_genome: %llu bases are too few for %d chromosomes\n",
                   static_cast<unsigned long long>(opt.size), opt.chromosomes);
      return 1;
    }
  }
  std::FILE* out = std::fopen(opt.out.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "repeat_genome: cannot write %s: %s\n", opt.out.c_str(), std::strerror(errno));
    return 2;
  }
  Genome g(opt);
  if (!opt.bed.empty()) {
    g.bed = std::fopen(opt.bed.c_str(), "wb");
    if (!g.bed) {
      std::fprintf(stderr, "repeat_genome: cannot write %s: %s\n", opt.bed.c_str(), std::strerror(errno));
      return 2;
    }
  }
  g.make_families();
  bool ok = true;
  for (int c = 0; c < opt.chromosomes && ok; ++c) {
    g.chrom_name = "chr" + std::to_string(c + 1);
    g.make_chromosome(lengths[c]);
    ok = write_fasta(out, g.chrom_name, g.chrom, opt.line_width);
    if (c + 1 < opt.chromosomes) g.sample_into_pool();
  }
  ok = std::fclose(out) == 0 && ok;
  if (g.bed) ok = std::fclose(g.bed) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "repeat_genome: writing failed: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}
