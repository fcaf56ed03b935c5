/*
 * Opens a WebSocket to the relay, over TLS or, for this computer only, in the clear. connect_relay
 * takes the base address apart and refuses unfit paths and tokens before any network use, then
 * resolves, connects, does the TLS handshake and last the WebSocket one. One deadline covers these
 * steps: when it passes it aborts the socket, the pending step fails, and the error is reported as
 * a timeout.
 */
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/relay/deadline.hpp"
#include "client/relay/relay.hpp"

namespace qm::relay {
namespace {

namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

std::mutex trusted_lock;
std::vector<std::string> trusted_for_tests;

struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string prefix;  // the base address's own path, if any
};

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  boost::system::error_code error;
  const asio::ip::address parsed = asio::ip::make_address(host, error);
  return !error && parsed.is_loopback();
}

Result<Target> parse_base(std::string_view base) {
  Target target;
  if (base.starts_with("wss://")) {
    target.secure = true;
    base.remove_prefix(6);
  } else if (base.starts_with("ws://")) {
    base.remove_prefix(5);
  } else {
    return fail("the relay address must begin with wss://");
  }
  const std::size_t end = base.find_first_of("/?#");
  std::string_view authority = base.substr(0, end);
  target.prefix = end == std::string_view::npos ? "" : std::string(base.substr(end));
  // The request path is appended to the prefix, so after a "?" or "#" it would land in the query
  // or the fragment.
  if (target.prefix.find_first_of("?#") != std::string::npos) {
    return fail("the relay address can't hold a query");
  }
  if (authority.find('@') != std::string_view::npos) {
    return fail("the relay address can't hold a user name");
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("the relay address has a broken host");
    // In "[::1]" the closing bracket is at 4, so three characters are taken from 1 on.
    target.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("the relay address has a broken host");
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails further down: "::1" leaves an empty host, and
    // "fe80::1" a port of ":1".
    const std::size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty()) return fail("the relay address names no host");
  // A bare colon, as in "host:", also gets the default port.
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // Testing value before each step keeps it from overflowing on long input; the last digit is
      // covered by the test after the loop.
      if (c < '0' || c > '9' || value > 65535) return fail("the relay address has a broken port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("the relay address has a broken port");
    target.port = std::string(port);
  } else {
    target.port = target.secure ? "443" : "80";
  }
  if (!target.secure && !is_loopback_host(target.host)) {
    return fail("the relay address must begin with wss:// (ws:// only reaches this computer)");
  }
  // Keeps the brackets and the port as written, as the Host header needs them.
  target.host_header = std::string(authority);
  return target;
}

// A request line with a space, a line break or a control byte in its path would say
// something else than meant.
bool path_allowed(std::string_view path) {
  // Bytes from 0x80 up fail whether char is signed or not.
  return std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Visible ASCII, the space and the horizontal tab; Beast itself takes any byte.
bool header_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A template because the TLS and plain streams are different types. The decorator keeps its own
// copy of the authorization, since the stream outlives this call. `status` is set only when the
// relay answered with a refusal.
template <class Stream>
asio::awaitable<Result<void>> open_websocket(Stream& stream, const Target& target,
                                             const std::string& request_target,
                                             const std::optional<std::string>& authorization,
                                             const Limits& limits,
                                             std::optional<unsigned>& status) {
  stream.set_option(
      websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "Quillmere");
        if (authorization) req.set(beast::http::field::authorization, *authorization);
      }));
  websocket::response_type response;
  auto [error] =
      co_await stream.async_handshake(response, target.host_header, request_target, use_tuple);
  if (error) {
    // Only a refused upgrade is the relay's answer; anything else never got one.
    if (error == websocket::error::upgrade_declined && response.result_int() != 101) {
      status = response.result_int();
    }
    co_return fail(error.message());
  }
  // From now on the limit bounds only the closing handshake, so that a close never hangs;
  // the opening has the caller's deadline.
  stream.set_option(
      websocket::stream_base::timeout{limits.connect, websocket::stream_base::none(), false});
  co_return Result<void>();
}

}  // namespace

