/*
 * Drives a UART channel through its registers, as a guest driver would, and checks the bytes on
 * the line, the interrupt requests and the reported mistakes against simulated time. Time stands
 * still between register accesses and moves when a test runs the scheduler forward, so arrival
 * times can be checked to the picosecond. A test typically programs the port, queues or sends
 * bytes, runs time on and reads the result; many expected times are multiples of one 8N1 frame.
 */
#include "soc/uart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

// UTRSTAT bits. The holding and shift registers have separate empty bits: the status is 2 with one
// byte shifting and none waiting, and 6 when both are empty.
constexpr std::uint32_t kRxReady = 1u << 0, kTxHoldingEmpty = 1u << 1, kTxEmpty = 1u << 2;
// 8N1 at 115200 baud from PCLK 50 MHz: UBRDIV 26, 10 bits of 16 x 27 PCLK cycles.
constexpr Picos kFrame = 86'400'000;
// Interrupt-or-polling receive and transmit, error interrupt on, receive pulse, transmit level, PCLK.
constexpr std::uint32_t kConsoleUcon = 0x245;

class UartTest : public testing::Test {
 protected:
  UartTest() {
    // The tests expect the UART to call this hook when the stop bit has ended, so the stored time
    // is the end of a frame, not its start.
    uart.on_transmit = [this](std::uint8_t byte) { line.emplace_back(scheduler.now(), byte); };
  }
  // Opens the port without FIFOs: ULCON 0x03 is 8N1, and divisor 26 gives 50 MHz / (16 x 27),
  // about 115741 baud. A level transmit request follows from the UCON write alone, because the
  // holding register is already empty.
  void open_console(std::uint32_t ucon = kConsoleUcon) {
    uart.write(Uart::UFCON, 4, 0);
    uart.write(Uart::UMCON, 4, 0);
    uart.write(Uart::ULCON, 4, 0x03);
    uart.write(Uart::UCON, 4, ucon);
    uart.write(Uart::UBRDIV, 4, 26);
  }
  std::uint32_t status() { return uart.read(Uart::UTRSTAT, 4); }
  void send(std::uint8_t byte) { uart.write(Uart::UTXH, 1, byte); }
  std::uint8_t take() { return static_cast<std::uint8_t>(uart.read(Uart::URXH, 1)); }
  void run_to(Picos t) { scheduler.advance_to(t); }
  // Polls like a driver: runs board time to the next event until `bits` are all set in UTRSTAT.
  void wait_for(std::uint32_t bits) {
    // Jumps from event to event, so the poll sees a bit at the very time it is set. With no event
    // left the loop could not end, hence the assertion; it returns from this helper alone, and the
    // calling test goes on.
    while ((status() & bits) != bits) {
      ASSERT_NE(scheduler.next_event_time(), kNever) << "UTRSTAT waits for 0x" << std::hex << bits << " for ever";
      run_to(scheduler.next_event_time());
    }
  }
  std::vector<Picos> sub_requests(int sub) const { return interrupts.times_of_sub(sub); }

  // Declaration order matters: later members take references to earlier ones, so the scheduler
  // must be built first and destroyed last.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  FixedClocks clocks;  // PCLK 50 MHz
  RecordedRequests interrupts{scheduler};
  Uart uart{0, scheduler, clocks, interrupts, diagnostics};
  std::vector<std::pair<Picos, std::uint8_t>> line;
};

