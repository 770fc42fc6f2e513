#include "board/board_inputs.hpp"

#include <cctype>

namespace vboard {

std::optional<BoardKey> key_named(std::string_view name) {
  for (const KeyWiring& k : kBoardKeys) {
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
  return AdcTouch::Contact{kTouchCountLow + p.x * kSpan / (kPanelWidth - 1),
                           kTouchCountLow + p.y * kSpan / (kPanelHeight - 1)};
}

}  // namespace vboard
