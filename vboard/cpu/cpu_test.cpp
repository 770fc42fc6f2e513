// The CPU layer with tiny hand-assembled ARM programs (the assembly is beside each word).
#include "cpu/cpu.hpp"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace vboard {
namespace {

constexpr std::uint32_t kCode = 0x1000;  // programs are placed here
constexpr std::uint32_t kData = 0x8000;
constexpr std::uint32_t kTable = 0x4000;       // translation table for the MMU cases
constexpr std::uint32_t kSdram = 0x30000000;   // RAM whose access the tests switch
constexpr std::uint32_t kDevice = 0x48000000;  // a fake register block
constexpr std::uint32_t kMarker = 0x0000FFA0;  // return address of host calls
constexpr std::uint32_t kIdle = 0xEAFFFFFE;    // b .
constexpr std::uint64_t kCoreHz = 100'000'000;

// A register block that records what the core does to it and can raise the IRQ line.
class FakeDevice : public Device {
 public:
  explicit FakeDevice(Diagnostics& d) : Device("FAKE", d) {}
  void reset() override {}
  void save(StateWriter&) const override {}
  void load(StateReader&) override {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    if (on_read) on_read();
    return peek(offset, size);
  }
  std::uint32_t peek(std::uint32_t offset, unsigned) const override { return 0xA0 + offset; }
  void write(std::uint32_t offset, unsigned, std::uint32_t value) override {
    writes.push_back({offset, value});
    if (on_write) on_write();
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  std::function<void()> on_write, on_read;
};

// The memory map of the tests: boot RAM at 0 (vectors hold `b .`, so an exception entry ends
// the run idling), SDRAM-like RAM, a register block, unassigned space everywhere else.
struct Rig {
  Rig() : diag(scheduler), device(diag), boot(0x10000), sdram(0x100000) {
    cpu.map_ram(0, 0x10000, boot.data(), RamAccess::Full, "boot RAM");
    cpu.map_unassigned(0x10000, kSdram - 0x10000, "");
    cpu.map_ram(kSdram, 0x100000, sdram.data(), RamAccess::Full, "SDRAM");
    cpu.map_unassigned(kSdram + 0x100000, kDevice - (kSdram + 0x100000), "");
    cpu.map_device(kDevice, 0x1000, device);
    cpu.map_unassigned(kDevice + 0x1000, 0x100000000ull - (kDevice + 0x1000), "");
    cpu.set_core_clock([](bool) { return kCoreHz; });
    diag.set_pc_source([this] { return cpu.pc(); });
    for (std::uint32_t vector = 0; vector < 0x20; vector += 4) poke(vector, kIdle);
  }

  void poke(std::uint32_t address, std::uint32_t word) { std::memcpy(&boot[address], &word, 4); }
  std::uint32_t peek(std::uint32_t address) const {
    std::uint32_t word;
    std::memcpy(&word, &boot[address], 4);
    return word;
  }
  void load(const std::vector<std::uint32_t>& program, std::uint32_t at = kCode) {
    for (std::size_t i = 0; i < program.size(); ++i) poke(at + 4 * static_cast<std::uint32_t>(i), program[i]);
    cpu.invalidate_code(at, at + 4 * static_cast<std::uint32_t>(program.size()));
    cpu.reset(at);
  }
  // Identity sections everywhere, section 0x600 (0x60000000) in domain 1, which has no access.
  void enable_mmu() {
    for (std::uint32_t s = 0; s < 4096; ++s) poke(kTable + 4 * s, (s << 20) | 0xC12);
    poke(kTable + 4 * 0x600, 0x60000000 | 0xC32);
    cpu.set_cp15(2, 0, 0, kTable);
    cpu.set_cp15(3, 0, 0, 0x55555551);
    cpu.set_cp15(1, 0, 0, cpu.cp15(1) | kControlMmu);
  }
  // The IRQ line high for `width` every `period` from `first` on, while the rig lives.
  void pulse_irq(Picos first, Picos period, Picos width) {
    irq_pulse = [this, period, width] {
      cpu.set_interrupt_lines(true, false);
      scheduler.after(width, [this] { cpu.set_interrupt_lines(false, false); });
      scheduler.after(period, irq_pulse);
    };
    scheduler.at(first, irq_pulse);
  }
  std::uint32_t r(int n) const { return cpu.reg(UC_ARM_REG_R0 + n); }
  std::uint32_t mode() const { return cpu.cpsr() & 0x1F; }

