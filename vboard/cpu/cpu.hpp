// The ARM920T core of the S3C2440 on the Unicorn engine: the only code of the board that talks to
// Unicorn. It maps the whole 4 GB physical space (host-backed memories, register windows that
// dispatch to the chip-block models, and "unassigned" space that stops the run), keeps board time
// from the instructions executed, fires the scheduler's events when they are due, and does every
// ARM exception entry itself, since the engine never enters the guest's vectors.
//
// This front owns the engine handle and its hooks and runs the engine; its parts own the rest:
// counting and board time (board_clock.hpp), the memory map (memory_map.hpp), locating and
// completing accesses (access_locator.hpp), loop skipping (loop_skipper.hpp), the coprocessor
// shadow and its watchers (coprocessor_shadow.hpp) and debugger points (debug_points.hpp).
//
// Engine facts this layer is built on (Unicorn 2.1.1 as Debian ships it, with this board's patches
// in third_party/unicorn/patches; see the tests there and here; each part's header has its own):
// - Aborts write DFSR/FAR (IFSR) before the exception hook runs (patch 0002); no memory hook is
//   called for an access that aborts in the MMU. A store over translated code discards it,
//   whatever the region's protection (0003). `uc_ctl_flush_tb` discards translated code; its
//   code buffer is sized here (128 MB).
// - CPU model ARM920T (patch 0004): ARMv4T, so the ARMv5 instructions are undefined and a load
//   into the PC keeps the state; its main ID and cache type registers; c7,c0,4 waits for an
//   interrupt. Alignment faults with SCTLR.A set (0005) and the ARMv4T's misaligned accesses with
//   it clear (0006: one aligned access, a word load rotated) are the engine's: the memory hook
//   sees only the aligned access, and an alignment fault comes as a data abort.
// - No callback on ordinary blocks: the engine counts instructions inline (board_clock.hpp) and
//   calls this front before a block only once the count reaches the next event or the front has
//   work (patch 0009). The block hook exists for the few blocks the loop skipper and the
//   coprocessor shadow look at, which a filter picks as the engine translates each block (0012);
//   no other block calls it. After uc_emu_stop from the block hook the engine's PC can be stale
//   (a chained block does not update it on entry): the stopped block's address is written back.
// - The engine fails (SIGSEGV) when its code buffer fills, and its own flush inside a run
//   crashes: the front reads the buffer's use (0010) and flushes between runs at a quarter.
// - The engine stops at an exit (the run's stop address, given as its list of exits) only where
//   it translated the instruction there while the exit was listed: code translated before runs
//   through it, however it is reached. A new stop address therefore discards the translated
//   code that holds it. Code translated for an earlier exit does not stop there afterwards.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpu/access_locator.hpp"
#include "cpu/board_clock.hpp"
#include "cpu/coprocessor_shadow.hpp"
#include "cpu/debug_points.hpp"
#include "cpu/loop_skipper.hpp"
#include "cpu/memory_map.hpp"
#include "cpu/translation.hpp"
#include "sim/diagnostics.hpp"
#include "sim/scheduler.hpp"
#include "soc/device.hpp"

struct uc_struct;

