// The CPU layer's front with tiny hand-assembled ARM programs: the CPU model, exception entry,
// alignment, interrupts, host calls, stop addresses and determinism.
#include "cpu/cpu_test_rig.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/format.hpp"

namespace vboard {
namespace {

using namespace cpu_test_rig;

// ---------------------------------------------------------------------------------------------
// The CPU model

const std::vector<std::uint32_t> kCp15Operations = {
    0xee110f10,  // mrc p15,0,r0,c1,c0,0   control register
    0xee010f10,  // mcr p15,0,r0,c1,c0,0
    0xe3a01901,  // mov r1,#0x4000
    0xee021f10,  // mcr p15,0,r1,c2,c0,0   translation table base
    0xee031f10,  // mcr p15,0,r1,c3,c0,0   domains
    0xee070f17,  // mcr p15,0,r0,c7,c7,0   invalidate I and D caches
    0xee070f15,  // mcr p15,0,r0,c7,c5,0   invalidate I cache
    0xee070f35,  // mcr p15,0,r0,c7,c5,1   ... by MVA
    0xee070f3d,  // mcr p15,0,r0,c7,c13,1  prefetch I cache line
    0xee070f16,  // mcr p15,0,r0,c7,c6,0   invalidate D cache
    0xee070f36,  // mcr p15,0,r0,c7,c6,1   ... by MVA
    0xee070f3a,  // mcr p15,0,r0,c7,c10,1  clean D line by MVA
    0xee070f3e,  // mcr p15,0,r0,c7,c14,1  clean and invalidate by MVA
    0xee070f5a,  // mcr p15,0,r0,c7,c10,2  clean D line by index
    0xee070f5e,  // mcr p15,0,r0,c7,c14,2  clean and invalidate by index
    0xee080f17,  // mcr p15,0,r0,c8,c7,0   invalidate TLBs
    0xee080f15,  // mcr p15,0,r0,c8,c5,0   I TLB
    0xee080f35,  // mcr p15,0,r0,c8,c5,1   I TLB entry
    0xee080f16,  // mcr p15,0,r0,c8,c6,0   D TLB
    0xee080f36,  // mcr p15,0,r0,c8,c6,1   D TLB entry
    0xee090f10,  // mcr p15,0,r0,c9,c0,0   D cache lockdown
    0xee090f30,  // mcr p15,0,r0,c9,c0,1   I cache lockdown
    0xee0a0f10,  // mcr p15,0,r0,c10,c0,0  D TLB lockdown
    0xee0a0f30,  // mcr p15,0,r0,c10,c0,1  I TLB lockdown
    0xe3a00000,  // mov r0,#0
    0xee0d0f10,  // mcr p15,0,r0,c13,c0,0  process ID
    0xe10f2000,  // mrs r2,cpsr
    0xe12ff002,  // msr cpsr_fsxc,r2
    kIdle,
};

TEST_F(CpuTest, EveryCp15OperationOfTheFirmwareExecutes) {
  load(kCp15Operations);
  const auto end = kCode + 4 * static_cast<std::uint32_t>(kCp15Operations.size() - 1);
  ASSERT_EQ(cpu.run(kPicosPerMilli, end), StopReason::ReachedAddress) << diag.error();
  EXPECT_EQ(mode(), kModeSvc) << "an operation was taken as undefined";
  EXPECT_EQ(cpu.cp15(2), 0x4000u);
  EXPECT_EQ(cpu.cp15(3), 0x4000u);
}

// An OS chooses its processor support from these two.
TEST_F(CpuTest, IdentificationRegistersReadAsTheArm920t) {
  load({0xee100f10, 0xee101f30, kIdle});  // mrc p15,0,r0,c0,c0,0; mrc p15,0,r1,c0,c0,1; b .
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(r(0), 0x41129200u) << "main ID";
  EXPECT_EQ(r(1), 0x0D172172u) << "cache type: 16 KB, 64-way, 8-word lines, I and D";
}

// Each instruction ARMv5 added is undefined on the ARM920T, in the middle of a block too: the one
// before it runs, the one after it does not.
TEST_F(CpuTest, Armv5InstructionsAreUndefined) {
  struct Case {
    const char* assembly;
    std::uint32_t word;
  };
  for (const Case c :
       {Case{"clz r0,r1", 0xe16f0f11}, Case{"blx r1", 0xe12fff31}, Case{"blx #0", 0xfa000000},
        Case{"ldrd r2,[r1]", 0xe1c120d0}, Case{"strd r2,[r1]", 0xe1c120f0}, Case{"qadd r0,r1,r2", 0xe1020051},
        Case{"smulbb r0,r1,r2", 0xe1600281}, Case{"pld [r1]", 0xf5d1f000}, Case{"mcrr p15,0,r0,r1,c0", 0xec410f00}}) {
    SCOPED_TRACE(c.assembly);
    load({0xe3a06001, c.word, 0xe3a06002, kIdle});  // mov r6,#1; <instruction>; mov r6,#2; b .
    cpu.set_reg(UC_ARM_REG_R1, kData);
    cpu.run(scheduler.now() + kPicosPerMilli);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x04u);
    EXPECT_EQ(mode(), kModeUndefined);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 8);
    EXPECT_EQ(r(6), 1u);
    EXPECT_FALSE(diag.stopped()) << diag.error();
  }
}

