// The reset handler on the board: the three boot cases with every size residue of ER_ROM1, the
// SDRAM clear on the GPF0 key, and the wake-up from sleep. The boot cases are checked where the
// reset handler hands over, at Main's first instruction, before any of Main's work.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "harness/harness.hpp"
#include "register_record.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kSdramBase = 0x30000000;
constexpr std::uint32_t kSdramEnd = 0x34000000;
constexpr std::uint32_t kRamVecIrq = 0x33FFFF18;
constexpr std::uint32_t kSvcStackTop = 0x33FF5800;
constexpr std::uint32_t kBootStackUse = 64;  // bytes below kSvcStackTop the boot may use
constexpr std::uint32_t kNandBootCopyBytes = 256 * 512;
constexpr std::uint32_t kFill = 0xDEADBEEF;  // what SDRAM holds at power-on
constexpr Picos kToMain = kPicosPerSecond;
constexpr Picos kToTheEnd = 2 * kPicosPerSecond;

using namespace chip;
constexpr std::uint32_t kBankWidth0Pins = 0x6;  // BWSCON bits 2:1 read the OM pins
constexpr std::uint32_t kClkconSleep = 1u << 3;
constexpr std::uint32_t kMisccrSdramSleep = 7u << 17;

// What the memory controller must hold from BWSCON to MRSRB7 (BWSCON without its OM bits).
constexpr std::uint32_t kMemoryControllerSetup[13] = {
    0x22121110, 0x00007FF4, 0x00002E50, 0x00002E50, 0x00002E50, 0x00002E50, 0x00002E50,
    0x00018005, 0x00018005, 0x009604F4, 0x00000032, 0x00000030, 0x00000030,
};

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

// The firmware builds: the real one and the ones whose ER_ROM1 is 4, 8 and 12 bytes longer, so
// that the block copy meets every size residue modulo 16.
struct Firmware {
  const char* name;
  const char* bin;
  const char* elf;
  const char* nand;  // the flash image the build wrote; null: the board makes it from the .bin
};

const Firmware kFirmwares[] = {
    {"Built", FIRMWARE_BIN, FIRMWARE_ELF, FIRMWARE_NAND},
    {"RomPad4", FIRMWARE_VARIANTS_DIR "/firmware-rompad4.bin", FIRMWARE_VARIANTS_DIR "/firmware-rompad4.elf", nullptr},
    {"RomPad8", FIRMWARE_VARIANTS_DIR "/firmware-rompad8.bin", FIRMWARE_VARIANTS_DIR "/firmware-rompad8.elf", nullptr},
    {"RomPad12", FIRMWARE_VARIANTS_DIR "/firmware-rompad12.bin", FIRMWARE_VARIANTS_DIR "/firmware-rompad12.elf",
     nullptr},
};

void PrintTo(const Firmware& firmware, std::ostream* out) { *out << firmware.name; }

std::vector<std::uint8_t> load_image(const std::string& path) {
  ImageFile file;
  std::string error;
  if (!read_image_file(path, file, error)) ADD_FAILURE() << error;
  return file.bytes;
}

struct BootCase {
  const char* name;
  BootMode boot;
  bool nor_strapping;  // SDRAM boot: bank 0 strapped for NOR rather than NAND
};

const BootCase kBootCases[] = {
    {"Nor", BootMode::Nor, true},
    {"SdramOnNandStrapping", BootMode::Sdram, false},
    {"SdramOnNorStrapping", BootMode::Sdram, true},
    {"Nand", BootMode::Nand, false},
};

void PrintTo(const BootCase& boot_case, std::ostream* out) { *out << boot_case.name; }

BoardConfig config_for(const Firmware& firmware, const BootCase& boot_case, bool key_held) {
  BoardConfig config;
  config.boot = boot_case.boot;
  config.sdram_boot_from_nor = boot_case.boot == BootMode::Sdram && boot_case.nor_strapping;
  config.sdram_fill = kFill;
  config.key_held = key_held;
  if (boot_case.boot == BootMode::Nand && firmware.nand != nullptr)
    config.nand_image = load_image(firmware.nand);
  else
    config.image = load_image(firmware.bin);
  return config;
}

