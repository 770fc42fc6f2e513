#include "host/pacer.hpp"

#include <poll.h>

#include <cerrno>

namespace vboard {

namespace {
// How far the board may fall behind wall time before the pacing starts afresh from where it is.
constexpr std::chrono::milliseconds kMaxLag{200};
}  // namespace

void Pacer::start(Picos board_now) {
  wall_start_ = Clock::now();
  board_start_ = board_now;
}

void Pacer::wait_until(Picos board_time, const std::vector<int>& descriptors) {
  const auto due = wall_start_ + std::chrono::nanoseconds((board_time - board_start_) / kPicosPerNano);
  const auto now = Clock::now();
  if (due <= now) {
    if (now - due > kMaxLag) start(board_time);
    return;
  }
  std::vector<pollfd> looks;
  for (const int fd : descriptors)
    if (fd >= 0) looks.push_back(pollfd{fd, POLLIN, 0});
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  poll(looks.data(), looks.size(), static_cast<int>(wait.count()));
}

}  // namespace vboard