TEST_F(CpuTest, Armv5InstructionWithAFailingConditionIsSkipped) {
  load({0xe3a06001, 0xe3560000, 0x016f0f11, 0xe3a06002, kIdle});  // mov r6,#1; cmp r6,#0; clzeq r0,r1; mov r6,#2
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeSvc);
  EXPECT_EQ(r(6), 2u);
}

TEST_F(CpuTest, ThumbBlxIsUndefined) {
  poke(kCode, 0x47882601);      // movs r6,#1; blx r1
  poke(kCode + 4, 0xe7fe2602);  // movs r6,#2; b .
  cpu.invalidate_code(kCode, kCode + 8);
  cpu.reset(kCode);
  cpu.set_reg(UC_ARM_REG_CPSR, kCpsrReset | kCpsrThumb);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeUndefined);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 4);
  EXPECT_EQ(r(6), 1u);
}

// The measurement behind the choice of ARM926 (see cpu.hpp): the TI925T, ARMv4T like the
// ARM920T, accepts the same operations but runs c7,c0,4 as a no-op instead of waiting.
TEST(CpuModel, Ti925tDoesNotWaitForInterruptWhereArm926Does) {
  const std::uint32_t program[] = {0xee070f90, 0xe3a01001, 0xe3a01002};  // wfi; mov r1,#1; mov r1,#2
  for (const auto [model, waits] : {std::pair{UC_CPU_ARM_926, true}, std::pair{UC_CPU_ARM_TI925T, false}}) {
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc, model), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0, 0x1000, UC_PROT_ALL), UC_ERR_OK);
    uc_mem_write(uc, 0, program, sizeof program);
    EXPECT_EQ(uc_emu_start(uc, 0, sizeof program, 0, 0), UC_ERR_OK);
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    EXPECT_EQ(pc, waits ? 4u : sizeof program) << "CPU model " << model;
    uc_close(uc);
  }
}

// ---------------------------------------------------------------------------------------------
// Exception entry

// The engine keeps no TLB lockdown registers; a host read of one must not end the process.
TEST_F(CpuTest, HostReadOfTlbLockdownGivesZero) {
  EXPECT_EQ(cpu.cp15(10, 0, 0), 0u);
  EXPECT_EQ(cpu.cp15(10, 0, 1), 0u);
}

TEST_F(CpuTest, SoftwareInterruptEntersSvcWithLinkAfterTheSwi) {
  load({0xe3a00001, 0xef000012, 0xe3a00002});                      // mov r0,#1; swi 0x12; mov r0,#2
  cpu.set_reg(UC_ARM_REG_CPSR, kModeUndefined | kCpsrIrqDisable);  // start in another mode
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x08u);
  EXPECT_EQ(mode(), kModeSvc);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 8);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR), kModeUndefined | kCpsrIrqDisable);
  EXPECT_EQ(r(0), 1u) << "the instruction after the SWI ran";
}

TEST_F(CpuTest, UndefinedInstructionEntersUndWithLinkPastIt) {
  load({0xe3a00001, 0xe7f000f0, 0xe3a00002});  // mov r0,#1; udf; mov r0,#2
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x04u);
  EXPECT_EQ(mode(), kModeUndefined);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 8);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR), kCpsrReset);
  EXPECT_EQ(r(0), 1u);
}

