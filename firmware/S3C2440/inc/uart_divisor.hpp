// The UART baud-rate divisor (UBRDIVn) in integer arithmetic, so that no floating-point code is
// linked for it. Also compiled by the host tests, which compare it with the double expression.
#pragma once
#include <cstdint>

// UBRDIVn for `baud` bits per second from a UART clock of `pclk` Hz (both positive):
// pclk / (16 * baud) rounded to the nearest integer, halves upwards, minus 1. This is the value of
// the double expression (int)((double)pclk / 16.0 / (double)baud + 0.5) - 1 for every positive
// int pclk and baud. With p = pclk, b = baud and z = p / (16b) + 1/2 = (p + 8b) / (16b):
// - Integers: floor(z) = floor(floor((p + 8b) / b) / 16) = floor((floor(p / b) + 8) / 16), as a
//   floor division of a floor division is the floor division by the product; p / b + 8 < 2^32.
// - Doubles: p / 16.0 is exact, and the division by b and the addition of 0.5 each round to
//   nearest with a relative error of at most 2^-53, so the sum lies within z * 2^-51 of z. A z
//   that is not an integer lies at least 1 / (16b) = z / (p + 8b) > z * 2^-35 from every integer
//   (p + 8b < 2^35), so the rounding cannot carry the sum across one; an integer z makes
//   p / (16b) = z - 1/2 a double exactly, so neither step rounds. The truncation of the
//   non-negative sum is its floor, floor(z).
// A clock below 8 * baud gives -1.
constexpr int uart_divisor(int pclk, int baud) {
  return static_cast<int>((static_cast<std::uint32_t>(pclk) / static_cast<std::uint32_t>(baud) + 8) / 16) - 1;
}
static_assert(uart_divisor(50000000, 115200) == 26, "115200 baud from PCLK 50 MHz");
static_assert(uart_divisor(50000000, 9600) == 325, "9600 baud from PCLK 50 MHz");