// Runs the core until it is about to execute `address`.
::testing::AssertionResult run_to(Harness& board, std::uint32_t address, const char* what, Picos limit) {
  const StopReason stop = board.board().cpu().run(board.now() + limit, address);
  if (stop == StopReason::ReachedAddress) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " not reached within " << format_time(limit) << ": PC "
                                       << hex(board.board().cpu().pc()) << ", board error \"" << board.error()
                                       << "\", console:\n"
                                       << board.console();
}

// The stack pointer of another processor mode; the core stays in its own.
std::uint32_t banked_sp(Cpu& cpu, std::uint32_t mode) {
  const std::uint32_t cpsr = cpu.cpsr();
  cpu.set_reg(UC_ARM_REG_CPSR, (cpsr & ~0x1Fu) | mode);
  const std::uint32_t sp = cpu.reg(UC_ARM_REG_SP);
  cpu.set_reg(UC_ARM_REG_CPSR, cpsr);
  return sp;
}

// Success when every word of SDRAM in [begin, end) but the `skipped` ones is `expected`; else how
// many are not, and the first of them.
::testing::AssertionResult all_words(const Harness& board, std::uint32_t begin, std::uint32_t end,
                                     std::uint32_t expected, const std::vector<std::uint32_t>& skipped = {}) {
  const std::vector<std::uint8_t> bytes = board.read_bytes(begin, end - begin);
  std::size_t differing = 0;
  std::uint32_t first = 0;
  for (std::size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
    const std::uint32_t address = begin + static_cast<std::uint32_t>(offset);
    if (word_at(bytes, offset) == expected || std::find(skipped.begin(), skipped.end(), address) != skipped.end())
      continue;
    if (differing++ == 0) first = address;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " words of SDRAM " << hex(begin) << "-" << hex(end)
                                       << " are not " << hex(expected) << ", the first at " << hex(first) << " holding "
                                       << hex(board.read32(first));
}

// The image's region bounds, from its ELF file.
struct Layout {
  std::uint32_t rom_base, rom_limit, rw_base, zi_base, zi_limit;
  explicit Layout(const Harness& board)
      : rom_base(board.symbol("Image$$ER_ROM1$$RO$$Base")),
        rom_limit(board.symbol("Image$$ER_ROM1$$RO$$Limit")),
        rw_base(board.symbol("Image$$RW_RAM1$$RW$$Base")),
        zi_base(board.symbol("Image$$RW_RAM1$$ZI$$Base")),
        zi_limit(board.symbol("Image$$RW_RAM1$$ZI$$Limit")) {}
  std::uint32_t rom_size() const { return rom_limit - rom_base; }
};

// ---- The boot cases, for every ER_ROM1 size residue --------------------------------------------

// The reset sequence's register writes from power-on, in order and with their values, on the one
// path that has them all: NAND boot with the key held (the SDRAM clear), up to the NAND copy's
// controller set-up.
TEST(ResetSequence, WritesTheRegistersInOrderUpToTheNandCopy) {
  using namespace record;
  BoardConfig config = firmware_config(BootMode::Nand);
  config.key_held = true;
  Harness board = firmware_board(std::move(config));
  RegisterRecord record(board);
  ASSERT_EQ(board.board().cpu().run(kToMain, board.symbol("Main")), StopReason::ReachedAddress) << board.error();

  const struct {
    std::uint32_t address;
    std::uint32_t value;
  } kWrites[] = {
      {WTCON, 0},            // watchdog off
      {INTMSK, 0xFFFFFFFF},  // every source masked
      {INTSUBMSK, 0x7FFF},   // every sub-source masked
      {LOCKTIME, 0x00FFFFFF},
      {CLKDIVN, 5},              // 1:4:8
      {UPLLCON, 0x00038022},     // 48 MHz, before the MPLL
      {MPLLCON, 0x0005C011},     // 400 MHz
      {0x48000000, 0x22121110},  // SMRDATA: BWSCON
      {0x48000004, 0x00007FF4},  // BANKCON0
      {0x48000008, 0x00002E50},  // BANKCON1-BANKCON5
      {0x4800000C, 0x00002E50},
      {0x48000010, 0x00002E50},
      {0x48000014, 0x00002E50},
      {0x48000018, 0x00002E50},
      {0x4800001C, 0x00018005},  // BANKCON6, BANKCON7: SDRAM
      {0x48000020, 0x00018005},
      {0x48000024, 0x009604F4},  // REFRESH
      {0x48000028, 0x00000032},  // BANKSIZE
      {0x4800002C, 0x00000030},  // MRSRB6, MRSRB7
      {0x48000030, 0x00000030},
      {GPFCON, 0},  // GPF0-GPF7 inputs, pull-ups off
      {GPFUP, 0xFF},
      {GPFCON, 0x55AA},  // the key held: the SDRAM clear's pin set-up
      {GPFDAT, 0},
      {NFCONF, 0x00007770},  // the NAND copy: longest timings
      {NFCONT, 0x00000073},  // controller on, device deselected, ECC locked
  };
  std::vector<Access> writes;
  for (const Access& a : record.accesses()) {
    if (!a.io.is_write) continue;
    writes.push_back(a);
    if (writes.size() == std::size(kWrites)) break;
  }
  ASSERT_EQ(writes.size(), std::size(kWrites)) << "register writes before Main";
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Access& a = writes[i];
    EXPECT_TRUE(a.io.address == kWrites[i].address && a.io.value == kWrites[i].value && a.io.size == 4 && !a.mmu_on)
        << "write " << i + 1 << ": " << describe(a) << ", not " << register_text(kWrites[i].address) << " written "
        << record::hex(kWrites[i].value);
  }
}