TEST_F(CpuTest, FetchFromNoAccessDomainIsPrefetchAbortWithDomainFaultStatus) {
  load({0xe3a05206, 0xe12fff15});  // mov r5,#0x60000000; bx r5
  enable_mmu();
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x0Cu);
  EXPECT_EQ(mode(), kModeAbort);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), 0x60000004u);
  EXPECT_EQ(cpu.cp15(5, 0, 1), 0x19u) << "IFSR: domain 1, section domain fault";
  EXPECT_FALSE(diag.stopped()) << diag.error();
}

// A translation table that closes the vectors' own section: the abort handler cannot be fetched.
TEST_F(CpuTest, PrefetchAbortFetchingThePrefetchAbortVectorIsABoardError) {
  load({kIdle});
  enable_mmu();
  poke(kTable, 0x00000000 | 0xC32);  // section 0 (vectors and program) in domain 1, no access
  cpu.set_cp15(8, 7, 0, 0);          // invalidate the TLBs
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(diag.error().rfind("prefetch abort fetching the prefetch-abort vector at 0x0000000C", 0), 0u)
      << diag.error();
}

// Each exception raised by the instruction at its own vector, with no instruction completing in
// between, would be taken for ever: a board error at once, naming the vector and where it began.
struct StormCase {
  const char* name;
  std::uint32_t vector;
  std::uint32_t vector_word;           // at the vector
  std::vector<std::uint32_t> program;  // at kCode, its last instruction raising the exception
  const char* error;
  const char* raised_at;
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class ExceptionStorm : public ::testing::TestWithParam<StormCase>, public Rig {};

TEST_P(ExceptionStorm, IsABoardErrorNamingTheVectorAndTheFirstPc) {
  const StormCase& c = GetParam();
  load(c.program);
  poke(c.vector, c.vector_word);
  cpu.invalidate_code(0, 0x20);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::BoardError);
  const std::string expected = std::string(c.error) +
                               ": the core takes it again and again without completing an instruction (first raised "
                               "at PC " +
                               c.raised_at + ")";
  EXPECT_EQ(diag.error().rfind(expected, 0), 0u) << diag.error();
  EXPECT_LT(cpu.now(), kPicosPerMilli) << "the storm was found late";
}

INSTANTIATE_TEST_SUITE_P(
    AtItsOwnVector, ExceptionStorm,
    ::testing::Values(StormCase{"UndefinedInstruction",
                                0x04,
                                0xe7f000f0,
                                {0xe3a00001, 0xe7f000f0},  // mov r0,#1; udf
                                "undefined instruction at the undefined-instruction vector 0x00000004",
                                "0x00001004"},
                      StormCase{"SoftwareInterrupt",
                                0x08,
                                0xef000000,
                                {0xef000001},  // swi 1
                                "software interrupt at the SWI vector 0x00000008",
                                "0x00001000"},
                      StormCase{
                          "DataAbort",
                          0x10,
                          0xe5910000,  // ldr r0,[r1] with r1 unaligned
                          {0xee110f10, 0xe3800002, 0xee010f10, 0xe3a01003, 0xe5910000},  // A bit on; mov r1,#3; ldr
                          "data abort at the data-abort vector 0x00000010",
                          "0x00001010"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuTest, AnExceptionHandledAtItsVectorIsNoStorm) {
  // The undefined-instruction vector returns past the instruction: udf, udf, udf, then idle.
  load({0xe7f000f0, 0xe7f000f0, 0xe7f000f0, kIdle});
  poke(0x04, 0xe1b0f00e);  // movs pc, lr
  cpu.invalidate_code(0, 0x20);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit) << diag.error();
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 12);
}

