// Scripted console sessions: a script that drives the firmware's buzzer test by expectations
// and keys, each way a session fails with its reason, script errors with their line, and the
// command line's exit codes for each outcome.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "console_board.hpp"
#include "harness/harness.hpp"
#include "session/session.hpp"

namespace vboard {
namespace {

// Both limits are board time in picoseconds, so a slow host cannot make a run end early.
constexpr Picos kBootLimit = 2 * kPicosPerSecond;
// This is the limit an expectation gets when its script has no `timeout` line before it. The
// failure cases below depend on it twice: the quoted reason contains "200.000000 ms", and the run
// after the firmware call is this limit plus 10 ms. A change here has to be carried into that
// text.
constexpr Picos kStepLimit = 200 * kPicosPerMilli;

// The check inside does not stop the test. A script that does not parse is reported with the
// parser's message, and whatever steps were filled in by then are still returned.
std::vector<SessionStep> script_steps(const std::string& text) {
  std::vector<SessionStep> steps;
  std::string error;
  EXPECT_TRUE(parse_script(text, "test.script", kStepLimit, steps, error)) << error;
  return steps;
}

// A board booted to "the end" with a session fed by its console and advanced every millisecond
// of board time by an event, so that a firmware routine called by the harness meets the session
// as it would meet a person at the console.
class SessionBoard {
 public:
  // The order matters. The board boots and has its interrupts masked before the session exists, so
  // the boot's console output is never fed to the script, and the expectations see just what the
  // tests cause afterwards. The session is built before the console hook that uses it, and the
  // first tick comes last because it needs both.
  explicit SessionBoard(const std::string& script, Session::PictureWriter pictures = nullptr)
      : board_(firmware_board(firmware_config())) {
    board_.run_until_console("the end \r\n", kBootLimit);
    board_.call("SET_IF");  // the timer-0 interrupt stays out of the way
    session_ = std::make_unique<Session>(board_.board(), script_steps(script), std::move(pictures));
    // This hook and the tick events capture `this`, so a SessionBoard must stay at the address
    // where it was built for as long as its board runs.
    board_.board().on_console_byte = [this](std::uint8_t byte) { session_->console_byte(byte); };
    tick();
  }
  Harness& harness() { return board_; }
  Session& session() { return *session_; }
  Session::State state() const { return state_; }

 private:
  // Each tick advances the session and books the next one a millisecond later, but only while the
  // session is running. Once it has ended, no further tick is booked and `state_` keeps the final
  // outcome. A state reached between two ticks becomes visible to the tests at the next one.
  void tick() {
    state_ = session_->advance();
    if (state_ == Session::State::Running) board_.board().scheduler().after(kPicosPerMilli, [this] { tick(); });
  }

