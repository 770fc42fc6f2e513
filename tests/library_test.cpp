// The board support library's routines that nothing at start-up calls, called by symbol on a
// board booted to "the end": the PWM-timer delay, buzzer and backlight with their interactive
// console tests, the watchdog stopwatch, PLL and divider reprogramming, the bump heap, the
// alternative port set-up, the clock-output pins and the SDRAM clear. Where the timer-0 handler
// would disturb a test (its GPBDAT writes between a routine's steps, its register writes in a
// trace that must hold the routine's alone), the test first disables IRQ at the core with SET_IF:
// the request stays pending and nothing else changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "routine_board.hpp"

namespace vboard {
namespace {

using namespace routines;
using Values = std::vector<std::uint32_t>;

// Ends each typed key string in the interactive tests, because it is the key on which both console
// routines return to their caller.
constexpr char ESC = 0x1B;
// With PCLK at 50 MHz this is 390625 Hz. The buzzer test divides it by a frequency to predict the
// count written to TCNTB0.
constexpr std::uint32_t kTimer0Tick = kPclk / 128;  // prescaler 0 = 15, divider 1/8

// ---- Delay -----------------------------------------------------------------------------------

TEST(LibraryDelay, ZeroProgramsTimer3AndReturnsWithoutWaiting) {
  Harness board = booted_board();
  // TCON holds the control bits of several timers, so the value before the call is kept to show
  // that the routine altered timer 3's four bits and no others.
  const std::uint32_t tcon_before = board.read_register(TCON);
  const Picos start = board.now();
  traced_call(board, "Delay", {0});
  const Picos took = board.now() - start;

  EXPECT_LT(took, kPicosPerMicro) << "Delay(0) took " << format_time(took);
  // Prescaler value 3 divides by 4 and divider code 0 by 2, so 50 MHz becomes 6.25 MHz. One
  // millisecond is then 6250 ticks, and the reload register takes the period minus 1. The compare
  // value 3124 is that count halved.
  EXPECT_EQ(values_written(board, TCNTB3), Values{6249}) << "one millisecond of PCLK / 8, minus 1";
  EXPECT_EQ(values_written(board, TCMPB3), Values{3124});
  EXPECT_EQ((board.read_register(TCFG0) >> 8) & 0xFF, 3u) << "prescaler 1";
  EXPECT_EQ((board.read_register(TCFG1) >> 12) & 0xF, 0u) << "timer 3 divider 1/2";
  const Values tcon = values_written(board, TCON);
  // The two values are TCON bits 19 to 16 of successive writes. 0xB is start (1), manual update
  // (2) and auto-reload (8). 0x9 is the same without the update bit, which has to be released for
  // the counter to run on from the loaded value.
  EXPECT_EQ(fields_of(tcon, 16, 4), (Values{0xB, 0x9}))
      << "timer 3 started with manual update and auto-reload in one write, then the update released:"
      << describe(writes_to(board, TCON));
  for (const std::uint32_t value : tcon)
    EXPECT_EQ(value & ~0xF0000u, tcon_before & ~0xF0000u) << "TCON " << hex(value) << " changed another timer";
  // The trace holds reads as well as writes, so a single poll of the observation register would
  // show here. That makes returning without waiting a checked fact, in addition to the time limit
  // above.
  for (const IoAccess& a : board.trace())
    EXPECT_FALSE(a.address == TCNTO3) << "Delay(0) waited on the counter: " << describe(a);

  // Timer 3 runs on in auto-reload.
  const std::uint32_t count = board.read_register(TCNTO3);
  // One and a half periods of the 1 ms timer. A whole number of periods would bring the counter
  // back to about the value just sampled, and a running timer could then look stopped.
  board.run_for(1500 * kPicosPerMicro);
  EXPECT_NE(board.read_register(TCNTO3), count) << "timer 3 stopped after Delay";
  EXPECT_EQ(board.read_register(TCON) & 0xF0000, 0x90000u) << "timer 3 running with auto-reload";
}

// Each millisecond is one full period of timer 3 (6250 ticks of 6.25 MHz), the first one too.
TEST(LibraryDelay, LastsItsMillisecondsOfBoardTime) {
  Harness board = booted_board();
  // One millisecond checks the first period alone, while 100 lets a small error in the period add
  // up. One tick too many is 0.16 us per period, which passes at 1 ms but makes 16 us over 100
  // periods and breaks the limit below.
  for (const int ms : {1, 100}) {
    const Picos start = board.now();
    board.call("Delay", {static_cast<std::uint32_t>(ms)});
    const Picos took = board.now() - start;
    const Picos wanted = static_cast<Picos>(ms) * kPicosPerMilli;
    // The lower bound has no tolerance, since a delay may not return early. The 2 us allowed on
    // top cover programming the timer and noticing the last period's end, and they don't grow with
    // the number of milliseconds.
    EXPECT_GE(took, wanted) << "Delay(" << ms << ") took " << format_time(took);
    EXPECT_LE(took, wanted + 2 * kPicosPerMicro) << "Delay(" << ms << ") took " << format_time(took);
  }
}

// ---- Buzzer ----------------------------------------------------------------------------------

struct ToneCase {
  // The requested frequency in Hz. The tone produced differs because the count is a truncated
  // quotient and the period is one tick longer: 390625 / 800 gives 488, and 489 ticks make 798.82
  // Hz. For 5 Hz the quotient is 78125, which doesn't fit 16 bits, so 65536 ticks make 5.96 Hz.
  unsigned freq;
  std::uint32_t count;  // TCNTB0: ticks of PCLK / 128 per period, minus 1
  const char* tone;     // the board's timeline
};

// The tone is count + 1 ticks of 390625 Hz; a count beyond 16 bits is held at the longest one.
const ToneCase kTones[] = {
    {800, 488, "buzzer on: 798.82 Hz"},
    {2000, 195, "buzzer on: 1992.98 Hz"},
    {5, 0xFFFF, "buzzer on: 5.96 Hz"},
};

// The rows, the stop and the call with 0 run in sequence on one board. The last row leaves the
// 5.96 Hz tone sounding, and the check after Buzzer_Stop expects the end of that very tone, so a
// row appended to the table changes that expectation too.
TEST(LibraryBuzzer, FreqSetDrivesTout0AndStopLeavesGpb0Low) {
  Harness board = booted_board();
  board.call("SET_IF");
  for (const ToneCase& row : kTones) {
    SCOPED_TRACE("Buzzer_Freq_Set(" + std::to_string(row.freq) + ")");
    // Read anew for each row: the first call starts from the boot configuration, the later ones
    // from the previous tone with timer 0 already running.
    const std::uint32_t tcon_before = board.read_register(TCON);
    traced_call(board, "Buzzer_Freq_Set", {row.freq});
    // GPBCON has two bits per pin. For GPB0, 2 hands the pin to the timer output and 1 makes it a
    // plain output driven from GPBDAT bit 0.
    EXPECT_EQ(board.read_register(GPBCON) & 0x3, 0x2u) << "GPB0 is TOUT0";
    EXPECT_EQ(board.read_register(TCFG0) & 0xFF, 0x0Fu) << "prescaler 0";
    EXPECT_EQ(board.read_register(TCFG1) & 0xF, 0x2u) << "timer 0 divider 1/8";
    EXPECT_EQ(values_written(board, TCNTB0), Values{row.count});
    EXPECT_EQ(values_written(board, TCMPB0), Values{row.count >> 1}) << "about half of the period high";
    const Values tcon = values_written(board, TCON);
    // Five bits are compared here, against four for timer 3, because bit 4 enables the dead zone
    // and has to stay clear. 0x0B is start, manual update and auto-reload, and 0x09 drops the
    // update.
    EXPECT_EQ(fields_of(tcon, 0, 5), (Values{0x0B, 0x09}))
        << "timer 0 started with manual update and auto-reload, dead zone off, in one write, then the update "
           "released:"
        << describe(writes_to(board, TCON));
    for (const std::uint32_t value : tcon)
      EXPECT_EQ(value & ~0x1Fu, tcon_before & ~0x1Fu) << "TCON " << hex(value) << " changed another timer";
    // A millisecond is far less than the 168 ms period of the 5.96 Hz tone, so the timeline entry
    // has to appear without a full period having gone by.
    board.run_for(kPicosPerMilli);
    EXPECT_EQ(last_event(board, "buzzer"), row.tone);
  }

  // The whole register is compared afterwards, not just bit 0. This works because IRQ is off, as
  // the timer-0 handler also writes GPBDAT.
  const std::uint32_t gpbdat_before = board.read_register(GPBDAT);
  traced_call(board, "Buzzer_Stop");
  EXPECT_EQ(board.read_register(GPBCON) & 0x3, 0x1u) << "GPB0 an output";
  EXPECT_EQ(board.read_register(GPBDAT), gpbdat_before & ~1u)
      << "GPB0 driven low, the other pins kept: GPBDAT " << hex(gpbdat_before) << " -> "
      << hex(board.read_register(GPBDAT));
  // Timer 0 also raises the interrupt behind the blinking LEDs. Silence therefore comes from
  // taking the pin back as an output driven low, and stopping the timer would end that interrupt
  // as well.
  EXPECT_TRUE(writes_to(board, TCON).empty()) << "Buzzer_Stop wrote TCON:" << describe(writes_to(board, TCON));
  EXPECT_EQ(board.read_register(TCON) & 0x1, 0x1u) << "timer 0 keeps running";
  // A search anchored at position 0 tests for a prefix, leaving the duration that follows the
  // frequency open. The same form is used for Beep below.
  EXPECT_EQ(last_event(board, "buzzer").rfind("buzzer off: 5.96 Hz", 0), 0u) << last_event(board, "buzzer");

  // No tone has frequency 0: the buzzer stays silent, with no count computed.
  traced_call(board, "Buzzer_Freq_Set", {0});
  // The pin is already a low output after Buzzer_Stop, so the missing TCNTB0 write is what shows
  // that frequency 0 took a path of its own instead of being divided by.
  EXPECT_TRUE(writes_to(board, TCNTB0).empty()) << describe(writes_to(board, TCNTB0));
  EXPECT_EQ(board.read_register(GPBCON) & 0x3, 0x1u) << "GPB0 an output";
  EXPECT_EQ(board.read_register(GPBDAT) & 0x1, 0u) << "GPB0 driven low";
  EXPECT_EQ(board.error(), "");
}

TEST(LibraryBuzzer, BeepSoundsForItsMillisecondsThenSilences) {
  Harness board = booted_board();
  board.call("SET_IF");
  board.start_trace();
  board.call("Beep", {1000, 10});
  // 390625 / 1000 truncates to 390, a period of 391 ticks, which is the 999.04 Hz expected in the
  // timeline below. The compare value is half the count.
  EXPECT_EQ(values_written(board, TCNTB0), Values{390});
  EXPECT_EQ(values_written(board, TCMPB0), Values{195});

  const std::vector<IoAccess> tcon = writes_to(board, TCON);
  const std::vector<IoAccess> gpbcon = writes_to(board, GPBCON);
  // Assertions that end the test, unlike the expectations around them, because the next lines
  // index the second TCON write and take the last GPBCON write.
  ASSERT_GE(tcon.size(), 2u) << describe(tcon);
  ASSERT_FALSE(gpbcon.empty());
  const Picos started = tcon[1].time;         // the tone runs from the update's release
  const Picos silenced = gpbcon.back().time;  // GPB0 taken back as an output
  // The length is measured between two register writes, from the tone's start to the pin's return,
  // so the time spent entering and leaving Beep doesn't count against the 2 us tolerance.
  EXPECT_GE(silenced - started, 10 * kPicosPerMilli) << "the tone lasted " << format_time(silenced - started);
  EXPECT_LE(silenced - started, 10 * kPicosPerMilli + 2 * kPicosPerMicro)
      << "the tone lasted " << format_time(silenced - started);
  EXPECT_EQ(board.read_register(GPBCON) & 0x3, 0x1u) << "GPB0 an output";
  EXPECT_EQ(board.read_register(GPBDAT) & 0x1, 0u) << "GPB0 driven low";
  EXPECT_EQ(last_event(board, "buzzer").rfind("buzzer off: 999.04 Hz for 10.0", 0), 0u) << last_event(board, "buzzer");
}

// ---- Backlight -------------------------------------------------------------------------------

struct BacklightCase {
  // The wanted share of the period with the pin high, in percent. The table shows that values
  // above 100 act as 100: 250 and 100 have the same compare value and level.
  unsigned hi_ratio;
  std::uint32_t compare;  // TCMPB1 (HiRatio 0 writes none)
  const char* level;      // the board's timeline
};

// The compare values come from 390 * (100 - HiRatio) / 100 in whole numbers. For 70 that is 390 *
// 30 / 100 = 117, and for 1 it is 38610 / 100 = 386. The compare value falls as the level rises
// because timer 1 runs with its output inverted, so it sets the low part of the period.
const BacklightCase kBacklightLevels[] = {
    {0, 0, "backlight 0 %"},     {250, 0, "backlight 100 %"}, {100, 0, "backlight 100 %"},
    {70, 117, "backlight 70 %"}, {50, 195, "backlight 50 %"}, {1, 386, "backlight 1 %"},
};

TEST(LibraryBacklight, DutyFollowsHiRatioOnTout1) {
  Harness board = booted_board();
  board.call("SET_IF");
  for (const BacklightCase& row : kBacklightLevels) {
    SCOPED_TRACE("LcdBkLtSet(" + std::to_string(row.hi_ratio) + ")");
    const std::uint32_t tcon_before = board.read_register(TCON);
    const std::uint32_t gpbdat_before = board.read_register(GPBDAT);
    traced_call(board, "LcdBkLtSet", {row.hi_ratio});
    // Timer 1 counts at 50 MHz / 16 / 16, so its 391 ticks last about 2 ms. Five milliseconds give
    // two complete periods at the new duty before the level is read.
    board.run_for(5 * kPicosPerMilli);
    EXPECT_EQ(last_event(board, "backlight"), row.level);
    // Level 0 doesn't use the PWM output at all: the pin becomes a plain output held low and the
    // timer isn't touched. The timer checks after this block don't apply to that row, hence the
    // continue.
    if (row.hi_ratio == 0) {
      EXPECT_EQ((board.read_register(GPBCON) >> 2) & 0x3, 0x1u) << "GPB1 an output";
      EXPECT_EQ(board.read_register(GPBDAT), gpbdat_before & ~0x2u)
          << "GPB1 driven low, the other pins kept: GPBDAT " << hex(gpbdat_before) << " -> "
          << hex(board.read_register(GPBDAT));
      EXPECT_TRUE(writes_to(board, TCON).empty()) << "timer 1 left as it was:" << describe(writes_to(board, TCON));
      EXPECT_TRUE(writes_to(board, TCMPB1).empty());
      continue;
    }
    EXPECT_EQ((board.read_register(GPBCON) >> 2) & 0x3, 0x2u) << "GPB1 is TOUT1";
    EXPECT_EQ(board.read_register(TCFG0) & 0xFF, 0x0Fu) << "prescaler 0";
    EXPECT_EQ((board.read_register(TCFG1) >> 4) & 0xF, 0x3u) << "timer 1 divider 1/16";
    EXPECT_EQ(values_written(board, TCNTB1), Values{390});
    EXPECT_EQ(values_written(board, TCMPB1), Values{row.compare});
    const Values tcon = values_written(board, TCON);
    // Bits 11 to 8 of three writes. 0x0 stops the timer. 0xE sets auto-reload (8), the inverter
    // (4) and manual update (2) with the start bit still clear, so the new count and compare are
    // loaded while it stands. 0xD replaces the update with start (1).
    EXPECT_EQ(fields_of(tcon, 8, 4), (Values{0x0, 0xE, 0xD}))
        << "timer 1 stopped, loaded with the inverter and auto-reload, then started:"
        << describe(writes_to(board, TCON));
    for (const std::uint32_t value : tcon)
      EXPECT_EQ(value & ~0xF00u, tcon_before & ~0xF00u) << "TCON " << hex(value) << " changed another timer";
  }
}

// ---- Interactive tests -----------------------------------------------------------------------

// from, from + step, ... up to `to`, then `then`.
std::vector<unsigned> steps(int from, int to, int step, std::initializer_list<unsigned> then) {
  // Builds the expected sequences for both interactive tests. The end value is included, so
  // steps(810, 2000, 10, {2000, 2000}) yields 120 rising values and two more at the limit. If the
  // start already lies past the end, the result is just the appended values.
  std::vector<unsigned> values;
  // The sign of the step picks the comparison, and counting in int lets the value fall below the
  // end safely. The step must not be 0, since the loop would then not advance.
  for (int v = from; step > 0 ? v <= to : v >= to; v += step) values.push_back(static_cast<unsigned>(v));
  values.insert(values.end(), then);
  return values;
}

std::string lines(const char* format, const std::vector<unsigned>& values) {
  // Joins one formatted line per value into the console text a run should produce. The format must
  // contain exactly one %u conversion, as it receives one unsigned argument.
  std::string text;
  char line[64];
  for (const unsigned v : values) {
    // Output longer than 63 characters would be cut short here. The two formats in use give lines
    // of fewer than 30 characters.
    std::snprintf(line, sizeof line, format, v);
    text += line;
  }
  return text;
}

// One scripted session. The two lists differ because the routine sets its starting level before
// reading a key, which adds a first entry to applied that has no printed line, and because some
// keys print without setting or do neither.
struct InteractiveRun {
  const char* what;
  std::string keys;
  std::vector<unsigned> printed;  // the level each printed line shows
  std::vector<unsigned> applied;  // the level of each Buzzer_Freq_Set / LcdBkLtSet, in order
};

// Compared character for character with the start of the console output, so a change in the
// wording, spacing or line ends of the routine's banner fails the test.
constexpr char kBuzzerHeader[] =
    "\r\nBUZZER TEST ( PWM Control )\r\n"
    "Press +/- to increase/reduce the frequency of BUZZER !\r\n"
    "Press 'ESC' key to Exit this program !\r\n\r\n";

// Every run starts at 800 Hz; the frequency moves in steps of 10 Hz between 10 and 2000 Hz.
TEST(LibraryBuzzerTest, KeysStepTheFrequencyWithinItsLimits) {
  // The first run has 122 keys and 122 printed lines, so ESC prints too. It sets 122 tones: the
  // opening 800 Hz and one for each '+', the one at the limit included. The second run prints 82
  // lines for 82 keys but sets 81 tones, as the other key prints the frequency without setting it
  // again.
  const InteractiveRun runs[] = {
      {"'+' up to 2000 Hz and once more at the limit, then ESC", std::string(121, '+') + ESC,
       steps(810, 2000, 10, {2000, 2000}), steps(800, 2000, 10, {2000})},
      {"'-' down to 10 Hz and once more at the limit, another key, then ESC", std::string(80, '-') + "q" + ESC,
       steps(790, 10, -10, {10, 10, 10}), steps(800, 10, -10, {10})},
  };
  Harness board = booted_board();
  board.call("SET_IF");
  for (const InteractiveRun& run : runs) {
    SCOPED_TRACE(run.what);
    // The keys are queued before the routine starts, and it consumes them while it runs. ESC has
    // to be last: without it the routine would go on polling for input.
    board.type(run.keys);
    board.start_trace(Tracing::Writes);  // the routine polls UART0 for the keys
    const std::string shown = console_during(board, [&] { board.call("BUZZER_PWM_Test", {}, kPicosPerSecond); });
    board.stop_trace();
    EXPECT_EQ(shown, kBuzzerHeader + lines("\tFreq = %u\r\n", run.printed));
    Values counts;
    // The same truncating division as in the routine. No cap is needed, because even the lowest
    // frequency, 10 Hz, gives 39062, which fits 16 bits.
    for (const unsigned freq : run.applied) counts.push_back(kTimer0Tick / freq);
    EXPECT_EQ(values_written(board, TCNTB0), counts) << "the tones set, in order";
    // These two checks repeat the end state of Buzzer_Stop, so leaving by ESC must silence the
    // tone in progress.
    EXPECT_EQ(board.read_register(GPBCON) & 0x3, 0x1u) << "ESC leaves GPB0 an output";
    EXPECT_EQ(board.read_register(GPBDAT) & 0x1, 0u) << "ESC leaves GPB0 low";
  }
}

// The double space before SUPPORT is part of the expected text, which is compared in full.
constexpr char kBacklightHeader[] =
    "\r\nNOTE : ONLY SOME type LCD kit  SUPPORT backlight adjust!!!\r\n"
    "Press +/- to increase/reduce the light of LCD !\r\n"
    "Press 'ESC' to Exit this test program !\r\n\r\n";

// Every run starts at 50 %; the level moves in steps of 1 between 1 and 100, ESC prints nothing.
TEST(LibraryBacklightTest, KeysStepTheLevelWithinItsLimits) {
  // In the first run 51 '+' keys print 51 lines and ESC adds none. With the opening 50 % they set
  // 52 levels. In the second run the other key, unlike in the buzzer test, both prints and sets
  // the level again, which accounts for the second 1 at the end of both lists.
  const InteractiveRun runs[] = {
      {"'+' up to 100 and once more at the limit, then ESC", std::string(51, '+') + ESC, steps(51, 100, 1, {100}),
       steps(50, 100, 1, {100})},
      {"'-' down to 1 and once more at the limit, another key, then ESC", std::string(50, '-') + "q" + ESC,
       steps(49, 1, -1, {1, 1}), steps(50, 1, -1, {1, 1})},
  };
  Harness board = booted_board();
  board.call("SET_IF");
  for (const InteractiveRun& run : runs) {
    SCOPED_TRACE(run.what);
    board.type(run.keys);
    board.start_trace(Tracing::Writes);  // the routine polls UART0 for the keys
    const std::string shown = console_during(board, [&] { board.call("LCD_BackLight_Control", {}, kPicosPerSecond); });
    board.stop_trace();
    EXPECT_EQ(shown, kBacklightHeader + lines("LCD backlight HiRatio %u\r\n", run.printed));
    Values compares;
    // Multiplying before dividing keeps the precision: level 99 gives 390 / 100 = 3, where
    // dividing first would give 0. Level 0 can't be used in these lists, since LcdBkLtSet then
    // writes no compare value and the sequences would no longer line up.
    for (const unsigned level : run.applied) compares.push_back(390 * (100 - level) / 100);
    EXPECT_EQ(values_written(board, TCMPB1), compares) << "the levels set, in order";
    board.run_for(5 * kPicosPerMilli);
    // Leaving this routine keeps the backlight as it was set last, in contrast to the buzzer
    // routine, which switches its output off.
    EXPECT_EQ(last_event(board, "backlight"), "backlight " + std::to_string(run.applied.back()) + " %")
        << "ESC keeps the last level";
  }
}

// ---- Watchdog stopwatch ----------------------------------------------------------------------

struct StopwatchCase {
  // The division factor's code, placed in WTCON bits 4 and 3. Codes 0 to 3 divide by 16, 32, 64
  // and 128.
  int divider;
  std::uint32_t stopped;  // WTCON: prescaler 49 (1 MHz), division factor, timer off
  std::uint32_t running;  // the same with the timer on
  Picos tick;
};

// PCLK / 50 is 1 MHz, and the prescaler value 49 in the upper byte reads 0x3100. Divider 2 adds
// 0x10 and the running timer 0x20, giving 0x3130 with a tick of 64 us. Bits 0 and 2, the reset
// output and the interrupt, are clear in all the rows.
const StopwatchCase kStopwatch[] = {
    {0, 0x3100, 0x3120, 16 * kPicosPerMicro},
    {1, 0x3108, 0x3128, 32 * kPicosPerMicro},
    {2, 0x3110, 0x3130, 64 * kPicosPerMicro},
    {3, 0x3118, 0x3138, 128 * kPicosPerMicro},
};

TEST(LibraryStopwatch, CountsWatchdogTicksWithItsResetAndInterruptOff) {
  Harness board = booted_board();
  for (const StopwatchCase& row : kStopwatch) {
    SCOPED_TRACE("divider " + std::to_string(row.divider));
    traced_call(board, "Timer_Start", {static_cast<std::uint32_t>(row.divider)});
    // The timer is configured while stopped and then enabled in a second write that differs in bit
    // 5 alone.
    EXPECT_EQ(values_written(board, WTCON), (Values{row.stopped, row.running})) << describe(writes_to(board, WTCON));
    // The watchdog counts down, so starting from 0xFFFF gives the longest measurement: 65535
    // ticks, or about 1.05 s with 16 us ticks. Loading WTCNT matters as well, since the first run
    // would otherwise begin from whatever count was left there.
    EXPECT_EQ(values_written(board, WTDAT), Values{0xFFFF});
    EXPECT_EQ(values_written(board, WTCNT), Values{0xFFFF});
    board.start_trace();
    // One tick is allowed because a tick boundary may fall between the start and the stop, however
    // close together they are.
    EXPECT_LE(board.call("Timer_Stop"), 1u) << "ticks right after Timer_Start";
    // The value is the same for every divider: stopping clears the division factor along with the
    // enable bit. The trace was restarted after Timer_Start, so this list holds the stop's write
    // alone.
    EXPECT_EQ(values_written(board, WTCON), Values{0x3100});

    // Across Delay(10): the ticks of the board time between the start and the stop.
    board.call("Timer_Start", {static_cast<std::uint32_t>(row.divider)});
    // The clock is read inside the two stopwatch calls, so the interval counted by the watchdog is
    // slightly longer than the one computed here. That is why the count may exceed the expected
    // value by one but may not fall below it.
    const Picos started = board.now();
    board.call("Delay", {10});
    const Picos stopped = board.now();
    const std::uint32_t ticks = board.call("Timer_Stop");
    // Truncates to whole ticks. 10 ms at 128 us is 78.125, so 78 and 79 are accepted, whereas at
    // 16 us it is 625 exactly and the check below demands that number.
    const auto expected = static_cast<std::uint32_t>((stopped - started) / row.tick);
    EXPECT_GE(ticks, expected) << format_time(stopped - started) << " of " << format_time(row.tick) << " ticks";
    EXPECT_LE(ticks, expected + 1) << format_time(stopped - started) << " of " << format_time(row.tick) << " ticks";
    if (row.divider == 0) EXPECT_EQ(ticks, 625u) << "10 ms of 16 us ticks";
  }
  // Checked once after all four dividers, so it covers every start and stop made on this board.
  EXPECT_EQ(last_event(board, "watchdog"), "") << "the stopwatch reset the board";
}

// ---- Clock reprogramming ---------------------------------------------------------------------

struct PllCase {
  const char* routine;
  // In the order MDIV, PDIV, SDIV. They combine as MDIV << 12 | PDIV << 4 | SDIV: {56, 2, 2} gives
  // 0x38000 + 0x20 + 2 = 0x38022, and an MDIV of 0x100 lands in bit 20.
  Values args;
  RegisterAddress pll;
  std::uint32_t value;
};

// Each argument goes unmasked into its field: a wide MDIV spills into bit 20. The last row of
// each PLL puts the start-up value back (UPLL 48 MHz, MPLL 400 MHz).
const PllCase kPlls[] = {
    {"ChangeUPllValue", {0x100, 0, 0}, UPLLCON, 0x00100000},
    {"ChangeUPllValue", {56, 2, 2}, UPLLCON, 0x00038022},
    {"ChangeMPllValue", {0x7F, 2, 1}, MPLLCON, 0x0007F021},
    {"ChangeMPllValue", {92, 1, 1}, MPLLCON, 0x0005C011},
};

TEST(LibraryClocks, PllValuesGoUnmaskedIntoOneWrite) {
  Harness board = booted_board();
  board.call("SET_IF");
  for (const PllCase& row : kPlls) {
    SCOPED_TRACE(std::string(row.routine) + "(" + std::to_string(row.args[0]) + ", " + std::to_string(row.args[1]) +
                 ", " + std::to_string(row.args[2]) + ")");
    traced_call(board, row.routine, row.args);
    // Without a register argument this returns the writes to all registers, so the count of one
    // also rules out side effects on other clock registers.
    const std::vector<IoAccess> writes = writes_to(board);
    ASSERT_EQ(writes.size(), 1u) << describe(writes);
    EXPECT_EQ(writes[0].address, row.pll) << describe(writes[0]);
    EXPECT_EQ(writes[0].value, row.value) << describe(writes[0]);
    // The globals keep their start-up values even while a row has the PLL set to something else.
    // Code that changes a PLL must therefore update them itself before computing baud rates or
    // timer counts from them.
    EXPECT_EQ(board.read32(board.symbol("FCLK")), 400'000'000u) << "the clock globals are the caller's to update";
    EXPECT_EQ(board.read32(board.symbol("UCLK")), 48'000'000u) << "the clock globals are the caller's to update";
  }
  EXPECT_EQ(board.error(), "");
}

struct DividerCase {
  // Codes from 11 up read as ratios, with 12 meaning 1:2 and 14 meaning 1:4. CLKDIVN is HDIVN << 1
  // | PDIVN, so {14, 12} is 2 << 1 | 1 = 5. Codes 15 and 99 have no HDIVN entry and give 2.
  int hdivn_val, pdivn_val;
  std::uint32_t clkdivn;
  // True whenever HDIVN isn't 0. The processor then needs asynchronous bus mode to go on running
  // from FCLK, and in fast bus mode it would be clocked by the slower HCLK.
  bool async_bus;
};

// Codes outside the tables fall back to HDIVN 2 and PDIVN 0; the last row is the start-up setting.
const DividerCase kDividers[] = {
    {11, 11, 0x0, false}, {12, 12, 0x3, true}, {13, 11, 0x6, true}, {14, 12, 0x5, true}, {11, 12, 0x1, false},
    {15, 12, 0x5, true},  {14, 11, 0x4, true}, {99, 99, 0x4, true}, {14, 12, 0x5, true},
};

TEST(LibraryClocks, ClockDividerSetsClkdivnAndTheMatchingBusMode) {
  Harness board = booted_board();
  for (const DividerCase& row : kDividers) {
    SCOPED_TRACE("ChangeClockDivider(" + std::to_string(row.hdivn_val) + ", " + std::to_string(row.pdivn_val) + ")");
    // Taken before each row, since the rows switch the bus mode back and forth and the comparison
    // has to isolate the two mode bits from the other control bits.
    const std::uint32_t control_before = board.board().cpu().cp15(1);
    traced_call(board, "ChangeClockDivider",
                {static_cast<std::uint32_t>(row.hdivn_val), static_cast<std::uint32_t>(row.pdivn_val)});
    EXPECT_EQ(values_written(board, CLKDIVN), Values{row.clkdivn});
    EXPECT_TRUE(writes_to(board, CAMDIVN).empty()) << describe(writes_to(board, CAMDIVN));
    const std::uint32_t control = board.board().cpu().cp15(1);
    // Bits 31 and 30 of the control register select the bus mode: both set is asynchronous, both
    // clear is fast bus.
    EXPECT_EQ(control >> 30, row.async_bus ? 3u : 0u)
        << "CP15 c1 " << hex(control) << (row.async_bus ? ": not asynchronous" : ": not fast bus mode");
    EXPECT_EQ(control & 0x3FFFFFFF, control_before & 0x3FFFFFFF) << "other control bits changed";
  }
  EXPECT_EQ(board.error(), "");
}

// HCLK3_HALF and HCLK4_HALF: only the 1:6 and 1:8 codes write CAMDIVN, and nothing clears them.
TEST(LibraryClocks, ClockDividerHalvesHclkThroughCamdivn) {
  struct CamdivnCase {
    int hdivn_val;
    std::uint32_t clkdivn, camdivn_halves;
    bool writes_camdivn;
  };
  // The order of the rows matters. Code 16 sets bit 8, code 13 writes the same CLKDIVN but leaves
  // CAMDIVN alone, so it still finds 0b01 there. Code 18 then replaces the two-bit field with
  // 0b10. Running 13 first would need an expectation of 0.
  const CamdivnCase rows[] = {{16, 0x7, 0b01, true}, {13, 0x7, 0b01, false}, {18, 0x5, 0b10, true}};
  Harness board = booted_board();
  // Setting these bits to 1 makes a plain overwrite of the register visible, since zeros would
  // look the same whether kept or lost.
  board.write_register(CAMDIVN, 0x1F);  // the camera clock's divider and source: bits the routine must keep
  for (const CamdivnCase& row : rows) {
    SCOPED_TRACE("ChangeClockDivider(" + std::to_string(row.hdivn_val) + ", 12)");
    const std::uint32_t camdivn_before = board.read_register(CAMDIVN);
    traced_call(board, "ChangeClockDivider", {static_cast<std::uint32_t>(row.hdivn_val), 12});
    EXPECT_EQ(values_written(board, CLKDIVN), Values{row.clkdivn});
    EXPECT_EQ(writes_to(board, CAMDIVN).size(), row.writes_camdivn ? 1u : 0u) << describe(writes_to(board, CAMDIVN));
    EXPECT_EQ((board.read_register(CAMDIVN) >> 8) & 0x3, row.camdivn_halves)
        << "CAMDIVN " << hex(board.read_register(CAMDIVN));
    EXPECT_EQ(board.read_register(CAMDIVN) & ~0x300u, camdivn_before & ~0x300u) << "other CAMDIVN bits changed";
    EXPECT_EQ(board.board().cpu().cp15(1) >> 30, 3u) << "asynchronous bus mode";
  }
}

// ---- Division -------------------------------------------------------------------------------

// The run-time division the compiler calls (the core has no divide instruction), for dividends
// and divisors across the whole unsigned range, divisors above 2^31 (the remainder's 33rd bit)
// among them. The call returns r0 alone, the quotient of both entry points; the remainder in r1
// is what Uart_Printf's digits come from, which its format table checks.
TEST(LibraryDivision, UnsignedDivisionGivesTheQuotientForEveryRange) {
  // No divisor may be 0, because the expected quotient is computed by dividing on the host, where
  // that is undefined. The rows include equal operands, dividends smaller than the divisor, and
  // divisors of 1 and of powers of two.
  const struct {
    std::uint32_t dividend, divisor;
  } cases[] = {
      {0, 1},
      {1, 1},
      {7, 2},
      {50000000, 1000},
      {3125000, 115200},
      {0xFFFFFFFF, 1},
      {0xFFFFFFFF, 2},
      {0xFFFFFFFF, 10},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFFE, 0xFFFFFFFF},
      {0x80000000, 0x80000000},
      {0xFFFFFFFF, 0x80000001},
      {0xC0000000, 0x80000001},
      {5, 0x90000000},
      {123456789, 16},
      {0x12345678, 0x1234},
      {390625, 2000},
      {1, 0xFFFFFFFF},
  };
  Harness board = booted_board();
  for (const auto& c : cases) {
    for (const char* routine : {"__aeabi_uidiv", "__aeabi_uidivmod"}) {
      EXPECT_EQ(board.call(routine, {c.dividend, c.divisor}), c.dividend / c.divisor)
          << routine << "(" << hex(c.dividend) << ", " << hex(c.divisor) << ")";
    }
  }
}

// ---- Bump heap -------------------------------------------------------------------------------

TEST(LibraryHeap, MallocAndFreeMoveOneTopWithinTheHeap) {
  Harness board = booted_board();
  const std::uint32_t start = board.symbol("Image$$RW_RAM1$$ZI$$Limit");
  const std::uint32_t top = board.symbol("mallocPt");
  // All expected addresses in the table are built from this start, so the test ends here if
  // start-up has already allocated something.
  ASSERT_EQ(board.read32(top), start) << "the heap starts at the end of the zero-initialised data";

  struct Step {
    std::string what;
    const char* routine;
    std::uint32_t arg;
    std::uint32_t result;  // malloc's
    std::uint32_t top_after;
  };
  // The bytes available to an empty heap. A request for exactly this size succeeds and one byte
  // more is refused.
  const std::uint32_t room = kHeapLimit - start;
  // The steps depend on each other, each starting from the top the previous one left. Sizes are
  // rounded up to words, so malloc(5) moves the top by 8. The bad pointers are freed while the
  // heap is full, where accepting one would visibly move the top. Rounding 0xFFFFFFFD up wraps to
  // 0, and 0 - start makes the block end at address 0, below the limit, so comparing the end alone
  // would accept it.
  const Step steps[] = {
      {"malloc(0): the top, not moved", "malloc", 0, start, start},
      {"malloc(1): one word", "malloc", 1, start, start + 4},
      {"malloc(5): two words", "malloc", 5, start + 4, start + 12},
      {"malloc(4): one word", "malloc", 4, start + 12, start + 16},
      {"free of the second block releases the third too", "free", start + 4, 0, start + 4},
      {"free of the first block releases everything", "free", start, 0, start},
      {"a block one byte past HEAP_LIMIT", "malloc", room + 1, 0, start},
      {"a block ending exactly at HEAP_LIMIT", "malloc", room, start, kHeapLimit},
      {"nothing more fits", "malloc", 1, 0, kHeapLimit},
      {"free(0) keeps the heap", "free", 0, 0, kHeapLimit},
      {"free above HEAP_LIMIT keeps the heap", "free", kHeapLimit + 0x100, 0, kHeapLimit},
      {"free below the heap keeps the heap", "free", start - 4, 0, kHeapLimit},
      {"free of a misaligned pointer keeps the heap", "free", start + 2, 0, kHeapLimit},
      {"free of the first block again", "free", start, 0, start},
      {"free above the top keeps the heap", "free", start + 8, 0, start},
      {"a size that wraps the address space", "malloc", 0xFFFFFFFF, 0, start},
      {"a size that wraps once rounded up", "malloc", 0xFFFFFFFD, 0, start},
      {"a size whose end wraps to exactly 0", "malloc", 0u - start, 0, start},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint32_t result = board.call(step.routine, {step.arg});
    // The result is compared for malloc alone. The zeros in the free rows are placeholders, as the
    // effect of free shows in mallocPt.
    if (std::string(step.routine) == "malloc") EXPECT_EQ(result, step.result) << "malloc returned " << hex(result);
    EXPECT_EQ(board.read32(top), step.top_after) << "mallocPt " << hex(board.read32(top));
  }
}

// ---- Ports and clock outputs -----------------------------------------------------------------

TEST(LibraryPorts, PortInit0WritesTheAlternativeConfigurationInOrder) {
  struct Write {
    RegisterAddress reg;
    std::uint32_t value;
  };
  // Port_Init's twenty writes, five of them with other values.
  const Write expected[] = {
      {GPACON, 0x007FFFFF}, {GPBCON, 0x00044555}, {GPBUP, 0x000007FF},   {GPCCON, 0xAAAAAAAA},  {GPCUP, 0x0000FFFF},
      {GPDCON, 0xAAAAAAAA}, {GPDUP, 0x0000FFFF},  {GPECON, 0xAAAAA800},  {GPEUP, 0x0000FFFF},   {GPFCON, 0x000055AA},
      {GPFUP, 0x000000FF},  {GPGCON, 0xFF95FFBA}, {GPGUP, 0x0000FFFF},   {GPHCON, 0x002AFAAA},  {GPHUP, 0x000007FF},
      {GPJCON, 0x02AAAAAA}, {GPJUP, 0x00001FFF},  {EXTINT0, 0x22222222}, {EXTINT1, 0x22222222}, {EXTINT2, 0x22222222},
  };
  Harness board = booted_board();
  board.call("SET_IF");
  traced_call(board, "Port_Init0");
  const std::vector<IoAccess> writes = writes_to(board);
  // Stops the test on a different count, since the loop below indexes both lists together. An
  // interrupt's own register writes would also change this count.
  ASSERT_EQ(writes.size(), std::size(expected)) << "twenty plain stores and nothing else:" << describe(writes);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Comparing position by position checks the order of the writes as well as their values, and
    // register names make a mismatch readable.
    EXPECT_EQ(register_text(writes[i].address), register_text(expected[i].reg)) << "write " << i + 1;
    EXPECT_EQ(writes[i].value, expected[i].value) << describe(writes[i]);
  }
  for (const IoAccess& a : board.trace()) EXPECT_TRUE(a.is_write) << "a read-modify-write: " << describe(a);
}

