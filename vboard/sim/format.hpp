// How the board writes numbers in what it prints (messages, the timeline, traces, test output).
#pragma once
#include <cstdint>
#include <string>

#include "sim/time.hpp"

namespace vboard {

// "0x1F", or with `digits` "0x0000001F".
std::string hex(std::uint64_t value, int digits = 0);
// "2000 Hz", "1953.12 Hz": whole numbers without decimals.
std::string format_hz(double hz);

}  // namespace vboard
