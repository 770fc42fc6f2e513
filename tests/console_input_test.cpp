// Console line input of the real firmware: lines typed into UART0 while Uart_GetString,
// Uart_GetIntNum or Uart_GetIntNum_GJ runs, called by symbol on a board booted to "the end".
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "console_board.hpp"

namespace vboard {
namespace {

using console::escaped;

constexpr Picos kLineLimit = 100 * kPicosPerMilli;  // a few dozen characters at 115200 baud

class ConsoleInput : public console::BootedOnce {
 protected:
  struct Reply {
    std::uint32_t r0;
    std::string echo;  // what the routine sent while reading the line
  };

  // Types `keys` into UART0 and runs `routine` until it has read them up to the carriage return.
  static Reply type_into(const std::string& keys, const std::string& routine,
                         const std::vector<std::uint32_t>& args = {}) {
    board().type(keys);
    Reply reply{};
    reply.echo = console::console_during(board(), [&] { reply.r0 = board().call(routine, args, kLineLimit); });
    return reply;
  }
};

struct NumberCase {
  std::string typed;  // before Enter
  int result;
};

TEST_F(ConsoleInput, GetIntNumReadsDecimalOrPrefixedOrSuffixedHexWithAnOptionalMinus) {
  const NumberCase cases[] = {
      {"123", 123},
      {"-123", -123},
      {"0x1F", 31},
      {"0X1f", 31},
      {"1Fh", 31},
      {"1fH", 31},
      {"0x1Fh", 31},
      {"-0x10", -16},
      {"h", 0},      // suffix only: nothing to convert, and no error
      {"12ab", 12},  // decimal stops at the first non-digit
      {"abch", 2748},
      {"--5", 5},
      {"-1", -1},
      {"", -1},
      {"-", -1},
      {"0x", -1},
      {"-0X", -1},                  // nothing left to convert
      {"1Gh", 32},                  // no character is rejected: 'G' counts 16
      {"0x123456789", 0x23456789},  // only the low 32 bits stay
      {"FFFFFFFFh", -1},
      {"12\b3", 13},  // the line is edited before it is converted
  };
  for (const NumberCase& c : cases) {
    const Reply reply = type_into(c.typed + "\r", "Uart_GetIntNum");
    EXPECT_EQ(static_cast<int>(reply.r0), c.result) << "Uart_GetIntNum for the line " << escaped(c.typed);
    EXPECT_TRUE(reply.echo.ends_with("\r\n"))
        << "the line " << escaped(c.typed) << " was echoed as " << escaped(reply.echo);
  }
}

// Uart_GetIntNum's result for `line` with the host's C library in the firmware's place: one '-'
// stripped, a 0x prefix or an h suffix for hexadecimal, each hexadecimal character by its letter
// case, and decimal by strtol held to the int range, which is what atoi gives.
int model_get_int_num(const std::string& line) {
  std::size_t first = 0;
  const bool minus = !line.empty() && line[0] == '-';
  if (minus) first = 1;
  bool hexadecimal =
      line.size() >= first + 2 && line[first] == '0' && (line[first + 1] == 'x' || line[first + 1] == 'X');
  if (hexadecimal) first += 2;
  std::string rest = line.substr(first);
  if (rest.empty()) return -1;
  if (rest.back() == 'h' || rest.back() == 'H') {
    hexadecimal = true;
    rest.pop_back();
  }
  std::uint32_t result = 0;
  if (!hexadecimal) {
    const long decimal = std::strtol(rest.c_str(), nullptr, 10);
    result = static_cast<std::uint32_t>(static_cast<int>(decimal < INT_MIN   ? INT_MIN
                                                         : decimal > INT_MAX ? INT_MAX
                                                                             : decimal));
  } else {
    for (const char ch : rest) {
      const auto code = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
      const std::uint32_t zero = code >= 'A' && code <= 'Z' ? 55 : code >= 'a' && code <= 'z' ? 87 : 48;
      result = result * 16 + code - zero;
    }
  }
  return static_cast<int>(minus ? 0u - result : result);
}

// Lines drawn from a fixed seed, so every run types the same ones: short mixes of digits, signs,
// spaces, prefix and suffix letters and other characters, and long runs of digits beyond the int
// range in both signs.
TEST_F(ConsoleInput, GetIntNumAgreesWithTheCLibraryOnRandomLines) {
  std::mt19937 random(2440);
  const std::string mixed = "0123456789-+ \txXhHaAfFgGz.";
  const auto pick = [&](const std::string& from) { return from[random() % from.size()]; };
  for (int n = 0; n < 160; ++n) {
    std::string line;
    if (n % 4 == 3) {
      if (random() % 2) line += '-';
      if (random() % 3 == 0) line += random() % 2 ? '+' : '-';
      for (std::size_t digits = 8 + random() % 16; digits > 0; --digits) line += pick("0123456789");
    } else {
      for (std::size_t length = random() % 13; length > 0; --length) line += pick(mixed);
    }
    const Reply reply = type_into(line + "\r", "Uart_GetIntNum");
    EXPECT_EQ(static_cast<int>(reply.r0), model_get_int_num(line)) << "Uart_GetIntNum for the line " << escaped(line);
  }
}

TEST_F(ConsoleInput, GetIntNumKeeps29CharactersOfALongerLineAndNothingOutsideItsBuffer) {
  const std::string kept = "0x" + std::string(25, '0') + "1F";
  ASSERT_EQ(kept.size(), 29u);
  const std::vector<std::uint8_t> stack_before = stack_above_sp();
  const Reply reply = type_into(kept + "EEEE\r", "Uart_GetIntNum");
  EXPECT_EQ(static_cast<int>(reply.r0), 31) << "the characters typed after the 29th reached the number";
  EXPECT_EQ(reply.echo, kept + "\r\n") << "echo of a 33-character line";
  EXPECT_EQ(stack_above_sp(), stack_before) << "the caller's stack changed while Uart_GetIntNum read a long line";
}

struct DigitsCase {
  std::string typed;  // before Enter
  int result;
  std::string echo;
};

TEST_F(ConsoleInput, GetIntNumGJReadsPlainDigitsAndEchoesEveryKeyUnchanged) {
  const DigitsCase cases[] = {
      {"", 0, ""},
      {"0042", 42, "0042"},
      {"4a2", -1, "4a2"},
      {"-5", -1, "-5"},
      {"12\b3", 13, "12\b3"},                         // a backspace echoes as the bare 0x08, without erasing
      {"\b7", 7, "\b7"},                              // a backspace on an empty line changes nothing in the buffer
      {"000000000000042999", 42, "000000000000042"},  // 15 characters kept, the rest neither stored nor echoed
  };
  for (const DigitsCase& c : cases) {
    const Reply reply = type_into(c.typed + "\r", "Uart_GetIntNum_GJ");
    EXPECT_EQ(static_cast<int>(reply.r0), c.result) << "Uart_GetIntNum_GJ for the line " << escaped(c.typed);
    EXPECT_EQ(reply.echo, c.echo) << "echo of the line " << escaped(c.typed);
  }
}

struct LineCase {
  std::string typed;  // with its Enter
  std::uint32_t capacity;
  const char* stored;  // the line as stored; nullptr: nothing may be written
  std::string echo;
};

TEST_F(ConsoleInput, GetStringEditsEchoesAndStoresTheLineWithinItsCapacity) {
  constexpr std::size_t kBlock = 40;
  constexpr std::uint8_t kUntouched = 0xA5;
  const LineCase cases[] = {
      {"ab\bc\r", 32, "ac", "ab\b \bc\r\n"},
      {"\bx\r", 32, "x", "x\r\n"},  // backspace on an empty line: no echo
      {"\r", 32, "", "\r\n"},
      {"a\nb\r", 32, "a\nb", "a\r\nb\r\n"},  // a typed line feed is text, shown as CR LF
      {"\xE9t\xE9\r", 32, "\xE9t\xE9", "\xE9t\xE9\r\n"},
      {"abcdefghij\r", 8, "abcdefg", "abcdefg\r\n"},  // capacity - 1 characters; the rest dropped
      {"abcdefghij\b\bXY\r", 8, "abcdeXY", "abcdefg\b \b\b \bXY\r\n"},
      {"abc\r", 1, "", "\r\n"},
      {"abc\r", 0, nullptr, "\r\n"},
  };
  for (const LineCase& c : cases) {
    const std::uint32_t buffer = console::place_string(board(), std::string(kBlock - 1, static_cast<char>(kUntouched)));
    const Reply reply = type_into(c.typed, "Uart_GetString", {buffer, c.capacity});

    std::vector<std::uint8_t> expected(kBlock, kUntouched);
    expected.back() = 0;  // place_string's own terminator
    if (c.stored != nullptr) {
      const std::string line = c.stored;
      std::copy(line.begin(), line.end(), expected.begin());
      expected[line.size()] = 0;
    }
    const std::vector<std::uint8_t> memory = board().read_bytes(buffer, kBlock);
    EXPECT_EQ(memory, expected) << "buffer of capacity " << c.capacity << " after typing " << escaped(c.typed)
                                << ": holds " << escaped(std::string(memory.begin(), memory.end()));
    EXPECT_EQ(reply.echo, c.echo) << "echo of " << escaped(c.typed) << " with capacity " << c.capacity;
  }
}

}  // namespace
}  // namespace vboard
