/*
 * Connects the running board to the browser pages through server_. A call of serve() polls the
 * sockets, whose callbacks run take() and send_hello(), then hands typed bytes to the UARTs,
 * broadcasts what the UARTs sent, and finally sends the picture and the state if they are due.
 * Serial bytes wait in per-line buffers between calls: typed_ towards the board, received_ towards
 * the pages, and history_ for pages that open later. Pausing works through paused_ and step_end_,
 * which holds() and run_limit() turn into a limit for the caller's run loop.
 */
#include "view/live_view.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "sim/format.hpp"
#include "view/assets.hpp"
#include "view/page_message.hpp"

namespace vboard::view {
namespace {

using Json = nlohmann::json;

constexpr auto kStateEvery = std::chrono::milliseconds(50);  // the time and speed, when nothing else changed
constexpr auto kServeEvery = std::chrono::milliseconds(2);
constexpr auto kSpeedWindow = std::chrono::milliseconds(500);
constexpr Picos kDefaultFramePeriod = kPicosPerSecond / 60;  // while the panel is dark
// A browser shows at most 60 pictures a second: more would cost the board and show nothing.
constexpr auto kFrameEvery = std::chrono::microseconds(16'667);

// The data register of a GPIO port ('A'..'J'), where a key's pin level reads.
std::uint32_t gpio_data_register(char port) {
  // Ports lie 0x10 apart with the data register at +4, so 'F' gives 0x56000054. 'J' breaks the
  // pattern: its block is at 0xD0, giving 0x560000D4.
  constexpr std::uint32_t kGpioBase = 0x56000000;
  const std::uint32_t block = port == 'J' ? 0xD0 : static_cast<std::uint32_t>(port - 'A') * 0x10;
  return kGpioBase + block + 4;
}

// A frame: "VBF1", the frame's number, the panel's frames scanned, the board time (all little
// endian), the width and height, then RGBA pixels row by row from the top.
std::string frame_bytes(const Picture& picture, std::uint32_t number, std::uint64_t scanned, Picos time) {
  // The header takes 4 + 4 + 8 + 8 + 2 + 2 = 28 bytes, and each pixel grows to four. The numbers
  // are copied in the host's byte order, so the little-endian layout needs a little-endian host.
  std::string bytes(28 + picture.rgb.size() * 4, '\0');
  char* out = bytes.data();
  std::memcpy(out, "VBF1", 4);
  std::memcpy(out + 4, &number, 4);
  std::memcpy(out + 8, &scanned, 8);
  std::memcpy(out + 16, &time, 8);
  const std::uint16_t size[2] = {static_cast<std::uint16_t>(picture.width), static_cast<std::uint16_t>(picture.height)};
  std::memcpy(out + 24, size, 4);
  out += 28;
  for (const std::uint32_t pixel : picture.rgb) {
    *out++ = static_cast<char>(pixel >> 16);
    *out++ = static_cast<char>(pixel >> 8);
    *out++ = static_cast<char>(pixel);
    *out++ = static_cast<char>(0xFF);
  }
  return bytes;
}

// A line's bytes: 'S', the line, then the bytes as the UART sent them.
std::string serial_message(int line, const std::string& bytes) {
  std::string message = "S";
  // The line goes out as a raw byte, 0 for the first line, not as the digit '0'.
  message += static_cast<char>(line);
  return message + bytes;
}

}  // namespace

LiveView::LiveView(Board& board, std::uint16_t port)
    : board_(board),
      server_(port, page_assets(), kMaxPageMessage),
      keys_(),
      typed_(Board::kSerialLines),
      received_(Board::kSerialLines),
      history_(Board::kSerialLines) {
  // keys_ takes the order of kBoardKeys; key_pins() walks the same table, so state_text() can pair
  // names and levels by index.
  for (const KeyWiring& key : kBoardKeys) keys_.push_back(key.name);
  server_.on_open = [this](int page) { send_hello(page); };
  server_.on_message = [this](int page, std::string_view text, std::string& error) { return take(page, text, error); };
  speed_wall_start_ = WallClock::now();
  speed_board_start_ = board_.now();
}

LiveView::~LiveView() = default;

void LiveView::serial_byte(int line, std::uint8_t byte) {
  if (line < 0 || line >= Board::kSerialLines) return;
  // With no page open there is nobody to broadcast to; history_ below still records the byte for a
  // later page.
  if (server_.pages() > 0) received_[line] += static_cast<char>(byte);
  std::string& history = history_[line];
  history += static_cast<char>(byte);
  // Cutting back to half the limit keeps the erase rare: the 16385th byte leaves the newest 8192,
  // and the next cut comes only after another 8193.
  if (history.size() > kHistory) history.erase(0, history.size() - kHistory / 2);
}

bool LiveView::take(int, std::string_view text, std::string& error) {
  PageCommand command;
  if (!parse_page_message(text, keys_, Board::kSerialLines, command, error)) {
    error = "a refused message (" + error + ")";
    return false;
  }
  switch (command.kind) {
    // The dereference relies on the parser having accepted only names in keys_.
    case PageCommand::Kind::Key: board_.set_key(*key_named(command.name), command.down); break;
    case PageCommand::Kind::Pen: board_.set_pen(command.pen); break;
    case PageCommand::Kind::Serial:
      // Checked before appending, so a message that does not fit is refused whole and the bytes
      // already waiting stay as they are.
      if (typed_[command.line].size() + command.bytes.size() > kMaxTypedPending) {
        error = "more typed bytes than UART" + std::to_string(command.line) + " takes";
        return false;
      }
      typed_[command.line] += command.bytes;
      break;
    case PageCommand::Kind::Run: paused_ = false; break;
    case PageCommand::Kind::Pause:
      paused_ = true;
      // Ending the "step" at the present time makes holds() true at once.
      step_end_ = board_.now();
      break;
    case PageCommand::Kind::Step:
      paused_ = true;
      // A step asked for during another is added to its end: at 5 ms with an end at 12 ms, a 10 ms
      // step ends at 22 ms. An end already in the past gives way to the present time.
      step_end_ = std::max(step_end_, board_.now()) + command.step;
      break;
    // The reply goes to all open pages, not just to the one that asked.
    case PageCommand::Kind::Registers: server_.broadcast_text(registers_reply(command.name)); break;
  }
  return true;
}

void LiveView::send_hello(int page) {
  Json blocks = Json::array();
  for (const BoardBlock& block : board_blocks())
    if (block.modelled()) blocks.push_back(block.name);
  Json hello = {{"type", "hello"},  {"keys", keys_},        {"touch", true},         {"lines", Board::kSerialLines},
                {"blocks", blocks}, {"width", kPanelWidth}, {"height", kPanelHeight}};
  server_.send_text(page, hello.dump());
  for (int n = 0; n < Board::kSerialLines; ++n)
    if (!history_[n].empty()) server_.send_binary(page, serial_message(n, history_[n]));
  // A new page has neither picture nor state yet. These two lines make the next sends go out even
  // if nothing on the board has changed.
  frame_wanted_ = true;
  last_shown_.reset();
}

std::string LiveView::registers_reply(const std::string& name) const {
  Json reply = {{"type", "registers"}, {"block", name}};
  const BoardBlock* block = register_window_named(name);
  if (block == nullptr) {
    // The name comes from the page, so only its first 32 bytes are echoed in the error.
    reply["error"] = "no block named '" + name.substr(0, 32) + "'";
    return reply.dump();
  }
  reply["block"] = block->name;
  reply["time"] = format_time(board_.now());
  Json list = Json::array();
  for (const RegisterValue& r : block->device(board_)->registers()) {
    Json fields = Json::array();
    for (const Field& field : r.declaration->fields) fields.push_back({field.name, field.of(r.value)});
    list.push_back({{"name", r.name},
                    {"address", hex(block->base + r.offset, 8)},
                    {"value", hex(r.value, 8)},
                    {"fields", fields}});
  }
  reply["registers"] = list;
  return reply.dump();
}

std::vector<bool> LiveView::key_pins() const {
  std::vector<bool> levels;
  // A register that gives no value counts as all ones, so its key's pin shows as high.
  for (const KeyWiring& key : kBoardKeys)
    levels.push_back((board_.peek_register(gpio_data_register(key.port)).value_or(~0u) >> key.pin & 1u) != 0);
  return levels;
}

LiveView::Shown LiveView::shown_now() const {
  const PinTimeline& pins = board_.pins();
  return Shown{board_.leds_lit(),
               pins.buzzer_hz(),
               pins.backlight_percent(),
               pins.panel_powered(),
               board_.lcd().video_on(),
               key_pins(),
               !holds(),
               frames_sent_,
               server_.pages()};
}

std::string LiveView::state_text() const {
  const Shown shown = shown_now();
  Json pins = Json::object();
  for (std::size_t n = 0; n < keys_.size(); ++n) pins[keys_[n]] = static_cast<bool>(shown.key_pins[n]);
  // Sent as text because a JavaScript number is exact only up to 2^53, which in picoseconds is
  // about 9007 s, or two and a half hours.
  const Json state = {{"type", "state"},
                      {"time", std::to_string(board_.now())},
                      {"time_text", format_time(board_.now())},
                      {"speed", speed_},
                      {"running", shown.running},
                      {"leds", shown.leds},
                      {"buzzer_hz", shown.buzzer_hz},
                      {"backlight", shown.backlight},
                      {"panel_power", shown.panel_power},
                      {"video", shown.video},
                      {"pins", pins},
                      {"frames", shown.frames},
                      {"pages", shown.pages}};
  return state.dump();
}

void LiveView::send_state(bool force) {
  const WallClock::time_point now = WallClock::now();
  if (now - speed_wall_start_ >= kSpeedWindow) {
    const double wall = std::chrono::duration<double>(now - speed_wall_start_).count();
    // Board time is in picoseconds: 0.25e12 of them over 0.5 s of wall time give a speed of 0.5.
    // Between windows the last result stands.
    speed_ = static_cast<double>(board_.now() - speed_board_start_) / 1e12 / wall;
    speed_wall_start_ = now;
    speed_board_start_ = board_.now();
  }
  // The time moves on in every slice: that alone waits for kStateEvery.
  const Shown shown = shown_now();
  // A change in what is shown goes out at once; the time and speed are not part of Shown and wait
  // for the interval.
  if (!force && last_shown_ && shown == *last_shown_ && now - last_state_wall_ < kStateEvery) return;
  last_shown_ = shown;
  last_state_wall_ = now;
  server_.broadcast_text(state_text());
}

void LiveView::send_frame_if_changed(bool force) {
  const Picos period = board_.lcd().frame_period() != 0 ? board_.lcd().frame_period() : kDefaultFramePeriod;
  const WallClock::time_point now = WallClock::now();
  // Both clocks must have moved on far enough. Dividing by 1000 turns picoseconds into
  // nanoseconds: a 30 Hz panel waits about 33.3 ms of wall time, while one faster than 60 Hz is
  // held to 16.667 ms.
  if (!force && !frame_wanted_ &&
      (board_.now() - last_frame_board_ < period ||
       now - last_frame_wall_ <
           std::max<std::chrono::nanoseconds>(kFrameEvery, std::chrono::nanoseconds(period / 1000))))
    return;
  // Noted before the comparison, so an unchanged picture also waits a full period before it is
  // composed again.
  last_frame_board_ = board_.now();
  last_frame_wall_ = now;
  Picture picture = board_.panel_picture();
  // `force` skips the pacing but not this test; only frame_wanted_ sends the same picture again.
  if (picture == last_picture_ && !frame_wanted_) return;
  frame_wanted_ = false;
  last_picture_ = std::move(picture);
  server_.broadcast_frame(std::make_shared<const std::string>(
      frame_bytes(last_picture_, ++frames_sent_, board_.lcd().frames_scanned(board_.now()), board_.now())));
}

void LiveView::serve() {
  // Unpaced, a slice of board time may take microseconds of wall time: the sockets, the pages'
  // state and the frames are looked at no more often than a person could tell.
  const WallClock::time_point now = WallClock::now();
  // A held board skips the pacing, since wait() has already spent its time in the server.
  if (now - last_serve_ < kServeEvery && !holds()) return;
  last_serve_ = now;
  // Callbacks run in here, so typed bytes and run controls that arrive now already count below.
  server_.poll();
  for (int n = 0; n < Board::kSerialLines; ++n) {
    if (!typed_[n].empty()) {
      constexpr std::size_t kRoom = 4096;
      const std::size_t pending = board_.input_pending(n);
      // The UART's queue is filled to at most 4096 bytes: with 4000 pending, 96 more go in and the
      // rest stay in typed_.
      if (pending < kRoom) {
        const std::size_t take = std::min(kRoom - pending, typed_[n].size());
        board_.type_into(n, typed_[n].substr(0, take));
        typed_[n].erase(0, take);
      }
    }
    if (!received_[n].empty()) {
      server_.broadcast_binary(serial_message(n, received_[n]));
      received_[n].clear();
    }
  }
  // Composing pictures and state is pointless without a page, but the serial buffers above must be
  // served regardless.
  if (server_.pages() == 0) return;
  const bool held = holds();
  // While held, board time stands still and the frame period would never pass, so the picture is
  // forced.
  send_frame_if_changed(held);
  send_state(false);
}

void LiveView::wait() {
  server_.run_for(std::chrono::milliseconds(20));
  serve();
}

}  // namespace vboard::view