TEST_F(UartTest, FrameTimeFollowsLineFormatDivisorAndPclk) {
  struct Case {
    const char* format;
    std::uint32_t ulcon, ubrdiv;
    std::uint64_t pclk;
    unsigned bits;
  } cases[] = {
      {"8N1", 0x03, 26, 50'000'000, 10},       {"8E2", 0x2F, 26, 50'000'000, 12},
      {"5N1", 0x00, 26, 50'000'000, 7},        {"7O1", 0x22, 26, 50'000'000, 10},
      {"8N1 9600", 0x03, 325, 50'000'000, 10}, {"8N1 at reset clock", 0x03, 0, 12'000'000, 10},
  };
  // The bit count is start + data + parity + stop: 8E2 is 1 + 8 + 1 + 2 = 12, 5N1 is 1 + 5 + 0 + 1
  // = 7. One bit lasts 16 x (UBRDIV + 1) PCLK cycles, so an 8N1 frame with divisor 0 takes 160
  // cycles.
  for (const Case& c : cases) {
    clocks.pclk = c.pclk;
    uart.write(Uart::ULCON, 4, c.ulcon);
    uart.write(Uart::UBRDIV, 4, c.ubrdiv);
    EXPECT_EQ(uart.frame_time(), cycles_to_picos(std::uint64_t{c.bits} * 16 * (c.ubrdiv + 1), c.pclk)) << c.format;
  }
  EXPECT_EQ(cycles_to_picos(10 * 16 * 27, 50'000'000), kFrame) << "8N1 at 115200 baud from 50 MHz is 86.4 us";
}

TEST_F(UartTest, TransmitterIsDoubleBufferedAndShiftsOneFramePerByte) {
  open_console();
  EXPECT_EQ(status(), kTxHoldingEmpty | kTxEmpty) << "an idle transmitter is empty";
  // A start away from time 0 shows that frames are counted from the write: 'A' must end at
  // 86,401,000 ps and 'B' at 172,801,000 ps.
  run_to(1000);
  send('A');
  EXPECT_EQ(status(), kTxHoldingEmpty) << "'A' should go straight into the idle shift register";
  send('B');
  EXPECT_EQ(status(), 0u) << "'B' should wait in the holding register";
  run_to(1000 + kFrame - 1);
  EXPECT_TRUE(line.empty()) << "'A' left before its stop bit ended";
  run_to(1000 + kFrame);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0], std::make_pair(Picos{1000 + kFrame}, std::uint8_t{'A'}));
  EXPECT_EQ(status(), kTxHoldingEmpty) << "'B' should move into the shift register when 'A' is out";
  run_to(1000 + 2 * kFrame);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[1], std::make_pair(Picos{1000 + 2 * kFrame}, std::uint8_t{'B'}));
  EXPECT_EQ(status(), kTxHoldingEmpty | kTxEmpty);
  EXPECT_TRUE(diagnostics.mistakes().empty());
}

TEST_F(UartTest, PolledTextGoesOutBackToBackAtTheLineRate) {
  open_console();
  // Two bytes are accepted at time 0, one shifting and one waiting; after that a place frees once
  // per frame. The next byte is therefore ready when a frame ends, and byte i leaves at (i + 1) x
  // kFrame without a gap.
  for (int i = 0; i < 330; ++i) {
    wait_for(kTxHoldingEmpty);
    send(static_cast<std::uint8_t>('0' + i % 10));
  }
  // The holding register is already empty when the last byte starts its frame; waiting for the
  // shift register as well gives that byte time to reach `line`.
  wait_for(kTxEmpty);
  ASSERT_EQ(line.size(), 330u);
  EXPECT_EQ(line.back().first, 330 * kFrame)
      << "330 bytes at 115200 8N1 should take 28.512 ms, took " << format_time(line.back().first);
  for (std::size_t i = 1; i < line.size(); ++i) ASSERT_EQ(line[i].first - line[i - 1].first, kFrame) << "byte " << i;
}

TEST_F(UartTest, WritesThatLoseBytesAreReported) {
  uart.write(Uart::UCON, 4, 0);  // transmitter disabled
  send('x');
  run_to(10 * kFrame);
  EXPECT_TRUE(line.empty()) << "a disabled transmitter sent a byte";
  ASSERT_EQ(diagnostics.mistakes().size(), 1u);
  EXPECT_NE(diagnostics.mistakes()[0].find("transmitter disabled"), std::string::npos) << diagnostics.mistakes()[0];

  open_console();
  send('1');
  send('2');
  send('3');  // the holding register still holds '2'
  run_to(20 * kFrame);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[1].second, '3') << "the byte written last should overwrite the holding register";
  ASSERT_EQ(diagnostics.mistakes().size(), 2u);
  EXPECT_NE(diagnostics.mistakes()[1].find("holding register is full"), std::string::npos);
}

