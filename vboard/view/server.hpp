// The live view's HTTP and WebSocket server (Boost.Beast), on 127.0.0.1 only. It serves the
// page's own assets and nothing else, and every request and the socket must carry the random
// token of the printed URL (?token=...), so that another local user cannot look at or drive the
// board. It runs on the board's thread: the run loop calls poll() between slices of board time,
// so a page never touches the board while it runs. Several pages may be open at once; what a page
// sends goes to on_message, which refuses what it cannot take, and a refused, malformed or
// oversized message closes that page's connection (logged on stderr).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vboard::view {

struct Asset {
  std::string_view path;  // "/", "/view.js"
  std::string_view content_type;
  std::string_view body;  // "@TOKEN@" in it is replaced by the token
};

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). Throws std::runtime_error with a one-line
  // reason when it cannot.
  Server(std::uint16_t port, std::span<const Asset> assets, std::size_t max_message);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // http://127.0.0.1:PORT/?token=...
  const std::string& token() const;

  // Does what the sockets have ready, without waiting; or waits up to `wait` for something.
  void poll();
  void run_for(std::chrono::milliseconds wait);

  std::size_t pages() const;
  // A page's socket opened (send it what it needs to start with send_text).
  std::function<void(int page)> on_open;
  // A text message of a page; false with a reason closes that page.
  std::function<bool(int page, std::string_view text, std::string& error)> on_message;

  void send_text(int page, std::string text);
  void send_binary(int page, std::string bytes);
  void broadcast_text(const std::string& text);
  void broadcast_binary(const std::string& bytes);
  // A picture that replaces the one before: a page still sending an older one gets only the
  // newest when it is done, so a slow page is sent fewer frames instead of a growing queue.
  void broadcast_frame(std::shared_ptr<const std::string> frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vboard::view
