/*
 * Serves the page, its icon and its fonts over HTTPS and turns requests for /ws into WebSocket
 * sessions. accept_loop has the agent admit each connection and gives it a strand;
 * serve_connection does the TLS handshake and answers requests until the connection ends or is
 * upgraded, when browser_socket takes over. Two threads run the loop. Shutdown depends on its
 * order: cut the ringers off, stop the loop, destroy the listener and then the loop, and join the
 * session threads last.
 */
#include "agent/web/server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/web/assets.hpp"
#include "agent/web/identity.hpp"
#include "agent/web/socket.hpp"
#include "platform/net/socket.hpp"

namespace qm::web {

namespace {

namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Whatever isn't named here is blocked, so a new kind of resource in the page needs its own
// directive. Scripts and styles must be inline; connections and fonts come from the page's origin,
// and images from there or from blob URLs.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' blob:; font-src 'self'";
// Requests carry no body worth keeping; a larger one ends the connection.
constexpr std::size_t kBodyLimit = 16 * 1024;

using Request = http::request<http::string_body>;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool same_text(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only the page's own origin, or none (programs that are not browsers), may open the
// socket: any site a person visits could otherwise drive this computer through it.
bool origin_allowed(const Request& request) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  auto host = request.find(http::field::host);
  if (host == request.end()) return false;
  return same_text(origin->value(), "https://" + std::string(host->value()));
}

// The response only points at the body, which must outlive the write; the embedded assets do.
// prepare_payload comes after the body is set, because it derives Content-Length from it.
http::response<http::span_body<const char>> asset(const Request& request, std::string_view body,
                                                  std::string_view type) {
  http::response<http::span_body<const char>> response{http::status::ok, request.version()};
  response.set(http::field::content_type, type);
  response.body() = {body.data(), body.size()};
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// Unlike an asset, the text is made here, so the response owns it. For not_found it is "Not
// Found".
http::response<http::string_body> refusal(const Request& request, http::status status) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(http::obsolete_reason(status));
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// The response is taken by value, so it lives in the coroutine's frame until the write is over.
// False, after a failed write or when the connection isn't to be kept, tells the caller to end it.
template <class Stream, class Response>
awaitable<bool> answer(Stream& stream, Response response) {
  beast::error_code ec;
  const bool again = response.keep_alive();
  co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
  co_return !ec && again;
}

// Runs detached, so everything it needs is passed by value and kept in its frame. That includes
// the opening, which is held until the upgrade or dropped by an earlier return.
awaitable<void> serve_connection(tcp::socket socket, agent::Agent::Stranger opening,
                                 std::shared_ptr<Shared> shared,
                                 std::shared_ptr<ssl::context> tls) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  // From the accept on, the handshake included, until the upgrade.
  beast::get_lowest_layer(stream).expires_after(kConnectionLimit);
  beast::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    // A parser reads a single message, so each request gets a new one. The buffer stays outside
    // the loop because one read may already take in bytes of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const Request& request = parser.get();
    const std::string_view target = request.target();
    const bool get = request.method() == http::verb::get;
    bool again = false;
    // Method, upgrade headers and origin are checked while the stream is still here, so a refusal
    // can go out as plain HTTP and the connection may carry further requests.
    if (target == "/ws") {
      if (!get) {
        again = co_await answer(stream, refusal(request, http::status::method_not_allowed));
      } else if (!beast::websocket::is_upgrade(request)) {
        again = co_await answer(stream, refusal(request, http::status::upgrade_required));
      } else if (!origin_allowed(request)) {
        again = co_await answer(stream, refusal(request, http::status::forbidden));
      } else {
        // The stream is moved away, so this branch has to return and must not reach the loop
        // again. The request stays valid, as the parser owns it.
        WebSocket ws(std::move(stream));
        ws.read_message_max(kMessageLimit);
        co_await ws.async_accept(request, redirect_error(use_awaitable, ec));
        if (ec) co_return;
        opening.release();
        // Without this the connection limit would go on running and cut the session off;
        // browser_socket guards its steps with its own timers.
        beast::get_lowest_layer(ws).expires_never();
        co_await browser_socket(std::move(ws), std::move(shared));
        co_return;
      }
    } else if (target == "/" || target == "/icon.png" || target == "/sans.ttf" ||
               target == "/serif.ttf") {
      if (!get) {
        again = co_await answer(stream, refusal(request, http::status::method_not_allowed));
      } else if (target == "/") {
        auto response = asset(request, page(), "text/html; charset=utf-8");
        // Keeps the page out of caches, so a reload asks the running program for it. The next
        // header keeps other pages from framing it.
        response.set(http::field::cache_control, "no-store");
        response.set("x-frame-options", "DENY");
        response.set("content-security-policy", kPolicy);
        again = co_await answer(stream, std::move(response));
      } else if (target == "/icon.png") {
        again = co_await answer(stream, asset(request, icon(), "image/png"));
      } else if (target == "/sans.ttf") {
        again = co_await answer(stream, asset(request, sans_font(), "font/ttf"));
      } else {
        again = co_await answer(stream, asset(request, serif_font(), "font/ttf"));
      }
    } else {
      again = co_await answer(stream, refusal(request, http::status::not_found));
    }
    if (!again) co_return;
  }
}

// The acceptor is borrowed from Server, which resets it only after stopping the loop.
awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared,
                            std::shared_ptr<ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Each socket gets its own strand, so the two loop threads never run one connection's handlers
    // at the same time.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    // The listening socket itself is unusable here, so trying again would only fail every 50
    // milliseconds.
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
      std::fprintf(stderr, "browser link stopped: %s\n", ec.message().c_str());
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    beast::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    auto address = SocketAddress::from_sockaddr(peer.data(), static_cast<socklen_t>(peer.size()));
    // The peer may be gone already, and without its address the opening can't be counted. Leaving
    // the iteration destroys the socket, which closes it.
    if (ignored || !address) continue;
    // Openings count with the viewer port's: a flood of half-open connections is closed at
    // once rather than starving the page or the agent.
    std::optional<agent::Agent::Stranger> opening = shared->agent->take_opening(*address);
    if (!opening) continue;
    // Sends small messages at once instead of gathering them. The connection works without the
    // option, so a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // Taken beforehand, because the call below moves the socket in the same argument list and the
    // order of evaluating arguments isn't fixed.
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), std::move(*opening), shared, tls),
                   asio::detached);
  }
}

