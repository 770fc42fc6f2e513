// What a page of the live view may send, and nothing else: a key pressed or released, the pen on
// the touch panel or lifted, bytes
// typed into a serial line, a run control (run, pause, a step of board time) or a request for a
// block's registers. Each message is one JSON object of at most kMaxPageMessage bytes; anything
// else (malformed JSON, an unknown type or field, a value out of range) is refused with a
// reason, and the server closes that page's connection.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_inputs.hpp"
#include "sim/time.hpp"

namespace vboard::view {

constexpr std::size_t kMaxPageMessage = 4096;
constexpr std::size_t kMaxTypedBytes = 1024;      // one "serial" message
constexpr Picos kMaxStep = 10 * kPicosPerSecond;  // one "step"

struct PageCommand {
  enum class Kind { Key, Pen, Serial, Run, Pause, Step, Registers };
  Kind kind = Kind::Pause;
  std::string name;               // Key: one of the board's keys ("GPF0"); Registers: a block ("UART0")
  bool down = false;              // Key: pressed
  int line = 0;                   // Serial: the UART
  std::string bytes;              // Serial: as typed (a terminal sends UTF-8)
  Picos step = 0;                 // Step: how much board time
  std::optional<PanelPoint> pen;  // Pen: where it touches the panel, nullopt: lifted
};

// {"type":"key","name":"K1","down":true}, {"type":"pen","x":160,"y":120} (down or dragged there),
// {"type":"pen"} (lifted), {"type":"serial","line":0,"data":"ls\r"},
// {"type":"run"}, {"type":"pause"}, {"type":"step","us":10000}, {"type":"registers","block":"UART0"}.
// `keys`: the names the board has; `lines`: how many serial lines. False with a one-line reason.
bool parse_page_message(std::string_view text, const std::vector<std::string>& keys, int lines, PageCommand& command,
                        std::string& error);

}  // namespace vboard::view
