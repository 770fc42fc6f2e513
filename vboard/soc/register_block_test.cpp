/*
 * Checks that the rules declared in a register map hold for guest accesses, and that looking at a
 * register leaves the device as it was. The first tests use a small block made only of map
 * entries, so decoding and access kinds are tried with no device hooks in between. The later ones
 * drive device models against simulated time: they write registers, advance the scheduler, then
 * compare peeks with reads or known values. Refused accesses show up in the diagnostics, which is
 * why several tests end by expecting no mistakes there.
 */
#include "soc/register_block.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "soc/lcd_controller.hpp"
#include "soc/nand_controller.hpp"
#include "soc/pwm_timers.hpp"
#include "soc/test_doubles.hpp"
#include "soc/uart.hpp"
#include "soc/watchdog.hpp"

namespace vboard {
namespace {

// A block with one register of each kind, holding plain values.
namespace demo {
VBOARD_FIELD(LOW, 0, 4);
VBOARD_FIELD(HIGH, 4, 4);
inline constexpr Field kFields[] = {LOW, HIGH};
}  // namespace demo
// The map leaves 0x18 and 0x1C empty and ends at 0x30, since RAM takes four words from 0x20; the
// mistake cases below rely on these holes. Entries without .sizes answer 4-byte accesses only, and
// those without .reset start at 0.
constexpr Register kDemoRegisters[] = {
    {.offset = 0x00, .name = "CTRL", .reset = 0x12, .writable = 0xFF, .fields = demo::kFields},
    {.offset = 0x04, .name = "STATUS", .reset = 0x5, .access = AccessKind::ReadOnly},
    {.offset = 0x08, .name = "PEND", .reset = 0xF, .access = AccessKind::WriteOneToClear},
    {.offset = 0x0C, .name = "ERR", .reset = 0x3, .access = AccessKind::ReadClears},
    {.offset = 0x10, .name = "TX", .access = AccessKind::WriteOnly, .sizes = Sizes::Byte},
    {.offset = 0x14, .name = "DATA", .sizes = Sizes::Any},
    {.offset = 0x20, .name = "RAM", .writable = 0xFFFF, .count = 4},
};

class DemoBlock : public RegisterBlock {
 public:
  explicit DemoBlock(Diagnostics& d) : RegisterBlock("demo", d, kDemoRegisters, "7") {}
  void reset() override { reset_registers(); }
  void save(StateWriter& out) const override { save_registers(out); }
  void load(StateReader& in) override { load_registers(in); }
  std::uint32_t low() const { return field(0x00, demo::LOW); }
};

class RegisterBlockTest : public testing::Test {
 protected:
  std::string last_mistake() const { return diagnostics.mistakes().empty() ? "" : diagnostics.mistakes().back(); }
  // The order matters: diagnostics takes the scheduler and block takes diagnostics, and members
  // are built as declared.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  DemoBlock block{diagnostics};
};

TEST_F(RegisterBlockTest, AccessKindsActAsDeclared) {
  block.write(0x00, 4, 0xABCD);
  EXPECT_EQ(block.read(0x00, 4), 0xCDu) << "only the writable bits change";
  EXPECT_EQ(block.low(), 0xDu);
  block.write(0x08, 4, 0x5);
  EXPECT_EQ(block.read(0x08, 4), 0xAu) << "written 1s clear, 0s keep";
  // Two reads are needed: the first gives the reset value 0x3 and clears it, which only the second
  // can show.
  EXPECT_EQ(block.read(0x0C, 4), 0x3u);
  EXPECT_EQ(block.read(0x0C, 4), 0u) << "the first read cleared it";
  // The last RAM word, 0x20 + 12 = 0x2C. The mask 0xFFFF applies to it as to a single register, so
  // 0x12345 is held as 0x2345.
  block.write(0x20 + 4 * 3, 4, 0x12345);
  EXPECT_EQ(block.read(0x2C, 4), 0x2345u);
  EXPECT_TRUE(diagnostics.mistakes().empty()) << last_mistake();
  block.write(0x00, 4, 0);
  block.reset();
  EXPECT_EQ(block.read(0x00, 4), 0x12u) << "reset applies the declared value";
}

TEST_F(RegisterBlockTest, GuestMistakesNameTheRegister) {
  // Each access must be refused with this text. The cases also fix which complaint wins: a wrong
  // size inside a register names the register (+0x01), while a permitted size off the register's
  // start counts as an unknown offset (+0x02, and +0x15 although DATA takes bytes). 0x18 is a
  // hole, and 0x30 is the first word past RAM.
  const struct {
    std::uint32_t offset;
    unsigned size;
    bool write;
    const char* mistake;
  } cases[] = {
      {0x04, 4, true, "STATUS7 (+0x04): write of 0x00000001 to a read-only register"},
      {0x0C, 4, true, "ERR7 (+0x0C): write of 0x00000001 to a read-only register"},
      {0x10, 1, false, "TX7 (+0x10): read of a write-only register"},
      {0x10, 4, true, "TX7 (+0x10): 4-byte access, register is 1-byte"},
      {0x01, 1, false, "CTRL7 (+0x01): 1-byte access, register is 4-byte"},
      {0x02, 4, false, "4-byte read at unknown offset +0x02"},
      {0x15, 1, true, "1-byte write at unknown offset +0x15"},
      {0x18, 4, false, "4-byte read at unknown offset +0x18"},
      {0x30, 4, true, "4-byte write at unknown offset +0x30"},
  };
  for (const auto& c : cases) {
    const std::size_t before = diagnostics.mistakes().size();
    if (c.write)
      block.write(c.offset, c.size, 1);
    else
      EXPECT_EQ(block.read(c.offset, c.size), 0u) << c.mistake;
    // One access must add exactly one mistake. Stopping here also keeps last_mistake() from being
    // compared with an older case's message.
    ASSERT_EQ(diagnostics.mistakes().size(), before + 1) << c.mistake;
    EXPECT_NE(last_mistake().find(std::string("demo: ") + c.mistake), std::string::npos) << last_mistake();
  }
  EXPECT_EQ(block.read(0x04, 4), 0x5u) << "a refused write changes nothing";
  EXPECT_EQ(block.read(0x14, 1), 0u) << "a register that answers any size takes a byte access";
}

TEST_F(RegisterBlockTest, NamesAndListingComeFromTheMap) {
  EXPECT_EQ(block.register_name(0x08), "PEND7");
  EXPECT_EQ(block.register_name(0x28), "RAM7[2]");
  EXPECT_EQ(block.register_name(0x18), "");
  ASSERT_NE(block.declaration_at(0x00), nullptr);
  EXPECT_EQ(block.declaration_at(0x00)->field_named("HIGH")->lsb, 4u);
  const std::vector<RegisterValue> list = block.registers();
  // Six single registers plus the four words of RAM; the holes are not listed.
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0].name, "CTRL7");
  EXPECT_EQ(list[3].name, "ERR7");
  EXPECT_EQ(list[3].value, 0x3u);
  // This is the first real read of ERR, so it would give 0 if registers() had read the value
  // instead of peeking.
  EXPECT_EQ(block.read(0x0C, 4), 0x3u) << "listing the registers did not clear ERR";
  EXPECT_EQ(list[4].value, 0u) << "a write-only register lists as 0";
  EXPECT_TRUE(diagnostics.mistakes().empty()) << last_mistake();
}

