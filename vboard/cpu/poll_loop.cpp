/*
 * Matches raw ARM instruction words against a few fixed loop shapes and works out the flags that a
 * compare leaves. The decoders keep no state: each takes words already fetched, plus their address
 * where a branch must be placed, and refuses anything outside its pattern. A fill loop made of
 * single stores needs two calls in order, since decode_fill_body yields the head's address and
 * decode_fill_head then checks the two words found there and adds the limit. A block fill is
 * complete after the first call. For a poll loop the branch word is kept whole, and
 * poll_loop_continues tests its condition against the result of compare_flags.
 */
#include "cpu/poll_loop.hpp"

namespace vboard {
namespace {

constexpr unsigned kAlways = 0xE;
constexpr unsigned kPc = 15;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
// These are the values of opcode bits 24 to 21; being consecutive, they allow the range test in
// decode_compare.
enum CompareOp : unsigned { kTst = 8, kTeq = 9, kCmp = 10, kCmn = 11 };

// The width must stay below 32, as a shift by the full word size is undefined.
unsigned field(std::uint32_t word, unsigned lsb, unsigned width) { return (word >> lsb) & ((1u << width) - 1u); }

// LDR/LDRB/LDRH rt, [rn, #+-offset] with no write-back.
bool decode_load(std::uint32_t word, PollLoop& loop) {
  if (field(word, 28, 4) != kAlways) return false;
  const bool up = field(word, 23, 1) != 0;
  std::uint32_t offset = 0;
  // The mask leaves out bit 23 (add or subtract the offset) and bit 22 (byte or word), so one test
  // covers both directions and both sizes.
  if ((word & 0x0F300000u) == 0x05100000u) {  // word or byte, immediate offset, pre-indexed
    loop.size = field(word, 22, 1) ? 1 : 4;
    offset = word & 0xFFFu;
  } else if ((word & 0x0F7000F0u) == 0x015000B0u) {  // unsigned half-word, immediate offset
    loop.size = 2;
    // A half-word load splits its 8-bit offset into two nibbles, bits 11 to 8 and 3 to 0, around
    // the fixed 0xB.
    offset = (field(word, 8, 4) << 4) | field(word, 0, 4);
  } else {
    return false;
  }
  loop.offset = up ? static_cast<std::int32_t>(offset) : -static_cast<std::int32_t>(offset);
  loop.base_reg = field(word, 16, 4);
  loop.value_reg = field(word, 12, 4);
  // A load over its own base would move the address on the next pass, and PC as base or target
  // would not act as a plain register.
  return loop.base_reg != kPc && loop.value_reg != kPc && loop.value_reg != loop.base_reg;
}

// TST/TEQ/CMP/CMN rn, #immediate or rn, rm (no shift).
bool decode_compare(std::uint32_t word, PollLoop& loop) {
  // Bit 20 must be set: with it clear, the same four opcodes encode other instructions, not
  // compares.
  if (field(word, 28, 4) != kAlways || field(word, 26, 2) != 0 || field(word, 20, 1) == 0) return false;
  loop.compare_op = field(word, 21, 4);
  if (loop.compare_op < kTst || loop.compare_op > kCmn) return false;
  loop.first_reg = field(word, 16, 4);
  loop.immediate = field(word, 25, 1) != 0;
  if (loop.immediate) {
    const unsigned rotate = 2 * field(word, 8, 4);
    const std::uint32_t imm = word & 0xFFu;
    // The 8-bit value is rotated right by twice the 4-bit field: 0xC01 gives 1 rotated by 24,
    // which is 0x100. Zero is handled apart because a shift left by 32 is undefined.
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
  // Bit 24 clear excludes a branch with link, and condition 0xF is a different instruction, not a
  // conditional branch.
  if ((branch & 0x0F000000u) != 0x0A000000u || field(branch, 28, 4) == 0xF) return std::nullopt;
  // Shifting left by 8 and arithmetically right by 6 sign-extends the 24-bit field and multiplies
  // it by 4.
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  // The branch is the third word and PC reads 8 bytes ahead of it, so only a displacement of -16
  // returns to the load: field 0xFFFFFC.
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
  // STRH has an encoding of its own, with the offset in split nibbles, so it cannot share the word
  // and byte test.
  const bool half =
      (store & 0x0FF000F0u) == 0x00C000B0u && loop.size == 2 && ((field(store, 8, 4) << 4) | field(store, 0, 4)) == 2;
  if (!single && !half) return std::nullopt;
  loop.dest_reg = field(store, 16, 4);
  // The destination advances each pass, so it must not double as the source base, which has to
  // keep reading the same address.
  if (field(store, 12, 4) != loop.value_reg || loop.dest_reg == kPc || loop.dest_reg == loop.value_reg ||
      loop.dest_reg == loop.base_reg)
    return std::nullopt;
  const std::uint32_t compare = words[2];  // CMP rd, rm
  if ((compare & 0xFFF0FFF0u) != 0xE1500000u || field(compare, 16, 4) != loop.dest_reg) return std::nullopt;
  loop.end_reg = field(compare, 0, 4);
  // The end must hold still for the whole loop, so it cannot be a register that a pass writes.
  if (loop.end_reg == kPc || loop.end_reg == loop.dest_reg || loop.end_reg == loop.value_reg) return std::nullopt;
  const std::uint32_t branch = words[3];  // BNE loop
  if ((branch & 0xFF000000u) != 0x1A000000u) return std::nullopt;
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  // From the fourth word the way back to the load is -20 bytes.
  if (address + 12 + 8 + static_cast<std::uint32_t>(displacement) != address) return std::nullopt;
  return loop;
}

namespace {

std::uint32_t rotated_immediate(std::uint32_t word) {
  const unsigned rotate = 2 * field(word, 8, 4);
  const std::uint32_t imm = word & 0xFFu;
  return rotate == 0 ? imm : (imm >> rotate) | (imm << (32 - rotate));
}

// STR, STRB or STRH rt, [rn, #+imm] or [rn, +rm], no write-back: its size, or 0.
unsigned decode_plain_store(std::uint32_t word, unsigned& rt, unsigned& rn, FillLoop::Operand& offset) {
  // Both registers are filled in even when the result is 0, so callers must test the size first.
  rt = field(word, 12, 4);
  rn = field(word, 16, 4);
  if ((word & 0xFFB00000u) == 0xE5800000u) {
    offset = {false, 0, word & 0xFFFu};
    return field(word, 22, 1) ? 1 : 4;
  }
  if ((word & 0xFFB00FF0u) == 0xE7800000u) {
    offset = {true, field(word, 0, 4), 0};
    return field(word, 22, 1) ? 1 : 4;
  }
  if ((word & 0xFFF000F0u) == 0xE1C000B0u) {
    offset = {false, 0, (field(word, 8, 4) << 4) | field(word, 0, 4)};
    return 2;
  }
  if ((word & 0xFFF00FF0u) == 0xE18000B0u) {
    offset = {true, field(word, 0, 4), 0};
    return 2;
  }
  return 0;
}

}  // namespace

namespace {

// SUBS rc, rc, #count; STMIA{GE} rb!, {list}...; BGT to the SUBS.
std::optional<FillLoop> decode_block_fill(std::uint32_t address, const std::uint32_t* words, unsigned count,
                                          FillLoop loop) {
  // One subtract and one branch surround the stores, so at least one STM is required.
  if (count < 3 || count > FillLoop::kMaxStores + 2) return std::nullopt;
  loop.stores = count - 2;
  loop.size = 4;
  loop.head = address;
  for (unsigned i = 0; i < loop.stores; ++i) {
    const std::uint32_t stm = words[1 + i];
    const unsigned condition = field(stm, 28, 4);
    // The STM must increment after and write back. GE is allowed beside always: with a count of
    // 64, rc = 96 stores at 32 left, then at -32 the GE stores are skipped and BGT ends the loop.
    if ((stm & 0x0FF00000u) != 0x08A00000u || (condition != kAlways && condition != 0xA)) return std::nullopt;
    const unsigned base = field(stm, 16, 4);
    const auto list = static_cast<std::uint16_t>(stm & 0xFFFFu);
    if (i > 0 && (base != loop.base_reg || list != loop.block_registers)) return std::nullopt;
    loop.base_reg = base;
    loop.block_registers = list;
  }
  const std::uint32_t branch = words[count - 1];
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  // None of these may be in the stored list, because their values differ from pass to pass.
  const std::uint32_t changing = (1u << loop.base_reg) | (1u << loop.counter_reg) | (1u << kPc);
  if ((branch & 0xFF000000u) != 0xCA000000u ||
      address + 4 * (count - 1) + 8 + static_cast<std::uint32_t>(displacement) != address ||
      loop.block_registers == 0 || (loop.block_registers & changing) != 0 || loop.base_reg == kPc ||
      loop.base_reg == loop.counter_reg)
    return std::nullopt;
  return loop;
}

}  // namespace

// The upper bound on count also keeps the store index inside the offsets array.
std::optional<FillLoop> decode_fill_body(std::uint32_t address, const std::uint32_t* words, unsigned count) {
  if (count < 3 || count > FillLoop::kMaxStores + 3) return std::nullopt;
  FillLoop loop;
  const std::uint32_t subs = words[0];  // SUBS rc, rc, #count
  if ((subs & 0xFFF00000u) != 0xE2500000u || field(subs, 16, 4) != field(subs, 12, 4)) return std::nullopt;
  loop.counter_reg = field(subs, 16, 4);
  loop.count = rotated_immediate(subs);
  if ((words[1] & 0x0E000000u) == 0x08000000u) return decode_block_fill(address, words, count, loop);
  if (count < 4) return std::nullopt;
  loop.stores = count - 3;
  for (unsigned i = 0; i < loop.stores; ++i) {
    unsigned rt = 0, rn = 0;
    const unsigned size = decode_plain_store(words[1 + i], rt, rn, loop.offsets[i]);
    if (size == 0 || (i > 0 && (size != loop.size || rt != loop.value_reg || rn != loop.base_reg))) return std::nullopt;
    loop.size = size;
    loop.value_reg = rt;
    loop.base_reg = rn;
  }
  const std::uint32_t add = words[count - 2];  // ADDNE rb, rb, rs or #imm
  // The add leaves the flags alone, so both it and the final branch act on the SUBS result: when
  // rc reaches 0, the base is not advanced and the loop ends.
  if (field(add, 16, 4) != loop.base_reg || field(add, 12, 4) != loop.base_reg) return std::nullopt;
  if ((add & 0xFFF00FF0u) == 0x10800000u)
    loop.step = {true, field(add, 0, 4), 0};
  else if ((add & 0xFFF00000u) == 0x12800000u)
    loop.step = {false, 0, rotated_immediate(add)};
  else
    return std::nullopt;
  const std::uint32_t branch = words[count - 1];  // BNE head
  if ((branch & 0xFF000000u) != 0x1A000000u) return std::nullopt;
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  // The target is only recorded here; nothing is known yet about the instructions at that address.
  loop.head = address + 4 * (count - 1) + 8 + static_cast<std::uint32_t>(displacement);
  // Every pass stores the same value through the same base; only rb and rc change.
  const unsigned changing[] = {loop.counter_reg, loop.base_reg};
  const auto steady = [&](unsigned r) { return r != kPc && r != changing[0] && r != changing[1]; };
  if (loop.counter_reg == kPc || loop.base_reg == kPc || loop.counter_reg == loop.base_reg || !steady(loop.value_reg) ||
      (loop.step.is_register && !steady(loop.step.reg)))
    return std::nullopt;
  for (unsigned i = 0; i < loop.stores; ++i)
    if (loop.offsets[i].is_register && !steady(loop.offsets[i].reg)) return std::nullopt;
  return loop;
}

// With limit 3 and count 4, rc = 8 runs passes leaving 4 and then 0, where BNE ends the loop; rc =
// 6 leaves 2, which is not above 3, so BHI falls through. A false result may still have changed
// the limit.
bool decode_fill_head(FillLoop& loop, std::uint32_t body, const std::uint32_t (&words)[2]) {
  const std::uint32_t compare = words[0], branch = words[1];  // CMP rc, #limit; BHI body
  if ((compare & 0xFFF0F000u) != 0xE3500000u || field(compare, 16, 4) != loop.counter_reg ||
      (branch & 0xFF000000u) != 0x8A000000u)
    return false;
  loop.limit = rotated_immediate(compare);
  const std::int32_t displacement = static_cast<std::int32_t>(branch << 8) >> 6;
  return loop.head + 4 + 8 + static_cast<std::uint32_t>(displacement) == body;
}

std::uint32_t subtraction_flags(std::uint32_t a, std::uint32_t b, std::uint32_t cpsr) {
  const std::uint32_t result = a - b;
  // C means no borrow, and V means the operands' signs differ and the result's sign differs from
  // a's. For 0x80000000 - 1 the result is 0x7FFFFFFF, with C and V set.
  return (cpsr & 0x0FFFFFFFu) | (result & kN) | (result == 0 ? kZ : 0) | (a >= b ? kC : 0) |
         (((a ^ b) & (a ^ result)) >> 31 ? kV : 0);
}

// TST and TEQ look at bits, which follow no order as the value falls. Equality is refused too: a
// falling value can go from unequal to equal and back, which is two changes.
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
      // Falling from 0x80000010 to 0x7FFFFFF0 goes from the most negative values to the most
      // positive, so signed order breaks there.
      return (high >> 31) == (low >> 31);
    default: return false;
  }
}

std::uint32_t compare_flags(const PollLoop& loop, std::uint32_t a, std::uint32_t b, std::uint32_t cpsr) {
  std::uint32_t result = 0, carry = cpsr & kC, overflow = cpsr & kV;
  switch (loop.compare_op) {
    case kCmp: return subtraction_flags(a, b, cpsr);
    case kCmn:
      result = a + b;
      // An unsigned sum that wrapped is smaller than either operand: 0xFFFFFFFF + 1 gives 0, so C
      // is set.
      carry = result < a ? kC : 0;
      overflow = (~(a ^ b) & (a ^ result)) >> 31 ? kV : 0;
      break;
    default:  // TST, TEQ: C from the shifter (a rotated immediate), V untouched
      result = loop.compare_op == kTst ? a & b : a ^ b;
      // An unrotated immediate or a plain register keeps the old C, so #0x80 leaves it, #0x100
      // clears it and #0x80000000 sets it.
      if (loop.immediate && loop.immediate_rotated) carry = (b >> 31) ? kC : 0;
      break;
  }
  return (cpsr & 0x0FFFFFFFu) | (result & kN) | (result == 0 ? kZ : 0) | carry | overflow;
}

}  // namespace vboard
