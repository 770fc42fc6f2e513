#include "soc/gpio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

class GpioTest : public testing::Test {
 protected:
  GpioTest() {
    gpio.on_output_change = [this](char port, int pin, bool level) {
      outputs.push_back(std::string{port} + std::to_string(pin) + (level ? "=1" : "=0"));
    };
    gpio.on_function_change = [this](char port, int pin, unsigned function) {
      functions.push_back(std::string{port} + std::to_string(pin) + ":" + std::to_string(function));
    };
  }
  std::uint32_t reg(std::uint32_t offset) { return gpio.read(offset, 4); }
  void set(std::uint32_t offset, std::uint32_t value) { gpio.write(offset, 4, value); }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  RecordedRequests interrupts{scheduler};
  Gpio gpio{interrupts, diagnostics};
  std::vector<std::string> outputs, functions;
};

TEST_F(GpioTest, ResetValuesAreTheChips) {
  const struct {
    std::uint32_t offset, value;
  } expected[] = {
      {Gpio::GPACON, 0x1FFFFFF}, {Gpio::GPBCON, 0},          {Gpio::GPDUP, 0xF000}, {Gpio::GPGUP, 0xF800},
      {Gpio::MISCCR, 0x10330},   {Gpio::EINTMASK, 0xFFFFF0}, {Gpio::EINTPEND, 0},   {Gpio::GSTATUS1, 0x32440001},
      {Gpio::GSTATUS2, 1},       {Gpio::GSTATUS3, 0},        {Gpio::GPJCON, 0},
  };
  for (const auto& e : expected) EXPECT_EQ(reg(e.offset), e.value) << "register at +0x" << std::hex << e.offset;
  EXPECT_EQ(gpio.pin_function('A', 24), 1u);
  EXPECT_EQ(gpio.pin_function('B', 5), 0u);
}

TEST_F(GpioTest, DataRegisterReadsLatchForOutputsAndPinForInputs) {
  set(Gpio::GPBCON, 0x00015550);  // GPB0, 1, 9, 10 inputs; GPB2-8 outputs
  set(Gpio::GPBUP, 0x7FF);
  set(Gpio::GPBDAT, 0);
  gpio.set_input('B', 9, false);
  EXPECT_EQ(reg(Gpio::GPBDAT), 0x403u) << "inputs GPB0, 1, 10 undriven read 1, GPB9 driven low reads 0";
  // An LED pattern: read-modify-write of bits 8:5.
  set(Gpio::GPBDAT, (reg(Gpio::GPBDAT) & ~0x1E0u) | (~0x6u & 0xF) << 5);
  EXPECT_EQ(reg(Gpio::GPBDAT) & 0x1E0u, 0x120u);
  EXPECT_FALSE(gpio.pin_level('B', 6)) << "LED 2 pin not driven low";
  EXPECT_TRUE(gpio.pin_level('B', 5));
  gpio.set_input('B', 5, false);  // an external level does not override a driven output
  EXPECT_TRUE(gpio.pin_level('B', 5));
  // A function pin reads its latch (the chip leaves the value undefined), not its undriven level.
  set(Gpio::GPBCON, 0x00015552);  // GPB0 = TOUT0
  set(Gpio::GPBDAT, 0x7FE);
  EXPECT_EQ(reg(Gpio::GPBDAT) & 1u, 0u);
}

TEST_F(GpioTest, PinChangesAreSignalled) {
  set(Gpio::GPBDAT, 0x7FE);  // latch first: outputs appear with these levels
  EXPECT_TRUE(outputs.empty()) << "a data write on input pins was signalled as an output change";
  set(Gpio::GPBCON, 0x00000014);  // GPB1, GPB2 outputs
  EXPECT_EQ(functions, (std::vector<std::string>{"B1:1", "B2:1"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"B1=1", "B2=1"}));
  outputs.clear();
  set(Gpio::GPBDAT, 0x7FC);  // only GPB1 changes among the outputs
  set(Gpio::GPBDAT, 0x7FC);  // no change
  EXPECT_EQ(outputs, (std::vector<std::string>{"B1=0"}));
  functions.clear();
  set(Gpio::GPBCON, 0x00000018);  // GPB1 to TOUT1 (function 2), GPB2 still an output
  EXPECT_EQ(functions, (std::vector<std::string>{"B1:2"}));
  set(Gpio::GPACON, 0x1FFFFFE);  // GPA0 output
  EXPECT_EQ(functions.back(), "A0:0");
  EXPECT_EQ(outputs.back(), "A0=0");
}

