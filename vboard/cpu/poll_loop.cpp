#include "cpu/poll_loop.hpp"

namespace vboard {
namespace {

constexpr unsigned kAlways = 0xE;
constexpr unsigned kPc = 15;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
enum CompareOp : unsigned { kTst = 8, kTeq = 9, kCmp = 10, kCmn = 11 };

unsigned field(std::uint32_t word, unsigned lsb, unsigned width) { return (word >> lsb) & ((1u << width) - 1u); }

// LDR/LDRB/LDRH rt, [rn, #+-offset] with no write-back.
bool decode_load(std::uint32_t word, PollLoop& loop) {
  if (field(word, 28, 4) != kAlways) return false;
  const bool up = field(word, 23, 1) != 0;
  std::uint32_t offset = 0;
  if ((word & 0x0F300000u) == 0x05100000u) {  // word or byte, immediate offset, pre-indexed
    loop.size = field(word, 22, 1) ? 1 : 4;
    offset = word & 0xFFFu;
  } else if ((word & 0x0F7000F0u) == 0x015000B0u) {  // unsigned half-word, immediate offset
    loop.size = 2;
    offset = (field(word, 8, 4) << 4) | field(word, 0, 4);
  } else {
    return false;
  }
  loop.offset = up ? static_cast<std::int32_t>(offset) : -static_cast<std::int32_t>(offset);
  loop.base_reg = field(word, 16, 4);
  loop.value_reg = field(word, 12, 4);
  return loop.base_reg != kPc && loop.value_reg != kPc && loop.value_reg != loop.base_reg;
}

// TST/TEQ/CMP/CMN rn, #immediate or rn, rm (no shift).
bool decode_compare(std::uint32_t word, PollLoop& loop) {
  if (field(word, 28, 4) != kAlways || field(word, 26, 2) != 0 || field(word, 20, 1) == 0) return false;
  loop.compare_op = field(word, 21, 4);
  if (loop.compare_op < kTst || loop.compare_op > kCmn) return false;
  loop.first_reg = field(word, 16, 4);
  loop.immediate = field(word, 25, 1) != 0;
  if (loop.immediate) {
    const unsigned rotate = 2 * field(word, 8, 4);
    const std::uint32_t imm = word & 0xFFu;
    loop.immediate_value = rotate == 0 ? imm : (imm >> rotate) | (imm << (32 - rotate));
    loop.immediate_rotated = rotate != 0;
  } else {
    if (field(word, 4, 8) != 0) return false;  // a shifted register operand
    loop.second_reg = field(word, 0, 4);
    if (loop.second_reg == kPc) return false;
  }
  return loop.first_reg != kPc;
}

}  // namespace

std::optional<PollLoop> decode_poll_loop(std::uint32_t address, const std::uint32_t (&words)[3]) {
  PollLoop loop;
  if (!decode_load(words[0], loop) || !decode_compare(words[1], loop)) return std::nullopt;
  const std::uint32_t branch = words[2];
  loop.branch = branch;
  if ((branch & 0x0F000000u) != 0x0A000000u || field(branch, 28, 4) == 0xF) return std::nullopt;
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  if (address + 8 + 8 + static_cast<std::uint32_t>(displacement) != address) return std::nullopt;
  return loop;
}

std::optional<CopyLoop> decode_copy_loop(std::uint32_t address, const std::uint32_t (&words)[4]) {
  PollLoop load;
  if (!decode_load(words[0], load)) return std::nullopt;
  CopyLoop loop{static_cast<unsigned>(load.base_reg), load.offset, load.size, load.value_reg};
  const std::uint32_t store = words[1];
  if (field(store, 28, 4) != kAlways) return std::nullopt;
  // STR/STRB rt, [rd], #+size (post-indexed, no T), or STRH rt, [rd], #+2.
  const bool single = (store & 0x0FF00000u) == (loop.size == 1 ? 0x04C00000u : 0x04800000u) && loop.size != 2 &&
                      (store & 0xFFFu) == loop.size;
  const bool half =
      (store & 0x0FF000F0u) == 0x00C000B0u && loop.size == 2 && ((field(store, 8, 4) << 4) | field(store, 0, 4)) == 2;
  if (!single && !half) return std::nullopt;
  loop.dest_reg = field(store, 16, 4);
  if (field(store, 12, 4) != loop.value_reg || loop.dest_reg == kPc || loop.dest_reg == loop.value_reg ||
      loop.dest_reg == loop.base_reg)
    return std::nullopt;
  const std::uint32_t compare = words[2];  // CMP rd, rm
  if ((compare & 0xFFF0FFF0u) != 0xE1500000u || field(compare, 16, 4) != loop.dest_reg) return std::nullopt;
  loop.end_reg = field(compare, 0, 4);
  if (loop.end_reg == kPc || loop.end_reg == loop.dest_reg || loop.end_reg == loop.value_reg) return std::nullopt;
  const std::uint32_t branch = words[3];  // BNE loop
  if ((branch & 0xFF000000u) != 0x1A000000u) return std::nullopt;
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  if (address + 12 + 8 + static_cast<std::uint32_t>(displacement) != address) return std::nullopt;
  return loop;
}

bool poll_loop_monotonic(const PollLoop& loop, std::uint32_t high, std::uint32_t low) {
  if (loop.compare_op != kCmp && loop.compare_op != kCmn) return false;
  switch (field(loop.branch, 28, 4)) {
    case 0x2:
    case 0x3:
    case 0x8:
    case 0x9:
    case kAlways:  // CS, CC, HI, LS: unsigned order
      return true;
    case 0xA:
    case 0xB:
    case 0xC:
    case 0xD:  // GE, LT, GT, LE: signed order
      return (high >> 31) == (low >> 31);
    default: return false;
  }
}

std::uint32_t compare_flags(const PollLoop& loop, std::uint32_t a, std::uint32_t b, std::uint32_t cpsr) {
  std::uint32_t result = 0, carry = cpsr & kC, overflow = cpsr & kV;
  switch (loop.compare_op) {
    case kCmp:
      result = a - b;
      carry = a >= b ? kC : 0;
      overflow = ((a ^ b) & (a ^ result)) >> 31 ? kV : 0;
      break;
    case kCmn:
      result = a + b;
      carry = result < a ? kC : 0;
      overflow = (~(a ^ b) & (a ^ result)) >> 31 ? kV : 0;
      break;
    default:  // TST, TEQ: C from the shifter (a rotated immediate), V untouched
      result = loop.compare_op == kTst ? a & b : a ^ b;
      if (loop.immediate && loop.immediate_rotated) carry = (b >> 31) ? kC : 0;
      break;
  }
  return (cpsr & 0x0FFFFFFFu) | (result & kN) | (result == 0 ? kZ : 0) | carry | overflow;
}

}  // namespace vboard
