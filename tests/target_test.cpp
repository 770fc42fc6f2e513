// The board initialisation as the start-up leaves it: the clock globals and their computation,
// the console divisors, the start-up beep, the pads and clock gates, the port set-up and the
// LEDs, the translation table and the MMU, and the exception slots. On a NOR boot to "the end"
// (values and the order of register accesses), and by calling the routines by symbol.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "register_record.hpp"

namespace vboard {
namespace {

using namespace record;

// Upper bound in board time on the boots in this file. MmuInit hands it directly to the core's run
// as an absolute time and adds the current board time only for its second run.
constexpr Picos kBootLimit = 2 * kPicosPerSecond;
constexpr std::uint32_t kTableBase = 0x33FF8000;
// One descriptor per 1 MB section of the 4 GB address space, so a virtual address belongs to table
// word address >> 20. 4096 words of 4 bytes are 16 KB, which puts the table's end at 0x33FFC000.
constexpr std::uint32_t kTableWords = 4096;

// MISCCR bits that TargetInit clears: USBPAD and SEL_SUSPND1.
constexpr std::uint32_t kUsbPad = 1u << 3, kSuspend1 = 1u << 13;
// MISCCR as the test sets it when Main starts: the reset value (in which both are clear) with
// USBPAD, SEL_SUSPND0 and SEL_SUSPND1 set, so that clearing bits 3 and 13, and only those, shows.
constexpr std::uint32_t kMisccrAsMainStarts = 0x00010330 | kUsbPad | (1u << 12) | kSuspend1;

// A register with the value expected in it. The tests unpack it with structured bindings as [reg,
// value], so the order of the two fields matters.
struct RegisterValue {
  std::uint32_t reg;
  std::uint32_t value;
};

// A NOR boot to "the end" with its register accesses recorded; the tests only read it.
class StartUp : public ::testing::Test {
 protected:
  // Boots once for the whole suite. The tests share the finished board and its record, so a test
  // that wrote to either would change what the following ones see.
  static void SetUpTestSuite() {
    board_ = std::make_unique<Harness>(firmware_board(firmware_config(BootMode::Nor)));
    // The record has to exist before the board runs, or the first accesses of the boot would be
    // lost. Its callback sees each access as it happens, which lets it plant the MISCCR value at
    // the GPACON store, before TargetInit reads that register.
    record_ = std::make_unique<RegisterRecord>(*board_, [](const Access& a) {
      // Port_Init's first store is the first thing Main does.
      if (a.io.is_write && a.io.address == GPACON) board_->write_register(MISCCR, kMisccrAsMainStarts);
    });
    board_->run_until_console("the end \r\n", kBootLimit);
  }
  static void TearDownTestSuite() {
    // The record was built on *board_, so it goes first, while the board it refers to still
    // exists.
    record_.reset();
    board_.reset();
  }

  // Does no range check of its own. The searches answer with size() when they find nothing, so a
  // test asserts that an index is below size() before passing it here.
  static const Access& at(std::size_t i) { return (*record_)[i]; }
  // Index of the first recorded access at or after board time `t`.
  static std::size_t first_at(Picos t) {
    // A linear scan that relies on the record being in time order. It gives size() when every
    // access came before `t`.
    std::size_t i = 0;
    while (i < record_->size() && at(i).io.time < t) ++i;
    return i;
  }
  static std::size_t first_with_mmu_on() {
    // Uses the MMU state stored with each access, so the answer is the first register access made
    // under translation and not the moment of the switch itself. It gives size() if the MMU was
    // off throughout.
    std::size_t i = 0;
    while (i < record_->size() && !at(i).mmu_on) ++i;
    return i;
  }

