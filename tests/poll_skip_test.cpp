// The firmware, and Linux's boot to /init, with polling loops skipped and with every pass run: the
// same console, pin timeline, register accesses (every one, with its time and PC), panel picture,
// instruction count and board time, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "board/board.hpp"
#include "board/image.hpp"
#include "harness/harness.hpp"

namespace vboard {
namespace {

struct Scenario {
  const char* name;
  BootMode boot;
  // Boots skipping either way (the boot scenarios compare that) and compares what follows.
  bool compare_after_boot;
  std::function<void(Harness&)> drive;
};

void boot_and_idle(Harness& board) {
  ASSERT_TRUE(board.run_until_console("the end", kPicosPerSecond));
  board.run_for(300 * kPicosPerMilli);  // timer 0 blinking the LEDs
}

void boot(Harness& board) { ASSERT_TRUE(board.run_until_console("the end", kPicosPerSecond)); }

// Hand-written polling loops, placed in SDRAM the firmware does not use and called with the
// polled register in r0 and the compare's operand in r1.
constexpr std::uint32_t kLoopCode = 0x33F00000;
constexpr std::uint32_t kMaskedBitLoop[] = {
    0xe10f3000,  // mrs r3,cpsr
    0xe38320c0,  // orr r2,r3,#0xc0        IRQ and FIQ masked: the pending bit stays
    0xe121f002,  // msr cpsr_c,r2
    0xe5902000,  // 1: ldr r2,[r0]
    0xe1120001,  // tst r2,r1
    0x0afffffc,  // beq 1b
    0xe121f003,  // msr cpsr_c,r3
    0xe12fff1e,  // bx lr
};
constexpr std::uint32_t kAboveBoundLoop[] = {
    0xe5902000,  // 1: ldr r2,[r0]
    0xe1520001,  // cmp r2,r1
    0x8afffffc,  // bhi 1b
    0xe12fff1e,  // bx lr
};
constexpr std::uint32_t kUntilClearLoop[] = {
    0xe5902000,  // 1: ldr r2,[r0]
    0xe1120001,  // tst r2,r1
    0x1afffffc,  // bne 1b
    0xe12fff1e,  // bx lr
};

template <std::size_t N>
void call_loop(Harness& board, const std::uint32_t (&code)[N], std::uint32_t polled, std::uint32_t operand) {
  for (std::size_t i = 0; i < N; ++i) board.write32(kLoopCode + 4 * static_cast<std::uint32_t>(i), code[i]);
  board.call(kLoopCode, {polled, operand}, kPicosPerSecond);
}

constexpr std::uint32_t kSrcpnd = 0x4A000000, kIntpnd = 0x4A000010, kTimer0Bit = 1u << 10;
constexpr std::uint32_t kLcdcon1 = 0x4D000000, kLineCounter = 0x3FFu << 18;
constexpr std::uint32_t kWtcnt = 0x53000008;

const Scenario kScenarios[] = {
    {"NorBootAndIdle", BootMode::Nor, false, boot_and_idle},
    {"SdramBootAndIdle", BootMode::Sdram, false, boot_and_idle},
    {"NandBootAndIdle", BootMode::Nand, false, boot_and_idle},
    {"NumberTypedAtTheConsole", BootMode::Nor, true,
     [](Harness& board) {
       board.type("1234\r");  // Uart_GetIntNum polls UTRSTAT for each byte
       EXPECT_EQ(board.call("Uart_GetIntNum", {}, kPicosPerSecond), 1234u);
     }},
    {"DelayOfSevenMilliseconds", BootMode::Nor, true,
     [](Harness& board) { board.call("Delay", {7}, kPicosPerSecond); }},  // polls TCNTO3
    {"SourcePendingWithTheInterruptMasked", BootMode::Nor, true,
     [](Harness& board) { call_loop(board, kMaskedBitLoop, kSrcpnd, kTimer0Bit); }},
    {"InterruptPendingWithTheInterruptMasked", BootMode::Nor, true,
     [](Harness& board) { call_loop(board, kMaskedBitLoop, kIntpnd, kTimer0Bit); }},
    {"LcdLineCounterBelowABound", BootMode::Nor, true,
     [](Harness& board) {
       for (int pass = 0; pass < 5; ++pass) call_loop(board, kAboveBoundLoop, kLcdcon1, 100u << 18);
     }},
    {"LcdLineCounterAtZero", BootMode::Nor, true,
     [](Harness& board) {
       for (int pass = 0; pass < 5; ++pass) call_loop(board, kUntilClearLoop, kLcdcon1, kLineCounter);
     }},
    {"ScreenCleared", BootMode::Nor, true,
     [](Harness& board) {
       for (std::uint32_t colour : {0x1234u, 0xF800u, 0x07E0u}) board.call("Lcd_ClearScr", {colour});
     }},
    {"ScreenClearedWhileTheTimerInterrupts", BootMode::Nor, true,
     [](Harness& board) {
       for (std::uint32_t colour = 0; colour < 40; ++colour) {
         board.call("Lcd_ClearScr", {colour * 0x0841u});
         board.run_for(kPicosPerMilli);  // timer 0 blinking the LEDs
       }
     }},
    {"WatchdogCountBelowABound", BootMode::Nor, true,
     [](Harness& board) {
       board.call("Timer_Start", {0});  // 62.5 kHz ticks from 0xFFFF
       call_loop(board, kAboveBoundLoop, kWtcnt, 0xF000);
       board.call("Timer_Stop");
     }},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct Record {
  std::string console, timeline, state;
  std::uint64_t access_hash = 14695981039346656037ull, accesses = 0;
  Picture picture;
  std::uint64_t skipped = 0;
};

// Every register access of the run, hashed into `r`.
void observe(Board& board, Record& r) {
  board.on_io_access = [&r](const IoAccess& a) {
    const std::uint64_t fields[] = {a.time, a.pc, a.address, a.size, a.value, a.is_write};
    for (std::uint64_t f : fields) r.access_hash = (r.access_hash ^ f) * 1099511628211ull;  // FNV-1a per field
    ++r.accesses;
  };
}

// What the run leaves: console, timeline, picture, count, time, PC, error.
void finish(Board& board, Record& r, const std::string& stop) {
  r.console = board.console();
  for (const TimelineEvent& e : board.timeline()) r.timeline += std::to_string(e.time) + " " + e.what + "\n";
  r.picture = board.panel_picture();
  r.state = stop + "count " + std::to_string(board.cpu().instructions()) + " time " + std::to_string(board.now()) +
            " pc " + std::to_string(board.cpu().pc()) + " error \"" + board.diagnostics().error() + "\"";
  r.skipped = board.cpu().skipped_instructions();
}

void expect_as_every_pass(const Record& every_pass, const Record& skipped, const Record& unobserved) {
  EXPECT_EQ(every_pass.skipped, 0u);
  for (const Record* r : {&skipped, &unobserved}) {
    EXPECT_EQ(r->console, every_pass.console);
    EXPECT_EQ(r->timeline, every_pass.timeline);
    EXPECT_EQ(r->state, every_pass.state);
    EXPECT_TRUE(r->picture == every_pass.picture) << "the panel pictures differ";
  }
  EXPECT_EQ(skipped.accesses, every_pass.accesses);
  EXPECT_EQ(skipped.access_hash, every_pass.access_hash);
}

Record run(const Scenario& s, bool skipping, bool observed) {
  BoardConfig config = firmware_config(s.boot);
  config.skip_polls = skipping || s.compare_after_boot;
  Harness board = firmware_board(std::move(config));
  if (s.compare_after_boot) {
    boot(board);
    board.board().cpu().set_poll_skipping(skipping);
  }
  const std::uint64_t skipped_before = board.board().cpu().skipped_instructions();
  Record r;
  if (observed) observe(board.board(), r);
  s.drive(board);
  finish(board.board(), r, "");
  r.skipped -= skipped_before;
  return r;
}

class PollSkippingFirmware : public ::testing::TestWithParam<Scenario> {};

TEST_P(PollSkippingFirmware, RunsAsEveryPassRun) {
  const Record every_pass = run(GetParam(), false, true);
  const Record skipped = run(GetParam(), true, true);
  expect_as_every_pass(every_pass, skipped, run(GetParam(), true, false));
  EXPECT_GT(skipped.skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PollSkippingFirmware, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel's console output waits on UFSTAT in a loop of two blocks, its early console on
// UTRSTAT and UFSTAT, the NAND driver on NFSTAT; most of the boot's board time is such waits.
Record run_linux(bool skipping, bool observed) {
  ImageFile kernel, flash;
  std::string error;
  Record r;
  if (!read_image_file(LINUX_ZIMAGE, kernel, error) || !read_image_file(FIRMWARE_NAND, flash, error)) {
    r.state = error;
    return r;
  }
  BoardConfig config;
  config.kernel = KernelBoot{};
  config.kernel->kernel = std::move(kernel.bytes);
  config.unmodelled_warn = true;
  config.nand_image = flash.bytes;
  config.skip_polls = skipping;
  Board board(std::move(config));
  if (observed) observe(board, r);
  board.stop_on_console("init: hello");
  const BoardStop stop = board.run_until(4 * kPicosPerSecond);
  finish(board, r, "stop " + std::to_string(static_cast<int>(stop)) + " ");
  return r;
}

TEST(PollSkippingLinux, BootsToInitAsEveryPassRun) {
  const Record every_pass = run_linux(false, true);
  ASSERT_NE(every_pass.console.find("init: hello"), std::string::npos) << every_pass.state;
  const Record skipped = run_linux(true, true);
  expect_as_every_pass(every_pass, skipped, run_linux(true, false));
  EXPECT_GT(skipped.skipped, 50'000'000u) << "most of the boot's instructions are console waits";
}

}  // namespace
}  // namespace vboard