TEST_F(UartTest, TypedBytesArriveAtLineRateAndWaitForTheGuest) {
  open_console();
  for (char c : std::string("abc")) uart.receive(static_cast<std::uint8_t>(c));
  // Counts typed bytes the guest has not read yet, including those that have already reached the
  // receiver.
  EXPECT_EQ(uart.pending_input(), 3u);
  run_to(kFrame - 1);
  EXPECT_EQ(status() & kRxReady, 0u) << "a byte arrived before its frame ended";
  run_to(kFrame);
  EXPECT_EQ(status() & kRxReady, kRxReady);
  // The guest reads late: the host holds 'b' back until the buffer is free, so nothing is overrun.
  run_to(10 * kFrame);
  EXPECT_EQ(take(), 'a');
  EXPECT_EQ(status() & kRxReady, 0u) << "reading URXH should clear UTRSTAT bit 0";
  EXPECT_EQ(uart.pending_input(), 2u);
  // 'b' starts its frame at the read, at 10 frames, so it is complete at 11.
  run_to(11 * kFrame);
  EXPECT_EQ(take(), 'b') << "'b' should arrive one frame after 'a' was read";
  run_to(12 * kFrame);
  EXPECT_EQ(take(), 'c');
  EXPECT_EQ(uart.read(Uart::UERSTAT, 4), 0u) << "typed bytes overran the receiver";
  EXPECT_EQ(uart.pending_input(), 0u);
  EXPECT_TRUE(diagnostics.mistakes().empty());
}

TEST_F(UartTest, BytesTypedBeforeTheReceiverIsOnWaitOnTheHostSide) {
  uart.receive('k');  // UART still at its reset settings: receiver off
  run_to(100 * kFrame);
  EXPECT_EQ(status() & kRxReady, 0u);
  EXPECT_EQ(uart.pending_input(), 1u);
  open_console();
  // The receiver was enabled at 100 frames, so the byte ends at 101; the time it waited before
  // that does not count towards its frame.
  run_to(100 * kFrame + kFrame);
  ASSERT_EQ(status() & kRxReady, kRxReady) << "the byte should arrive one frame after the receiver was enabled";
  EXPECT_EQ(take(), 'k');
}

TEST_F(UartTest, LoopBackFeedsTheReceiverAndOverrunsWhenNotRead) {
  open_console(kConsoleUcon | (1u << 5));
  uart.receive('h');  // the RXD pin is cut off in loop-back
  send(0x55);
  send(0xAA);
  // 0x55 is received at one frame and 0xAA at two. Looped bytes are not held back as typed ones
  // are, so the second finds the buffer full and sets UERSTAT bit 0.
  run_to(2 * kFrame);
  EXPECT_TRUE(line.empty()) << "loop-back should keep the TXD line idle";
  EXPECT_EQ(uart.read(Uart::UERSTAT, 4), 1u) << "the second byte should overrun the unread first";
  EXPECT_EQ(uart.read(Uart::UERSTAT, 4), 0u) << "reading UERSTAT should clear it";
  EXPECT_EQ(take(), 0xAA) << "without FIFO the new byte overwrites the buffer";
  EXPECT_EQ(sub_requests(SUB_ERR0), std::vector<Picos>{2 * kFrame}) << "the error interrupt is enabled in UCON bit 6";
  EXPECT_EQ(uart.pending_input(), 1u) << "the typed byte should still wait";
}

