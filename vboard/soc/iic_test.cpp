// The IIC interface as a master, driven as a driver does it, with the board's 24C08 on the bus.
#include "soc/iic.hpp"

#include <gtest/gtest.h>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kMasterTransmit = 0xD0, kMasterReceive = 0x90, kStart = 0x20;
constexpr std::uint32_t kAckInterruptClock = 0xA0 | 0x0F;  // ACK, interrupt on, PCLK/16/16

class IicTest : public ::testing::Test {
 protected:
  IicTest() { iic.attach(eeprom); }

  // Waits for the pending flag (at most 1 ms), as a driver's interrupt would.
  bool wait_pending() {
    const Picos until = scheduler.now() + kPicosPerMilli;
    while (!(iic.read(Iic::IICCON, 4) & iiccon::INTERRUPT_PENDING.mask())) {
      if (scheduler.next_event_time() > until) return false;
      scheduler.advance_to(scheduler.next_event_time());
    }
    return true;
  }
  bool acknowledged() { return !(iic.read(Iic::IICSTAT, 4) & iicstat::LAST_BIT.mask()); }
  void resume(bool ack = true) { iic.write(Iic::IICCON, 4, ack ? kAckInterruptClock : kAckInterruptClock & ~0x80u); }
  // START with `address` (8-bit form, read bit included): true when acknowledged.
  bool start(std::uint8_t address, bool repeated = false) {
    const std::uint32_t mode = (address & 1) ? kMasterReceive : kMasterTransmit;
    iic.write(Iic::IICSTAT, 4, mode);
    iic.write(Iic::IICDS, 1, address);
    iic.write(Iic::IICSTAT, 4, mode | kStart);
    if (repeated) resume();
    EXPECT_TRUE(wait_pending());
    return acknowledged();
  }
  bool send(std::uint8_t byte) {
    iic.write(Iic::IICDS, 1, byte);
    resume();
    EXPECT_TRUE(wait_pending());
    return acknowledged();
  }
  std::uint8_t receive(bool ack) {
    resume(ack);
    EXPECT_TRUE(wait_pending());
    return static_cast<std::uint8_t>(iic.read(Iic::IICDS, 1));
  }
  void stop(bool transmitting) {
    iic.write(Iic::IICSTAT, 4, transmitting ? kMasterTransmit : kMasterReceive);
    resume();
    for (int i = 0; i < 10 && (iic.read(Iic::IICSTAT, 4) & iicstat::BUSY.mask()); ++i)
      scheduler.advance_to(scheduler.next_event_time());
  }

  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  RecordedRequests interrupts{scheduler};
  FixedClocks clocks;
  Eeprom24c08 eeprom;
  Iic iic{scheduler, clocks, interrupts, diagnostics};
};

TEST_F(IicTest, AddressByteTakesNineClocksAndRaisesTheInterrupt) {
  iic.write(Iic::IICCON, 4, kAckInterruptClock);
  const Picos began = scheduler.now();
  EXPECT_TRUE(start(0xA0));
  // SCL = 50 MHz / 16 / 16 = 195.3 kHz: the start and nine bits are ten periods.
  EXPECT_EQ(scheduler.now() - began, 10 * cycles_to_picos(256, 50'000'000));
  EXPECT_EQ(interrupts.count(INT_IIC), 1u);
  EXPECT_TRUE(iic.read(Iic::IICSTAT, 4) & iicstat::BUSY.mask()) << "the bus is held";
  stop(true);
  EXPECT_FALSE(iic.read(Iic::IICSTAT, 4) & iicstat::BUSY.mask()) << "the stop frees the bus";
  EXPECT_TRUE(diagnostics.mistakes().empty());
}

TEST_F(IicTest, NobodyAtAnAddressMeansNoAcknowledge) {
  iic.write(Iic::IICCON, 4, kAckInterruptClock);
  EXPECT_FALSE(start(0xA8)) << "0x54: no device";
  stop(true);
  EXPECT_TRUE(start(0xA6)) << "0x53: the EEPROM's last block";
  stop(true);
}

