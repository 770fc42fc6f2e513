// The firmware's integer UART divisor against the double expression it replaces, on the host:
// the quotients at and beside every half where the rounding turns, and the extremes of int.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "uart_divisor.hpp"

namespace {

int double_divisor(int pclk, int baud) {
  return static_cast<int>(static_cast<double>(pclk) / 16.0 / static_cast<double>(baud) + 0.5) - 1;
}

// The double expression's result for (pclk, baud), or a failure naming both.
void expect_same(std::int64_t pclk, std::int64_t baud) {
  if (pclk < 1 || pclk > INT_MAX || baud < 1 || baud > INT_MAX) return;
  const int p = static_cast<int>(pclk), b = static_cast<int>(baud);
  ASSERT_EQ(uart_divisor(p, b), double_divisor(p, b)) << "pclk " << p << ", baud " << b;
}

TEST(UartDivisor, MatchesTheDoubleExpressionAtTheExtremes) {
  const std::int64_t extremes[] = {1,           2,           7,      8,      9,       15,           16,
                                   17,          0x7FFF,      0x8000, 0xFFFF, 0x10000, INT_MAX / 16, INT_MAX / 8,
                                   INT_MAX / 2, INT_MAX - 1, INT_MAX};
  for (const std::int64_t p : extremes)
    for (const std::int64_t b : extremes) expect_same(p, b);
}

// Where pclk / (16 * baud) is k + 1/2 the rounding turns: the clocks 8b(2k + 1) - 1, 8b(2k + 1)
// and 8b(2k + 1) + 1, for every rate up to 100 and then rates growing by a quarter up to the
// largest whose half fits an int, for every k up to 64 and then k growing by an eighth.
TEST(UartDivisor, MatchesTheDoubleExpressionBesideEveryHalf) {
  std::vector<std::int64_t> rates;
  for (std::int64_t b = 1; b <= 100; ++b) rates.push_back(b);
  for (std::int64_t b = 126; b <= INT_MAX / 8; b = b * 5 / 4) rates.push_back(b);
  rates.push_back(INT_MAX / 8);
  for (const std::int64_t b : rates) {
    for (std::int64_t k = 0; 16 * b * k + 8 * b - 1 <= INT_MAX; k = k < 64 ? k + 1 : k * 9 / 8) {
      const std::int64_t half = 16 * b * k + 8 * b;
      for (const std::int64_t p : {half - 1, half, half + 1}) expect_same(p, b);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