TEST_F(UartTest, InterruptRequestsFollowPulseAndLevelTypes) {
  // UCON 0x245: receive requests are pulses, transmit requests a level.
  open_console();
  // The request comes with nothing sent yet, since a level type looks at the state and not at a
  // change.
  EXPECT_EQ(sub_requests(SUB_TXD0).size(), 1u) << "an empty holding register holds the level transmit request";
  uart.receive('r');
  uart.receive('s');
  run_to(kFrame);
  EXPECT_EQ(sub_requests(SUB_RXD0), std::vector<Picos>{kFrame});
  take();
  run_to(2 * kFrame);
  EXPECT_EQ(sub_requests(SUB_RXD0), (std::vector<Picos>{kFrame, 2 * kFrame}));

  interrupts.log.clear();
  uart.write(Uart::UCON, 4, 0x005);  // both pulse type
  EXPECT_TRUE(sub_requests(SUB_TXD0).empty()) << "a pulse needs the holding register to become empty";
  send('t');
  EXPECT_EQ(sub_requests(SUB_TXD0).size(), 1u) << "'t' moving into the shift register empties the holding register";
  // 't' passed into the idle shift register at 2 frames and gave the first pulse; 'u' waits until
  // 't' is out at 3 frames and gives the second. The end of 'u' at 4 frames adds none, because the
  // holding register was already empty.
  send('u');
  run_to(4 * kFrame);
  EXPECT_EQ(sub_requests(SUB_TXD0).size(), 2u);
  EXPECT_EQ(sub_requests(SUB_TXD0).back(), 2 * kFrame + kFrame) << "'u' moves on when 't' has gone";
  EXPECT_TRUE(sub_requests(SUB_ERR0).empty());
}

TEST_F(UartTest, FifoModeBuffersSixtyFourBytesEachWay) {
  open_console();
  uart.write(Uart::UFCON, 4, 0x01 | (1u << 4));  // FIFOs on, receive trigger 8 bytes, transmit trigger empty
  for (int i = 0; i < 10; ++i) send(static_cast<std::uint8_t>(i));
  EXPECT_EQ((uart.read(Uart::UFSTAT, 4) >> 8) & 0x3F, 9u) << "one byte shifting, nine in the transmit FIFO";
  run_to(10 * kFrame);
  ASSERT_EQ(line.size(), 10u);
  EXPECT_EQ(line.back(), std::make_pair(Picos{10 * kFrame}, std::uint8_t{9}));

  for (int i = 0; i < 70; ++i) uart.receive(static_cast<std::uint8_t>(i));
  run_to(10 * kFrame + 8 * kFrame);
  EXPECT_EQ(sub_requests(SUB_RXD0), std::vector<Picos>{18 * kFrame}) << "the request comes at the 8-byte trigger level";
  // The FIFO is full at 74 frames, 64 after reception began at 10, and the last six bytes stay
  // with the host. The count in bits 0-5 then reads 0 and bit 6 says full.
  run_to(200 * kFrame);
  EXPECT_EQ(uart.read(Uart::UFSTAT, 4) & 0x7F, 1u << 6)
      << "the receive FIFO should be full (count 64 reads as full bit)";
  EXPECT_EQ(uart.pending_input(), 70u);
  EXPECT_EQ(uart.read(Uart::UERSTAT, 4), 0u) << "the host must not overrun the FIFO";
  EXPECT_EQ(take(), 0);
  EXPECT_EQ(take(), 1);
  // Two reads left 62 bytes and room for two, but the line delivers one byte per frame, hence 63.
  run_to(200 * kFrame + kFrame);
  EXPECT_EQ(uart.read(Uart::UFSTAT, 4) & 0x7F, 63u) << "one more byte should follow one frame after room was made";
  uart.write(Uart::UFCON, 4, 0x01 | 0x02);  // receive FIFO reset
  EXPECT_EQ(uart.read(Uart::UFSTAT, 4), 0u);
  EXPECT_EQ(uart.read(Uart::UFCON, 4), 0x01u) << "the FIFO reset bit clears itself";
}

TEST_F(UartTest, FifoReceiveTimeOutRequestsAfterThreeQuietFrames) {
  open_console(kConsoleUcon | (1u << 7));
  uart.write(Uart::UFCON, 4, 0x01 | (2u << 4));  // FIFO, trigger 16 bytes
  for (char c : std::string("hi!")) uart.receive(static_cast<std::uint8_t>(c));
  // The last byte ends at 3 frames and the time-out adds 3: no request one picosecond before 6
  // frames, one at 6.
  run_to(3 * kFrame + 3 * kFrame - 1);
  EXPECT_TRUE(sub_requests(SUB_RXD0).empty()) << "3 bytes are below the trigger level";
  run_to(3 * kFrame + 3 * kFrame);
  EXPECT_EQ(sub_requests(SUB_RXD0), std::vector<Picos>{6 * kFrame}) << "time-out 3 frames after the last byte";
}

