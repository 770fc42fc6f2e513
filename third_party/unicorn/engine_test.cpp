// The engine's own behaviour that the board relies on, one group per patch in patches/: each
// test fails on the engine as Debian ships it. Small ARM programs on a bare engine, no board.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unicorn/unicorn.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t kRam = 0x30000000, kRamSize = 1u << 20;
constexpr std::uint32_t kCode = kRam, kData = kRam + 0x8000, kTable = kRam + 0x40000;  // table: 16 KB aligned
constexpr std::uint32_t kKernelBase = 0xC0000000;  // a virtual section mapped onto the RAM
constexpr std::uint32_t kCodeBufferBytes = 32u << 20;

struct Engine {
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);

  explicit Engine(int model = UC_CPU_ARM_926) {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
    // A small code buffer: the engine's default 1 GB is committed whole by the first flush.
    EXPECT_EQ(uc_ctl_set_tcg_buffer_size(uc, kCodeBufferBytes), UC_ERR_OK);
    EXPECT_EQ(uc_ctl_set_cpu_model(uc, model), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map_ptr(uc, kRam, kRamSize, UC_PROT_ALL, ram.data()), UC_ERR_OK);
  }
  ~Engine() { uc_close(uc); }

  void code(const std::vector<std::uint32_t>& words, std::uint32_t at = kCode) {
    std::memcpy(&ram[at - kRam], words.data(), 4 * words.size());
  }
  std::uint32_t word(std::uint32_t at) const {
    std::uint32_t w;
    std::memcpy(&w, &ram[at - kRam], 4);
    return w;
  }
  void set_word(std::uint32_t at, std::uint32_t w) { std::memcpy(&ram[at - kRam], &w, 4); }
  std::uint32_t reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
  std::uint32_t cp15(unsigned crn, unsigned opc2 = 0) const {
    uc_arm_cp_reg cp{};
    cp.cp = 15;
    cp.crn = crn;
    cp.opc2 = opc2;
    uc_reg_read(uc, UC_ARM_REG_CP_REG, &cp);
    return static_cast<std::uint32_t>(cp.val);
  }
  void set_cp15(unsigned crn, std::uint32_t value) {
    uc_arm_cp_reg cp{};
    cp.cp = 15;
    cp.crn = crn;
    cp.val = value;
    uc_reg_write(uc, UC_ARM_REG_CP_REG, &cp);
  }
  // MMU on: the RAM identity-mapped and at kKernelBase, every other section a translation fault.
  void enable_mmu() {
    std::memset(&ram[kTable - kRam], 0, 16384);
    const std::uint32_t section = kRam | 0xC00 | 0x12;  // AP 11, domain 0, section
    set_word(kTable + 4 * (kRam >> 20), section);
    set_word(kTable + 4 * (kKernelBase >> 20), section);
    set_cp15(2, kTable);
    set_cp15(3, 0x1);  // domain 0: client
    set_cp15(1, cp15(1) | 1);
  }
  uc_err run(std::uint32_t from, std::uint32_t until) { return uc_emu_start(uc, from, until, 0, 0); }
};

// --- 0001: memory hooks see the virtual address.
TEST(EngineMemoryHooks, SeeTheVirtualAddressWithTheMmuOn) {
  Engine e;
  e.code({0xE5801000, 0xE5902004});  // str r1,[r0]; ldr r2,[r0,#4]
  std::vector<std::uint64_t> seen;
  uc_hook hook;
  auto record = +[](uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
    static_cast<std::vector<std::uint64_t>*>(user)->push_back(address);
  };
  ASSERT_EQ(
      uc_hook_add(e.uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(record), &seen, 1, 0),
      UC_ERR_OK);
  e.enable_mmu();
  e.set_reg(UC_ARM_REG_R0, kKernelBase + (kData - kRam));
  ASSERT_EQ(e.run(kCode, kCode + 8), UC_ERR_OK);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], kKernelBase + (kData - kRam)) << std::hex << "store hooked at 0x" << seen[0];
  EXPECT_EQ(seen[1], kKernelBase + (kData - kRam) + 4) << std::hex << "load hooked at 0x" << seen[1];
}

// --- 0002: aborts write the fault status and address registers before the interrupt hook runs.
struct AbortSeen {
  std::uint32_t intno = 0, dfsr = 0, far = 0, ifsr = 0;
  Engine* engine = nullptr;
};

void record_abort(uc_engine* uc, std::uint32_t intno, void* user) {
  auto* seen = static_cast<AbortSeen*>(user);
  seen->intno = intno;
  seen->dfsr = seen->engine->cp15(5);
  seen->far = seen->engine->cp15(6);
  seen->ifsr = seen->engine->cp15(5, 1);
  uc_emu_stop(uc);
}