TEST(LibraryClockOut, EnableAndDisableChangeOnlyTheirFields) {
  struct ClockOutCase {
    const char* routine;
    Values args;
    std::uint32_t misccr_field, misccr_value;  // MISCCR CLKSEL0 (6:4) or CLKSEL1 (10:8); no field: not written
    std::uint32_t gphcon_field, gphcon_value;  // GPH9 (19:18) or GPH10 (21:20): 10 CLKOUT, 00 input
  };
  // The order is chosen so that old field contents matter. Going from source 5 (101) to 3 (011)
  // requires clearing bit 6 as well as setting bit 5, and merely adding bits would leave 0x70. The
  // calls for the two outputs alternate, which shows that neither disturbs the other's fields.
  const ClockOutCase rows[] = {
      {"Clk0_Enable", {5}, 0x70, 0x50, 0xC0000, 0x80000},
      {"Clk0_Enable", {3}, 0x70, 0x30, 0xC0000, 0x80000},
      {"Clk0_Disable", {}, 0, 0, 0xC0000, 0},
      {"Clk1_Enable", {0}, 0x700, 0x000, 0x300000, 0x200000},
      {"Clk1_Disable", {}, 0, 0, 0x300000, 0},
      {"Clk1_Enable", {6}, 0x700, 0x600, 0x300000, 0x200000},
      {"Clk0_Enable", {7}, 0x70, 0x70, 0xC0000, 0x80000},
      {"Clk1_Disable", {}, 0, 0, 0x300000, 0},
      {"Clk0_Disable", {}, 0, 0, 0xC0000, 0},
  };
  Harness board = booted_board();
  for (const ClockOutCase& row : rows) {
    SCOPED_TRACE(std::string(row.routine) + (row.args.empty() ? "()" : "(" + std::to_string(row.args[0]) + ")"));
    const std::uint32_t misccr_before = board.read_register(MISCCR), gphcon_before = board.read_register(GPHCON);
    traced_call(board, row.routine, row.args);
    // The expected register is the old one with the field replaced, so a change to any other bit
    // fails. For a disable row both MISCCR numbers are 0 and the formula reduces to the old value.
    EXPECT_EQ(board.read_register(MISCCR), (misccr_before & ~row.misccr_field) | row.misccr_value)
        << "MISCCR " << hex(misccr_before) << " -> " << hex(board.read_register(MISCCR));
    EXPECT_EQ(board.read_register(GPHCON), (gphcon_before & ~row.gphcon_field) | row.gphcon_value)
        << "GPHCON " << hex(gphcon_before) << " -> " << hex(board.read_register(GPHCON));
    if (row.misccr_field == 0) EXPECT_TRUE(writes_to(board, MISCCR).empty()) << describe(writes_to(board, MISCCR));
  }
}

