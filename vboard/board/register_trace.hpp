// The register-access trace as text, one line per access, written as the accesses happen:
//
//   0.001000 ms 0x30000F40 <Delay+0x80> R TIMERS.TCNTO3 0x51000038 4 0x00001869 (x3 to 0.003000 ms, last 0x00001868)
//
// board time, the accessing instruction's address and (with an ELF file's symbols) its symbol,
// R or W, the register by block and name, its address, the access size and the value. A run of
// polling reads, the same instruction reading the same register again with no other traced
// access in between, is one line: the first read, then its count, the time of its last read and,
// when the value changed, the last value (a status bit coming up, a timer count running down).
// Reads the CPU layer skipped in closed form arrive as if executed and fold the same way. Only
// the run in progress is held, so a trace of any length takes constant memory.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"

namespace vboard {

struct RegisterTraceOptions {
  std::vector<const BoardBlock*> blocks;  // only these blocks' accesses; empty: every access
  bool fold_polls = true;                 // false: every access on its own line
  const ElfSymbols* symbols = nullptr;    // names the instructions when given
  // The image runs at 0 from the boot memory (NOR flash, the boot SRAM) as a copy of what is
  // linked at `link_address`: an instruction below `copy_size` is named as link_address + PC.
  std::uint32_t copy_size = 0;
  std::uint32_t link_address = 0;
};

class RegisterTrace {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Writes the header line.
  RegisterTrace(RegisterTraceOptions options, Sink sink);
  void access(const IoAccess& access);
  // Writes the run in progress (at the end of the run).
  void finish();
  // The run of reads in progress, for a snapshot: a trace started from it folds on as this one.
  void save(StateWriter& out) const;
  void load(StateReader& in);

 private:
  struct Run {
    IoAccess first;
    std::uint64_t count = 0;
    Picos last_time = 0;
    std::uint32_t last_value = 0;
  };
  bool traced(std::uint32_t address) const;
  void write(const Run& run);
  const std::string& instruction_name(std::uint32_t pc);
  const std::string& register_name(std::uint32_t address);

  RegisterTraceOptions options_;
  Sink sink_;
  std::optional<Run> run_;
  // By address: the texts already made (as many as the firmware has instructions and registers
  // that access the chip).
  std::unordered_map<std::uint32_t, std::string> instruction_names_, register_names_;
};

}  // namespace vboard