TEST(EngineAborts, WriteTheFaultStatusAndAddress) {
  struct Case {
    const char* what;
    std::uint32_t instruction;
    std::uint32_t intno;  // the engine's exception number
    std::uint32_t dfsr, far, ifsr;
  } cases[] = {
      // A section translation fault on a load and on a store (status 0x5, domain 0).
      {"ldr from an unmapped section", 0xE5902000, 4, 0x5, 0x50000010, 0},
      {"str to an unmapped section", 0xE5802000, 4, 0x5, 0x50000010, 0},
      // A branch into an unmapped section: the prefetch abort's status.
      {"bx to an unmapped section", 0xE12FFF10, 3, 0, 0, 0x5},
  };
  for (const Case& c : cases) {
    Engine e;
    e.code({c.instruction});
    AbortSeen seen;
    seen.engine = &e;
    uc_hook hook;
    ASSERT_EQ(uc_hook_add(e.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&record_abort), &seen, 1, 0), UC_ERR_OK);
    e.enable_mmu();
    e.set_cp15(5, 0xDEAD);  // stale values the abort must replace
    e.set_cp15(6, 0xBEEF);
    e.set_reg(UC_ARM_REG_R0, 0x50000010);
    e.run(kCode, kCode + 4);
    EXPECT_EQ(seen.intno, c.intno) << c.what;
    if (c.intno == 4) {
      EXPECT_EQ(seen.dfsr & 0xFF, c.dfsr) << c.what << std::hex << ": DFSR 0x" << seen.dfsr;
      EXPECT_EQ(seen.far, c.far) << c.what << std::hex << ": FAR 0x" << seen.far;
    } else {
      EXPECT_EQ(seen.ifsr & 0xFF, c.ifsr) << c.what << std::hex << ": IFSR 0x" << seen.ifsr;
    }
  }
}

// --- 0003: a page that holds translated code is never marked clean.
// A store to a page before any code there is translated, then code translated on that page, then
// a store over that code: the next run must execute the new instruction. Both ways the engine can
// be set up: executable RAM with no hooks, and RAM that code comes from only through a fetch
// protection hook, with a memory hook (as the board maps it).
TEST(EngineSelfModifyingCode, RunsTheNewInstructionAfterAStoreToTheSamePage) {
  struct Case {
    const char* what;
    bool board_mapping;
  } cases[] = {{"executable RAM, no hooks", false}, {"fetched through a protection hook, memory hook", true}};
  for (const Case& c : cases) {
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> ram(kRamSize);
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926), UC_ERR_OK);
    ASSERT_EQ(
        uc_mem_map_ptr(uc, kRam, kRamSize, c.board_mapping ? UC_PROT_READ | UC_PROT_WRITE : UC_PROT_ALL, ram.data()),
        UC_ERR_OK);
    uc_hook hook;
    if (c.board_mapping) {
      auto allow = +[](uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*) { return true; };
      auto ignore = +[](uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*) {};
      ASSERT_EQ(uc_hook_add(uc, &hook, UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(allow), nullptr, 1, 0),
                UC_ERR_OK);
      ASSERT_EQ(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(ignore), nullptr, 1, 0), UC_ERR_OK);
    }
    // In one run: a store to the page, a call of the routine there, a store over its first
    // instruction, the call again.
    constexpr std::uint32_t kRoutine = kCode + 0x2000, kNearby = kRoutine + 0x40;
    const std::uint32_t program[] = {
        0xE5821000,  // str r1,[r2]     data on the routine's page, no code there yet
        0xEB0007FD,  // bl kRoutine
        0xE1A04000,  // mov r4,r0
        0xE5853000,  // str r3,[r5]     mov r0,#2 over the routine's translated mov r0,#1
        0xEB0007FA,  // bl kRoutine
    };
    std::memcpy(&ram[kCode - kRam], program, sizeof program);
    const std::uint32_t routine[] = {0xE3A00001, 0xE12FFF1E};  // mov r0,#1; bx lr
    std::memcpy(&ram[kRoutine - kRam], routine, sizeof routine);
    const std::uint32_t regs[][2] = {
        {UC_ARM_REG_R1, 0x12345678}, {UC_ARM_REG_R2, kNearby}, {UC_ARM_REG_R3, 0xE3A00002}, {UC_ARM_REG_R5, kRoutine}};
    for (const auto& [id, value] : regs) uc_reg_write(uc, static_cast<int>(id), &value);
    ASSERT_EQ(uc_emu_start(uc, kCode, kCode + sizeof program, 0, 0), UC_ERR_OK) << c.what;
    std::uint32_t first = 0, second = 0;
    uc_reg_read(uc, UC_ARM_REG_R4, &first);
    uc_reg_read(uc, UC_ARM_REG_R0, &second);
    EXPECT_EQ(first, 1u) << c.what;
    EXPECT_EQ(second, 2u) << c.what << ": the stale translation ran";
    uc_close(uc);
  }
}

// --- 0004: an ARM920T model.
#ifndef UC_CPU_ARM_920T
#define UC_CPU_ARM_920T (UC_CPU_ARM_MAX + 1)  // the engine as Debian ships it: no such model, the tests fail
#endif

TEST(EngineArm920t, IdentifiesAsTheArm920t) {
  Engine e(UC_CPU_ARM_920T);
  e.code({0xEE100F10, 0xEE101F30});  // mrc p15,0,r0,c0,c0,0; mrc p15,0,r1,c0,c0,1
  ASSERT_EQ(e.run(kCode, kCode + 8), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_R0), 0x41129200u) << "main ID";
  EXPECT_EQ(e.reg(UC_ARM_REG_R1), 0x0D172172u) << "cache type";
}