  static std::unique_ptr<Harness> board_;
  static std::unique_ptr<RegisterRecord> record_;
};
// Both pointers are empty except between SetUpTestSuite and TearDownTestSuite.
std::unique_ptr<Harness> StartUp::board_;
std::unique_ptr<RegisterRecord> StartUp::record_;

TEST_F(StartUp, ClockGlobalsHoldThePresetFrequencies) {
  const struct {
    const char* global;
    std::uint32_t hz;
  } kClocks[] = {
      {"FCLK", 400'000'000}, {"HCLK", 100'000'000},     {"PCLK", 50'000'000},
      {"UCLK", 48'000'000},  {"cpu_freq", 400'000'000}, {"UPLL", 48'000'000},
  };
  // The globals are found through the firmware's symbols and read from board memory, so this
  // checks what the firmware computed for itself, not what the clock registers imply.
  for (const auto& c : kClocks)
    EXPECT_EQ(board_->read32(board_->symbol(c.global)), c.hz) << c.global << " after the boot";
}

TEST_F(StartUp, EveryUartDividesPclkFor115200Baud) {
  // 50 MHz / (16 * 115200) is 27.13, and the register takes the divisor less one: 26. The real
  // rate is then 50 MHz / (16 * 27) = 115741 baud, about 0.5 % fast, which a UART link tolerates.
  for (const std::uint32_t ubrdiv : {UBRDIV0, UBRDIV1, UBRDIV2}) {
    const std::vector<Access> writes = record_->writes(ubrdiv);
    ASSERT_EQ(writes.size(), 1u) << register_text(ubrdiv) << " written " << writes.size() << " times";
    EXPECT_EQ(writes[0].io.value, 26u) << describe(writes[0]);
    EXPECT_EQ(board_->read_register(ubrdiv), 26u) << register_text(ubrdiv) << " after the boot";
  }
}

TEST_F(StartUp, BeepIsA1993HzToneOfAHundredMillisecondsThenGpb0DrivenLow) {
  // The first values the buzzer's timer 0 and the delay's timer 3 are given.
  const RegisterValue kBeepTimers[] = {{TCNTB0, 195}, {TCMPB0, 97}, {TCNTB3, 6249}, {TCMPB3, 3124}};
  // Only the first write of each register counts here, since these timers may be loaded again
  // later in the boot. A count buffer holds the period less one: 195 stands for 196 ticks, and the
  // compare value 97 is about half of that.
  for (const auto& [reg, value] : kBeepTimers) {
    const std::size_t i = record_->find(reg, true);
    ASSERT_LT(i, record_->size()) << register_text(reg) << " never written";
    EXPECT_EQ(at(i).io.value, value) << "first write: " << describe(at(i));
  }

  std::string tone;
  // Searches from board time 0 and copies the event's whole text into `tone`, from which the
  // frequency after the prefix is parsed below. The check against kNever must come first, because
  // an empty text would make substr and stod throw.
  const Picos on = timeline_event(*board_, "buzzer on: ", 0, &tone);
  ASSERT_NE(on, kNever) << "the buzzer never sounded";
  // 196 ticks of PCLK / 128 per period.
  EXPECT_NEAR(std::stod(tone.substr(std::strlen("buzzer on: "))), 50e6 / 128 / 196, 0.01) << tone;
  const Picos off = timeline_event(*board_, "buzzer off: ", on);
  ASSERT_NE(off, kNever) << "the buzzer sounded from " << format_time(on) << " and never stopped";
  // The delay may run over but never under. The 50 microseconds allowed on top cover the
  // instructions between the end of the delay and the timer being stopped.
  EXPECT_GE(off - on, 100 * kPicosPerMilli) << "tone from " << format_time(on) << " to " << format_time(off);
  EXPECT_LE(off - on, 100 * kPicosPerMilli + 50 * kPicosPerMicro)
      << "tone from " << format_time(on) << " to " << format_time(off);
  // Starts one picosecond after the tone ended, so that only a later tone can match.
  EXPECT_EQ(timeline_event(*board_, "buzzer on: ", off + 1), kNever) << "a second tone in the start-up";

  // Buzzer_Stop: GPB0 an output (GPBCON bits 1:0 = 01), then its data bit cleared.
  const std::size_t data = record_->find(GPBDAT, true, first_at(off));
  // The search began at the first access at or after the end of the tone, so writes to GPBDAT from
  // before the beep cannot satisfy it.
  ASSERT_LT(data, record_->size()) << "GPBDAT not written after the tone";
  EXPECT_EQ(at(data).io.value & 1, 0u) << "GPB0 driven high: " << describe(at(data));
  // Walks back from the data write to the closest earlier GPBCON write, the one that decided the
  // pin's function at that moment. With no such write it ends at index 0, which is older than the
  // tone, so the time check below fails as it should.
  std::size_t function = data;
  while (function > 0 && !(at(function).io.is_write && at(function).io.address == GPBCON)) --function;
  EXPECT_GT(at(function).io.time, on) << "GPBCON not written since the tone started";
  EXPECT_EQ(at(function).io.value & 3, 1u) << "GPB0 not an output when driven: " << describe(at(function));
  // And so it stays.
  EXPECT_EQ(board_->read_register(GPBCON) & 3, 1u) << "GPB0 function after the boot";
  EXPECT_EQ(board_->read_register(GPBDAT) & 1, 0u) << "GPB0 level after the boot";
}

TEST_F(StartUp, BeepThenLineFeedBothBeforeTheMmuGoesOn) {
  // Matched by value as well as by register, so a different load of timer 0 is not taken for the
  // beep.
  const std::size_t beep = record_->find_write(TCNTB0, 195);
  const Picos beep_end = timeline_event(*board_, "buzzer off: ");
  ASSERT_LT(beep, record_->size()) << "no beep";
  ASSERT_NE(beep_end, kNever) << "no end of the beep";

  // The console's first bytes are TargetInit's line feed, sent as CR LF.
  EXPECT_EQ(board_->console().substr(0, 2), "\r\n");
  const std::size_t cr = record_->find(UTXH0, true);
  // Starts just past the first byte, so it finds the second. Because `lf` lies after `cr`, the one
  // assertion that `lf` is inside the record covers both indexes.
  const std::size_t lf = record_->find(UTXH0, true, cr + 1);
  ASSERT_LT(lf, record_->size()) << "fewer than two bytes sent";
  EXPECT_EQ(at(cr).io.value, std::uint32_t{'\r'}) << describe(at(cr));
  EXPECT_EQ(at(lf).io.value, std::uint32_t{'\n'}) << describe(at(lf));
  EXPECT_GE(at(cr).io.time, beep_end) << "sent before the beep ended at " << format_time(beep_end) << ": "
                                      << describe(at(cr));

  // The MMU goes on in MMU_Init, after the pads and clock gates (CLKCON last), and stays on.
  const std::size_t mmu_on = first_with_mmu_on();
  ASSERT_LT(mmu_on, record_->size()) << "the MMU never went on";
  // Orders the line feed before the MMU, and also guarantees that `mmu_on` is at least 1, so that
  // `mmu_on - 1` below cannot wrap around.
  ASSERT_GT(mmu_on, lf);
  EXPECT_EQ(at(mmu_on - 1).io.address, CLKCON) << "the last access with the MMU off: " << describe(at(mmu_on - 1));
  EXPECT_LT(beep, mmu_on);
  EXPECT_LT(at(lf).io.time, at(mmu_on).io.time);
  // Stops at the first access with the MMU off; a switch-off would otherwise be reported once for
  // each access that follows it.
  for (std::size_t i = mmu_on; i < record_->size(); ++i)
    if (!at(i).mmu_on) {
      ADD_FAILURE() << "the MMU went off again: " << describe(at(i));
      break;
    }
}

TEST_F(StartUp, TargetInitSetsClocksPadsAndClockGates) {
  // Last writes, since a register may be set more than once on the way. CLKDIVN 5 is HDIVN 2 with
  // PDIVN 1: HCLK is FCLK / 4 and PCLK is HCLK / 2, so 400 MHz gives 100 and 50 MHz.
  const RegisterValue kLastWrites[] = {
      {MPLLCON, 0x5C011}, {CLKDIVN, 5}, {CLKCON, 0xFFFFF0}, {DSC0, 0x2AA}, {DSC1, 0x2AAAAAAA},
  };
  for (const auto& [reg, value] : kLastWrites) {
    const std::vector<Access> writes = record_->writes(reg);
    ASSERT_FALSE(writes.empty()) << register_text(reg) << " never written";
    EXPECT_EQ(writes.back().io.value, value) << "last write: " << describe(writes.back());
    EXPECT_EQ(board_->read_register(reg), value) << register_text(reg) << " after the boot";
  }

  // MISCCR: two read-modify-writes, bit 3 cleared, then bit 13; every other bit as it was.
  std::vector<Access> misccr;
  // Reads are kept along with writes, because the reads show that each change starts from the
  // register's current value.
  for (const Access& a : record_->accesses())
    if (a.io.address == MISCCR) misccr.push_back(a);
  // Fatal on purpose: the loop below indexes four entries. The count also shows that the value
  // planted by the set-up callback is not itself in the record.
  ASSERT_EQ(misccr.size(), 4u) << "MISCCR accessed " << misccr.size() << " times";
  // With numbers: 0x00013338 is read, 0x00013330 written (bit 3 gone), 0x00013330 read again,
  // 0x00011330 written (bit 13 gone). Doing both in one store, or in the other order, would fail.
  const struct {
    bool write;
    std::uint32_t value;
  } kMisccr[] = {
      {false, kMisccrAsMainStarts},
      {true, kMisccrAsMainStarts & ~kUsbPad},
      {false, kMisccrAsMainStarts & ~kUsbPad},
      {true, kMisccrAsMainStarts & ~kUsbPad & ~kSuspend1},
  };
  for (std::size_t i = 0; i < std::size(kMisccr); ++i) {
    EXPECT_EQ(misccr[i].io.is_write, kMisccr[i].write) << "access " << i + 1 << ": " << describe(misccr[i]);
    EXPECT_EQ(misccr[i].io.value, kMisccr[i].value) << "access " << i + 1 << ": " << describe(misccr[i]);
  }
  EXPECT_EQ(board_->read_register(MISCCR), kMisccrAsMainStarts & ~(kUsbPad | kSuspend1)) << "MISCCR after the boot";
}

TEST_F(StartUp, PortInitWritesTwentyRegistersInOrderThenGpbconReadsBack) {
  // Two bits per pin in most control registers. GPBCON 0x00015550 has 00 in the fields of GPB0 and
  // GPB1 (inputs), 01 for GPB2 to GPB8 (outputs) and 00 for GPB9 and GPB10.
  const RegisterValue kPortInit[] = {
      {GPACON, 0x007FFFFF}, {GPBCON, 0x00015550}, {GPBUP, 0x000007FF},   {GPCCON, 0xAAA956AA},  {GPCUP, 0x0000FFFF},
      {GPDCON, 0xAAAAAAAA}, {GPDUP, 0x0000FFFF},  {GPECON, 0xA02AA800},  {GPEUP, 0x0000FFFF},   {GPFCON, 0x000055AA},
      {GPFUP, 0x000000FF},  {GPGCON, 0x00A2AAAA}, {GPGUP, 0x0000FFFF},   {GPHCON, 0x0000FAAA},  {GPHUP, 0x000007FF},
      {GPJCON, 0x02AAAAAA}, {GPJUP, 0x00001FFF},  {EXTINT0, 0x22222222}, {EXTINT1, 0x22222222}, {EXTINT2, 0x22222222},
  };
  const std::size_t first = record_->find(GPACON, true);
  // Also catches a GPACON that was never written: `first` is then size(), and adding the table's
  // length goes beyond it.
  ASSERT_LE(first + std::size(kPortInit), record_->size()) << "Port_Init's writes not found";
  for (std::size_t step = 0; step < std::size(kPortInit); ++step) {
    // The steps must be neighbours in the record, so any other register access in between, a read
    // included, shows up as a wrong step.
    const Access& a = at(first + step);
    const auto& [reg, value] = kPortInit[step];
    EXPECT_TRUE(a.io.is_write && a.io.size == 4 && a.io.address == reg && a.io.value == value)
        << "step " << step + 1 << ": expected " << register_text(reg) << " written " << hex(value) << ", got "
        << describe(a);
  }
  // size() is the answer for not found: there is no second GPACON write.
  EXPECT_EQ(record_->find(GPACON, true, first + 1), record_->size()) << "Port_Init ran again";

  // GPB0 (buzzer) and GPB1 (backlight) inputs until the timer services take them.
  const std::size_t read = record_->find(GPBCON, false, first + std::size(kPortInit));
  ASSERT_LT(read, record_->size()) << "GPBCON never read after Port_Init";
  EXPECT_EQ(at(read).io.value, 0x00015550u) << describe(at(read));
}

TEST_F(StartUp, StartUpLedPatternLightsLeds2And3) {
  // Led_Display(0x66) runs right after MMU_Init: the first GPBDAT write with the MMU on.
  std::size_t write = first_with_mmu_on();
  while (write < record_->size() && !(at(write).io.is_write && at(write).io.address == GPBDAT)) ++write;
  ASSERT_LT(write, record_->size()) << "GPBDAT never written with the MMU on";
  ASSERT_GT(write, 0u);
  // The read must be the access directly before the write. That makes the pair one
  // read-modify-write, and makes the read's value the right reference for the bits that must not
  // change.
  const Access& read = at(write - 1);
  ASSERT_TRUE(read.io.address == GPBDAT && !read.io.is_write)
      << "GPBDAT written without being read first: " << describe(at(write));

  constexpr std::uint32_t kLedBits = 0xFu << 5;
  // The LEDs light on a low level, so the pattern is inverted: the low four bits of 0x66 are 0110,
  // their complement 1001 goes to GPB8 to GPB5, and the two zeros light LEDs 2 and 3.
  EXPECT_EQ(at(write).io.value & kLedBits, 0b1001u << 5)
      << "GPB5 and GPB8 high, GPB6 and GPB7 low expected: " << describe(at(write));
  EXPECT_EQ(at(write).io.value & ~kLedBits, read.io.value & ~kLedBits)
      << "other port B bits changed: " << describe(read) << ", then " << describe(at(write));
  std::string lit;
  // The event must carry exactly the time of the write, which ties the change of the LEDs to this
  // store and to no earlier one.
  EXPECT_EQ(timeline_event(*board_, "LEDs lit: ", at(write).io.time, &lit), at(write).io.time);
  EXPECT_EQ(lit, "LEDs lit: 2 3");
}

TEST_F(StartUp, TranslationTableShowsSdramAtZeroAndClosesEverythingAboveTheRegisters) {
  std::vector<std::uint32_t> table(kTableWords);
  board_->board().read_memory(kTableBase, table.data(), table.size() * 4);

  // Section descriptors: bits 31:20 are the physical megabyte, bits 8:5 the domain, bit 3
  // cacheable, bit 2 bufferable. So 0xC1E is write-back, 0xC1A write-through and 0xC12 uncached,
  // all in domain 0, while 0xC32 is uncached in domain 1.
  const struct {
    std::uint32_t word;
    std::uint32_t descriptor;
    const char* what;
  } kDescriptors[] = {
      {0x000, 0x30000C1E, "virtual 0: SDRAM from the image on, write-back"},
      {0x03F, 0x33F00C1E, "virtual 63 MB: the last SDRAM megabyte"},
      {0x040, 0x00000C12, "virtual 64 MB: bank 0 uncached"},
      {0x080, 0x08000C1A, "bank 1 write-through"},
      {0x300, 0x30000C1E, "the image's code, write-back"},
      {0x302, 0x30200C12, "the image's data, uncached"},
      {0x33E, 0x33E00C12, "the heap's end, uncached"},
      {0x33F, 0x33F00C1E, "stacks and tables, write-back"},
      {0x480, 0x48000C12, "the registers, uncached"},
      {0x5B0, 0x5B000C12, "the register section at 0x5B000000"},
      {0x5B1, 0x5B100C32, "the first closed section"},
      {0xFFF, 0xFFF00C32, "the last word of the table, closed"},
  };
  for (const auto& d : kDescriptors)
    EXPECT_EQ(table[d.word], d.descriptor) << "table word " << hex(d.word) << " (" << d.what << ")";

  // Bank 6 beyond the 64 MB of SDRAM: fault descriptors.
  for (std::uint32_t word = 0x340; word < 0x380; ++word)
    EXPECT_EQ(table[word] & 3, 0u) << "table word " << hex(word) << " is " << hex(table[word]);
  // Everything from 0x5B100000 up maps onto itself in the no-access domain.
  for (std::uint32_t word = 0x5B1; word < kTableWords; ++word)
    if (table[word] != ((word << 20) | 0xC32)) {
      // One report is enough, as a wrong range would otherwise print thousands of lines.
      ADD_FAILURE() << "table word " << hex(word) << " is " << hex(table[word]);
      break;
    }
}

TEST_F(StartUp, MmuCachesAlignmentChecksAndAsynchronousBusModeOnAfterTheBoot) {
  const Cpu& cpu = board_->board().cpu();
  const std::uint32_t control = cpu.cp15(1);
  const struct {
    unsigned bit;
    const char* what;
  } kControlBits[] = {
      {0, "M (MMU)"},
      {1, "A (alignment faults)"},
      {2, "C (data cache)"},
      {12, "I (instruction cache)"},
  };
  for (const auto& b : kControlBits)
    EXPECT_TRUE(control & (1u << b.bit)) << b.what << " clear in CP15 c1 " << hex(control);
  EXPECT_EQ(control >> 30, 3u) << "CP15 c1 " << hex(control) << " not in asynchronous bus mode";
  // Only bits 31:14 of c2 hold the base, since the table is aligned to its own 16 KB; the rest is
  // masked off.
  EXPECT_EQ(cpu.cp15(2) & 0xFFFFC000u, kTableBase) << "translation table base";
  // Two bits per domain. The lowest field is 01, so domain 0 obeys the descriptors' access
  // permissions; the next is 00, so every access through domain 1 faults. That is what closes the
  // 0xC32 sections.
  EXPECT_EQ(cpu.cp15(3), 0x55555551u) << "domain access control";
  EXPECT_EQ(cpu.cp15(13), 0u) << "process ID";
}

TEST_F(StartUp, RamVectorTableHoldsTheHandlers) {
  // The software-interrupt slot keeps HaltSwi, which reports and stops: nothing is placed at the
  // unused top of SDRAM for it to point at instead.
  const struct {
    const char* slot;
    const char* handler;
  } kSlots[] = {
      {"RamVec_Undef", "HaltUndef"},      {"RamVec_Swi", "HaltSwi"}, {"RamVec_PrefetchAbort", "HaltPabort"},
      {"RamVec_DataAbort", "HaltDabort"}, {"RamVec_Irq", "IsrIRQ"},
  };
  for (const auto& s : kSlots)
    EXPECT_EQ(board_->read32(board_->symbol(s.slot)), board_->symbol(s.handler)) << s.slot << " is not " << s.handler;
  // RamVec_Int is an array of 4-byte handler addresses, so entry 10 lies 40 bytes in.
  EXPECT_EQ(board_->read32(board_->symbol("RamVec_Int") + 4 * 10), board_->symbol("Timer0_ISR"))
      << "RamVec_Int[10] (timer 0)";
}

// A board booted to "the end" with IRQs then disabled in the core, so that the blink handler
// does not write port B between the tests' steps; the tests call routines by symbol and put back
// what they change.
class StartUpRoutines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = std::make_unique<Harness>(firmware_board(firmware_config(BootMode::Nor)));
    board_->run_until_console("the end \r\n", kBootLimit);
    // Done once, after the boot. The board is not started afresh between tests, so the core stays
    // in this state for all of them.
    board_->call("SET_IF");
  }
  static void TearDownTestSuite() { board_.reset(); }

