#pragma once
// Runs a reader call, capturing its standard-output lines and whether it ended the run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "config/run_exit.hpp"

namespace tw::test {

struct Outcome {
  bool ended = false;  // the call ended the run (RunExit)
  int gpu = 0;
  int status = -1;
  std::vector<std::string> lines;
  bool said(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
};

template <class Call>
Outcome capture(Call&& call) {
  Outcome o;
  testing::internal::CaptureStdout();
  try {
    call();
  } catch (const RunExit& e) {
    o.ended = true;
    o.gpu = e.gpu;
    o.status = e.status;
  }
  std::istringstream in(testing::internal::GetCapturedStdout());
  for (std::string l; std::getline(in, l);) o.lines.push_back(l);
  return o;
}

inline Parameters reader_parameters() {
  Parameters p;
  p.key_length = 4;
  p.max_n = 2;
  p.best_hits = 2;
  p.reads_per_batch = 100;
  p.scaffold_batch_size = 1000;
  p.key_step = 1;
  p.key_count = 256;
  p.gpu_id = 3;
  p.match_scores = {2.0f};
  p.max_equal_hits = 1;
  return p;
}

}  // namespace tw::test