  Scheduler scheduler;
  Diagnostics diag;
  FakeDevice device;
  std::vector<std::uint8_t> boot, sdram;
  Cpu cpu{scheduler, diag};
  std::function<void()> irq_pulse;  // what pulse_irq() schedules again each period
};

class CpuTest : public ::testing::Test, public Rig {};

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

// The layer holds the MMU's registers on the host side: a guest write must reach what it holds.
TEST_F(CpuTest, GuestWriteOfTheControlRegisterTakesEffectAtTheNextInstruction) {
  // mrc p15,0,r0,c1,c0,0; orr r0,r0,#0x2000 (V); mcr p15,0,r0,c1,c0,0; udf
  load({0xee110f10, 0xe3800a02, 0xee010f10, 0xe7f000f0});
  EXPECT_EQ(cpu.cp15(1) & kControlHighVectors, 0u);
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeUndefined);
  EXPECT_NE(diag.error().find("0xFFFF0004"), std::string::npos) << diag.error();
}

// The board's idle-loop check translates the loop's virtual address through the MMU the guest
// has just switched on.
TEST_F(CpuTest, IdleLoopAtAVirtualAddressIsFoundOnceTheGuestEnablesTheMmu) {
  load({
      0xe3a01901,  // mov r1,#0x4000         translation table
      0xee021f10,  // mcr p15,0,r1,c2,c0,0
      0xe3a01001,  // mov r1,#1              domain 0: client
      0xee031f10,  // mcr p15,0,r1,c3,c0,0
      0xee110f10,  // mrc p15,0,r0,c1,c0,0
      0xe3800001,  // orr r0,r0,#1           M
      0xee010f10,  // mcr p15,0,r0,c1,c0,0
      0xe3a05103,  // mov r5,#0xC0000000
      0xe2855a01,  // add r5,r5,#0x1000
      0xe2855030,  // add r5,r5,#0x30
      0xe12fff15,  // bx r5
  });
  poke(kCode + 0x30, kIdle);
  for (std::uint32_t s = 0; s < 4096; ++s) poke(kTable + 4 * s, (s << 20) | 0xC12);
  poke(kTable + 4 * 0xC00, 0x00000000 | 0xC12);  // 0xC0000000 -> boot RAM
  std::uint32_t pa = 0;
  EXPECT_TRUE(cpu.virtual_to_physical(0xC0001030, pa));  // MMU off: flat
  EXPECT_EQ(pa, 0xC0001030u);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::TimeLimit) << diag.error();
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001030u);
  EXPECT_LT(cpu.instructions(), 100u) << "idle time was executed instead of skipped";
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

