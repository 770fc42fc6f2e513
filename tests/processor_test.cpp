// The processor primitives, called by symbol on a board booted to "the end" (Main idles in SVC
// mode with IRQ and FIQ enabled): the CPSR interrupt bits, the CP15 control-register bits, every
// single CP15 operation, wait for interrupt, 16-bit port access, and the re-mapping of the first
// 256 MB that ChangeRomCacheStatus makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "routine_board.hpp"

namespace vboard {
namespace {

using namespace routines;

constexpr std::uint32_t kModeSvc = 0x13;
constexpr std::uint32_t kControlAsyncBus = 0xC0000000;  // CP15 c1 bits 31:30

std::uint8_t timer0_runs(Harness& board) { return board.read_bytes(board.symbol("IntCnt"), 1)[0]; }

// ---- CPSR interrupt bits ---------------------------------------------------------------------

TEST(ProcessorInterrupts, SetIfReturnsTheOldCpsrAndWrIfOrClrIfEndTheSection) {
  Harness board = booted_board();
  ASSERT_EQ(interrupt_bits(board), 0u) << "Main idles with IRQ and FIQ enabled";

  const std::uint32_t enabled = board.call("SET_IF");
  EXPECT_EQ(enabled & 0xC0, 0u) << "SET_IF returned " << hex(enabled);
  EXPECT_EQ(enabled & 0x1F, kModeSvc) << "SET_IF returned " << hex(enabled);
  EXPECT_EQ(interrupt_bits(board), 0xC0u) << "IRQ and FIQ disabled";
  const std::uint8_t runs = timer0_runs(board);
  board.run_for(2 * kTimer0Period);
  EXPECT_EQ(timer0_runs(board), runs) << "the timer-0 handler ran with IRQ disabled";

  const std::uint32_t disabled = board.call("SET_IF");
  EXPECT_EQ(disabled & 0xC0, 0xC0u) << "SET_IF with IRQ already disabled returned " << hex(disabled);
  board.call("WR_IF", {disabled});
  EXPECT_EQ(interrupt_bits(board), 0xC0u) << "WR_IF of the inner SET_IF's value enabled interrupts";

  board.call("CLR_IF");
  EXPECT_EQ(interrupt_bits(board), 0u) << "CLR_IF left interrupts disabled";
  board.run_for(kTimer0Period);
  EXPECT_NE(timer0_runs(board), runs) << "the pending timer-0 interrupt was not taken after CLR_IF";

  board.call("WR_IF", {enabled | kPsrIrqDisable});
  EXPECT_EQ(interrupt_bits(board), kPsrIrqDisable) << "WR_IF writes exactly the bits given";
  board.call("WR_IF", {enabled});
  EXPECT_EQ(interrupt_bits(board), 0u) << "WR_IF of the outer SET_IF's value";
}

TEST(ProcessorInterrupts, NestedCriticalSectionsRestoreTheStateOfTheirEntry) {
  Harness board = booted_board();
  const std::uint32_t saves = board.call("malloc", {8});
  ASSERT_NE(saves, 0u);
  const std::uint32_t outer = saves, inner = saves + 4;
  for (const std::uint32_t bits : {0x00u, 0x80u, 0x40u, 0xC0u}) {
    SCOPED_TRACE("I and F " + hex(bits) + " before the outer EnterCritical");
    board.call("WR_IF", {(board.board().cpu().cpsr() & ~0xC0u) | bits});
    ASSERT_EQ(interrupt_bits(board), bits);
    const std::uint32_t cpsr = board.board().cpu().cpsr();

    board.call("EnterCritical", {outer});
    EXPECT_EQ(board.read32(outer), cpsr) << "the outer save word";
    EXPECT_EQ(interrupt_bits(board), 0xC0u);
    board.call("EnterCritical", {inner});
    EXPECT_EQ(board.read32(inner), cpsr | 0xC0) << "the inner save word";
    board.call("ExitCritical", {inner});
    EXPECT_EQ(interrupt_bits(board), 0xC0u) << "the inner exit enabled interrupts inside the outer section";
    board.call("ExitCritical", {outer});
    EXPECT_EQ(interrupt_bits(board), bits) << "the outer exit";
  }
}

// ---- CP15 control register -------------------------------------------------------------------

struct ControlCase {
  const char* routine;
  std::uint32_t set, cleared;
};

// Each followed by its inverse, so that the board runs on as it started.
const ControlCase kControlRoutines[] = {
    {"MMU_DisableDCache", 0, 1u << 2},
    {"MMU_EnableDCache", 1u << 2, 0},
    {"MMU_DisableICache", 0, 1u << 12},
    {"MMU_EnableICache", 1u << 12, 0},
    {"MMU_DisableAlignFault", 0, 1u << 1},
    {"MMU_EnableAlignFault", 1u << 1, 0},
    {"MMU_DisableMMU", 0, 1u << 0},
    {"MMU_EnableMMU", 1u << 0, 0},
    {"MMU_SetFastBusMode", 0, kControlAsyncBus},
    {"MMU_SetAsyncBusMode", kControlAsyncBus, 0},
};

TEST(ProcessorControl, EachRoutineChangesOnlyItsBits) {
  Harness board = booted_board();
  Cpu& cpu = board.board().cpu();
  for (const ControlCase& row : kControlRoutines) {
    SCOPED_TRACE(row.routine);
    const std::uint32_t before = cpu.cp15(1);
    board.call(row.routine);
    EXPECT_EQ(cpu.cp15(1), (before | row.set) & ~row.cleared)
        << "CP15 c1 " << hex(before) << " -> " << hex(cpu.cp15(1));
  }

  // Bits 31:30 are one setting: each routine writes both, whichever one was set before.
  const std::uint32_t control = cpu.cp15(1) & ~kControlAsyncBus;
  for (const std::uint32_t one_bit : {1u << 31, 1u << 30}) {
    SCOPED_TRACE("only bit " + hex(one_bit) + " set");
    cpu.set_cp15(1, 0, 0, control | one_bit);
    board.call("MMU_SetFastBusMode");
    EXPECT_EQ(cpu.cp15(1), control) << "fast bus mode: CP15 c1 " << hex(cpu.cp15(1));
    cpu.set_cp15(1, 0, 0, control | one_bit);
    board.call("MMU_SetAsyncBusMode");
    EXPECT_EQ(cpu.cp15(1), control | kControlAsyncBus) << "asynchronous mode: CP15 c1 " << hex(cpu.cp15(1));
  }
  board.run_for(2 * kTimer0Period);
  EXPECT_EQ(board.error(), "");
}

// ---- Single CP15 operations ------------------------------------------------------------------

struct Cp15Case {
  const char* routine;
  std::vector<std::uint32_t> args;
  // The register that reads the argument back (crn 0: none can).
  unsigned crn, crm, opc2;
};

// With the values the system runs on where the board depends on them (table base, domains), so
// that it runs on afterwards; the process ID (which relocates the vectors) and the lockdowns back
// to 0 right after another value.
std::vector<Cp15Case> cp15_operations(Harness& board) {
  const std::uint32_t code = board.symbol("Main");
  const std::uint32_t data = board.symbol("mallocPt");
  return {
      {"MMU_SetTTBase", {0x33FF8000}, 2, 0, 0},
      {"MMU_SetDomain", {0x55555551}, 3, 0, 0},
      {"MMU_SetProcessId", {0x02000000}, 13, 0, 0},
      {"MMU_SetProcessId", {0}, 13, 0, 0},
      {"MMU_SetDCacheLockdownBase", {0x04000000}, 9, 0, 0},
      {"MMU_SetICacheLockdownBase", {0x08000000}, 9, 0, 1},
      {"MMU_SetDCacheLockdownBase", {0}, 9, 0, 0},
      {"MMU_SetICacheLockdownBase", {0}, 9, 0, 1},
      {"MMU_SetDTLBLockdown", {0}, 0, 0, 0},
      {"MMU_SetITLBLockdown", {0}, 0, 0, 0},
      {"MMU_InvalidateIDCache", {}, 0, 0, 0},
      {"MMU_InvalidateICache", {}, 0, 0, 0},
      {"MMU_InvalidateICacheMVA", {code}, 0, 0, 0},
      {"MMU_PrefetchICacheMVA", {code}, 0, 0, 0},
      {"MMU_InvalidateDCache", {}, 0, 0, 0},
      {"MMU_InvalidateDCacheMVA", {data}, 0, 0, 0},
      {"MMU_CleanDCacheMVA", {data}, 0, 0, 0},
      {"MMU_CleanInvalidateDCacheMVA", {data}, 0, 0, 0},
      {"MMU_CleanDCacheIndex", {(63u << 26) | (7u << 5)}, 0, 0, 0},
      {"MMU_CleanInvalidateDCacheIndex", {(63u << 26) | (7u << 5)}, 0, 0, 0},
      {"MMU_InvalidateTLB", {}, 0, 0, 0},
      {"MMU_InvalidateITLB", {}, 0, 0, 0},
      {"MMU_InvalidateITLBMVA", {code}, 0, 0, 0},
      {"MMU_InvalidateDTLB", {}, 0, 0, 0},
      {"MMU_InvalidateDTLBMVA", {data}, 0, 0, 0},
  };
}

// IRQ disabled at the core while the rows run: no vector is fetched with a process ID set.
TEST(ProcessorCp15, EveryOperationExecutesAndPassesItsArgument) {
  Harness board = booted_board();
  Cpu& cpu = board.board().cpu();
  board.call("SET_IF");
  for (const Cp15Case& row : cp15_operations(board)) {
    SCOPED_TRACE(row.routine + (row.args.empty() ? std::string("()") : "(" + hex(row.args[0]) + ")"));
    board.call(row.routine, row.args);
    if (row.crn != 0)
      EXPECT_EQ(cpu.cp15(row.crn, row.crm, row.opc2), row.args[0])
          << "CP15 c" << row.crn << ", c" << row.crm << ", " << row.opc2;
    EXPECT_EQ(board.error(), "");
  }
  // Translation goes on from the emptied TLBs: the image still runs and blinks.
  board.call("CLR_IF");
  const std::uint8_t runs = timer0_runs(board);
  board.run_for(3 * kTimer0Period);
  EXPECT_EQ(static_cast<std::uint8_t>(timer0_runs(board) - runs), 3) << "timer-0 handler runs in three periods";
  EXPECT_EQ(board.error(), "");
}

// The core waits until an interrupt is requested, whether or not the CPSR lets it be taken.
TEST(ProcessorCp15, WaitForInterruptReturnsAtTheNextInterrupt) {
  Harness board = booted_board();
  board.call("MMU_WaitForInterrupt", {}, 2 * kTimer0Period);  // to just after a timer-0 run

  std::uint8_t runs = timer0_runs(board);
  Picos start = board.now();
  board.call("MMU_WaitForInterrupt", {}, 2 * kTimer0Period);
  Picos waited = board.now() - start;
  EXPECT_EQ(static_cast<std::uint8_t>(timer0_runs(board) - runs), 1) << "the handler ran once in the wait";
  EXPECT_GT(waited, kTimer0Period - 10 * kPicosPerMicro) << "waited " << format_time(waited);
  EXPECT_LT(waited, kTimer0Period + 10 * kPicosPerMicro) << "waited " << format_time(waited);

  board.call("SET_IF");
  runs = timer0_runs(board);
  start = board.now();
  board.call("MMU_WaitForInterrupt", {}, 2 * kTimer0Period);
  waited = board.now() - start;
  EXPECT_EQ(timer0_runs(board), runs) << "the handler ran with IRQ disabled";
  EXPECT_GT(waited, kTimer0Period - 10 * kPicosPerMicro) << "waited " << format_time(waited);
  EXPECT_LT(waited, kTimer0Period + 10 * kPicosPerMicro) << "waited " << format_time(waited);
  EXPECT_NE(board.read_register(INTPND) & (1u << 10), 0u) << "the timer-0 request that ended the wait is pending";
}

// ---- 16-bit port access ----------------------------------------------------------------------

TEST(ProcessorPorts, HalfWordAccessesTouchExactlyTwoBytes) {
  Harness board = booted_board();
  const std::uint32_t port = board.call("malloc", {12});
  ASSERT_NE(port, 0u);
  board.write32(port, 0xAAAAAAAA);
  board.write32(port + 4, 0xBBBBBBBB);
  board.write32(port + 8, 0xCCCCCCCC);

  struct Store {
    std::uint32_t value, offset;
    std::uint32_t words[3];
  };
  const Store stores[] = {
      {0xFFFF8001, 4, {0xAAAAAAAA, 0xBBBB8001, 0xCCCCCCCC}},  // the value's low 16 bits only
      {0x1234, 6, {0xAAAAAAAA, 0x12348001, 0xCCCCCCCC}},
  };
  for (const Store& s : stores) {
    SCOPED_TRACE("outportw(" + hex(s.value) + ", block + " + std::to_string(s.offset) + ")");
    board.call("outportw", {s.value, port + s.offset});
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(board.read32(port + 4 * i), s.words[i]) << "word " << i;
  }

  struct Load {
    std::uint32_t offset, value;
  };
  const Load loads[] = {{4, 0x00008001}, {6, 0x00001234}, {10, 0x0000CCCC}};
  for (const Load& l : loads)
    EXPECT_EQ(board.call("inportw", {port + l.offset}), l.value) << "inportw(block + " << l.offset << ")";
}

// ---- ChangeRomCacheStatus --------------------------------------------------------------------

struct BootCase {
  const char* name;
  BootMode boot;
};
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class ProcessorRomCache : public ::testing::TestWithParam<BootCase> {};

// The first 256 MB become an identity mapping with the attribute given; the exception vectors at
// 0 are then the boot memory's, which holds the same vector area, so interrupts go on.
TEST_P(ProcessorRomCache, MapsTheFirst256MbOntoThemselves) {
  Harness board = booted_board(firmware_config(GetParam().boot));
  Cpu& cpu = board.board().cpu();
  constexpr std::uint32_t kTable = 0x33FF8000;
  std::vector<std::uint32_t> table(4096);
  for (std::uint32_t i = 0; i < table.size(); ++i) table[i] = board.read32(kTable + 4 * i);
  const std::uint32_t control = cpu.cp15(1);

  board.call("ChangeRomCacheStatus", {0xC12});
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const std::uint32_t expected = i < 0x100 ? (i << 20) | 0xC12 : table[i];
    const std::uint32_t word = board.read32(kTable + 4 * i);
    if (word != expected) {
      ADD_FAILURE() << "table word " << hex(i) << " is " << hex(word) << ", not " << hex(expected);
      break;
    }
  }
  EXPECT_EQ(cpu.cp15(1), control) << "MMU, caches, alignment checking and bus mode as before";
  EXPECT_EQ(cpu.cp15(2), kTable);
  EXPECT_EQ(cpu.cp15(3), 0x55555551u);
  std::uint32_t physical = 1;
  EXPECT_TRUE(cpu.virtual_to_physical(0, physical));
  EXPECT_EQ(physical, 0u) << "virtual 0 is boot memory";

  EXPECT_TRUE(board.read_bytes(0, 0x24) == board.read_bytes(0x30000000, 0x24))
      << "boot memory holds the image's vector area";
  const std::uint8_t runs = timer0_runs(board);
  board.run_for(3 * kTimer0Period);
  EXPECT_EQ(static_cast<std::uint8_t>(timer0_runs(board) - runs), 3) << "timer-0 interrupts through the boot memory";
  EXPECT_EQ(board.error(), "");
}

INSTANTIATE_TEST_SUITE_P(NorAndNandBoot, ProcessorRomCache,
                         ::testing::Values(BootCase{"Nor", BootMode::Nor}, BootCase{"Nand", BootMode::Nand}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
