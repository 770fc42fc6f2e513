// The real client, gdb-multiarch in batch mode, debugging the firmware on the command-line board
// through `--gdb`: breakpoints by symbol and on a vector, steps from the reset vector, a watchpoint
// in the timer handler, IRQ mode in the CPSR, a board error as a signal, and a debugged run whose
// console and timeline are those of a free run. Every board picks a free port (--gdb 0), so tests
// run in parallel; board time limits end every run, and the wall-clock timeouts are only a safety
// net against a hung process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"

namespace vboard {
namespace {

constexpr const char* kSafetyTimeout = "120";  // seconds; no run comes near it

// vboard in the background, with --gdb 0 unless `debugged` is false. Its stderr comes through a
// pipe: the first line names the port; the rest is collected until the board ends. With
// `ready_text`, the constructor returns once the board has printed it.
class DebuggedBoard {
 public:
  explicit DebuggedBoard(const std::vector<std::string>& args, bool debugged = true, const std::string& ready_text = "")
      : console_path_(scratch_path(debugged ? "console" : "free-console")) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&files, pipe_fds[0]);
    // --foreground: a signal for the board reaches it once, not also through its process group.
    std::vector<std::string> words = {"timeout", "--foreground", "--kill-after=5", kSafetyTimeout, VBOARD_EXE};
    if (debugged) {
      words.push_back("--gdb");
      words.push_back("0");
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "timeout", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(pipe_fds[1]);
    if (spawned != 0) {
      close(pipe_fds[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << VBOARD_EXE << ": " << std::strerror(spawned);
      return;
    }
    stderr_fd_ = pipe_fds[0];
    if (debugged) {
      // Up to the line that names the port (or the end, when the board refuses to start).
      const std::regex listening("GDB server on 127\\.0\\.0\\.1:([0-9]+)\n");
      std::smatch match;
      char buffer[512];
      ssize_t n;
      while (!std::regex_search(messages_, match, listening) && (n = read(stderr_fd_, buffer, sizeof buffer)) > 0)
        messages_.append(buffer, static_cast<std::size_t>(n));
      if (match.empty())
        ADD_FAILURE() << "vboard did not start its GDB server:\n" << messages_;
      else
        port_ = std::stoi(match[1]);
      while (messages_.find(ready_text) == std::string::npos && (n = read(stderr_fd_, buffer, sizeof buffer)) > 0)
        messages_.append(buffer, static_cast<std::size_t>(n));
    }
    drain_ = std::thread([this] {
      char buffer[512];
      ssize_t n;
      while ((n = read(stderr_fd_, buffer, sizeof buffer)) > 0) messages_.append(buffer, static_cast<std::size_t>(n));
    });
  }
  ~DebuggedBoard() { wait(); }

  int port() const { return port_; }
  void send_signal(int signal) const { kill(pid_, signal); }  // (the timeout wrapper passes it on)

  // Waits for the board to end: GDB killed it, or its time limit passed after GDB detached.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (stderr_fd_ >= 0) close(stderr_fd_);
    stderr_fd_ = -1;
    return exit_code_;
  }
  // After wait().
  const std::string& messages() const { return messages_; }
  std::string console() const {
    std::ifstream file(console_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

 private:
  std::string console_path_;
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  int port_ = 0;
  int exit_code_ = -1;
  std::string messages_;
  std::thread drain_;
};

// gdb-multiarch in batch mode on the firmware's ELF file (or `program`; nullptr: none, the
// stub's target description gives the architecture), attached to `board`, running `commands`
// (from a command file, so that a command may span lines).
std::string run_gdb(const DebuggedBoard& board, const std::vector<std::string>& commands,
                    const char* program = FIRMWARE_ELF) {
  const std::string script = scratch_path("gdb-commands");
  {
    std::ofstream file(script, std::ios::trunc);
    file << "set confirm off\nset pagination off\ntarget remote 127.0.0.1:" << board.port() << "\n";
    for (const std::string& command : commands) file << command << "\n";
  }
  std::vector<std::string> gdb = {"timeout", "--kill-after=5", kSafetyTimeout, GDB_EXE, "-batch", "-nx", "-x", script};
  if (program != nullptr) gdb.push_back(program);
  return run_command(gdb).output;
}

std::string folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value GDB printed for the history entry `$n = ...`.
std::string printed(const std::string& output, int n) {
  const std::regex value("\\$" + std::to_string(n) + " = ([^\n]*)\n");
  std::smatch match;
  return std::regex_search(output, match, value) ? match[1].str() : "(not printed)";
}

TEST(GdbSession, BreakAtMainThenPclkAfterTargetInit) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  const std::string gdb = run_gdb(
      board, {"break Main", "continue", "print PCLK", "break TargetInit", "continue", "finish", "print PCLK", "kill"});
  EXPECT_NE(gdb.find("Breakpoint 1, Main ()"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 1), "0") << "PCLK before TargetInit\n" << gdb;
  EXPECT_NE(gdb.find("Breakpoint 2, TargetInit ()"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 2), "50000000") << "PCLK after TargetInit\n" << gdb;
  EXPECT_EQ(board.wait(), 0);
  EXPECT_NE(board.messages().find("killed by the debugger"), std::string::npos) << board.messages();
}

TEST(GdbSession, StepFromTheResetVectorIntoResetStart) {
  // NOR boot runs the start-up code from flash at 0: the ELF's symbols, moved down to where it runs.
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "1", FIRMWARE_BIN});
  const std::string gdb =
      run_gdb(board, {"symbol-file", "add-symbol-file " + std::string(FIRMWARE_ELF) + " -o -0x30000000", "print/x $pc",
                      "stepi", "info symbol $pc", "print $pc == (void (*)()) Reset_Start", "monitor time", "kill"});
  EXPECT_EQ(printed(gdb, 1), "0x0") << gdb;
  EXPECT_NE(gdb.find("Reset_Start in section .text"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 2), "1") << gdb;
  EXPECT_NE(gdb.find(", 1 instructions"), std::string::npos) << "one instruction ran\n" << gdb;
}

TEST(GdbSession, BreakpointsInIsrIrqAndOnTheIrqVectorShowIrqMode) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  const std::string gdb =
      run_gdb(board, {"break IsrIRQ", "continue", "print/x $cpsr & 0x1f", "delete", "break *0x18", "continue",
                      "print/x $pc", "print/x $cpsr & 0x1f", "print/x $lr - 4 != 0x18", "kill"});
  EXPECT_NE(gdb.find("Breakpoint 1, IsrIRQ ()"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 1), "0x12") << "IRQ mode in IsrIRQ\n" << gdb;
  // The vector is reached by the interrupt entry itself, not by a branch.
  EXPECT_EQ(printed(gdb, 2), "0x18") << gdb;
  EXPECT_EQ(printed(gdb, 3), "0x12") << "IRQ mode at the IRQ vector\n" << gdb;
  EXPECT_EQ(printed(gdb, 4), "0x1") << "LR - 4 is the interrupted instruction\n" << gdb;
}