TEST_F(CpuTest, BranchToItselfJumpsBoardTimeToTheNextEvent) {
  load({kIdle});
  bool fired = false;
  scheduler.at(5 * kPicosPerSecond, [&] { fired = true; });
  EXPECT_EQ(cpu.run(6 * kPicosPerSecond), StopReason::TimeLimit);
  EXPECT_TRUE(fired);
  EXPECT_EQ(cpu.now(), 6 * kPicosPerSecond);
  EXPECT_LT(cpu.instructions(), 10u) << "idle time was executed instead of skipped";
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
// Board time

TEST_F(CpuTest, EachInstructionIsOneCoreCycle) {
  load({0xe3a00ffa, 0xe2500001, 0x1afffffd, kIdle});  // mov r0,#1000; 1: subs r0,r0,#1; bne 1b; b .
  ASSERT_EQ(cpu.run(kPicosPerSecond, kCode + 12), StopReason::ReachedAddress);
  EXPECT_EQ(cpu.instructions(), 1u + 2 * 1000);
  EXPECT_EQ(cpu.now(), cycles_to_picos(2001, kCoreHz));
}

TEST_F(CpuTest, ClockChangeAppliesFromTheInstructionWhereItHappens) {
  std::uint64_t hz = 100'000'000;
  cpu.set_core_clock([&](bool) { return hz; });
  load({0xe3a00ffa, 0xe2500001, 0x1afffffd, kIdle});
  cpu.run(cycles_to_picos(1001, 100'000'000));  // stops at a block boundary at or after 1001 instructions
  const std::uint64_t first = cpu.instructions();
  const Picos at_change = cpu.now();
  hz = 400'000'000;
  cpu.clock_changed();
  ASSERT_EQ(cpu.run(kPicosPerSecond, kCode + 12), StopReason::ReachedAddress);
  EXPECT_EQ(cpu.now(), at_change + cycles_to_picos(2001 - first, 400'000'000));
}

TEST_F(CpuTest, BusModeFromControlRegisterSelectsTheCoreClock) {
  cpu.set_core_clock([](bool async) -> std::uint64_t { return async ? 400'000'000 : 100'000'000; });
  load({0xe3a00ffa, 0xe2500001, 0x1afffffd, kIdle});
  cpu.set_cp15(1, 0, 0, cpu.cp15(1) | kControlBusModeMask);
  cpu.clock_changed();
  ASSERT_EQ(cpu.run(kPicosPerSecond, kCode + 12), StopReason::ReachedAddress);
  EXPECT_EQ(cpu.now(), cycles_to_picos(2001, 400'000'000));
}

TEST_F(CpuTest, StallAddsTimeWithoutInstructions) {
  load({kIdle});
  cpu.stall(7 * kPicosPerMicro);
  EXPECT_EQ(cpu.now(), 7 * kPicosPerMicro);
  EXPECT_EQ(cpu.instructions(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Register windows and board errors

const std::vector<std::uint32_t> kIoProgram = {
    0xe3a01312,  // mov r1,#0x48000000
    0xe3a00011,  // mov r0,#0x11
    0xe5810004,  // str r0,[r1,#4]
    0xe5912008,  // ldr r2,[r1,#8]
    0xe3a0345b,  // mov r3,#0x5B000000
    0xe5934000,  // ldr r4,[r3]
    0xe3a05001,  // mov r5,#1
    kIdle,
};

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

TEST_F(CpuTest, UnassignedAccessIsABoardErrorNamingAddressSizeAndPc) {
  load(kIoProgram);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("unassigned read of 4 bytes at 0x5B000000"), std::string::npos) << diag.error();
  EXPECT_NE(diag.error().find("PC 0x00001014"), std::string::npos) << diag.error();
}

TEST_F(CpuTest, JumpIntoUnassignedSpaceIsABoardError) {
  load({0xe3a05206, 0xe12fff15});  // mov r5,#0x60000000; bx r5 (MMU off)
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x60000000"), std::string::npos) << diag.error();
}

// A kernel runs at 0xC0000000, where the physical space has nothing: the MMU decides.
TEST_F(CpuTest, CodeRunsAtAnyVirtualAddressTheMmuMapsOntoMemory) {
  load({0xe3a05103, 0xe2855a01, 0xe2855010, 0xe12fff15});  // r5 = 0xC0001010; bx r5
  poke(kCode + 0x10, 0xe3a00005);                          // mov r0,#5
  poke(kCode + 0x14, kIdle);
  enable_mmu();
  poke(kTable + 4 * 0xC00, 0x00000000 | 0xC12);  // 0xC0000000 -> boot RAM
  cpu.run(kPicosPerMilli);
  EXPECT_FALSE(diag.stopped()) << diag.error();
  EXPECT_EQ(r(0), 5u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001014u);
}

TEST_F(CpuTest, FetchThroughTheMmuFromOutsideMemoryIsABoardError) {
  struct Case {
    std::uint32_t section;
    const char* error;
  };
  for (const Case c :
       {Case{0x600, "jump into nowhere: instruction fetch at 0xC0000000 (physical 0x60000000)"},
        Case{0x480, "instruction fetch at 0xC0000000 (physical 0x48000000) from the registers of FAKE"}}) {
    SCOPED_TRACE(c.error);
    diag.clear();
    load({0xe3a05103, 0xe12fff15});  // mov r5,#0xC0000000; bx r5
    enable_mmu();
    poke(kTable + 4 * 0xC00, (c.section << 20) | 0xC12);
    cpu.set_cp15(8, 7, 0, 0);
    EXPECT_EQ(cpu.run(scheduler.now() + kPicosPerMilli), StopReason::BoardError);
    EXPECT_EQ(diag.error().rfind(c.error, 0), 0u) << diag.error();
    EXPECT_TRUE(device.writes.empty());
  }
}

// A user program's data at 0x30008000 lies, by its virtual address, in read-only memory: the
// physical address the MMU gives decides whether a store goes through.
TEST_F(CpuTest, DataThroughTheMmuIsCheckedAtItsPhysicalAddress) {
  struct Case {
    std::uint32_t section;  // where virtual 0x30000000 goes
    const char* error;      // nullptr: the store lands
  };
  for (const Case c :
       {Case{0x000, nullptr}, Case{0x300, "SDRAM write of 4 bytes at 0x30008000 (physical 0x30008000) (read-only)"}}) {
    SCOPED_TRACE(c.section);
    diag.clear();
    // mov r1,#0x30000000; add r1,r1,#0x8000; mov r0,#0x5A; str r0,[r1]; ldr r2,[r1]; b .
    load({0xe3a01203, 0xe2811902, 0xe3a0005a, 0xe5810000, 0xe5912000, kIdle});
    cpu.set_ram_access(kSdram, RamAccess::ReadExecute, "(read-only)");
    enable_mmu();
    poke(kTable + 4 * 0x300, (c.section << 20) | 0xC12);
    cpu.set_cp15(8, 7, 0, 0);
    cpu.run(scheduler.now() + kPicosPerMilli);
    if (c.error == nullptr) {
      EXPECT_FALSE(diag.stopped()) << diag.error();
      EXPECT_EQ(peek(kData), 0x5Au) << "the store should reach boot RAM at physical 0x8000";
      EXPECT_EQ(r(2), 0x5Au);
    } else {
      EXPECT_EQ(diag.error().rfind(c.error, 0), 0u) << diag.error();
      EXPECT_EQ(sdram[0x8000], 0u);
    }
  }
}

TEST_F(CpuTest, RefusedRamAccessIsABoardErrorWithTheReason) {
  load({0xe3a01203, 0xe5910000, kIdle});  // mov r1,#0x30000000; ldr r0,[r1]; b .
  cpu.set_ram_access(kSdram, RamAccess::None, "before the memory controller is programmed");
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("SDRAM read of 4 bytes at 0x30000000 before the memory controller is programmed"),
            std::string::npos)
      << diag.error();
  EXPECT_NE(diag.error().find("PC 0x00001004"), std::string::npos) << diag.error();
}

TEST_F(CpuTest, RamAccessGrantedDuringARunAppliesBeforeTheNextAccess) {
  load({0xe3a01203, 0xe5910000, kIdle});
  sdram[0] = 0x42;
  cpu.set_ram_access(kSdram, RamAccess::None, "before the memory controller is programmed");
  scheduler.at(0, [&] { cpu.set_ram_access(kSdram, RamAccess::Full, ""); });
  cpu.run(kPicosPerMilli);
  EXPECT_FALSE(diag.stopped()) << diag.error();
  EXPECT_EQ(r(0), 0x42u);
}

TEST_F(CpuTest, FetchOnlyRamRunsCodeButRefusesData) {
  // b . at SDRAM start, reached from boot RAM; then a load from it.
  std::memcpy(sdram.data(), &kIdle, 4);
  load({0xe3a01203, 0xe5910000});  // mov r1,#0x30000000; ldr r0,[r1]
  cpu.set_ram_access(kSdram, RamAccess::FetchOnly, "while SDRAM is in self-refresh");
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::BoardError);
  EXPECT_NE(diag.error().find("read of 4 bytes at 0x30000000 while SDRAM is in self-refresh"), std::string::npos);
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

// ---------------------------------------------------------------------------------------------
// Coprocessor transfers

const std::vector<std::uint32_t> kCoprocessorProgram = {
    0xe3a00451,  // mov r0,#0x51000000
    0xee030f10,  // mcr p15,0,r0,c3,c0,0    domains written 0x51000000
    0xee131f10,  // mrc p15,0,r1,c3,c0,0    read back 0x51000000
    0xe3811001,  // orr r1,r1,#1
    0xee031f10,  // mcr p15,0,r1,c3,c0,0    written 0x51000001
    0xe3500000,  // cmp r0,#0
    0x0e032f10,  // mcreq p15,0,r2,c3,c0,0  condition fails: not executed
    0xee112f10,  // mrc p15,0,r2,c1,c0,0    control register
    kIdle,
};

std::string describe(const CoprocessorAccess& a) {
  char text[128];
  std::snprintf(text, sizeof text, "%s p%u,%u,c%u,c%u,%u 0x%08X at pc 0x%X, %s", a.is_write ? "mcr" : "mrc",
                a.coprocessor, a.opc1, a.crn, a.crm, a.opc2, a.value, a.pc, format_time(a.time).c_str());
  return text;
}

// Each transfer once, in order, with the value the instruction moved, its PC and the board time
// of its instruction; the same again when the translated code runs a second time.
TEST_F(CpuTest, CoprocessorTransfersAreRecordedAsTheyExecute) {
  std::vector<CoprocessorAccess> ops;
  cpu.watch_coprocessor([&](const CoprocessorAccess& a) { ops.push_back(a); });
  load(kCoprocessorProgram);
  const std::uint32_t control = cpu.cp15(1);
  for (int pass = 1; pass <= 2; ++pass) {
    ops.clear();
    cpu.reset(kCode);
    const Picos start = cpu.now();
    cpu.run(start + kPicosPerMilli);
    const struct {
      std::uint32_t pc;
      bool is_write;
      unsigned crn;
      std::uint32_t value;
    } kExpected[] = {{kCode + 4, true, 3, 0x51000000},
                     {kCode + 8, false, 3, 0x51000000},
                     {kCode + 16, true, 3, 0x51000001},
                     {kCode + 28, false, 1, control}};
    ASSERT_EQ(ops.size(), std::size(kExpected)) << "pass " << pass;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto& e = kExpected[i];
      EXPECT_TRUE(ops[i].pc == e.pc && ops[i].is_write == e.is_write && ops[i].coprocessor == 15 && ops[i].opc1 == 0 &&
                  ops[i].crn == e.crn && ops[i].crm == 0 && ops[i].opc2 == 0 && ops[i].value == e.value)
          << "pass " << pass << ", transfer " << i + 1 << ": " << describe(ops[i]);
      EXPECT_EQ(ops[i].time, start + cycles_to_picos((e.pc - kCode) / 4 + 1, kCoreHz)) << describe(ops[i]);
    }
  }
  EXPECT_EQ(cpu.cp15(3), 0x51000001u);
}

TEST_F(CpuTest, CoprocessorTransferTakenAsUndefinedIsNotRecorded) {
  std::vector<CoprocessorAccess> ops;
  cpu.watch_coprocessor([&](const CoprocessorAccess& a) { ops.push_back(a); });
  // mov r0,#0x10; msr cpsr_c,r0 (User mode); mrc p15,0,r1,c1,c0,0; b .
  load({0xe3a00010, 0xe121f000, 0xee111f10, kIdle});
  cpu.run(kPicosPerMilli);
  EXPECT_EQ(mode(), kModeUndefined) << "CP15 in User mode";
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 12);
  EXPECT_TRUE(ops.empty()) << describe(ops.front());
}

