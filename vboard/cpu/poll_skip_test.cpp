// Polling loops run with pass skipping and without: registers, flags, instruction count, board
// time and the reads reported must be the same to the picosecond; only the work differs.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cpu/cpu.hpp"
#include "cpu/poll_loop.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kCode = 0x1000;
constexpr std::uint32_t kDevice = 0x48000000;
constexpr std::uint64_t kCoreHz = 100'000'000;
constexpr std::uint32_t kIdle = 0xEAFFFFFE;  // b .

// Registers a polling loop waits on. +0x0 counts down by one each microsecond from 1000 to 0
// (a falling value: the layer solves a bound on it without stepping through the values);
// +0x4 reads 2 once ready() happened, else 0; +0x8 reads 0x1234 for ever; +0xC counts its reads
// (a read with an effect, so its model foretells nothing).
class PolledDevice : public Device {
 public:
  PolledDevice(Scheduler& scheduler, Diagnostics& d) : Device("POLLED", d), scheduler_(scheduler) {}
  void reset() override {}
  void save(StateWriter&) const override {}
  void load(StateReader&) override {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    if (offset == 0xC) {
      ++counted_reads;
      if (on_counted_read) on_counted_read(counted_reads);
    }
    return peek(offset, size);
  }
  std::uint32_t peek(std::uint32_t offset, unsigned) const override {
    switch (offset) {
      case 0x0: return counter_at(scheduler_.now());
      case 0x4: return ready ? 2 : 0;
      case 0x8: return 0x1234;
      case 0xC: return counted_reads;
      default: return 0;
    }
  }
  void write(std::uint32_t, unsigned, std::uint32_t) override {}
  std::optional<SteadyRead> steady_read(std::uint32_t offset, unsigned, Picos at) const override {
    switch (offset) {
      case 0x0: {
        const std::uint32_t value = counter_at(at);
        return SteadyRead{value, value == 0 ? kNever : (at / kPicosPerMicro + 1) * kPicosPerMicro, kNever};
      }
      case 0x4: return SteadyRead{ready ? 2u : 0u, kNever};
      case 0x8: return SteadyRead{0x1234, kNever};
      default: return std::nullopt;
    }
  }

  bool ready = false;
  std::uint32_t counted_reads = 0;
  std::function<void(std::uint32_t)> on_counted_read;  // with the count

 private:
  static std::uint32_t counter_at(Picos t) {
    const Picos us = t / kPicosPerMicro;
    return us >= 1000 ? 0 : static_cast<std::uint32_t>(1000 - us);
  }
  Scheduler& scheduler_;
};

struct Rig {
  Rig() : diag(scheduler), device(scheduler, diag), ram(0x10000) {
    cpu.map_ram(0, 0x10000, ram.data(), RamAccess::Full, "RAM");
    cpu.map_unassigned(0x10000, kDevice - 0x10000, "");
    cpu.map_device(kDevice, 0x1000, device);
    cpu.map_unassigned(kDevice + 0x1000, 0x100000000ull - (kDevice + 0x1000), "");
    cpu.set_core_clock([](bool) { return kCoreHz; });
    diag.set_pc_source([this] { return cpu.pc(); });
    for (std::uint32_t vector = 0; vector < 0x20; vector += 4) poke(vector, kIdle);
  }
  void poke(std::uint32_t address, std::uint32_t word) { std::memcpy(&ram[address], &word, 4); }

  Scheduler scheduler;
  Diagnostics diag;
  PolledDevice device;
  std::vector<std::uint8_t> ram;
  Cpu cpu{scheduler, diag};
};

constexpr std::uint32_t kMovR0Device = 0xe3a00312;  // mov r0,#0x48000000
constexpr std::uint32_t kExitMark = 0xe3a05001;     // mov r5,#1: the loop was left

