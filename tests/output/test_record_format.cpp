// Number formatting of the records: "%f" of a float (ties to even on the exact value, sign of a
// negative zero, the integer path's limit at 2^31, inf and NaN), checked against std::to_chars.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "output/record_format.hpp"

namespace tw {
namespace {

std::string fixed6(float value) {
  std::string out;
  output_format::append_fixed6(out, value);
  return out;
}

std::string reference_fixed6(float value) {
  char digits[128];
  const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value), std::chars_format::fixed, 6);
  return std::string(digits, r.ptr);
}

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(RecordFormat, Fixed6OfEdgeValues) {
  const struct {
    float value;
    const char* expect;
  } cases[] = {
      {0.0078125f, "0.007812"},   // exact tie (1/128): to the even digit, down
      {0.0234375f, "0.023438"},   // exact tie (3/128): to the even digit, up
      {0.0390625f, "0.039062"},
      {-0.0f, "-0.000000"},
      {0.0f, "0.000000"},
      {1.0f, "1.000000"},
      {0.5f, "0.500000"},
      {1e-7f, "0.000000"},
      {0.9999995f, "1.000000"},   // rounds into the integer part
      {1.5e-6f, "0.000002"},
      {0.333333343f, "0.333333"},
      {123456.789f, "123456.789062"},
      {-0.25f, "-0.250000"},
      {from_bits(1), "0.000000"},                              // smallest subnormal
      {from_bits(0x4effffff), "2147483520.000000"},            // largest below 2^31
      {from_bits(0xceffffff), "-2147483520.000000"},
      {2147483648.0f, "2147483648.000000"},                    // 2^31: through to_chars
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed6(c.value), c.expect) << std::bit_cast<std::uint32_t>(c.value);
  EXPECT_EQ(fixed6(std::nanf("")), reference_fixed6(std::nanf("")));
}

TEST(RecordFormat, Fixed6AgreesWithToCharsOnSampledFloats) {
  std::mt19937 random(20261221);
  std::uniform_real_distribution<float> identity(0.0f, 1.0f);
  for (int k = 0; k < 300000; ++k) {
    // Any bit pattern, and the values identities take.
    const float any = from_bits(static_cast<std::uint32_t>(random()));
    const float share = identity(random);
    if (!std::isnan(any)) {
      ASSERT_EQ(fixed6(any), reference_fixed6(any)) << std::bit_cast<std::uint32_t>(any);
    }
    ASSERT_EQ(fixed6(share), reference_fixed6(share)) << share;
  }
  // Every tie of the seventh decimal among k / 2^7 .. k / 2^10.
  for (std::uint32_t k = 0; k < 4096; ++k)
    for (const float scale : {128.0f, 256.0f, 512.0f, 1024.0f}) {
      const float tie = static_cast<float>(k) / scale;
      ASSERT_EQ(fixed6(tie), reference_fixed6(tie)) << tie;
    }
}

}  // namespace
}  // namespace tw
