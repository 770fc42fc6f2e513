#include "gdb/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/host_waits.hpp"

namespace vboard::gdb {

namespace {

// A wait lasts at most kWaitMs of wall time (or until a signal): the caller then looks at what
// else there is to do (a signal that ends the run) and waits again.
constexpr int kWaitMs = 100;

// A timeout (0) and an interrupted poll (-1) both count as not readable. A hang-up counts as
// readable, so the recv that follows finds the end of the stream.
bool readable(int fd, bool wait) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, wait ? kWaitMs : 0) > 0;
}

}  // namespace

Server::Server(std::uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("--gdb: cannot create a socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0) {
    // Taken before close(), which may overwrite errno. The socket is closed here because the
    // destructor does not run when a constructor throws.
    const std::string reason = std::strerror(errno);
    close(listener_);
    throw std::runtime_error("--gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  socklen_t length = sizeof address;
  // With port 0 the system picks the port at bind, and this is how to learn it.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

Server::~Server() {
  disconnect();
  for (const Refused& r : refused_) close(r.fd);
  close(listener_);
}

bool Server::accept(bool wait) {
  if (connected()) return true;
  if (!readable(listener_, wait)) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (connection_ < 0) return false;
  // Packets are small and answered one by one: send each at once.
  const int on = 1;
  setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

std::string Server::receive(bool wait) {
  send_backlog();
  // A debugger that keeps sending would otherwise keep the session serving it: once the run must
  // end, nothing more is taken, and the run loop sees why.
  if (!connected() || giving_up_waiting() || !readable(connection_, wait)) return {};
  char buffer[4096];
  ssize_t n;
  do {
    n = ::recv(connection_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return {};
  if (n <= 0) {
    disconnect();
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

void Server::send(const std::string& bytes) {
  if (!connected()) return;
  backlog_ += bytes;
  send_backlog();
  if (connected() && backlog_.size() > kMaxBacklog) {
    std::fprintf(stderr, "vboard: GDB does not read its replies (%zu bytes unread): disconnected\n", backlog_.size());
    disconnect();
  }
}

void Server::send_backlog() {
  std::size_t sent = 0;
  while (connected() && sent < backlog_.size()) {
    const ssize_t n = ::send(connection_, backlog_.data() + sent, backlog_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // the rest when the debugger has read some
    if (n <= 0) {
      disconnect();
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
  backlog_.erase(0, sent);
}

int Server::refuse_others(const std::string& refusal) {
  if (connected() && readable(listener_, false)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) refused_.push_back(Refused{fd, {}});
  }
  int closed = 0;
  for (auto r = refused_.begin(); r != refused_.end();) {
    char buffer[512];
    const ssize_t n = ::recv(r->fd, buffer, sizeof buffer, 0);
    if (n > 0) r->received.append(buffer, static_cast<std::size_t>(n));
    const std::size_t hash = r->received.find('#');
    const bool packet_seen = hash != std::string::npos && r->received.size() >= hash + 3;
    if (!packet_seen && n != 0 && !(n < 0 && errno != EAGAIN && errno != EINTR)) {
      ++r;
      continue;
    }
    if (packet_seen) {
      const std::string reply = "+" + refusal;
      (void)::send(r->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(r->fd);
    r = refused_.erase(r);
    ++closed;
  }
  return closed;
}

void Server::disconnect() {
  if (connection_ >= 0) close(connection_);
  connection_ = -1;
  backlog_.clear();
}

}  // namespace vboard::gdb