struct PollCase {
  const char* name;
  std::vector<std::uint32_t> program;
  std::function<void(Rig&)> setup;
  Picos limit;
  bool skips;  // whether passes can be skipped at all
};

const PollCase kPollCases[] = {
    {"CounterBelowAnImmediate",
     {kMovR0Device, 0xe5901000, 0xe3510f7d, 0x8afffffc, kExitMark, kIdle},  // ldr r1,[r0]; cmp r1,#500; bhi
     nullptr,
     800 * kPicosPerMicro,
     true},
    {"CounterBelowARegister",
     {kMovR0Device, 0xe3a02f4b, 0xe5901000, 0xe1520001, 0x9afffffc, kExitMark, kIdle},  // mov r2,#300;
     nullptr,
     800 * kPicosPerMicro,
     true},  // cmp r2,r1; bls
    {"CounterThroughANegativeOffset",
     {kMovR0Device, 0xe2800010, 0xe5101010, 0xe3510f7d, 0x8afffffc, kExitMark, kIdle},  // add r0,#16;
     nullptr,
     800 * kPicosPerMicro,
     true},  // ldr r1,[r0,#-16]
    {"StatusBitSetByAnEvent",
     {kMovR0Device, 0xe5901004, 0xe3110002, 0x0afffffc, kExitMark, kIdle},  // ldr r1,[r0,#4]; tst r1,#2; beq
     [](Rig& rig) { rig.scheduler.at(37 * kPicosPerMicro + 345'678, [&rig] { rig.device.ready = true; }); },
     100 * kPicosPerMicro,
     true},
    {"StatusByteSetByAnEvent",
     {kMovR0Device, 0xe5d01004, 0xe3310000, 0x0afffffc, kExitMark, kIdle},  // ldrb r1,[r0,#4]; teq r1,#0; beq
     [](Rig& rig) { rig.scheduler.at(12 * kPicosPerMicro + 5, [&rig] { rig.device.ready = true; }); },
     100 * kPicosPerMicro,
     true},
    {"HalfWordThatNeverChangesUntilTheLimit",
     {kMovR0Device, 0xe1d010b8, 0xe3110102, 0x0afffffc, kExitMark, kIdle},  // ldrh r1,[r0,#8];
     nullptr,
     123 * kPicosPerMicro + 4'567,
     true},  // tst r1,#0x80000000; beq
    {"MaskedInterruptPendingThroughout",
     {kMovR0Device, 0xe5901004, 0xe3110002, 0x0afffffc, kExitMark, kIdle},
     [](Rig& rig) {
       rig.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc | kCpsrIrqDisable | kCpsrFiqDisable);
       rig.scheduler.at(5 * kPicosPerMicro, [&rig] { rig.cpu.set_interrupt_lines(true, false); });
       rig.scheduler.at(61 * kPicosPerMicro, [&rig] { rig.device.ready = true; });
     },
     100 * kPicosPerMicro,
     true},
    {"InterruptTakenInTheLoop",
     {kMovR0Device, 0xe5901004, 0xe3110002, 0x0afffffc, kExitMark, kIdle},
     [](Rig& rig) {
       rig.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
       rig.scheduler.at(44 * kPicosPerMicro + 1, [&rig] { rig.cpu.set_interrupt_lines(true, false); });
     },
     100 * kPicosPerMicro,
     true},
    // Loops of more than one block, or of more than three instructions, are followed pass by pass.
    {"TwoBlocksWithLoadsFromMemory",
     {kMovR0Device, 0xe3a03a02,                        // mov r3,#0x2000
      0xe5901004, 0xe5932000, 0xe1110002, 0x1a000002,  // 1: ldr r1,[r0,#4]; ldr r2,[r3]; tst r1,r2; bne 2f
      0xe3530000, 0xe5934004, 0x1afffff8,              // cmp r3,#0; ldr r4,[r3,#4]; bne 1b
      kExitMark, kIdle},                               // 2:
     [](Rig& rig) {
       rig.poke(0x2000, 2);  // the mask, as a driver keeps it in memory
       rig.scheduler.at(37 * kPicosPerMicro + 345'678, [&rig] { rig.device.ready = true; });
     },
     100 * kPicosPerMicro,
     true},
    {"FourInstructionsUntilAFieldIsZero",
     {kMovR0Device, 0xe5901004, 0xe2011002, 0xe3310000, 0x0afffffb, kExitMark, kIdle},  // ldr r1,[r0,#4];
     [](Rig& rig) { rig.scheduler.at(12 * kPicosPerMicro + 5, [&rig] { rig.device.ready = true; }); },  // and r1,
     100 * kPicosPerMicro,                                                                              // r1,#2;
     true},                                                                                             // teq; beq
    {"LoopThatStoresIsNotSkipped",
     {kMovR0Device, 0xe3a03a02, 0xe5901004, 0xe5831000, 0xe3110002, 0x0afffffb, kExitMark, kIdle},  // str r1,[r3]
     [](Rig& rig) { rig.scheduler.at(40 * kPicosPerMicro, [&rig] { rig.device.ready = true; }); },
     100 * kPicosPerMicro,
     false},
    {"LoopThatCountsIsNotSkipped",
     {kMovR0Device, 0xe5901004, 0xe2844001, 0xe3110002, 0x0afffffb, kExitMark, kIdle},  // add r4,r4,#1
     [](Rig& rig) { rig.scheduler.at(40 * kPicosPerMicro, [&rig] { rig.device.ready = true; }); },
     100 * kPicosPerMicro,
     false},
    // Copies from a register into memory are made on the host, read by read (+0xC counts its reads).
    {"BytesCopiedFromARegister",
     {kMovR0Device, 0xe3a01a02, 0xe2813c02,            // mov r1,#0x2000; add r3,r1,#0x200
      0xe5d0200c, 0xe4c12001, 0xe1510003, 0x1afffffb,  // 1: ldrb r2,[r0,#12]; strb r2,[r1],#1; cmp r1,r3; bne 1b
      kExitMark, kIdle},
     nullptr,
     100 * kPicosPerMicro,
     true},
    {"WordsCopiedOverTwoPagesAndAnEvent",
     {kMovR0Device, 0xe3a01a02, 0xe2813b02,            // mov r1,#0x2000; add r3,r1,#0x800
      0xe590200c, 0xe4812004, 0xe1510003, 0x1afffffb,  // 1: ldr r2,[r0,#12]; str r2,[r1],#4; cmp r1,r3; bne 1b
      kExitMark, kIdle},
     [](Rig& rig) { rig.scheduler.at(3 * kPicosPerMicro + 7, [&rig] { rig.device.ready = true; }); },
     100 * kPicosPerMicro,
     true},
    {"HalfWordsCopiedUntilAReadRaisesAnInterrupt",
     {kMovR0Device, 0xe3a01a02, 0xe2813c02,            // mov r1,#0x2000; add r3,r1,#0x200
      0xe1d020bc, 0xe0c120b2, 0xe1510003, 0x1afffffb,  // 1: ldrh r2,[r0,#12]; strh r2,[r1],#2; cmp r1,r3; bne 1b
      kExitMark, kIdle},
     [](Rig& rig) {
       rig.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);  // taken after the load, before its store
       rig.device.on_counted_read = [&rig](std::uint32_t count) {
         if (count == 100) rig.cpu.set_interrupt_lines(true, false);
       };
     },
     100 * kPicosPerMicro,
     true},
    {"ReadWithAnEffectIsNotSkipped",
     {kMovR0Device, 0xe590100c, 0xe3510f7d, 0x3afffffc, kExitMark, kIdle},  // ldr r1,[r0,#12]; cmp r1,#500;
     nullptr,
     100 * kPicosPerMicro,
     false},  // blo
};

// Fills of memory: the firmware's run of half-words, r0 the destination, r1 the count, r2 the
// stride in elements, r3 the value; eight stores a pass while more than seven are left.
const std::vector<std::uint32_t> kHalfWordRun = {
    0xe3a0c006, 0xe3a0e00a, 0xe3a0400c, 0xe3a0500e,  // mov ip,#6; mov lr,#10; mov r4,#12; mov r5,#14
    0xe00c0c92, 0xe00e0e92, 0xe0040492, 0xe0050592,  // mul ip,r2,ip; mul lr,r2,lr; mul r4,..; mul r5,..
    0xe1a06082, 0xe1a07102, 0xe1a08182, 0xe1a02202,  // lsl r6,r2,#1; lsl r7,r2,#2; lsl r8,r2,#3; lsl r2,#4
    0xe3510007, 0x8a000004,                          // 1: cmp r1,#7; bhi 3f
    0xe2511001, 0xe1c030b0, 0x0a00000c,              // 2: subs r1,r1,#1; strh r3,[r0]; beq 4f
    0xe0800006, 0xeafffffa,                          // add r0,r0,r6; b 2b
    0xe2511008, 0xe1c030b0, 0xe18030b6, 0xe18030b7,  // 3: subs r1,r1,#8; strh r3,[r0]; strh r3,[r0,r6]; ..r7
    0xe18030bc, 0xe18030b8, 0xe18030be, 0xe18030b4,  // strh r3,[r0,ip]; ..r8; ..lr; ..r4
    0xe18030b5, 0x10800002, 0x1affffed,              // strh r3,[r0,r5]; addne r0,r0,r2; bne 1b
    kExitMark,  kIdle};
// Bytes, four a pass in any order at immediate offsets, the rest one by one.
const std::vector<std::uint32_t> kByteRun = {
    0xe3510003, 0x8a000003,                          // 1: cmp r1,#3; bhi 3f
    0xe2511001, 0xe4c03001, 0x1afffffc, 0xea000006,  // 2: subs r1,r1,#1; strb r3,[r0],#1; bne 2b; b 4f
    0xe2511004, 0xe5c03002, 0xe5c03000, 0xe5c03003,  // 3: subs r1,r1,#4; strb r3,[r0,#2]; ..[r0]; ..#3
    0xe5c03001, 0x12800004, 0x1afffff2,              // strb r3,[r0,#1]; addne r0,r0,#4; bne 1b
    kExitMark,  kIdle};

// Words from four registers, 64 bytes a pass (the kernel's memset): ip the destination, r2 the
// count.
const std::vector<std::uint32_t> kRegisterBlockRun = {
    0xe2522040, 0xa8ac410a, 0xa8ac410a,  // 1: subs r2,r2,#64; stmiage ip!,{r1,r3,r8,lr}; ...
    0xa8ac410a, 0xa8ac410a, 0xcafffff9,  // stmiage ip!,{r1,r3,r8,lr}; stmiage ...; bgt 1b
    kExitMark,  kIdle};

std::function<void(Rig&)> fill(std::uint32_t dest, std::uint32_t count, std::uint32_t stride,
                               std::function<void(Rig&)> more = nullptr) {
  return [=](Rig& rig) {
    const std::uint32_t regs[] = {dest, count, stride, 0xA5C3F00F};
    for (int r = 0; r < 4; ++r) rig.cpu.set_reg(UC_ARM_REG_R0 + r, regs[r]);
    if (more) more(rig);
  };
}

// Sections for VA 0x00000000 and 0x00100000 onto the RAM; VA 0x002FF000 a small page onto RAM at
// 0x3000, with the device's section right after it.
void map_with_the_mmu(Rig& rig) {
  constexpr std::uint32_t kTable = 0x8000, kCoarse = 0xC000;
  rig.poke(kTable, 0x00000C12);
  rig.poke(kTable + 4, 0x00000C12);
  rig.poke(kTable + 8, kCoarse | 0x11);
  rig.poke(kCoarse + 4 * 0xFF, 0x3000 | 0xFF2);
  rig.poke(kTable + 12, kDevice | 0xC12);
  rig.cpu.set_cp15(2, 0, 0, kTable);
  rig.cpu.set_cp15(3, 0, 0, 0x55555555);
  rig.cpu.set_cp15(1, 0, 0, rig.cpu.cp15(1) | kControlMmu);
}

std::function<void(Rig&)> block_fill(std::uint32_t dest, std::uint32_t count,
                                     std::function<void(Rig&)> more = nullptr) {
  return [=](Rig& rig) {
    const std::pair<int, std::uint32_t> regs[] = {{UC_ARM_REG_R12, dest},      {UC_ARM_REG_R2, count},
                                                  {UC_ARM_REG_R1, 0x11223344}, {UC_ARM_REG_R3, 0x55667788},
                                                  {UC_ARM_REG_R8, 0x99AABBCC}, {UC_ARM_REG_LR, 0xDDEEFF00}};
    for (const auto& [r, value] : regs) rig.cpu.set_reg(r, value);
    if (more) more(rig);
  };
}

const PollCase kFillCases[] = {
    {"HalfWordsEightAPass", kHalfWordRun, fill(0x2000, 0xC05, 1), 100 * kPicosPerMicro, true},
    {"HalfWordsInAColumnOneByOne", kHalfWordRun, fill(0x2000, 0x25, 80), 100 * kPicosPerMicro, false},
    {"BytesFourAPass", kByteRun, fill(0x2001, 0x1803, 1), 100 * kPicosPerMicro, true},
    {"HalfWordsAcrossPages", kHalfWordRun, fill(0x2004, 0xC05, 1), 100 * kPicosPerMicro, true},
    {"InterruptDueMidway", kHalfWordRun,
     fill(0x2000, 0xC05, 1,
          [](Rig& rig) {
            rig.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
            rig.scheduler.at(17 * kPicosPerMicro + 3, [&rig] { rig.cpu.set_interrupt_lines(true, false); });
          }),
     100 * kPicosPerMicro, true},
    {"LimitMidway", kHalfWordRun, fill(0x2000, 0xC05, 1), 23 * kPicosPerMicro + 7, true},
    {"IntoUnassignedSpace", kHalfWordRun, fill(0x10000 - 0x610, 0x400, 1), 100 * kPicosPerMicro, true},
    {"PassAcrossIntoUnassignedSpace", kHalfWordRun, fill(0x10000 - 0x60C, 0x400, 1), 100 * kPicosPerMicro, true},
    {"WithTheMmuOn", kHalfWordRun, fill(0x00102000, 0xC05, 1, map_with_the_mmu), 100 * kPicosPerMicro, true},
    {"IntoDeviceRegistersWithTheMmuOn", kHalfWordRun, fill(0x002FFB00, 0x300, 1, map_with_the_mmu),
     100 * kPicosPerMicro, true},
    {"OverItsOwnCode", kByteRun, fill(kCode - 0x100, 0x200, 1), 100 * kPicosPerMicro, true},
    {"RegistersSixtyFourBytesAPass", kRegisterBlockRun, block_fill(0x2000, 0x1830), 100 * kPicosPerMicro, true},
    {"RegistersWithAnInterruptDueMidway", kRegisterBlockRun,
     block_fill(0x2000, 0x1830,
                [](Rig& rig) {
                  rig.cpu.set_reg(UC_ARM_REG_CPSR, kModeSvc);
                  rig.scheduler.at(3 * kPicosPerMicro + 3, [&rig] { rig.cpu.set_interrupt_lines(true, false); });
                }),
     100 * kPicosPerMicro, true},
    {"RegistersAcrossPagesWithTheMmuOn", kRegisterBlockRun, block_fill(0x00102008, 0x1830, map_with_the_mmu),
     100 * kPicosPerMicro, true},
    {"RegistersIntoDeviceRegistersWithTheMmuOn", kRegisterBlockRun, block_fill(0x002FFB00, 0x600, map_with_the_mmu),
     100 * kPicosPerMicro, true},
};

struct Outcome {
  std::string state;  // registers, flags, count, time, the device's own count
  std::string reads;  // every register access reported
  std::uint64_t skipped = 0;
};

Outcome run(const PollCase& c, bool skipping, bool observed) {
  Rig rig;
  for (std::size_t i = 0; i < c.program.size(); ++i) rig.poke(kCode + 4 * static_cast<std::uint32_t>(i), c.program[i]);
  rig.cpu.reset(kCode);
  rig.cpu.set_poll_skipping(skipping);
  if (c.setup) c.setup(rig);
  Outcome out;
  if (observed)
    rig.cpu.on_io_access = [&out](const IoAccess& a) {
      out.reads += std::to_string(a.time) + " " + std::to_string(a.pc) + " " + std::to_string(a.address) + " " +
                   std::to_string(a.size) + " " + std::to_string(a.value) + (a.is_write ? " w\n" : " r\n");
    };
  rig.cpu.run(c.limit);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) out.state += std::to_string(rig.cpu.reg(r)) + " ";
  out.state += std::to_string(rig.cpu.reg(UC_ARM_REG_SP)) + " " + std::to_string(rig.cpu.reg(UC_ARM_REG_LR)) + " pc " +
               std::to_string(rig.cpu.pc()) + " cpsr " + std::to_string(rig.cpu.cpsr()) + " count " +
               std::to_string(rig.cpu.instructions()) + " time " + std::to_string(rig.cpu.now()) + " reads " +
               std::to_string(rig.device.counted_reads) + " error \"" + rig.diag.error() + "\"";
  std::uint64_t memory = 14695981039346656037ull;
  for (std::uint8_t byte : rig.ram) memory = (memory ^ byte) * 1099511628211ull;  // FNV-1a
  out.state += " memory " + std::to_string(memory);
  out.skipped = rig.cpu.skipped_instructions();
  return out;
}

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