namespace vboard {

struct IoAccess {
  Picos time = 0;
  std::uint32_t pc = 0;  // the instruction that made the access
  std::uint32_t address = 0;
  unsigned size = 0;
  std::uint32_t value = 0;
  bool is_write = false;
};

constexpr std::uint64_t kNoInstructionLimit = UINT64_MAX;

enum class StopReason {
  TimeLimit,       // board time reached the run's limit, or the count its instruction limit
  Requested,       // request_stop() (console text seen, sleep entered, ...)
  ReachedAddress,  // the PC reached a stop address (the end of a host call, a breakpoint)
  BoardError,      // Diagnostics holds the reason
  Debug,           // a breakpoint, a watchpoint or a single step: debug_stop() says which
};

// An exception or interrupt entered (at `vector`, into `mode`; `pc` the instruction that raised
// it or was interrupted), or left by an exception return (to `pc` in `mode`).
struct ExceptionEvent {
  Picos time = 0;
  bool entry = true;
  std::uint32_t vector = 0;  // the vector's offset, 0x04-0x1C (an entry)
  std::uint32_t mode = 0;
  std::uint32_t pc = 0;
};

// ARM processor modes (CPSR bits 4:0).
enum CpuMode : std::uint32_t {
  kModeUser = 0x10,
  kModeFiq = 0x11,
  kModeIrq = 0x12,
  kModeSvc = 0x13,
  kModeAbort = 0x17,
  kModeUndefined = 0x1B,
  kModeSystem = 0x1F,
};
// A mode's short name as ARM's documents write it ("svc"); nullptr for a value that is no mode.
constexpr const char* cpu_mode_name(std::uint32_t mode) {
  switch (mode) {
    case kModeUser: return "usr";
    case kModeFiq: return "fiq";
    case kModeIrq: return "irq";
    case kModeSvc: return "svc";
    case kModeAbort: return "abt";
    case kModeUndefined: return "und";
    case kModeSystem: return "sys";
  }
  return nullptr;
}
constexpr std::uint32_t kCpsrThumb = 1u << 5, kCpsrFiqDisable = 1u << 6, kCpsrIrqDisable = 1u << 7;
constexpr std::uint32_t kCpsrReset = kModeSvc | kCpsrFiqDisable | kCpsrIrqDisable;

// CP15 c1 bits the board looks at.
constexpr std::uint32_t kControlMmu = 1u << 0, kControlAlign = 1u << 1, kControlHighVectors = 1u << 13;
constexpr std::uint32_t kControlBusModeMask = 3u << 30;  // 00 fast bus, 11 asynchronous

class Cpu {
 public:
  Cpu(Scheduler& scheduler, Diagnostics& diagnostics);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // --- Memory map, set up by the board before the first run. Bases and sizes are 4 KB aligned.
  void map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, RamAccess access, std::string name);
  void map_device(std::uint32_t base, std::uint32_t size, Device& device);
  // Space where the board has nothing: any access is a board error naming `what`.
  void map_unassigned(std::uint32_t base, std::uint64_t size, std::string what);
  // Takes effect before the next translated block runs; `reason` explains a refused access
  // ("before the memory controller is programmed").
  void set_ram_access(std::uint32_t base, RamAccess access, std::string reason);
  // Host writes over memory that may hold translated code.
  void invalidate_code(std::uint32_t begin, std::uint32_t end);
  // Translated code is discarded, at a block boundary, once it takes this many bytes of the
  // engine's code buffer (a quarter of it unless set), long before the buffer can fill.
  void set_code_buffer_limit(std::uint64_t bytes) { code_buffer_limit_ = bytes; }
  std::uint64_t translations_discarded() const { return translations_discarded_; }

  // Every register-window access, when set (the board's trace), skipped polling reads included.
  std::function<void(const IoAccess&)> on_io_access;
  // When set and false, nobody looks at reads: skipped polling reads are not reported one by one.
  std::function<bool()> io_reads_observed;
  // Polling loops over a register whose value the model knows ahead are skipped up to the pass
  // that can see a change (on by default; the equivalence tests run both ways).
  void set_poll_skipping(bool on) { loops_.set_poll_skipping(on); }
  // Instructions counted for skipped passes (part of instructions()).
  std::uint64_t skipped_instructions() const { return loops_.skipped_instructions(); }
  // Every exception entry and return, when set (the board's exception trace). A return is
  // seen at the block boundary after it.
  std::function<void(const ExceptionEvent&)> on_exception;
  // Every coprocessor register transfer from now on, once its instruction has completed, while
  // `watcher` is set (empty: no longer).
  void watch_coprocessor(std::function<void(const CoprocessorAccess&)> watcher);

  // --- Signals from the chip.
  void set_interrupt_lines(bool irq, bool fiq);
  // The core's clock in Hz for a bus mode (true = asynchronous, from CP15 c1 bits 31:30).
  void set_core_clock(std::function<std::uint64_t(bool async_bus_mode)> core_hz);
  void clock_changed();
  void stall(Picos duration);
  // CLKCON IDLE: the core stops until an interrupt line is asserted.
  void enter_idle();
  void request_stop();

  // --- Running.
  // ARM reset: SVC mode, IRQ and FIQ disabled, MMU, caches and alignment checking off, PC = `pc`.
  void reset(std::uint32_t pc = 0);
  // Runs until board time reaches `time_limit`, a stop request, a board error, a debugger stop
  // or, when given, the PC reaching `stop_address`: before the instruction there executes,
  // however the PC gets there (branch, return, exception or interrupt entry). A run that starts
  // at `stop_address` stops there at once. With `instruction_limit`, the run also stops (as at
  // its time limit) before the instruction that would take instructions() beyond it, after an
  // interrupt entry due there; a stop within a translated block is made as a breakpoint's, and
  // the run resumed from it goes on exactly as if it had not stopped.
  StopReason run(Picos time_limit, std::optional<std::uint32_t> stop_address = std::nullopt,
                 std::uint64_t instruction_limit = kNoInstructionLimit);