TEST_F(CpuTest, LoadFromNoAccessDomainIsDataAbortWithFaultStatusAndAddress) {
  load({0xe3a05206, 0xe3a01007, 0xe5950004, 0xe3a01008});  // mov r5,#0x60000000; mov r1,#7; ldr r0,[r5,#4]; mov r1,#8
  enable_mmu();
  cpu.set_reg(UC_ARM_REG_R0, 0x1234);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x10u);
  EXPECT_EQ(mode(), kModeAbort);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 8 + 8) << "LR = faulting instruction + 8";
  EXPECT_EQ(cpu.cp15(5), 0x19u) << "DFSR: domain 1, section domain fault";
  EXPECT_EQ(cpu.cp15(6), 0x60000004u) << "FAR";
  EXPECT_EQ(r(0), 0x1234u) << "the load did not complete";
  EXPECT_EQ(r(1), 7u);
  EXPECT_FALSE(diag.stopped()) << diag.error();
}

TEST_F(CpuTest, HighVectorsMoveEveryEntryTo0xFFFF0000) {
  load({0xe7f000f0});  // udf
  cpu.set_cp15(1, 0, 0, cpu.cp15(1) | kControlHighVectors);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeUndefined);
  EXPECT_NE(diag.error().find("0xFFFF0004"), std::string::npos) << diag.error();
}

// ---------------------------------------------------------------------------------------------
// Alignment faults
// ---------------------------------------------------------------------------------------------
// Alignment faults

const std::vector<std::uint32_t> kMisaligned = {
    0xe3a01902,  // mov r1,#0x8000
    0xe3a00000,  // mov r0,#0
    0xe5910001,  // ldr r0,[r1,#1]
    0xe3a02055,  // mov r2,#0x55
    0xe5812006,  // str r2,[r1,#6]
    0xe1c120b9,  // strh r2,[r1,#9]
    kIdle,
};

TEST_F(CpuTest, MisalignedAccessWithAlignmentCheckingAbortsBeforeTakingEffect) {
  struct Case {
    const char* what;
    std::uint32_t start;  // index of the first instruction run
    std::uint32_t faulting;
    std::uint32_t address;
  };
  for (const Case c : {Case{"word load", 2, 2, kData + 1}, Case{"word store", 3, 4, kData + 6},
                       Case{"half-word store", 5, 5, kData + 9}}) {
    SCOPED_TRACE(c.what);
    load(kMisaligned);
    cpu.reset(kCode + 4 * c.start);
    cpu.set_reg(UC_ARM_REG_R1, kData);
    cpu.set_reg(UC_ARM_REG_R2, 0x55);
    cpu.set_reg(UC_ARM_REG_R0, 0xCAFE);
    std::memset(&boot[kData], 0xEE, 16);
    cpu.set_cp15(1, 0, 0, cpu.cp15(1) | kControlAlign);
    cpu.run(scheduler.now() + kPicosPerMilli);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x10u);
    EXPECT_EQ(mode(), kModeAbort);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 4 * c.faulting + 8);
    EXPECT_EQ(cpu.cp15(5), 0x1u) << "DFSR: alignment";
    EXPECT_EQ(cpu.cp15(6), c.address) << "FAR";
    EXPECT_EQ(r(0), 0xCAFEu) << "the load did not complete";
    EXPECT_EQ(peek(kData + 4), 0xEEEEEEEEu) << "the store did not take effect";
    EXPECT_EQ(peek(kData + 8), 0xEEEEEEEEu) << "the store did not take effect";
  }
}

TEST_F(CpuTest, MisalignedAccessWithoutAlignmentCheckingGoesAhead) {
  load(kMisaligned);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeSvc);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 24);
  EXPECT_EQ(peek(kData + 4), 0x55u) << "the word store went to its aligned word";
}

// With alignment checking off the ARM920T makes one aligned access: a word load rotates the
// aligned word right by 8 * (address & 3), a word store writes the aligned word, a half-word access
// ignores address bit 0 and LDM/STM ignore the low two bits. Memory at kData holds 11 22 ... 88.
struct MisalignedCase {
  const char* what;
  std::uint32_t instruction;  // r2 = 0xAABBCCDD, r4 = 0x01020304, r5 = 0x05060708
  std::uint32_t r1;
  std::vector<std::pair<int, std::uint32_t>> registers;
  std::uint32_t word0, word1;  // at kData and kData + 4 afterwards
};

constexpr std::uint32_t kWord0 = 0x44332211, kWord1 = 0x88776655;

