// vboard's command line: every option typed and range-checked by CLI11 into RunOptions, then
// the image files read and checked against the boot case into the board's configuration. Any
// refusal is a usage error (exit 64) with a one-line reason. New options go into RunOptions and
// add_run_options; outputs (cli/outputs.hpp) take their paths from here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "host/net_backend.hpp"
#include "cli/nand_options.hpp"
#include "cli/snapshots.hpp"
#include "host/serial_line.hpp"
#include "session/session.hpp"

namespace vboard {

// --lcd-png PATH (the picture when the run ends) or PATH@TIME (at that board time).
struct PictureRequest {
  std::string path;
  std::optional<Picos> time;
};

struct RunOptions {
  std::string image_path;
  std::string nand_path;
  std::string boot_name;  // empty: chosen by the image
  NandOptions nand;
  BoardConfig board;  // the chip's straps and the board's set-up, with BoardConfig{}'s defaults
  std::string input;  // typed into UART0 at start, escapes resolved
  std::string until;
  // The limits; with a person on a line and no limit given, the run goes on until the person
  // ends it (Ctrl-A x, a signal).
  double time_limit_s = 10;
  double wall_limit_s = 600;
  std::string trace_path, timeline_path, vcd_path;
  std::vector<const BoardBlock*> trace_blocks;  // empty: every block
  bool trace_all_polls = false;                 // every polling read on its own line
  // An ELF IMAGE names the trace's instructions: its path, the address it is linked at, and the
  // size of its copy at 0 when it runs from the boot memory there (NOR flash, the boot SRAM).
  std::string elf_path;  // or --symbols ELF's (the kernel's vmlinux for --kernel)
  std::string symbols_path;
  std::uint32_t link_address = 0, copy_at_zero = 0;
  std::vector<PictureRequest> pictures;
  SerialSpec serial[Board::kSerialLines];
  bool realtime = false;           // board time paced to wall time (default: with a person on a line)
  std::vector<SessionStep> steps;  // --fail-on, then --expect/--send in order, then the script
  std::string script_path;
  std::vector<KeyChange> key_changes;  // in time order for each key
  std::vector<PenChange> pen_changes;  // in time order
  bool quiet = false;
  bool stats = false;  // --stats: one line of figures on stderr when the run ends
  // --kernel: a Linux kernel started as a boot loader would (instead of IMAGE).
  std::string kernel_path, initrd_path, append;
  NetOptions net;  // --net: the far end of the Ethernet cable
  std::string pcap_path;  // --net-pcap
  std::uint32_t machine_id = KernelBoot{}.machine_id;
  std::string exception_trace_path;       // --trace-exceptions
  std::optional<std::uint16_t> gdb_port;  // --gdb: 0 takes a free port
  bool gdb_wait = false;
  std::optional<std::uint16_t> view_port;  // --view: 0 takes a free port
  std::string unmodelled = "error";
  std::vector<StateRequest> save_states;  // --save-state
  std::string load_state_path;            // --load-state
};

// The result of reading the command line: run the board, or leave at once with `exit_code` after
// printing `text` (the help on stdout with 0, else a one-line reason on stderr).
struct ParseResult {
  bool run = false;
  int exit_code = 0;
  std::string text;
};

ParseResult parse_run_options(int argc, const char* const* argv, RunOptions& options);

// The boot case and the images of `options` into options.board (read and checked); false with a
// one-line reason in `error` (a usage error).
bool load_images(RunOptions& options, std::string& error);

}  // namespace vboard
