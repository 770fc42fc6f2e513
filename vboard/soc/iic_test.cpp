// The IIC interface driven as a driver does it, with the board's 24C08 on the bus: as a master,
// and as a slave of, or in arbitration with, another master on the bus.
#include "soc/iic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kMasterTransmit = 0xD0, kMasterReceive = 0x90, kStart = 0x20;
constexpr std::uint32_t kAckInterruptClock = 0xA0 | 0x0F;  // ACK, interrupt on, PCLK/16/16

class IicTest : public ::testing::Test {
 protected:
  IicTest() { bus.attach(eeprom); }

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
  IicBus bus{scheduler};
  Eeprom24c08 eeprom;
  Iic iic{scheduler, clocks, interrupts, diagnostics, bus};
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

// IICADD takes writes only while the serial output is off, IICDS only while it is on.
TEST_F(IicTest, AddressAndDataRegistersAreWritableByOutputEnable) {
  const struct {
    Iic::Offset reg;
    std::uint32_t iicstat;
    bool takes_it;
  } cases[] = {
      {Iic::IICADD, 0x00, true},
      {Iic::IICADD, 0x10, false},
      {Iic::IICDS, 0x10, true},
      {Iic::IICDS, 0x00, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.reg << ", IICSTAT " << c.iicstat);
    diagnostics.clear();
    iic.write(Iic::IICSTAT, 4, 0x10);
    iic.write(Iic::IICDS, 1, 0x00);
    iic.write(Iic::IICSTAT, 4, 0x00);
    iic.write(Iic::IICADD, 1, 0x00);
    iic.write(Iic::IICSTAT, 4, c.iicstat);
    iic.write(c.reg, 1, 0x5A);
    EXPECT_EQ(iic.read(c.reg, 1), c.takes_it ? 0x5Au : 0x00u);
    EXPECT_EQ(diagnostics.mistakes().size(), c.takes_it ? 0u : 1u) << "an ignored write is reported";
  }
}

// Another controller on the bus: a master that runs one transfer as a correct master does. It
// waits for a free bus, sends its START and address, writes its bytes or reads as many as asked
// (acknowledging all but the last), and stops after the last byte or a missing acknowledge. Each
// byte or stop waits while a device holds SCL low.
class OtherMaster : public IicMaster {
 public:
  static constexpr Picos kPeriod = 10 * kPicosPerMicro;  // 100 kHz
  struct Transfer {
    std::uint8_t address_byte;  // the read bit included
    std::vector<std::uint8_t> writes;
    std::size_t reads = 0;
  };

  OtherMaster(Scheduler& scheduler, IicBus& bus) : scheduler_(scheduler), bus_(bus) {}
  void run(Picos at, Transfer transfer) {
    transfer_ = std::move(transfer);
    scheduler_.at(at, [this] {
      if (bus_.busy_for(*this))
        bus_.when_free([this] { scheduler_.after(kPeriod, [this] { send_start(); }); });
      else
        send_start();
    });
  }
  void arbitration_lost(Picos at) override {
    scheduler_.cancel(event_);
    event_ = scheduler_.at(at, [this] { lost_at = ended = scheduler_.now(); });
  }

  std::optional<Picos> started, lost_at, ended;
  std::optional<bool> address_acknowledged;
  std::vector<bool> acknowledges;  // of the bytes written
  std::vector<std::uint8_t> bytes_read;