// A store's base register and immediate offset as GDB expressions, from the instruction at $pc
// (ARM single data transfer, pre-indexed immediate: the form the handler's stores take).
constexpr const char* kStepToNextStore =
    "while ((*(unsigned*)$pc >> 26 & 3) != 1 || (*(unsigned*)$pc >> 20 & 1) != 0)\n stepi\nend";
constexpr const char* kStoreAddress =
    "print/x ((*(unsigned*)$pc >> 16 & 15) == 0 ? $r0 : (*(unsigned*)$pc >> 16 & 15) == 1 ? $r1 : "
    "(*(unsigned*)$pc >> 16 & 15) == 2 ? $r2 : (*(unsigned*)$pc >> 16 & 15) == 3 ? $r3 : "
    "(*(unsigned*)$pc >> 16 & 15) == 12 ? $r12 : 0xFFFFFFFF) + (*(unsigned*)$pc & 0xFFF)";

TEST(GdbSession, WatchIntCntStopsInTheTimerHandlerBeforeTheLedStore) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  const std::string gdb =
      run_gdb(board, {"break time_ISRInit", "continue", "delete", "watch IntCnt", "continue", "print IntCnt",
                      "info symbol $pc", kStepToNextStore, kStoreAddress, "print IntCnt", "kill"});
  EXPECT_NE(gdb.find("Hardware watchpoint 2: IntCnt"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("Old value = 0 '\\000'\nNew value = 1 '\\001'"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 1), "1 '\\001'") << gdb;
  EXPECT_NE(gdb.find("in Timer0_ISR ()"), std::string::npos) << "stopped in the handler\n" << gdb;
  EXPECT_EQ(printed(gdb, 2), "0x56000014") << "the next store is the LEDs' GPBDAT store\n" << gdb;
  EXPECT_EQ(printed(gdb, 3), "1 '\\001'") << gdb;
}

// The firmware's MMU maps SDRAM twice: at its own addresses and from 0 (the vectors' alias). A
// watchpoint through the alias at 0 stops at the handler's store through IntCnt's own address,
// with the value it stores.
TEST(GdbSession, AWatchThroughOneAliasSeesAStoreThroughTheOther) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  const std::string gdb = run_gdb(board, {"break time_ISRInit", "continue", "delete", "print/x (unsigned)&IntCnt",
                                          "watch *(volatile unsigned char *)((unsigned)&IntCnt - 0x30000000)",
                                          "continue", "info symbol $pc", "print IntCnt", "kill"});
  EXPECT_EQ(printed(gdb, 1).rfind("0x30", 0), 0u) << "IntCnt at its SDRAM address\n" << gdb;
  EXPECT_NE(gdb.find("Old value = 0 '\\000'\nNew value = 1 '\\001'"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("in Timer0_ISR ()"), std::string::npos) << "stopped in the handler\n" << gdb;
  EXPECT_EQ(printed(gdb, 2), "1 '\\001'") << gdb;
}