class BootToMain : public ::testing::TestWithParam<std::tuple<Firmware, BootCase>> {};

TEST_P(BootToMain, EntersMainWithTheImageItsDataStacksAndDispatcherInPlace) {
  const auto& [firmware, boot_case] = GetParam();
  Harness board(config_for(firmware, boot_case, false), firmware.elf);
  const std::vector<std::uint8_t> image = load_image(firmware.bin);
  const Layout layout(board);
  ASSERT_EQ(layout.rom_base, kSdramBase);
  ASSERT_GE(image.size(), layout.rom_size() + (layout.zi_base - layout.rw_base))
      << "load image shorter than its ELF says";
  ASSERT_TRUE(run_to(board, board.symbol("Main"), "Main", kToMain));
  Cpu& cpu = board.board().cpu();

  // Processor state: SVC with IRQ and FIQ enabled, every mode's stack set.
  EXPECT_EQ(cpu.cpsr() & 0x1Fu, kModeSvc) << "CPSR " << hex(cpu.cpsr()) << " at Main's entry";
  EXPECT_EQ(cpu.cpsr() & (kCpsrIrqDisable | kCpsrFiqDisable), 0u) << "CPSR " << hex(cpu.cpsr()) << " at Main's entry";
  EXPECT_EQ(cpu.reg(UC_ARM_REG_SP), kSvcStackTop) << "SVC stack pointer at Main's entry";
  const struct {
    const char* mode;
    std::uint32_t bits, stack_top;
  } kStacks[] = {{"Undefined", kModeUndefined, 0x33FF5C00},
                 {"Abort", kModeAbort, 0x33FF6000},
                 {"IRQ", kModeIrq, 0x33FF7000},
                 {"FIQ", kModeFiq, 0x33FF8000}};
  for (const auto& stack : kStacks)
    EXPECT_EQ(banked_sp(cpu, stack.bits), stack.stack_top) << stack.mode << " mode stack pointer at Main's entry";

  EXPECT_EQ(board.read32(kRamVecIrq), board.symbol("IsrIRQ")) << "RamVec_Irq at Main's entry";

  // ER_ROM1 at its link address, byte for byte the load image's.
  const std::vector<std::uint8_t> rom = board.read_bytes(kSdramBase, layout.rom_size());
  const auto rom_mismatch = std::mismatch(rom.begin(), rom.end(), image.begin());
  EXPECT_TRUE(rom_mismatch.first == rom.end())
      << "ER_ROM1 in SDRAM differs from the load image first at "
      << hex(kSdramBase + static_cast<std::uint32_t>(rom_mismatch.first - rom.begin()));

  // The initialised part of RW_RAM1, up to the word-aligned start of the zeroed part, is the load
  // image's copy right behind ER_ROM1.
  const std::vector<std::uint8_t> data = board.read_bytes(layout.rw_base, layout.zi_base - layout.rw_base);
  const std::vector<std::uint8_t> initial(image.begin() + layout.rom_size(),
                                          image.begin() + layout.rom_size() + data.size());
  EXPECT_EQ(data, initial) << "initialised data at " << hex(layout.rw_base) << " is not the load image's from offset "
                           << hex(layout.rom_size());

  const struct {
    const char* global;
    std::uint32_t initial;
    unsigned size;
  } kGlobals[] = {
      {"FCLK", 0, 4},      {"HCLK", 0, 4},     {"PCLK", 0, 4}, {"UCLK", 0, 4},  {"mallocPt", layout.zi_limit, 4},
      {"whichUart", 0, 4}, {"cpu_freq", 0, 4}, {"UPLL", 0, 4}, {"IntCnt", 0, 1}};
  for (const auto& global : kGlobals) {
    const std::uint32_t word = board.read32(board.symbol(global.global));
    const std::uint32_t value = global.size == 4 ? word : word & 0xFFu;
    EXPECT_EQ(value, global.initial) << global.global << " at Main's entry";
  }

  // The zero-initialised part cleared, and nothing around the data regions touched. The one word
  // set before Main is the C library's thread pointer, which must address the TLS block
  // (__tls_base less the 8-byte thread control block) before errno can be used.
  const std::uint32_t thread_pointer = board.symbol("__tls");
  EXPECT_TRUE(all_words(board, layout.zi_base, layout.zi_limit, 0, {thread_pointer})) << "zero-initialised data";
  EXPECT_EQ(board.read32(thread_pointer), board.symbol("__tls_base") - 8) << "the C library's thread pointer";
  EXPECT_EQ(board.read32(layout.zi_limit), kFill) << "the word after the zero-initialised data";
  EXPECT_EQ(board.read32(layout.rw_base - 4), kFill) << "the word before the initialised data";
}