TEST_F(UartTest, EightBitBytesPassUnchangedAndShorterWordsAreMasked) {
  open_console();
  send(0xFF);
  uart.receive(0x80);
  run_to(kFrame);
  EXPECT_EQ(take(), 0x80);
  uart.write(Uart::ULCON, 4, 0x02);  // 7 data bits
  send(0xFF);
  uart.receive(0xC1);
  // A 7N1 frame has 9 bits, 3888 PCLK cycles or 77.76 us, so kFrame does not fit here. Bit 7 is
  // lost both ways: 0xFF leaves as 0x7F and 0xC1 arrives as 0x41.
  run_to(kFrame + uart.frame_time());
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].second, 0xFF);
  EXPECT_EQ(line[1].second, 0x7F);
  EXPECT_EQ(take(), 0x41);
}

TEST_F(UartTest, GuestMistakesAreReportedAndHaveNoEffect) {
  struct Case {
    int channel;
    std::uint32_t offset;
    unsigned size;
    bool is_write;
    const char* expected;
    Notice notice = Notice::GuestMistake;
  } cases[] = {
      {0, Uart::UTXH, 4, true, "UTXH0 (+0x20): 4-byte access, register is 1-byte"},
      {0, Uart::ULCON, 1, false, "ULCON0 (+0x00): 1-byte access, register is 4-byte"},
      {1, Uart::UTRSTAT, 4, true, "UTRSTAT1 (+0x10): write of 0x00000041 to a read-only register"},
      {0, Uart::UTXH, 1, false, "UTXH0 (+0x20): read of a write-only register"},
      {2, Uart::UMCON, 4, true, "4-byte write at unknown offset +0x0C"},
      {2, Uart::UMSTAT, 4, false, "4-byte read at unknown offset +0x1C"},
      {0, 0x2C, 4, false, "4-byte read at unknown offset +0x2C"},
      {0, Uart::URXH, 1, false, "URXH0: read with no byte received"},
      {0, Uart::UCON, 4, true, "clock source UEXTCLK is not modelled", Notice::NotModelled},
      {0, Uart::UBRDIV, 4, true, "divisor 0 is not allowed"},
  };
  for (const Case& c : cases) {
    // A fresh channel with its own Diagnostics keeps the notices of the rows apart, so exactly one
    // can be demanded.
    Diagnostics diag{scheduler};
    Uart channel{c.channel, scheduler, clocks, interrupts, diag};
    // UCON 0x405 has bit 10 set, which selects the external clock; UBRDIV gets the refused 0; and
    // 0x41 appears in the message of the UTRSTAT write.
    const std::uint32_t value = c.offset == Uart::UCON ? 0x405 : c.offset == Uart::UBRDIV ? 0 : 0x41;
    if (c.is_write) {
      channel.write(c.offset, c.size, value);
    } else {
      EXPECT_EQ(channel.read(c.offset, c.size), 0u) << c.expected;
    }
    const std::vector<std::string>& kept = c.notice == Notice::NotModelled ? diag.not_modelled() : diag.mistakes();
    // The sum over both lists catches a second notice of the other kind, which the check of `kept`
    // alone would miss.
    ASSERT_EQ(diag.mistakes().size() + diag.not_modelled().size(), 1u) << c.expected;
    ASSERT_EQ(kept.size(), 1u) << c.expected << ": not reported as " << notice_label(c.notice);
    EXPECT_NE(kept[0].find(c.expected), std::string::npos) << kept[0];
    EXPECT_EQ(kept[0].rfind("UART" + std::to_string(c.channel) + ": ", 0), 0u) << kept[0];
  }
}

}  // namespace
}  // namespace vboard