const MisalignedCase kMisalignedCases[] = {
    {"ldr r0,[r1,#1]", 0xe5910001, kData, {{0, 0x11443322}}, kWord0, kWord1},
    {"ldr r0,[r1,#2]", 0xe5910002, kData, {{0, 0x22114433}}, kWord0, kWord1},
    {"ldr r0,[r1,#3]!", 0xe5b10003, kData, {{0, 0x33221144}, {1, kData + 3}}, kWord0, kWord1},
    {"ldr r0,[r1],#5", 0xe4910005, kData + 6, {{0, 0x66558877}, {1, kData + 11}}, kWord0, kWord1},
    {"str r2,[r1,#1]", 0xe5812001, kData, {}, 0xAABBCCDD, kWord1},
    {"str r2,[r1,#7]!", 0xe5a12007, kData, {{1, kData + 7}}, kWord0, 0xAABBCCDD},
    {"ldrh r0,[r1,#1]", 0xe1d100b1, kData, {{0, 0x2211}}, kWord0, kWord1},
    {"ldrsh r0,[r1,#7]", 0xe1d100f7, kData, {{0, 0xFFFF8877}}, kWord0, kWord1},
    {"strh r2,[r1,#1]", 0xe1c120b1, kData, {}, 0x4433CCDD, kWord1},
    {"ldmia r1,{r3,r6}", 0xe8910048, kData + 2, {{3, kWord0}, {6, kWord1}}, kWord0, kWord1},
    {"stmia r1!,{r4,r5}", 0xe8a10030, kData + 1, {{1, kData + 9}}, 0x01020304, 0x05060708},
};

TEST_F(CpuTest, MisalignedAccessesWithoutAlignmentCheckingAreTheArmv4tOnes) {
  for (const MisalignedCase& c : kMisalignedCases) {
    SCOPED_TRACE(c.what);
    load({c.instruction, 0xe3a07001, kIdle});  // (the access); mov r7,#1; b .
    const std::uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(&boot[kData], bytes, sizeof bytes);
    cpu.set_reg(UC_ARM_REG_R1, c.r1);
    cpu.set_reg(UC_ARM_REG_R2, 0xAABBCCDD);
    cpu.set_reg(UC_ARM_REG_R4, 0x01020304);
    cpu.set_reg(UC_ARM_REG_R5, 0x05060708);
    cpu.set_reg(UC_ARM_REG_R7, 0);
    ASSERT_EQ(cpu.run(scheduler.now() + kPicosPerMilli, kCode + 8), StopReason::ReachedAddress) << diag.error();
    EXPECT_EQ(r(7), 1u) << "execution goes on after the access";
    for (const auto& [n, value] : c.registers) EXPECT_EQ(r(n), value) << "r" << n;
    EXPECT_EQ(peek(kData), c.word0);
    EXPECT_EQ(peek(kData + 4), c.word1);
  }
}

// A misaligned word load from a register window is one aligned read (with its side effects once),
// at the instruction's PC and board time.
TEST_F(CpuTest, MisalignedLoadFromARegisterWindowIsOneAlignedRead) {
  std::vector<IoAccess> trace;
  cpu.on_io_access = [&](const IoAccess& a) { trace.push_back(a); };
  load({0xe3a00000, 0xe5951001, 0xe3a07001, kIdle});  // mov r0,#0; ldr r1,[r5,#1]; mov r7,#1; b .
  cpu.set_reg(UC_ARM_REG_R5, kDevice);
  ASSERT_EQ(cpu.run(kPicosPerMilli, kCode + 12), StopReason::ReachedAddress) << diag.error();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].address, kDevice);
  EXPECT_EQ(trace[0].size, 4u);
  EXPECT_FALSE(trace[0].is_write);
  EXPECT_EQ(trace[0].pc, kCode + 4);
  EXPECT_EQ(trace[0].time, cycles_to_picos(2, kCoreHz));
  EXPECT_EQ(r(1), 0xA0000000u) << "0x000000A0 rotated right by 8";
  EXPECT_EQ(cpu.instructions(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Interrupts, wait for interrupt and idle skipping

TEST_F(CpuTest, IrqIsTakenAtABlockBoundaryAfterTheLineRises) {
  load({0xe2800001, 0xe2811001, 0xeafffffc});  // loop: add r0,r0,#1; add r1,r1,#1; b loop
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);      // IRQ enabled
  const Picos raise_at = 10 * kPicosPerMicro;
  scheduler.at(raise_at, [&] { cpu.set_interrupt_lines(true, false); });
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x18u);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR), kModeSvc);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 4) << "LR = interrupted instruction (the loop's first) + 4";
  EXPECT_EQ(r(0), r(1)) << "the IRQ came between two passes of the loop";
  const std::uint64_t instructions_before = picos_to_cycles(raise_at, kCoreHz);
  EXPECT_GE(cpu.instructions(), instructions_before);
  EXPECT_LE(cpu.instructions(), instructions_before + 3);
}

