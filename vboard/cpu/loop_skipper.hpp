// Skipping predictable loops in closed form: a core spinning on `b .` (board time jumps to the
// next event), polling loops over a register whose model foretells its reads, and runs of
// instructions whose condition fails.
//
// A polling loop of up to a few blocks is found from its register read: from a read whose model
// foretells it (Device::steady_read), the blocks that run until that block comes round again
// make one pass. When a pass reads the same value, makes no other register access, holds only
// instructions that change nothing but core registers and flags (no store, no coprocessor or
// CPSR write), and leaves every register and flag as the pass before did, the loop is at a
// fixed point: every further pass does the same, until the register can read another value or
// the board's next event is due. Those passes are skipped, each counted as its instructions.
//
// A loop that fills memory with a register (cpu/poll_loop.hpp) is found as its body is
// translated, and its passes done on the host at the boundary before the body: the bytes stored,
// the registers and flags the passes leave, the count; up to the pass that leaves the loop (which
// runs), the next event, or a page of the destination (the MMU's smallest, 1 KB) that is not
// plain memory the guest may write, or that holds the loop.
//
// A loop that copies a register into memory (cpu/poll_loop.hpp) is found from its read too, and
// done on the host at the boundary before its next pass: each read at the board time it would
// have, with its effect on the model, each value stored, up to the end of the copy, the next
// event, or the end of the smallest page of the destination.
//
// Engine facts: polling loops (cpu/poll_loop.hpp) over a register whose model foretells its
// reads (Device::steady_read) are skipped pass by pass in closed form: the count and board time
// advance as the passes would, and each skipped read is still reported to on_io_access. The
// engine ends a translated block after each conditional instruction it would take as undefined
// (a CDP for a coprocessor it lacks, as the SDRAM fill pattern 0xDEADBEEF is): memory full of
// them is one block per instruction, and 16 MB of such blocks fill its 1 GB code buffer, where it
// crashes. A run of instructions whose condition fails (one cycle each, nothing else on the
// ARM920T) is skipped in closed form instead.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "cpu/memory_map.hpp"
#include "cpu/poll_loop.hpp"

namespace vboard {

class BoardClock;
class Cpu;

class LoopSkipper {
 public:
  LoopSkipper(Cpu& cpu, BoardClock& clock) : cpu_(cpu), clock_(clock) {
    forget_plain_blocks();
    std::fill(std::begin(fill_bodies_), std::end(fill_bodies_), ~0u);
  }