// ARMv4T: a load into the PC sets the PC and leaves the core in its state, whatever bit 0.
TEST(EngineArm920t, ALoadIntoThePcKeepsTheState) {
  constexpr std::uint32_t kTarget = kCode + 0x100;
  struct Case {
    const char* what;
    bool thumb;
    std::uint32_t instruction;  // halfword for Thumb
    std::uint32_t loaded;       // the word at kData
    std::uint32_t pc;           // afterwards
  } cases[] = {
      {"ldr pc,[r0] loading an odd address", false, 0xE590F000, kTarget | 1, kTarget},
      {"ldm r0,{pc} loading an odd address", false, 0xE8908000, kTarget | 1, kTarget},
      {"pop {pc} loading an odd address", false, 0xE8BD8000, kTarget | 1, kTarget},
      {"Thumb pop {pc} loading an odd address", true, 0xBD00, kTarget | 1, kTarget},
      {"Thumb pop {pc} loading an even address", true, 0xBD00, kTarget, kTarget},
  };
  for (const Case& c : cases) {
    Engine e(UC_CPU_ARM_920T);
    if (c.thumb) {
      const std::uint16_t half = static_cast<std::uint16_t>(c.instruction);
      std::memcpy(&e.ram[kCode - kRam], &half, 2);
    } else {
      e.code({c.instruction});
    }
    e.set_word(kData, c.loaded);
    e.set_reg(UC_ARM_REG_R0, kData);
    e.set_reg(UC_ARM_REG_SP, kData);
    ASSERT_EQ(uc_emu_start(e.uc, kCode | (c.thumb ? 1 : 0), 0, 0, 1), UC_ERR_OK) << c.what;
    EXPECT_EQ(e.reg(UC_ARM_REG_PC), c.pc) << c.what;
    EXPECT_EQ((e.reg(UC_ARM_REG_CPSR) >> 5) & 1, c.thumb ? 1u : 0u) << c.what << ": the Thumb bit changed";
  }
}

// The ARMv5 instructions (and the ARMv5 uses of ARMv4T's empty encodings) are undefined; the
// ARMv4T instructions sharing their encoding space execute. One instruction each.
TEST(EngineArm920t, ArmV5InstructionsAreUndefined) {
  struct Case {
    const char* assembly;
    bool thumb;
    std::uint32_t encoding;
    bool undefined;
  } cases[] = {
      {"clz r0,r1", false, 0xe16f0f11, true},
      {"blx r1", false, 0xe12fff31, true},
      {"blx #0", false, 0xfa000000, true},
      {"pld [r1]", false, 0xf5d1f000, true},
      {"bkpt #0", false, 0xe1200070, true},
      {"ldrd r0,[r2]", false, 0xe1c200d0, true},
      {"strd r0,[r2]", false, 0xe1c200f0, true},
      {"qadd r0,r1,r2", false, 0xe1020051, true},
      {"qdsub r0,r1,r2", false, 0xe1620051, true},
      {"smlabb r0,r1,r2,r3", false, 0xe1003281, true},
      {"smulwb r0,r1,r2", false, 0xe12002a1, true},
      {"smlawb r0,r1,r2,r3", false, 0xe1203281, true},
      {"smlalbb r0,r1,r2,r3", false, 0xe1410382, true},
      {"smulbb r0,r1,r2", false, 0xe1600281, true},
      {"mcrr p15,0,r0,r1,c0", false, 0xec410f00, true},
      {"mrc2 p15,0,r0,c1,c0,0", false, 0xfe110f10, true},
      {"bx lr", false, 0xe12fff1e, false},
      {"ldrh r0,[r1]", false, 0xe1d100b0, false},
      {"strh r0,[r1]", false, 0xe1c100b0, false},
      {"ldrsb r0,[r1]", false, 0xe1d100d0, false},
      {"ldrsh r0,[r1]", false, 0xe1d100f0, false},
      {"mul r0,r1,r2", false, 0xe0000291, false},
      {"umull r0,r1,r2,r3", false, 0xe0810392, false},
      {"smlal r0,r1,r2,r3", false, 0xe0e10392, false},
      {"swp r0,r2,[r1]", false, 0xe1010092, false},
      {"swpb r0,r2,[r1]", false, 0xe1410092, false},
      {"mrs r0,cpsr", false, 0xe10f0000, false},
      {"Thumb blx r1", true, 0x4788, true},
      {"Thumb bkpt #0", true, 0xbe00, true},
      {"Thumb blx (second half)", true, 0xe800, true},
      {"Thumb bx lr", true, 0x4770, false},
      {"Thumb bl (second half)", true, 0xf800, false},
      {"Thumb adds r0,r1,#0", true, 0x1c08, false},
  };
  for (const Case& c : cases) {
    Engine e(UC_CPU_ARM_920T);
    if (c.thumb) {
      const std::uint16_t half = static_cast<std::uint16_t>(c.encoding);
      std::memcpy(&e.ram[kCode - kRam], &half, 2);
    } else {
      e.code({c.encoding});
    }
    e.set_reg(UC_ARM_REG_R1, kData);
    e.set_reg(UC_ARM_REG_R2, kData);
    e.set_reg(UC_ARM_REG_LR, kCode + 0x100);
    const uc_err err = uc_emu_start(e.uc, kCode | (c.thumb ? 1 : 0), 0, 0, 1);
    EXPECT_EQ(err == UC_ERR_INSN_INVALID, c.undefined) << c.assembly << ": " << uc_strerror(err);
  }
}

