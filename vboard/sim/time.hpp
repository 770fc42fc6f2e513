// Board time: one deterministic clock for the whole board, in picoseconds since reset.
#pragma once
#include <cstdint>
#include <string>

namespace vboard {

using Picos = std::uint64_t;

constexpr Picos kPicosPerNano = 1'000;
constexpr Picos kPicosPerMicro = 1'000'000;
constexpr Picos kPicosPerMilli = 1'000'000'000;
constexpr Picos kPicosPerSecond = 1'000'000'000'000;
constexpr Picos kNever = UINT64_MAX;

// Duration of `cycles` periods of a clock of `hz`, rounded down (exact integer arithmetic).
constexpr Picos cycles_to_picos(std::uint64_t cycles, std::uint64_t hz) {
  return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPicosPerSecond / hz);
}

// Number of whole periods of a clock of `hz` that fit in `t`.
constexpr std::uint64_t picos_to_cycles(Picos t, std::uint64_t hz) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * hz / kPicosPerSecond);
}

// "12.345678 ms" style text for messages and traces.
std::string format_time(Picos t);

// A board-time duration written with its unit: "1.5s", "120ms", "250us", "40ns" (at most 1e6 s).
// False when `text` is not one.
bool parse_duration(const std::string& text, Picos& duration);

}  // namespace vboard