// A store that unmasks a pending source (INTMSK) asserts nIRQ during that instruction: the core
// takes the interrupt before the next instruction, not at the end of the translated block.
TEST_F(CpuTest, IrqRaisedByARegisterWriteIsTakenBeforeTheNextInstruction) {
  device.on_write = [&] { cpu.set_interrupt_lines(true, false); };
  load({0xe3a01000,  // mov r1, #0
        0xe3a00312,  // mov r0, #0x48000000
        0xe5800000,  // str r0, [r0]      (the register write that raises the line)
        0xe3a01001,  // mov r1, #1        (must not run before the interrupt)
        0xe3a02001,  // mov r2, #1
        kIdle});
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  cpu.set_reg(UC_ARM_REG_R2, 0);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 12 + 4) << "LR = the instruction after the store + 4";
  EXPECT_EQ(r(1), 0u) << "the instruction after the store ran before the interrupt was taken";
  EXPECT_EQ(r(2), 0u);
  EXPECT_EQ(cpu.instructions(), 3u) << "the instruction the interrupt pre-empted counts as not executed";
}

TEST_F(CpuTest, FiqMasksBothAndUsesItsVector) {
  load({0xe2800001, 0xe2811001, 0xeafffffc});
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  scheduler.at(kPicosPerMicro, [&] { cpu.set_interrupt_lines(false, true); });
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x1Cu);
  EXPECT_EQ(cpu.cpsr() & 0xFF, kModeFiq | kCpsrIrqDisable | kCpsrFiqDisable);
}

TEST_F(CpuTest, MaskedIrqIsNotTaken) {
  load({0xe2800001, 0xe2811001, 0xeafffffc});
  scheduler.at(kPicosPerMicro, [&] { cpu.set_interrupt_lines(true, false); });
  cpu.run(20 * kPicosPerMicro);
  EXPECT_EQ(mode(), kModeSvc);
}

// An IRQ pending while the CPSR masks it is taken before the instruction after the one that
// unmasks it, whichever instruction that is.
TEST_F(CpuTest, MaskedIrqIsTakenRightAfterTheGuestUnmasksIt) {
  struct Case {
    const char* what;
    std::uint32_t unmask[2];  // at kCode + 12
    std::uint32_t resumes_at;
  };
  const Case cases[] = {
      {"msr cpsr_c,#0x13", {0xe321f013, 0xe3a01001}, kCode + 16},
      {"add lr,pc,#0; movs pc,lr", {0xe28fe000, 0xe1b0f00e}, kCode + 20},
      {"mov sp,#0x8000; ldmfd sp!,{pc}^", {0xe3a0d902, 0xe8fd8000}, kCode + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mov r0,#100; 1: subs r0,r0,#1; bne 1b (many blocks with the line masked); <unmask>; mov r1,#1; b .
    load({0xe3a00064, 0xe2500001, 0x1afffffd, c.unmask[0], c.unmask[1], 0xe3a01001, kIdle});
    poke(kData, c.resumes_at);
    cpu.set_reg(UC_ARM_REG_SPSR, kModeSvc);  // what the exception returns restore: IRQ enabled
    cpu.set_reg(UC_ARM_REG_R1, 0);
    cpu.set_interrupt_lines(true, false);
    cpu.run(scheduler.now() + kPicosPerMilli);
    EXPECT_EQ(mode(), kModeIrq);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), c.resumes_at + 4);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_SPSR) & 0xFF, kModeSvc);
    EXPECT_EQ(r(1), 0u) << "an instruction ran after the unmasking one";
    cpu.set_interrupt_lines(false, false);
  }
}