TEST_F(GpioTest, ExternalInterruptTriggers) {
  const struct {
    const char* what;
    unsigned trigger;
    std::vector<bool> levels;  // applied to GPF0 one after another (the pin starts high)
    std::size_t requests;
  } cases[] = {
      {"falling edge", 2, {false, true, false}, 2}, {"rising edge", 4, {false, true, false, true}, 2},
      {"both edges", 6, {false, true, false}, 3},   {"low level", 0, {false, true, false}, 2},
      {"high level", 1, {false, true}, 1},          {"no change, no edge", 2, {true, true}, 0},
  };
  for (const auto& c : cases) {
    gpio.reset();
    gpio.set_input('F', 0, true);
    set(Gpio::EXTINT0, c.trigger);
    set(Gpio::GPFCON, 0x2);  // GPF0 = EINT0
    interrupts.log.clear();
    for (bool level : c.levels) gpio.set_input('F', 0, level);
    EXPECT_EQ(interrupts.count(INT_EINT0), c.requests) << c.what;
    EXPECT_EQ(interrupts.log.size(), c.requests) << c.what << ": requests of other sources";
  }
  // Not in its EINT function: the key is only an input.
  gpio.reset();
  set(Gpio::EXTINT0, 2);
  interrupts.log.clear();
  gpio.set_input('F', 0, false);
  EXPECT_TRUE(interrupts.log.empty()) << "an input pin requested EINT0";
  EXPECT_EQ(reg(Gpio::GPFDAT) & 1u, 0u) << "the key pressed must read 0 on GPF0";
}

TEST_F(GpioTest, LevelTriggerThatAlreadyHoldsRequestsWhenConfigured) {
  gpio.set_input('F', 1, false);
  set(Gpio::EXTINT0, 0x20);  // EINT1 falling edge
  set(Gpio::GPFCON, 0x8);    // GPF1 = EINT1, entered while low: no edge
  EXPECT_TRUE(interrupts.log.empty());
  set(Gpio::EXTINT0, 0x00);  // low level, which holds
  EXPECT_EQ(interrupts.count(INT_EINT1), 1u) << "setting a low-level trigger on a low pin did not request EINT1";
  set(Gpio::GPFCON, 0x0);
  set(Gpio::GPFCON, 0x8);  // back into the EINT function while the level holds
  EXPECT_EQ(interrupts.count(INT_EINT1), 2u) << "entering the EINT function on a held level did not request EINT1";
  set(Gpio::EXTINT0, 0x10);  // high level: does not hold
  EXPECT_EQ(interrupts.log.size(), 2u);
}