  static std::unique_ptr<Harness> board_;
};
std::unique_ptr<Harness> StartUpRoutines::board_;

// Sets the clock registers directly, calls the computation and compares all six globals, covering
// each divider choice and the rounding. It depends on the start-up setting being put back at the
// end, as the board is shared.
TEST_F(StartUpRoutines, CalCpuBusClkFollowsThePllAndDividerRegisters) {
  constexpr std::uint32_t kHclk3Half = 1u << 8, kHclk4Half = 1u << 9, kDvsEn = 1u << 12, kDivnUpll = 1u << 3;
  constexpr std::uint32_t kStartUpUpll = 0x38022;
  struct Registers {
    std::uint32_t mpllcon, clkdivn, camdivn, upllcon;
  };
  struct Clocks {
    std::uint32_t fclk, hclk, pclk, cpu_freq, upll, uclk;
  };
  // With a 12 MHz crystal, MPLL is 2 * (MDIV + 8) * 12 MHz / ((PDIV + 2) * 2^SDIV). 0x5C011 gives
  // 2 * 100 * 12 / (3 * 2) = 400 MHz. 0x5C051 gives 171428571 Hz, cut to 171428500; a quarter is
  // 42857125, and half of that, truncated, 21428562. UPLL lacks the factor 2: 0x38022 gives 64 *
  // 12 / (4 * 4) = 48 MHz, and 0xFF000 gives 263 * 12 / 2 = 1578 MHz.
  const struct {
    const char* what;
    Registers registers;
    Clocks clocks;
  } kCases[] = {
      {"preset 0, 200 MHz",
       {0x5C041, 5, 0, kStartUpUpll},
       {200'000'000, 50'000'000, 25'000'000, 200'000'000, 48'000'000, 48'000'000}},
      {"preset 1, 300 MHz",
       {0x43011, 5, 0, kStartUpUpll},
       {300'000'000, 75'000'000, 37'500'000, 300'000'000, 48'000'000, 48'000'000}},
      {"preset 2, 400 MHz",
       {0x5C011, 5, 0, kStartUpUpll},
       {400'000'000, 100'000'000, 50'000'000, 400'000'000, 48'000'000, 48'000'000}},
      {"preset 3, 440 MHz",
       {0x66011, 5, 0, kStartUpUpll},
       {440'000'000, 110'000'000, 55'000'000, 440'000'000, 48'000'000, 48'000'000}},
      {"PDIV 5: truncated to a multiple of 100 Hz",
       {0x5C051, 5, 0, kStartUpUpll},
       {171'428'500, 42'857'125, 21'428'562, 171'428'500, 48'000'000, 48'000'000}},
      {"HDIVN 3 with HCLK3_HALF",
       {0x5C011, 7, kHclk3Half, kStartUpUpll},
       {400'000'000, 66'666'666, 33'333'333, 400'000'000, 48'000'000, 48'000'000}},
      {"HDIVN 3",
       {0x5C011, 7, 0, kStartUpUpll},
       {400'000'000, 133'333'333, 66'666'666, 400'000'000, 48'000'000, 48'000'000}},
      {"HDIVN 2 with HCLK4_HALF",
       {0x5C011, 5, kHclk4Half, kStartUpUpll},
       {400'000'000, 50'000'000, 25'000'000, 400'000'000, 48'000'000, 48'000'000}},
      {"HDIVN 2 ignores HCLK3_HALF",
       {0x5C011, 5, kHclk3Half, kStartUpUpll},
       {400'000'000, 100'000'000, 50'000'000, 400'000'000, 48'000'000, 48'000'000}},
      {"HDIVN 1, PDIVN 0",
       {0x5C011, 2, 0, kStartUpUpll},
       {400'000'000, 200'000'000, 200'000'000, 400'000'000, 48'000'000, 48'000'000}},
      {"HDIVN 0, PDIVN 0",
       {0x5C011, 0, 0, kStartUpUpll},
       {400'000'000, 400'000'000, 400'000'000, 400'000'000, 48'000'000, 48'000'000}},
      {"DVS_EN: the core at HCLK",
       {0x5C011, 5, kDvsEn, kStartUpUpll},
       {400'000'000, 100'000'000, 50'000'000, 100'000'000, 48'000'000, 48'000'000}},
      {"DIVN_UPLL",
       {0x5C011, 5 | kDivnUpll, 0, kStartUpUpll},
       {400'000'000, 100'000'000, 50'000'000, 400'000'000, 48'000'000, 24'000'000}},
      {"UPLL MDIV 255 stays exact",
       {0x5C011, 5, 0, 0xFF000},
       {400'000'000, 100'000'000, 50'000'000, 400'000'000, 1'578'000'000, 1'578'000'000}},
  };
  // Writes all four registers, so no case inherits a divider from the one before. UPLLCON goes
  // before MPLLCON, the order this chip asks for when both are set.
  const auto set_clocks = [&](const Registers& r) {
    board_->write_register(CAMDIVN, r.camdivn);
    board_->write_register(CLKDIVN, r.clkdivn);
    board_->write_register(UPLLCON, r.upllcon);
    board_->write_register(MPLLCON, r.mpllcon);
  };
  for (const auto& [what, registers, clocks] : kCases) {
    SCOPED_TRACE(std::string(what) + ": MPLLCON " + hex(registers.mpllcon) + ", CLKDIVN " + hex(registers.clkdivn) +
                 ", CAMDIVN " + hex(registers.camdivn) + ", UPLLCON " + hex(registers.upllcon));
    set_clocks(registers);
    board_->call("cal_cpu_bus_clk");
    const struct {
      const char* global;
      std::uint32_t hz;
    } kGlobals[] = {{"FCLK", clocks.fclk},         {"HCLK", clocks.hclk}, {"PCLK", clocks.pclk},
                    {"cpu_freq", clocks.cpu_freq}, {"UPLL", clocks.upll}, {"UCLK", clocks.uclk}};
    for (const auto& g : kGlobals) EXPECT_EQ(board_->read32(board_->symbol(g.global)), g.hz) << g.global;
  }
  // Back to the start-up setting, followed by one more computation, so that the globals agree with
  // the registers again for the tests that follow.
  set_clocks({0x5C011, 5, 0, kStartUpUpll});
  board_->call("cal_cpu_bus_clk");
  EXPECT_EQ(board_->error(), "");
}