// --- 0005 (on the ARM926, which the rule covers as well): SCTLR.A makes misaligned halfword and word accesses fault
// (status 0x1, FAR the address); a byte access never does.
TEST(EngineAlignmentChecking, MisalignedAccessesFaultWithTheABitSet) {
  struct Case {
    const char* what;
    std::uint32_t instruction;
    std::uint32_t offset;  // from kData
    bool faults;
  } cases[] = {
      {"ldr at +1", 0xE5902000, 1, true},   {"ldr at +2", 0xE5902000, 2, true},   {"str at +3", 0xE5802000, 3, true},
      {"ldrh at +1", 0xE1D020B0, 1, true},  {"strh at +1", 0xE1C020B0, 1, true},  {"ldm at +2", 0xE890000C, 2, true},
      {"stm at +1", 0xE880000C, 1, true},   {"ldrb at +1", 0xE5D02000, 1, false}, {"ldr at +0", 0xE5902000, 0, false},
      {"ldrh at +2", 0xE1D020B0, 2, false},
  };
  for (const Case& c : cases) {
    Engine e;  // the ARM926: these rules hold for every core before ARMv6
    e.code({c.instruction});
    AbortSeen seen;
    seen.engine = &e;
    uc_hook hook;
    ASSERT_EQ(uc_hook_add(e.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&record_abort), &seen, 1, 0), UC_ERR_OK);
    e.set_cp15(1, e.cp15(1) | 2);  // A
    e.set_reg(UC_ARM_REG_R0, kData + c.offset);
    e.run(kCode, kCode + 4);
    EXPECT_EQ(seen.intno, c.faults ? 4u : 0u) << c.what;
    if (c.faults) {
      EXPECT_EQ(seen.dfsr & 0xF, 0x1u) << c.what << std::hex << ": DFSR 0x" << seen.dfsr;
      EXPECT_EQ(seen.far, kData + c.offset) << c.what << std::hex << ": FAR 0x" << seen.far;
    }
  }
}

// --- 0006: with the A bit clear, the ARMv4T makes a misaligned access as one aligned access.
TEST(EngineArmV4tMisaligned, AccessesTheAlignedWord) {
  constexpr std::uint32_t kWord0 = 0x44332211, kWord1 = 0x88776655, kStored = 0xAABBCCDD;
  struct Case {
    const char* what;
    std::uint32_t instruction;
    std::uint32_t offset;                 // r0 = kData + offset
    std::uint32_t r2, r3;                 // expected afterwards (loads)
    std::uint32_t word0, word1;           // expected memory afterwards
    std::uint32_t r0_after_offset = ~0u;  // r0 - kData after a write-back, when checked
  } cases[] = {
      {"ldr r2,[r0] at +1", 0xE5902000, 1, 0x11443322, 0, kWord0, kWord1},
      {"ldr r2,[r0] at +2", 0xE5902000, 2, 0x22114433, 0, kWord0, kWord1},
      {"ldr r2,[r0] at +3", 0xE5902000, 3, 0x33221144, 0, kWord0, kWord1},
      {"ldr r2,[r0],#4 at +3, written back", 0xE4902004, 3, 0x33221144, 0, kWord0, kWord1, 7},
      {"ldrh r2,[r0] at +1", 0xE1D020B0, 1, 0x2211, 0, kWord0, kWord1},
      {"ldrsh r2,[r0] at +5", 0xE1D020F0, 5, 0x6655, 0, kWord0, kWord1},
      {"str r1,[r0] at +2", 0xE5801000, 2, 0, 0, kStored, kWord1},
      {"strh r1,[r0] at +3", 0xE1C010B0, 3, 0, 0, 0xCCDD2211, kWord1},
      {"ldm r0,{r2,r3} at +2", 0xE890000C, 2, kWord0, kWord1, kWord0, kWord1},
      {"ldmia r0!,{r2,r3} at +1, written back", 0xE8B0000C, 1, kWord0, kWord1, kWord0, kWord1, 9},
      {"stm r0,{r1} at +3", 0xE8800002, 3, 0, 0, kStored, kWord1},
      {"swp r2,r1,[r0] at +1", 0xE1002091, 1, 0x11443322, 0, kStored, kWord1},
  };
  for (const Case& c : cases) {
    Engine e;  // the ARM926: these rules hold for every core before ARMv6
    e.code({c.instruction});
    e.set_word(kData, kWord0);
    e.set_word(kData + 4, kWord1);
    e.set_reg(UC_ARM_REG_R0, kData + c.offset);
    e.set_reg(UC_ARM_REG_R1, kStored);
    e.set_reg(UC_ARM_REG_R2, 0);
    e.set_reg(UC_ARM_REG_R3, 0);
    ASSERT_EQ(e.run(kCode, kCode + 4), UC_ERR_OK) << c.what;
    EXPECT_EQ(e.reg(UC_ARM_REG_R2), c.r2) << c.what << std::hex << ": r2 0x" << e.reg(UC_ARM_REG_R2);
    EXPECT_EQ(e.reg(UC_ARM_REG_R3), c.r3) << c.what << std::hex << ": r3 0x" << e.reg(UC_ARM_REG_R3);
    EXPECT_EQ(e.word(kData), c.word0) << c.what << std::hex << ": first word 0x" << e.word(kData);
    EXPECT_EQ(e.word(kData + 4), c.word1) << c.what << std::hex << ": second word 0x" << e.word(kData + 4);
    if (c.r0_after_offset != ~0u) {
      EXPECT_EQ(e.reg(UC_ARM_REG_R0) - kData, c.r0_after_offset) << c.what;
    }
  }
}