// ---------------------------------------------------------------------------------------------
// Debugger: breakpoints, single steps, watchpoints

// One step from the program's start: where the core is afterwards, and in which mode.
TEST_F(CpuTest, AnotherModesRegistersAreReadAndWrittenWithoutLeavingTheCurrentMode) {
  // msr cpsr_c,#0xd2 (IRQ mode); mov r0,sp; mov r1,lr; mrs r2,spsr
  load({0xe321f0d2, 0xe1a0000d, 0xe1a0100e, 0xe14f2000, kIdle});
  for (const std::uint32_t current : {kModeSvc, kModeUser}) {
    SCOPED_TRACE(current == kModeUser ? "from User mode" : "from SVC mode");
    cpu.set_reg(UC_ARM_REG_CPSR, current | kCpsrIrqDisable | kCpsrFiqDisable | (1u << 30));
    cpu.set_reg(UC_ARM_REG_SP, 0x100);
    cpu.set_reg(UC_ARM_REG_R8, 0x108);
    cpu.set_banked_register(kModeIrq, 13, 0x213);
    cpu.set_banked_register(kModeIrq, 14, 0x214);
    cpu.set_spsr(kModeIrq, 0x60000010);
    cpu.set_banked_register(kModeFiq, 8, 0x308);
    EXPECT_EQ(cpu.cpsr(), current | kCpsrIrqDisable | kCpsrFiqDisable | (1u << 30)) << "the mode and flags stay";
    EXPECT_EQ(cpu.reg(UC_ARM_REG_SP), 0x100u);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_R8), 0x108u) << "FIQ's r8 is its own";
    EXPECT_EQ(cpu.banked_register(current, 13), 0x100u);
    EXPECT_EQ(cpu.banked_register(kModeIrq, 13), 0x213u);
    EXPECT_EQ(cpu.banked_register(kModeIrq, 8), 0x108u) << "IRQ mode shares r8 with User mode";
    EXPECT_EQ(cpu.banked_register(kModeFiq, 8), 0x308u);
    EXPECT_EQ(cpu.spsr(kModeIrq), 0x60000010u);
  }
  cpu.set_reg(UC_ARM_REG_CPSR, kCpsrReset);
  cpu.set_reg(UC_ARM_REG_PC, kCode);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(r(0), 0x213u) << "the guest finds IRQ mode's SP";
  EXPECT_EQ(r(1), 0x214u);
  EXPECT_EQ(r(2), 0x60000010u);
}