TEST_F(StartUpRoutines, LedDisplayDrivesOnlyTheLedPins) {
  constexpr std::uint32_t kLedBits = 0xFu << 5;
  constexpr std::uint32_t kOtherOutputs = 0x1D;  // GPB0, GPB2-GPB4
  const struct {
    std::uint32_t data;
    const char* lit;  // LED1-LED4 on GPB5-GPB8
  } kCases[] = {
      {0x66, "LEDs lit: 2 3"},           {0, "LEDs lit: none"},    {0x0F, "LEDs lit: 1 2 3 4"},
      {0xFFFFFFFF, "LEDs lit: 1 2 3 4"}, {0x10, "LEDs lit: none"}, {0x05, "LEDs lit: 1 3"},
  };
  // The other output pins of port B all high, then all low.
  for (const std::uint32_t others : {kOtherOutputs, 0u}) {
    // Only the low four bits of the argument count: 0x10 lights nothing, and 0xFFFFFFFF is the
    // same as 0x0F.
    for (const auto& c : kCases) {
      SCOPED_TRACE("Led_Display(" + hex(c.data) + ") with GPBDAT " + hex(others));
      // `others` has the four LED bits clear, so all LEDs are lit before each call. The call must
      // therefore actively raise the pins of those that should be dark.
      board_->write_register(GPBDAT, others);
      // A new record for each call, started after the set-up write above, so that the counts below
      // concern this call alone.
      RegisterRecord record(*board_);
      board_->call("Led_Display", {c.data});
      const std::vector<Access> writes = record.writes(GPBDAT);
      const std::size_t read = record.find(GPBDAT, false);
      ASSERT_EQ(writes.size(), 1u) << "GPBDAT written " << writes.size() << " times";
      ASSERT_LT(read, record.size()) << "GPBDAT written without being read";
      // For 0x05 the complement's low bits are 1010, shifted to 0x140: GPB6 and GPB8 high, LEDs 2
      // and 4 dark, 1 and 3 lit.
      const std::uint32_t expected_leds = (~c.data & 0xF) << 5;
      EXPECT_EQ(writes[0].io.value & kLedBits, expected_leds) << describe(writes[0]);
      EXPECT_EQ(writes[0].io.value & ~kLedBits, record[read].io.value & ~kLedBits)
          << "other port B bits changed: " << describe(record[read]) << ", then " << describe(writes[0]);
      EXPECT_EQ(board_->read_register(GPBDAT) & kOtherOutputs, others) << "GPB0, GPB2-GPB4 data bits after the call";
      std::string lit;  // the LEDs' latest state in the timeline
      // rfind with position 0 tests for the prefix. Each match replaces the last, so the newest
      // state remains; the first match would be one from the boot.
      for (const TimelineEvent& e : board_->timeline())
        if (e.what.rfind("LEDs lit: ", 0) == 0) lit = e.what;
      EXPECT_EQ(lit, c.lit);
    }
  }
}