TEST(RegisterDiagnostics, WhatTheModelDoesNotCoverIsListedApart) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;
  RecordedRequests interrupts{scheduler};
  Uart uart{1, scheduler, clocks, interrupts, diagnostics};
  uart.write(Uart::UCON, 4, 0x405);  // clock source UEXTCLK: sound, but not modelled
  uart.read(Uart::URXH, 1);          // nothing received: the guest's mistake
  ASSERT_EQ(diagnostics.mistakes().size(), 1u) << "what is not modelled is not the guest's mistake";
  ASSERT_EQ(diagnostics.not_modelled().size(), 1u);
  EXPECT_NE(diagnostics.not_modelled()[0].find("UART1: UCON1: clock source UEXTCLK is not modelled"), std::string::npos)
      << diagnostics.not_modelled()[0];
  EXPECT_NE(diagnostics.mistakes()[0].find("URXH1: read with no byte received"), std::string::npos)
      << diagnostics.mistakes()[0];
  diagnostics.clear();
  EXPECT_TRUE(diagnostics.not_modelled().empty());
}

// peek gives what a read would, and leaves the block as it was.
TEST(RegisterPeek, HasNoSideEffects) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;
  RecordedRequests interrupts{scheduler};

  Uart uart{0, scheduler, clocks, interrupts, diagnostics};
  uart.write(Uart::ULCON, 4, 0x03);
  uart.write(Uart::UCON, 4, 0x25);  // loop-back, so that a second byte overruns the first
  uart.write(Uart::UBRDIV, 4, 26);
  // 'a' must stay unread: it has to be waiting still when 'b' comes round the loop, or there is no
  // overrun for UERSTAT to show.
  uart.write(Uart::UTXH, 1, 'a');
  scheduler.advance_to(scheduler.now() + kPicosPerMilli);
  uart.write(Uart::UTXH, 1, 'b');
  scheduler.advance_to(scheduler.now() + kPicosPerMilli);
  // The peeks come before the reads because a read of UERSTAT or URXH uses up what it shows.
  // UERSTAT is peeked twice, as a peek that cleared it would give 0 the second time.
  EXPECT_EQ(uart.peek(Uart::URXH, 1), std::uint32_t{'b'});
  EXPECT_EQ(uart.peek(Uart::UERSTAT, 4), 1u);
  EXPECT_EQ(uart.peek(Uart::UERSTAT, 4), 1u) << "peeking UERSTAT cleared it";
  EXPECT_EQ(uart.peek(Uart::UTRSTAT, 4), uart.read(Uart::UTRSTAT, 4));
  EXPECT_EQ(uart.read(Uart::UERSTAT, 4), 1u);
  EXPECT_EQ(uart.read(Uart::URXH, 1), std::uint32_t{'b'}) << "peeking URXH took the byte";
  EXPECT_EQ(uart.peek(Uart::UTXH, 1), 0u);

  Watchdog watchdog{scheduler, clocks, interrupts, diagnostics};
  watchdog.write(Watchdog::WTCON, 4, (49u << 8) | 0x20);
  scheduler.advance_to(scheduler.now() + 100 * kPicosPerMicro + 1);
  EXPECT_EQ(watchdog.peek(Watchdog::WTCNT, 4), watchdog.read(Watchdog::WTCNT, 4));
  // At one count per 16 us, 100 us hold 6 whole counts (integer division), so 0x8000 - 6 = 0x7FFA
  // is expected.
  EXPECT_EQ(watchdog.peek(Watchdog::WTCNT, 4), 0x8000u - 100 / 16);

  PwmTimers timers{scheduler, clocks, interrupts, diagnostics};
  timers.write(PwmTimers::TCNTB3, 4, 1000);
  // Two writes, in this order: bit 17 (manual update) loads 1000 into the counter, then the second
  // write clears that bit and sets bit 16 to start the timer.
  timers.write(PwmTimers::TCON, 4, 1u << 17);
  timers.write(PwmTimers::TCON, 4, 1u << 16);
  scheduler.advance_to(scheduler.now() + 3 * kPicosPerMicro);
  EXPECT_EQ(timers.peek(PwmTimers::TCNTO3, 4), timers.read(PwmTimers::TCNTO3, 4));
  EXPECT_LT(timers.peek(PwmTimers::TCNTO3, 4), 1000u);

  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

