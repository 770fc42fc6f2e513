// Register accesses located at their exact instruction and board time, and completed on the host
// where an interrupt is taken right after them.
#include "cpu/cpu_test_rig.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vboard {
namespace {

using namespace cpu_test_rig;

// ---------------------------------------------------------------------------------------------
// Register windows and board errors

TEST_F(CpuTest, RegisterAccessesReachTheDeviceAndAreTracedWithTheirExactPc) {
  std::vector<IoAccess> trace;
  cpu.on_io_access = [&](const IoAccess& a) { trace.push_back(a); };
  load(kIoProgram);
  cpu.run(kPicosPerMilli);
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(device.writes[0], (std::pair<std::uint32_t, std::uint32_t>{4, 0x11}));
  EXPECT_EQ(r(2), 0xA8u);
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0].pc, kCode + 8);
  EXPECT_EQ(trace[0].address, kDevice + 4);
  EXPECT_TRUE(trace[0].is_write);
  EXPECT_EQ(trace[1].pc, kCode + 12);
  EXPECT_EQ(trace[1].value, 0xA8u);
  EXPECT_EQ(trace[1].time, cycles_to_picos(4, kCoreHz));
}

// Inside register callbacks the engine's PC is the block's start: each access is found among the
// block's loads and stores, by the block's count of accesses and its address, size and direction.
// The programs run straight from kCode (r5 = the device, r6 = RAM), so instruction i makes its
// accesses at board time i + 1 cycles.
struct TracedCase {
  const char* name;
  std::vector<std::uint32_t> program;
  struct Access {
    unsigned instruction;
    std::uint32_t offset;  // from the device's base
    bool is_write;
  };
  std::vector<Access> accesses;
};

const TracedCase kTracedCases[] = {
    {"OneAddressAgainAndAgain",
     {0xe5951000, 0xe5951000, 0xe5951000},  // ldr r1,[r5] three times
     {{0, 0, false}, {1, 0, false}, {2, 0, false}}},
    {"ConditionalLoadsDecidedByFlagsThatChangeInTheBlock",
     {0xe3500000,   // cmp r0,#0          (r0 = 0: Z set)
      0x15951000,   // ldrne r1,[r5]      not executed
      0x05952000,   // ldreq r2,[r5]
      0xe2903001,   // adds r3,r0,#1      Z clear
      0x05951004,   // ldreq r1,[r5,#4]   not executed
      0x15952004},  // ldrne r2,[r5,#4]
     {{2, 0, false}, {5, 4, false}}},
    {"RamAccessesBeforeThroughTheSameRegister",
     {0xe5860000,   // str r0,[r6]        RAM
      0xe5961000,   // ldr r1,[r6]        RAM
      0xe1a06005,   // mov r6,r5
      0xe5962000},  // ldr r2,[r6]        the device, with the register of the RAM accesses
     {{3, 0, false}}},
    {"MultipleTransfers",
     {0xe8850003,   // stmia r5,{r0,r1}
      0xe895001c},  // ldmia r5,{r2,r3,r4}
     {{0, 0, true}, {0, 4, true}, {1, 0, false}, {1, 4, false}, {1, 8, false}}},
    {"Swap", {0xe1051090}, {{0, 0, false}, {0, 0, true}}},  // swp r1,r0,[r5]
    {"WriteBackThenTheNewBase",
     {0xe59f1000,   // ldr r1,[pc]        RAM (a literal)
      0xe5b52004,   // ldr r2,[r5,#4]!
      0xe5953000},  // ldr r3,[r5]
     {{1, 4, false}, {2, 4, false}}},
};

void PrintTo(const TracedCase& c, std::ostream* out) { *out << c.name; }

class TracedAccess : public ::testing::TestWithParam<TracedCase>, public Rig {};