// Every other port B pin an output driven high (GPB0-GPB4, GPB9, GPB10): Led_Display leaves each
// at 1. (The board's GPB1 and GPB9-GPB10 are no outputs after start-up, so their data bits would
// not read back as written.)
TEST_F(StartUpRoutines, LedDisplayLeavesEveryOtherPortBOutputHigh) {
  constexpr std::uint32_t kLedBits = 0xFu << 5;
  constexpr std::uint32_t kOthers = 0x7FFu & ~kLedBits;  // GPB0-GPB4, GPB9, GPB10
  // Function 01 in each of the eleven two-bit fields, bits 0 to 21. Outputs read back their data
  // bit, which is what lets the check below use a plain register read.
  constexpr std::uint32_t kAllOutputs = 0x155555;        // GPB0-GPB10 function 01
  const std::uint32_t gpbcon = board_->read_register(GPBCON);
  board_->write_register(GPBCON, kAllOutputs);
  for (const std::uint32_t data : {0x0u, 0x5u, 0xFu}) {
    board_->write_register(GPBDAT, 0x7FF);
    board_->call("Led_Display", {data});
    // The whole register is compared. For 0x5 the expected value is 0x61F | 0x140 = 0x75F.
    EXPECT_EQ(board_->read_register(GPBDAT), kOthers | ((~data & 0xF) << 5))
        << "GPBDAT after Led_Display(" << hex(data) << ") with every pin high";
  }
  board_->write_register(GPBCON, gpbcon);
}

