#pragma once
// Test support: a stage call that must end the run through a failed device operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/run_exit.hpp"
#include "device/device.hpp"

namespace tw::test {

// A kernel the host emulation refuses to launch: it has no host implementation.
inline device::Kernel refused_kernel() {
  device::Kernel k{};
  k.name = "no_image";
  return k;
}

// Runs `stage`: it must end the run with exit status 1 after the stages' device error line on
// standard error.
inline void expect_device_failure(const std::function<void()>& stage) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = -1;
  try {
    stage();
  } catch (const RunExit& e) {
    status = e.status;
  }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitDeviceFailure) << "the run went on, or ended otherwise";
  EXPECT_EQ(err.rfind("Cuda error in file 'tarnwick/cuda_sw/cuda_sw' in line ", 0), 0u) << err;
  device::current().last_error();
}

}  // namespace tw::test
