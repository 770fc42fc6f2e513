// The command line's waveform (--vcd) read back as a viewer reads it: the declared wires, the
// LEDs blinking at timer 0's period, the key at the times given, the boot's beep as a square
// wave and UART0's TXD line decoded back into the banner.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "sim/time.hpp"

namespace vboard {
namespace {

struct Change {
  std::uint64_t ns;
  bool level;
};

struct Dump {
  std::string timescale;
  std::map<std::string, std::vector<Change>> wires;  // by name, in time order
  std::uint64_t end_ns = 0;
};

// The dump as a viewer parses it: declarations, then "#time" and "0x"/"1x" lines.
Dump parse_vcd(const std::string& text) {
  Dump dump;
  std::map<std::string, std::string> names;  // identifier code -> name
  std::istringstream lines(text);
  std::string line;
  std::uint64_t now = 0;
  bool definitions = true;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (definitions) {
      if (first == "$timescale") std::getline(words, dump.timescale);
      if (first == "$var") {
        std::string kind, width, code, name;
        words >> kind >> width >> code >> name;
        EXPECT_EQ(kind + width, "wire1") << line;
        names[code] = name;
        dump.wires[name];
      }
      if (first == "$enddefinitions") definitions = false;
      continue;
    }
    if (first.empty()) continue;
    if (first[0] == '#') {
      const std::uint64_t t = std::stoull(first.substr(1));
      EXPECT_GE(t, now) << "time goes back at " << line;
      now = dump.end_ns = t;
    } else if ((first[0] == '0' || first[0] == '1') && names.count(first.substr(1))) {
      dump.wires[names[first.substr(1)]].push_back(Change{now, first[0] == '1'});
    } else {
      ADD_FAILURE() << "not a value change: " << line;
    }
  }
  EXPECT_FALSE(definitions) << "no $enddefinitions";
  return dump;
}

// UART0's TXD line back into bytes: each falling edge from idle starts a frame of 8N1, sampled
// in the middle of each bit.
std::string decode_line(const std::vector<Change>& changes, double bit_ns) {
  auto level_at = [&](double t) {
    bool level = true;
    for (const Change& c : changes) {
      if (static_cast<double>(c.ns) > t) break;
      level = c.level;
    }
    return level;
  };
  std::string bytes;
  double busy_until = -1;
  for (const Change& c : changes) {
    if (c.level || static_cast<double>(c.ns) < busy_until) continue;
    const double start = static_cast<double>(c.ns);
    unsigned byte = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (level_at(start + (1.5 + bit) * bit_ns)) byte |= 1u << bit;
    EXPECT_TRUE(level_at(start + 9.5 * bit_ns)) << "no stop bit after the frame at " << c.ns << " ns";
    bytes += static_cast<char>(byte);
    busy_until = start + 9.5 * bit_ns;
  }
  return bytes;
}

class Waveform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = ::testing::TempDir() + "waveform_test_board.vcd";
    result_ = new CommandResult(run_command({VBOARD_EXE, FIRMWARE_BIN, "--serial0", "none", "--time-limit", "0.35",
                                             "--key", "press@150ms,release@200ms", "--vcd", path}));
    const std::vector<std::uint8_t> bytes = read_file(path);
    dump_ = new Dump(parse_vcd(std::string(bytes.begin(), bytes.end())));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete dump_;
  }
  static const std::vector<Change>& wire(const std::string& name) { return dump_->wires[name]; }

  static CommandResult* result_;
  static Dump* dump_;
};

CommandResult* Waveform::result_ = nullptr;
Dump* Waveform::dump_ = nullptr;

TEST_F(Waveform, DeclaresThePinsAPersonLooksAtInNanoseconds) {
  ASSERT_EQ(result_->exit_code, 0) << result_->output;
  EXPECT_EQ(dump_->timescale, " 1 ns $end");
  for (const char* name :
       {"LED1", "LED2", "LED3", "LED4", "BUZZER_TOUT0", "BACKLIGHT_TOUT1", "LCD_POWER", "KEY_GPF0", "UART0_TX"}) {
    ASSERT_EQ(dump_->wires.count(name), 1u) << name << " is not declared";
    ASSERT_FALSE(wire(name).empty()) << name << " has no value";
    EXPECT_EQ(wire(name).front().ns, 0u) << name << " has no value from power-on";
  }
  EXPECT_EQ(dump_->end_ns, 350'000'000u) << "the dump does not reach the end of the run";
}

// Timer 0 interrupts every 17797 + 1 ticks of PCLK / 16 / 4; each interrupt flips the LEDs.
TEST_F(Waveform, TheLedsBlinkAtTimer0sPeriod) {
  constexpr std::uint64_t kPeriodNs = cycles_to_picos(17797ull * 16 * 4, 50'000'000) / kPicosPerNano;
  for (const char* name : {"LED1", "LED2", "LED3", "LED4"}) {
    std::vector<std::uint64_t> edges;
    for (const Change& c : wire(name))
      if (c.ns > 142'000'000) edges.push_back(c.ns);  // after the boot's own writes
    ASSERT_GE(edges.size(), 8u) << name << " does not blink";
    for (std::size_t i = 1; i < edges.size(); ++i)
      EXPECT_NEAR(static_cast<double>(edges[i] - edges[i - 1]), static_cast<double>(kPeriodNs), 20'000.0)
          << name << " edges at " << edges[i - 1] << " and " << edges[i] << " ns";
  }
}

TEST_F(Waveform, TheKeyIsLowWhileHeldAtTheTimesGiven) {
  std::vector<std::pair<std::uint64_t, bool>> seen;
  for (const Change& c : wire("KEY_GPF0")) seen.emplace_back(c.ns, c.level);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{{0, true}, {150'000'000, false}, {200'000'000, true}}));
}

// The start-up beep: a square wave whose rising edges are one period apart (up to the last,
// where the beep stops and the pin takes its static level).
TEST_F(Waveform, TheBeepIsASquareWaveOnTout0) {
  std::vector<std::uint64_t> rises;
  for (const Change& c : wire("BUZZER_TOUT0"))
    if (c.level) rises.push_back(c.ns);
  ASSERT_GE(rises.size(), 20u) << "no beep on TOUT0";
  const std::uint64_t period = rises[2] - rises[1];
  for (std::size_t i = 2; i + 2 < rises.size(); ++i)
    EXPECT_NEAR(static_cast<double>(rises[i + 1] - rises[i]), static_cast<double>(period), 1.0) << "rise " << i;
}

TEST_F(Waveform, TheLcdPowerComesOnOnce) {
  ASSERT_EQ(wire("LCD_POWER").size(), 2u);
  EXPECT_FALSE(wire("LCD_POWER")[0].level);
  EXPECT_TRUE(wire("LCD_POWER")[1].level);
}

// 115200 baud from PCLK 50 MHz: UBRDIV 26, so 27 x 16 PCLK cycles a bit.
TEST_F(Waveform, Uart0sTxdLineCarriesTheBanner) {
  const double bit_ns = 27.0 * 16 * 1e9 / 50e6;
  const std::string shown = decode_line(wire("UART0_TX"), bit_ns);
  const std::string top = " +" + std::string(60, '-') + "+\r\n";
  EXPECT_TRUE(shown.starts_with("\r\n\r\n" + top)) << shown;
  EXPECT_NE(shown.find("the end \r\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vboard
