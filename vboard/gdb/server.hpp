// The GDB stub's TCP side: one listening socket on 127.0.0.1 (never on other interfaces: the
// stub reads and writes the board's memory for whoever connects) and one debugger connection at
// a time (another one is refused). Sending never blocks the board: what the socket does not take
// at once waits in a backlog that goes out as the debugger reads, and a debugger that lets more
// than kMaxBacklog bytes pile up (it stopped reading) is disconnected with one line saying so.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vboard::gdb {

class Server {
 public:
  // Listens on 127.0.0.1:`port`; port 0 takes a free one (see port()). Throws
  // std::runtime_error with a one-line reason.
  explicit Server(std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  bool connected() const { return connection_ >= 0; }

  // Takes a waiting debugger; with `wait`, waits a moment (0.1 s) for one. True when connected
  // afterwards.
  bool accept(bool wait);
  // Bytes from the debugger; with `wait`, waits a moment (0.1 s) for some. A closed connection
  // gives an empty string and connected() false.
  std::string receive(bool wait);
  void send(const std::string& bytes);
  void disconnect();

  // While a debugger is connected, another one that connects is answered `refusal` (after its
  // first packet, which it waits to have acknowledged) and closed. Returns how many were closed
  // so; never waits.
  int refuse_others(const std::string& refusal);

  static constexpr std::size_t kMaxBacklog = 4u << 20;

 private:
  void send_backlog();

  struct Refused {
    int fd;
    std::string received;
  };
  int listener_ = -1;
  int connection_ = -1;
  std::vector<Refused> refused_;
  std::uint16_t port_ = 0;
  std::string backlog_;  // replies the socket has not taken yet
};

}  // namespace vboard::gdb
