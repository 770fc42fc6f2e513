// What a person does to the board from the outside: the push buttons, the touch panel and the
// analog inputs, with the board's wiring and the panel's calibration.
//
// The keys: GPF0's key (the firmware's key at reset) and the mini2440's six buttons K1-K6 on
// GPG0, GPG3, GPG5, GPG6, GPG7 and GPG11 (EINT8, 11, 13, 14, 15, 19), each pulling its pin low
// while held against the board's pull-up.
// The panel: the 3.5-inch 320 x 240 LCD's 4-wire resistive overlay on the touch-screen interface.
// A press at pixel (x, y), x from the left, y from the top, reads, with the plate driven across
// the 3.3 V reference, X count 100 + x * 823 / 319 and Y count 100 + y * 823 / 239 (rounded
// down): each plate loses about a tenth of its span to the electrodes and connections at either
// edge, as such panels do, so the counts run from 100 at one edge to 923 at the other.
// The analog inputs: AIN0-AIN3 from 0 to 3.3 V; the mini2440's potentiometer is on AIN0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/time.hpp"
#include "soc/adc_touch.hpp"

namespace vboard {

enum class BoardKey : int { Gpf0, K1, K2, K3, K4, K5, K6 };
struct KeyWiring {
  BoardKey key;
  const char* name;      // as the options and scripts name it
  const char* pin_name;  // in --vcd
  char port;
  int pin;
};
inline constexpr KeyWiring kBoardKeys[] = {
    {BoardKey::Gpf0, "GPF0", "KEY_GPF0", 'F', 0}, {BoardKey::K1, "K1", "KEY_K1", 'G', 0},
    {BoardKey::K2, "K2", "KEY_K2", 'G', 3},       {BoardKey::K3, "K3", "KEY_K3", 'G', 5},
    {BoardKey::K4, "K4", "KEY_K4", 'G', 6},       {BoardKey::K5, "K5", "KEY_K5", 'G', 7},
    {BoardKey::K6, "K6", "KEY_K6", 'G', 11},
};
inline constexpr int kBoardKeyCount = static_cast<int>(std::size(kBoardKeys));
constexpr const KeyWiring& wiring_of(BoardKey key) { return kBoardKeys[static_cast<int>(key)]; }
// The key of a name ("K1".."K6", "GPF0", in any case), or nullopt.
std::optional<BoardKey> key_named(std::string_view name);

struct PanelPoint {
  unsigned x = 0, y = 0;
  bool operator==(const PanelPoint&) const = default;
};
inline constexpr unsigned kPanelWidth = 320, kPanelHeight = 240;
inline constexpr unsigned kTouchCountLow = 100, kTouchCountHigh = 923;
// The counts a press at `p` reads (p inside the panel).
AdcTouch::Contact touch_contact(PanelPoint p);
// "X,Y" inside the panel; false with a one-line reason.
bool parse_panel_point(const std::string& text, PanelPoint& point, std::string& error);

// A change at a board time: a key held or released, the pen down at a point or up.
struct KeyChange {
  Picos time = 0;
  BoardKey key = BoardKey::Gpf0;
  bool held = false;
};
struct PenChange {
  Picos time = 0;
  std::optional<PanelPoint> at;  // nullopt: the pen lifts
};

}  // namespace vboard