TEST_F(CpuTest, WaitForInterruptHaltsUntilTheLineRisesThenTakesTheIrq) {
  load({0xe3a00000, 0xee070f90, 0xe3a01001, kIdle});  // mov r0,#0; wfi; mov r1,#1; b .
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  cpu.set_reg(UC_ARM_REG_R1, 0);
  const Picos wake = 3 * kPicosPerMilli;
  scheduler.at(wake, [&] { cpu.set_interrupt_lines(true, false); });
  EXPECT_EQ(cpu.run(wake - 1), StopReason::TimeLimit);
  EXPECT_TRUE(cpu.halted());
  EXPECT_EQ(cpu.instructions(), 2u) << "the core executed nothing while waiting";
  cpu.run(wake + kPicosPerMilli);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 8 + 4) << "LR = the instruction after the WFI + 4";
  EXPECT_EQ(r(1), 0u);
}

TEST_F(CpuTest, IdleModeStopsTheCoreUntilAnInterruptThenWakes) {
  load({0xe2800001, 0xe2811001, 0xeafffffc});
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc | kCpsrIrqDisable);
  scheduler.at(kPicosPerMicro, [&] { cpu.enter_idle(); });
  scheduler.at(2 * kPicosPerMilli, [&] { cpu.set_interrupt_lines(true, false); });
  cpu.run(kPicosPerMilli);
  EXPECT_TRUE(cpu.halted());
  const std::uint64_t during_idle = cpu.instructions();
  cpu.run(3 * kPicosPerMilli);
  EXPECT_FALSE(cpu.halted());
  EXPECT_GT(cpu.instructions(), during_idle) << "the core runs on (IRQ masked) after idle ends";
  EXPECT_EQ(mode(), kModeSvc);
}

// ---------------------------------------------------------------------------------------------
// Host calls and determinism

TEST_F(CpuTest, HostCallPassesArgumentsReturnsR0AndRestoresTheCaller) {
  // add r0,r0,r1; add r0,r0,r2; ldr r12,[sp]; add r0,r0,r12; bx lr
  load({0xe0800001, 0xe0800002, 0xe59dc000, 0xe080000c, 0xe12fff1e}, 0x2000);
  load({kIdle});
  cpu.set_reg(UC_ARM_REG_SP, 0x3000);
  cpu.set_reg(UC_ARM_REG_R12, 77);
  cpu.run(kPicosPerMicro);
  const Picos before = cpu.now();
  const auto result = cpu.call(0x2000, {1, 20, 300, 0, 4000}, kMarker, before + kPicosPerMilli);
  ASSERT_TRUE(result.returned) << diag.error();
  EXPECT_EQ(result.r0, 4321u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_R12), 77u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SP), 0x3000u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode);
  EXPECT_GT(cpu.now(), before) << "board time goes on through a call";
}

TEST_F(CpuTest, HostCallThatDoesNotReturnReportsTheTimeLimit) {
  load({kIdle});
  const auto result = cpu.call(kCode, {}, kMarker, kPicosPerMilli);
  EXPECT_FALSE(result.returned);
  EXPECT_EQ(result.reason, StopReason::TimeLimit);
}

// ---------------------------------------------------------------------------------------------
// Stop addresses

// Every way the PC gets to an address: a call, returns from a subroutine, a software interrupt
// and an interrupt, the two exception entries and the handlers the vectors branch to.
const std::vector<std::uint32_t> kEveryEntry = {
    0xe3a05312,  // 1000: mov r5,#0x48000000
    0xe321f013,  // 1004: msr cpsr_c,#0x13       SVC, IRQ enabled
    0xeb00003c,  // 1008: bl 0x1100
    0xef000000,  // 100C: swi 0
    0xe5850000,  // 1010: str r0,[r5]            the device raises IRQ
    0xe3a00002,  // 1014: mov r0,#2              the interrupt returns here
    kIdle,       // 1018
};

struct StopCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t mode;  // the core's mode there
};

