/*
 * Turns a script into steps and plays them against a board as board time passes. parse_script
 * splits the text into lines and make_step checks each one, so a bad script is refused before
 * anything runs. During the run console_byte collects output in a bounded window, and advance,
 * called again and again, searches it for fail-on patterns and then carries out steps until one
 * has to wait. deadline tells the caller when such a wait is over even if the console stays
 * silent.
 */
#include "session/session.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace vboard {

namespace {

// Counted before escaping: 80 unprintable bytes show as 320 characters.
constexpr std::size_t kShownConsoleBytes = 80;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pattern from the command line may hold any byte: shown escaped when it does, so that a
// reason stays one line.
std::string printable(const std::string& text) {
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; });
  return plain ? text : escaped_text(text);
}

}  // namespace

// `bytes` is cleared before `text` is read, so the two must be different strings. After a failure
// it holds what was decoded up to the bad escape.
bool unescape_text(const std::string& text, std::string& bytes, std::string& error) {
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) {
      error = "'" + text + "' ends in a lone backslash";
      return false;
    }
    switch (text[i]) {
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case 'e': bytes += '\x1b'; break;
      case '0': bytes += '\0'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        int value = 0, digits = 0;
        // Takes two digits at the most: \x414 is the byte 0x41 followed by the character 4, while
        // \x4 before a non-digit is the byte 4.
        while (digits < 2 && i + 1 < text.size() && hex_digit(text[i + 1]) >= 0) {
          value = value * 16 + hex_digit(text[++i]);
          ++digits;
        }
        if (digits == 0) {
          error = "'" + text + "': \\x needs hexadecimal digits";
          return false;
        }
        bytes += static_cast<char>(value);
        break;
      }
      default: error = "'" + text + "': unknown escape \\" + text[i]; return false;
    }
  }
  return true;
}

// Quotes are escaped too, because last_console_bytes puts the result between quotes.
std::string escaped_text(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    switch (c) {
      case '\r': text += "\\r"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\\': text += "\\\\"; break;
      case '"': text += "\\\""; break;
      default:
        if (std::isprint(static_cast<unsigned char>(c))) {
          text += c;
        } else {
          char hex[8];
          // Two digits every time, so a digit that follows in the text is not taken for part of
          // the escape. Without the cast a negative char would widen to eight digits and be cut
          // off by the buffer.
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
          text += hex;
        }
    }
  }
  return text;
}

bool compile_pattern(const std::string& text, std::shared_ptr<const RE2>& pattern, std::string& error) {
  if (text.size() > kMaxPatternLength) {
    error = "a pattern of " + std::to_string(text.size()) + " characters is longer than " +
            std::to_string(kMaxPatternLength);
    return false;
  }
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself, besides the reason returned here.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(text, options);
  if (!compiled->ok()) {
    error = "'" + printable(text) + "' is not a regular expression: " + printable(compiled->error());
    return false;
  }
  pattern = std::move(compiled);
  return true;
}