// The whole no-access range from 0x5B100000 up, written over a cleared stretch of the table:
// 2639 descriptors, the last in the table's last word, nothing around them.
TEST_F(StartUpRoutines, MmuSetMttFillsTheNoAccessRangeToTheTableEnd) {
  constexpr std::uint32_t kFirst = 0x5B1, kSections = 0x1000 - kFirst;
  constexpr std::uint32_t kGuardWords = 4;
  // Starts four words below the range, at table word 0x5AD. Those words keep their real
  // descriptors, so a fill that begins too early is seen as a change in them.
  constexpr std::uint32_t kFrom = kTableBase + 4 * (kFirst - kGuardWords);
  constexpr std::uint32_t kWords = kGuardWords + kSections + kGuardWords;  // ends 4 words past the table
  static_assert(kSections == 2639);
  std::vector<std::uint32_t> saved(kWords), after(kWords);
  board_->board().read_memory(kFrom, saved.data(), 4 * kWords);
  std::vector<std::uint32_t> before = saved;
  for (std::uint32_t i = kGuardWords; i < kGuardWords + kSections; ++i) before[i] = 0;  // faulting entries
  // The words past the table get a pattern that differs from word to word, so an overrun shows
  // whatever was there before.
  for (std::uint32_t i = kGuardWords + kSections; i < kWords; ++i) before[i] = 0xA5A50000 + i;
  board_->board().write_memory(kFrom, before.data(), 4 * kWords);
  // Arguments are the first and the last virtual address, the physical start and the attribute
  // bits. The end names the last section itself: 0xFFF00000 is included.
  board_->call("MMU_SetMTT", {0x5B100000, 0xFFF00000, 0x5B100000, 0xC32});
  board_->board().read_memory(kFrom, after.data(), 4 * kWords);
  // The table is live, so it is put back before anything is compared; a failed check then leaves
  // the board intact for the next test.
  board_->board().write_memory(kFrom, saved.data(), 4 * kWords);

  std::vector<std::uint32_t> expected = before;
  for (std::uint32_t s = 0; s < kSections; ++s) expected[kGuardWords + s] = ((kFirst + s) << 20) | 0xC32;
  EXPECT_EQ(expected[kGuardWords + kSections - 1], 0xFFF00C32u);
  std::size_t wrong = 0;
  for (std::uint32_t i = 0; i < kWords; ++i) {
    if (after[i] == expected[i]) continue;
    const std::uint32_t word = kFirst - kGuardWords + i;
    ADD_FAILURE() << "word at " << hex(kFrom + 4 * i)
                  << (word >= kTableWords ? std::string(" (past the table)") : " (table word " + hex(word) + ")")
                  << " is " << hex(after[i]) << ", not " << hex(expected[i]);
    // Five wrong words show the pattern of a mistake without printing all 2639.
    if (++wrong == 5) break;
  }
}