  struct CallResult {
    bool returned = false;
    std::uint32_t r0 = 0;
    StopReason reason = StopReason::ReachedAddress;
  };
  // Calls the guest routine at `entry` with `args` (r0-r3, the rest on the stack) and a return
  // address at `marker`, a mapped address the guest never executes. Board time goes on. Afterwards
  // the interrupted code's registers are back, except that the routine's changes to the CPSR
  // interrupt-disable bits stay (as they would for a real caller).
  CallResult call(std::uint32_t entry, const std::vector<std::uint32_t>& args, std::uint32_t marker, Picos time_limit);

  // --- Debugger (cpu/debug_points.hpp). Nothing here costs while unused: a breakpoint is a code
  // hook on its own address, watchpoints add a hook while any is set, and the first single step
  // one that stays, idle between steps, until remove_all_debug_points(). A run stopped for the
  // debugger leaves board time at the stop; resuming goes on exactly as if there had been no
  // stop (the interrupted translated block's remainder runs with no block-boundary work, as it
  // would have without the stop), so a debugged run gives the same board times as a free one.
  // Stops a run before the instruction at `address`, however it is reached (branch, exception
  // or interrupt entry, return). A run resumed at a breakpoint executes that instruction.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  // Stops a run before an instruction that accesses [address, address + length) as `kind` says,
  // through that virtual address or any other that maps the physical bytes it maps now: the
  // access has not happened and the PC is that instruction's.
  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  // While on, every run stops after one instruction, before the next one: the vector's first
  // instruction when the instruction raised an exception or an interrupt was taken after it.
  // With `hold_board`, a step takes no interrupt and the board's events (its timers) wait: they
  // fall due when a run goes on without it, later than without the step. A step that makes the
  // core wait for an interrupt ends there.
  void set_single_step(bool on, bool hold_board = false);
  // Every breakpoint and watchpoint gone, and single steps off, in one operation (a debugger
  // that detaches or a board that exits).
  void remove_all_debug_points();
  const DebugStop& debug_stop() const { return points_.debug_stop(); }