// --- 0007: register-window callbacks and memory hooks see the PC of the accessing instruction.
struct PcsSeen {
  Engine* engine = nullptr;
  std::vector<std::uint32_t> pcs;
};

TEST(EngineAccessCallbacks, SeeThePcOfTheAccessingInstruction) {
  constexpr std::uint32_t kWindow = 0x48000000;
  const std::vector<std::uint32_t> program = {
      0xE1A00000,  // nop
      0xE5901000,  // ldr r1,[r0]
      0xE1A00000,  // nop
      0xE5801004,  // str r1,[r0,#4]
      0xE5921000,  // ldr r1,[r2]      (RAM, seen by the memory hook)
  };
  Engine e;
  PcsSeen seen;
  seen.engine = &e;
  auto read = +[](uc_engine*, std::uint64_t, unsigned, void* user) -> std::uint64_t {
    auto* s = static_cast<PcsSeen*>(user);
    s->pcs.push_back(s->engine->reg(UC_ARM_REG_PC));
    return 0;
  };
  auto write = +[](uc_engine*, std::uint64_t, unsigned, std::uint64_t, void* user) {
    auto* s = static_cast<PcsSeen*>(user);
    s->pcs.push_back(s->engine->reg(UC_ARM_REG_PC));
  };
  auto hook = +[](uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
    auto* s = static_cast<PcsSeen*>(user);
    s->pcs.push_back(s->engine->reg(UC_ARM_REG_PC));
  };
  ASSERT_EQ(uc_mmio_map(e.uc, kWindow, 0x1000, read, &seen, write, &seen), UC_ERR_OK);
  uc_hook h;
  ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hook), &seen, kData, kData + 3), UC_ERR_OK);
  e.code(program);
  e.set_reg(UC_ARM_REG_R0, kWindow);
  e.set_reg(UC_ARM_REG_R2, kData);
  ASSERT_EQ(e.run(kCode, kCode + 4 * program.size()), UC_ERR_OK);
  // The window's read and write, then the hooked RAM read.
  EXPECT_EQ(seen.pcs, (std::vector<std::uint32_t>{kCode + 4, kCode + 12, kCode + 16}));
}

// --- 0008: with a block hook, translating blocks and flushing them leaves the heap as it was.
TEST(EngineBlockHook, KeepsNothingPerBlockAcrossAFlush) {
  Engine e;
  for (std::uint32_t at = kCode; at < kData; at += 4) e.set_word(at, 0xEAFFFFFF);  // b next: a block each
  uc_hook hook;
  ASSERT_EQ(
      uc_hook_add(e.uc, &hook, UC_HOOK_BLOCK,
                  reinterpret_cast<void*>(+[](uc_engine*, std::uint64_t, std::uint32_t, void*) {}), nullptr, 1, 0),
      UC_ERR_OK);
  const auto walk = [&](std::uint32_t from, std::uint32_t to) {
    ASSERT_EQ(e.run(from, to), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_flush_tb(e.uc), UC_ERR_OK);
  };
  constexpr std::uint32_t kHalf = kCode + (kData - kCode) / 2;
  walk(kCode, kHalf);  // the engine's own tables reach their size
  const std::size_t before = mallinfo2().uordblks;
  walk(kHalf, kData);  // 4,096 blocks more, at other addresses
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 16 * 1024) << "the heap grew by " << (after - before) << " bytes";
}

// --- 0009: an inline instruction counter, and a limit that calls the host before a block.
std::uint64_t insn_count(uc_engine* uc) {
  std::uint64_t count = ~0ull;
  EXPECT_EQ(uc_ctl_get_insn_count(uc, &count), UC_ERR_OK);
  return count;
}

// mov r0,#100; loop: subs r0,r0,#1; bne loop; nop: blocks of 3, then 2 (x99), then the nop.
const std::vector<std::uint32_t> kCountedLoop = {0xE3A00064, 0xE2500001, 0x1AFFFFFD, 0xE1A00000};
constexpr std::uint64_t kCountedLoopInstructions = 3 + 99 * 2 + 1;

TEST(EngineInstructionCounter, CountsEveryInstructionRunWithNoHook) {
  Engine e;
  e.code(kCountedLoop);
  ASSERT_EQ(e.run(kCode, kCode + 16), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), kCountedLoopInstructions);  // the stop address's own block counts nothing
  ASSERT_EQ(e.run(kCode, kCode + 16), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), 2 * kCountedLoopInstructions);
  ASSERT_EQ(uc_ctl_set_insn_count(e.uc, 7), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), 7u);
}