TEST_F(CpuTest, SingleStepExecutesOneInstructionOrEntersAVector) {
  const struct {
    const char* what;
    std::vector<std::uint32_t> program;
    int steps;
    std::uint32_t pc;
    std::uint32_t mode;
    std::uint64_t instructions;
  } cases[] = {
      {"a plain instruction", {0xe3a00001, kIdle}, 1, kCode + 4, kModeSvc, 1},
      {"a branch to itself, with nothing to wake it", {kIdle}, 1, kCode, kModeSvc, 1},
      {"the same, three times", {kIdle}, 3, kCode, kModeSvc, 3},
      {"a software interrupt, into its vector", {0xef000000, kIdle}, 1, 0x08, kModeSvc, 1},
      {"an undefined instruction, into its vector", {0xe7f000f0, kIdle}, 1, 0x04, kModeUndefined, 1},
      // mov r0,#0x48000000; str r0,[r0] (raises the IRQ line); mov r1,#1
      {"a store that raises an enabled interrupt, into the IRQ vector",
       {0xe3a00312, 0xe5800000, 0xe3a01001},
       2,
       0x18,
       kModeIrq,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig f;
    f.device.on_write = [&] { f.cpu.set_interrupt_lines(true, false); };
    f.load(c.program);
    f.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);  // IRQ enabled
    f.cpu.set_single_step(true);
    for (int step = 0; step < c.steps; ++step) {
      ASSERT_EQ(f.cpu.run(kPicosPerSecond), StopReason::Debug) << "step " << step;
      EXPECT_EQ(f.cpu.debug_stop().kind, DebugStop::Step);
    }
    EXPECT_EQ(f.cpu.reg(UC_ARM_REG_PC), c.pc);
    EXPECT_EQ(f.mode(), c.mode);
    EXPECT_EQ(f.cpu.instructions(), c.instructions);
    EXPECT_EQ(f.r(1), 0u) << "nothing beyond the step ran";
  }
}