TEST_P(TracedAccess, NamesTheInstructionAndItsBoardTime) {
  const TracedCase& c = GetParam();
  std::vector<IoAccess> trace;
  cpu.on_io_access = [&](const IoAccess& a) { trace.push_back(a); };
  std::vector<std::uint32_t> program = c.program;
  program.push_back(kIdle);
  load(program);
  cpu.set_reg(UC_ARM_REG_R0, 0);
  cpu.set_reg(UC_ARM_REG_R5, kDevice);
  cpu.set_reg(UC_ARM_REG_R6, kData);
  cpu.run(10 * kPicosPerMicro);
  ASSERT_FALSE(diag.stopped()) << diag.error();
  ASSERT_EQ(trace.size(), c.accesses.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = c.accesses[i];
    EXPECT_EQ(trace[i].pc, kCode + 4 * e.instruction);
    EXPECT_EQ(trace[i].time, cycles_to_picos(e.instruction + 1, kCoreHz));
    EXPECT_EQ(trace[i].address, kDevice + e.offset);
    EXPECT_EQ(trace[i].is_write, e.is_write);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, TracedAccess, ::testing::ValuesIn(kTracedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Thumb blocks count half-words: the ARMv4T BL is two instructions.
TEST_F(CpuTest, ThumbAccessesAreTracedAtTheirInstructionAndBoardTime) {
  const std::uint16_t thumb[] = {
      0x6869,          // 1000: ldr r1,[r5,#4]
      0xf000, 0xf801,  // 1002: bl 0x1008
      0xe7fe,          // 1006: b .
      0x682a,          // 1008: ldr r2,[r5]
      0x6029,          // 100A: str r1,[r5]
      0xb406,          // 100C: push {r1,r2}     RAM
      0x686b,          // 100E: ldr r3,[r5,#4]
      0xe7fe,          // 1010: b .
  };
  std::memcpy(&boot[kCode], thumb, sizeof thumb);
  cpu.invalidate_code(kCode, kCode + sizeof thumb);
  cpu.reset(kCode);
  cpu.set_reg(UC_ARM_REG_CPSR, kCpsrReset | kCpsrThumb);
  cpu.set_reg(UC_ARM_REG_R5, kDevice);
  cpu.set_reg(UC_ARM_REG_SP, kData + 0x100);
  std::vector<IoAccess> trace;
  cpu.on_io_access = [&](const IoAccess& a) { trace.push_back(a); };
  ASSERT_EQ(cpu.run(kPicosPerMilli, kCode + 0x10), StopReason::ReachedAddress) << diag.error();
  const std::pair<std::uint32_t, std::uint64_t> expected[] = {{0x1000, 1}, {0x1008, 4}, {0x100A, 5}, {0x100E, 7}};
  ASSERT_EQ(trace.size(), std::size(expected));
  for (std::size_t i = 0; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i].pc, expected[i].first) << i;
    EXPECT_EQ(trace[i].time, cycles_to_picos(expected[i].second, kCoreHz)) << i;
  }
  EXPECT_EQ(cpu.instructions(), 7u);
}

// The interrupt is taken after the raising instruction has completed (loaded register, base
// write-back, all its accesses), before the next one in the same block.
struct RaisingCase {
  const char* name;
  std::uint32_t instruction;
  bool raised_by_read;
  std::vector<std::pair<int, std::uint32_t>> registers;  // after the instruction
  std::size_t writes;
};

const RaisingCase kRaisingCases[] = {
    {"LoadPostIndexed", 0xe4951004, true, {{1, 0xA0}, {5, kDevice + 4}}, 0},            // ldr r1,[r5],#4
    {"LoadSignedByte", 0xe1d510d0, true, {{1, 0xFFFFFFA0}, {5, kDevice}}, 0},           // ldrsb r1,[r5]
    {"StorePreIndexedWriteBack", 0xe5a50004, false, {{5, kDevice + 4}}, 1},             // str r0,[r5,#4]!
    {"StoreMultipleRaisingAtItsFirstWrite", 0xe8a50003, false, {{5, kDevice + 8}}, 2},  // stmia r5!,{r0,r1}
    {"LoadMultiple", 0xe8b50006, true, {{1, 0xA0}, {2, 0xA4}, {5, kDevice + 8}}, 0},    // ldmia r5!,{r1,r2}
    {"Swap", 0xe1051090, false, {{1, 0xA0}, {5, kDevice}}, 1},                          // swp r1,r0,[r5]
};

void PrintTo(const RaisingCase& c, std::ostream* out) { *out << c.name; }

class RaisingAccess : public ::testing::TestWithParam<RaisingCase>, public Rig {};

TEST_P(RaisingAccess, CompletesItsInstructionBeforeTheInterrupt) {
  const RaisingCase& c = GetParam();
  (c.raised_by_read ? device.on_read : device.on_write) = [&] { cpu.set_interrupt_lines(true, false); };
  load({0xe3a07000, c.instruction, 0xe3a07001, kIdle});  // mov r7,#0; (the access); mov r7,#1; b .
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  cpu.set_reg(UC_ARM_REG_R0, 0x11);
  cpu.set_reg(UC_ARM_REG_R1, 0x22);
  cpu.set_reg(UC_ARM_REG_R5, kDevice);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 8 + 4) << "LR = the instruction after the access + 4";
  EXPECT_EQ(cpu.instructions(), 2u);
  EXPECT_EQ(device.writes.size(), c.writes);
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);  // the interrupted mode's registers
  EXPECT_EQ(r(7), 0u) << "the instruction after the access ran";
  for (const auto& [n, value] : c.registers) EXPECT_EQ(r(n), value) << "r" << n;
}