TEST(EngineInstructionCounter, InsideACallbackCountsUpToTheAccessingInstruction) {
  constexpr std::uint32_t kWindow = 0x48000000;
  const std::vector<std::uint32_t> program = {
      0xE1A00000,  // nop
      0xE5901000,  // ldr r1,[r0]      (register window)
      0xE1A00000,  // nop
      0xE5801004,  // str r1,[r0,#4]   (register window)
      0xE5921000,  // ldr r1,[r2]      (RAM, seen by the memory hook)
      0xE1A00000,  // nop
  };
  Engine e;
  std::vector<std::uint64_t> counts;
  auto read = +[](uc_engine* uc, std::uint64_t, unsigned, void* user) -> std::uint64_t {
    static_cast<std::vector<std::uint64_t>*>(user)->push_back(insn_count(uc));
    std::uint64_t block = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(uc_ctl_get_insn_block(uc, &block, &size), UC_ERR_OK);
    EXPECT_EQ(block, kCode);
    EXPECT_EQ(size, 24u);
    return 0;
  };
  auto write = +[](uc_engine* uc, std::uint64_t, unsigned, std::uint64_t, void* user) {
    static_cast<std::vector<std::uint64_t>*>(user)->push_back(insn_count(uc));
  };
  auto hook = +[](uc_engine* uc, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
    static_cast<std::vector<std::uint64_t>*>(user)->push_back(insn_count(uc));
  };
  ASSERT_EQ(uc_mmio_map(e.uc, kWindow, 0x1000, read, &counts, write, &counts), UC_ERR_OK);
  uc_hook h;
  ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hook), &counts, kData, kData + 3),
            UC_ERR_OK);
  e.code(program);
  e.set_reg(UC_ARM_REG_R0, kWindow);
  e.set_reg(UC_ARM_REG_R2, kData);
  ASSERT_EQ(e.run(kCode, kCode + 4 * program.size()), UC_ERR_OK);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ(insn_count(e.uc), program.size());
}

// A block left early counts up to and with the instruction that left it, and nothing after it
// in the block runs: a register-window callback that stops the run, an abort, an undefined
// instruction.
TEST(EngineInstructionCounter, ABlockLeftEarlyCountsUpToTheInstructionThatLeftIt) {
  constexpr std::uint32_t kWindow = 0x48000000, kUnmapped = 0x50000000;
  struct Case {
    const char* what;
    std::uint32_t leaving;  // the third instruction
    bool mmu;
  } cases[] = {
      {"a register-window write that stops the run", 0xE5801000, false},  // str r1,[r0]
      {"a data abort", 0xE5931000, true},                                 // ldr r1,[r3]
      {"an undefined instruction", 0xE7F000F0, false},
  };
  for (const Case& c : cases) {
    Engine e;
    auto read = +[](uc_engine*, std::uint64_t, unsigned, void*) -> std::uint64_t { return 0; };
    auto stop = +[](uc_engine* uc, std::uint64_t, unsigned, std::uint64_t, void*) { uc_emu_stop(uc); };
    ASSERT_EQ(uc_mmio_map(e.uc, kWindow, 0x1000, read, nullptr, stop, nullptr), UC_ERR_OK);
    std::uint64_t at_exception = 0;
    uc_hook h;
    auto exception = +[](uc_engine* uc, std::uint32_t, void* user) {
      *static_cast<std::uint64_t*>(user) = insn_count(uc);
      uc_emu_stop(uc);
    };
    ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(exception), &at_exception, 1, 0), UC_ERR_OK);
    // nop; nop; <leaving>; str r1,[r2] (RAM); mov r4,#1
    e.code({0xE1A00000, 0xE1A00000, c.leaving, 0xE5821000, 0xE3A04001});
    if (c.mmu) e.enable_mmu();
    e.set_reg(UC_ARM_REG_R0, kWindow);
    e.set_reg(UC_ARM_REG_R1, 0x12345678);
    e.set_reg(UC_ARM_REG_R2, kData);
    e.set_reg(UC_ARM_REG_R3, kUnmapped);
    e.run(kCode, kCode + 20);
    EXPECT_EQ(insn_count(e.uc), 3u) << c.what;
    if (at_exception != 0) {
      EXPECT_EQ(at_exception, 3u) << c.what;
    }
    EXPECT_EQ(e.word(kData), 0u) << c.what << ": the store after it ran";
    EXPECT_EQ(e.reg(UC_ARM_REG_R4), 0u) << c.what << ": the instruction after it ran";
  }
}

// A limit set inside an access callback that stops the run holds for the next block.
TEST(EngineInstructionCounter, ALimitSetInsideACallbackHoldsForTheNextBlock) {
  constexpr std::uint32_t kWindow = 0x48000000;
  Engine e;
  auto read = +[](uc_engine*, std::uint64_t, unsigned, void*) -> std::uint64_t { return 0; };
  auto write = +[](uc_engine* uc, std::uint64_t, unsigned, std::uint64_t, void*) {
    uc_ctl_set_insn_limit(uc, 0);
    uc_emu_stop(uc);
  };
  ASSERT_EQ(uc_mmio_map(e.uc, kWindow, 0x1000, read, nullptr, write, nullptr), UC_ERR_OK);
  e.code({0xE1A00000, 0xE1A00000, 0xE5801000, 0xE1A00000, 0xE1A00000, 0xE1A00000});  // nop x2; str r1,[r0]; nop x3
  e.set_reg(UC_ARM_REG_R0, kWindow);
  ASSERT_EQ(e.run(kCode, kCode + 24), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), 3u);
  ASSERT_EQ(e.run(kCode + 12, kCode + 24), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), 3u) << "the block after the store ran past the limit";
}

struct LimitSeen {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;  // count, address
  Engine* engine = nullptr;
};

