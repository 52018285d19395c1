#pragma once
// The fuzz harnesses. Each takes one fuzz input, drives the real reader over it and throws
// InvariantBroken when a result is wrong; a RunExit the input explains is a normal outcome.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::fuzz {

using Harness = void (*)(const std::uint8_t* data, std::size_t size);

// The whole input is a parameter file.
void fuzz_parameters(const std::uint8_t* data, std::size_t size);
// The whole input is a list file.
void fuzz_list_files(const std::uint8_t* data, std::size_t size);
// Control bytes, then a read file after a '>' (FASTA) or '@' (FASTQ) marker. A control byte can
// pad the file so that the fuzzed text crosses the readers' first buffer boundary.
void fuzz_reads_fasta(const std::uint8_t* data, std::size_t size);
void fuzz_reads_fastq(const std::uint8_t* data, std::size_t size);
// Control bytes, read names one per line up to an empty line, then a mate file.
void fuzz_mates(const std::uint8_t* data, std::size_t size);
// Control bytes, then a reference file.
void fuzz_reference(const std::uint8_t* data, std::size_t size);
// The program's arguments, one per line, with placeholders for small input files (see
// fuzz_command_line.cpp); the whole program runs in this process.
void fuzz_command_line(const std::uint8_t* data, std::size_t size);

struct NamedHarness {
  std::string_view name;  // also the folder name of its corpus and regression inputs
  Harness run;
};
inline constexpr NamedHarness kHarnesses[] = {
    {"parameters", fuzz_parameters}, {"list_files", fuzz_list_files},
    {"reads_fasta", fuzz_reads_fasta}, {"reads_fastq", fuzz_reads_fastq},
    {"mates", fuzz_mates},           {"reference", fuzz_reference},
    {"command_line", fuzz_command_line},
};

}  // namespace tw::fuzz