// The case run with every pass, skipped, and skipped with nothing observing the accesses: the
// same outcome each time. Returns the run of every pass.
Outcome expect_as_every_pass(const PollCase& c) {
  const Outcome every_pass = run(c, false, true);
  const Outcome skipped = run(c, true, true);
  const Outcome unobserved = run(c, true, false);
  EXPECT_EQ(every_pass.skipped, 0u);
  EXPECT_EQ(skipped.skipped > 0, c.skips) << skipped.skipped;
  EXPECT_EQ(skipped.state, every_pass.state);
  EXPECT_TRUE(skipped.reads == every_pass.reads) << "the reported accesses differ";
  EXPECT_EQ(unobserved.state, every_pass.state);
  return every_pass;
}

class PollSkipping : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollSkipping, GivesWhatRunningEveryPassGives) {
  EXPECT_GT(expect_as_every_pass(GetParam()).reads.size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Loops, PollSkipping, ::testing::ValuesIn(kPollCases),
                         [](const auto& info) { return std::string(info.param.name); });

class FillSkipping : public ::testing::TestWithParam<PollCase> {};

TEST_P(FillSkipping, GivesWhatEveryStoreGives) { expect_as_every_pass(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fills, FillSkipping, ::testing::ValuesIn(kFillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fill loop bodies: one SUBS, plain stores of one register through one base, ADDNE, BNE.
TEST(FillLoopDecode, TakesOnlyStoresOfOneValueThroughOneBase) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    bool loop;
  };
  const Case cases[] = {
      {"half-words at register offsets", {0xe2511008, 0xe1c030b0, 0xe18030b6, 0x10800002, 0x1affffed}, true},
      {"bytes at immediate offsets", {0xe2511004, 0xe5c03002, 0xe5c03000, 0x12800004, 0x1afffff2}, true},
      {"write-back store", {0xe2511008, 0xe5a03004, 0x10800002, 0x1affffed}, false},
      {"stores of two sizes", {0xe2511008, 0xe1c030b0, 0xe5803004, 0x10800002, 0x1affffed}, false},
      {"negative register offset", {0xe2511008, 0xe7403006, 0x10800002, 0x1affffed}, false},
      {"conditional store", {0xe2511008, 0x05803000, 0x10800002, 0x1affffed}, false},
      {"value from the counter", {0xe2531008, 0xe1c030b0, 0x10800002, 0x1affffed}, false},
      {"no SUBS first", {0xe2411008, 0xe1c030b0, 0x10800002, 0x1affffed}, false},
      {"offset in the base", {0xe2511008, 0xe18030b0, 0x10800002, 0x1affffed}, false},
      {"register blocks", {0xe2522040, 0xa8ac410a, 0xa8ac410a, 0xcafffffb}, true},
      {"register blocks of two lists", {0xe2522040, 0xa8ac410a, 0xe8ac0006, 0xcafffffb}, false},
      {"register block with the count", {0xe2522040, 0xe8ac0006, 0xcafffffc}, false},
      {"register block before its address", {0xe2522040, 0xe9ac000a, 0xcafffffc}, false},
      {"register block with no write-back", {0xe2522040, 0xe88c000a, 0xcafffffc}, false},
      {"register block with its base", {0xe2522040, 0xa8ac1002, 0xcafffffc}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_fill_body(kCode, c.words.data(), static_cast<unsigned>(c.words.size())).has_value(), c.loop)
        << c.what;
  FillLoop loop = *decode_fill_body(kCode + 0x18, &kByteRun[6], 7);
  const std::uint32_t head[] = {0xe3510003, 0x8a000003}, other_counter[] = {0xe3520003, 0x8a000003},
                      carry_set[] = {0xe3510003, 0x2a000003};
  EXPECT_EQ(loop.head, kCode);
  EXPECT_TRUE(decode_fill_head(loop, kCode + 0x18, head));
  EXPECT_EQ(loop.limit, 3u);
  EXPECT_FALSE(decode_fill_head(loop, kCode + 0x18, other_counter));
  EXPECT_FALSE(decode_fill_head(loop, kCode + 0x18, carry_set));
}

// Blocks that are no polling loop, or one the layer does not take apart, are left alone.
TEST(PollLoopDecode, TakesOnlyALoadACompareAndABranchBack) {
  struct Case {
    const char* what;
    std::uint32_t words[3];
    bool loop;
  };
  const Case cases[] = {
      {"ldr; tst; beq back", {0xe5901004, 0xe3110002, 0x0afffffc}, true},
      {"ldrh; cmp; bne back", {0xe1d010b8, 0xe3510001, 0x1afffffc}, true},
      {"branch elsewhere", {0xe5901004, 0xe3110002, 0x0afffffb}, false},
      {"write-back load", {0xe5b01004, 0xe3110002, 0x0afffffc}, false},
      {"load into its own base", {0xe5900004, 0xe3100002, 0x0afffffc}, false},
      {"conditional load", {0x05901004, 0xe3110002, 0x0afffffc}, false},
      {"ands instead of tst", {0xe5901004, 0xe2111002, 0x0afffffc}, false},
      {"shifted compare operand", {0xe5901004, 0xe1520101, 0x0afffffc}, false},
      {"store", {0xe5801004, 0xe3110002, 0x0afffffc}, false},
      {"pc-relative load", {0xe59f1004, 0xe3110002, 0x0afffffc}, false},
      {"branch with link", {0xe5901004, 0xe3110002, 0x0bfffffc}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_poll_loop(kCode, c.words).has_value(), c.loop) << c.what;
}

}  // namespace
}  // namespace vboard
