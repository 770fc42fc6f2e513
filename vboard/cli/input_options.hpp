// The options through which a person works the board's inputs: the keys (--key), the touch
// panel (--touch), the analog inputs (--adc), the USB storage device (--usb-storage) and the SD card (--sd). Each
// parser takes one option's text; false with a one-line reason (a usage error).
//
//   --key press@120ms,release@300ms     the GPF0 key
//   --key K1:press@2s,release@2.1s      K1..K6 (or GPF0:...), times in order
//   --touch 160,120@2s-2.5s             the pen down at pixel (160, 120) from 2 s, up at 2.5 s
//   --touch 100,50@3s --touch 120,50@3.1s-3.2s
//                                       a drag: without -UNTIL the pen stays down and moves to the next
//                                       touch's point at its time (in the order given)
//   --adc AIN0=2.5                      the voltage on AIN0..AIN3, 0 to 3.3 V
//   --usb-storage disk.img[,ro]         a USB storage device on root-hub port 1
//   --sd card.img[,ro]                  an SD card in the socket (read-only: its tab locked)
#pragma once
#include <string>
#include <vector>

#include "board/board_inputs.hpp"

namespace vboard {

bool parse_key_option(const std::string& text, std::vector<KeyChange>& changes, std::string& error);
// Every --touch, in the order given, into the pen's changes.
bool parse_touch_options(const std::vector<std::string>& texts, std::vector<PenChange>& changes, std::string& error);
bool parse_adc_option(const std::string& text, int& channel, double& volts, std::string& error);
// An image file option's FILE or FILE,ro (`option` names it in the message).
bool parse_image_option(const std::string& option, const std::string& text, std::string& path, bool& read_only,
                        std::string& error);

}  // namespace vboard
