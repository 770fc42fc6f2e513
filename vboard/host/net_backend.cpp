/*
 * Joins the board's Ethernet frames to host sockets through libslirp. Guest frames enter by
 * send(), which filters them first; frames for the guest come back through the to_guest callback
 * into on_receive. The board has to call poll() regularly, because timers fire and host sockets
 * are polled only there. The callbacks share one State, which holds the timers, the poll list and
 * the board clock, so it has to outlive the libslirp instance. parse_net_option() produces the
 * list of forwards that the constructor opens.
 */
#include "host/net_backend.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <slirp/libslirp.h>

#include <charconv>
#include <stdexcept>

namespace vboard {

namespace {

// Host byte order: 0x0A00020F is 10.0.2.15. kGuest is both the first DHCP address and the target
// of every forward, so forwards reach the guest only while it uses that address.
constexpr std::uint32_t kNetwork = 0x0A000200, kNetmask = 0xFFFFFF00, kGateway = 0x0A000202, kGuest = 0x0A00020F;
// Given to libslirp's configuration only; for_the_gateway() drops IPv4 frames sent to it.
constexpr std::uint32_t kNameServer = 0x0A000203;

in_addr address(std::uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  return a;
}

bool port_number(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space and fails on empty or overflowing text. The end
  // check refuses trailing characters, as in "80x", and the range check refuses 0 and 70000.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "tcp:8080-:80", "udp:127.0.0.1:5353-:53".
bool parse_forward(std::string_view text, HostForward& forward, std::string& error) {
  // Copied before the prefixes are cut off, so that errors quote the forward as the user wrote it.
  const std::string whole(text);
  const auto bad = [&](const std::string& why) {
    error = "--net: bad forward 'hostfwd=" + whole + "': " + why;
    return false;
  };
  if (text.starts_with("tcp:"))
    forward.udp = false;
  else if (text.starts_with("udp:"))
    forward.udp = true;
  else
    return bad("it starts with tcp: or udp:");
  text.remove_prefix(4);
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return bad("it has the form tcp:HOSTPORT-:GUESTPORT");
  std::string_view host = text.substr(0, dash), guest = text.substr(dash + 1);
  if (host.starts_with("127.0.0.1:")) host.remove_prefix(10);
  if (host.find(':') != std::string_view::npos) return bad("forwards listen on 127.0.0.1 only");
  if (!guest.starts_with(":")) return bad("the guest side is :GUESTPORT (the guest's own address)");
  guest.remove_prefix(1);
  if (!port_number(host, forward.host_port)) return bad("the host port is a number from 1 to 65535");
  if (!port_number(guest, forward.guest_port)) return bad("the guest port is a number from 1 to 65535");
  return true;
}

}  // namespace

bool parse_net_option(const std::string& text, NetOptions& options, std::string& error) {
  // Old settings are dropped first. After a failure, `options` may hold the backend and the
  // forwards read before the bad one, so callers must not use it then.
  options = NetOptions{};
  std::string_view rest = text;
  const std::size_t comma = rest.find(',');
  const std::string_view backend = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  if (backend == "none") {
    if (!rest.empty()) {
      error = "--net none takes no options";
      return false;
    }
    return true;
  }
  if (backend != "user") {
    error = "--net: unknown backend '" + std::string(backend) + "' (none or user)";
    return false;
  }
  options.backend = NetOptions::Backend::User;
  while (!rest.empty()) {
    const std::size_t next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    // Each round takes one item off the front; without a further comma the rest becomes empty and
    // the loop ends.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (!item.starts_with("hostfwd=")) {
      error = "--net user: unknown option '" + std::string(item) + "' (hostfwd=tcp:HOSTPORT-:GUESTPORT)";
      return false;
    }
    HostForward forward;
    if (!parse_forward(item.substr(8), forward, error)) return false;
    options.forwards.push_back(forward);
  }
  return true;
}

// The `opaque` pointer of the callbacks. UserNetwork cannot be copied, so `owner` stays valid for
// the life of the state.
struct UserNetwork::State {
  UserNetwork* owner = nullptr;
  Slirp* slirp = nullptr;
  std::function<Picos()> board_time;
  sockaddr_in loopback{};
  std::vector<pollfd> fds;
  struct Timer {
    SlirpTimerId id;
    void* cb_opaque;
    // Board time in milliseconds; -1 means not armed.
    std::int64_t expire_ms = -1;
  };
  // Held by pointer because libslirp keeps each timer's address as its handle, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<Timer>> timers;
};

namespace {

using State = UserNetwork::State;

// Can run inside send() as well as poll(), for instance for an ARP reply, so on_receive must cope
// with being called while a frame is being sent. The bytes belong to libslirp and are good only
// during the call. Without a receiver the frame is dropped but still counts as sent.
ssize_t to_guest(const void* buf, size_t len, void* opaque) {
  auto* state = static_cast<State*>(opaque);
  if (state->owner->on_receive) state->owner->on_receive({static_cast<const std::uint8_t*>(buf), len});
  return static_cast<ssize_t>(len);
}
void guest_error(const char*, void*) {}
std::int64_t clock_ns(void* opaque) { return static_cast<State*>(opaque)->board_time() / kPicosPerNano; }
void* timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
  auto* state = static_cast<State*>(opaque);
  state->timers.push_back(std::make_unique<State::Timer>(State::Timer{id, cb_opaque}));
  return state->timers.back().get();
}
void timer_free(void* timer, void* opaque) {
  auto& timers = static_cast<State*>(opaque)->timers;
  std::erase_if(timers, [timer](const auto& t) { return t.get() == timer; });
}
void timer_mod(void* timer, std::int64_t expire_ms, void*) { static_cast<State::Timer*>(timer)->expire_ms = expire_ms; }
// Nothing to register: poll() rebuilds the descriptor list on each call. Nor does notify() have a
// sleeping thread to wake, since poll() never waits.
void register_poll_fd(int, void*) {}
void unregister_poll_fd(int, void*) {}
void notify(void*) {}

int add_poll(int fd, int events, void* opaque) {
  auto* state = static_cast<State*>(opaque);
  short e = 0;
  if (events & SLIRP_POLL_IN) e |= POLLIN;
  if (events & SLIRP_POLL_OUT) e |= POLLOUT;
  if (events & SLIRP_POLL_PRI) e |= POLLPRI;
  state->fds.push_back(pollfd{fd, e, 0});
  // libslirp hands this index back to get_revents(), so the list must stay unchanged until
  // slirp_pollfds_poll() has returned.
  return static_cast<int>(state->fds.size() - 1);
}
int get_revents(int idx, void* opaque) {
  const short r = static_cast<State*>(opaque)->fds[static_cast<std::size_t>(idx)].revents;
  int events = 0;
  if (r & POLLIN) events |= SLIRP_POLL_IN;
  if (r & POLLOUT) events |= SLIRP_POLL_OUT;
  if (r & POLLPRI) events |= SLIRP_POLL_PRI;
  if (r & POLLERR) events |= SLIRP_POLL_ERR;
  if (r & POLLHUP) events |= SLIRP_POLL_HUP;
  return events;
}

const SlirpCb kCallbacks = {
    .send_packet = to_guest,
    .guest_error = guest_error,
    .clock_get_ns = clock_ns,
    .timer_new = nullptr,
    .timer_free = timer_free,
    .timer_mod = timer_mod,
    .register_poll_fd = register_poll_fd,
    .unregister_poll_fd = unregister_poll_fd,
    .notify = notify,
    .init_completed = nullptr,
    .timer_new_opaque = timer_new_opaque,
};

// Reads a big-endian word: 0A 00 02 02 gives 0x0A000202. The caller checks that four bytes are
// there.
std::uint32_t be32(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3]);
}