  // The sizes of block this part looks at, besides fill loop bodies.
  static bool may_be_loop(std::uint32_t size) { return size == 4 || size == 4 * PollLoop::kInstructions; }
  // Whether the block hook must look at a block of `size` bytes at `address`: one or three
  // instructions not known to be plain, or a fill loop's body.
  bool may_skip(std::uint32_t address, std::uint32_t size) const {
    if (size == 4 || size == 4 * PollLoop::kInstructions)
      return plain_blocks_[(address >> 2) & 255] != (address | (size == 4 ? 0 : 1));
    return fill_bodies_[(address >> 2) & 255] == address;
  }
  // As the engine translates a block: whether it is the body of a fill loop (its hook is wanted).
  bool is_fill_body(std::uint32_t address, std::uint32_t size);
  // At the boundary before the block: skips what can be skipped from there. False when the block
  // does not run.
  bool before_block(std::uint32_t address, std::uint32_t size);
  void set_poll_skipping(bool on) { poll_skipping_ = on; }
  // A register-window access of the located instruction (`located`: its count is settled there).
  void note_io_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value, bool is_write,
                      bool located);
  // Whether a polling loop is being followed pass by pass: every block boundary is looked at.
  bool following_loop() const { return loop_.following; }
  void exception_entered() { stop_following(); }
  bool copy_pending() const { return copy_head_.has_value(); }
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }
  void forget_code();  // what was learnt from translated code

 private:
  friend class Cpu;
  // 12-byte blocks already looked at: the polling loop they hold, if any, and the register address
  // its model declined to foretell (not asked again while the loop polls the same address).
  struct PollSite {
    std::optional<PollLoop> loop;
    std::optional<std::uint32_t> declined;
  };

  // A polling loop followed from its register read, pass by pass.
  static constexpr unsigned kMaxLoopBlocks = 8, kMaxLoopPasses = 4;
  struct LoopBlock {
    std::uint32_t address, size;
    std::uint64_t offset;  // instructions from the pass's start to the block's
    bool operator==(const LoopBlock&) const = default;
  };
  struct FollowedLoop {
    bool following = false;
    std::uint32_t head = 0;  // the block holding the read: each pass starts there
    const IoRegion* region = nullptr;
    std::uint32_t read_pc = 0, offset = 0, value = 0;
    unsigned size = 0;
    bool pass_started = false;
    std::uint64_t pass_start = 0;     // the count at the head's boundary
    std::uint64_t pass_deadline = 0;  // the deadline then: a pass in which an event fell due proves nothing
    std::uint64_t read_offset = 0;    // the read's count from the pass's start (the first instruction is 1)
    unsigned reads = 0;               // in this pass
    unsigned block_count = 0, passes = 0;
    std::array<LoopBlock, kMaxLoopBlocks> blocks;
    // The pass before: its blocks, its read, its length, and the registers at its end.
    bool have_previous = false;
    unsigned previous_block_count = 0;
    std::array<LoopBlock, kMaxLoopBlocks> previous_blocks;
    std::uint64_t previous_read_offset = 0, previous_length = 0;
    std::array<std::uint32_t, 16> registers;  // r0-r14 and the CPSR
  };
  // At the boundary before the block at `address` while following: false when it does not run.
  bool follow_loop(std::uint32_t address, std::uint32_t size);
  bool skip_fixed_point(std::uint32_t head);
  bool loop_changes_only_registers() const;
  void stop_following();
  std::array<std::uint32_t, 16> core_registers() const;

  // Idle loops, runs of instructions that fail their condition and three-instruction polling
  // loops, from the block at `address`: false when the block does not run.
  bool skip_plain_loops(std::uint32_t address, std::uint32_t size);
  // The copy loop at `head`, before its next pass: false when the block does not run.
  bool copy_in_closed_form(std::uint32_t head);
  std::optional<CopyLoop> copy_loop_at(std::uint32_t address);
  // The fill loop whose body is the block at `body`, before its next pass: false when the block
  // does not run.
  bool fill_in_closed_form(std::uint32_t body, std::uint32_t size);
  std::optional<FillLoop> fill_loop_at(std::uint32_t body, std::uint32_t size);

  bool is_idle_loop(std::uint32_t address);
  void skip_idle_time();
  void skip_poll_passes(std::uint32_t address);
  bool skip_not_taken(std::uint32_t address);  // true: skipped, the block does not run
  void forget_plain_blocks();

  Cpu& cpu_;
  BoardClock& clock_;
  // Blocks of one or three instructions known to be no idle or polling loop (by address, bit 0
  // set for three), so the block hook need not look them up.
  std::uint32_t plain_blocks_[256];  // ~0u: none
  // Fill loop bodies as they were translated, by address (~0u: none). Kept while their code is
  // forgotten: each is decoded again before its passes are made, and the engine may still hold it.
  std::uint32_t fill_bodies_[256];
  std::unordered_map<std::uint32_t, bool> idle_loop_at_;  // 4-byte blocks already looked at
  std::unordered_map<std::uint32_t, PollSite> poll_sites_;
  std::uint32_t single_block_end_ = 1;  // after the last one-instruction block (odd: none yet)
  bool poll_skipping_ = true;
  FollowedLoop loop_;
  // Reads that began a loop that was none: how many more reads there are not followed, and how
  // many times in a row it failed (each failure doubles the wait).
  struct Declined {
    unsigned failures = 0, ignore = 0;
  };
  std::unordered_map<std::uint32_t, Declined> declined_reads_;
  // 16-byte blocks whose first instruction read a register: the copy loop they are, if any.
  std::unordered_map<std::uint32_t, std::optional<CopyLoop>> copy_sites_;
  std::optional<std::uint32_t> copy_head_;  // a copy loop's read was made: its next pass starts there
  IoRegion* copy_region_ = nullptr;
  std::uint32_t copy_offset_ = 0;
  std::uint64_t skipped_instructions_ = 0;
};

}  // namespace vboard