TEST_F(CpuTest, StepsThatHoldTheBoardTakeNoInterruptAndFireNoEvent) {
  // mov r0,#1; mov r1,#1; mov r2,#1; b .   IRQ enabled, the line high, an event due after 15 ns
  load({0xe3a00001, 0xe3a01001, 0xe3a02001, kIdle});
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  bool fired = false;
  scheduler.at(15 * kPicosPerNano, [&] { fired = true; });
  cpu.set_interrupt_lines(true, false);
  cpu.set_single_step(true, true);
  for (int step = 0; step < 3; ++step) ASSERT_EQ(cpu.run(kPicosPerSecond), StopReason::Debug) << "step " << step;
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 12) << "three instructions, no vector";
  EXPECT_EQ(mode(), kModeSvc);
  EXPECT_EQ(cpu.now(), 30 * kPicosPerNano);
  EXPECT_FALSE(fired) << "the event waits";
  // Not held: the interrupt is taken before the next instruction, once the event has fired.
  cpu.set_single_step(true, false);
  ASSERT_EQ(cpu.run(kPicosPerSecond), StopReason::Debug);
  EXPECT_TRUE(fired);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x18u);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), kCode + 16) << "taken where the held steps ended";
}

TEST_F(CpuTest, BreakpointStopsBeforeItsInstructionHoweverItIsReached) {
  // loop: add r0,r0,#1; add r1,r1,#1; b loop, IRQ enabled; the line rises at 10 us.
  load({0xe2800001, 0xe2811001, 0xeafffffc});
  poke(0x18, 0xe25ef004);  // subs pc,lr,#4
  cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
  scheduler.at(10 * kPicosPerMicro, [&] { cpu.set_interrupt_lines(true, false); });
  cpu.add_breakpoint(kCode + 4);  // reached by falling through
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.debug_stop().kind, DebugStop::Breakpoint);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 4);
  EXPECT_EQ(r(0), 1u);
  EXPECT_EQ(r(1), 0u) << "the instruction at the breakpoint has not run";
  EXPECT_EQ(cpu.instructions(), 1u);
  // Resumed there, the instruction runs and the next pass stops again.
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(r(1), 1u);
  EXPECT_EQ(r(0), 2u);
  EXPECT_EQ(cpu.instructions(), 4u);
  cpu.remove_breakpoint(kCode + 4);
  cpu.add_breakpoint(0x18);  // reached by the interrupt entry
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x18u);
  EXPECT_EQ(mode(), kModeIrq);
  EXPECT_GE(cpu.now(), 10 * kPicosPerMicro);
}

TEST_F(CpuTest, WatchpointStopsBeforeTheAccessAtTheAccessingInstruction) {
  // mov r1,#0x55; str r1,[r2]; ldr r3,[r2]; b .   with r2 = kData
  load({0xe3a01055, 0xe5821000, 0xe5923000, kIdle});
  cpu.set_reg(UC_ARM_REG_R2, kData);
  poke(kData, 0xAAAAAAAA);
  cpu.add_watchpoint(kData + 2, 1, WatchKind::Write);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.debug_stop().kind, DebugStop::Watchpoint);
  EXPECT_EQ(cpu.debug_stop().data_address, kData + 2);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 4) << "the store's own PC";
  EXPECT_EQ(peek(kData), 0xAAAAAAAAu) << "the store has not happened";
  EXPECT_EQ(cpu.instructions(), 1u);
  cpu.remove_watchpoint(kData + 2, 1, WatchKind::Write);
  cpu.add_watchpoint(kData, 4, WatchKind::Read);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), kCode + 8);
  EXPECT_EQ(peek(kData), 0x55u);
  EXPECT_EQ(r(3), 0u) << "the load has not happened";
  // Resumed at the load, it runs: the watchpoint does not stop the instruction it stopped before.
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit);
  EXPECT_EQ(r(3), 0x55u);
}

