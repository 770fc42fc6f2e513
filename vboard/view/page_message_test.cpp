// What a page may send reaches the board only as a key, typed bytes, a run control or a register
// request; everything else is refused with a reason.
#include "view/page_message.hpp"

#include <gtest/gtest.h>

namespace vboard::view {
namespace {

// The parser knows just the names it is passed, so two are enough here and no board is needed.
const std::vector<std::string> kKeys{"GPF0", "K1"};

// One command object is reused for all the messages, so values left over from an earlier one would
// show up in a later check.
TEST(PageMessage, TakesEachKindOfCommand) {
  PageCommand c;
  std::string error;
  ASSERT_TRUE(parse_page_message(R"({"type":"key","name":"GPF0","down":true})", kKeys, 3, c, error)) << error;
  EXPECT_EQ(c.kind, PageCommand::Kind::Key);
  EXPECT_TRUE(c.down);
  ASSERT_TRUE(parse_page_message(R"({"type":"serial","line":2,"data":"ls\r\u00e9"})", kKeys, 3, c, error)) << error;
  EXPECT_EQ(c.line, 2);
  EXPECT_EQ(c.bytes, "ls\r\xC3\xA9") << "typed text reaches the line as the UTF-8 a terminal sends";
  // The rightmost column and the top row: both are still on the panel.
  ASSERT_TRUE(parse_page_message(R"({"type":"pen","x":319,"y":0})", kKeys, 3, c, error)) << error;
  ASSERT_TRUE(c.pen.has_value());
  EXPECT_EQ(*c.pen, (PanelPoint{319, 0}));
  // The command still holds the point 319, 0 from before, so this also shows that parsing clears
  // it.
  ASSERT_TRUE(parse_page_message(R"({"type":"pen"})", kKeys, 3, c, error)) << error;
  EXPECT_EQ(c.kind, PageCommand::Kind::Pen);
  EXPECT_FALSE(c.pen.has_value()) << "a pen message without a point lifts the pen";
  ASSERT_TRUE(parse_page_message(R"({"type":"step","us":1500})", kKeys, 3, c, error)) << error;
  EXPECT_EQ(c.step, 1500 * kPicosPerMicro);
  ASSERT_TRUE(parse_page_message(R"({"type":"pause"})", kKeys, 3, c, error)) << error;
  EXPECT_EQ(c.kind, PageCommand::Kind::Pause);
  // The lower-case name comes through unchanged, as the parser leaves looking up blocks to its
  // caller.
  ASSERT_TRUE(parse_page_message(R"({"type":"registers","block":"uart0"})", kKeys, 3, c, error)) << error;
  EXPECT_EQ(c.name, "uart0");
}

TEST(PageMessage, RefusesWhatIsNotACommand) {
  // `reason` need only be a part of the error, so a case can leave out the range or the actual
  // size.
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"not json", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"down":true})", "'type' must be a string"},
      {R"({"type":"reset"})", "unknown type 'reset'"},
      {R"({"type":"key","name":"K9","down":true})", "no key named 'K9'"},
      {R"({"type":"key","name":"GPF0","down":1})", "'down' must be true or false"},
      {R"({"type":"key","name":"GPF0","down":true,"extra":0})", "unknown member 'extra'"},
      {R"({"type":"pen","x":320,"y":0})", "'x' must be an integer from 0 to 319"},
      {R"({"type":"pen","x":10})", "'y' must be an integer from 0 to 239"},
      {R"({"type":"pen","x":1,"y":2,"pressure":1})", "unknown member 'pressure'"},
      {R"({"type":"serial","line":3,"data":"x"})", "'line' must be an integer from 0 to 2"},
      {R"({"type":"serial","line":-1,"data":"x"})", "'line' must be an integer from 0 to 2"},
      {R"({"type":"serial","line":0,"data":""})", "'data' must hold 1 to 1024 bytes"},
      {R"({"type":"serial","line":0,"data":")" + std::string(1025, 'a') + "\"}", "'data' must hold 1 to 1024 bytes"},
      {R"({"type":"serial","line":0,"data":7})", "'data' must be a string"},
      {R"({"type":"step","us":0})", "'us' must be an integer from 1 to 10000000"},
      {R"({"type":"step","us":1e3})", "'us' must be an integer"},
      {R"({"type":"run","now":true})", "unknown member 'now'"},
      {"{\"type\":\"pause\",\"pad\":\"" + std::string(kMaxPageMessage, ' ') + "\"}", "at most 4096"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a reason left by the one before cannot satisfy the check.
    PageCommand command;
    std::string error;
    EXPECT_FALSE(parse_page_message(c.text, kKeys, 3, command, error)) << c.text.substr(0, 60) << " was taken";
    // Checking the reason as well as the refusal shows that the message failed on the intended
    // rule and not on another.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text.substr(0, 60) << ": " << error;
  }
}

}  // namespace
}  // namespace vboard::view
