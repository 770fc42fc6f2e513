// A polling loop as the CPU layer recognises it in a translated block: one load of a register
// (word, half-word or byte, at base register + immediate, no write-back), one compare of the
// loaded value (CMP, CMN, TST or TEQ against an immediate or another register) and one
// conditional branch back to the load:
//
//     loop: ldr  rt, [rn, #offset]
//           tst  rt, #mask          (or cmp rx, rt, ...)
//           beq  loop
//
// Each pass changes only rt and the flags, and rewrites both the same way while the register
// reads the same value, so passes over an unchanged value can be skipped: the pass that runs
// afterwards leaves every register and flag as the skipped ones would have.
//
// And a loop that copies a register into memory, one read per pass (the NAND page transfer):
//
//     loop: ldrb rt, [rn, #offset]      (or ldrh, ldr: word, half-word or byte)
//           strb rt, [rd], #1           (the same size, post-indexed by it)
//           cmp  rd, rm
//           bne  loop
//
// And a loop that fills memory with one register, several stores a pass, in two blocks (the
// firmware's run of pixels):
//
//     head: cmp   rc, #limit
//           bhi   body
//           ...
//     body: subs  rc, rc, #count
//           strh  rv, [rb]              (str, strh or strb; [rb, #imm] or [rb, ro])
//           strh  rv, [rb, ro]          ... one store per element of the pass
//           addne rb, rb, rs            (or #imm): past the elements stored
//           bne   head
//
// or in one block that stores registers (the kernel's memset):
//
//     body: subs  rc, rc, #count
//           stmiage rb!, {list}          (or stmia) ... each with the same list
//           bgt   body
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "cpu/instruction_set.hpp"

namespace vboard {

struct PollLoop {
  static constexpr unsigned kInstructions = 3;  // per pass; the load is the first

  unsigned base_reg = 0;  // rn
  std::int32_t offset = 0;
  unsigned size = 4;        // bytes loaded
  unsigned value_reg = 0;   // rt
  unsigned compare_op = 0;  // data-processing opcode: 8 TST, 9 TEQ, 10 CMP, 11 CMN
  unsigned first_reg = 0;   // the compare's first operand register
  bool immediate = false;   // second operand: `immediate_value`, else register `second_reg`
  std::uint32_t immediate_value = 0;
  bool immediate_rotated = false;  // TST/TEQ then set C from bit 31 of the immediate
  unsigned second_reg = 0;
  std::uint32_t branch = 0;  // the branch instruction (its condition field decides)
};

// The loop in the three ARM instructions at `address`, or nothing when they are not one.
std::optional<PollLoop> decode_poll_loop(std::uint32_t address, const std::uint32_t (&words)[3]);

struct CopyLoop {
  static constexpr unsigned kInstructions = 4;  // per pass; the load is the first

  unsigned base_reg = 0;  // rn
  std::int32_t offset = 0;
  unsigned size = 4;       // bytes per pass
  unsigned value_reg = 0;  // rt
  unsigned dest_reg = 0;   // rd
  unsigned end_reg = 0;    // rm
};

// The copy loop in the four ARM instructions at `address`, or nothing when they are not one.
std::optional<CopyLoop> decode_copy_loop(std::uint32_t address, const std::uint32_t (&words)[4]);

struct FillLoop {
  static constexpr unsigned kMaxStores = 16;

  std::uint32_t head = 0;    // the compare's block; the body itself for STMs
  unsigned counter_reg = 0;  // rc
  std::uint32_t count = 0;   // subtracted each pass
  std::uint32_t limit = 0;   // the pass after one that leaves rc above it runs
  unsigned value_reg = 0;    // rv
  unsigned base_reg = 0;     // rb
  unsigned size = 4;         // bytes per store
  unsigned stores = 0;
  struct Operand {
    bool is_register = false;
    unsigned reg = 0;
    std::uint32_t immediate = 0;
  };
  std::array<Operand, kMaxStores> offsets;  // each store's, from rb
  Operand step;                             // added to rb
  std::uint16_t block_registers = 0;        // the list each STM stores; 0: single stores

  bool block_stores() const { return block_registers != 0; }
  unsigned body_instructions() const { return stores + (block_stores() ? 2 : 3); }
  unsigned instructions() const { return body_instructions() + (block_stores() ? 0 : 2); }  // per pass
};

// The body of a fill loop in the `count` ARM instructions at `address` (a head of its own not yet
// looked at), or nothing when they are not one.
std::optional<FillLoop> decode_fill_body(std::uint32_t address, const std::uint32_t* words, unsigned count);
// Whether the two instructions at the loop's head are its compare and its branch to `body`,
// taking the compare's limit.
bool decode_fill_head(FillLoop& loop, std::uint32_t body, const std::uint32_t (&words)[2]);

// The CPSR after CMP a, b: NZCV from the subtraction, the rest from `cpsr`.
std::uint32_t subtraction_flags(std::uint32_t a, std::uint32_t b, std::uint32_t cpsr);

// Whether a pass that loads `value` branches back, with the other registers as `reg` gives them
// and the flags the compare does not write taken from `cpsr`.
template <typename RegisterRead>
bool poll_loop_continues(const PollLoop& loop, std::uint32_t value, std::uint32_t cpsr, RegisterRead reg);

// Whether the loop's decision to branch back changes at most once while the loaded value falls
// from `high` to `low` (the other operands held): an unsigned bound, or a signed one whose
// values stay on one side of the sign change.
bool poll_loop_monotonic(const PollLoop& loop, std::uint32_t high, std::uint32_t low);
// The CPSR flags after the loop's compare of `a` with `b`.
std::uint32_t compare_flags(const PollLoop& loop, std::uint32_t a, std::uint32_t b, std::uint32_t cpsr);

template <typename RegisterRead>
bool poll_loop_continues(const PollLoop& loop, std::uint32_t value, std::uint32_t cpsr, RegisterRead reg) {
  const auto operand = [&](unsigned r) { return r == loop.value_reg ? value : reg(r); };
  const std::uint32_t a = operand(loop.first_reg);
  const std::uint32_t b = loop.immediate ? loop.immediate_value : operand(loop.second_reg);
  return condition_passes(loop.branch, compare_flags(loop, a, b, cpsr));
}

}  // namespace vboard