// ARP, and IPv4 to the gateway or a DHCP request to the broadcast address: what the guest may send.
bool for_the_gateway(std::span<const std::uint8_t> f) {
  if (f.size() < 14) return false;
  const unsigned type = static_cast<unsigned>(f[12] << 8 | f[13]);
  if (type == 0x0806) return true;
  // 34 bytes are the 14 of the Ethernet header and the 20 of the shortest IPv4 header, enough to
  // read the destination at bytes 30 to 33.
  if (type != 0x0800 || f.size() < 34) return false;
  const std::uint32_t destination = be32(f, 30);
  if (destination == kGateway) return true;
  // The IPv4 header length is counted in 4-byte words: a first byte of 0x45 gives 14 + 5 * 4 = 34.
  // The UDP destination port is then at bytes 36 and 37, and 67 is the DHCP server's port.
  const std::size_t udp = 14 + (f[14] & 0xFu) * 4u;
  const bool dhcp = f[23] == 17 && f.size() >= udp + 4 && f[udp + 2] == 0 && f[udp + 3] == 67;
  return dhcp && destination == 0xFFFFFFFF;
}

}  // namespace

UserNetwork::UserNetwork(const std::vector<HostForward>& forwards, std::function<Picos()> board_time)
    : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->board_time = std::move(board_time);
  state_->loopback.sin_family = AF_INET;
  state_->loopback.sin_addr = address(INADDR_LOOPBACK);
  SlirpConfig config{};
  config.version = 4;
  config.restricted = 0;
  config.in_enabled = true;
  config.vnetwork = address(kNetwork);
  config.vnetmask = address(kNetmask);
  config.vhost = address(kGateway);
  config.in6_enabled = false;
  config.vhostname = "vboard";
  config.vdhcp_start = address(kGuest);
  config.vnameserver = address(kNameServer);
  config.disable_host_loopback = false;  // the gateway is the host's 127.0.0.1
  // Points into the state rather than at a local, so the address outlives this constructor.
  config.outbound_addr = &state_->loopback;
  config.disable_dns = true;
  state_->slirp = slirp_new(&config, &kCallbacks, state_.get());
  if (state_->slirp == nullptr) throw std::runtime_error("--net user: libslirp could not start");
  for (const HostForward& f : forwards) {
    if (slirp_add_hostfwd(state_->slirp, f.udp, address(INADDR_LOOPBACK), f.host_port, address(kGuest), f.guest_port) <
        0) {
      // A constructor that throws gets no destructor call, so the instance and the forwards
      // already listening are released here.
      slirp_cleanup(state_->slirp);
      throw std::runtime_error("--net user: cannot listen on 127.0.0.1:" + std::to_string(f.host_port) +
                               " for hostfwd (in use?)");
    }
  }
}

