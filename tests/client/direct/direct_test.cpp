/*
 * Exercises the direct QUIC path between two peers from the bottom up. It starts with address
 * filtering and the STUN message format, goes on to STUN exchanges over real loopback sockets and
 * single QUIC connections, and ends with whole TCP-over-QUIC transfers. The end-to-end tests share
 * one order of calls: gather an offer, pass its candidates to answer(), then connect the offer to
 * the candidates that come back. Coroutine work runs on a strand of the relay runtime while the
 * test thread blocks for its result. Tests that need a usable interface address are skipped on
 * machines without one.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <random>
#include <thread>

#include "client/direct/direct.hpp"
#include "client/relay/runtime.hpp"
#include "tools/stun_double.hpp"

namespace qm::direct {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only well-formed literals, with IPv6
// addresses in brackets and a port at the end.
SocketAddress at(std::string_view text) {
  return *SocketAddress::parse(text);
}

// The same seed gives the same bytes on each run, so a failed comparison can be reproduced. Each
// byte is the low eight bits of one generator output.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(DirectPath, UsableAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5:40000", true},
      {"10.0.0.1:1024", true},
      {"172.16.0.1:5000", true},
      {"240.0.0.1:5000", true},
      {"203.0.113.7:5000", true},
      {"192.168.1.5:1023", false},
      {"0.0.0.0:5000", false},
      {"255.255.255.255:5000", false},
      {"127.0.0.1:5000", false},
      {"127.255.0.1:5000", false},
      {"169.254.3.4:5000", false},
      {"224.0.0.251:5000", false},
      {"239.1.1.1:5000", false},
      {"[::ffff:10.0.0.1]:5000", true},
      {"[::ffff:127.0.0.1]:5000", false},
      {"[::ffff:169.254.0.1]:5000", false},
      {"[::]:5000", false},
      {"[::1]:5000", false},
      {"[fe80::1]:5000", false},
      {"[febf::1]:5000", false},
      {"[ff02::1]:5000", false},
      {"[fd00::2]:5000", true},
      {"[2001:db8::1]:5000", true},
      {"[2001:db8::1]:80", false},
  };
  for (const auto& [text, usable] : cases) EXPECT_EQ(usable_address(at(text)), usable) << text;
}

TEST(DirectPath, DialListMapping) {
  std::vector<SocketAddress> theirs = {at("127.0.0.1:5000"), at("[2001:db8::1]:5000"),
                                       at("10.0.0.1:5000")};
  // On a dual-stack socket the IPv4 candidate comes back in mapped form, because an IPv6 socket
  // can't send to a plain IPv4 address. Loopback is dropped and the order of the rest is kept.
  EXPECT_EQ(dial_list(theirs, true),
            (std::vector<SocketAddress>{at("[2001:db8::1]:5000"), at("[::ffff:10.0.0.1]:5000")}));
  // An IPv4 socket drops the IPv6 candidate, which still counts among the twelve.
  EXPECT_EQ(dial_list(theirs, false), (std::vector<SocketAddress>{at("10.0.0.1:5000")}));
  std::vector<SocketAddress> many;
  for (int i = 1; i <= 14; ++i)
    many.push_back(SocketAddress::v4({10, 0, 0, std::uint8_t(i)}, 5000));
  many.insert(many.begin() + 3, at("[2001:db8::1]:5000"));
  const auto four = dial_list(many, false);
  ASSERT_EQ(four.size(), 11u);
  EXPECT_EQ(four.back(), at("10.0.0.11:5000"));
  EXPECT_EQ(dial_list(many, true).size(), 12u);
  // Offered candidates: reflexive first, repeats and unusable ones out, at most twelve.
  auto offered =
      usable_candidates({at("198.51.100.4:6000")},
                        {at("127.0.0.1:6000"), at("198.51.100.4:6000"), at("192.168.0.2:6000")});
  EXPECT_EQ(offered, (std::vector<SocketAddress>{at("198.51.100.4:6000"), at("192.168.0.2:6000")}));
  EXPECT_EQ(usable_candidates({}, many).size(), 12u);
}

TEST(StunAnswers, Targets) {
  const std::vector<SocketAddress> resolved{at("[2001:db8::1]:3478"), at("192.0.2.1:3478"),
                                            at("192.0.2.2:3478"), at("[2001:db8::2]:3478")};
  // At most one target is taken per family, the first of each in resolver order, with IPv4 ahead
  // of IPv6 even though the resolver put IPv6 first here.
  EXPECT_EQ(stun_targets(resolved, true),
            (std::vector<SocketAddress>{at("[::ffff:192.0.2.1]:3478"), at("[2001:db8::1]:3478")}));
  EXPECT_EQ(stun_targets(resolved, false), (std::vector<SocketAddress>{at("192.0.2.1:3478")}));
  // An IPv4 socket can't reach an IPv6-only server, so the result is an empty list and not an
  // error.
  EXPECT_TRUE(stun_targets({at("[2001:db8::1]:3478")}, false).empty());
}

TEST(StunAnswers, WhatCounts) {
  const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes request = stun_request(id);
  ASSERT_EQ(request.size(), 20u);
  // A binding request is just the 20-byte header: type 0x0001, length 0 as there are no
  // attributes, the fixed magic cookie 0x2112A442, then the 12-byte transaction id.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  const SocketAddress four = at("203.0.113.9:40001");
  const SocketAddress six = at("[2001:db8::7]:40002");
  // The declared length is 3 but the attribute takes 8 bytes: 4 of header, 3 of value and 1 of
  // padding to a four-byte boundary. A parser that skipped only 7 would misread the address
  // attribute after it.
  const Bytes other_attribute{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};
  Bytes wrong_id = testing::StunDouble::success(request, four);
  // The id fills bytes 8 to 19, so this changes its last byte only and shows that the whole id is
  // compared.
  wrong_id[19] ^= 1;
  Bytes wrong_type = testing::StunDouble::success(request, four);
  // The type becomes 0x0111, a binding error response, where success is 0x0101.
  wrong_type[1] = 0x11;
  Bytes unknown_family = testing::StunDouble::success(request, four);
  // The first attribute's header is at bytes 20 to 23 and its value starts with a reserved byte,
  // so byte 25 is the family. 1 means IPv4 and 2 means IPv6; 3 is neither.
  unknown_family[25] = 3;
  Bytes short_six = testing::StunDouble::success(request, six);
  short_six[23] = 8;  // an IPv6 address in 8 bytes
  // Byte 23 is the low byte of the attribute's length. 20 of header, 4 of attribute header and 8
  // of value make 32, so the value is all there but too short for an IPv6 address.
  short_six.resize(32);
  Bytes short_attribute = testing::StunDouble::success(request, four);
  short_attribute[23] = 4;
  // The same sum with a 4-byte value: 20 + 4 + 4 = 28. That holds the family and port but no
  // address.
  short_attribute.resize(28);
  Bytes truncated = testing::StunDouble::success(request, four);
  // Here the attribute still declares 8 bytes of value while only 3 are left in the datagram, so
  // trusting the declared length would read past the end.
  truncated.resize(27);
  Bytes bare = testing::StunDouble::success(request, four);
  bare.resize(20);
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<SocketAddress> address;
  };
  const Case cases[] = {
      {"IPv4", testing::StunDouble::success(request, four), four},
      {"IPv6", testing::StunDouble::success(request, six), six},
      {"after another attribute", testing::StunDouble::success(request, four, other_attribute),
       four},
      {"another transaction", wrong_id, std::nullopt},
      {"not a success", wrong_type, std::nullopt},
      {"unknown family", unknown_family, std::nullopt},
      {"IPv6 under 20 bytes", short_six, std::nullopt},
      {"address under 8 bytes", short_attribute, std::nullopt},
      {"value cut off", truncated, std::nullopt},
      {"header only", bare, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stun_answer(c.datagram, id), c.address) << c.what;
}

// Shortens each STUN round to 250 ms. Tests that wait out silence base their timing on this value.
Limits quick() {
  Limits limits;
  limits.stun_wait = 250ms;
  return limits;
}

TEST(Stun, ReflexiveAddressesComeFirst) {
  // The double answers with this made-up address whatever the sender's real one is, so finding it
  // at the front proves that it came from the STUN answer and not from a local interface.
  const SocketAddress outside = at("203.0.113.50:41000");
  testing::StunDouble stun([&](ByteView request, const SocketAddress&) {
    return std::vector<Bytes>{testing::StunDouble::success(request, outside)};
  });
  auto offer = gather_candidates({"127.0.0.1", stun.port()}, quick());
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_FALSE(offer->candidates.empty());
  EXPECT_EQ(offer->candidates.front(), outside);
  for (const auto& c : offer->candidates) EXPECT_TRUE(usable_address(c)) << c.to_string();
}

TEST(Stun, RepeatsCountOnceAndSilenceCostsThreeRounds) {
  // Two targets: an answer repeated does not end the round, a second address does.
  const SocketAddress a = at("203.0.113.1:1111");
  const SocketAddress b = at("203.0.113.2:2222");
  int asked = 0;
  testing::StunDouble repeating([&](ByteView request, const SocketAddress&) {
    ++asked;
    // The first request gets address a twice and later ones get b. If the repeat counted as the
    // second target's answer, the round would end before b arrived and the result would lack it.
    if (asked == 1) {
      return std::vector<Bytes>{testing::StunDouble::success(request, a),
                                testing::StunDouble::success(request, a)};
    }
    return std::vector<Bytes>{testing::StunDouble::success(request, b)};
  });
  UdpSocket six(::socket(AF_INET6, SOCK_DGRAM, 0));
  const int off = 0;
  setsockopt(six.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(six.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const std::vector<SocketAddress> targets{
      mapped(SocketAddress::v4({127, 0, 0, 1}, repeating.port())),
      SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, repeating.port())};
  auto found = ask_stun(six, targets, quick());
  EXPECT_EQ(found, (std::vector<SocketAddress>{a, b}));

  testing::StunDouble silent([](ByteView, const SocketAddress&) { return std::vector<Bytes>{}; });
  const auto start = std::chrono::steady_clock::now();
  auto offer = gather_candidates({"127.0.0.1", silent.port()}, quick());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(offer);
  // Three silent rounds of 250 ms make 750 ms; the bound sits a little lower to allow for timer
  // slack. One target asked once per round gives the three requests.
  EXPECT_GE(took, 700ms);
  EXPECT_EQ(silent.requests(), 3u);
}

// coturn as a real STUN server: it names the loopback address and port we sent from.
TEST(Stun, RealServer) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The inner
    // scope ends the probe's life before the server is started on that port.
    UdpSocket probe(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof any;
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&any), &length);
    port = ntohs(any.sin_port);
  }
  // The exec makes the server replace the shell, so the pid from fork() is the server's own and
  // the later SIGTERM reaches it, not a shell in between.
  const std::string command =
      "exec /usr/bin/turnserver --stun-only --no-cli --no-tls --no-dtls "
      "--log-file stdout --simple-log --listening-ip 127.0.0.1 "
      "--listening-port " +
      std::to_string(port) + " >/dev/null 2>&1";
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves the child without running the exit handlers and
    // stream flushes it inherited from the test process.
    _exit(127);
  }
  UdpSocket socket(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&any), &length);
  std::vector<SocketAddress> found;
  // The server may not be listening yet when the first request goes out, so the question is
  // repeated until an answer comes or twenty tries are used up.
  for (int i = 0; i < 20 && found.empty(); ++i) {
    found = ask_stun(socket, {SocketAddress::v4({127, 0, 0, 1}, port)}, quick());
  }
  // The server is stopped and reaped before the assertions, so a failed one doesn't leave it
  // running.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], SocketAddress::v4({127, 0, 0, 1}, ntohs(any.sin_port)));
}

// ---- QUIC on loopback ----

struct LoopbackPair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
};

// Returns a raw descriptor that the callers pass on to Endpoint::open; nothing here closes it.
// Both kinds bind to the wildcard address and a kernel-chosen port, so callers learn the port from
// the endpoint. The dual-stack kind turns IPV6_V6ONLY off so that it also carries IPv4, in mapped
// form.
int bound_udp(bool dual) {
  int fd = ::socket(dual ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (dual) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  return fd;
}

// Runs a coroutine on the strand and blocks the calling thread until its value arrives. Call it
// from the test thread only: on a thread the strand needs, the wait would keep the coroutine from
// running. The handler can refer to the local promise because this frame stays alive while it
// waits.
template <class T>
T on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(strand, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    promise.set_value(std::move(value));
  });
  return future.get();
}

// The endpoint is bound to the wildcard address, which is no destination, so only its port is
// used. A dual-stack socket needs the mapped form of 127.0.0.1.
SocketAddress loopback_of(const Endpoint& endpoint, bool dual) {
  return dual ? mapped(SocketAddress::v4({127, 0, 0, 1}, endpoint.local().port()))
              : SocketAddress::v4({127, 0, 0, 1}, endpoint.local().port());
}

TEST(QuicEndpoint, HandshakeStreamAndTheFirstConnectionOnly) {
  for (bool dual : {true, false}) {
    SCOPED_TRACE(dual ? "dual-stack" : "IPv4");
    auto strand = relay::runtime().strand();
    auto identity = make_server_identity();
    ASSERT_TRUE(identity);
    auto server = Endpoint::open(strand, bound_udp(dual), *identity);
    auto first = Endpoint::open(strand, bound_udp(dual), std::nullopt);
    auto second = Endpoint::open(strand, bound_udp(dual), std::nullopt);
    ASSERT_TRUE(server && first && second);
    const auto where = loopback_of(**server, dual);
    // The coroutine reports the failed step as text, and an empty string means success. Fatal
    // ASSERT macros can't be used inside it, as they expand to a plain return. The endpoints are
    // passed as parameters and not captured, so the coroutine frame holds its own copies.
    auto outcome =
        on(strand,
           [](auto server, auto first, auto second,
              SocketAddress where) -> boost::asio::awaitable<std::string> {
             auto a = first->dial(where);
             if (!a) co_return "dial: " + a.error().text();
             auto ok = co_await (*a)->established(Connection::Deadline::clock::now() + 5s);
             if (!ok) co_return "first: " + ok.error().text();
             auto accepted = co_await server->accept(Connection::Deadline::clock::now() + 1s);
             if (!accepted) co_return "accept: " + accepted.error().text();
             // A second viewer's Initials go unanswered.
             auto b = second->dial(where);
             // This wait is meant to run out: success here is the failure case, since the server
             // already has its one connection.
             auto refused = co_await (*b)->established(Connection::Deadline::clock::now() + 1500ms);
             if (refused) co_return std::string("second connection answered");
             // The stream is opened and written to before the server waits for it, because a QUIC
             // peer learns of a new stream only from frames that arrive on it.
             if (auto s = (*a)->open_stream(); !s) co_return "stream: " + s.error().text();
             const Bytes hello = {'h', 'i'};
             if (auto w = co_await (*a)->write(hello); !w) co_return "write: " + w.error().text();
             auto opened =
                 co_await (*accepted)->stream_opened(Connection::Deadline::clock::now() + 2s);
             if (!opened) co_return "stream on the agent: " + opened.error().text();
             auto got = co_await (*accepted)->receive();
             if (!got || got->bytes != hello) co_return std::string("bytes lost");
             if ((*a)->max_datagram() < 1'000) co_return std::string("datagrams too small");
             (*a)->close(0);
             // Both sides of the closed connection are awaited before the endpoints are shut. The
             // second endpoint never got a connection, so it is shut without that wait.
             co_await first->idle();
             co_await server->idle();
             second->shut();
             first->shut();
             server->shut();
             co_return std::string();
           }(*server, *first, *second, where));
    EXPECT_EQ(outcome, "");
  }
}

// A connection with no certificate of a known issuer is still made (the peers authenticate
// inside), but a handshake signature that does not match the certificate fails it.
TEST(QuicEndpoint, AnyCertificateStillChecksTheSignature) {
  auto strand = relay::runtime().strand();
  auto real = make_server_identity();
  auto other = make_server_identity();
  ASSERT_TRUE(real && other);
  // The certificate comes from one identity and the key from another, so the server's handshake
  // signature can't be verified with the public key in the certificate.
  ServerIdentity mismatched{real->certificate, other->private_key};
  auto server = Endpoint::open(strand, bound_udp(false), mismatched);
  auto client = Endpoint::open(strand, bound_udp(false), std::nullopt);
  ASSERT_TRUE(server && client);
  auto where = loopback_of(**server, false);
  auto result =
      on(strand, [](auto client, SocketAddress where, auto server) -> boost::asio::awaitable<bool> {
        auto a = client->dial(where);
        // A failed dial returns true, which fails the test, so that it isn't mistaken for the
        // rejected handshake the test expects.
        if (!a) co_return true;
        auto ok = co_await (*a)->established(Connection::Deadline::clock::now() + 3s);
        client->shut();
        server->shut();
        co_return static_cast<bool>(ok);
      }(*client, where, *server));
  EXPECT_FALSE(result);
}

// ---- The direct path through this computer's own addresses ----

// The agent's viewer port: records who connected, echoes a reply, half-closes.
struct ViewerPort {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
  std::string peer;
  Bytes received;
  Bytes reply;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  void serve() {
    thread = std::thread([this] {
      boost::system::error_code error;
      tcp::socket socket = acceptor.accept(error);
      if (error) return;
      peer = socket.remote_endpoint().address().to_string();
      // Writing on its own thread lets both directions move at once. If each end wrote megabytes
      // before reading, both could stall on full socket buffers.
      std::thread writer([&] {
        boost::asio::write(socket, boost::asio::buffer(reply), error);
        socket.shutdown(tcp::socket::shutdown_send, error);
      });
      // Reads until the other side half-closes. End of stream is reported through error, so it is
      // the normal way out.
      boost::asio::read(socket, boost::asio::dynamic_buffer(received), error);
      writer.join();
    });
  }
  ~ViewerPort() {
    acceptor.close();
    if (thread.joinable()) thread.join();
  }
};

bool has_usable_interface(const std::vector<SocketAddress>& candidates) {
  return !candidates.empty();
}

StunServer no_stun() {
  return {"127.0.0.1", 9};
}
// With no STUN rounds the candidates are this machine's own interface addresses, and gathering
// doesn't wait for answers.
Limits no_stun_wait() {
  Limits limits;
  limits.stun_rounds = 0;
  return limits;
}

TEST(DirectEndToEnd, ExactBothWaysWithHalfCloses) {
  auto offer = gather_candidates(no_stun(), no_stun_wait());
  ASSERT_TRUE(offer);
  if (!has_usable_interface(offer->candidates)) GTEST_SKIP() << "no usable interface address";
  ViewerPort viewer_port;
  // The two directions differ in seed and in length, 4 MiB here and 4 MiB + 7 the other way, so
  // swapped, mixed or cut data can't pass. The odd length also keeps the end of the stream off any
  // round block boundary.
  viewer_port.reply = random_bytes(4 << 20, 2);
  viewer_port.serve();
  auto answered = answer(offer->candidates, viewer_port.port(), no_stun(), no_stun_wait());
  ASSERT_TRUE(answered) << answered.error().text();
  // A dead candidate first: the race goes on to the live ones.
  std::vector<SocketAddress> theirs = answered->candidates;
  theirs.insert(theirs.begin(), at("192.0.2.254:9"));
  theirs.insert(theirs.begin(), SocketAddress::v4({198, 51, 100, 77}, 40000));
  // connect() is called on an rvalue and uses up the offer, so nothing below may touch it.
  auto local = std::move(*offer).connect(theirs);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->address_text(), "127.0.0.1");

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), local->port()));
  const Bytes sent = random_bytes((4 << 20) + 7, 1);
  Bytes got;
  std::thread writer([&] {
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(sent), error);
    socket.shutdown(tcp::socket::shutdown_send, error);
  });
  boost::system::error_code error;
  boost::asio::read(socket, boost::asio::dynamic_buffer(got), error);
  writer.join();
  // Joining first makes the other thread's writes to received and peer complete and visible to the
  // checks below.
  viewer_port.thread.join();
  EXPECT_TRUE(got == viewer_port.reply) << got.size();
  EXPECT_TRUE(viewer_port.received == sent) << viewer_port.received.size();
  EXPECT_EQ(viewer_port.peer, "127.0.0.1");
  // The meeting ends some time after both directions have closed, so it is polled for up to about
  // 10 s.
  for (int i = 0; i < 100 && !answered->meeting.is_over(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(answered->meeting.is_over());
}

TEST(DirectEndToEnd, NoUsableCandidateFailsAtOnce) {
  auto offer = gather_candidates(no_stun(), no_stun_wait());
  ASSERT_TRUE(offer);
  const auto start = std::chrono::steady_clock::now();
  // Loopback and link-local are both unusable, which leaves nothing to dial. The error must come
  // at once and not after a connection timeout, hence the one-second bound below.
  auto local = std::move(*offer).connect({at("127.0.0.1:5000"), at("[fe80::1]:5000")});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), NO_PATH_TEXT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DirectEndToEnd, DroppingTheMeetingEndsThePath) {
  auto offer = gather_candidates(no_stun(), no_stun_wait());
  ASSERT_TRUE(offer);
  if (!has_usable_interface(offer->candidates)) GTEST_SKIP() << "no usable interface address";
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // An optional lets the test destroy the answer at a chosen moment. The inner scope gets rid of
  // the moved-from local, so the reset below ends the last Answer object.
  std::optional<Answer> answered;
  {
    auto a = answer(offer->candidates, acceptor.local_endpoint().port(), no_stun(), no_stun_wait());
    ASSERT_TRUE(a);
    answered.emplace(std::move(*a));
  }
  auto local = std::move(*offer).connect(answered->candidates);
  ASSERT_TRUE(local) << local.error().text();
  tcp::socket viewer(io);
  viewer.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), local->port()));
  boost::asio::write(viewer, boost::asio::buffer(std::string("hello")));
  tcp::socket agent = acceptor.accept();
  std::array<char, 5> hello{};
  // Receiving the greeting proves that the path works end to end before it is dropped, so the
  // later error can only follow from losing it.
  boost::asio::read(agent, boost::asio::buffer(hello));
  EXPECT_EQ(std::string(hello.data(), 5), "hello");
  const auto start = std::chrono::steady_clock::now();
  answered.reset();
  boost::system::error_code error;
  std::array<char, 16> rest{};
  // The agent side has sent nothing, so this read blocks until the connection ends. Either an end
  // of stream or a reset sets error.
  viewer.read_some(boost::asio::buffer(rest), error);
  EXPECT_TRUE(error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A viewer that makes the connection but never opens its stream: the agent gives up after
// its limit and closes the connection, which keep-alives would otherwise hold.
TEST(DirectEndToEnd, AgentClosesAConnectionWhoseStreamNeverCame) {
  auto offer = gather_candidates(no_stun(), no_stun_wait());
  ASSERT_TRUE(offer);
  if (!has_usable_interface(offer->candidates)) GTEST_SKIP() << "no usable interface address";
  Limits limits = no_stun_wait();
  limits.answer = 1500ms;
  auto answered = answer(offer->candidates, 9, no_stun(), limits);
  ASSERT_TRUE(answered);
  auto strand = relay::runtime().strand();
  // The client runs on the very socket the offer was gathered from, so it dials from the port the
  // agent was told about. release() gives up the offer's ownership, and the missing identity makes
  // this a client endpoint.
  auto client = Endpoint::open(strand, offer->socket.release(), std::nullopt);
  ASSERT_TRUE(client);
  // The list must match the socket's family, so IPv4 targets are mapped when it is IPv6.
  auto target = dial_list(answered->candidates, (*client)->local().is_v6()).front();
  auto ended = on(strand, [](auto client, SocketAddress target) -> boost::asio::awaitable<bool> {
    auto c = client->dial(target);
    if (!c) co_return false;
    if (!co_await (*c)->established(Connection::Deadline::clock::now() + 3s)) co_return false;
    co_await client->idle();  // the agent's close ends it
    client->shut();
    co_return true;
  }(*client, target));
  EXPECT_TRUE(ended);
  // The client has already seen the close; the agent's own bookkeeping gets up to about 5 s more
  // to mark the meeting as over.
  for (int i = 0; i < 50 && !answered->meeting.is_over(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(answered->meeting.is_over());
}

}  // namespace
}  // namespace qm::direct
