// The serial console of the real firmware: the exact bytes and timing of the start-up banner, and
// the UART0 driver's routines called by symbol on a board booted to "the end".
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "console_board.hpp"
#include "sim/format.hpp"

namespace vboard {
namespace {

using console::console_during;
using console::escaped;
using console::kFrame;

// Channel n's registers start at kUartBase + n * kUartStride, so channel 2 sits at 0x50008000. The
// window of 0xC000 bytes spans the three channels and lets the trace filter pick out UART
// accesses.
constexpr std::uint32_t kUartBase = 0x50000000, kUartStride = 0x4000, kUartWindow = 3 * kUartStride;
constexpr std::uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0C, kUbrdiv = 0x28;

// ---- Start-up banner ------------------------------------------------------------------------

constexpr std::size_t kBannerLines = 5;
constexpr std::size_t kLineOnTheWire = 65;  // 64 bytes with the line feed, sent as CR LF

// The number and its printed text are both spelled out, so the expected banner does not depend on
// the test's own hex formatting.
struct ChipIdCase {
  const char* name;
  std::uint32_t gstatus1;
  const char* printed;  // eight lower-case hex digits with leading zeros
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChipIdCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ChipIdCase& c, std::ostream* os) { *os << c.name << " (GSTATUS1 " << hex(c.gstatus1) << ")"; }

class BootConsole : public ::testing::TestWithParam<ChipIdCase> {};

TEST_P(BootConsole, ShowsTwoLineFeedsTheFramedBannerWithTheChipIdAndTheEndThenNothing) {
  BoardConfig config = firmware_config();
  // The identifier has to be in the configuration before the board is built, because the firmware
  // reads it while booting and prints it in the banner.
  config.chip_id = GetParam().gstatus1;
  Harness board = firmware_board(std::move(config));
  std::vector<Picos> byte_times;
  // Installed before the board runs, so that entry i of `byte_times` belongs to character i of the
  // console text. The timing checks below index both with the same offsets.
  board.board().on_console_byte = [&](std::uint8_t) { byte_times.push_back(board.board().scheduler().now()); };
  ASSERT_TRUE(board.run_until_console("the end \r\n", console::kBootLimit));
  // Idling on after the last expected line lets stray output show up in the exact size check that
  // follows.
  board.run_for(200 * kPicosPerMilli);

  const std::string rule = " |" + std::string(60, '-') + "|\r\n";
  const std::string the_end = "the end \r\n";
  const std::string cpu_id = std::string(" |CPU ID is 0x") + GetParam().printed + std::string(40, ' ') + "|\r\n";
  const std::string& shown = board.console();
  // The target initialisation's line feed, then Main's, then the banner.
  constexpr std::size_t kBannerStart = 4;
  // 4 + 5 * 65 + 10 = 339 bytes. This is an ASSERT because the fixed-offset slicing below relies
  // on the length: substr throws when its start lies past the end.
  ASSERT_EQ(shown.size(), kBannerStart + kBannerLines * kLineOnTheWire + the_end.size())
      << "console after boot and 200 ms of idling: " << escaped(shown);
  EXPECT_EQ(shown.substr(0, kBannerStart), "\r\n\r\n");

  std::vector<std::string> lines;
  // Rows are cut by position, not at line feeds, so a row of the wrong width shifts the ones after
  // it and fails their comparisons too.
  for (std::size_t i = 0; i < kBannerLines; ++i)
    lines.push_back(shown.substr(kBannerStart + i * kLineOnTheWire, kLineOnTheWire));
  EXPECT_EQ(lines[0], " +" + std::string(60, '-') + "+\r\n");
  // The title's text is the firmware's own; the frame around it is fixed.
  EXPECT_TRUE(lines[1].starts_with(" |") && lines[1].ends_with("|\r\n") &&
              lines[1].find_first_of("\r\n") == kLineOnTheWire - 2)
      << "title line is not a 62-wide frame row: " << escaped(lines[1]);
  EXPECT_EQ(lines[2], rule);
  EXPECT_EQ(lines[3], rule);
  EXPECT_EQ(lines[4], cpu_id) << "GSTATUS1 was " << hex(GetParam().gstatus1);
  EXPECT_EQ(shown.substr(kBannerStart + kBannerLines * kLineOnTheWire), the_end);

  // The holding register is refilled within each frame: the banner streams without a gap.
  ASSERT_EQ(byte_times.size(), shown.size());
  // `first` and `last` are the banner's own first and last bytes, entries 4 and 328. The line
  // feeds before it and "the end" after it may come with pauses and are left out of the timing.
  const auto first = byte_times.begin() + kBannerStart;
  const auto last = first + kBannerLines * kLineOnTheWire - 1;
  const Picos banner_time = *last - *first;
  // 325 bytes: 324 frames from the first byte's end to the last one's.
  EXPECT_TRUE(banner_time >= 324 * kFrame && banner_time <= 324 * kFrame + kFrame / 2)
      << "the banner took " << format_time(banner_time) << " on the line, about 28 ms expected";
  // The total alone allows half a frame of slack, which one pause could use up. Checking each pair
  // of neighbours limits a single delay to a tenth of a frame.
  Picos widest_gap = 0;
  for (auto t = first; t != last; ++t) widest_gap = std::max(widest_gap, *(t + 1) - *t);
  EXPECT_LT(widest_gap, kFrame + kFrame / 10) << "the line idled " << format_time(widest_gap) << " inside the banner";
}

// The second identifier has a zero upper half, so it fails if the firmware drops leading zeros.
// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ChipIds, BootConsole,
                         ::testing::Values(ChipIdCase{"S3C2440A", 0x32440001, "32440001"},
                                           ChipIdCase{"SmallId", 0x0000ABCD, "0000abcd"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- UART routines by symbol ----------------------------------------------------------------

// Every test starts with the console as start-up left it (BootedOnce): UART0 selected, 115200
// baud on every channel, nothing typed and unread.
class UartRoutines : public console::BootedOnce {
 protected:
  // r0 of a routine, and the board time it took.
  static std::uint32_t timed_call(const std::string& routine, std::vector<std::uint32_t> args, Picos& took,
                                  Picos limit = kPicosPerSecond) {
    // This is simulated board time, so the limits tests place on `took` do not depend on the speed
    // of the host.
    const Picos start = board().now();
    const std::uint32_t r0 = board().call(routine, args, limit);
    took = board().now() - start;
    return r0;
  }
};

// The expected divisor is PCLK / (16 * baud) rounded to the nearest integer, minus 1. For 50 MHz
// and 9600 baud, 325.52 rounds to 326 and gives 325; 921'600 at 115200 is exactly 0.5, rounds up
// to 1 and gives 0. With the largest rates, 16 * baud no longer fits in 32 bits.
struct DivisorCase {
  std::uint32_t pclk;  // 0: the firmware's PCLK global (50 MHz)
  std::uint32_t baud;
  std::uint32_t ubrdiv;
};

// The start-up rate, then the extremes of the rounding: a quotient just below and exactly at a
// half (8 and 24 times the baud rate), the largest and smallest clocks and rates an int holds.
// A clock below 8 times the rate gives -1.
constexpr DivisorCase kDivisorCases[] = {
    {0, 115200, 26},
    {50'000'000, 9600, 325},
    {921'599, 115200, 0xFFFFFFFF},
    {921'600, 115200, 0},
    {2'764'799, 115200, 0},
    {2'764'800, 115200, 1},
    {1, 1, 0xFFFFFFFF},
    {0x7FFFFFFF, 1, 134'217'727},
    {1, 0x7FFFFFFF, 0xFFFFFFFF},
    {0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF},
    {0x7FFFFFF7, 0x0FFFFFFF, 0xFFFFFFFF},
    {0x7FFFFFF8, 0x0FFFFFFF, 0},
};

TEST_F(UartRoutines, InitProgramsAllThreeChannelsWithTheRoundedDivisorInTheDocumentedOrder) {
  for (const DivisorCase& c : kDivisorCases) {
    SCOPED_TRACE("Uart_Init(" + std::to_string(c.pclk) + ", " + std::to_string(c.baud) + ")");
    board().start_trace();
    board().call("Uart_Init", {c.pclk, c.baud});
    board().stop_trace();

    // The order is part of the check: UFCON of all three channels, then UMCON of channels 0 and 1
    // only, then ULCON, UCON and UBRDIV channel by channel.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t ch = 0; ch < 3; ++ch) expected.push_back({kUartBase + ch * kUartStride + kUfcon, 0});
    for (std::uint32_t ch = 0; ch < 2; ++ch) expected.push_back({kUartBase + ch * kUartStride + kUmcon, 0});
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
      const std::uint32_t base = kUartBase + ch * kUartStride;
      expected.push_back({base + kUlcon, 0x03});
      expected.push_back({base + kUcon, 0x245});
      expected.push_back({base + kUbrdiv, c.ubrdiv});
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
    std::string listing;
    for (const IoAccess& a : board().trace()) {
      // The subtraction is unsigned, so an address below kUartBase wraps to a huge value and one
      // comparison rejects both sides of the window. Reads are skipped as well, so status polling
      // does not disturb the list.
      if (!a.is_write || a.address - kUartBase >= kUartWindow) continue;
      written.push_back({a.address, a.value});
      // Access size and time are not compared; they only go into the failure message.
      listing += "\n  " + hex(a.address) + " <- " + hex(a.value) + " (" + std::to_string(a.size) + " bytes) at " +
                 format_time(a.time);
    }
    EXPECT_EQ(written, expected) << "UART register writes:" << listing;
  }
}

// The length is stored separately because one expected line is a single NUL byte, which a string
// built from the pointer alone would lose.
struct SentByteCase {
  std::uint32_t data;
  const char* line;  // the bytes on the line
  std::size_t line_size;
};

TEST_F(UartRoutines, SendBytePutsTheLow8BitsOnTheLineWithACarriageReturnBeforeALineFeed) {
  const SentByteCase cases[] = {
      {0x0A, "\r\n", 2}, {0x0D, "\r", 1},   {0x00, "\0", 1},
      {0x80, "\x80", 1}, {0xFF, "\xFF", 1}, {0x141, "A", 1},  // bits above 7 are not sent
  };
  for (const SentByteCase& c : cases) {
    const std::string line = console_during(board(), [&] { board().call("Uart_SendByte", {c.data}); });
    EXPECT_EQ(line, std::string(c.line, c.line_size)) << "Uart_SendByte(" << hex(c.data) << ") sent " << escaped(line);
  }
}

TEST_F(UartRoutines, SendStringSendsEveryByteUpToTheNulAsSendByteDoes) {
  // SendString does not look at what came before a line feed, so text that already contains CR LF
  // gains a second carriage return.
  const std::string cases[][2] = {
      {"", ""},
      {"ok", "ok"},
      {"CR LF\r\n", "CR LF\r\r\n"},  // the carriage return is sent, then the line feed's own
      {"\x80\xC8\xFF", "\x80\xC8\xFF"},
  };
  for (const auto& [text, line] : cases) {
    const std::uint32_t address = console::place_string(board(), text);
    const std::string sent = console_during(board(), [&] { board().call("Uart_SendString", {address}); });
    EXPECT_EQ(sent, line) << "Uart_SendString(" << escaped(text) << ") sent " << escaped(sent);
  }
}

TEST_F(UartRoutines, PrintfFormatsTheConversionsTheFirmwareUses) {
  const std::uint32_t format = console::place_string(board(), "%d|%3d|%x|%08x\n");
  const std::string sent = console_during(board(), [&] {
    // Five words are passed, one more than r0 to r3 hold in the ARM calling convention, so 0x1F
    // reaches the routine through the stack. The case thus covers variadic arguments from both
    // places.
    board().call("Uart_Printf", {format, static_cast<std::uint32_t>(-5), 7, 0xABC, 0x1F});
  });
  EXPECT_EQ(sent, "-5|  7|abc|0000001f\r\n") << "sent " << escaped(sent);
}

// What the host C library's snprintf makes of `format` in Uart_Printf's 256-byte buffer, with
// `star` (when the format has a '*') and then `value` as the arguments. The firmware's long,
// size_t and ptrdiff_t are the host's int, so their length letters are left out of the host's format.
template <typename Value>
std::string host_printf(const std::string& format, bool has_star, int star, Value value) {
  std::string host_format = format;
  host_format.erase(
      std::remove_if(host_format.begin(), host_format.end(), [](char c) { return c == 'l' || c == 'z' || c == 't'; }),
      host_format.end());
  char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (has_star) {
    std::snprintf(text, sizeof text, host_format.c_str(), star, value);
  } else {
    std::snprintf(text, sizeof text, host_format.c_str(), value);
  }
#pragma GCC diagnostic pop
  return text;
}

struct FormatCase {
  const char* format;  // one conversion, '|' after it where padding on the right must show
  bool has_star = false;
  int star = 0;  // the '*' argument, before the value
};

// Every conversion Uart_Printf promises with flags, widths and precisions (digits and '*',
// negative '*' values included), lengths, and fields wider than the buffer, against the host's
// snprintf for each value: integers of every size and sign for the integer conversions, strings
// and characters for %s and %c, addresses for %p. Line feeds are left out (the console sends
// them as CR LF), as is %c of NUL (the end of the text).
TEST_F(UartRoutines, PrintfFormatsAsTheCLibraryDoesWithinItsBuffer) {
  const FormatCase integer_formats[] = {
      {"%d"},
      {"%i"},
      {"%u"},
      {"%x"},
      {"%X"},
      {"%o"},
      {"%3d"},
      {"%08x"},
      {"%5d|"},
      {"%-5d|"},
      {"%05d"},
      {"%-05d|"},
      {"%+d"},
      {"% d"},
      {"%+ d"},
      {"% 05i"},
      {"%+u"},
      {"% x"},
      {"%.3d"},
      {"%.0d"},
      {"%8.3d"},
      {"%-8.3x|"},
      {"%08.3d"},
      {"%.0x|"},
      {"%#x"},
      {"%#X"},
      {"%#o"},
      {"%#.0o"},
      {"%#08x"},
      {"%#-10X|"},
      {"%#.5o"},
      {"%.12u"},
      {"%hd"},
      {"%hhd"},
      {"%hu"},
      {"%hhx"},
      {"%hX"},
      {"%ld"},
      {"%lu"},
      {"%lx"},
      {"%zu"},
      {"%td"},
      {"[%3u]"},
      {"%x%%"},
      {"%300d"},
      {"%-300d|"},
      {"%.300d"},
      {"%100000x"},
      {"%*d", true, 6},
      {"%-*d|", true, 6},
      {"%*d|", true, -6},
      {"%*x", true, 0},
      {"%.*d", true, 4},
      {"%.*d", true, 0},
      {"%.*d", true, -1},
      {"%0*d", true, 7},
      {"%*o", true, 300},
  };
  const std::uint32_t integers[] = {0,          1,          7,          42,         0x1F,       0xABC,
                                    255,        256,        65535,      65536,      123456789,  0x7FFFFFFF,
                                    0x80000000, 0xFFFFFFFF, 0xFFFFFFD6, 0xF8A432EB, 0xDEADBEEF, 0x00010080};
  for (const FormatCase& f : integer_formats) {
    const std::string format = f.format;
    const std::uint32_t address = console::place_string(board(), format);
    const char conversion = format[format.find_last_of("diuxXo")];
    for (const std::uint32_t value : integers) {
      std::vector<std::uint32_t> args{address};
      if (f.has_star) args.push_back(static_cast<std::uint32_t>(f.star));
      args.push_back(value);
      const std::string sent = console_during(board(), [&] { board().call("Uart_Printf", args); });
      const std::string expected = conversion == 'd' || conversion == 'i'
                                       ? host_printf(format, f.has_star, f.star, static_cast<int>(value))
                                       : host_printf(format, f.has_star, f.star, static_cast<unsigned>(value));
      EXPECT_EQ(sent, expected) << "Uart_Printf(\"" << format << "\", " << hex(value) << ")";
    }
  }

  const FormatCase string_formats[] = {{"%s"},    {"[%s]"},           {"%10s|"},         {"%-10s|"},
                                       {"%.3s|"}, {"%10.3s|"},        {"%.0s|"},         {"%-.2s|"},
                                       {"%300s"}, {"%.*s|", true, 2}, {"%*s|", true, -7}};
  const std::string strings[] = {"", "a", "abc", "hello world", "\xE9t\xE9", std::string(260, 's')};
  for (const FormatCase& f : string_formats) {
    const std::uint32_t address = console::place_string(board(), f.format);
    for (const std::string& value : strings) {
      std::vector<std::uint32_t> args{address};
      if (f.has_star) args.push_back(static_cast<std::uint32_t>(f.star));
      args.push_back(console::place_string(board(), value));
      const std::string sent = console_during(board(), [&] { board().call("Uart_Printf", args); });
      EXPECT_EQ(sent, host_printf(f.format, f.has_star, f.star, value.c_str()))
          << "Uart_Printf(\"" << f.format << "\", \"" << escaped(value) << "\")";
    }
  }

  const FormatCase character_formats[] = {{"%c"}, {"%3c|"}, {"%-3c|"}, {"<%c>"}, {"%*c|", true, -2}};
  const std::uint32_t characters[] = {'A', 'z', '0', ' ', '%', 0xE9, 0x141};
  const FormatCase pointer_formats[] = {{"%p"}, {"%12p|"}, {"%-12p|"}, {"%*p|", true, 14}};
  const std::uint32_t pointers[] = {0x30000000, 0x1, 0xDEADBEEF, 0x7FFFFFFF};
  const struct {
    const FormatCase* formats;
    std::size_t count;
    const std::uint32_t* values;
    std::size_t value_count;
  } rest[] = {{character_formats, std::size(character_formats), characters, std::size(characters)},
              {pointer_formats, std::size(pointer_formats), pointers, std::size(pointers)}};
  for (const auto& group : rest) {
    for (const FormatCase& f : std::vector<FormatCase>(group.formats, group.formats + group.count)) {
      const std::string format = f.format;
      const std::uint32_t address = console::place_string(board(), format);
      for (const std::uint32_t value : std::vector<std::uint32_t>(group.values, group.values + group.value_count)) {
        std::vector<std::uint32_t> args{address};
        if (f.has_star) args.push_back(static_cast<std::uint32_t>(f.star));
        args.push_back(value);
        const std::string sent = console_during(board(), [&] { board().call("Uart_Printf", args); });
        const std::string expected =
            format.find('p') != std::string::npos
                ? host_printf(format, f.has_star, f.star, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)))
                : host_printf(format, f.has_star, f.star, static_cast<int>(value));
        EXPECT_EQ(sent, expected) << "Uart_Printf(\"" << format << "\", " << hex(value) << ")";
      }
    }
  }
}

// Where the C library gives no one answer or has no such conversion: a null pointer as %p and %s,
// and the conversions Uart_Printf does not know (64-bit, floating point, %n), at which the text
// ends, since their arguments cannot be taken.
TEST_F(UartRoutines, PrintfShowsNullsAndEndsTheTextAtAnUnknownConversion) {
  const struct {
    const char* format;
    const char* sent;
  } cases[] = {
      {"<%p>", "<0x0>"}, {"<%s>", "<(null)>"}, {"<%.3s>", "<(nu>"}, {"ab%lldcd", "ab"}, {"ab%llxcd", "ab"},
      {"ab%fcd", "ab"},  {"ab%ncd", "ab"},     {"ab%jdcd", "ab"},   {"ab%", "ab"},      {"%d%q%d", "0"},
  };
  for (const auto& c : cases) {
    const std::uint32_t format = console::place_string(board(), c.format);
    const std::string sent = console_during(board(), [&] { board().call("Uart_Printf", {format, 0, 0, 0}); });
    EXPECT_EQ(sent, c.sent) << "Uart_Printf(\"" << c.format << "\", 0, 0, 0)";
  }
}

TEST_F(UartRoutines, PrintfSendsAtMost255CharactersAndKeepsTheStackIntact) {
  // 254 characters plus the digit are exactly 255 and arrive whole. With 255 the digit is the
  // 256th character and is cut, and with 1000 only filler is left.
  struct {
    std::size_t filler;  // characters before the "%d" of 7
    std::size_t sent;
  } cases[] = {{254, 255}, {255, 255}, {1000, 255}};
  for (const auto& c : cases) {
    const std::uint32_t format = console::place_string(board(), std::string(c.filler, 'x') + "%d");
    // Taken after the format has been placed and just before the call, so that a difference can
    // only come from Uart_Printf and the draining after it.
    const std::vector<std::uint8_t> stack_before = stack_above_sp();
    const std::string sent = console_during(board(), [&] { board().call("Uart_Printf", {format, 7}); });
    const std::string full = std::string(c.filler, 'x') + "7";
    EXPECT_EQ(sent, full.substr(0, c.sent))
        << "a format of " << c.filler << " characters and \"%d\" sent " << sent.size() << " bytes";
    EXPECT_EQ(stack_above_sp(), stack_before)
        << "the stack above the caller's stack pointer changed during a " << c.filler + 1 << "-character Uart_Printf";
  }
}

TEST_F(UartRoutines, GetKeyReturnsAWaitingByteUnchangedOrZeroWhenNoneWaits) {
  Picos took = 0;
  EXPECT_EQ(timed_call("Uart_GetKey", {}, took), 0u) << "Uart_GetKey with nothing typed";
  EXPECT_LT(took, kFrame) << "Uart_GetKey waited " << format_time(took) << " with nothing typed";

  // Three of the values have bit 7 set, so a routine that sign-extended the byte would return
  // 0xFFFFFF80 in place of 0x80. Two frames give the byte time to arrive, since Uart_GetKey does
  // not wait for it.
  for (const std::uint8_t byte : {0x5A, 0x80, 0xC8, 0xFF}) {
    board().type(std::string(1, static_cast<char>(byte)));
    board().run_for(2 * kFrame);
    EXPECT_EQ(timed_call("Uart_GetKey", {}, took), byte) << "Uart_GetKey after typing " << hex(byte);
    // The second call shows that the first one consumed the byte.
    EXPECT_EQ(timed_call("Uart_GetKey", {}, took), 0u) << "Uart_GetKey returned " << hex(byte) << " twice";
  }
}

TEST_F(UartRoutines, GetchWaitsForTheNextByteAndReturnsItUnchanged) {
  for (const std::uint8_t byte : {0x41, 0x0D, 0x80, 0xFF}) {
    // No time passes between typing and the call, so the byte is still on its way when Uart_Getch
    // starts. That is what makes a duration of at least one frame proof that it waited.
    board().type(std::string(1, static_cast<char>(byte)));
    Picos took = 0;
    EXPECT_EQ(timed_call("Uart_Getch", {}, took), byte) << "Uart_Getch after typing " << hex(byte);
    EXPECT_GE(took, kFrame) << "Uart_Getch returned before the typed byte's frame had arrived";
  }
}

TEST_F(UartRoutines, AConsoleChannelOutside0To2DropsOutputAndReadsZeroAtOnce) {
  const std::uint32_t message = console::place_string(board(), "lost\n");
  // 'Q' is received on UART0 before the console moves to channel 3, so it is waiting there while
  // the calls below run. Reading it back at the end shows that they left UART0's receiver alone.
  board().type("Q");
  board().run_for(2 * kFrame);
  board().call("Uart_Select", {3});

  const std::string sent = console_during(board(), [&] {
    board().call("Uart_Printf", {message});
    board().call("Uart_SendByte", {'\n'});
  });
  EXPECT_EQ(sent, "") << "channel 3 selected, yet the console showed " << escaped(sent);
  for (const char* routine : {"Uart_Getch", "Uart_GetKey"}) {
    Picos took = 0;
    // The limit of 1 ms, about eleven frames, ends the call early should the routine wait for a
    // byte that cannot come.
    EXPECT_EQ(timed_call(routine, {}, took, kPicosPerMilli), 0u) << routine << " on channel 3";
    EXPECT_LT(took, kFrame) << routine << " on channel 3 took " << format_time(took);
  }

  board().call("Uart_Select", {0});
  EXPECT_EQ(board().call("Uart_GetKey"), static_cast<std::uint32_t>('Q'))
      << "the byte typed on UART0 was taken while channel 3 was the console";
}

TEST_F(UartRoutines, TxEmptyWaitsForTheLineToGoQuietAndReturnsAtOnceForANonChannel) {
  Picos took = 0;
  board().call("Uart_SendByte", {'T'});
  // Called while 'T' is still being sent, so returning within a tenth of a frame shows that the
  // busy line of channel 0 was not waited for.
  timed_call("Uart_TxEmpty", {5}, took, kPicosPerMilli);
  EXPECT_LT(took, kFrame / 10) << "Uart_TxEmpty(5) waited " << format_time(took);

  // Depends on the previous call having taken almost no time: most of the frame of 'T' is still
  // ahead, hence the lower bound of half a frame. Running the board between the two calls would
  // break that bound.
  timed_call("Uart_TxEmpty", {0}, took);
  EXPECT_TRUE(board().console().ends_with("T")) << "Uart_TxEmpty(0) returned before 'T' had left the line";
  EXPECT_GT(took, kFrame / 2) << "Uart_TxEmpty(0) returned after " << format_time(took) << " with a byte shifting";
}

}  // namespace
}  // namespace vboard