// A kernel-style mapping with a second alias, set up by a small image started as a kernel: VA
// 0xC0000000 and VA 0xD0000000 both onto SDRAM's first megabyte (and its own code flat). A
// watchpoint on VA 0xC0009000 stops the store through VA 0xD0009000, and GDB shows its value.
TEST(GdbSession, AWatchUnderAKernelMappingSeesAStoreThroughAnotherAlias) {
  constexpr std::uint32_t kImage[] = {
      0xe3a0d203,  // mov sp,#0x30000000
      0xe28dda07,  // add sp,sp,#0x7000
      0xe59f0054,  // ldr r0,=0x30004000          the translation table, cleared first
      0xe3a01000,  // mov r1,#0
      0xe2802901,  // add r2,r0,#0x4000
      0xe5221004,  // str r1,[r2,#-4]!
      0xe1520000,  // cmp r2,r0
      0x1afffffc,  // bne .-8
      0xe59f1040,  // ldr r1,=0x30000C12          a section onto SDRAM's first MB
      0xe5801c00,  // str r1,[r0,#0xC00]          VA 0x30000000: the code, flat
      0xe2802a03,  // add r2,r0,#0x3000
      0xe5821000,  // str r1,[r2]                 VA 0xC0000000
      0xe2802b0d,  // add r2,r0,#0x3400
      0xe5821000,  // str r1,[r2]                 VA 0xD0000000
      0xee020f10,  // mcr p15,0,r0,c2,c0,0        TTBR
      0xe3e01000,  // mvn r1,#0
      0xee031f10,  // mcr p15,0,r1,c3,c0,0        every domain a manager
      0xee111f10,  // mrc p15,0,r1,c1,c0,0
      0xe3811001,  // orr r1,r1,#1
      0xee011f10,  // mcr p15,0,r1,c1,c0,0        the MMU on
      0xe59f2014,  // 0x30008050: ldr r2,=0xD0009000
      0xe3a03055,  // mov r3,#0x55
      0xe5823000,  // 0x30008058: str r3,[r2]
      0xe2833001,  // add r3,r3,#1
      0xeafffffc,  // b 0x30008058
      0x30004000, 0x30000C12, 0xD0009000,
  };
  const std::string image = scratch_path("aliases.bin");
  {
    std::ofstream file(image, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(kImage), sizeof kImage);
  }
  DebuggedBoard board({"--gdb-wait", "--quiet", "--kernel", image, "--time-limit", "1"});
  const std::string gdb = run_gdb(board,
                                  {"break *0x30008050", "continue", "delete", "watch *(unsigned *)0xC0009000",
                                   "continue", "print/x $pc", "print/x *(unsigned *)0xC0009000", "print/x $r3", "kill"},
                                  nullptr);
  EXPECT_NE(gdb.find("Hardware watchpoint 2: *(unsigned *)0xC0009000"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("New value = 85\n"), std::string::npos) << "the stored 0x55\n" << gdb;
  EXPECT_EQ(printed(gdb, 1), "0x3000805c") << "stopped after the store, the first one\n" << gdb;
  EXPECT_EQ(printed(gdb, 2), "0x55") << gdb;
  EXPECT_EQ(printed(gdb, 3), "0x55") << "nothing ran past the store\n" << gdb;
}

TEST(GdbSession, BoardErrorsArriveAsSignalsAtTheFailingInstruction) {
  const struct {
    const char* what;
    std::vector<std::string> setup;
    const char* signal;
    const char* pc;
    const char* reason;
  } cases[] = {
      // Placed in the internal SRAM through GDB: mov r2, #1; ldr r1, [r0]; mov r3, #1.
      {"a load from SDRAM before the memory controller is programmed",
       {"set {unsigned[3]} 0x40000000 = {0xE3A02001, 0xE5901000, 0xE3A03001}", "set $r0 = 0x30000000",
        "set $pc = 0x40000000"},
       "SIGSEGV",
       "0x40000004",
       "SDRAM read of 4 bytes at 0x30000000 before the memory controller"},
      {"a store to a chip block that is not modelled",
       {"set {unsigned[2]} 0x40000000 = {0xE3A02001, 0xE5801000}", "set $r0 = 0x4F000000", "set $pc = 0x40000000"},
       "SIGSEGV",
       "0x40000004",
       "unassigned write of 4 bytes at 0x4F000000"},
      {"a jump into nowhere",
       {"set $pc = 0x18000000"},
       "SIGSEGV",
       "0x18000000",
       "jump into nowhere: instruction fetch at 0x18000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "1", FIRMWARE_BIN});
    std::vector<std::string> commands = c.setup;
    for (const char* command : {"continue", "print/x $pc", "continue", "print/x $pc", "kill"})
      commands.push_back(command);
    const std::string gdb = run_gdb(board, commands);
    EXPECT_NE(gdb.find(std::string("Program received signal ") + c.signal), std::string::npos) << gdb;
    EXPECT_NE(gdb.find(std::string("board error: ") + c.reason), std::string::npos) << gdb;
    EXPECT_EQ(printed(gdb, 1), c.pc) << gdb;
    // The board cannot leave the error: it stops there again, and the process lives on.
    EXPECT_EQ(printed(gdb, 2), c.pc) << gdb;
    EXPECT_EQ(board.wait(), 0);
    EXPECT_NE(board.messages().find(std::string("board error: ") + c.reason), std::string::npos) << board.messages();
  }
}

// The debugger reads chip registers as they are, without what a load does to them: URXH0 keeps
// its byte (the firmware's own read still gets it), SRCPND keeps its bits. GDB's writes reach
// memory only; a register changes only through `monitor poke`.
TEST(GdbSession, DebuggerAccessLeavesChipRegistersAsTheyAre) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", "--input", "x", FIRMWARE_BIN});
  const std::string gdb = run_gdb(
      board, {"break Timer0_ISR", "continue", "x/4wx 0x50000024", "x/4wx 0x50000024", "x/2wx 0x4A000000",
              "x/2wx 0x4A000000", "print/x *(unsigned*)0x50000010 & 1", "monitor regs UART0", "print Uart_Getch()",
              "print/x *(unsigned*)0x50000010 & 1", "monitor poke 0x56000014 0x7FE", "print/x *(unsigned*)0x56000014",
              // Last: the refusal ends GDB's command file, and the board runs on to its time limit.
              "set var *(unsigned*)0x56000014 = 0"});
  // Twice the same: the byte typed on the console waits in URXH0.
  const std::regex urxh("0x50000024:\t0x00000078\t0x[0-9a-f]{8}\t0x[0-9a-f]{8}\t0x[0-9a-f]{8}\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(gdb.begin(), gdb.end(), urxh), std::sregex_iterator()), 2) << gdb;
  std::smatch srcpnd;
  ASSERT_TRUE(std::regex_search(gdb, srcpnd, std::regex("0x4a000000:\t(0x[0-9a-f]{8})\t0x[0-9a-f]{8}\n"))) << gdb;
  EXPECT_NE(std::stoul(srcpnd[1], nullptr, 16) & (1u << 10), 0u) << "timer 0 pending in SRCPND\n" << gdb;
  const std::string srcpnd_line = srcpnd[0];
  EXPECT_NE(gdb.find(srcpnd_line, gdb.find(srcpnd_line) + 1), std::string::npos) << "read twice the same\n" << gdb;
  EXPECT_EQ(printed(gdb, 1), "0x1") << "UTRSTAT0: a byte received\n" << gdb;
  EXPECT_NE(gdb.find("URXH0      0x50000024  0x00000078"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("RX_READY=1"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 2), "120 'x'") << "the firmware reads the byte itself\n" << gdb;
  EXPECT_EQ(printed(gdb, 3), "0x0") << "and then it is gone\n" << gdb;
  EXPECT_NE(gdb.find("Cannot access memory at address 0x56000014"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("0x56000014 <- 0x000007FE"), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 4), "0x7fe") << "GPBDAT after the poke\n" << gdb;
}

// Linux's kernel under its own mapping (VA 0xC0000000 onto SDRAM): a write watchpoint on
// jiffies_64, set once calibrate_delay waits for the timer, stops at do_timer's store with the
// value one tick on, and the kernel then boots on to /init.
TEST(GdbLinux, WatchingJiffiesStopsAtTheTickAndTheKernelBootsOnToInit) {
  DebuggedBoard board(
      {"--gdb-wait", "--kernel", LINUX_ZIMAGE, "--unmodelled", "warn", "--until", "init: hello", "--time-limit", "8"});
  const std::string gdb = run_gdb(board,
                                  {"break calibrate_delay", "continue", "delete", "watch jiffies_64", "continue",
                                   "info symbol $pc", "print/x $cpsr & 0x1f", "delete", "continue"},
                                  LINUX_VMLINUX);
  EXPECT_NE(gdb.find("Breakpoint 1, calibrate_delay ()"), std::string::npos) << gdb;
  std::smatch change;
  ASSERT_TRUE(std::regex_search(gdb, change, std::regex("Old value = ([0-9]+)\nNew value = ([0-9]+)\n"))) << gdb;
  EXPECT_EQ(std::stoull(change[2]), std::stoull(change[1]) + 1) << "one tick\n" << gdb;
  EXPECT_NE(gdb.find("do_timer + "), std::string::npos) << "stopped after the store in do_timer\n" << gdb;
  EXPECT_EQ(printed(gdb, 1), "0x13") << "in SVC mode: no abort or other vector entered\n" << gdb;
  EXPECT_NE(gdb.find("exited normally"), std::string::npos) << gdb;
  EXPECT_EQ(board.wait(), 0) << board.messages();
  EXPECT_NE(board.console().find("Run /init as init process"), std::string::npos) << board.console();
  EXPECT_NE(board.console().find("init: hello"), std::string::npos) << board.console();
}

// Stepping while an interrupt is due (timer 0's request pending in SRCPND, unmasked by a poke in
// Uart_Printf, which runs with IRQs enabled): with step-irq off, the default, the step stays in
// the function and the interrupt is taken where the next continue starts; with it on, the step
// enters the IRQ vector, as the hardware would.
TEST(GdbSession, StepsHoldADueInterruptUnlessStepIrqIsOn) {
  const struct {
    const char* step_irq;
    const char* pc_after;  // a GDB expression, printed after a step
    const char* mode_after;
  } cases[] = {
      {"off", "$pc == $start + 4", "0x13"},
      {"on", "$pc == 0x18", "0x12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("step-irq ") + c.step_irq);
    DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
    const std::string gdb =
        run_gdb(board, {"break Uart_Printf", "continue", "delete", "print/x $cpsr & 0x80",
                        "monitor regs interrupt controller SRCPND", std::string("monitor step-irq ") + c.step_irq,
                        "monitor poke 0x4A000008 0xFFFFFBFF", "set $start = $pc", "stepi",
                        std::string("print/d ") + c.pc_after, "print/x $cpsr & 0x1f", "set $resumed = $pc",
                        "break *0x18", "continue", "print/d $pc == 0x18 && $lr_irq - 4 == $resumed", "kill"});
    EXPECT_EQ(printed(gdb, 1), "0x0") << "IRQs enabled in Uart_Printf\n" << gdb;
    EXPECT_TRUE(std::regex_search(gdb, std::regex("SRCPND +0x4A000000  0x[0-9A-F]{5}[4-7C-F]"))) << gdb;
    EXPECT_EQ(printed(gdb, 2), "1") << gdb;
    EXPECT_EQ(printed(gdb, 3), c.mode_after) << gdb;
    if (std::string(c.step_irq) == "off")
      EXPECT_EQ(printed(gdb, 4), "1") << "the continue takes the interrupt where the steps ended\n" << gdb;
  }
}

// The whole CPU in GDB: after MMU_Init, CP15 holds what the firmware wrote and each mode's stack
// pointer its stack top; in the interrupt handler SPSR_irq holds the interrupted CPSR (SVC mode,
// interrupts enabled). Physical memory reads the same through `monitor xp` and `monitor phys`.
TEST(GdbSession, Cp15AndBankedRegistersHoldWhatTheFirmwareWrote) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  const std::string gdb = run_gdb(board, {"break MMU_Init",
                                          "continue",
                                          "finish",
                                          "print/x $cp15_ttb",
                                          "print/x $cp15_dac",
                                          "print/x $cp15_control & 0x1007",
                                          "print/x $cp15_id",
                                          "print/x $cp15_cache_type",
                                          "print/x {$sp_fiq, $sp_irq, $sp_abt, $sp_und}",
                                          "break IsrIRQ",
                                          "continue",
                                          "print/x $cpsr & 0x1f",
                                          "print/x $spsr_irq & 0xff",
                                          "print $lr_irq == $lr",
                                          "print/x $sp_svc != 0",
                                          "monitor regs cpu",
                                          "monitor xp 0x33ff8000 2",
                                          "monitor phys on",
                                          "x/2wx 0x33ff8000",
                                          "kill"});
  EXPECT_EQ(printed(gdb, 1), "0x33ff8000") << "the translation table's base\n" << gdb;
  EXPECT_EQ(printed(gdb, 2), "0x55555551") << "domain 0 client, the others manager\n" << gdb;
  EXPECT_EQ(printed(gdb, 3), "0x1007") << "MMU, alignment checks and both caches on\n" << gdb;
  EXPECT_EQ(printed(gdb, 4), "0x41129200") << gdb;
  EXPECT_EQ(printed(gdb, 5), "0xd172172") << gdb;
  EXPECT_EQ(printed(gdb, 6), "{0x33ff8000, 0x33ff7000, 0x33ff6000, 0x33ff5c00}") << "the mode stacks' tops\n" << gdb;
  EXPECT_EQ(printed(gdb, 7), "0x12") << gdb;
  EXPECT_EQ(printed(gdb, 8), "0x13") << "interrupted in SVC mode with interrupts enabled\n" << gdb;
  EXPECT_EQ(printed(gdb, 9), "1") << "lr_irq is the current lr in IRQ mode\n" << gdb;
  EXPECT_EQ(printed(gdb, 10), "0x1") << gdb;
  EXPECT_NE(gdb.find("cpsr 0x60000092"), std::string::npos) << gdb;
  EXPECT_TRUE(std::regex_search(gdb, std::regex("spsr_irq +0x[0-9A-F]{6}13  N=. Z=. C=. V=. I=0 F=0 T=0 mode=svc")))
      << gdb;
  EXPECT_TRUE(std::regex_search(gdb, std::regex("cp15_control +0x[0-9A-F]{8} M=1 A=1 C=1 .* I=1"))) << gdb;
  std::smatch xp;
  ASSERT_TRUE(std::regex_search(gdb, xp, std::regex("0x33FF8000: 0x([0-9A-F]{8}) 0x([0-9A-F]{8})\n"))) << gdb;
  const std::string words = "0x33ff8000:\t0x" + folded(xp[1]) + "\t0x" + folded(xp[2]) + "\n";
  EXPECT_NE(gdb.find(words), std::string::npos) << "x under monitor phys on reads the same\n" << gdb;
}

// The small things a debugger is judged by, each in the GDB session that shows it.
TEST(GdbSession, MonitorRepliesExitCodesAndTheRegisterMap) {
  const struct {
    const char* what;
    std::vector<std::string> board_args;
    std::vector<std::string> commands;
    std::vector<std::string> expected;  // in GDB's output
    std::vector<std::string> absent;
    int exit_code;
  } cases[] = {
      {"a monitor error is text, and the script goes on",
       {},
       {"monitor bogus", "monitor poke 1", "monitor regs uart0 NOSUCH", "print 42", "kill"},
       {"unknown monitor command or arguments 'bogus'", "usage: monitor poke ADDRESS VALUE",
        "monitor regs: UART0 has no register 'NOSUCH'", "$1 = 42"},
       {"Protocol error"},
       0},
      {"the run's exit code when an expectation is not met",
       {"--until", "never shown", "--time-limit", "0.05"},
       {"continue"},
       {"vboard: time limit of 0.05 s reached before the console showed 'never shown'", "exited with code 01"},
       {},
       1},
      {"exited normally at the time limit", {"--time-limit", "0.05"}, {"continue"}, {"exited normally"}, {}, 0},
      {"one register of a block, and EXTINT's own fields",
       {},
       {"monitor regs gpio EXTINT0", "monitor regs gpio extint2", "monitor regs lcd palette[3]",
        "monitor regs interrupt controller INTMSK", "kill"},
       {"EXTINT0    0x56000088  0x00000000 EINT0=0 EINT1=0 EINT2=0 EINT3=0 EINT4=0 EINT5=0 EINT6=0 EINT7=0\n",
        "EXTINT2    0x56000090  0x00000000 EINT16=0 FLTEN16=0 EINT17=0 FLTEN17=0 EINT18=0", "EINT23=0 FLTEN23=0\n",
        "  palette[3] 0x4D00040C  0x00000000\n", "  INTMSK     0x4A000008  0xFFFFFFFF\n"},
       {"palette[4]", "EXTINT1", "INTPND"},
       0},
      {"a screenshot on demand",
       {},
       {"monitor png " + scratch_path("shot.png"), "monitor png -", "kill"},
       {"the panel's picture at board time 0.000000 ms written to", "monitor png: '-' (stdout) is the console's"},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--gdb-wait", "--quiet"};
    args.insert(args.end(), c.board_args.begin(), c.board_args.end());
    if (c.board_args.empty()) args.insert(args.end(), {"--time-limit", "1"});
    args.push_back(FIRMWARE_BIN);
    DebuggedBoard board(args);
    const std::string gdb = run_gdb(board, c.commands);
    for (const std::string& text : c.expected) EXPECT_NE(gdb.find(text), std::string::npos) << text << "\n" << gdb;
    for (const std::string& text : c.absent) EXPECT_EQ(gdb.find(text), std::string::npos) << text << "\n" << gdb;
    EXPECT_EQ(board.wait(), c.exit_code) << board.messages();
  }
  const std::vector<std::uint8_t> png = read_file(scratch_path("shot.png"));
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + std::min<std::size_t>(png.size(), 4)), "PNG");
}

// `monitor save` at an interrupt, two more interrupts, `monitor load`: the board is back at the
// first one, at its board time and instruction count, and runs on from there.
TEST(GdbSession, MonitorLoadTakesTheBoardBackToItsSnapshot) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  const std::string file = scratch_path("board.snap");
  const std::string gdb =
      run_gdb(board, {"break IsrIRQ", "continue", "monitor save " + file, "print/x $pc", "monitor time", "continue",
                      "continue", "monitor time", "monitor load " + file, "maintenance flush register-cache",
                      "print/x $pc", "monitor time", "monitor load /nonexistent.snap", "continue", "kill"});
  EXPECT_NE(gdb.find("saved to " + file), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("from " + file), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("monitor load: /nonexistent.snap: no such file"), std::string::npos) << gdb;
  EXPECT_TRUE(printed(gdb, 1).starts_with("0x")) << gdb;
  EXPECT_EQ(printed(gdb, 1), printed(gdb, 2)) << gdb;
  const std::regex time_line("board time [0-9.]+ ms, [0-9]+ instructions");
  std::vector<std::string> times;
  for (auto it = std::sregex_iterator(gdb.begin(), gdb.end(), time_line); it != std::sregex_iterator(); ++it)
    times.push_back(it->str());
  ASSERT_EQ(times.size(), 3u) << gdb;
  EXPECT_EQ(times[2], times[0]) << "the loaded board is not where the snapshot was taken";
  EXPECT_NE(times[1], times[0]);
  EXPECT_NE(gdb.find("Breakpoint 1, "), gdb.rfind("Breakpoint 1, ")) << "the loaded board did not run on to IsrIRQ";
}

// A board ended by a signal while GDB waits for it tells GDB so, with the signal.
TEST(GdbSession, ASignalEndingTheRunReachesGdbAsTheSignal) {
  DebuggedBoard board({"--gdb-wait", "--time-limit", "1000", FIRMWARE_BIN});
  std::string gdb;
  std::thread debugger([&] { gdb = run_gdb(board, {"continue"}); });
  // Once the console shows the banner, the board runs for GDB's continue.
  while (board.console().find("the end") == std::string::npos) std::this_thread::yield();
  board.send_signal(SIGTERM);
  debugger.join();
  EXPECT_NE(gdb.find("Program terminated with signal SIGTERM"), std::string::npos) << gdb;
  EXPECT_EQ(board.wait(), 128 + SIGTERM);
}

// A second debugger is refused at once with an error GDB shows; the first one keeps the board.
TEST(GdbSession, ASecondDebuggerIsRefusedWhileOneIsAttached) {
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "1", FIRMWARE_BIN});
  const std::string second = std::string(GDB_EXE) +
                             " -batch -nx -ex 'target remote 127.0.0.1:" + std::to_string(board.port()) +
                             "' -ex 'print 1' 2>&1 | sed 's/^/second: /'";
  const std::string gdb = run_gdb(board, {"shell " + second, "print 2", "kill"});
  EXPECT_NE(gdb.find("second: warning: Remote failure reply: E.another debugger is attached to this board"),
            std::string::npos)
      << gdb;
  EXPECT_NE(gdb.find("\n$1 = 2\n"), std::string::npos) << "the first debugger still holds the board\n" << gdb;
  EXPECT_EQ(board.wait(), 0);
  const std::string refused = "vboard: a second debugger was refused: one is attached already\n";
  EXPECT_NE(board.messages().find(refused), std::string::npos) << board.messages();
  EXPECT_EQ(board.messages().find(refused), board.messages().rfind(refused)) << "one line\n" << board.messages();
}