TEST(EngineInstructionCounter, ALimitCallsTheHostBeforeTheFirstBlockPastIt) {
  Engine e;
  e.code(kCountedLoop);
  LimitSeen seen;
  seen.engine = &e;
  auto reached = +[](uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
    auto* s = static_cast<LimitSeen*>(user);
    s->calls.emplace_back(insn_count(uc), address);
    EXPECT_EQ(s->engine->reg(UC_ARM_REG_PC), address);
    uc_ctl_set_insn_limit(uc, s->calls.size() == 1 ? 100 : UINT64_MAX);
  };
  ASSERT_EQ(uc_ctl_set_insn_limit_callback(e.uc, reached, &seen), UC_ERR_OK);
  ASSERT_EQ(uc_ctl_set_insn_limit(e.uc, 10), UC_ERR_OK);
  ASSERT_EQ(e.run(kCode, kCode + 16), UC_ERR_OK);
  // Blocks start at counts 0, 3, 5, ...: the first at or past 10 is at 11, then 101.
  using Call = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(seen.calls, (std::vector<Call>{{11, kCode + 4}, {101, kCode + 4}}));
  EXPECT_EQ(insn_count(e.uc), kCountedLoopInstructions);
}

TEST(EngineInstructionCounter, ALimitWithNoCallbackStopsTheRunBeforeTheBlock) {
  Engine e;
  e.code(kCountedLoop);
  ASSERT_EQ(uc_ctl_set_insn_limit(e.uc, 10), UC_ERR_OK);
  ASSERT_EQ(e.run(kCode, kCode + 16), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), 11u);
  EXPECT_EQ(e.reg(UC_ARM_REG_PC), kCode + 4);
  EXPECT_EQ(e.reg(UC_ARM_REG_R0), 95u);
  ASSERT_EQ(uc_ctl_set_insn_limit(e.uc, UINT64_MAX), UC_ERR_OK);
  ASSERT_EQ(e.run(kCode + 4, kCode + 16), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), kCountedLoopInstructions);
}

// --- 0010: the code buffer's use can be read, so the host flushes before it fills.
TEST(EngineCodeBuffer, ItsUseGrowsWithTranslatedCodeAndAFlushEmptiesIt) {
  Engine e;
  for (std::uint32_t at = kCode; at < kData; at += 4) e.set_word(at, 0xEAFFFFFF);  // b next: a block each
  const auto used = [&] {
    std::uint64_t bytes = 0;
    EXPECT_EQ(uc_ctl_get_tcg_buffer_used(e.uc, &bytes), UC_ERR_OK);
    return bytes;
  };
  ASSERT_EQ(e.run(kCode, kCode + 4), UC_ERR_OK);
  const std::uint64_t one_block = used();
  ASSERT_EQ(e.run(kCode, kData), UC_ERR_OK);
  const std::uint64_t all = used();
  // 8,192 blocks of one branch each: some tens of bytes of code apiece, and the block's record.
  EXPECT_GT(all - one_block, 8191u * 32);
  ASSERT_EQ(uc_ctl_flush_tb(e.uc), UC_ERR_OK);
  EXPECT_LT(used(), one_block + 4096);
}

// --- 0011: a code hook sees the count before its instruction; one that stops the run leaves it there.
TEST(EngineInstructionCounter, ACodeHookCountsTheInstructionsBeforeItsOwn) {
  for (const bool stop : {false, true}) {
    Engine e;
    e.code({0xE1A00000, 0xE1A00000, 0xE3A04001, 0xE1A00000});  // nop; nop; mov r4,#1; nop
    std::pair<bool, std::uint64_t> seen{stop, 0};
    auto hook = +[](uc_engine* uc, std::uint64_t, std::uint32_t, void* user) {
      auto* s = static_cast<std::pair<bool, std::uint64_t>*>(user);
      s->second = insn_count(uc);
      if (s->first) uc_emu_stop(uc);
    };
    uc_hook h;
    ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook), &seen, kCode + 8, kCode + 8),
              UC_ERR_OK);
    ASSERT_EQ(e.run(kCode, kCode + 16), UC_ERR_OK);
    EXPECT_EQ(seen.second, 2u) << "stop " << stop;
    EXPECT_EQ(insn_count(e.uc), stop ? 2u : 4u) << "stop " << stop;
    EXPECT_EQ(e.reg(UC_ARM_REG_R4), stop ? 0u : 1u) << "stop " << stop;
  }
}

// --- 0012: only the blocks a filter picks as they are translated call the block hook.
TEST(EngineBlockHook, CallsOnlyForTheBlocksTheFilterPicks) {
  Engine e;
  e.code(kCountedLoop);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;
  auto hook = +[](uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<std::vector<std::pair<std::uint64_t, std::uint32_t>>*>(user)->emplace_back(address, size);
  };
  uc_hook h;
  ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook), &calls, 1, 0), UC_ERR_OK);
  auto single_instructions = +[](uc_engine*, std::uint64_t, std::uint32_t size, void*) { return size == 4; };
  ASSERT_EQ(uc_ctl_set_block_hook_filter(e.uc, single_instructions, nullptr), UC_ERR_OK);
  ASSERT_EQ(e.run(kCode, kCode + 16), UC_ERR_OK);
  // The loop's blocks of 3 and 2 instructions run without a call; the lone nop calls it.
  using Call = std::pair<std::uint64_t, std::uint32_t>;
  EXPECT_EQ(calls, (std::vector<Call>{{kCode + 12, 4}}));
  EXPECT_EQ(insn_count(e.uc), kCountedLoopInstructions);
}

