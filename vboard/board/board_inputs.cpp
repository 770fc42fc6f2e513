/*
 * Turns what a person types or points at into values the board uses: a name into a key, "X,Y" text
 * into a checked pixel, a pixel into touch counts. No state is kept between calls. touch_contact()
 * checks no range itself, so its pixel must already lie inside the panel.
 */
#include "board/board_inputs.hpp"

#include <cctype>
#include <charconv>

namespace vboard {
namespace {

// The whole text must be digits that fit: empty text, a sign, a space or a trailing character
// fails.
bool parse_unsigned(const std::string& text, unsigned& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<BoardKey> key_named(std::string_view name) {
  for (const KeyWiring& k : kBoardKeys) {
    // Only the typed name is upper-cased below, so the names in kBoardKeys must be stored in
    // capitals.
    const std::string_view known = k.name;
    if (known.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(name[i])) == known[i];
    if (same) return k.key;
  }
  return std::nullopt;
}

AdcTouch::Contact touch_contact(PanelPoint p) {
  constexpr unsigned kSpan = kTouchCountHigh - kTouchCountLow;
  // Multiplying before dividing keeps the precision: x = 160 gives 131680 / 319 = 412, so count
  // 512.
  return AdcTouch::Contact{kTouchCountLow + p.x * kSpan / (kPanelWidth - 1),
                           kTouchCountLow + p.y * kSpan / (kPanelHeight - 1)};
}

bool parse_panel_point(const std::string& text, PanelPoint& point, std::string& error) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos || !parse_unsigned(text.substr(0, comma), point.x) ||
      !parse_unsigned(text.substr(comma + 1), point.y)) {
    error = "'" + text + "' is not a pixel X,Y (e.g. 160,120)";
    return false;
  }
  if (point.x >= kPanelWidth || point.y >= kPanelHeight) {
    error = text + " is outside the " + std::to_string(kPanelWidth) + " x " + std::to_string(kPanelHeight) +
            " panel (X 0-" + std::to_string(kPanelWidth - 1) + ", Y 0-" + std::to_string(kPanelHeight - 1) + ")";
    return false;
  }
  return true;
}

}  // namespace vboard