INSTANTIATE_TEST_SUITE_P(EveryRomSizeResidue, BootToMain,
                         ::testing::Combine(::testing::ValuesIn(kFirmwares), ::testing::ValuesIn(kBootCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(BootImages, RomPaddingGivesEverySizeResidueModulo16) {
  std::vector<bool> seen(4, false);
  for (const Firmware& firmware : kFirmwares) {
    ElfSymbols symbols;
    std::string error;
    ASSERT_TRUE(symbols.load(firmware.elf, error)) << error;
    const std::uint32_t size =
        symbols.find("Image$$ER_ROM1$$RO$$Limit").value_or(0) - symbols.find("Image$$ER_ROM1$$RO$$Base").value_or(0);
    seen[(size % 16) / 4] = true;
  }
  EXPECT_EQ(seen, std::vector<bool>(4, true)) << "ER_ROM1 sizes mod 16 booted: not 0, 4, 8 and 12";
}

// ---- The key on GPF0 at reset ------------------------------------------------------------------

struct KeyCase {
  const char* name;
  BootCase boot_case;
  bool key_held;
  bool clears;
};

void PrintTo(const KeyCase& key_case, std::ostream* out) { *out << key_case.name; }

class KeyAtReset : public ::testing::TestWithParam<KeyCase> {};

// SDRAM outside what the boot writes before Main (the image's copy, the data regions, the top of
// the SVC stack that the NAND copy uses, and RamVec_Irq) is all zero after a clear and all
// power-on fill otherwise; after a clear the image starts as usual.
TEST_P(KeyAtReset, ClearsSdramOnlyWhenBootingFromFlash) {
  const KeyCase& key_case = GetParam();
  const Firmware& firmware = kFirmwares[0];
  Harness board(config_for(firmware, key_case.boot_case, key_case.key_held), firmware.elf);
  const std::vector<std::uint8_t> image = load_image(firmware.bin);
  const Layout layout(board);
  ASSERT_TRUE(run_to(board, board.symbol("Main"), "Main", kToMain));

  EXPECT_EQ(board.read_register(GPFCON), key_case.clears ? 0x55AAu : 0u) << "GPFCON at Main's entry";

  std::uint32_t copied_end = 0;  // what the boot case writes from SDRAM_BASE on
  switch (key_case.boot_case.boot) {
    case BootMode::Nor: copied_end = kSdramBase + ((layout.rom_size() + 15) & ~15u); break;
    case BootMode::Nand: copied_end = kSdramBase + kNandBootCopyBytes; break;
    case BootMode::Sdram: copied_end = kSdramBase + static_cast<std::uint32_t>(image.size()); break;
  }
  const std::uint32_t untouched = key_case.clears ? 0 : kFill;
  EXPECT_TRUE(all_words(board, copied_end, layout.rw_base, untouched)) << "between the image and its data";
  EXPECT_TRUE(all_words(board, layout.zi_limit, kSvcStackTop - kBootStackUse, untouched)) << "above the data";
  EXPECT_TRUE(all_words(board, kSvcStackTop, kSdramEnd, untouched, {kRamVecIrq})) << "above the SVC stack";

  const std::vector<std::uint8_t> rom = board.read_bytes(kSdramBase, layout.rom_size());
  EXPECT_TRUE(std::equal(rom.begin(), rom.end(), image.begin())) << "ER_ROM1 in SDRAM is not the load image";

  if (key_case.clears) EXPECT_TRUE(board.run_until_console("the end \r\n", kToTheEnd)) << "after the SDRAM clear";
}

INSTANTIATE_TEST_SUITE_P(BootCases, KeyAtReset,
                         ::testing::Values(KeyCase{"NorKeyHeld", kBootCases[0], true, true},
                                           KeyCase{"NandKeyHeld", kBootCases[3], true, true},
                                           KeyCase{"NorKeyReleased", kBootCases[0], false, false},
                                           KeyCase{"SdramOnNandStrappingKeyHeld", kBootCases[1], true, false},
                                           KeyCase{"SdramOnNorStrappingKeyHeld", kBootCases[2], true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Wake-up from sleep ------------------------------------------------------------------------

struct WakeCase {
  const char* name;
  BootCase boot_case;
  bool key_held;
};

void PrintTo(const WakeCase& wake_case, std::ostream* out) { *out << wake_case.name; }

class WakeFromSleep : public ::testing::TestWithParam<WakeCase> {};

// The booted system goes to sleep through Power_Down with a marker in the heap, and wakes with
// Led_Test as the resume address in GSTATUS3.
TEST_P(WakeFromSleep, RestoresTheMemoryControllerAndResumesAtGstatus3) {
  const WakeCase& wake_case = GetParam();
  const Firmware& firmware = kFirmwares[0];
  Harness board(config_for(firmware, wake_case.boot_case, wake_case.key_held), firmware.elf);
  ASSERT_TRUE(board.run_until_console("the end \r\n", kToTheEnd));

  constexpr std::uint32_t kMarker = 0x32000000, kMarkerWords = 1024;
  for (std::uint32_t i = 0; i < kMarkerWords; ++i) board.write32(kMarker + 4 * i, 0xC0DE0000u | i);

  const std::uint32_t power_down = board.symbol("ResetEntry") + 0x20;
  const Cpu::CallResult sleep = board.board().cpu().call(power_down, {board.read_register(CLKCON) | kClkconSleep},
                                                         Harness::kCallMarker, board.now() + kPicosPerSecond);
  ASSERT_FALSE(sleep.returned) << "Power_Down returned from a sleep request";
  ASSERT_TRUE(board.board().entered_sleep()) << "Power_Down did not put the chip to sleep: " << board.error();
  ASSERT_EQ(board.read_register(MISCCR) & kMisccrSdramSleep, kMisccrSdramSleep) << "MISCCR when the chip went to sleep";
  const std::string console_before = board.console();

  const std::uint32_t led_test = board.symbol("Led_Test");
  board.start_trace();
  board.board().reset(ResetCause::WakeFromSleep, led_test);
  board.run_for(30 * kPicosPerMilli);
  ASSERT_EQ(board.error(), "");

  for (std::uint32_t i = 0; i < 13; ++i) {
    const std::uint32_t value = board.read_register(BWSCON + 4 * i) & (i == 0 ? ~kBankWidth0Pins : ~0u);
    EXPECT_EQ(value, kMemoryControllerSetup[i]) << register_text(BWSCON + 4 * i);
  }
  EXPECT_EQ(board.read_register(MISCCR) & kMisccrSdramSleep, 0u)
      << "MISCCR " << hex(board.read_register(MISCCR)) << " after wake-up";

  // From boot memory only the wake-up path runs, which never looks at the key; everything else
  // is Led_Test's blinking of GPF4-GPF7 in alternate pairs.
  unsigned gpfcon_writes = 0;
  std::vector<std::uint32_t> gpfdat_writes;
  for (const IoAccess& access : board.trace()) {
    const bool gpf = access.address == GPFCON || access.address == GPFDAT;
    if (access.pc < 0x1000) {  // boot memory
      EXPECT_FALSE(gpf) << "the wake-up path accessed " << hex(access.address) << " at PC " << hex(access.pc);
      continue;
    }
    const bool led_test_access =
        access.is_write && ((access.address == GPFCON && access.value == 0x5500) || access.address == GPFDAT);
    EXPECT_TRUE(led_test_access) << (access.is_write ? "write " : "read ") << hex(access.value) << " at "
                                 << hex(access.address) << " from PC " << hex(access.pc) << " at "
                                 << format_time(access.time) << " is not Led_Test's";
    if (access.address == GPFCON) ++gpfcon_writes;
    if (access.address == GPFDAT) gpfdat_writes.push_back(access.value);
  }
  EXPECT_EQ(gpfcon_writes, 1u) << "GPFCON writes by Led_Test";
  EXPECT_GE(gpfdat_writes.size(), 4u) << "GPFDAT writes by Led_Test in 30 ms";
  for (std::size_t n = 0; n < gpfdat_writes.size(); ++n)
    EXPECT_EQ(gpfdat_writes[n], n % 2 == 0 ? 0x50u : 0xA0u) << "GPFDAT write " << n << " by Led_Test";

  EXPECT_EQ(board.read_register(GPFDAT) & 1u, wake_case.key_held ? 0u : 1u) << "GPF0 (the key) after the wake-up";
  EXPECT_EQ(board.console(), console_before) << "console output after the wake-up";
  for (std::uint32_t i = 0; i < kMarkerWords; ++i)
    ASSERT_EQ(board.read32(kMarker + 4 * i), 0xC0DE0000u | i)
        << "SDRAM at " << hex(kMarker + 4 * i) << " after the wake-up";
}

INSTANTIATE_TEST_SUITE_P(BootCases, WakeFromSleep,
                         ::testing::Values(WakeCase{"NorKeyReleased", kBootCases[0], false},
                                           WakeCase{"NorKeyHeld", kBootCases[0], true},
                                           WakeCase{"NandKeyReleased", kBootCases[3], false},
                                           WakeCase{"NandKeyHeld", kBootCases[3], true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