// Without --gdb-wait and with no debugger attached yet, a board error holds the board for one:
// it arrives as the signal when GDB attaches; once GDB has left, the run ends with the error.
TEST(GdbSession, ABoardErrorWaitsForADebuggerToAttach) {
  // ldr pc, [pc, #-4]; .word 0x18000000 (bank 3, nothing connected): a jump into nowhere at once.
  const std::string image = scratch_path("jump.bin");
  write_file(image, {0x04, 0xF0, 0x1F, 0xE5, 0x00, 0x00, 0x00, 0x18});
  DebuggedBoard board({"--quiet", image}, true, "waiting for GDB");
  const std::string gdb = run_gdb(board, {"print/x $pc", "info program", "detach"});
  EXPECT_EQ(printed(gdb, 1), "0x18000000") << gdb;
  EXPECT_NE(gdb.find("It stopped with signal SIGSEGV"), std::string::npos) << gdb;
  EXPECT_EQ(board.wait(), 2);
  EXPECT_NE(board.messages().find("board error: jump into nowhere: instruction fetch at 0x18000000"), std::string::npos)
      << board.messages();
}

// Stops, steps, watchpoint stops and continues change nothing the board does: the console bytes
// and every pin event with its board time are those of the same run without a debugger. Going
// back through history and forward again writes nothing twice and nothing else.
TEST(GdbSession, ADebuggedRunGivesTheConsoleAndTimelineOfAFreeRun) {
  const std::string free_timeline = scratch_path("free.timeline");
  DebuggedBoard free_run({"--time-limit", "0.3", "--timeline", free_timeline, FIRMWARE_BIN}, false);
  ASSERT_EQ(free_run.wait(), 0) << free_run.messages();
  const auto text = [](const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  EXPECT_GT(text(free_timeline).size(), 200u) << "LED changes through the timer interrupts";
  const struct {
    const char* session;
    std::vector<std::string> commands;
    const char* end;  // what GDB says as the session ends
  } cases[] = {
      {"forward",
       {"break Main",   "continue",    "next",     "next",
        "stepi",        "stepi",       "stepi",    "break Uart_Printf",
        "continue",     "continue",    "delete",   "watch IntCnt",
        "continue",     "continue",    "stepi",    "delete",
        "break IsrIRQ", "continue",    "stepi",    "stepi",
        "delete",       "break *0x18", "continue", "continue",
        "delete",       "continue"},
       "exited normally"},
      {"back and forth",
       {"break Main",
        "continue",
        "next",
        "next",
        "reverse-next",
        "reverse-step",
        "reverse-stepi",
        "stepi",
        "next",
        "break Uart_Printf",
        "continue",
        "continue",
        "reverse-finish",
        "reverse-continue",
        "continue",
        "delete",
        "watch IntCnt",
        "continue",
        "continue",
        "reverse-continue",
        "reverse-stepi",
        "stepi",
        "continue",
        "delete",
        "break IsrIRQ",
        "continue",
        "reverse-continue",
        "delete",
        "continue"},
       "exited normally"},
      // The board left behind the history's head goes there, then runs on alone.
      {"detached behind", {"break Uart_Printf", "continue", "continue", "reverse-continue", "detach"}, "detached"},
  };
  for (const auto& c : cases) {
    const std::string debugged_timeline = scratch_path("debugged.timeline");
    DebuggedBoard board({"--gdb-wait", "--time-limit", "0.3", "--timeline", debugged_timeline, FIRMWARE_BIN});
    const std::string gdb = run_gdb(board, c.commands);
    EXPECT_NE(gdb.find(c.end), std::string::npos) << c.session << ": the session's end\n" << gdb;
    EXPECT_EQ(board.wait(), 0) << c.session;
    EXPECT_EQ(board.console(), free_run.console()) << c.session;
    EXPECT_NE(board.console().find("the end"), std::string::npos) << c.session << "\n" << board.console();
    EXPECT_EQ(text(debugged_timeline), text(free_timeline)) << c.session;
  }
}

// The values GDB printed for `$first` .. `$last`, in order.
std::vector<std::string> printed_range(const std::string& output, int first, int last) {
  std::vector<std::string> values;
  for (int n = first; n <= last; ++n) values.push_back(printed(output, n));
  return values;
}

// Every `monitor time` line ("board time ..., N instructions"), in order.
std::vector<std::string> monitor_times(const std::string& output) {
  const std::regex line("board time [^\n]* instructions");
  std::vector<std::string> times;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    times.push_back(it->str());
  return times;
}

// Backwards through the run's history: at a watchpoint stop on IntCnt the core steps forward
// live; stepping back retraces those steps exactly (the same PCs, then the same registers, stack,
// board time and instruction count); reverse-continue goes back to before the store; continuing
// forward again meets the same stop at the same board time, then runs on live; and with no point
// left reverse-continue ends where history begins, at the reset vector.
TEST(GdbReverse, StepsAndContinuesBackAlongTheRunAndForwardAgain) {
  constexpr int kSteps = 12;
  DebuggedBoard board({"--gdb-wait", "--quiet", "--time-limit", "2", FIRMWARE_BIN});
  std::vector<std::string> commands = {"break time_ISRInit", "continue",     "delete",       "watch IntCnt",
                                       "continue",           "print IntCnt", "monitor time", "info registers",
                                       "x/8wx $sp",          "print/x $pc"};
  for (int n = 0; n < kSteps; ++n) commands.insert(commands.end(), {"stepi", "print/x $pc"});
  for (int n = 0; n < kSteps; ++n) commands.insert(commands.end(), {"reverse-stepi", "print/x $pc"});
  commands.insert(commands.end(),
                  {"monitor time", "info registers", "x/8wx $sp", "reverse-continue", "print IntCnt", "info symbol $pc",
                   "continue", "monitor time", "continue", "print IntCnt", "delete", "reverse-continue", "print/x $pc",
                   "monitor time", "reverse-stepi", "monitor history", "kill"});
  const std::string gdb = run_gdb(board, commands);
  ASSERT_EQ(printed(gdb, 1), "1 '\\001'") << "the timer handler's first store\n" << gdb;
  std::vector<std::string> forward = printed_range(gdb, 2, 2 + kSteps);  // from the stop on
  std::vector<std::string> backward = printed_range(gdb, 3 + kSteps, 2 + 2 * kSteps);
  std::reverse(forward.begin(), forward.end());
  forward.erase(forward.begin());
  EXPECT_EQ(backward, forward) << gdb;
  // The registers and the stack where the steps began, and after stepping back to it.
  const auto state_at = [&gdb](std::size_t begin) {  // up to the second line of words
    std::size_t end = begin;
    for (int line = 0; line < 2; ++line) end = gdb.find('\n', gdb.find(":\t", end)) + 1;
    return gdb.substr(begin, end - begin);
  };
  const std::size_t first = gdb.find("r0 "), again = gdb.find("r0 ", first + 1);
  ASSERT_NE(again, std::string::npos) << gdb;
  EXPECT_EQ(state_at(again), state_at(first)) << gdb;
  const std::vector<std::string> times = monitor_times(gdb);
  ASSERT_EQ(times.size(), 4u) << gdb;
  EXPECT_EQ(times[1], times[0]) << "board time and count where the steps began";
  EXPECT_EQ(printed(gdb, 3 + 2 * kSteps), "0 '\\000'") << "before the handler's store\n" << gdb;
  EXPECT_NE(gdb.find("Timer0_ISR + 36 in section .text"), std::string::npos) << "the store\n" << gdb;
  EXPECT_EQ(times[2], times[0]) << "continuing forward meets the stop at its board time\n" << gdb;
  // The steps went past time_ISRInit's store (a step onto a watched access runs it); live again
  // from the steps' end, the next timer interrupt's store.
  EXPECT_EQ(printed(gdb, 4 + 2 * kSteps), "2 '\\002'") << "live again: the next store\n" << gdb;
  EXPECT_NE(gdb.find("No more reverse-execution history."), std::string::npos) << gdb;
  EXPECT_EQ(printed(gdb, 5 + 2 * kSteps), "0x0") << "history begins at the reset vector\n" << gdb;
  EXPECT_EQ(times[3], "board time 0.000000 ms, 0 instructions") << gdb;
  EXPECT_TRUE(std::regex_search(gdb, std::regex("history from 0.000000 ms \\(0 instructions\\) to 1[0-9.]* ms "
                                                "\\([0-9]+ instructions\\)\nthe board at 0.000000 ms")))
      << gdb;
}

// A TCP connection to the board's stub, with a receive timeout as the safety net.
int connect_to(const DebuggedBoard& board) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(board.port()));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  timeval safety{std::stoi(kSafetyTimeout), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
  return fd;
}

