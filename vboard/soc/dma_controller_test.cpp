/*
 * Exercises the DMA controller on simulated board time: a test programs a channel through its
 * registers, advances the scheduler, then checks memory, status, interrupts and diagnostics. The
 * fixture's bus is a pair of callbacks over a byte vector, so a transfer shows up as changed bytes
 * and an address outside the vector as a failed access. Software triggers drive the first two
 * tests. In the later ones a PWM timer or two UARTs raise request lines through set_request(), and
 * their own timing paces the data. Data moves when a service ends, so the checks depend on how far
 * the scheduler has been advanced.
 */
#include "soc/dma_controller.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "soc/pwm_timers.hpp"
#include "soc/test_doubles.hpp"
#include "soc/uart.hpp"

namespace vboard {
namespace {

using D = DmaController;

// Memory-to-memory transfers on a small RAM at 0x30000000, HCLK 100 MHz: 20 ns a data item.
class DmaControllerTest : public testing::Test {
 protected:
  // The RAM answers from here for ram.size() bytes, 4096 in this fixture. The tests copy from its
  // start to an offset inside it, 1024 or 2048.
  static constexpr std::uint32_t kRam = 0x30000000;
  DmaControllerTest() {
    // The step of 3 gives neighbouring bytes different values (1, 4, 7 and so on), so a copy
    // shifted by one unit or with a repeated unit fails the comparison. The pattern repeats after
    // 256 bytes, more than any transfer compared here.
    for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(i * 3 + 1);
  }
  // The callbacks capture this and look at ram at the time of each access, so later changes to the
  // vector's contents are seen. The bounds test uses the end of the item: a word at offset 4094
  // would end at 4098 and is refused.
  D::Bus bus() {
    return {[this](std::uint32_t a, unsigned size, std::uint32_t& v) {
              if (a < kRam || a + size > kRam + ram.size()) return false;
              // Clears the upper bytes first, since memcpy fills just size of them: a byte read
              // leaves bits 8 to 31 at 0.
              v = 0;
              std::memcpy(&v, &ram[a - kRam], size);
              return true;
            },
            [this](std::uint32_t a, unsigned size, std::uint32_t v) {
              if (a < kRam || a + size > kRam + ram.size()) return false;
              std::memcpy(&ram[a - kRam], &v, size);
              return true;
            }};
  }
  // Register offsets repeat for each channel at the stride, so DCON (0x10) of channel 2 is at 2 *
  // 0x40 + 0x10 = 0x90.
  void set(unsigned n, std::uint32_t offset, std::uint32_t v) { dma.write(n * D::kChannelStride + offset, 4, v); }
  std::uint32_t get(unsigned n, std::uint32_t offset) { return dma.read(n * D::kChannelStride + offset, 4); }
  // Relative to the current board time, so successive calls add up: 10 ns and then 10 ns end
  // exactly 20 ns on.
  void advance(Picos by) { scheduler.advance_to(scheduler.now() + by); }