TEST_F(GpioTest, GroupedExternalInterruptsGoThroughEintpend) {
  set(Gpio::EXTINT0, 0x22222222);
  set(Gpio::EXTINT2, 0x22222222);
  set(Gpio::GPFCON, 0x2000);      // GPF6 = EINT6
  set(Gpio::GPGCON, 0x20000000);  // GPG14 = EINT22
  gpio.set_input('F', 6, false);
  EXPECT_EQ(reg(Gpio::EINTPEND), 1u << 6);
  EXPECT_TRUE(interrupts.log.empty()) << "a line masked in EINTMASK reached the interrupt controller";
  set(Gpio::EINTMASK, 0xFFFFF0 & ~(1u << 6) & ~(1u << 22));
  EXPECT_EQ(interrupts.count(INT_EINT4_7), 1u) << "unmasking a pending line did not request INT_EINT4_7";
  gpio.set_input('G', 14, false);
  EXPECT_EQ(interrupts.count(INT_EINT8_23), 1u);
  EXPECT_EQ(reg(Gpio::EINTPEND), (1u << 6) | (1u << 22));
  set(Gpio::EINTPEND, 1u << 6);
  EXPECT_EQ(reg(Gpio::EINTPEND), 1u << 22);
  EXPECT_EQ(interrupts.count(INT_EINT8_23), 2u)
      << "EINT22 still pending after the EINTPEND write: its group asks again";
  EXPECT_EQ(interrupts.count(INT_EINT4_7), 1u);

  // A low level that holds sets its pending bit again when it is cleared.
  set(Gpio::EXTINT2, 0x22222220);  // EINT16 low level
  set(Gpio::GPGCON, 0x20020000);   // GPG8 = EINT16, GPG14 = EINT22
  gpio.set_input('G', 8, false);
  set(Gpio::EINTPEND, 0xFFFFF0);
  EXPECT_EQ(reg(Gpio::EINTPEND), 1u << 16) << "a held low level did not stay pending";
}

TEST_F(GpioTest, ResetCausesAndStatusRegisters) {
  set(Gpio::GSTATUS3, 0x30001234);
  set(Gpio::MISCCR, 0x10330 | (7u << 17));
  set(Gpio::GPBCON, 0x00015550);
  gpio.reset_for(ResetCause::WakeFromSleep);
  EXPECT_EQ(reg(Gpio::GSTATUS2), 2u);
  EXPECT_EQ(reg(Gpio::GSTATUS3), 0x30001234u) << "GSTATUS3 lost through sleep";
  EXPECT_EQ(gpio.misccr() & (7u << 17), 7u << 17) << "the SDRAM sleep controls were released by the wake-up";
  EXPECT_EQ(reg(Gpio::GPBCON), 0x00015550u);
  gpio.reset_for(ResetCause::WakeFromSleep, 0x30000040);
  EXPECT_EQ(reg(Gpio::GSTATUS3), 0x30000040u);

  set(Gpio::GSTATUS2, 2);
  EXPECT_EQ(reg(Gpio::GSTATUS2), 0u) << "GSTATUS2 bits clear when written 1";
  gpio.set_chip_id(0x32440AAA);
  outputs.clear();
  gpio.reset_for(ResetCause::Watchdog);
  EXPECT_EQ(reg(Gpio::GSTATUS2), 4u);
  EXPECT_EQ(reg(Gpio::GSTATUS3), 0u);
  EXPECT_EQ(reg(Gpio::GPBCON), 0u);
  EXPECT_EQ(reg(Gpio::GSTATUS1), 0x32440AAAu) << "the chip id changed with a reset";
  EXPECT_EQ(functions.back(), "B8:0") << "a reset that made outputs inputs was not signalled";
}

TEST_F(GpioTest, MistakesAndBoardErrors) {
  set(Gpio::GSTATUS1, 0);
  gpio.read(0x08, 4);  // port A has no pull-up register
  gpio.read(0xC0, 4);
  gpio.write(Gpio::GPBDAT, 1, 0);
  EXPECT_EQ(reg(Gpio::GSTATUS1), 0x32440001u);
  ASSERT_EQ(diagnostics.mistakes().size(), 4u);
  EXPECT_NE(diagnostics.mistakes()[0].find("GSTATUS1 (+0xB0): write"), std::string::npos);
  EXPECT_NE(diagnostics.mistakes()[3].find("GPBDAT (+0x14): 1-byte access"), std::string::npos);
  EXPECT_FALSE(diagnostics.stopped());
  gpio.set_input('F', 8, true);
  EXPECT_NE(diagnostics.error().find("no pin GPF8"), std::string::npos) << diagnostics.error();
}

}  // namespace
}  // namespace vboard
