// Snapshots of the whole board: a board restored from one goes on exactly as the run that never
// stopped, in every observation (console, timeline, register accesses, pin waveforms, panel
// picture, instruction count, board time), from the three boot cases, an idle run, a Linux boot
// after its decompressor, a pending interrupt and the middle of a NAND page load.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/image.hpp"
#include "chip_registers.hpp"
#include "harness/harness.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kNfstat = 0x4E000020;  // bit 0: the flash's R/nB line

// What a run shows from the moment it is watched: every register access and pin edge after the
// first `skip` of each (the ones a restored board made before its snapshot), and at the end the
// board's own records. A run that only counts them (`keep` false) holds none.
struct Watched {
  std::vector<IoAccess> accesses;
  std::vector<std::tuple<Picos, int, bool>> edges;
  std::size_t skip_accesses = 0, skip_edges = 0, seen_accesses = 0, seen_edges = 0;
  bool keep = true;

  void watch(Board& board) {
    board.on_io_access = [this](const IoAccess& a) {
      if (seen_accesses++ >= skip_accesses && keep) accesses.push_back(a);
    };
    board.stream_waves([this](Picos t, Wire wire, bool level) {
      if (seen_edges++ >= skip_edges && keep) edges.emplace_back(t, static_cast<int>(wire), level);
    });
  }
};

struct Outcome {
  std::string console;
  std::vector<TimelineEvent> timeline;
  Picture picture{0, 0};
  std::uint64_t instructions = 0;
  Picos now = 0;
};

Outcome outcome_of(Board& board) {
  board.flush_waves();
  return {board.console(), board.timeline(), board.panel_picture(), board.cpu().instructions(), board.now()};
}

struct SnapshotCase {
  const char* name;
  std::function<BoardConfig()> config;
  // Runs the board to the moment of the snapshot (false: that moment never came).
  std::function<bool(Board&)> to_snapshot;
  Picos run_after;  // how long both runs go on after it
};

void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

bool run_to(Board& board, Picos t) { return board.run_until(t) == BoardStop::TimeLimit; }

// Small steps until `holds`, at most `limit` of board time.
bool step_until(Board& board, Picos limit, const std::function<bool()>& holds) {
  while (board.now() < limit) {
    if (holds()) return true;
    if (board.run_until(board.now() + 2 * kPicosPerMicro) != BoardStop::TimeLimit) return false;
  }
  return false;
}

// To the board's next events until one leaves an interrupt pending that the core has not taken
// yet: the run stops when the event has fired, before the next instruction.
bool to_pending_interrupt(Board& board) {
  for (int events = 0; events < 100; ++events) {
    if (!run_to(board, board.scheduler().next_event_time())) return false;
    if (board.peek_register(chip::INTPND).value_or(0) != 0 && (board.cpu().cpsr() & 0x1Fu) != kModeIrq) return true;
  }
  return false;
}

BoardConfig linux_config() {
  ImageFile kernel;
  std::string error;
  EXPECT_TRUE(read_image_file(LINUX_ZIMAGE, kernel, error)) << error;
  BoardConfig config;
  config.kernel = KernelBoot{};
  config.kernel->kernel = std::move(kernel.bytes);
  config.unmodelled_warn = true;
  return config;
}

class RestoredBoard : public testing::TestWithParam<SnapshotCase> {};

