// The rig the CPU layer's tests share: tiny hand-assembled ARM programs (the assembly is beside
// each word) on a memory map with boot RAM, SDRAM-like RAM, a fake register block and unassigned
// space.
#pragma once
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "cpu/cpu.hpp"

namespace vboard::cpu_test_rig {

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

// Register accesses: a store and a load to the fake block, then a load from unassigned space.
inline const std::vector<std::uint32_t> kIoProgram = {
    0xe3a01312,  // mov r1,#0x48000000
    0xe3a00011,  // mov r0,#0x11
    0xe5810004,  // str r0,[r1,#4]
    0xe5912008,  // ldr r2,[r1,#8]
    0xe3a0345b,  // mov r3,#0x5B000000
    0xe5934000,  // ldr r4,[r3]
    0xe3a05001,  // mov r5,#1
    kIdle,
};

}  // namespace vboard::cpu_test_rig