TEST_F(CpuTest, WatchpointUnderAKernelMappingStopsBeforeTheStore) {
  // A kernel's section mapping: VA 0xC0000000 onto SDRAM, and nothing at SDRAM's physical
  // addresses (the store put back must not be looked up there). At VA 0xC0001000:
  // mov r1,#0x55; str r1,[r2]; ldr r3,[r2]; b .   with r2 = VA 0xC0008000
  const std::uint32_t program[] = {0xe3a01055, 0xe5821000, 0xe5923000, kIdle};
  std::memcpy(&sdram[0x1000], program, sizeof program);
  std::memset(&sdram[0x8000], 0xAA, 4);
  enable_mmu();
  poke(kTable + 4 * 0xC00, kSdram | 0xC12);
  poke(kTable + 4 * (kSdram >> 20), 0);
  cpu.set_reg(UC_ARM_REG_PC, 0xC0001000);
  cpu.set_reg(UC_ARM_REG_R2, 0xC0008000);
  cpu.add_watchpoint(0xC0008000, 4, WatchKind::Write);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug) << diag.error();
  EXPECT_EQ(cpu.debug_stop().kind, DebugStop::Watchpoint);
  EXPECT_EQ(cpu.debug_stop().data_address, 0xC0008000u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001004u) << "the store's own PC";
  EXPECT_EQ(mode(), kModeSvc) << "no exception entered";
  EXPECT_EQ(sdram[0x8000], 0xAA) << "the store has not happened";
  // A debugger looks at every mode's registers meanwhile.
  for (const std::uint32_t other : {kModeUser, kModeFiq, kModeIrq, kModeAbort, kModeUndefined}) {
    cpu.banked_register(other, 13);
    if (other != kModeUser) cpu.spsr(other);
  }
  EXPECT_EQ(cpu.cpsr() & 0x1F, kModeSvc);
  // Resumed, the store happens; the read watchpoint then stops the load.
  cpu.remove_watchpoint(0xC0008000, 4, WatchKind::Write);
  cpu.add_watchpoint(0xC0008000, 4, WatchKind::Read);
  ASSERT_EQ(cpu.run(kPicosPerMilli), StopReason::Debug) << diag.error();
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0xC0001008u);
  EXPECT_EQ(sdram[0x8000], 0x55);
  EXPECT_EQ(cpu.run(kPicosPerMilli), StopReason::TimeLimit);
  EXPECT_EQ(r(3), 0x55u);
  EXPECT_EQ(mode(), kModeSvc);
}

// ---------------------------------------------------------------------------------------------
// Instructions whose condition fails

// Memory nobody wrote holds the board's fill pattern 0xDEADBEEF: cdple p14,10,c11,c13,c15,7, for a
// coprocessor the ARM920T does not have. While LE fails it is not executed (one cycle, nothing
// else); when LE passes it is undefined. The engine translates each one as a block of its own.
constexpr std::uint32_t kFill = 0xDEADBEEF;
constexpr std::uint32_t kFlagZ = 1u << 30;  // LE passes

struct SlideCase {
  const char* name;
  std::uint32_t cpsr;
  std::optional<Picos> irq_at;  // the IRQ line rises then
  std::optional<std::uint32_t> breakpoint;
  std::optional<std::uint32_t> stop_address;
  StopReason reason;
  std::uint32_t pc;  // where the run ends
  std::uint64_t instructions;
  std::uint32_t mode;
  std::uint32_t lr;  // of that mode, when entered
};