TEST_F(IicTest, EepromPageWriteThenRandomAndSequentialRead) {
  iic.write(Iic::IICCON, 4, kAckInterruptClock);
  ASSERT_TRUE(start(0xA2));                                        // block 1
  EXPECT_TRUE(send(0x0E));                                         // word address 0x10E
  for (std::uint8_t b : {0x11, 0x22, 0x33}) EXPECT_TRUE(send(b));  // 0x10E, 0x10F, then wraps to 0x100
  stop(true);
  EXPECT_EQ(eeprom.memory()[0x10E], 0x11);
  EXPECT_EQ(eeprom.memory()[0x10F], 0x22);
  EXPECT_EQ(eeprom.memory()[0x100], 0x33) << "a page write wraps within its 16 bytes";
  EXPECT_FALSE(start(0xA2)) << "no acknowledge during the write cycle";
  stop(true);
  scheduler.advance_to(scheduler.now() + Eeprom24c08::kWriteCycle);
  // Random read: the word address, a repeated start, then bytes until the master's no-acknowledge.
  ASSERT_TRUE(start(0xA2));
  EXPECT_TRUE(send(0x0E));
  ASSERT_TRUE(start(0xA3, true));
  EXPECT_EQ(receive(true), 0x11);
  EXPECT_EQ(receive(true), 0x22);
  EXPECT_EQ(receive(false), 0xFF) << "a read runs on past the page: 0x110 is erased";
  EXPECT_FALSE(acknowledged()) << "IICSTAT bit 0 shows the missing acknowledge";
  stop(false);
  EXPECT_EQ(interrupts.count(INT_IIC), 12u) << "one per byte, addresses included";
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes()[0];
}

TEST_F(IicTest, PendingFlagHoldsTheBusAndOnlyAZeroClearsIt) {
  iic.write(Iic::IICCON, 4, kAckInterruptClock);
  ASSERT_TRUE(start(0xA0));
  iic.write(Iic::IICDS, 1, 0x05);
  iic.write(Iic::IICCON, 4, kAckInterruptClock | iiccon::INTERRUPT_PENDING.mask());  // writing 1: no effect
  const Picos at = scheduler.now();
  scheduler.advance_to(at + kPicosPerMilli);
  EXPECT_EQ(interrupts.count(INT_IIC), 1u) << "no byte moved while the flag was set";
  EXPECT_TRUE(send(0x05));
  EXPECT_EQ(interrupts.count(INT_IIC), 2u);
}

TEST_F(IicTest, InterruptDisabledStillSetsThePendingFlag) {
  iic.write(Iic::IICCON, 4, 0x80 | 0x0F);
  iic.write(Iic::IICSTAT, 4, kMasterTransmit);
  iic.write(Iic::IICDS, 1, 0xA0);
  iic.write(Iic::IICSTAT, 4, kMasterTransmit | kStart);
  scheduler.advance_to(scheduler.now() + kPicosPerMilli);
  EXPECT_TRUE(iic.read(Iic::IICCON, 4) & iiccon::INTERRUPT_PENDING.mask());
  EXPECT_EQ(interrupts.count(INT_IIC), 0u);
}

TEST_F(IicTest, StartWithTheOutputDisabledIsAMistake) {
  iic.write(Iic::IICSTAT, 4, 0xC0 | kStart);
  scheduler.advance_to(scheduler.now() + kPicosPerMilli);
  ASSERT_EQ(diagnostics.mistakes().size(), 1u);
  EXPECT_NE(diagnostics.mistakes()[0].find("serial output disabled"), std::string::npos);
  EXPECT_FALSE(iic.read(Iic::IICSTAT, 4) & iicstat::BUSY.mask());
}

}  // namespace
}  // namespace vboard