// A record started with the MMU on sees the transfers of code that ran (and was translated)
// before it started.
TEST_F(StartUpRoutines, CoprocessorRecordSeesCodeThatRanBefore) {
  constexpr std::uint32_t kICache = 1u << 12;
  const std::uint32_t control = board_->board().cpu().cp15(1);
  // The point is a record started under translation, so a board with its MMU off would prove
  // nothing here.
  ASSERT_TRUE(control & kControlMmu);
  board_->start_coprocessor_record();
  board_->call("MMU_EnableICache");  // ran in MMU_Init
  const std::vector<CoprocessorAccess> record = board_->coprocessor_record();
  // Recording is switched off again because the other tests share this board; the transfers were
  // copied out first.
  board_->board().record_coprocessor(false);
  ASSERT_FALSE(record.empty()) << "no transfer recorded";
  const CoprocessorAccess& last = record.back();
  // The instruction cache is on already, so the write changes nothing. It is recognised by its
  // target, c1, and by carrying the full control value with bit 12 set.
  EXPECT_TRUE(last.is_write && last.crn == 1 && last.value == (control | kICache))
      << "last transfer: " << (last.is_write ? "mcr" : "mrc") << " c" << last.crn << " " << hex(last.value);
}

// MMU_Init's coprocessor writes in order, each c1 write changing the one bit of its step: caches
// off, the data cache cleaned by index, the instruction cache and TLBs invalidated with the MMU
// off, the table base, domains and process ID, then alignment checking, MMU, I and D caches on.
TEST(MmuInit, Cp15WritesComeInTheirOrder) {
  constexpr std::uint32_t kMmu = 1u << 0, kAlign = 1u << 1, kDCache = 1u << 2, kICache = 1u << 12;
  Harness board = firmware_board(firmware_config(BootMode::Nor));
  Cpu& cpu = board.board().cpu();
  // Uses a board of its own, stopped at the routine's first instruction, because the order can
  // only be watched during the boot itself.
  ASSERT_EQ(cpu.run(kBootLimit, board.symbol("MMU_Init")), StopReason::ReachedAddress) << board.error();
  // On entry the link register still holds the address the routine returns to. It is read now,
  // before the routine's own calls can overwrite it, and serves as the end of the second run.
  const std::uint32_t return_address = cpu.reg(UC_ARM_REG_LR);
  std::uint32_t control = cpu.cp15(1);
  board.start_coprocessor_record();
  ASSERT_EQ(cpu.run(board.now() + kPicosPerSecond, return_address), StopReason::ReachedAddress) << board.error();

  struct Write {
    unsigned crn, crm, opc2;
    std::optional<std::uint32_t> value;  // none: any (should be zero)
    const char* what;
  };
  std::vector<Write> expected;
  // Carries the expected c1 value from step to step, starting from the one read at entry, so the
  // calls below must stay in the routine's order. A step whose bit already has the wanted state
  // still expects a write, with an unchanged value.
  const auto control_write = [&](std::uint32_t set, std::uint32_t clear, const char* what) {
    control = (control | set) & ~clear;
    expected.push_back({1, 0, 0, control, what});
  };
  control_write(0, kDCache, "data cache off");
  control_write(0, kICache, "instruction cache off");
  // Index in bits 31:26, segment in bits 7:5, the segment running fastest: 64 * 8 = 512 writes,
  // one for each 32-byte line of a 16 KB cache, the last being 0xFC0000E0. Dirty lines must reach
  // memory before the MMU goes off.
  for (std::uint32_t i = 0; i < 64; ++i)
    for (std::uint32_t j = 0; j < 8; ++j)
      expected.push_back({7, 14, 2, (i << 26) | (j << 5), "clean and invalidate D line"});
  expected.push_back({7, 5, 0, std::nullopt, "invalidate the instruction cache"});
  control_write(0, kMmu, "MMU off");
  expected.push_back({8, 7, 0, std::nullopt, "invalidate the TLBs"});
  expected.push_back({2, 0, 0, 0x33FF8000u, "translation table base"});
  expected.push_back({3, 0, 0, 0x55555551u, "domains"});
  expected.push_back({13, 0, 0, 0u, "process ID"});
  control_write(kAlign, 0, "alignment checking on");
  control_write(kMmu, 0, "MMU on");
  control_write(kICache, 0, "instruction cache on");
  control_write(kDCache, 0, "data cache on");

  std::vector<CoprocessorAccess> writes;
  // The reads belonging to the read-modify-write of c1 are left out; the values written already
  // show whether the other bits were kept.
  for (const CoprocessorAccess& a : board.coprocessor_record())
    if (a.is_write) writes.push_back(a);
  const auto describe_write = [](const CoprocessorAccess& a) {
    return "mcr p" + std::to_string(a.coprocessor) + ", c" + std::to_string(a.crn) + ", c" + std::to_string(a.crm) +
           ", " + std::to_string(a.opc2) + " = " + hex(a.value) + " at pc " + hex(a.pc);
  };
  // 524 writes in all, 512 of them for the data cache. Equal lengths also make it valid to index
  // both lists with one counter below.
  ASSERT_EQ(writes.size(), expected.size()) << "CP15 writes in MMU_Init";
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& e = expected[i];
    const CoprocessorAccess& a = writes[i];
    if (a.coprocessor != 15 || a.opc1 != 0 || a.crn != e.crn || a.crm != e.crm || a.opc2 != e.opc2 ||
        (e.value && a.value != *e.value)) {
      ADD_FAILURE() << "CP15 write " << i + 1 << " is " << describe_write(a) << ", not " << e.what << " (c" << e.crn
                    << ", c" << e.crm << ", " << e.opc2 << (e.value ? " = " + hex(*e.value) : std::string()) << ")";
      // One missing or extra step shifts everything after it, so only the first difference says
      // something useful.
      break;
    }
  }
}