 private:
  void send_start() {
    started = scheduler_.now();
    if (const auto lost = bus_.start(*this, transfer_.address_byte, kPeriod)) return arbitration_lost(*lost);
    event_ = scheduler_.after((1 + IicBus::kBitsPerByte) * kPeriod, [this] {
      address_acknowledged = bus_.address(*this);
      *address_acknowledged ? next() : stop();
    });
  }
  // Once SCL is free: the next byte, or the stop.
  void when_clock_free(std::function<void()> action) {
    if (bus_.clock_held())
      bus_.when_clock_released(std::move(action));
    else
      action();
  }
  void next() {
    when_clock_free([this] {
      const std::size_t written = acknowledges.size(), read = bytes_read.size();
      if (written == transfer_.writes.size() && read == transfer_.reads) return stop();
      event_ = scheduler_.after(IicBus::kBitsPerByte * kPeriod, [this, written, read] {
        if (written < transfer_.writes.size()) {
          acknowledges.push_back(bus_.write(transfer_.writes[written]));
          acknowledges.back() ? next() : stop();
        } else {
          bytes_read.push_back(bus_.read(read + 1 < transfer_.reads));
          next();
        }
      });
    });
  }
  void stop() {
    when_clock_free([this] {
      event_ = scheduler_.after(kPeriod, [this] {
        bus_.stop(*this);
        ended = scheduler_.now();
      });
    });
  }

  Scheduler& scheduler_;
  IicBus& bus_;
  Transfer transfer_;
  Scheduler::EventId event_ = 0;
};

class IicWithAnotherMasterTest : public IicTest {
 protected:
  // Runs the board until `done` (at most 10 ms), calling `after_each_event` after every event.
  void run_until(const std::function<bool()>& done, const std::function<void()>& after_each_event) {
    const Picos limit = scheduler.now() + 10 * kPicosPerMilli;
    while (!done() && scheduler.next_event_time() <= limit) {
      scheduler.advance_to(scheduler.next_event_time());
      after_each_event();
    }
    ASSERT_TRUE(done()) << "the transfers never ended";
  }
  std::uint32_t status() { return iic.read(Iic::IICSTAT, 4); }
  bool is_pending() { return iic.read(Iic::IICCON, 4) & iiccon::INTERRUPT_PENDING.mask(); }
  // A new case: the interface at reset, no interrupts or mistakes seen, a new other master.
  void begin_case() {
    iic.reset();
    interrupts.log.clear();
    diagnostics.clear();
    other.emplace(scheduler, bus);
  }