  // The session is built on this board, so the board is declared first: members are destroyed in
  // reverse order, and the session goes before the board it refers to.
  Harness board_;
  std::unique_ptr<Session> session_;
  Session::State state_ = Session::State::Running;
};

constexpr std::uint32_t kTcntb0 = 0x5100000C;
// 50,000,000 / 128 is 390,625 ticks per second. A tone's count is this divided by its frequency
// with the fraction dropped: 800 Hz gives 488, 810 Hz gives 482 and 830 Hz gives 470.
constexpr std::uint32_t kTimer0Tick = 50'000'000 / 128;  // PCLK / (prescaler 16) / (divider 8)

// Picks the values stored to the timer 0 count buffer out of the trace, in the order they were
// written. Reads of the register and accesses to others are skipped, so the result is the sequence
// of tones.
std::vector<std::uint32_t> count_buffer_writes(const Harness& board) {
  std::vector<std::uint32_t> counts;
  for (const IoAccess& a : board.trace())
    if (a.is_write && a.address == kTcntb0) counts.push_back(a.value);
  return counts;
}

// BUZZER_PWM_Test waits for keys: each '+' or '-' moves the tone by 10 Hz and prints it, ESC
// stops the buzzer and returns. The session answers each prompt as a person would.
TEST(SessionScript, DrivesTheBuzzerTestByExpectAndSend) {
  // The doubled backslashes leave `\r` and `\e` in the text that reaches the script parser, which
  // handles the escapes itself. The ten lines after the `#` comment are ten steps, the number
  // checked below. "send ++" is one step with two keys, and the expectation after it wants both
  // answers in a row.
  SessionBoard board(
      "# the buzzer test, by its prompts\n"
      "expect Press 'ESC' key to Exit this program !\\r\\n\\r\\n$\n"
      "send +\n"
      "expect Freq = 810\\r\\n\n"
      "send ++\n"
      "expect Freq = 820\\r\\n\\tFreq = 830\\r\\n\n"
      "wait 5ms\n"
      "send -\n"
      "expect Freq = 820\\r\\n\n"
      "send \\e\n"
      "expect Freq = 820\\r\\n$\n");
  // The trace starts after the boot, so the start-up beep's own write to the count buffer is not
  // in the list, and before the call, so the first 800 Hz tone is.
  board.harness().start_trace();
  board.harness().call("BUZZER_PWM_Test", {}, kPicosPerSecond);
  board.harness().run_for(2 * kPicosPerMilli);  // its last line leaves the transmitter and is looked at
  EXPECT_EQ(board.state(), Session::State::Done) << board.session().reason() << board.session().unfinished();
  EXPECT_EQ(board.session().steps_done(), 10u);
  std::vector<std::uint32_t> counts;
  // Five counts for four tone keys: the tone set on entry comes first, then one for each '+' or
  // '-'. The comparison is of whole lists, so ESC must not add a write to the count buffer.
  for (const std::uint32_t hz : {800, 810, 820, 830, 820}) counts.push_back(kTimer0Tick / hz);
  EXPECT_EQ(count_buffer_writes(board.harness()), counts)
      << "the tones the session's keys set (800, 810, 820, 830, 820 Hz)";
}

// ---- Each way a session fails ----------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* script;
  Session::State state;
  // Each part must occur somewhere in the reason; their order and the text between them are not
  // checked.
  std::vector<std::string> reason_has;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SessionFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SessionFails, WithAReasonThatNamesTheStep) {
  const FailureCase& c = GetParam();
  // This picture writer refuses every path and puts the path in its error, so a `png` step fails
  // without touching the file system. Scripts without such a step are not affected by it.
  SessionBoard board(c.script, [](const std::string& path, std::string& error) {
    error = "cannot write " + path;
    return false;
  });
  board.harness().type("\x1b");  // BUZZER_PWM_Test returns at once, after its header
  board.harness().call("BUZZER_PWM_Test", {}, kPicosPerSecond);
  // The run must outlast a full step limit. The second expectation can start its time as late as
  // the end of the firmware call, and 200 ms later it has to have expired; the extra 10 ms leave
  // room for the tick that notices it.
  board.harness().run_for(kStepLimit + 10 * kPicosPerMilli);
  EXPECT_EQ(board.state(), c.state) << board.session().reason();
  for (const std::string& part : c.reason_has)
    EXPECT_NE(board.session().reason().find(part), std::string::npos)
        << "the reason does not say " << part << ": " << board.session().reason();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SessionFails,
    ::testing::Values(FailureCase{"ExpectationNotMetInItsTime",
                                  "expect BUZZER TEST\nexpect Freq = 900\n",
                                  Session::State::ExpectTimedOut,
                                  {"'Freq = 900'", "test.script:2", "not met within 200.000000 ms",
                                   "Exit this program !\\r\\n\\r\\n\\tFreq = 800\\r\\n\""}},
                      FailureCase{"FailOnSeenAfterItWasDeclared",
                                  "expect Press 'ESC'\nfail-on BUZZER TEST\nfail-on Freq = \\d+\nexpect never\n",
                                  Session::State::FailOnSeen,
                                  {"'Freq = \\d+'", "test.script:3", "\\tFreq = 8\""}},
                      FailureCase{"PictureNotWritten",
                                  "expect Freq\npng /nowhere/picture.png\n",
                                  Session::State::OutputFailed,
                                  {"test.script:2", "cannot write /nowhere/picture.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Script errors -------------------------------------------------------------------------

TEST(SessionScript, RefusesBadLinesNamingTheLine) {
  const struct {
    const char* script;
    const char* says;
  } cases[] = {
      {"expect a\nexpext b\n", "test.script:2: 'expext' is not a step"},
      {"expect (\n", "test.script:1: '(' is not a regular expression"},
      {"\n# comment\nwait 10\n", "test.script:3: wait: '10' is not a board time"},
      {"key down\n", "test.script:1: key: 'down' is neither press nor release"},
      {"send \\q\n", "test.script:1: '\\q': unknown escape \\q"},
      {"timeout soon\n", "test.script:1: timeout: 'soon' is not a board time"},
      {"fail-on\n", "test.script:1: fail-on needs a pattern"},
      {"png\n", "test.script:1: png needs a path"},
  };
  for (const auto& c : cases) {
    std::vector<SessionStep> steps;
    std::string error;
    EXPECT_FALSE(parse_script(c.script, "test.script", kStepLimit, steps, error)) << c.script;
    // Only the start of the message is compared, so the parser may add more detail after it.
    EXPECT_TRUE(error.starts_with(c.says)) << c.script << " gave: " << error;
  }
}

TEST(SessionScript, TimeoutSetsTheLimitOfTheExpectationsAfterIt) {
  // `timeout` changes the limit for what follows but is not a step itself, so these six lines give
  // four steps: a at index 0, b at 1, the send at 2 and d at 3. The first expectation comes before
  // any `timeout` and keeps the default limit.
  const std::vector<SessionStep> steps =
      script_steps("expect a\ntimeout 2s\nexpect b\nsend c\ntimeout 50us\nexpect d\n");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].time, kStepLimit);
  EXPECT_EQ(steps[1].time, 2 * kPicosPerSecond);
  EXPECT_EQ(steps[3].time, 50 * kPicosPerMicro);
  EXPECT_EQ(steps[2].text, "c");
}

// ---- The command line's exit codes ---------------------------------------------------------

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // "@script": the test's script file; "@faulting": an image that faults
  const char* script;             // written to the script file when not null
  int exit_code;
  const char* says;  // on stderr ("" for nothing)
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class SessionExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SessionExitCodes, SayHowTheSessionEnded) {
  const ExitCase& c = GetParam();
  // The name is part of what is tested: two cases look for "session.txt:1" and "session.txt:2" in
  // the output.
  const std::string script = scratch_path("session.txt");
  if (c.script != nullptr) write_file(script, std::vector<std::uint8_t>(c.script, c.script + std::strlen(c.script)));
  // mov r0, #0x08000000; str r0, [r0]: a store to bank 1, where nothing is connected.
  const std::string faulting = scratch_path("faulting.bin");
  // The two instructions are stored low byte first: E3A00302 and E5800000. In the first, the
  // constant 2 rotated right by 6 bits gives 0x08000000, which then serves as both the address and
  // the value of the store.
  write_file(faulting, {0x02, 0x03, 0xA0, 0xE3, 0x00, 0x00, 0x80, 0xE5});
  // With no line on UART0 the firmware's console stays out of the captured output, so a case that
  // expects nothing can demand an empty string.
  std::vector<std::string> words{VBOARD_EXE, "--serial0", "none"};
  for (const std::string& arg : c.args)
    words.push_back(arg == "@script" ? script : arg == "@faulting" ? faulting : arg);
  const CommandResult result = run_command(words);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
  // An empty `says` demands that the run print nothing at all; otherwise the text may stand
  // anywhere in the output.
  if (*c.says == '\0')
    EXPECT_EQ(result.output, "");
  else
    EXPECT_NE(result.output.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in: " << result.output;
}

// The cases fix the exit codes: 0 when the session is met, 1 when an expectation is not met in its
// own time or before the time limit, 2 for a board error, 3 for a fail-on pattern and 64 for a
// wrong command line or script. Options are numbered from 1 within their own kind, so the second
// `--expect` is reported as "(--expect 2)". Patterns that come from a script are reported by file
// and line.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SessionExitCodes,
    ::testing::Values(
        ExitCase{"EveryExpectationMet",
                 {FIRMWARE_BIN, "--expect", "CPU ID is 0x[0-9a-f]{8}", "--send", "typed\\r", "--expect", "the end"},
                 nullptr,
                 0,
                 ""},
        ExitCase{"ScriptMet",
                 {FIRMWARE_BIN, "--script", "@script"},
                 "timeout 1s\nexpect \\|CPU ID\nwait 50ms\nexpect the end\n",
                 0,
                 ""},
        ExitCase{"ExpectationNotMet",
                 {FIRMWARE_BIN, "--expect", "the end", "--expect", "a second end", "--expect-timeout", "300ms"},
                 nullptr,
                 1,
                 "vboard: expectation 'a second end' (--expect 2) not met within 300.000000 ms"},
        ExitCase{"TimeLimitBeforeTheExpectation",
                 {FIRMWARE_BIN, "--expect", "never shown", "--time-limit", "0.05"},
                 nullptr,
                 1,
                 "time limit of 0.05 s reached before expectation 'never shown' (--expect 1) was met"},
        ExitCase{"FailOnSeen",
                 {FIRMWARE_BIN, "--fail-on", "CPU ID is 0x3244", "--until", "the end"},
                 nullptr,
                 3,
                 "fail-on pattern 'CPU ID is 0x3244' (--fail-on 1) seen"},
        ExitCase{"FailOnInAScript",
                 {FIRMWARE_BIN, "--script", "@script"},
                 "fail-on the end\nexpect never\n",
                 3,
                 "session.txt:1) seen"},
        ExitCase{"BoardError", {"@faulting", "--expect", "never shown"}, nullptr, 2, "board error: unassigned write"},
        ExitCase{"BadPattern",
                 {FIRMWARE_BIN, "--fail-on", "[a-"},
                 nullptr,
                 64,
                 "--fail-on 1: '[a-' is not a regular expression"},
        ExitCase{"BadScriptLine",
                 {FIRMWARE_BIN, "--script", "@script"},
                 "expect ok\nsned x\n",
                 64,
                 "session.txt:2: 'sned' is not a step"},
        ExitCase{"MissingScript",
                 {FIRMWARE_BIN, "--script", "/nowhere/script"},
                 nullptr,
                 64,
                 "cannot read the script '/nowhere/script'"},
        ExitCase{"BadExpectTimeout", {FIRMWARE_BIN, "--expect-timeout", "10"}, nullptr, 64, "--expect-timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