  Scheduler scheduler;
  Diagnostics diag{scheduler};
  FixedClocks clocks;
  RecordedRequests interrupts{scheduler};
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(4096);
  // Declared last because members are built in declaration order and the controller takes
  // references to the scheduler, clocks, interrupts and diagnostics above it. Destruction runs the
  // other way, so it also goes first.
  DmaController dma{scheduler, clocks, interrupts, diag, bus()};
};

TEST_F(DmaControllerTest, ServiceModesCountersAndTheInterruptAtTheEnd) {
  constexpr Picos kItem = 20 * kPicosPerNano;  // a read and a write at 100 MHz
  // The expected numbers follow from DCON. Bytes are count times unit size, times four for bursts:
  // 4 bursts of half-words move 4 * 4 * 2 = 32 bytes. Time is 20 ns for each data item, so those
  // 16 items take 320 ns. In single service a request covers one unit, hence 8 requests of 20 ns
  // for 8 bytes.
  struct Case {
    const char* what;
    std::uint32_t dcon;
    unsigned requests;    // software triggers, each when the last service has ended
    std::uint32_t moved;  // bytes
    Picos time_per_request;
    bool interrupt, stays_on;
  } cases[] = {
      {"whole service, words, interrupt, no reload", 0x20000000u | 1u << 27 | 2u << 20 | 1u << 22 | 16, 1, 64,
       16 * kItem, true, false},
      {"single service, bytes: one unit a request", 0x20000000u | 0u << 20 | 1u << 22 | 8, 8, 8, kItem, true, false},
      {"whole service, bursts of four half-words", 1u << 27 | 1u << 28 | 1u << 20 | 1u << 22 | 4, 1, 32, 16 * kItem,
       false, false},
      {"auto reload: on again at count 0", 0x20000000u | 1u << 27 | 2u << 20 | 4, 1, 16, 4 * kItem, true, true},
  };
  // Moves on by one for each case, so the four cases also cover the four channels and their
  // separate interrupt numbers.
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wipes the destination half, or data left by the previous case could satisfy the comparison
    // and break the check just past the count.
    std::fill(ram.begin() + 2048, ram.end(), 0);
    interrupts.log.clear();
    set(n, D::DISRC, kRam);
    set(n, D::DIDST, kRam + 2048);
    set(n, D::DISRCC, 0);
    set(n, D::DIDSTC, 0);
    set(n, D::DCON, c.dcon);
    set(n, D::DMASKTRIG, 0x2);
    // Taken once the channel is on but before the first trigger, so the expected end is a plain
    // multiple of the time for each request.
    const Picos start = scheduler.now();
    for (unsigned r = 0; r < c.requests; ++r) {
      set(n, D::DMASKTRIG, 0x3);
      EXPECT_EQ(get(n, D::DSTAT) >> 20, 1u) << "busy during the service";
      advance(c.time_per_request / 2);
      // Halfway is checked when one request moves everything: 16 words give 32 of 64 bytes. In the
      // byte case half a service is half of a single unit, so there is no whole progress to
      // compare.
      if (r == 0 && c.requests == 1)
        EXPECT_EQ(get(n, D::DCDST), kRam + 2048 + c.moved / 2) << "the current destination halfway";
      // Advances by the remainder instead of a second half, so the two steps add up to the full
      // time even if it is odd.
      advance(c.time_per_request - c.time_per_request / 2);
    }
    EXPECT_EQ(scheduler.now() - start, c.time_per_request * c.requests);
    // Compares the whole register, so the busy field must be 0 as well as the count right. With
    // auto reload the count is back at DCON's low 20 bits, 4 in the last case.
    EXPECT_EQ(get(n, D::DSTAT), c.stays_on ? (c.dcon & 0xFFFFF) : 0u) << "idle, its count at 0 or reloaded";
    EXPECT_EQ(std::memcmp(&ram[0], &ram[2048], c.moved), 0) << "the data moved";
    EXPECT_EQ(ram[2048 + c.moved], 0) << "nothing beyond the count";
    // An assertion that ends the test, because the checks below index the first log entry.
    ASSERT_EQ(interrupts.log.size(), c.interrupt ? 1u : 0u);
    if (c.interrupt) {
      EXPECT_EQ(interrupts.log[0].number, INT_DMA0 + static_cast<int>(n));
      EXPECT_EQ(interrupts.log[0].time, start + c.time_per_request * c.requests) << "at the last item's end";
    }
    EXPECT_EQ((get(n, D::DMASKTRIG) & 0x2) != 0, c.stays_on) << "DMASKTRIG.ON_OFF";
    n = (n + 1) % D::kChannels;
  }
  // The streamed message is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(diag.mistakes().empty()) << diag.mistakes().front();
}

TEST_F(DmaControllerTest, StopEndsTheChannelAndAHardwareSourceIsReportedAsNotModelled) {
  set(0, D::DISRC, kRam);
  set(0, D::DIDST, kRam + 2048);
  set(0, D::DCON, 1u << 27 | 2u << 20 | 1u << 22 | 100);
  set(0, D::DMASKTRIG, 0x3);
  // Ten items of 20 ns, 200 ns in all, against 100 words that would need 2000 ns: the stop arrives
  // while the service is still running.
  advance(10 * 20 * kPicosPerNano);
  set(0, D::DMASKTRIG, 0x4);
  EXPECT_EQ(get(0, D::DMASKTRIG) & 0x2, 0u);
  EXPECT_EQ(get(0, D::DSTAT) >> 20, 0u);
  set(1, D::DCON, 1u << 23 | 3u << 24 | 10);
  set(1, D::DMASKTRIG, 0x2);
  // Turning the channel on is enough for the report, with no trigger and no time passing. Source 3
  // is SPI0 on channel 1, while the same number selects the timer on channels 0, 2 and 3.
  ASSERT_EQ(diag.not_modelled().size(), 1u);
  EXPECT_NE(diag.not_modelled()[0].find("hardware request source 3"), std::string::npos) << diag.not_modelled()[0];
  set(2, D::DISRC, 0x10);  // nothing there
  set(2, D::DIDST, kRam);
  set(2, D::DCON, 1u << 27 | 1);
  set(2, D::DMASKTRIG, 0x3);
  // The transfer is one byte and needs 20 ns, so 1 us is ample. The failure is recorded when the
  // data moves, which is why time has to pass before the check.
  advance(kPicosPerMicro);
  ASSERT_FALSE(diag.mistakes().empty());
  EXPECT_NE(diag.mistakes().back().find("nothing answers"), std::string::npos) << diag.mistakes().back();
}

// Timer 0 selected for DMA (TCFG1) as channel 2's source (HWSRCSEL 3): a word moved at each of
// its zeros, 1 us apart (PCLK 50 MHz, prescaler 0, divider 2, TCNTB0 24), the channel's interrupt
// after the fourth and none of the timer's.
TEST_F(DmaControllerTest, TheDmaTimerPacesAChannelAWordAZero) {
  PwmTimers timers{scheduler, clocks, interrupts, diag};
  // The hook just raises the request. Nothing here lowers it, because the controller holds a timer
  // request until a transfer takes it, so one zero yields one word.
  timers.on_dma_request = [this] { dma.set_request(DmaSource::Timer, true); };
  set(2, D::DISRC, kRam);
  set(2, D::DIDST, kRam + 1024);
  set(2, D::DCON, 1u << 29 | 3u << 24 | 1u << 23 | 1u << 22 | 2u << 20 | 4);  // int, timer, words, once
  set(2, D::DMASKTRIG, 0x2);
  timers.write(PwmTimers::TCFG1, 4, 1u << 20);  // timer 0 requests DMA
  timers.write(PwmTimers::TCNTB0, 4, 24);
  timers.write(PwmTimers::TCON, 4, 0xA);  // manual update, auto reload
  timers.write(PwmTimers::TCON, 4, 0x9);  // start, auto reload
  // A period is 25 ticks of 40 ns. After 2.5 us two of the four words have moved and the current
  // count is 4 - 2 = 2.
  advance(2500 * kPicosPerNano);
  EXPECT_EQ(get(2, D::DSTAT) & 0xFFFFF, 2u) << "two zeros in 2.5 us: two words";
  // Runs well past the fourth zero. The timer reloads and goes on, but the channel turned itself
  // off at count 0, so the count stays at 0 and there is a single interrupt.
  advance(5 * kPicosPerMicro);
  EXPECT_EQ(get(2, D::DSTAT) & 0xFFFFF, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(ram.begin() + 1024, ram.begin() + 1040),
            std::vector<std::uint8_t>(ram.begin(), ram.begin() + 16));
  EXPECT_EQ(interrupts.count(INT_DMA2), 1u);
  EXPECT_EQ(interrupts.count(INT_TIMER0), 0u);
  EXPECT_TRUE(diag.not_modelled().empty()) << diag.not_modelled().front();
}

// UART0's transmitter (DMA request mode 10) as channel 0's source and UART1's receiver (11) as
// channel 1's: bytes from memory leave on the line a frame apart, typed bytes reach memory.
TEST(DmaUarts, TheUartsPaceTransfersBothWays) {
  constexpr std::uint32_t kRam = 0x30000000, kUtxh0 = 0x50000020, kUrxh1 = 0x50004024;
  Scheduler scheduler;
  Diagnostics diag{scheduler};
  FixedClocks clocks;
  RecordedRequests interrupts{scheduler};
  Uart uart0{0, scheduler, clocks, interrupts, diag}, uart1{1, scheduler, clocks, interrupts, diag};
  std::vector<std::uint8_t> ram(1024);
  const std::string text = "DMA text";
  std::copy(text.begin(), text.end(), ram.begin());
  DmaController dma{scheduler,
                    clocks,
                    interrupts,
                    diag,
                    {[&](std::uint32_t a, unsigned size, std::uint32_t& v) {
                       // The UART register is matched before the RAM window, which does not
                       // contain it. The comma expression stores the byte in v and then returns
                       // true.
                       if (a == kUrxh1) return v = uart1.read(Uart::URXH, size), true;
                       if (a < kRam || a + size > kRam + ram.size()) return false;
                       v = 0;
                       std::memcpy(&v, &ram[a - kRam], size);
                       return true;
                     },
                     [&](std::uint32_t a, unsigned size, std::uint32_t v) {
                       if (a == kUtxh0) return uart0.write(Uart::UTXH, size, v), true;
                       if (a < kRam || a + size > kRam + ram.size()) return false;
                       std::memcpy(&ram[a - kRam], &v, size);
                       return true;
                     }}};
  // Both edges are passed on, unlike the timer's hook: the UART drops its level as transfers serve
  // it, and a level left high would start another transfer.
  uart0.on_dma_request = [&dma](bool level) { dma.set_request(DmaSource::Uart0, level); };
  uart1.on_dma_request = [&dma](bool level) { dma.set_request(DmaSource::Uart1, level); };
  std::string sent;
  std::vector<Picos> sent_at;
  uart0.on_transmit = [&](std::uint8_t byte) {
    sent.push_back(static_cast<char>(byte));
    sent_at.push_back(scheduler.now());
  };
  // Programs a channel and turns it on without a software trigger, so it waits for its request
  // line. One DCON word fits both channels, as source 1 is UART0 on channel 0 and UART1 on channel
  // 1. A control value of 3 means a fixed address on the APB, as a data register needs, and 0 a
  // RAM address that steps forward.
  const auto channel = [&dma](unsigned n, std::uint32_t source, std::uint32_t source_control, std::uint32_t destination,
                              std::uint32_t destination_control, std::uint32_t count) {
    const std::uint32_t base = n * DmaController::kChannelStride;
    dma.write(base + DmaController::DISRC, 4, source);
    dma.write(base + DmaController::DISRCC, 4, source_control);
    dma.write(base + DmaController::DIDST, 4, destination);
    dma.write(base + DmaController::DIDSTC, 4, destination_control);
    dma.write(base + DmaController::DCON, 4, 1u << 31 | 1u << 29 | 1u << 24 | 1u << 23 | 1u << 22 | count);  // bytes
    dma.write(base + DmaController::DMASKTRIG, 4, 0x2);
  };
  channel(0, kRam, 0, kUtxh0, 3, static_cast<std::uint32_t>(text.size()));
  channel(1, kUrxh1, 3, kRam + 512, 0, 5);
  for (Uart* u : {&uart0, &uart1}) {
    u->write(Uart::ULCON, 4, 3);  // 8N1
    u->write(Uart::UBRDIV, 4, 26);
  }
  const Picos start = scheduler.now();
  // Comes after both channels are on, so the first requests find them ready.
  uart0.write(Uart::UCON, 4, 2u << 2 | 1);  // transmit by DMA0 requests
  uart1.write(Uart::UCON, 4, 1u << 2 | 3);  // receive by DMA1 requests
  for (char c : std::string("hello")) uart1.receive(static_cast<std::uint8_t>(c));
  // A frame is 10 bits of 27 * 16 PCLK cycles, 86.4 us at 50 MHz. Eight frames take about 0.7 ms,
  // so 2 ms leaves room for both directions.
  scheduler.advance_to(start + 2 * kPicosPerMilli);

  EXPECT_EQ(sent, text);
  const Picos frame = 10 * (26 + 1) * 16 * kPicosPerSecond / clocks.pclk;
  ASSERT_EQ(sent_at.size(), text.size());
  // A lower bound, because small delays before the first frame may add to the time but the line
  // cannot send faster than its bit rate. The size assertion above makes back() valid.
  EXPECT_GE(sent_at.back() - start, text.size() * frame) << "a byte a frame";
  EXPECT_EQ(std::string(ram.begin() + 512, ram.begin() + 517), "hello");
  EXPECT_EQ(interrupts.count(INT_DMA0), 1u);
  EXPECT_EQ(interrupts.count(INT_DMA1), 1u);
  EXPECT_TRUE(diag.mistakes().empty()) << diag.mistakes().front();
  EXPECT_TRUE(diag.not_modelled().empty()) << diag.not_modelled().front();
}

}  // namespace
}  // namespace vboard