const StopCase kStopCases[] = {
    {"Branch", 0x1100, kModeSvc},
    {"SubroutineReturn", 0x100C, kModeSvc},
    {"ExceptionEntry", 0x08, kModeSvc},
    {"HandlerAfterExceptionEntry", 0x1200, kModeSvc},
    {"ExceptionReturn", 0x1010, kModeSvc},
    {"InterruptEntry", 0x18, kModeIrq},
    {"HandlerAfterInterruptEntry", 0x1300, kModeIrq},
    {"InterruptReturn", 0x1014, kModeSvc},
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopAddress : public ::testing::TestWithParam<StopCase>, public Rig {
 protected:
  void SetUp() override {
    load(kEveryEntry);
    poke(0x1100, 0xe12fff1e);  // bx lr
    poke(0x08, 0xea00047c);    // b 0x1200
    poke(0x1200, 0xe1b0f00e);  // movs pc,lr
    poke(0x18, 0xea0004b8);    // b 0x1300
    poke(0x1300, 0xe5850004);  // str r0,[r5,#4]   the device lowers IRQ
    poke(0x1304, 0xe25ef004);  // subs pc,lr,#4
    cpu.invalidate_code(0, 0x2000);
    device.on_write = [this] { cpu.set_interrupt_lines(device.writes.back().first == 0, false); };
  }
  // From the start again, with the code as the previous run left it translated.
  void restart() {
    cpu.reset(kCode);
    cpu.set_reg(UC_ARM_REG_R0, 0);
  }
  StopReason run_for(Picos duration, std::optional<std::uint32_t> stop = std::nullopt) {
    return cpu.run(cpu.now() + duration, stop);
  }
};

// The code at the stop address has run (and been translated) before the run that stops there.
TEST_P(StopAddress, StopsThereHoweverItIsReachedAndOnlyInThatRun) {
  const StopCase& c = GetParam();
  run_for(kPicosPerMilli);
  ASSERT_EQ(r(0), 2u) << "the program did not run to its end: PC " << std::hex << cpu.pc();
  restart();
  ASSERT_EQ(run_for(kPicosPerMilli, c.address), StopReason::ReachedAddress) << "PC " << std::hex << cpu.pc();
  EXPECT_EQ(cpu.pc(), c.address);
  EXPECT_EQ(mode(), c.mode);
  EXPECT_EQ(r(0), 0u) << "the program ran past the stop";
  EXPECT_EQ(run_for(kPicosPerMilli), StopReason::TimeLimit) << "a run without the stop address stopped";
  EXPECT_EQ(r(0), 2u);
}

INSTANTIATE_TEST_SUITE_P(EveryEntry, StopAddress, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the guest walks its translation table: a run with or without a stop address reads no
// entry the program never uses, such as the last one, here a coarse table in unassigned space.
TEST_F(CpuTest, RunsWalkNoTableEntryTheProgramDoesNotUse) {
  load({0xe3a00001, kIdle});  // mov r0,#1; b .
  for (const std::optional<std::uint32_t> stop : {std::optional<std::uint32_t>{}, std::optional{kCode + 4}}) {
    cpu.reset(kCode);
    enable_mmu();
    poke(kTable + 4 * 0xFFF, 0x20000001);
    cpu.run(cpu.now() + kPicosPerMilli, stop);
    EXPECT_EQ(r(0), 1u);
    EXPECT_FALSE(diag.stopped()) << diag.error();
  }
}

TEST(CpuDeterminism, SameProgramAndEventsGiveTheSameTrace) {
  auto run_once = [] {
    Rig f;
    std::vector<std::string> lines;
    f.cpu.on_io_access = [&](const IoAccess& a) {
      lines.push_back(format_time(a.time) + " " + std::to_string(a.pc) + " " + std::to_string(a.value));
    };
    // loop: str r0,[r1,#4]; add r0,r0,#1; b loop  (r1 = device), IRQs from an event every 7 us
    f.load({0xe5810004, 0xe2800001, 0xeafffffc});
    f.poke(0x18, 0xe25ef004);  // subs pc,lr,#4: return from the IRQ at once
    f.cpu.set_reg(UC_ARM_REG_R1, kDevice);
    f.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
    f.pulse_irq(3 * kPicosPerMicro, 7 * kPicosPerMicro, kPicosPerMicro);
    f.cpu.run(200 * kPicosPerMicro);
    return lines;
  };
  const auto first = run_once();
  EXPECT_GT(first.size(), 1000u);
  EXPECT_EQ(first, run_once());
}

}  // namespace
}  // namespace vboard