// Runs before state_ is destroyed, so callbacks made during the clean-up still find their state.
UserNetwork::~UserNetwork() { slirp_cleanup(state_->slirp); }

void UserNetwork::send(std::span<const std::uint8_t> frame) {
  if (!for_the_gateway(frame)) {
    ++refused_;
    return;
  }
  slirp_input(state_->slirp, frame.data(), static_cast<int>(frame.size()));
}

void UserNetwork::poll() {
  const std::int64_t now_ms = state_->board_time() / kPicosPerMilli;
  // A timer's handler may create or free timers, so the loop goes by index and reads the size
  // again each round.
  for (std::size_t i = 0; i < state_->timers.size(); ++i) {
    State::Timer& t = *state_->timers[i];
    if (t.expire_ms >= 0 && t.expire_ms <= now_ms) {
      // Disarmed before the handler runs, because the handler may arm it again through
      // timer_mod(); clearing it afterwards would lose the new time.
      t.expire_ms = -1;
      slirp_handle_timer(state_->slirp, t.id, t.cb_opaque);
    }
  }
  std::uint32_t timeout = 0;
  state_->fds.clear();
  slirp_pollfds_fill(state_->slirp, &timeout, add_poll, state_.get());
  // The zero makes this return at once; the timeout libslirp asks for is not used, since the board
  // decides when to poll next.
  const int ready = ::poll(state_->fds.data(), state_->fds.size(), 0);
  slirp_pollfds_poll(state_->slirp, ready < 0, get_revents, state_.get());
}

}  // namespace vboard
