// The GDB remote serial protocol, as GDB's manual describes it, for one ARMv4T core: the packets
// of an all-stop session with one thread (registers, memory, breakpoints, watchpoints, continue,
// step, reverse step and continue, interrupt, detach, kill, monitor commands), the target
// description, acknowledgements and no-ack mode. The engine knows neither sockets nor the board: bytes come in through
// receive(), replies accumulate for take_output(), and everything about the debugged machine goes through the Target
// interface, so every packet can be tested on strings.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gdb/packet.hpp"

namespace vboard::gdb {

// The point types of the Z and z packets.
enum class PointKind {
  SoftwareBreakpoint = 0,
  HardwareBreakpoint = 1,
  WriteWatchpoint = 2,
  ReadWatchpoint = 3,
  AccessWatchpoint = 4
};

// Signal numbers of the protocol (GDB's own numbering, which matches Linux for these).
enum Signal : int { kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigSegv = 11 };

// Why the target stopped, as the stop reply tells GDB.
struct Stop {
  enum Kind {
    Signal,      // a step ended, an interrupt, or a board error (`signal` says which)
    Breakpoint,  // at a Z0/Z1 address
    Watchpoint,  // before the access to `data_address` (the PC is the accessing instruction)
    Exited,      // the run ended with `exit_code`; the session is over
    Terminated,  // the run was ended by `signal`; the session is over
  } kind = Signal;
  int signal = kSigTrap;
  PointKind point = PointKind::SoftwareBreakpoint;
  std::uint32_t data_address = 0;
  int exit_code = 0;
  // Shown in GDB's console before the stop (a board error's reason), when the stop ends a resume.
  std::string message;
  // A reverse step or continue found no earlier history: the machine is where history begins.
  bool history_begin = false;
};

// One register as the target description declares it. The registers of the feature
// "org.gnu.gdb.arm.core" come first; they alone travel in the 'g' and 'G' packets, GDB reads
// the others one by one.
struct RegisterSpec {
  const char* name;
  const char* feature;
  const char* type;   // uint32, data_ptr, code_ptr
  const char* group;  // GDB's `info registers GROUP`; nullptr: the default groups
};

// The debugged machine.
class Target {
 public:
  // r0-r12, sp, lr, pc of the current mode, then cpsr: the core feature, numbered first.
  static constexpr unsigned kCoreRegisters = 17;

  virtual ~Target() = default;
  // Every register, in the target description's order (its number is GDB's register number).
  virtual unsigned register_count() const = 0;
  virtual RegisterSpec register_spec(unsigned number) const = 0;
  virtual std::uint32_t read_register(unsigned number) = 0;
  // False for a register that GDB may not change (it is changed another way).
  virtual bool write_register(unsigned number, std::uint32_t value) = 0;
  // Addresses as the core sees them now (or physical ones, as the target is set); false when a
  // byte cannot be read or written.
  virtual bool read_memory(std::uint32_t address, std::uint8_t* data, std::size_t size) = 0;
  virtual bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) = 0;
  virtual bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) = 0;
  // Starts the machine (one instruction when `step`) and returns; the stop is reported later
  // through Protocol::stopped().
  virtual void resume(bool step) = 0;
  // As resume(), backwards: to the instruction before (`step`), or to the last breakpoint or
  // watchpoint hit before the machine's point, or to where history begins.
  virtual void reverse(bool step) = 0;
  // Ctrl-C from GDB while the machine runs: it is to stop soon and report kSigInt.
  virtual void interrupt() = 0;
  // "monitor ..." text, shown by GDB whether the command did its work or explains why not.
  virtual std::string monitor(const std::string& command) = 0;
  virtual void detach() = 0;  // GDB leaves; the machine runs on
  virtual void kill() = 0;    // GDB ends the machine
};

class Protocol {
 public:
  explicit Protocol(Target& target) : target_(target) {}

  // Bytes from GDB.
  void receive(std::string_view bytes);
  // The machine stopped after resume(), or on its own; sends the stop reply when GDB waits for
  // one, else keeps it for the '?' packet.
  void stopped(const Stop& stop);
  // Bytes to send to GDB.
  std::string take_output() { return std::move(output_); }

  bool running() const { return running_; }
  // Detached or killed: the connection has nothing more to say.
  bool finished() const { return finished_; }

  // The XML target description of `target`'s registers.
  static std::string target_description(const Target& target);

 private:
  void handle(const std::string& packet);
  // nullopt: no reply now (a resume answers with its stop; a kill never answers).
  std::optional<std::string> reply_to(const std::string& packet);
  std::string query(const std::string& packet);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string point(std::string_view args, bool insert);
  std::optional<std::string> resume(std::string_view address, bool step);
  std::optional<std::string> reverse(bool step);
  std::optional<std::string> resume_vcont(std::string_view actions);
  std::string stop_reply(const Stop& stop) const;
  void send(const std::string& payload);

  Target& target_;
  PacketReader reader_;
  std::string output_;
  std::string last_sent_;  // framed, for a '-'
  bool no_ack_ = false;
  bool start_no_ack_ = false;
  bool running_ = false;
  bool finished_ = false;
  Stop last_stop_;
  std::string description_;  // built at the first request
};

}  // namespace vboard::gdb