// Ctrl-C from a client that speaks the protocol bytes directly: a board that runs (no --gdb-wait)
// stops when a debugger attaches, runs on at 'c', and stops with SIGINT at the interrupt byte;
// after a detach the board runs on and another debugger attaches.
TEST(GdbSession, AttachingStopsARunningBoardAndCtrlCInterruptsIt) {
  DebuggedBoard board({"--quiet", "--time-limit", "1000", FIRMWARE_BIN});
  int fd = connect_to(board);
  // Reads until `ending` has arrived (or the connection ends).
  std::string received;
  const auto read_until = [&](const std::string& ending) {
    char buffer[1024];
    ssize_t n;
    while (received.find(ending) == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    return received.find(ending) != std::string::npos;
  };
  const auto send_text = [&](const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
  };
  send_text("$?#3f");
  ASSERT_TRUE(read_until("thread:1;#")) << received;
  EXPECT_EQ(received.substr(0, 5), "+$T05") << received;
  received.clear();
  send_text("+$c#63");
  send_text("\x03");
  ASSERT_TRUE(read_until("thread:1;#")) << received;
  EXPECT_EQ(received.substr(0, 5), "+$T02") << received;
  received.clear();
  send_text("+$D#44");
  ASSERT_TRUE(read_until("$OK#9a")) << received;
  close(fd);
  fd = connect_to(board);
  received.clear();
  send_text("$?#3f");
  ASSERT_TRUE(read_until("thread:1;#")) << received;
  EXPECT_EQ(received.substr(0, 5), "+$T05") << received;
  send_text("+$k#6b");
  close(fd);
  EXPECT_EQ(board.wait(), 0);
  EXPECT_NE(board.messages().find("GDB detached; the board runs on"), std::string::npos) << board.messages();
}

// A board held for the debugger still ends on SIGINT as any run does: exit 130, outputs written.
TEST(GdbSession, ASignalEndsABoardWaitingForTheDebugger) {
  const std::string timeline = scratch_path("timeline");
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "held by an attached debugger" : "waiting for a debugger to attach");
    DebuggedBoard board({"--gdb-wait", "--quiet", "--timeline", timeline, FIRMWARE_BIN});
    int fd = -1;
    if (attached) {
      fd = connect_to(board);
      const std::string query = "$?#3f";
      ASSERT_EQ(send(fd, query.data(), query.size(), 0), ssize_t(query.size()));
      char reply[256];
      ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);  // the board is held now
    }
    board.send_signal(SIGINT);
    EXPECT_EQ(board.wait(), 128 + SIGINT);
    EXPECT_NE(board.messages().find("stopped by SIGINT at board time 0.000000 ms"), std::string::npos)
        << board.messages();
    EXPECT_NE(read_file(timeline).size(), 0u) << "the timeline was written";
    if (fd >= 0) close(fd);
  }
}

}  // namespace
}  // namespace vboard