// Counts for connections started later, as each one builds its own context.
void trust_for_tests(std::string pem) {
  std::lock_guard lock(trusted_lock);
  trusted_for_tests.push_back(std::move(pem));
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_relay(std::string path,
                                                                  std::optional<std::string> token,
                                                                  Limits limits) {
  const std::optional<std::string> base = address();
  if (!base) co_return fail(std::string(NO_RELAY_TEXT));
  QM_CO_TRY_ASSIGN(Target target, parse_base(*base));
  if (!path_allowed(path)) co_return fail("a relay path can't hold that character");
  std::optional<std::string> authorization;
  if (token) {
    // The token itself never appears in an error.
    if (!header_allowed(*token)) co_return fail(std::string(BAD_HEADER_TEXT));
    authorization = "Bearer " + *token;
  }
  const std::string request_target = target.prefix + "/" + path;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<WebSocket> socket;
  if (target.secure) {
    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ignored;
    context.set_default_verify_paths(ignored);
    {
      std::lock_guard lock(trusted_lock);
      for (const std::string& pem : trusted_for_tests) {
        context.add_certificate_authority(asio::buffer(pem), ignored);
      }
    }
    // The SSL object keeps the context's settings alive once made.
    WebSocket::Secure stream(executor, context);
    // Must come before the handshake: the chain is checked, and the certificate has to name
    // target.host.
    stream.next_layer().set_verify_mode(ssl::verify_peer);
    stream.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
    boost::system::error_code not_ip;
    asio::ip::make_address(target.host, not_ip);
    // Server name indication takes host names only, so it is left out when the host parses as an
    // IP address.
    if (not_ip) SSL_set_tlsext_host_name(stream.next_layer().native_handle(), target.host.c_str());
    socket = std::make_shared<WebSocket>(std::move(stream));
  } else {
    socket = std::make_shared<WebSocket>(WebSocket::Plain(executor));
  }

  // Shared, because the deadline's callback holds it too.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  Deadline deadline(executor, limits.connect, [socket, resolver] {
    resolver->cancel();
    socket->abort();
  });
  const auto failed = [&](std::optional<unsigned> status, std::string cause) -> Error {
    // Asked first, because after an expiry the cause is only the cancelled operation's own error.
    if (deadline.passed()) return Error(std::string(OFFLINE_TEXT), fail("timed out"));
    return relay_error_message(ConnectFailure{status, std::move(cause)});
  };

  auto [resolve_error, endpoints] =
      co_await resolver->async_resolve(target.host, target.port, use_tuple);
  if (resolve_error) co_return failed(std::nullopt, resolve_error.message());
  auto [connect_error, endpoint] =
      co_await asio::async_connect(socket->tcp(), endpoints, use_tuple);
  (void)endpoint;
  if (connect_error) co_return failed(std::nullopt, connect_error.message());

  std::optional<unsigned> status;
  Result<void> opened;
  // TLS must be up before the WebSocket request goes out, as that request carries the token.
  if (auto* secure = socket->secure()) {
    auto [tls_error] =
        co_await secure->next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_error) co_return failed(std::nullopt, tls_error.message());
    opened =
        co_await open_websocket(*secure, target, request_target, authorization, limits, status);
  } else {
    opened = co_await open_websocket(*socket->plain(), target, request_target, authorization,
                                     limits, status);
  }
  if (!opened) co_return failed(status, opened.error().message());
  deadline.met();
  // The timer may have fired after the handshake succeeded but before this task ran on; the socket
  // is then already aborted and must not be handed out.
  if (deadline.passed()) co_return failed(std::nullopt, "timed out");

  boost::system::error_code ignored;
  // Small messages go out at once instead of waiting to be joined; a failure here costs only
  // speed.
  socket->tcp().set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

}  // namespace qm::relay