// Owns the loop, its threads and the listener copy. io_ is declared before acceptor_ because the
// acceptor is built on it; both can be emptied, so that shutdown can destroy them in its own
// order.
class Server final : public agent::BrowserServer {
 public:
  Server(std::shared_ptr<Shared> shared, std::shared_ptr<ssl::context> tls)
      : shared_(std::move(shared)), tls_(std::move(tls)), acceptor_(std::in_place, *io_) {}
  ~Server() override { shutdown(); }

  // Takes over fd in every case. Until assign succeeds it is closed by hand; afterwards the
  // acceptor owns it, so later failures just return.
  Result<void> start(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // assign needs the protocol, and only the socket itself knows whether it is IPv4 or IPv6.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      const Error error = Error::from_errno("browser listener");
      ::close(fd);
      return error;
    }
    beast::error_code ec;
    acceptor_->assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail("browser listener: " + ec.message());
    }
    acceptor_->non_blocking(true, ec);
    if (ec) return fail("browser listener: " + ec.message());
    // Only queued for now. It must come before the threads, since run() returns at once when the
    // loop has no work; the pending accept then keeps it going.
    asio::co_spawn(*io_, accept_loop(*acceptor_, shared_, tls_), asio::detached);
    try {
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
    } catch (const std::system_error& error) {
      // If the second thread can't start, the first is already running and has to be stopped and
      // joined.
      shutdown();
      return fail(std::string("couldn't start a thread: ") + error.what());
    }
    return {};
  }

  void shutdown() override {
    // The destructor may follow an explicit call: the body runs once, and a second caller waits
    // until it is over.
    std::call_once(once_, [this] {
      // Waits for a ring in progress, as both take Live's mutex; later rings do nothing. It has to
      // precede the destruction of the loop they post to.
      shared_->live->end();
      io_->stop();
      for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
          thread.detach();
        } else if (thread.joinable()) {
          thread.join();
        }
      }
      // The listener copy first, so the port is free for a new server when this returns.
      beast::error_code ignored;
      acceptor_->close(ignored);
      acceptor_.reset();
      // Every connection's work goes with the loop, closing its socket; the sessions'
      // threads then see their pipes closed.
      io_.reset();
      // Joining any earlier could hang: a session thread may be blocked on a pipe that is closed
      // only when its coroutine's frame is destroyed with the loop.
      shared_->crew->join_all();
    });
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::once_flag once_;
};

// Builds a context for TLS 1.2 and 1.3 from the PEM text in memory.
Result<std::shared_ptr<ssl::context>> tls_context(const store::CertificatePair& pair) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  beast::error_code ec;
  tls->use_certificate_chain(asio::buffer(pair.certificate), ec);
  if (ec) return fail("the certificate was refused: " + ec.message());
  tls->use_private_key(asio::buffer(pair.private_key), ssl::context::pem, ec);
  if (ec) return fail("the private key was refused: " + ec.message());
  // Found here, a mismatched pair is an error at the start instead of a failure in each handshake.
  if (SSL_CTX_check_private_key(native) != 1) {
    return fail("the private key doesn't belong to the certificate");
  }
  return tls;
}

}  // namespace

Result<std::unique_ptr<agent::BrowserServer>> serve(std::shared_ptr<agent::Agent> agent,
                                                    net::Listener listener, SessionMaker sessions) {
  QM_TRY_ASSIGN(store::CertificatePair pair, load_identity(agent->options().folder));
  auto tls = tls_context(pair);
  if (!tls) return std::move(tls).error().context("preparing browser link");
  auto shared = std::make_shared<Shared>(Shared{
      std::move(agent), std::move(sessions), std::make_shared<Live>(), std::make_shared<Crew>()});
  auto server = std::make_unique<Server>(std::move(shared), std::move(*tls));
  // The descriptor is released only when all else is ready; from here start() answers for it. If
  // it fails, the server's destructor cleans up the rest.
  QM_TRY(server->start(std::move(listener).release()));
  return std::unique_ptr<agent::BrowserServer>(std::move(server));
}

agent::BrowserStarter browsers(SessionMaker sessions) {
  return [sessions = std::move(sessions)](std::shared_ptr<agent::Agent> agent,
                                          net::Listener listener) {
    // sessions is copied, not moved, so the starter can be called again.
    return serve(std::move(agent), std::move(listener), sessions);
  };
}

}  // namespace qm::web