TEST(RegisterPeek, LcdFrameEndsShowWithoutBeingTaken) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;
  RecordedRequests interrupts{scheduler};
  std::vector<std::uint8_t> ram(0x400000);
  LcdController lcd{scheduler, clocks, interrupts, diagnostics, [&](std::uint32_t a, void* d, std::size_t n) {
                      // The lower bound is tested first because the unsigned subtraction would
                      // wrap for an address below the base. Adding n also refuses a copy that
                      // begins inside the buffer but runs past its end.
                      if (a < 0x30800000 || a - 0x30800000 + n > ram.size()) return false;
                      std::memcpy(d, &ram[a - 0x30800000], n);
                      return true;
                    }};
  const std::pair<std::uint32_t, std::uint32_t> panel[] = {
      {LcdController::LCDCON2, 0x0C3BC105},   {LcdController::LCDCON3, 0x00413F10},
      {LcdController::LCDCON4, 0x00000D04},   {LcdController::LCDCON5, 0x00000F09},
      {LcdController::LCDSADDR1, 0x18400018}, {LcdController::LCDSADDR2, 0x00012C18},
      {LcdController::LCDSADDR3, 0x00000140}, {LcdController::LCDCON1, 0x00000679},
  };
  for (const auto& [offset, value] : panel) lcd.write(offset, 4, value);
  scheduler.advance_to(scheduler.now() + 20 * kPicosPerMilli);  // past the first frame end (12.97 ms)
  // The frame end is bit 1, value 2. The source register records it even while the mask holds the
  // interrupt back.
  EXPECT_EQ(lcd.peek(LcdController::LCDSRCPND, 4), 2u);
  EXPECT_EQ(lcd.peek(LcdController::LCDINTPND, 4), 0u) << "the frame interrupt is masked";
  lcd.write(LcdController::LCDINTMSK, 4, 1);  // unmasked: the pending frame end is requested
  EXPECT_EQ(interrupts.count(INT_LCD), 1u);
  EXPECT_EQ(lcd.peek(LcdController::LCDINTPND, 4), 2u);
  // Writing the bit as 1 clears it in each register, so the 2 seen after the second frame end is a
  // new event.
  lcd.write(LcdController::LCDSRCPND, 4, 2);
  lcd.write(LcdController::LCDINTPND, 4, 2);
  EXPECT_EQ(lcd.peek(LcdController::LCDSRCPND, 4), 0u);
  scheduler.advance_to(scheduler.now() + 6 * kPicosPerMilli);  // past the second frame end (25.95 ms)
  EXPECT_EQ(interrupts.count(INT_LCD), 2u);
  EXPECT_EQ(lcd.peek(LcdController::LCDSRCPND, 4), 2u);
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