// `error` comes back without the origin, which parse_script puts in front. `step` is reset first,
// so fields that a keyword does not set keep their defaults.
bool make_step(const std::string& keyword, const std::string& argument, Picos expect_limit, std::string origin,
               SessionStep& step, std::string& error) {
  step = SessionStep{};
  step.origin = std::move(origin);
  step.text = argument;
  auto pattern = [&](SessionStep::Kind kind) {
    step.kind = kind;
    if (argument.empty()) {
      error = keyword + " needs a pattern";
      return false;
    }
    step.time = expect_limit;
    return compile_pattern(argument, step.pattern, error);
  };
  if (keyword == "expect") return pattern(SessionStep::Kind::Expect);
  if (keyword == "fail-on") return pattern(SessionStep::Kind::FailOn);
  if (keyword == "send") {
    step.kind = SessionStep::Kind::Send;
    // Replaces the argument in step.text by its decoded bytes, so advance can type them as they
    // are.
    return unescape_text(argument, step.text, error);
  }
  if (keyword == "wait") {
    step.kind = SessionStep::Kind::Wait;
    if (parse_duration(argument, step.time)) return true;
    error = "wait: '" + argument + "' is not a board time such as 100ms";
    return false;
  }
  if (keyword == "key") {
    step.kind = SessionStep::Kind::Key;
    std::string action = argument;
    // "K3 press" names the key before the space and the action after it; a bare "press" leaves
    // step.key at its default.
    if (const std::size_t space = argument.find(' '); space != std::string::npos) {
      const std::optional<BoardKey> key = key_named(argument.substr(0, space));
      if (!key) {
        error = "key: no key named '" + argument.substr(0, space) + "' (GPF0, K1-K6)";
        return false;
      }
      step.key = *key;
      action = argument.substr(space + 1);
    }
    step.key_held = action == "press";
    if (action == "press" || action == "release") return true;
    error = "key: '" + action + "' is neither press nor release";
    return false;
  }
  if (keyword == "touch") {
    step.kind = SessionStep::Kind::Touch;
    if (argument == "up") return true;
    PanelPoint point;
    if (!parse_panel_point(argument, point, error)) {
      error = "touch: " + error + " (or up)";
      return false;
    }
    step.pen = point;
    return true;
  }
  if (keyword == "png") {
    step.kind = SessionStep::Kind::Png;
    if (!argument.empty()) return true;
    error = "png needs a path";
    return false;
  }
  error = "'" + keyword + "' is not a step (expect, send, wait, key, touch, png, fail-on, timeout)";
  return false;
}