TEST_P(RestoredBoard, GoesOnAsTheRunThatNeverStopped) {
  const SnapshotCase& c = GetParam();
  // The run that saves: to the snapshot, counting what it saw so that the others can skip it. It
  // is gone before the other two start, so that two boards at most are in memory.
  Watched before;
  before.keep = false;
  BoardState state;
  Picos at = 0;
  {
    Board saved(c.config());
    before.watch(saved);
    ASSERT_TRUE(c.to_snapshot(saved)) << "the snapshot's moment never came: " << saved.diagnostics().error();
    state = saved.save_state();
    at = saved.now();
  }
  const Picos end = at + c.run_after;

  Board restored(c.config());
  Watched after;
  after.watch(restored);
  restored.load_state(state);
  after.edges.clear();  // drawn by the new board's power-on, before the load

  Board straight(c.config());
  Watched whole;
  whole.skip_accesses = before.seen_accesses;
  whole.skip_edges = before.seen_edges;
  whole.watch(straight);

  // Both go on to the end side by side, a slice of board time at a time; the register accesses of
  // a slice are compared and dropped, so that a polling run needs no memory for them.
  std::size_t compared = 0;
  for (Picos t = at; t < end;) {
    t = std::min(end, t + 1 * kPicosPerMilli);
    ASSERT_TRUE(run_to(restored, t)) << restored.diagnostics().error();
    ASSERT_TRUE(run_to(straight, t)) << straight.diagnostics().error();
    const std::size_t both = std::min(after.accesses.size(), whole.accesses.size());
    for (std::size_t i = 0; i < both; ++i) {
      const IoAccess &a = after.accesses[i], &b = whole.accesses[i];
      ASSERT_TRUE(a.time == b.time && a.pc == b.pc && a.address == b.address && a.size == b.size &&
                  a.value == b.value && a.is_write == b.is_write)
          << "register access " << compared + i << " after the snapshot: " << register_trace_name_at(a.address)
          << " at " << format_time(a.time) << " by " << chip::hex(a.pc) << " vs " << register_trace_name_at(b.address)
          << " at " << format_time(b.time) << " by " << chip::hex(b.pc);
    }
    after.accesses.erase(after.accesses.begin(), after.accesses.begin() + static_cast<std::ptrdiff_t>(both));
    whole.accesses.erase(whole.accesses.begin(), whole.accesses.begin() + static_cast<std::ptrdiff_t>(both));
    compared += both;
  }
  ASSERT_EQ(after.accesses.size(), whole.accesses.size())
      << "register accesses after the snapshot, beyond the " << compared << " alike";
  const Outcome resumed = outcome_of(restored);
  const Outcome expected = outcome_of(straight);

  EXPECT_EQ(resumed.now, expected.now) << "board time";
  EXPECT_EQ(resumed.instructions, expected.instructions) << "instruction count, snapshot at " << format_time(at);
  EXPECT_TRUE(resumed.console == expected.console) << "console after the snapshot at " << format_time(at) << ":\n"
                                                   << resumed.console.substr(resumed.console.size() / 2) << "\nvs\n"
                                                   << expected.console.substr(expected.console.size() / 2);
  ASSERT_EQ(resumed.timeline.size(), expected.timeline.size()) << "timeline events";
  for (std::size_t i = 0; i < expected.timeline.size(); ++i)
    EXPECT_TRUE(resumed.timeline[i].time == expected.timeline[i].time &&
                resumed.timeline[i].what == expected.timeline[i].what)
        << "timeline event " << i << ": " << format_time(resumed.timeline[i].time) << " " << resumed.timeline[i].what
        << " vs " << format_time(expected.timeline[i].time) << " " << expected.timeline[i].what;
  EXPECT_TRUE(after.edges == whole.edges)
      << "pin edges after the snapshot: " << after.edges.size() << " vs " << whole.edges.size();
  EXPECT_TRUE(resumed.picture.width == expected.picture.width && resumed.picture.rgb == expected.picture.rgb)
      << "the panel's picture";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RestoredBoard,
    testing::Values(SnapshotCase{"NorBootHalfway", [] { return firmware_config(BootMode::Nor); },
                                 [](Board& b) { return run_to(b, 60 * kPicosPerMilli); }, 200 * kPicosPerMilli},
                    SnapshotCase{"SdramBootHalfway", [] { return firmware_config(BootMode::Sdram); },
                                 [](Board& b) { return run_to(b, 50 * kPicosPerMilli); }, 200 * kPicosPerMilli},
                    SnapshotCase{"NandBootHalfway", [] { return firmware_config(BootMode::Nand); },
                                 [](Board& b) { return run_to(b, 70 * kPicosPerMilli); }, 200 * kPicosPerMilli},
                    SnapshotCase{"IdleRun", [] { return firmware_config(BootMode::Nor); },
                                 [](Board& b) { return run_to(b, 1500 * kPicosPerMilli); }, 700 * kPicosPerMilli},
                    SnapshotCase{"LinuxAfterTheDecompressor", linux_config,
                                 [](Board& b) {
                                   b.stop_on_console("Booting Linux on physical CPU");
                                   return b.run_until(4 * kPicosPerSecond) == BoardStop::ConsoleText;
                                 },
                                 150 * kPicosPerMilli},
                    SnapshotCase{"PendingInterrupt", [] { return firmware_config(BootMode::Nor); },
                                 [](Board& b) { return run_to(b, 400 * kPicosPerMilli) && to_pending_interrupt(b); },
                                 100 * kPicosPerMilli},
                    SnapshotCase{"MiddleOfANandPageLoad", [] { return firmware_config(BootMode::Nand); },
                                 [](Board& b) {
                                   return step_until(b, 100 * kPicosPerMilli,
                                                     [&b] { return (b.peek_register(kNfstat).value_or(1) & 1u) == 0; });
                                 },
                                 100 * kPicosPerMilli}),
    [](const auto& info) { return std::string(info.param.name); });

// A state saved again from the board it was loaded into is the same state, section by section:
// nothing a part saves is lost or changed on its way back.
TEST(BoardState, SavedAgainAfterALoadIsTheSame) {
  Board saved(firmware_config(BootMode::Nand));
  saved.run_until(200 * kPicosPerMilli);
  const BoardState state = saved.save_state();
  Board restored(firmware_config(BootMode::Nand));
  restored.load_state(state);
  const BoardState again = restored.save_state();
  ASSERT_EQ(again.sections.size(), state.sections.size());
  for (std::size_t i = 0; i < state.sections.size(); ++i) {
    EXPECT_EQ(again.sections[i].name, state.sections[i].name);
    EXPECT_TRUE(again.sections[i].data == state.sections[i].data) << "section " << state.sections[i].name;
  }
}

// The harness's in-memory snapshot, restored into the board that took it after it ran on: the
// board runs the same way a second time (what it translated meanwhile is discarded).
TEST(HarnessState, RestoredIntoTheSameBoardRunsTheSameWayAgain) {
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  board.run_for(60 * kPicosPerMilli);
  const Picos saved_at = board.now();
  const BoardState early = board.save_state();
  board.run_for(200 * kPicosPerMilli);
  const Outcome first = outcome_of(board.board());
  board.restore_state(early);
  EXPECT_EQ(board.now(), saved_at) << "restored to its board time";
  board.run_for(200 * kPicosPerMilli);
  const Outcome second = outcome_of(board.board());
  EXPECT_EQ(second.now, first.now);
  EXPECT_EQ(second.instructions, first.instructions);
  EXPECT_EQ(second.console, first.console);
  EXPECT_EQ(second.timeline.size(), first.timeline.size());
  EXPECT_TRUE(second.picture.rgb == first.picture.rgb) << "the panel's picture";
}

}  // namespace
}  // namespace vboard
