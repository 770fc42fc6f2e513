// The ARM920T core of the S3C2440 on the Unicorn engine: the only code of the board that talks to
// Unicorn. It maps the whole 4 GB physical space (host-backed memories, register windows that
// dispatch to the chip-block models, and "unassigned" space that stops the run), keeps board time
// from the instructions executed, fires the scheduler's events when they are due, and does every
// ARM exception entry itself, since the engine never enters the guest's vectors.
//
// Engine facts this layer is built on (Unicorn 2.1.1 as Debian ships it, with this board's patches
// in third_party/unicorn/patches; see the tests there and here):
// - Memory and protection hooks see the virtual address the instruction used (patch 0001); the
//   engine looks regions up by physical address. Aborts write DFSR/FAR (IFSR) before the
//   exception hook runs (patch 0002); no memory hook is called for an access that aborts in the
//   MMU. A store over translated code discards it, whatever the region's protection (0003).
// - The engine writes CP15 from the host as raw values: a host write of c1-c3 flushes its TLB
//   here. `uc_ctl_flush_tb` discards translated code; its code buffer is sized here (128 MB).
// - CPU model ARM920T (patch 0004): ARMv4T, so the ARMv5 instructions are undefined and a load
//   into the PC keeps the state; its main ID and cache type registers; c7,c0,4 waits for an
//   interrupt. Alignment faults with SCTLR.A set (0005) and the ARMv4T's misaligned accesses with
//   it clear (0006: one aligned access, a word load rotated) are the engine's: the memory hook
//   sees only the aligned access, and an alignment fault comes as a data abort.
// - No hook runs per instruction (an empty code hook costs about x5 on ALU code), none per RAM
//   access. The block hook, which fires before its block runs, counts the whole block (ARM words, Thumb half-words: the
//   ARMv4T BL is two instructions); where a block is left early (an exception, a fault, a stop, a
//   breakpoint, an interrupt taken after a register access) the count is settled at the
//   instruction that left it. Inside register callbacks and memory hooks the engine's PC is the
//   accessing instruction's (patch 0007), so register traces, board errors and aborts name the
//   exact instruction, at its board time; which of an LDM's accesses it is, its address tells. No
//   hook sees ordinary RAM accesses: they run on the engine's fast path.
// - The block hook cannot afford to read the CPSR (about 12 ns) to tell ARM from Thumb blocks: the
//   instruction size of each address is noted as the engine translates it (the protection hook
//   sees every fetch); an address translated in both states reads the CPSR.
// - An interrupt line raised by a register access with the interrupt enabled is taken before the
//   next instruction: where that is in the same block, the register callback completes the
//   instruction on the host (the loaded register, the base write-back) and enters the interrupt;
//   writing the PC there abandons the rest of the block and the engine's own completion.
// - Writing PC inside a memory hook abandons the translated block: a load does not reach its
//   register, but a store still reaches memory, so where a watchpoint stops an access this layer
//   puts the overwritten bytes back before the next block runs (and drops the store's
//   register-window writes); to the guest the access never happened.
// - After uc_emu_stop from the block hook the engine's PC can be stale (a chained block does not
//   update it on entry): the stopped block's address is written back.
// - The engine stops at uc_emu_start's `until` only where it translated the instruction there
//   while `until` was that address: code translated before runs through it, however it is
//   reached. A new stop address therefore discards the translated code that holds it. Code
//   translated for an earlier `until` does not stop there afterwards.
// - There is no engine hook for one kind of instruction on ARM. While coprocessor transfers are
//   watched, every MCR/MRC the engine translates (the protection hook sees each fetch, below) gets
//   a code hook of its own, bounded to it and the instruction after it; the engine calls such a
//   hook only there. The engine walks all code hooks at every hooked instruction, so while a hook
//   covers every instruction each extra one costs about 0.4 ns on all of them (the firmware has
//   45 transfers): nothing of this exists while nobody watches.
// - CP15 c13 (FCSE process ID): the engine adds the whole written value to addresses below
//   32 MB, where the ARM920T uses bits 31:25 only. The firmware writes 0.
// - No region is executable to the engine: for each instruction it translates it asks the
//   protection hook, which allows the fetch when the physical address is memory that may be
//   fetched from (a fetch from unassigned space or a register window is a board error), and
//   notes what the board needs to know of the instruction. That costs only at translation time.
//   A data access the engine refuses with the MMU on comes to the same hook, which names the
//   physical address in the board error.
// - Polling loops (cpu/poll_loop.hpp) over a register whose model foretells its reads
//   (Device::steady_read) are skipped pass by pass in closed form: the count and board time
//   advance as the passes would, and each skipped read is still reported to on_io_access.
// - The engine ends a translated block after each conditional instruction it would take as
//   undefined (a CDP for a coprocessor it lacks, as the SDRAM fill pattern 0xDEADBEEF is): memory
//   full of them is one block per instruction, and 16 MB of such blocks fill its 1 GB code buffer,
//   where it crashes. A run of instructions whose condition fails (one cycle each, nothing else
//   on the ARM920T) is skipped in closed form instead.
// - Reading CP15 through the engine is a hash lookup: c1-c3, which the idle and polling checks
//   translate addresses with, are held here. The engine ends a translated block after every
//   instruction that writes a coprocessor register, the PC or the CPSR's control byte, so such an
//   instruction is the last of its block: the block boundary after it reads c1-c3 again and
//   looks at a masked pending interrupt again; no other block boundary does.
// - Cycle model: every instruction takes one core clock cycle; stalls (PLL lock) and skipped idle
//   time add to that. No caches, no bus wait states, no pipeline timing.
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