// Steps are appended to `steps`, and those before a bad line stay there on failure. `expect_limit`
// is a copy that a timeout line changes for the lines after it only.
bool parse_script(const std::string& text, const std::string& name, Picos expect_limit, std::vector<SessionStep>& steps,
                  std::string& error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // getline leaves the CR of a CR LF line, which would otherwise become part of the argument.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first space separates: further spaces, leading or trailing, belong to the argument
    // and count in a send or a pattern.
    const std::size_t space = line.find(' ');
    const std::string keyword = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    const std::string origin = name + ":" + std::to_string(number);
    if (keyword == "timeout") {
      if (!parse_duration(argument, expect_limit) || expect_limit == 0) {
        error = origin + ": timeout: '" + argument + "' is not a board time such as 2s";
        return false;
      }
      continue;
    }
    SessionStep step;
    if (!make_step(keyword, argument, expect_limit, origin, step, error)) {
      error = origin + ": " + error;
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

Session::Session(Board& board, std::vector<SessionStep> steps, PictureWriter write_png)
    : board_(board), steps_(std::move(steps)), write_png_(std::move(write_png)) {}

// Trimming waits until the buffer exceeds two windows and then cuts it to one, so the erase's cost
// is spread over many bytes. recent_start_ advances by the number erased and stays the console
// offset of recent_[0].
void Session::console_byte(std::uint8_t byte) {
  recent_ += static_cast<char>(byte);
  if (recent_.size() > 2 * kSearchWindow) {
    recent_start_ += recent_.size() - kSearchWindow;
    recent_.erase(0, recent_.size() - kSearchWindow);
  }
}

// Offsets in `where` and `match_end` count from the start of the console's output, so they stay
// valid when console_byte trims the buffer.
bool Session::search(const RE2& pattern, Search& where, std::uint64_t& match_end) const {
  const std::uint64_t end = console_end();
  if (where.looked && where.searched == end) return false;  // nothing new since the last look
  where.looked = true;
  // A match that ended before `searched` was found then; one that ends after it begins at most
  // kSearchWindow - 1 bytes before it.
  const std::uint64_t look_back = where.searched > kSearchWindow - 1 ? where.searched - (kSearchWindow - 1) : 0;
  // The latest of three bounds: where this search may begin, how far back a new match can reach,
  // and the oldest byte still held. With `from` 500 and recent_start_ 200, matching starts at
  // index 300.
  const std::uint64_t from = std::max({where.from, look_back, recent_start_});
  where.searched = end;
  re2::StringPiece match;
  if (!pattern.Match(recent_, static_cast<std::size_t>(from - recent_start_), recent_.size(), RE2::UNANCHORED, &match,
                     1))
    return false;
  match_end = recent_start_ + static_cast<std::uint64_t>(match.data() + match.size() - recent_.data());
  return true;
}

std::string Session::last_console_bytes() const {
  const std::size_t shown = std::min(recent_.size(), kShownConsoleBytes);
  return "\"" + escaped_text(recent_.substr(recent_.size() - shown)) + "\"";
}

// A step's time counts from when advance first reaches it, not from the start of the session.
void Session::begin_step() {
  step_start_ = board_.now();
  step_begun_ = true;
}

// Done is not final: fail-on patterns are still looked for after the last step. The failure states
// are, and further calls just return them.
Session::State Session::advance() {
  if (state_ != State::Running && state_ != State::Done) return state_;
  for (Watch& watch : fail_on_) {
    std::uint64_t end = 0;
    if (search(*watch.step->pattern, watch.where, end)) {
      reason_ = "fail-on pattern '" + watch.step->text + "' (" + watch.step->origin + ") seen at " +
                format_time(board_.now()) + "; the console's last bytes: " + last_console_bytes();
      return state_ = State::FailOnSeen;
    }
  }
  while (next_ < steps_.size()) {
    const SessionStep& step = steps_[next_];
    if (!step_begun_) begin_step();
    switch (step.kind) {
      case SessionStep::Kind::Expect: {
        std::uint64_t end = 0;
        // The search comes before the clock, so text that is there when the limit runs out still
        // meets the expectation.
        if (!search(*step.pattern, expecting_, end)) {
          if (board_.now() - step_start_ < step.time) return state_ = State::Running;
          reason_ = "expectation '" + step.text + "' (" + step.origin + ") not met within " + format_time(step.time) +
                    " (at " + format_time(board_.now()) + "); the console's last bytes: " + last_console_bytes();
          return state_ = State::ExpectTimedOut;
        }
        // The next expectation begins right after this match, so one burst of output can meet
        // several in a single call. `looked` is false so that it gets a look even if no byte
        // follows the match.
        expecting_ = Search{end, end, false};
        break;
      }
      case SessionStep::Kind::Send: board_.type(step.text); break;
      case SessionStep::Kind::Wait:
        if (board_.now() - step_start_ < step.time) return state_ = State::Running;
        break;
      case SessionStep::Kind::Key: board_.set_key(step.key, step.key_held); break;
      case SessionStep::Kind::Touch: board_.set_pen(step.pen); break;
      case SessionStep::Kind::Png: {
        std::string error;
        if (!write_png_(step.text, error)) {
          reason_ = step.origin + ": " + error;
          return state_ = State::OutputFailed;
        }
        break;
      }
      case SessionStep::Kind::FailOn:
        // Only output after this point counts. The watch keeps a pointer into steps_, which must
        // therefore not be resized while the session runs.
        fail_on_.push_back(Watch{&step, Search{console_end(), console_end(), false}});
        break;
    }
    ++next_;
    // Makes the next step take its own start time.
    step_begun_ = false;
  }
  return state_ = State::Done;
}

// Quotes the text of an expectation only; other steps go by their origin, as a send's text may
// hold raw bytes.
std::string Session::unfinished() const {
  if (next_ >= steps_.size()) return "the end of the session";
  const SessionStep& step = steps_[next_];
  const std::string what = step.kind == SessionStep::Kind::Expect
                               ? "expectation '" + step.text + "' (" + step.origin + ") was met"
                               : "step " + step.origin + " was done";
  return what + "; the console's last bytes: " + last_console_bytes();
}

// A session of nothing but fail-on steps is Done at once, so its end says nothing about the run.
bool Session::ends_the_run() const {
  for (const SessionStep& step : steps_)
    if (step.kind != SessionStep::Kind::FailOn) return true;
  return false;
}

Picos Session::deadline() const {
  if (state_ != State::Running || next_ >= steps_.size()) return kNever;
  const SessionStep& step = steps_[next_];
  if (step.kind != SessionStep::Kind::Expect && step.kind != SessionStep::Kind::Wait) return kNever;
  // A 100 ms wait begun at 2 s gives 2.1 s, the first moment at which advance no longer holds the
  // step back.
  return (step_begun_ ? step_start_ : board_.now()) + step.time;
}

}  // namespace vboard
