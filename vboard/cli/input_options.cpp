/*
 * Turns the text of the board-input options into timed key and pen changes, an analog channel with
 * its voltage, or an image path with a read-only flag. The parsers keep no state between calls and
 * stop at the first problem, returning false with the reason in the error string. Results are
 * written as parsing proceeds, so on false the output arguments may be partly filled and must not
 * be used.
 */
#include "cli/input_options.hpp"

#include <cctype>
#include <cmath>
#include <sstream>

#include "sim/time.hpp"

namespace vboard {
// Order is checked within one call only, so two options may overlap in time. Without a colon the
// whole text is the action list and the key stays GPF0.
bool parse_key_option(const std::string& text, std::vector<KeyChange>& changes, std::string& error) {
  BoardKey key = BoardKey::Gpf0;
  std::string actions = text;
  if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
    const std::optional<BoardKey> named = key_named(text.substr(0, colon));
    if (!named) {
      error = "--key: no key named '" + text.substr(0, colon) + "' (GPF0, K1-K6)";
      return false;
    }
    key = *named;
    actions = text.substr(colon + 1);
  }
  std::stringstream stream(actions);
  std::string item;
  Picos last = 0;
  bool any = false;
  // getline yields no item after a trailing comma, so "press@1s," passes, while an empty item
  // between two commas is refused.
  while (std::getline(stream, item, ',')) {
    const std::size_t at = item.find('@');
    const std::string action = item.substr(0, at);
    Picos time = 0;
    if (at == std::string::npos || (action != "press" && action != "release") ||
        !parse_duration(item.substr(at + 1), time)) {
      error = "--key: '" + item + "' is not press@TIME or release@TIME (e.g. press@120ms)";
      return false;
    }
    // Equal times are accepted and keep their written order.
    if (any && time < last) {
      error = "--key: '" + item + "' is before the change written before it";
      return false;
    }
    changes.push_back(KeyChange{time, key, action == "press"});
    last = time;
    any = true;
  }
  if (!any) {
    error = "--key: '" + text + "' has no press@TIME or release@TIME";
    return false;
  }
  return true;
}

bool parse_touch_options(const std::vector<std::string>& texts, std::vector<PenChange>& changes, std::string& error) {
  bool pen_down = false;  // the touch before has no end: the next moves the pen
  Picos free_from = 0;    // else when the pen lifted
  Picos last_start = 0;
  for (const std::string& text : texts) {
    const std::size_t at = text.find('@');
    PanelPoint point;
    if (at == std::string::npos) {
      error = "--touch: '" + text + "' is not X,Y@TIME or X,Y@TIME-UNTIL (e.g. 160,120@2s-2.5s)";
      return false;
    }
    if (!parse_panel_point(text.substr(0, at), point, error)) {
      error = "--touch: " + error;
      return false;
    }
    const std::string when = text.substr(at + 1);
    const std::size_t dash = when.find('-');
    Picos start = 0, until = 0;
    if (!parse_duration(when.substr(0, dash), start) ||
        (dash != std::string::npos && !parse_duration(when.substr(dash + 1), until))) {
      error = "--touch: '" + when + "' is not TIME or TIME-UNTIL (e.g. 2s-2.5s)";
      return false;
    }
    if (dash != std::string::npos && until <= start) {
      error = "--touch: " + text + " ends before it starts";
      return false;
    }
    // A move must come strictly after the point before it, but a touch following a lift may start
    // at the very moment of that lift.
    if ((pen_down && start <= last_start) || (!pen_down && !changes.empty() && start < free_from)) {
      error = "--touch: " + text + " starts before the touch written before it" + (pen_down ? "" : " ends");
      return false;
    }
    if (!pen_down && !changes.empty() && start == free_from) changes.pop_back();  // a lift and a press at once: a move
    changes.push_back(PenChange{start, point});
    last_start = start;
    pen_down = dash == std::string::npos;
    if (!pen_down) {
      changes.push_back(PenChange{until, std::nullopt});
      free_from = until;
    }
  }
  return true;
}

bool parse_adc_option(const std::string& text, int& channel, double& volts, std::string& error) {
  const std::size_t equals = text.find('=');
  const std::string name = text.substr(0, equals);
  // -1 marks a name that did not match; the letters match in either case.
  channel = -1;
  if (name.size() == 4 && std::toupper(static_cast<unsigned char>(name[0])) == 'A' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'I' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'N' && name[3] >= '0' && name[3] <= '3')
    channel = name[3] - '0';
  if (equals == std::string::npos || channel < 0) {
    error = "--adc: '" + text + "' is not AIN0..AIN3=VOLTS (e.g. AIN0=1.65)";
    return false;
  }
  const std::string value = text.substr(equals + 1);
  std::size_t used = 0;
  try {
    volts = std::stod(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Comparing used with the length refuses trailing text such as "1.65V". stod also accepts "nan"
  // and "inf", hence the finite check.
  if (used == 0 || used != value.size() || !std::isfinite(volts) || volts < 0 || volts > AdcTouch::kReferenceVolts) {
    error = "--adc: '" + value + "' is not a voltage from 0 to 3.3";
    return false;
  }
  return true;
}

bool parse_image_option(const std::string& option, const std::string& text, std::string& path, bool& read_only,
                        std::string& error) {
  // Only a final ",ro" counts, other commas stay in the path; ",ro" alone leaves an empty path and
  // is refused.
  read_only = text.size() >= 3 && text.compare(text.size() - 3, 3, ",ro") == 0;
  path = read_only ? text.substr(0, text.size() - 3) : text;
  if (path.empty()) {
    error = option + ": no image file named (FILE or FILE,ro)";
    return false;
  }
  return true;
}

}  // namespace vboard
