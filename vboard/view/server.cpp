/*
 * Runs a loopback HTTP and WebSocket server on one Asio context, whose handlers run inside poll()
 * and run_for() on the calling thread. An accepted socket goes through serve_http(), which reads a
 * single request, to answer(), which checks the token. From there respond() either sends an asset
 * or an error and ends the connection, or the socket becomes a Page that reads messages for
 * on_message and writes what the send and broadcast calls hand it. The connections count spans
 * both stages: it rises once per admitted socket and must fall exactly once, wherever that
 * socket's path ends.
 */
#include "view/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>

namespace vboard::view {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxConnections = 32;       // sockets open at once, pages included
constexpr std::size_t kMaxQueuedBytes = 8 << 20;  // to one page, frames aside
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Joins four 32-bit draws into 32 hex digits. The zero padding keeps the length fixed: a draw of
// 0x2a gives "0000002a".
std::string random_token() {
  std::random_device device;  // the kernel's random source
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths return early, which reveals only the length, and that is the same for every
  // token.
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// "/view.js?token=abc" -> path "/view.js", token "abc".
void split_target(std::string_view target, std::string_view& path, std::string_view& token) {
  // Without a '?' the position is npos, so substr yields the whole target as the path.
  const std::size_t query = target.find('?');
  path = target.substr(0, query);
  token = {};
  if (query == std::string_view::npos) return;
  std::string_view rest = target.substr(query + 1);
  // Walks the pairs between '&' signs: "x=1&token=ab" gives "x=1", then "token=ab". A repeated
  // token overrides the earlier one, and nothing is percent-decoded.
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("token=")) token = pair.substr(6);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

}  // namespace

struct Server::Impl {
  // Held by the pages map and by the handlers of its pending operations, so a Page removed from
  // the map lives on until the last of those handlers is gone.
  struct Page : std::enable_shared_from_this<Page> {
    Page(Impl& server, int id, websocket::stream<beast::tcp_stream> socket)
        : server(server), id(id), ws(std::move(socket)) {}
    Impl& server;
    int id;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer input;
    struct Out {
      std::shared_ptr<const std::string> bytes;
      bool binary;
    };
    std::deque<Out> queue;
    std::size_t queued_bytes = 0;
    std::shared_ptr<const std::string> frame;  // the newest picture not yet sent
    // The stream allows one write at a time; writing guards that. Once closing is set, nothing
    // more is queued or started.
    bool writing = false, closing = false;

    void read() {
      ws.async_read(input, [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }
    void on_read(beast::error_code error) {
      if (error) {
        if (error == websocket::error::message_too_big) {
          close("a message above " + std::to_string(server.max_message) + " bytes");
        } else {
          // Any other read error, a normal close by the peer included, ends the page without a log
          // line.
          server.forget(id);
        }
        return;
      }
      const std::string text = beast::buffers_to_string(input.data());
      // The text is already copied out; without this the next message would be appended to the old
      // one.
      input.consume(input.size());
      std::string reason;
      if (!ws.got_text()) {
        close("a binary message");
        return;
      }
      // With no handler installed, every message is refused, and the reason stays empty.
      if (!server.owner.on_message || !server.owner.on_message(id, text, reason)) {
        close(reason);
        return;
      }
      read();
    }
    void send(std::shared_ptr<const std::string> bytes, bool binary) {
      if (closing) return;
      queued_bytes += bytes->size();
      // The new message counts before it is queued, so one message above the limit closes the page
      // even when the queue is empty.
      if (queued_bytes > kMaxQueuedBytes) {
        close("it does not read what the board sends");
        return;
      }
      queue.push_back(Out{std::move(bytes), binary});
      write();
    }
    // Starts the next write if none is running. Queued messages go first and the waiting frame
    // only when the queue is empty; the completion handler calls back here until both are used up.
    void write() {
      if (writing || closing) return;
      Out next;
      if (!queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
        // The message in flight no longer counts towards the limit, only those still waiting.
        queued_bytes -= next.bytes->size();
      } else if (frame) {
        next = Out{std::move(frame), true};
        frame.reset();
      } else {
        return;
      }
      writing = true;
      ws.binary(next.binary);
      // The buffer does not own its bytes, so the handler keeps a reference to them until the
      // write has finished.
      ws.async_write(asio::buffer(*next.bytes),
                     [self = shared_from_this(), keep = next.bytes](beast::error_code error, std::size_t) {
                       self->writing = false;
                       if (error) {
                         self->server.forget(self->id);
                         return;
                       }
                       self->write();
                     });
    }
    void close(const std::string& reason) {
      if (closing) return;
      closing = true;
      std::fprintf(stderr, "vboard: view: page %d sent %s; its connection is closed\n", id, reason.c_str());
      // Set before async_close because the deadline applies to socket operations started after it,
      // here those of the close handshake.
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
      // The result is ignored: the page is forgotten whether or not the peer completes the
      // handshake.
      ws.async_close(websocket::close_code::policy_error,
                     [self = shared_from_this()](beast::error_code) { self->server.forget(self->id); });
    }
  };

  Impl(Server& owner, std::uint16_t port, std::span<const Asset> assets, std::size_t max_message)
      : owner(owner), assets(assets), max_message(max_message), acceptor(io), token(random_token()) {
    beast::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // Each step runs only if the one before succeeded, so the exception carries the first error.
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
      throw std::runtime_error("--view: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message());
    accept();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (!error) {
        // With 32 sockets open, the 33rd is accepted and closed at once, without an answer.
        if (connections < kMaxConnections) {
          ++connections;
          // A frame's last segment must not wait for the page's delayed acknowledgement.
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          serve_http(std::make_shared<beast::tcp_stream>(std::move(socket)));
        }  // else the socket closes as it goes out of scope
      }
      // Re-armed after errors too; otherwise one failed accept would end all accepting.
      accept();
    });
  }