const SlideCase kSlideCases[] = {
    {"RunsToTheEndOfMemory", kCpsrReset, {}, {}, {}, StopReason::BoardError, kSdram + 0x100000, 0x40000, kModeSvc, 0},
    {"TakesAnIrqBeforeTheInstructionDueThen",
     kModeSvc,
     1 * kPicosPerMilli,
     {},
     {},
     StopReason::TimeLimit,
     0x18,
     100'000,
     kModeIrq,
     kSdram + 4 * 100'000 + 4},
    {"StopsAtABreakpoint", kCpsrReset, {}, kSdram + 0x800, {}, StopReason::Debug, kSdram + 0x800, 0x200, kModeSvc, 0},
    {"StopsAtTheStopAddress",
     kCpsrReset,
     {},
     {},
     kSdram + 0x1000,
     StopReason::ReachedAddress,
     kSdram + 0x1000,
     0x400,
     kModeSvc,
     0},
    {"IsUndefinedWhenTheConditionPasses",
     kCpsrReset | kFlagZ,
     {},
     {},
     {},
     StopReason::TimeLimit,
     0x04,
     1,
     kModeUndefined,
     kSdram + 4},
};

void PrintTo(const SlideCase& c, std::ostream* out) { *out << c.name; }

class FillPatternSlide : public ::testing::TestWithParam<SlideCase>, public Rig {};

TEST_P(FillPatternSlide, RunsAsTheArm920tWould) {
  const SlideCase& c = GetParam();
  for (std::size_t at = 0; at < sdram.size(); at += 4) std::memcpy(&sdram[at], &kFill, 4);
  cpu.reset(kSdram);
  cpu.set_reg(UC_ARM_REG_CPSR, c.cpsr);
  if (c.irq_at) scheduler.at(*c.irq_at, [this] { cpu.set_interrupt_lines(true, false); });
  if (c.breakpoint) cpu.add_breakpoint(*c.breakpoint);
  EXPECT_EQ(cpu.run(5 * kPicosPerMilli, c.stop_address), c.reason) << diag.error();
  EXPECT_EQ(cpu.pc(), c.pc);
  EXPECT_EQ(cpu.instructions(), c.instructions);
  EXPECT_EQ(mode(), c.mode);
  if (c.lr != 0) EXPECT_EQ(cpu.reg(UC_ARM_REG_LR), c.lr);
  if (c.reason == StopReason::BoardError)
    EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x30100000"), std::string::npos)
        << diag.error();
}

INSTANTIATE_TEST_SUITE_P(CpuTest, FillPatternSlide, ::testing::ValuesIn(kSlideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 16 MB of it, four million one-instruction blocks, filled the engine's 1 GB code buffer, and
// the engine crashed (SIGSEGV) where it chains translated blocks.
TEST(FillPatternSlide, ThroughSixteenMegabytesEndsWhereMemoryEnds) {
  constexpr std::uint32_t kSize = 16u << 20;
  Scheduler scheduler;
  Diagnostics diag(scheduler);
  Cpu cpu(scheduler, diag);
  std::vector<std::uint8_t> ram(kSize);
  for (std::size_t at = 0; at < ram.size(); at += 4) std::memcpy(&ram[at], &kFill, 4);
  cpu.map_unassigned(0, kSdram, "");
  cpu.map_ram(kSdram, kSize, ram.data(), RamAccess::Full, "SDRAM");
  cpu.map_unassigned(kSdram + kSize, 0x100000000ull - (kSdram + kSize), "");
  cpu.set_core_clock([](bool) { return kCoreHz; });
  cpu.reset(kSdram);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::BoardError);
  EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x31000000"), std::string::npos) << diag.error();
  EXPECT_EQ(cpu.instructions(), kSize / 4);
  EXPECT_EQ(cpu.now(), kSize / 4 * (kPicosPerSecond / kCoreHz));
}

// Memory full of "b next" is one block per instruction too, each taken: translated code is
// discarded whenever the budget is spent, and the run goes on as before, stop address included.
TEST_F(CpuTest, TranslatedCodeIsDiscardedWhenItsBudgetIsSpent) {
  constexpr std::uint32_t kStart = kSdram + 0xF0000;  // 64 KB before the end of SDRAM
  constexpr std::uint32_t kBranchToNext = 0xEAFFFFFF;
  for (std::size_t at = kStart - kSdram; at < sdram.size(); at += 4) std::memcpy(&sdram[at], &kBranchToNext, 4);
  cpu.set_translation_budget(1000);
  cpu.reset(kStart);
  ASSERT_EQ(cpu.run(kPicosPerSecond, kStart + 0x8000), StopReason::ReachedAddress) << diag.error();
  EXPECT_EQ(cpu.instructions(), 0x2000u);
  EXPECT_GE(cpu.translations_discarded(), 8u);
  EXPECT_EQ(cpu.run(kPicosPerSecond), StopReason::BoardError);
  EXPECT_NE(diag.error().find("jump into nowhere: instruction fetch at 0x30100000"), std::string::npos) << diag.error();
  EXPECT_EQ(cpu.instructions(), 0x4000u);
  EXPECT_GE(cpu.translations_discarded(), 16u);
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

// The same run stopped at breakpoints (in the loop and on the IRQ vector), single-stepped and
// stopped by a watchpoint, then resumed each time: every register access at the same board time
// with the same PC and value as in the run without stops.
TEST(CpuDeterminism, DebuggerStopsLeaveTheTraceOfTheFreeRun) {
  auto run_once = [](bool debugged) {
    Rig f;
    std::vector<std::string> lines;
    f.cpu.on_io_access = [&](const IoAccess& a) {
      lines.push_back(format_time(a.time) + " " + std::to_string(a.pc) + " " + std::to_string(a.value));
    };
    // loop: str r0,[r1,#4]; add r0,r0,#1; str r0,[r2]; b loop  (r1 = device, r2 = RAM)
    f.load({0xe5810004, 0xe2800001, 0xe5820000, 0xeafffffb});
    f.poke(0x18, 0xe25ef004);  // subs pc,lr,#4
    f.cpu.set_reg(UC_ARM_REG_R1, kDevice);
    f.cpu.set_reg(UC_ARM_REG_R2, kData);
    f.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
    f.pulse_irq(3 * kPicosPerMicro, 7 * kPicosPerMicro, kPicosPerMicro);
    constexpr Picos kEnd = 200 * kPicosPerMicro;
    if (debugged) {
      f.cpu.add_breakpoint(kCode + 4);
      for (int stop = 0; stop < 40; ++stop) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.remove_breakpoint(kCode + 4);
      f.cpu.set_single_step(true);
      for (int step = 0; step < 60; ++step) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.set_single_step(false);
      f.cpu.add_breakpoint(0x18);
      for (int stop = 0; stop < 5; ++stop) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.remove_breakpoint(0x18);
      f.cpu.add_watchpoint(kData, 4, WatchKind::Write);
      for (int stop = 0; stop < 20; ++stop) EXPECT_EQ(f.cpu.run(kEnd), StopReason::Debug);
      f.cpu.remove_watchpoint(kData, 4, WatchKind::Write);
    }
    EXPECT_EQ(f.cpu.run(kEnd), StopReason::TimeLimit);
    return lines;
  };
  const auto free_run = run_once(false);
  EXPECT_GT(free_run.size(), 1000u);
  EXPECT_EQ(run_once(true), free_run);
}

}  // namespace
}  // namespace vboard
