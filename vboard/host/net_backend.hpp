// The network at the far end of the board's Ethernet cable (--net): user-mode networking with
// Debian's libslirp, no root and no TAP device. The guest gets 10.0.2.15 by DHCP from the gateway
// 10.0.2.2, and a TCP or UDP connection to the gateway reaches the same port on the host's
// 127.0.0.1; a forward (hostfwd=tcp:HOSTPORT-:GUESTPORT) listens on 127.0.0.1:HOSTPORT and
// connects into the guest. Nothing else is reachable, so no guest traffic leaves the machine:
// frames to any other address are dropped here before libslirp sees them (and counted), libslirp
// answers no DNS and binds every host socket it opens to 127.0.0.1.
//
// libslirp's own restricted mode is not used: it refuses every connection to the gateway except
// through a guest forward, which carries one connection at a time or runs a command for each.
//
// Time: libslirp's clock is board time, so its TCP timers run with the guest's; host sockets are
// polled without waiting, whenever the board polls the network.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/time.hpp"

namespace vboard {

// How often the board polls the network, in board time: often enough that a reply from the host
// waits no longer than a frame's wire time or two.
constexpr Picos kNetworkPollPeriod = 100 * kPicosPerMicro;

struct HostForward {
  bool udp = false;
  std::uint16_t host_port = 0;  // on 127.0.0.1
  std::uint16_t guest_port = 0;
};

struct NetOptions {
  enum class Backend { None, User };
  Backend backend = Backend::None;  // none: the cable is unplugged
  std::vector<HostForward> forwards;
};

// "none", "user", "user,hostfwd=tcp:8080-:80,hostfwd=udp:5353-:53" (the host side may carry
// "127.0.0.1:" before its port; no other host address is taken). False with a one-line reason.
bool parse_net_option(const std::string& text, NetOptions& options, std::string& error);

class UserNetwork {
 public:
  // Throws std::runtime_error with a one-line reason when a forward cannot listen.
  UserNetwork(const std::vector<HostForward>& forwards, std::function<Picos()> board_time);
  ~UserNetwork();
  UserNetwork(const UserNetwork&) = delete;
  UserNetwork& operator=(const UserNetwork&) = delete;

  // A frame from the guest.
  void send(std::span<const std::uint8_t> frame);
  // Host sockets and timers, without waiting; frames for the guest go to on_receive.
  void poll();
  std::function<void(std::span<const std::uint8_t>)> on_receive;

  // Guest frames for addresses other than the gateway's, dropped.
  std::uint64_t refused_frames() const { return refused_; }

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint64_t refused_ = 0;
};

}  // namespace vboard