// --- 0013: a Thumb-1 core counts the BL prefix and suffix as two instructions.
TEST(EngineInstructionCounter, CountsTheThumbBlAsTwoInstructions) {
  Engine e(UC_CPU_ARM_920T);
  const std::uint16_t thumb[] = {0xF000, 0xF800, 0x46C0};  // bl to the nop after it; nop
  std::memcpy(&e.ram[kCode - kRam], thumb, sizeof thumb);
  ASSERT_EQ(uc_emu_start(e.uc, kCode | 1, kCode + 6, 0, 0), UC_ERR_OK);
  EXPECT_EQ(insn_count(e.uc), 3u);
  EXPECT_EQ(e.reg(UC_ARM_REG_LR), (kCode + 4) | 1);
}

// --- 0014: register windows that share a TLB index with each other are found in the victim TLB.
TEST(EngineTlb, RegisterWindowsOnOneIndexAreNotTranslatedAtEachAccess) {
  constexpr std::uint32_t kInterrupts = 0x4A000000, kGpio = 0x56000000;  // one TLB index, and the code's
  Engine e;
  auto read = +[](uc_engine*, std::uint64_t, unsigned, void*) -> std::uint64_t { return 0; };
  auto write = +[](uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {};
  ASSERT_EQ(uc_mmio_map(e.uc, kInterrupts, 0x1000, read, nullptr, write, nullptr), UC_ERR_OK);
  ASSERT_EQ(uc_mmio_map(e.uc, kGpio, 0x1000, read, nullptr, write, nullptr), UC_ERR_OK);
  ASSERT_EQ(uc_ctl_tlb_mode(e.uc, UC_TLB_VIRTUAL), UC_ERR_OK);
  unsigned fills = 0;
  auto fill = +[](uc_engine*, std::uint64_t vaddr, uc_mem_type, uc_tlb_entry* result, void* user) {
    ++*static_cast<unsigned*>(user);
    result->paddr = vaddr;
    result->perms = UC_PROT_ALL;
    return true;
  };
  uc_hook h;
  ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_TLB_FILL, reinterpret_cast<void*>(fill), &fills, 1, 0), UC_ERR_OK);
  // mov r4,#100; 1: ldr r1,[r0]; str r1,[r3]; subs r4,r4,#1; bne 1b
  e.code({0xE3A04064, 0xE5901000, 0xE5831000, 0xE2544001, 0x1AFFFFFB});
  e.set_reg(UC_ARM_REG_R0, kInterrupts);
  e.set_reg(UC_ARM_REG_R3, kGpio);
  ASSERT_EQ(e.run(kCode, kCode + 20), UC_ERR_OK);
  EXPECT_LT(fills, 10u) << "100 passes over the two windows";
}

// --- 0015: the instruction found for a host return address is not kept across a flush, when the
// same host code may be another block.
TEST(EngineAccessCallbacks, SeeTheirInstructionWhenAFlushPutsOtherCodeAtTheSamePlace) {
  constexpr std::uint32_t kWindow = 0x48000000;
  Engine e;
  PcsSeen seen;
  seen.engine = &e;
  auto read = +[](uc_engine*, std::uint64_t, unsigned, void* user) -> std::uint64_t {
    auto* s = static_cast<PcsSeen*>(user);
    s->pcs.push_back(s->engine->reg(UC_ARM_REG_PC));
    return 0;
  };
  auto write = +[](uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {};
  ASSERT_EQ(uc_mmio_map(e.uc, kWindow, 0x1000, read, &seen, write, nullptr), UC_ERR_OK);
  e.set_reg(UC_ARM_REG_R0, kWindow);
  const std::vector<std::uint32_t> program = {0xE1A00000, 0xE5901000};  // nop; ldr r1,[r0]
  for (const std::uint32_t at : {kCode, kCode + 0x100}) {
    e.code(program, at);
    ASSERT_EQ(uc_ctl_flush_tb(e.uc), UC_ERR_OK);  // the block is the first in the buffer each time
    ASSERT_EQ(e.run(at, at + 8), UC_ERR_OK);
    ASSERT_EQ(e.run(at, at + 8), UC_ERR_OK);  // the second time from what was found the first
  }
  EXPECT_EQ(seen.pcs, (std::vector<std::uint32_t>{kCode + 4, kCode + 4, kCode + 0x104, kCode + 0x104}));
}

}  // namespace

// --- 0016: a flush gives the code buffer's pages back.
std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(EngineCodeBuffer, AFlushLeavesItsPagesUncommittedAndCodeRunsOn) {
  Engine e;
  e.code({0xe3a00005, 0xe2800001});  // mov r0,#5; add r0,r0,#1
  ASSERT_EQ(e.run(kCode, kCode + 8), UC_ERR_OK);
  const std::size_t before = resident_bytes();
  ASSERT_EQ(uc_ctl_flush_tb(e.uc), UC_ERR_OK);
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + kCodeBufferBytes / 4) << "the flush wrote the whole code buffer";
  e.set_reg(UC_ARM_REG_R0, 0);
  ASSERT_EQ(e.run(kCode, kCode + 8), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_ARM_REG_R0), 6u);
}