// ---- SDRAM clear -----------------------------------------------------------------------------

// The running image lies inside the cleared range: the routine spares its code and its data,
// which it needs to return, and clears the rest of SDRAM below HEAP_LIMIT, the frame buffer and
// the allocated heap included.
TEST(LibraryClearMemory, ZeroesSdramBelowHeapLimitAroundTheRunningImage) {
  Harness board = booted_board();
  // Makes the heap non-empty, so that an allocated block and a heap top above it can both be
  // checked.
  const std::uint32_t block = board.call("malloc", {16});
  // Rounded up to a word boundary, because the markers are whole words and the routine's first
  // cleared word has to lie wholly after the code.
  const std::uint32_t code_end = (board.symbol("Image$$ER_ROM1$$RO$$Limit") + 3) & ~3u;
  const std::uint32_t data = board.symbol("Image$$RW_RAM1$$RW$$Base");
  const std::uint32_t frame = board.symbol("LCD_BUFFER");
  constexpr std::uint32_t kFrameBytes = 320 * 240 * 2;
  const std::uint32_t data_end = board.symbol("Image$$RW_RAM1$$ZI$$Limit");
  const std::uint32_t heap_top = board.read32(board.symbol("mallocPt"));
  constexpr std::uint32_t kMarker = 0x5A5A1234;

  struct Word {
    const char* what;
    std::uint32_t address;
    bool cleared;
  };
  // Most of these words sit on the edges of the cleared ranges, where a bound that is off by one
  // word would show. The word at HEAP_LIMIT is the one that must keep its marker.
  const Word words[] = {
      {"first word after the code", code_end, true},
      {"between code and data", 0x30400000, true},
      {"last word before the data", data - 4, true},
      {"first word of LCD_BUFFER", frame, true},
      {"last word of LCD_BUFFER", frame + kFrameBytes - 4, true},
      {"an allocated heap block", block, true},
      {"the heap top", heap_top, true},
      {"last word below HEAP_LIMIT", kHeapLimit - 4, true},
      {"HEAP_LIMIT itself", kHeapLimit, false},
  };
  // The snapshots below treat everything before the frame buffer as initialised data and
  // everything after it as zero-initialised. Both splits rest on this layout.
  ASSERT_EQ(board.symbol("Image$$RW_RAM1$$ZI$$Base"), frame) << "LCD_BUFFER is not the first zero-initialised object";
  // The marker is non-zero, so a word counts as cleared only if the routine wrote it. The marked
  // addresses lie outside the three regions saved next, and the snapshots hold the image's own
  // bytes.
  for (const Word& w : words) board.write32(w.address, kMarker);
  const auto code = board.read_bytes(0x30000000, code_end - 0x30000000);
  // The data around the frame buffer: the initialised part before it, the zero-initialised after.
  const auto initialised = board.read_bytes(data, frame - data);
  const auto zero_initialised = board.read_bytes(frame + kFrameBytes, data_end - (frame + kFrameBytes));

  // The two backspaces move the cursor back over "WR", so on a terminal the final "O.K." replaces
  // it.
  EXPECT_EQ(console_during(board, [&] { board.call("ClearMemory", {}, kPicosPerSecond); }),
            "Clear Memory (30000000h-33ff0000h):WR\b\bO.K.\r\n");
  for (const Word& w : words)
    EXPECT_EQ(board.read32(w.address), w.cleared ? 0 : kMarker) << w.what << " at " << hex(w.address);
  // Comparing inside EXPECT_TRUE keeps the byte contents of the image out of the failure message.
  EXPECT_TRUE(board.read_bytes(0x30000000, code.size()) == code) << "the code changed";
  auto initialised_now = board.read_bytes(data, initialised.size());
  // IRQ stays enabled in this test, so the counter may advance during the clear. Its one byte is
  // copied from the snapshot before comparing. The offset is valid as long as IntCnt lies in the
  // initialised data, between data and the frame buffer.
  const std::uint32_t counter = board.symbol("IntCnt") - data;  // the timer-0 handler counts on meanwhile
  initialised_now[counter] = initialised[counter];
  EXPECT_TRUE(initialised_now == initialised) << "the initialised data changed";
  EXPECT_TRUE(board.read_bytes(frame + kFrameBytes, zero_initialised.size()) == zero_initialised)
      << "the zero-initialised data after LCD_BUFFER changed";

  // The image still runs: the timer-0 handler goes on blinking.
  const std::size_t events = board.timeline().size();
  // Several timer periods leave room for the handler to run, which takes intact code, data and
  // interrupt set-up. New timeline entries after this point show that the board survived the
  // clear.
  board.run_for(3 * kTimer0Period);
  EXPECT_GT(board.timeline().size(), events) << "the LEDs stopped changing";
  EXPECT_EQ(board.error(), "");
}

}  // namespace
}  // namespace vboard