  // --- State.
  Picos now() const;
  std::uint64_t instructions() const { return clock_.instructions(); }
  std::uint32_t pc() const;  // the instruction executing, or the next one when stopped
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t value);
  // r0-r15 by number, for code outside the CPU layer (which does not know the engine's ids).
  void set_general_register(unsigned n, std::uint32_t value);
  std::uint32_t cpsr() const;
  std::uint32_t cp15(unsigned crn, unsigned crm = 0, unsigned opc2 = 0) const;
  void set_cp15(unsigned crn, unsigned crm, unsigned opc2, std::uint32_t value);
  // Another mode's registers, for a debugger: r8-r14 of `mode` (FIQ has its own r8-r12; User
  // and System share one bank) and an exception mode's SPSR. The engine shows only the current
  // mode's, so the mode is switched there and back, which changes nothing else.
  std::uint32_t banked_register(std::uint32_t mode, unsigned n) const;
  void set_banked_register(std::uint32_t mode, unsigned n, std::uint32_t value);
  std::uint32_t spsr(std::uint32_t mode) const;
  void set_spsr(std::uint32_t mode, std::uint32_t value);
  bool halted() const { return halted_; }
  // The virtual address as the MMU translates it now for a data read (false: it faults).
  bool virtual_to_physical(std::uint32_t va, std::uint32_t& pa) const;
  // Physical memory through the engine's map (RAM regions only).
  bool read_physical(std::uint32_t address, void* data, std::size_t size) const;
  bool write_physical(std::uint32_t address, const void* data, std::size_t size);

  // The core's state between runs, for a snapshot of the board (cpu/cpu_state.cpp): the
  // registers of every mode, CP15, the instruction count and board time, the interrupt lines and
  // the wait for an interrupt. What the engine translated is no part of it: load() discards it,
  // since the memory under it may differ. Debugger points stay as they are.
  void save(StateWriter& out) const;
  void load(StateReader& in);

 private:
  friend class AccessLocator;
  friend class BoardClock;
  friend class CoprocessorShadow;
  friend class DebugPoints;
  friend class LoopSkipper;
  friend class MemoryMap;

  // Engine callbacks.
  static void hook_coprocessor(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_limit(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static bool hook_filter(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static bool hook_protection(uc_struct*, int type, std::uint64_t address, int size, std::int64_t value, void* self);
  static void hook_interrupt(uc_struct*, std::uint32_t intno, void* self);
  static void hook_breakpoint(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_step(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_instruction_limit(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_watch(uc_struct*, int type, std::uint64_t address, int size, std::int64_t value, void* self);
  static std::uint64_t io_read(uc_struct*, std::uint64_t offset, unsigned size, void* region);
  static void io_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);

  void block(std::uint32_t address, std::uint32_t size);
  void limit_reached(std::uint32_t address, std::uint32_t size);
  // Inside an access callback: the translated block of the accessing instruction.
  bool executing_block(std::uint32_t& address, std::uint32_t& size) const;
  [[gnu::noinline]] bool block_boundary(std::uint32_t address, std::uint32_t size);  // false: the block does not run
  void discard_translations();
  void forget_translated_code();  // what this layer learnt from translated code
  bool attend(std::uint32_t block_address);
  void wait_for_interrupt();
  std::uint32_t io_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value, bool is_write);
  // The device's side of a register access at clock_.pc_ and board time now, with the scheduler
  // brought there: the model's read or write, the report, the deadline.
  std::uint32_t register_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value,
                                bool is_write);
  // Host writes over [begin, end) (virtual addresses) during a run: what the engine translated
  // there is discarded, as for the guest's own stores.
  void discard_code_written(std::uint32_t begin, std::uint32_t end);
  bool protection_fault(int type, std::uint32_t address, unsigned size);
  bool fetch_allowed(std::uint32_t address, unsigned size);
  bool data_access_allowed(std::uint32_t address, unsigned size, bool write);
  template <class Access>
  void in_mode(std::uint32_t mode, Access access) const;
  void core_exception(std::uint32_t intno);

  // A synchronous exception raised by the instruction at `at`: entered, or a board error when it
  // is the same exception at its own vector again with no instruction completing in between.
  void take_exception(std::uint32_t mode, std::uint32_t vector, std::uint32_t at, std::uint32_t return_address);
  // Exception entry: CPSR first (switches the banked registers), then SPSR and LR, then PC.
  void enter_exception(std::uint32_t mode, std::uint32_t vector, std::uint32_t return_address);
  std::uint32_t exception_vector(std::uint32_t offset) const;  // with the high-vectors bit
  void enter_interrupt(std::uint32_t return_address, bool fiq);
  // Enters IRQ or FIQ before the instruction at `address` when a line is asserted and enabled.
  bool take_interrupt(std::uint32_t address);
  void set_fault(unsigned crn, unsigned opc2, std::uint32_t value);
  MmuState mmu_state() const;
  MmuState mmu_state(std::uint32_t status) const;  // with the CPSR already read

  void stop_engine();
  void raise_attention() {
    attention_ = true;
    clock_.push_limit();
  }

  Scheduler& scheduler_;
  Diagnostics& diag_;
  uc_struct* uc_ = nullptr;

  // The parts (declared before the hot fields the block hook reads with them).
  BoardClock clock_{*this};
  LoopSkipper loops_{*this, clock_};
  CoprocessorShadow coprocessor_{*this, clock_};
  bool attention_ = false;  // the next block boundary has work: interrupt, stop, pending change
  // The block boundary attended to last (its address and count), which the engine's limit call
  // for the same block leaves alone.
  std::pair<std::uint32_t, std::uint64_t> attended_at_{1, 0};
  MemoryMap memory_{*this};
  AccessLocator accesses_{*this, clock_};
  DebugPoints points_{*this, clock_};

  // A quarter of the 128 MB code buffer the board gives the engine: what a guest translates
  // between two looks always fits, and the engine's tables of translated blocks stay small
  // (16 M one-instruction blocks kept the process under 256 MB).
  std::uint64_t code_buffer_limit_ = 32u << 20;
  std::uint64_t translations_discarded_ = 0;
  bool code_buffer_full_ = false;
  bool code_buffer_full();

  // The stop address the engine was last given, which code translated since then stops at.
  std::optional<std::uint32_t> translated_stop_address_;
  std::optional<std::uint32_t> engine_exit_;  // what the engine's list of exits holds

  // Execution state.
  bool running_ = false;
  bool engine_stopping_ = false;            // this layer called uc_emu_stop
  std::optional<std::uint32_t> resume_pc_;  // set when the block hook stopped the engine
  bool stop_requested_ = false;
  bool halted_ = false;  // waiting for an interrupt (WFI or CLKCON IDLE)
  bool idle_requested_ = false;
  bool irq_line_ = false, fiq_line_ = false;
  // A line rose during an instruction (a register access): the core looks at it before the
  // next instruction, as the ARM920T samples nIRQ/nFIQ at every instruction boundary.
  bool lines_rose_ = false;
  // The last synchronous exceptions entered, for take_exception's storm check.
  struct ExceptionChain {
    std::uint32_t vector = 1;        // odd: none
    unsigned repeats = 0;            // entries raised at the vector itself, in a row
    std::uint64_t instructions = 0;  // instructions at the last entry
    std::uint32_t raised_at = 0;     // the PC that raised the first entry
  } exception_chain_;
  std::uint32_t reset_control_ = 0;  // c1 as the engine starts
};

}  // namespace vboard
