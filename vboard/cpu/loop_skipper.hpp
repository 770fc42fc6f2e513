// Skipping predictable loops in closed form: a core spinning on `b .` (board time jumps to the
// next event), polling loops over a register whose model foretells its reads, and runs of
// instructions whose condition fails.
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
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "cpu/poll_loop.hpp"

namespace vboard {

class BoardClock;
class Cpu;

class LoopSkipper {
 public:
  LoopSkipper(Cpu& cpu, BoardClock& clock) : cpu_(cpu), clock_(clock) { forget_plain_blocks(); }

  // Whether the block hook must look at a block of `size` bytes at `address` (one or three
  // instructions that are not known to be plain).
  bool may_skip(std::uint32_t address, std::uint32_t size) const {
    return (size == 4 || size == 4 * PollLoop::kInstructions) &&
           plain_blocks_[(address >> 2) & 255] != (address | (size == 4 ? 0 : 1));
  }
  // At the boundary before the block: skips what can be skipped from there. False when the block
  // does not run.
  bool before_block(std::uint32_t address, std::uint32_t size);
  void set_poll_skipping(bool on) { poll_skipping_ = on; }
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

  bool is_idle_loop(std::uint32_t address);
  void skip_idle_time();
  void skip_poll_passes(std::uint32_t address);
  bool skip_not_taken(std::uint32_t address);  // true: skipped, the block does not run
  void forget_plain_blocks();

  Cpu& cpu_;
  BoardClock& clock_;
  // Blocks of one or three instructions known to be no idle or polling loop (by address, bit 0
  // set for three), so the block hook need not look them up.
  std::uint32_t plain_blocks_[256];                       // ~0u: none
  std::unordered_map<std::uint32_t, bool> idle_loop_at_;  // 4-byte blocks already looked at
  std::unordered_map<std::uint32_t, PollSite> poll_sites_;
  std::uint32_t single_block_end_ = 1;  // after the last one-instruction block (odd: none yet)
  bool poll_skipping_ = true;
  std::uint64_t skipped_instructions_ = 0;
};

}  // namespace vboard