TEST_F(StartUpRoutines, MmuSetMttWritesTheSectionsFromStartToEndInclusive) {
  // Around the table: the top of the FIQ stack below it, unused words above it.
  constexpr std::uint32_t kGuardWords = 4;
  // Begins four words below the table, at 0x33FF7FF0, and covers four words above it too, so that
  // a write on either side is caught.
  constexpr std::uint32_t kFrom = kTableBase - 4 * kGuardWords;
  constexpr std::uint32_t kWords = kTableWords + 2 * kGuardWords;
  struct Descriptor {
    std::uint32_t word;  // table word index
    std::uint32_t value;
  };
  // The low 20 bits of the addresses do not count: 0x340FFFFF and 0x34100000 are a byte apart but
  // name sections 0x340 and 0x341, so two descriptors are written. An end section below the start
  // writes none, also when the start is in the top half, where a signed comparison would see it as
  // negative.
  const struct {
    const char* what;
    std::uint32_t vaddr_start, vaddr_end, paddr_start, attr;
    std::vector<Descriptor> written;
  } kCases[] = {
      {"start = end: one section", 0x34000000, 0x34000000, 0x12300000, 0xC12, {{0x340, 0x12300C12}}},
      {"end in a lower section: none", 0x34100000, 0x34000000, 0x12300000, 0xC12, {}},
      {"addresses inside sections: whole sections",
       0x340FFFFF,
       0x34100000,
       0x00000000,
       0xC1E,
       {{0x340, 0x00000C1E}, {0x341, 0x00100C1E}}},
      {"the top section: the table's last word", 0xFFF00000, 0xFFF00000, 0x5B100000, 0xC1A, {{0xFFF, 0x5B100C1A}}},
      {"a start in the top half, end 0: none", 0xFFF00000, 0x00000000, 0x5B100000, 0xC1A, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> before(kWords), after(kWords);
    board_->board().read_memory(kFrom, before.data(), 4 * kWords);
    board_->call("MMU_SetMTT", {c.vaddr_start, c.vaddr_end, c.paddr_start, c.attr});
    board_->board().read_memory(kFrom, after.data(), 4 * kWords);
    // Restored before comparing, so each case starts from the start-up table and a failure in one
    // does not spread to the next.
    board_->board().write_memory(kFrom, before.data(), 4 * kWords);

    std::vector<std::uint32_t> expected = before;
    // Everything not listed must keep its earlier content, so the comparison covers the words that
    // should be left alone as well as those written.
    for (const Descriptor& d : c.written) expected[kGuardWords + d.word] = d.value;
    for (std::uint32_t i = 0; i < kWords; ++i) {
      const std::uint32_t address = kFrom + 4 * i;
      EXPECT_EQ(after[i], expected[i]) << "word at " << hex(address)
                                       << (i < kGuardWords || i >= kGuardWords + kTableWords
                                               ? std::string(" (outside the table)")
                                               : " (table word " + hex(i - kGuardWords) + ")");
    }
  }
}

TEST_F(StartUpRoutines, VirtualZeroShowsSdramFromTheImageOn) {
  std::ifstream file(FIRMWARE_BIN, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened gives an empty image; this stops the test before the copy below
  // reads four bytes from it.
  ASSERT_GE(image.size(), 4u) << "cannot read " << FIRMWARE_BIN;
  std::uint32_t first_word = 0;
  std::memcpy(&first_word, image.data(), 4);

  // Guest loads through the MMU.
  const std::uint32_t low = board_->call("inportw", {0});
  const std::uint32_t high = board_->call("inportw", {2});
  EXPECT_EQ(low | (high << 16), first_word) << "the word at virtual 0";

  std::uint32_t physical = 0;
  // Asks for the translation itself, since equal contents alone would not tell the image in SDRAM
  // from a copy of it in the flash at bank 0.
  ASSERT_TRUE(board_->board().cpu().virtual_to_physical(0, physical)) << "virtual 0 faults";
  EXPECT_EQ(physical, 0x30000000u) << "virtual 0 is not the image in SDRAM";

  // Virtual 16 MB is SDRAM at 0x31000000, where this NOR boot's bank 0 has nothing.
  constexpr std::uint32_t kMarker = 0x12345678;
  // The word may belong to the firmware, so it is kept and put back before the comparison,
  // whatever the outcome. The marker is written at 0x31000000 and read at 0x01000000, which the
  // table maps 0x30000000 higher.
  const std::uint32_t saved = board_->read32(0x31000000);
  board_->write32(0x31000000, kMarker);
  const std::uint32_t marker_low = board_->call("inportw", {0x01000000});
  const std::uint32_t marker_high = board_->call("inportw", {0x01000002});
  board_->write32(0x31000000, saved);
  EXPECT_EQ(marker_low | (marker_high << 16), kMarker) << "the word at virtual 0x01000000";
}

}  // namespace
}  // namespace vboard