#include "cpu/memory_instruction.hpp"
#include "cpu/poll_loop.hpp"
#include "cpu/translation.hpp"
#include "sim/diagnostics.hpp"
#include "sim/scheduler.hpp"
#include "soc/device.hpp"

struct uc_struct;

namespace vboard {

// What the guest may do with a RAM region; changed at run time for SDRAM (unprogrammed,
// self-refresh) and fixed for the boot memories.
enum class RamAccess { Full, ReadExecute, FetchOnly, None };

struct IoAccess {
  Picos time = 0;
  std::uint32_t pc = 0;  // the instruction that made the access
  std::uint32_t address = 0;
  unsigned size = 0;
  std::uint32_t value = 0;
  bool is_write = false;
};

// A coprocessor register transfer the core executed: MCR (a write) or MRC (a read). An operation
// that the core takes as undefined (no such register, User mode) did not happen and is not one.
struct CoprocessorAccess {
  Picos time = 0;
  std::uint32_t pc = 0;
  unsigned coprocessor = 15;
  unsigned opc1 = 0, crn = 0, crm = 0, opc2 = 0;
  std::uint32_t value = 0;  // the register written (MCR) or the value read (MRC)
  bool is_write = false;
};

enum class StopReason {
  TimeLimit,       // board time reached the run's limit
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

enum class WatchKind { Write, Read, Access };

struct DebugStop {
  enum Kind { Breakpoint, Watchpoint, Step } kind = Step;
  std::uint32_t data_address = 0;  // the watched access (Watchpoint)
  WatchKind watch = WatchKind::Write;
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
  // Translated code is discarded, at a block boundary, once this many instructions have been
  // translated since it last was, long before the engine's code buffer can fill.
  void set_translation_budget(std::uint64_t instructions) { translation_budget_ = instructions; }
  std::uint64_t translations_discarded() const { return translations_discarded_; }

  // Every register-window access, when set (the board's trace), skipped polling reads included.
  std::function<void(const IoAccess&)> on_io_access;
  // When set and false, nobody looks at reads: skipped polling reads are not reported one by one.
  std::function<bool()> io_reads_observed;
  // Polling loops over a register whose value the model knows ahead are skipped up to the pass
  // that can see a change (on by default; the equivalence tests run both ways).
  void set_poll_skipping(bool on) { poll_skipping_ = on; }
  // Instructions counted for skipped passes (part of instructions()).
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }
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
  // at `stop_address` stops there at once.
  StopReason run(Picos time_limit, std::optional<std::uint32_t> stop_address = std::nullopt);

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

