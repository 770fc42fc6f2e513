#include "host/pacer.hpp"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace vboard {

namespace {
// How far the board may fall behind wall time before the pacing starts afresh from where it is.
constexpr std::chrono::milliseconds kMaxLag{200};
}  // namespace

void Pacer::start(Picos board_now) {
  wall_start_ = Clock::now();
  board_start_ = board_now;
}

void Pacer::wait_until(Picos board_time, std::vector<pollfd> looks) {
  const auto due = wall_start_ + std::chrono::nanoseconds((board_time - board_start_) / kPicosPerNano);
  const auto now = Clock::now();
  if (due <= now) {
    if (now - due > kMaxLag) start(board_time);
    return;
  }
  std::erase_if(looks, [](const pollfd& look) { return look.fd < 0; });
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  poll(looks.data(), looks.size(), static_cast<int>(wait.count()));
}

}  // namespace vboard