INSTANTIATE_TEST_SUITE_P(Instructions, RaisingAccess, ::testing::ValuesIn(kRaisingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A board error in a register access stops at its instruction: the register-window write and the
// store to RAM after it in the same block never happen, and the PC, the registers and the count
// are the faulting instruction's.
TEST_F(CpuTest, ABoardErrorStopsAtTheFaultingInstruction) {
  struct Case {
    const char* what;
    std::uint32_t faulting;  // at kCode, through r4
    std::uint32_t r4;
    std::size_t device_writes;  // the faulting one's own
  } cases[] = {
      {"a load from unassigned space", 0xe5941000, 0x50000000, 0},     // ldr r1,[r4]
      {"a write the register block refuses", 0xe5841000, kDevice, 1},  // str r1,[r4]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // <faulting>; str r2,[r5] (the register block); str r2,[r6] (RAM); mov r3,#1; b .
    load({c.faulting, 0xe5852000, 0xe5862000, 0xe3a03001, kIdle});
    device.writes.clear();
    device.on_write = [this] {
      if (device.writes.size() == 1) diag.board_error("FAKE: a write it refuses");
    };
    poke(kData, 0x11111111);
    for (const auto& [n, value] :
         {std::pair{1, 0x12345678u}, {2, 0x55u}, {3, 0u}, {4, c.r4}, {5, kDevice + 0x10}, {6, kData}})
      cpu.set_general_register(n, value);
    const std::uint64_t before = cpu.instructions();
    EXPECT_EQ(cpu.run(scheduler.now() + kPicosPerMilli), StopReason::BoardError);
    EXPECT_EQ(device.writes.size(), c.device_writes) << "the register-window write after it happened";
    EXPECT_EQ(peek(kData), 0x11111111u) << "the store to RAM after it happened";
    EXPECT_EQ(r(3), 0u) << "an instruction after it ran";
    EXPECT_EQ(r(1), 0x12345678u) << "the faulting load reached its register";
    EXPECT_EQ(cpu.pc(), kCode);
    EXPECT_EQ(cpu.instructions() - before, 1u);
    diag.clear();
  }
}

}  // namespace
}  // namespace vboard