TEST(RegisterPeek, NandDataDoesNotAdvanceTheFlash) {
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  NandFlash flash(0xEC76, 4096);
  std::vector<std::uint8_t> raw(2 * NandFlash::kPageRaw);
  // Neighbouring bytes differ by 7, so a peek that moved the flash on would show another value.
  // Bytes 524 to 527 come out as 0x55, 0x5C, 0x63 and 0x6A.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string error;
  ASSERT_TRUE(flash.load_image(raw, error)) << error;
  NandController nand{scheduler, flash, diagnostics};
  nand.write(NandController::NFCONT, 4, 0x71);  // on, selected
  nand.write(NandController::NFCMMD, 1, 0x50);  // the spare area, from its byte 12
  // Four address cycles: the first is the column, 12, and the zeros choose page 0. In the spare
  // area that is raw byte 512 + 12 = 524.
  for (int i = 0; i < 4; ++i) nand.write(NandController::NFADDR, 1, i == 0 ? 12 : 0);
  while (!(nand.peek(NandController::NFSTAT, 4) & 1u)) scheduler.advance_to(scheduler.now() + kPicosPerMicro);
  const std::uint32_t peeked = nand.peek(NandController::NFDATA, 4);
  EXPECT_EQ(nand.peek(NandController::NFDATA, 4), peeked);
  EXPECT_EQ(nand.peek(NandController::NFDATA, 1), peeked & 0xFF);
  EXPECT_EQ(peeked, std::uint32_t{raw[524]} | raw[525] << 8 | raw[526] << 16 | std::uint32_t{raw[527]} << 24);
  // Reads do move on: two 2-byte reads give 0x5C55 and then 0x6A63, the bytes the peeks showed.
  EXPECT_EQ(nand.read(NandController::NFDATA, 2), peeked & 0xFFFF);
  EXPECT_EQ(nand.read(NandController::NFDATA, 2), peeked >> 16);
  // The page register is used up: the device loads the next page and a read finds it busy.
  EXPECT_EQ(nand.peek(NandController::NFDATA, 1), 0xFFu);
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes().front();
}

}  // namespace
}  // namespace vboard