  // --- Debugger. Nothing here costs while unused: a breakpoint is a code hook on its own address;
  // single steps and watchpoints add hooks only while they are in use. A run stopped for the
  // debugger leaves board time at the stop; resuming goes on exactly as if there had been no
  // stop (the interrupted translated block's remainder runs with no block-boundary work, as it
  // would have without the stop), so a debugged run gives the same board times as a free one.
  // Stops a run before the instruction at `address`, however it is reached (branch, exception
  // or interrupt entry, return). A run resumed at a breakpoint executes that instruction.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  // Stops a run before an instruction that accesses [address, address + length) (virtual
  // addresses) as `kind` says: the access has not happened and the PC is that instruction's.
  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  // While on, every run stops after one instruction, before the next one: the vector's first
  // instruction when the instruction raised an exception or an interrupt was taken after it.
  // With `hold_board`, a step takes no interrupt and the board's events (its timers) wait: they
  // fall due when a run goes on without it, later than without the step. A step that makes the
  // core wait for an interrupt ends there.
  void set_single_step(bool on, bool hold_board = false);
  const DebugStop& debug_stop() const { return debug_stop_; }

  // --- State.
  Picos now() const;
  std::uint64_t instructions() const { return instructions_; }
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
  struct IoRegion;
  struct RamRegion;
  struct StoredByte;

