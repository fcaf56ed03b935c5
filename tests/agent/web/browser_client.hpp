#pragma once
// A raw HTTPS and WebSocket client over TLS for the browser server's tests: it does exactly
// what it is told, as a hostile program might, and trusts any certificate.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace qm::web::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline void set_read_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class Tls {
 public:
  explicit Tls(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(20))
      : stream_(io_, context_) {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
    if (connected_) set_read_timeout(beast::get_lowest_layer(stream_).native_handle(), read_limit);
  }
  bool handshake() {
    if (!connected_) return false;
    beast::error_code ec;
    stream_.handshake(ssl::stream_base::client, ec);
    return !ec;
  }
  // The server's certificate in PEM form.
  std::string certificate() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (!cert) return {};
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    X509_free(cert);
    return out;
  }
  // One request and its response; nothing when no response came.
  std::optional<http::response<http::string_body>> request(http::verb verb, std::string target,
                                                           std::optional<std::string> origin = {},
                                                           bool upgrade = false) {
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (origin) req.set(http::field::origin, *origin);
    if (upgrade) {
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::nullopt;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    parser.skip(verb == http::verb::head);
    http::read(stream_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  // Whether the server has closed the connection (reads up to the read limit).
  bool closed() {
    char byte;
    beast::error_code ec;
    stream_.read_some(asio::buffer(&byte, 1), ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }
  beast::ssl_stream<tcp::socket>& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  asio::io_context io_;
  ssl::context context_{ssl::context::tls_client};
  beast::ssl_stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// One browser socket.
class Socket {
 public:
  explicit Socket(std::uint16_t port,
                  std::chrono::milliseconds read_limit = std::chrono::seconds(20))
      : port_(port), tls_(port, read_limit), ws_(std::move(tls_.stream())) {}

  // The upgrade, with an Origin header when one is given.
  bool open(std::optional<std::string> origin = {}) {
    beast::error_code ec;
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port_), "/ws", ec);
    return !ec;
  }
  bool text(const std::string& message) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(message), ec);
    return !ec;
  }
  bool binary(const std::string& message) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(message), ec);
    return !ec;
  }
  struct Message {
    bool text = false;
    std::string data;
  };
  // The next message; nothing when the socket closed or the read limit passed.
  std::optional<Message> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  // The next text message, skipping binary ones.
  std::optional<std::string> read_text() {
    while (auto m = read()) {
      if (m->text) return m->data;
    }
    return std::nullopt;
  }
  int fd() { return beast::get_lowest_layer(ws_).native_handle(); }

 private:
  std::uint16_t port_;
  Tls tls_;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
};

}  // namespace qm::web::testing