  // Buffer and parser must outlive the asynchronous read, so they share one allocation held by its
  // handler.
  struct Request {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
  };

  void serve_http(std::shared_ptr<beast::tcp_stream> stream) {
    auto request = std::make_shared<Request>();
    request->parser.header_limit(8192);
    request->parser.body_limit(0);
    // Not renewed later, so the same ten seconds cover reading the request and writing a plain
    // response.
    stream->expires_after(kRequestTimeout);
    http::async_read(*stream, request->buffer, request->parser,
                     [this, stream, request](beast::error_code error, std::size_t) {
                       // A timeout, an oversized header or a request with a body ends here; the
                       // socket closes with its last reference, unanswered.
                       if (error) {
                         --connections;
                         return;
                       }
                       answer(stream, request->parser.release());
                     });
  }

  void respond(std::shared_ptr<beast::tcp_stream> stream, http::status status, std::string_view type, std::string body,
               unsigned version) {
    auto response = std::make_shared<http::response<http::string_body>>(status, version);
    response->set(http::field::content_type, beast::string_view(type.data(), type.size()));
    // Asset bodies can contain the token, so they must not stay in a cache.
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->set("Content-Security-Policy",
                  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
    response->keep_alive(false);
    response->body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment.
    response->prepare_payload();
    http::async_write(*stream, *response, [this, stream, response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      --connections;
    });
  }

  void answer(std::shared_ptr<beast::tcp_stream> stream, http::request<http::empty_body> request) {
    std::string_view path, given;
    split_target(std::string_view(request.target().data(), request.target().size()), path, given);
    const unsigned version = request.version();
    // Checked before path and method, so a request without the token gets 403 whether or not the
    // path exists.
    if (!same_secret(given, token))
      return respond(stream, http::status::forbidden, "text/plain", "the view's URL with its token is needed\n",
                     version);
    if (websocket::is_upgrade(request)) {
      const auto origin = request[http::field::origin];
      if (path != "/socket" || (!origin.empty() && std::string_view(origin.data(), origin.size()) != origin_text()))
        return respond(stream, http::status::forbidden, "text/plain", "no such socket\n", version);
      // Lifts the request deadline, which would otherwise cut the long-lived socket; the WebSocket
      // timeouts set below take over.
      stream->expires_never();
      auto page = std::make_shared<Page>(*this, ++last_page, websocket::stream<beast::tcp_stream>(std::move(*stream)));
      page->ws.read_message_max(max_message);
      page->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      page->ws.async_accept(request, [this, page](beast::error_code error) {
        if (error) {
          // The page is not in the map yet, so forget() would not lower the count.
          --connections;
          return;
        }
        // Registered before on_open runs, so that the callback can already reach the page by its
        // id.
        pages[page->id] = page;
        if (owner.on_open) owner.on_open(page->id);
        page->read();
      });
      return;
    }
    if (request.method() != http::verb::get)
      return respond(stream, http::status::method_not_allowed, "text/plain", "GET only\n", version);
    for (const Asset& asset : assets) {
      if (asset.path != path) continue;
      std::string body(asset.body);
      // Each search restarts at the beginning; it ends because the token is hex digits and cannot
      // form the seven-character marker again.
      for (std::size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, token);
      return respond(stream, http::status::ok, asset.content_type, std::move(body), version);
    }
    respond(stream, http::status::not_found, "text/plain", "not found\n", version);
  }

  std::string origin_text() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // Read, write and close handlers may each report the same page. Only the call that really erases
  // it lowers the count.
  void forget(int id) {
    if (pages.erase(id) != 0) --connections;
  }

  // A pending accept keeps the context supplied with work, so run_for() goes on handling events
  // until the wait is over instead of returning after the first.
  void run(std::chrono::milliseconds wait) {
    if (io.stopped()) io.restart();
    if (wait.count() == 0) {
      io.poll();
    } else {
      io.run_for(wait);
    }
  }

  Server& owner;
  // A view only: the caller's asset array and the texts it points to must outlive the server.
  std::span<const Asset> assets;
  std::size_t max_message;
  // Declared before the acceptor and the pages, which are built on it, and therefore destroyed
  // after them.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string token;
  std::map<int, std::shared_ptr<Page>> pages;
  std::size_t connections = 0;
  // Incremented before use, so ids start at 1; a failed handshake uses one up too.
  int last_page = 0;
};

// The callbacks are still empty here. That is harmless to set up, since handlers first run in
// poll() or run_for(), leaving the owner time to install them.
Server::Server(std::uint16_t port, std::span<const Asset> assets, std::size_t max_message)
    : impl_(std::make_unique<Impl>(*this, port, assets, max_message)) {}

Server::~Server() = default;

// Asked of the socket, so a requested port 0 yields the one actually assigned.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + impl_->token; }
const std::string& Server::token() const { return impl_->token; }
void Server::poll() { impl_->run(std::chrono::milliseconds(0)); }
void Server::run_for(std::chrono::milliseconds wait) { impl_->run(wait); }
std::size_t Server::pages() const { return impl_->pages.size(); }

void Server::send_text(int page, std::string text) {
  const auto found = impl_->pages.find(page);
  // An id whose page has gone is ignored, so callers need not track closings.
  if (found != impl_->pages.end()) found->second->send(std::make_shared<const std::string>(std::move(text)), false);
}

void Server::send_binary(int page, std::string bytes) {
  const auto found = impl_->pages.find(page);
  if (found != impl_->pages.end()) found->second->send(std::make_shared<const std::string>(std::move(bytes)), true);
}

void Server::broadcast_text(const std::string& text) {
  if (impl_->pages.empty()) return;
  const auto shared = std::make_shared<const std::string>(text);
  // Walks a copy of the map, so a change to pages cannot invalidate the loop. All queues share one
  // string, yet its size counts in full against each page's limit.
  for (auto& [id, page] : std::map(impl_->pages)) page->send(shared, false);
}

void Server::broadcast_binary(const std::string& bytes) {
  if (impl_->pages.empty()) return;
  const auto shared = std::make_shared<const std::string>(bytes);
  for (auto& [id, page] : std::map(impl_->pages)) page->send(shared, true);
}

void Server::broadcast_frame(std::shared_ptr<const std::string> frame) {
  for (auto& [id, page] : std::map(impl_->pages)) {
    // Overwrites an unsent frame: if frame 1 is being written when 2 and 3 arrive, 3 follows and 2
    // is dropped. Frames bypass the queued-byte limit, and a null pointer just clears the waiting
    // one.
    page->frame = frame;
    page->write();
  }
}

}  // namespace vboard::view