  // Engine callbacks.
  static void hook_coprocessor(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static bool hook_protection(uc_struct*, int type, std::uint64_t address, int size, std::int64_t value, void* self);
  static void hook_interrupt(uc_struct*, std::uint32_t intno, void* self);
  static void hook_breakpoint(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_step(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  static void hook_watch(uc_struct*, int type, std::uint64_t address, int size, std::int64_t value, void* self);
  static std::uint64_t io_read(uc_struct*, std::uint64_t offset, unsigned size, void* region);
  static void io_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);

  void block(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] bool block_boundary(std::uint32_t address, std::uint32_t size);  // false: the block does not run
  unsigned instruction_shift(std::uint32_t address);                                 // 2 ARM, 1 Thumb
  void note_translated(std::uint32_t address, unsigned size);
  // The executing block: the instruction at `address` of it is executing (counted, as the PC).
  void settle_at(std::uint32_t address);
  void leave_block();                // the block is left at the settled instruction
  std::uint32_t last_begun() const;  // the last instruction that began
  void settle_after_return(int err);
  // The instruction making the memory access in progress: settles there (and notes which of its
  // accesses it is, located_). False when the engine's PC is not in the open block.
  bool locate_access(std::uint32_t address, unsigned size, bool is_write);
  std::uint64_t block_base() const { return block_end_ - (block_size_ >> block_shift_); }
  const BlockMemoryInstructions* block_decode();
  void take_interrupt_after_access(std::uint32_t value);
  bool complete_on_host(const MemoryInstruction& m, std::uint32_t value);
  // Coprocessor transfers.
  void note_coprocessor_transfer(std::uint32_t address, std::uint32_t pa);
  void coprocessor_site(std::uint32_t address);
  void finish_coprocessor_access();
  // Stop addresses.
  void retranslate(std::uint32_t address, std::uint32_t end);
  void retranslate_all();
  // The engine looks a range up through the MMU: the MMU is switched off meanwhile (not while
  // the engine runs).
  void remove_physical_cache(std::uint32_t begin, std::uint64_t end);
  void forget_translated_code();  // what this layer learnt from translated code
  void put_back(std::vector<StoredByte>& bytes);
  bool attend(std::uint32_t block_address);
  bool is_idle_loop(std::uint32_t address);
  void skip_idle_time();
  void skip_poll_passes(std::uint32_t address);
  bool skip_not_taken(std::uint32_t address);  // true: skipped, the block does not run
  void discard_translations();
  void forget_plain_blocks();
  std::uint64_t instructions_at(Picos t) const;  // the count from which now() >= t
  Picos time_at(std::uint64_t instructions) const;
  IoRegion* device_region_at(std::uint32_t physical);
  void wait_for_interrupt();
  std::uint32_t io_access(IoRegion& region, std::uint32_t offset, unsigned size, std::uint32_t value, bool is_write);
  void keep_from_engine(int type, std::uint32_t address, unsigned size);
  bool protection_fault(int type, std::uint32_t address, unsigned size);
  bool fetch_allowed(std::uint32_t address, unsigned size);
  bool data_access_allowed(std::uint32_t address, unsigned size, bool write);
  void note_held_state_writer(std::uint32_t address, std::uint32_t pa);
  void note_held_state_block(std::uint32_t last);
  void held_state_written(std::uint32_t next);  // `next`: where execution goes on
  void note_exception_return(std::uint32_t resumed_at);
  struct MmuRegisters {
    std::uint32_t control = 0, translation_base = 0, domain_access = 0;
  };
  const MmuRegisters& mmu_registers() const;
  template <class Access>
  void in_mode(std::uint32_t mode, Access access) const;
  void core_exception(std::uint32_t intno);
  void undo_refused_store();
  void breakpoint_reached(std::uint32_t address);
  void step_reached(std::uint32_t address);
  void watched_access(int type, std::uint32_t address, unsigned size);
  void debug_stop_before(std::uint32_t address, DebugStop stop);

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

  // Board time.
  void sync_scheduler();
  void rebase_time();
  void refresh_core_clock();
  void update_deadline();
  void add_idle_time(Picos duration);
  void stop_engine();
  void raise_attention() { attention_ = true; }
  void apply_ram_access();
  RamRegion* ram_at(std::uint32_t address);
  const IoRegion* io_at(std::uint32_t address) const;

  Scheduler& scheduler_;
  Diagnostics& diag_;
  uc_struct* uc_ = nullptr;

  // What the block and memory hooks touch on every call, together.
  std::uint64_t instructions_ = 0;           // with the executing instruction, once settled
  std::uint64_t deadline_instructions_ = 0;  // the block hook attends to time from here on
  // The translated block executing, counted whole from its start: `block_end_` is the count when
  // it runs to its end, and equals instructions_ while no block is open.
  std::uint64_t block_end_ = 0;
  std::uint32_t block_address_ = 0, block_size_ = 0;
  unsigned block_shift_ = 2;
  std::uint32_t block_serial_ = 0;
  bool block_open_ = false;
  bool attention_ = false;  // the block hook has work: interrupt, stop, pending change
  bool thumb_translated_ = false;
  std::uint32_t block_last_ = 0;  // the last instruction begun, when no block is open
  // The open block's decode, valid while its serial is the block's.
  const BlockMemoryInstructions* block_decode_ = nullptr;
  std::uint64_t code_generation_ = 0;  // counts forget_translated_code()
  std::uint32_t decode_serial_ = ~0u;
  // The access located last: its instruction in the block's decode and which of its accesses.
  bool located_ = false;
  unsigned located_instruction_ = 0, located_index_ = 0;
  // Blocks of one or three instructions known to be no idle or polling loop (by address, bit 0
  // set for three), so the block hook need not look them up.
  std::uint32_t plain_blocks_[256];  // ~0u: none
  std::vector<std::unique_ptr<IoRegion>> io_regions_;
  std::vector<RamRegion> ram_regions_;
  std::unordered_map<std::uint32_t, bool> idle_loop_at_;  // 4-byte blocks already looked at
  // CP15 c1-c3 as the engine holds them (a read through the engine is a hash lookup), read again
  // after the host wrote CP15 or at the block boundary after a block that ends with an MCR to one
  // of them. A pending interrupt the CPSR masks is looked at again only after a block that ends
  // with an instruction that may write the CPSR's control byte (or a host write of the CPSR).
  // Such instructions are noted as the engine translates them, by virtual address; a code hook
  // on each would cost every hooked instruction a walk of them all (a kernel has thousands).
  mutable std::optional<MmuRegisters> mmu_registers_;
  static constexpr unsigned kWritesMmuRegister = 1, kWritesCpsrControl = 2;
  unsigned held_state_written_ = 0;    // what the instruction ending the block that runs writes
  std::uint32_t held_state_last_ = 0;  // that instruction
  std::unordered_map<std::uint32_t, unsigned> held_state_writers_;  // address: what it writes
  std::array<std::uint64_t, 8192> held_state_filter_{};             // a bit per word address, folded
  // 12-byte blocks already looked at: the polling loop they hold, if any, and the register address
  // its model declined to foretell (not asked again while the loop polls the same address).
  struct PollSite {
    std::optional<PollLoop> loop;
    std::optional<std::uint32_t> declined;
  };
  std::unordered_map<std::uint32_t, PollSite> poll_sites_;
  std::uint32_t single_block_end_ = 1;  // after the last one-instruction block (odd: none yet)
  bool poll_skipping_ = true;
  // A 1 GB code buffer held about 2.4 million one-instruction blocks (each with the code and
  // block hook calls) when it filled: a ninth of that, scaled to the 128 MB buffer the board gives
  // the engine, leaves room for instructions that translate to several times the code of one
  // (LDM/STM with their memory hooks).
  std::uint64_t translation_budget_ = 32 * 1024;
  std::uint64_t translated_instructions_ = 0;
  std::uint64_t translations_discarded_ = 0;
  std::uint64_t skipped_instructions_ = 0;

  // The stop address the engine was last given, which code translated since then stops at.
  std::optional<std::uint32_t> translated_stop_address_;

  // While coprocessor transfers are watched: the transfers translated so far, with their hooks.
  std::function<void(const CoprocessorAccess&)> coprocessor_watcher_;
  std::unordered_map<std::uint32_t, std::uint64_t> coprocessor_hooks_;  // transfer address: hook
  // The transfer whose instruction is executing: delivered when the next instruction is reached
  // (its hook, or the block boundary before it) or an exception other than its own
  // undefined-instruction entry is taken.
  std::optional<CoprocessorAccess> executing_transfer_;
  unsigned executing_transfer_rd_ = 0;
  std::uint32_t reset_control_ = 0;  // c1 as the engine starts

  // Execution state.
  std::uint32_t pc_ = 0;                      // the instruction executing (settled), or the last one begun
  std::uint32_t instruction_loads_[16] = {};  // register-window loads of the located instruction
  struct DecodedBlock {
    std::uint32_t size, physical;
    unsigned shift;
    BlockMemoryInstructions decode;
  };
  std::unordered_map<std::uint32_t, std::vector<DecodedBlock>> decoded_blocks_;  // by start address
  // ARM and Thumb instructions the engine translated, per 4 KB page of virtual addresses.
  struct PageModes {
    std::bitset<2048> arm, thumb;
  };
  std::unordered_map<std::uint32_t, PageModes> translated_modes_;
  std::uint32_t modes_page_ = ~0u;  // the page last looked up, and its modes
  const PageModes* modes_ = nullptr;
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
  bool ram_access_pending_ = false;
  // The last synchronous exceptions entered, for take_exception's storm check.
  struct ExceptionChain {
    std::uint32_t vector = 1;        // odd: none
    unsigned repeats = 0;            // entries raised at the vector itself, in a row
    std::uint64_t instructions = 0;  // instructions_ at the last entry
    std::uint32_t raised_at = 0;     // the PC that raised the first entry
  } exception_chain_;
  // A store abandoned for a watchpoint: the bytes it overwrote, and its register-window writes;
  // a load abandoned so never reaches the bus.
  struct StoredByte {
    std::uint32_t virtual_address, physical;
    std::uint8_t value;
  };
  std::vector<StoredByte> overwritten_;
  bool suppress_io_writes_ = false;
  bool suppress_io_reads_ = false;

  // Debugger state.
  struct Watchpoint {
    std::uint32_t address, length;
    WatchKind kind;
    std::size_t hook;  // the engine's hook handle
  };
  std::map<std::uint32_t, std::size_t> breakpoints_;  // address -> engine hook
  std::vector<Watchpoint> watchpoints_;
  std::size_t step_hook_ = 0;
  bool hold_board_ = false;  // while stepping (set_single_step)
  bool board_held() const { return hold_board_ && step_hook_ != 0; }
  bool step_started_ = false;        // the stepped instruction has begun
  bool debug_stopped_ = false;       // the run ends with StopReason::Debug
  bool watch_stop_pending_ = false;  // an abandoned access: the next block hook stops the run
  DebugStop debug_stop_;
  // The instruction a debugger stop was before. A run resumed there neither stops at its
  // breakpoint or watchpoint again nor does block-boundary work where the engine's new block
  // starts mid-way through the one that was interrupted.
  std::optional<std::uint32_t> stopped_at_;
  bool resumed_block_seen_ = false;

  // Board time = base_time_ + (instructions_ - base_instructions_) core clock periods.
  std::function<std::uint64_t(bool)> core_hz_of_;
  std::uint64_t core_hz_ = 12'000'000;
  std::uint64_t cycle_picos_ = 0;  // picoseconds per cycle when whole, else 0
  bool async_bus_mode_ = false;
  Picos base_time_ = 0;
  std::uint64_t base_instructions_ = 0;
  Picos time_limit_ = 0;
  Picos deadline_event_time_ = kNever;  // the event time the deadline was computed for
};

}  // namespace vboard
