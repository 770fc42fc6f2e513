// Scripted console sessions: what a person (or an expect script) does at the console, as steps
// in order, each in board time.
//
//   expect PATTERN     wait until the console (UART0) output since the last match matches the
//                      regular expression PATTERN (RE2 syntax), within the step's limit
//   send TEXT          type TEXT into UART0 (C escapes: \r \n \t \e \\ \xHH \0)
//   wait TIME          let TIME of board time pass ("100ms")
//   key press|release  hold or release the key on GPF0
//   key KEY press|release
//                      the same for another key: K1-K6 (or GPF0)
//   touch X,Y          the pen down on the panel at pixel (X, Y), or moved there
//   touch up           the pen lifted
//   png PATH           write the panel's picture now
//   fail-on PATTERN    from now on, the run fails as soon as the console output matches PATTERN
//   timeout TIME       the limit of each following expect (script files only; default: the
//                      run's --expect-timeout)
//
// A script file holds one step per line; blank lines and lines starting with '#' are skipped;
// the argument is the rest of the line after one space, taken as it is. A pattern is searched in
// the console text that arrived since the previous match, and the search is made between slices
// of board time, so a step follows the text that satisfied its predecessor within one slice.
//
// Patterns come from whoever writes the command line or the script, so they must not be able to
// stall the board: RE2 matches in time linear in the text, without recursion, and refuses what
// it cannot compile within its memory bound. A match is at most kSearchWindow bytes long, and
// each search looks only at the text it has not looked at yet, plus the kSearchWindow - 1 bytes
// before it in which such a match could have begun: a pattern costs the same at every slice,
// however long the console has been talking since the last match.
#pragma once
#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "sim/time.hpp"

namespace vboard {

struct SessionStep {
  enum class Kind { Expect, Send, Wait, Key, Touch, Png, FailOn };
  Kind kind = Kind::Expect;
  std::string text;                    // the pattern as written, the bytes to send, or the PNG path
  std::shared_ptr<const RE2> pattern;  // Expect, FailOn (shared: steps are copied, RE2 is not)
  Picos time = 0;                      // Expect: its limit; Wait: how long
  BoardKey key = BoardKey::Gpf0;
  bool key_held = false;
  std::optional<PanelPoint> pen;  // Touch: nullopt lifts the pen
  std::string origin;             // where it was written: "script.txt:4", "--expect 2"
};

// C escapes \r \n \t \e \0 \\ \xHH; false with the reason.
bool unescape_text(const std::string& text, std::string& bytes, std::string& error);

// One step from its keyword and argument (as on a script line); false with the reason.
bool make_step(const std::string& keyword, const std::string& argument, Picos expect_limit, std::string origin,
               SessionStep& step, std::string& error);

// The largest script file read, and the longest pattern compiled.
constexpr std::size_t kMaxScriptFile = 1u << 20;
constexpr std::size_t kMaxPatternLength = 4096;

// A pattern compiled for searching the console; false with the reason.
bool compile_pattern(const std::string& text, std::shared_ptr<const RE2>& pattern, std::string& error);

// The steps of a script file's text; `name` and the line number go into each origin and error.
bool parse_script(const std::string& text, const std::string& name, Picos expect_limit, std::vector<SessionStep>& steps,
                  std::string& error);

class Session {
 public:
  enum class State { Running, Done, ExpectTimedOut, FailOnSeen, OutputFailed };

  // `write_png` writes the panel's picture to a path (false with a reason).
  using PictureWriter = std::function<bool(const std::string& path, std::string& error)>;
  Session(Board& board, std::vector<SessionStep> steps, PictureWriter write_png);

  // Every byte UART0 sends (the board's on_console_byte).
  void console_byte(std::uint8_t byte);

  // Does every step that is due at the board's present time and returns where the session
  // stands. Call it before the first slice and after each. Fail-on patterns are still watched
  // once every step is done.
  State advance();
  // Whether the session has steps besides fail-on patterns: the run ends when they are done.
  bool ends_the_run() const;
  // The board time the next slice must not run past: the end of a wait, the limit of an
  // expectation (kNever when nothing is timed).
  Picos deadline() const;
  bool has_steps() const { return !steps_.empty(); }
  std::size_t steps_done() const { return next_; }
  std::uint64_t console_end() const { return recent_start_ + recent_.size(); }
  // The step in progress and the console's last bytes, for a run that ended before it was done.
  std::string unfinished() const;
  // The one-line reason for a state other than Running and Done.
  const std::string& reason() const { return reason_; }

  static constexpr std::size_t kSearchWindow = 4096;

 private:
  // A search of console text from position `from` on; `searched` is where the last search of
  // this pattern ended (only the text after it, and the longest match before it, is looked at).
  struct Search {
    std::uint64_t from = 0, searched = 0;
    bool looked = false;
  };
  bool search(const RE2& pattern, Search& where, std::uint64_t& match_end) const;
  std::string last_console_bytes() const;
  void begin_step();

  Board& board_;
  std::vector<SessionStep> steps_;
  PictureWriter write_png_;
  std::size_t next_ = 0;  // the step in progress
  Picos step_start_ = 0;  // when it began
  bool step_begun_ = false;
  // The console's recent bytes; positions count bytes since power-on.
  std::string recent_;
  std::uint64_t recent_start_ = 0;
  Search expecting_;  // from the end of the last match
  struct Watch {
    const SessionStep* step;
    Search where;
  };
  std::vector<Watch> fail_on_;
  State state_ = State::Running;
  std::string reason_;
};

// Console bytes as readable text: printable ASCII as it is, the rest as C escapes.
std::string escaped_text(const std::string& bytes);

}  // namespace vboard