  std::optional<OtherMaster> other;
};

// The interface as a slave: at each pending flag the guest notes IICSTAT and IICDS, gives the next
// byte in slave transmit, and clears the flag.
TEST_F(IicWithAnotherMasterTest, SlaveModesAnswerTheOtherMaster) {
  struct Seen {
    std::uint32_t iicstat, iicds;
    bool operator==(const Seen&) const = default;
  };
  struct Interface {
    std::uint32_t iicstat;  // mode and output enable
    std::uint32_t iicadd;
    bool ack_enable;
    std::vector<std::uint8_t> served;  // slave transmit: what the guest puts in IICDS
  };
  struct Outcome {
    bool address_acknowledged;
    std::vector<Seen> seen;  // at each pending flag
    std::vector<bool> acknowledges;
    std::vector<std::uint8_t> bytes_read;
    const char* mistake;
  };
  struct Case {
    const char* what;
    Interface interface;
    OtherMaster::Transfer transfer;
    Outcome outcome;
  } cases[] = {
      {"slave receive: the address, then each byte, lands in IICDS",
       {0x10, 0x20, true, {}},
       {0x20, {0x5A, 0xC3}},
       {true, {{0x34, 0x20}, {0x34, 0x5A}, {0x34, 0xC3}}, {true, true}, {}, nullptr}},
      {"slave receive with the acknowledge off: the address goes unacknowledged",
       {0x10, 0x20, false, {}},
       {0x20, {0x5A}},
       {false, {{0x35, 0x20}}, {}, {}, nullptr}},
      {"another address: no answer, no interrupt",
       {0x10, 0x22, true, {}},
       {0x20, {0x5A}},
       {false, {}, {}, {}, nullptr}},
      {"the general call sets bit 1, not bit 2",
       {0x10, 0x20, true, {}},
       {0x00, {0x06}},
       {true, {{0x32, 0x00}, {0x32, 0x06}}, {true}, {}, nullptr}},
      {"serial output off: the interface is not on the bus",
       {0x00, 0x20, true, {}},
       {0x20, {0x5A}},
       {false, {}, {}, {}, nullptr}},
      {"slave transmit: the bytes from IICDS, bit 0 the master's acknowledge",
       {0x50, 0x20, true, {0x81, 0x42}},
       {0x21, {}, 2},
       {true, {{0x74, 0x21}, {0x74, 0x81}, {0x75, 0x42}}, {}, {0x81, 0x42}, nullptr}},
      {"slave receive mode while the master reads: SDA stays high",
       {0x10, 0x20, true, {}},
       {0x21, {}, 1},
       {true, {{0x34, 0x21}}, {}, {0xFF}, "not in slave transmit mode"}},
      {"slave transmit mode while the master writes: no acknowledge",
       {0x50, 0x20, true, {0x81}},
       {0x20, {0x5A}},
       {true, {{0x74, 0x20}}, {false}, {}, "not in slave receive mode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    begin_case();
    const std::uint32_t iiccon = (c.interface.ack_enable ? 0x80u : 0u) | 0x20 | 0x0F;
    iic.write(Iic::IICCON, 4, iiccon);
    iic.write(Iic::IICADD, 1, c.interface.iicadd);  // while the output is off
    iic.write(Iic::IICSTAT, 4, c.interface.iicstat);
    other->run(scheduler.now(), c.transfer);
    std::vector<Seen> seen;
    std::size_t served = 0;
    run_until([&] { return other->ended.has_value(); },
              [&] {
                if (!is_pending()) return;
                seen.push_back({status(), iic.read(Iic::IICDS, 1)});
                if (c.interface.iicstat == 0x50 && served < c.interface.served.size())
                  iic.write(Iic::IICDS, 1, c.interface.served[served++]);
                iic.write(Iic::IICCON, 4, iiccon);
              });
    EXPECT_EQ(other->address_acknowledged, c.outcome.address_acknowledged);
    EXPECT_EQ(seen, c.outcome.seen);
    EXPECT_EQ(other->acknowledges, c.outcome.acknowledges);
    EXPECT_EQ(other->bytes_read, c.outcome.bytes_read);
    EXPECT_EQ(interrupts.count(INT_IIC), c.outcome.seen.size()) << "one interrupt per pending flag";
    EXPECT_EQ(status() & 0x2E, 0u) << "after the STOP: bus free, not addressed, no arbitration loss";
    if (c.outcome.mistake == nullptr) {
      EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes()[0];
    } else {
      ASSERT_EQ(diagnostics.mistakes().size(), 1u);
      EXPECT_NE(diagnostics.mistakes()[0].find(c.outcome.mistake), std::string::npos) << diagnostics.mistakes()[0];
    }
  }
}

TEST_F(IicWithAnotherMasterTest, SlaveHoldsSclWhilePending) {
  begin_case();
  iic.write(Iic::IICCON, 4, kAckInterruptClock);
  iic.write(Iic::IICADD, 1, 0x20);
  iic.write(Iic::IICSTAT, 4, 0x10);
  other->run(0, {0x20, {0x5A}});
  const Picos guest_delay = kPicosPerMilli;
  std::optional<Picos> release;
  run_until([&] { return other->ended.has_value(); },
            [&] {
              if (is_pending() && !release) release = scheduler.now() + guest_delay;
              if (release && scheduler.now() < *release) scheduler.advance_to(*release);
              if (is_pending()) {
                iic.write(Iic::IICCON, 4, kAckInterruptClock);
                release.reset();
              }
            });
  // START and address (ten periods), 1 ms held, the byte (nine), 1 ms held, the stop (one).
  EXPECT_EQ(other->ended, 20 * OtherMaster::kPeriod + 2 * guest_delay);
}

// Arbitration between the interface, sending a START and its address byte and then one byte to
// the EEPROM, and the other master doing the same; each starts at its own time.
TEST_F(IicWithAnotherMasterTest, ArbitrationDecidesWhoGetsTheBus) {
  // SCL periods: this interface's 50 MHz / 256, the other master's 10 us.
  constexpr Picos us = kPicosPerMicro, ours = 256 * 20'000, theirs = OtherMaster::kPeriod;
  struct Case {
    const char* what;
    Picos our_start, other_start;
    std::uint8_t our_address, other_address;
    std::optional<Picos> we_lose_at, other_loses_at;
  } cases[] = {
      {"the other's START is on the wire: ours loses at once", 20 * us, 0, 0xA0, 0xA0, 20 * us, {}},
      {"both at once, we send the first 1: we lose at that bit", 0, 0, 0xA2, 0xA0, 8 * ours, {}},
      {"both at once, the other sends the first 1: it loses", 0, 0, 0xA0, 0xA2, {}, 8 * theirs},
      {"the other starts within our START: the first 1 loses", 0, 3 * us, 0xA0, 0xA4, {}, 3 * us + 7 * theirs},
      {"the other starts once our START is on the wire: it waits", 0, 6 * us, 0xA0, 0xA2, {}, {}},
      {"the same address byte: the later loses at the acknowledge", 0, 2 * us, 0xA0, 0xA0, {}, 2 * us + 10 * theirs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Picos t0 = scheduler.now() + 10 * kPicosPerMilli;  // past any EEPROM write cycle
    scheduler.advance_to(t0);
    begin_case();
    iic.write(Iic::IICCON, 4, kAckInterruptClock);
    other->run(t0 + c.other_start, {c.other_address, {0x00}});
    enum { Idle, Address, Byte, Done } ours_at = Idle;
    std::optional<Picos> we_lost_at;
    std::optional<bool> we_were_acknowledged;
    scheduler.at(t0 + c.our_start, [&] {
      iic.write(Iic::IICSTAT, 4, kMasterTransmit);
      iic.write(Iic::IICDS, 1, c.our_address);
      iic.write(Iic::IICSTAT, 4, kMasterTransmit | kStart);
      ours_at = Address;
    });
    const auto serve_ours = [&] {
      if (!is_pending() || ours_at == Idle || ours_at == Done) return;
      if (status() & iicstat::ARBITRATION_FAILED.mask()) {
        we_lost_at = scheduler.now() - t0;
        EXPECT_TRUE(status() & iicstat::BUSY.mask()) << "the other master holds the bus";
        ours_at = Done;
      } else if (ours_at == Address) {
        we_were_acknowledged = !(status() & iicstat::LAST_BIT.mask());
        iic.write(Iic::IICDS, 1, 0x00);
        iic.write(Iic::IICCON, 4, kAckInterruptClock);
        ours_at = Byte;
      } else {
        iic.write(Iic::IICSTAT, 4, kMasterTransmit);  // the stop
        iic.write(Iic::IICCON, 4, kAckInterruptClock);
        ours_at = Done;
      }
    };
    run_until([&] { return other->ended && ours_at == Done && !(status() & iicstat::BUSY.mask()); }, serve_ours);
    EXPECT_EQ(we_lost_at, c.we_lose_at);
    EXPECT_EQ(other->lost_at ? std::optional<Picos>(*other->lost_at - t0) : std::nullopt, c.other_loses_at);
    EXPECT_EQ(we_were_acknowledged, c.we_lose_at ? std::nullopt : std::optional<bool>(true))
        << "the winner's address reaches the EEPROM";
    EXPECT_EQ(other->address_acknowledged, c.other_loses_at ? std::nullopt : std::optional<bool>(true));
    EXPECT_EQ(interrupts.count(INT_IIC), c.we_lose_at ? 1u : 2u);
    EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes()[0];
  }
}

}  // namespace
}  // namespace vboard
