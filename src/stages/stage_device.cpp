#include "stages/stage_device.hpp"

#include <vector>


namespace tw::stage {
namespace {

float first_or_zero(const std::vector<float>& values) { return values.empty() ? 0.0f : values.front(); }

}  // namespace

kernels::ScoreSet first_scheme(const Parameters& p) {
  return kernels::ScoreSet{first_or_zero(p.match_scores),    first_or_zero(p.mismatch_scores),
                           first_or_zero(p.gap_read_scores), first_or_zero(p.gap_ref_scores),
                           first_or_zero(p.bs_match_scores), first_or_zero(p.bs_convert_scores)};
}

void check_launch(device::Device& dev, device::Status status, int line) {
  // An accepted launch runs on; a failure while it runs shows at the next checked operation.
  if (status != device::kSuccess) device::checked(dev, status, device::kStageModule, line);
}

void DeviceBuffer::allocate(device::Device& dev, std::size_t bytes) { TW_STAGE(dev, dev.allocate(&ptr, bytes)); }

void DeviceBuffer::release(device::Device& dev) {
  TW_STAGE(dev, dev.release(ptr));
  ptr = nullptr;
}

StageBuffers::StageBuffers(const RunContext& context) : pool_(context.buffers) {
  if (pool_ == nullptr) pool_ = &own_.emplace(context.device);
}

void* StageBuffers::device_bytes(unsigned key, std::size_t bytes, bool* fresh) {
  void* p = nullptr;
  TW_STAGE(pool_->device(), pool_->device_buffer(key, bytes, &p, fresh));
  return p;
}

void* StageBuffers::host_bytes(unsigned key, std::size_t bytes, bool* fresh) {
  void* p = nullptr;
  TW_STAGE(pool_->device(), pool_->host_buffer(key, bytes, &p, fresh));
  return p;
}

}  // namespace tw::stage
