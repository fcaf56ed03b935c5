/*
 * Runs QUIC over an already bound UDP socket, with ngtcp2 for the protocol and GnuTLS for the
 * handshake. Endpoint owns the socket: its receive loop reads packets, routes them by destination
 * connection id, and creates a Connection either by dialing or on the first Initial packet when it
 * has an identity. Connection feeds packets to ngtcp2, whose callbacks only record state, fill
 * queues and notify signals; the coroutines that wait on those signals check that state again.
 * Outgoing bytes go through flush(), which runs after reads, writes and timer expiries. No locks
 * are taken, so everything has to run on the one strand.
 */
#include "client/direct/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "client/relay/runtime.hpp"

namespace qm::direct {
namespace {

using Clock = std::chrono::steady_clock;

// Short-header packets don't carry the length of their connection id, so route() decodes them with
// this fixed length. Ids that we issue must therefore be exactly this long.
constexpr std::size_t ID_LENGTH = 18;
constexpr std::size_t PACKET_BUFFER = 65'536;
// Bounds one flush() pass so that a busy connection gives the strand back. Dropped datagrams count
// toward it too, since a continue in that loop still advances the counter.
constexpr int PACKETS_PER_FLUSH = 64;
// What a short-header packet and a DATAGRAM frame add around a datagram's bytes: flags,
// our connection id, the longest packet number, the AEAD tag, frame type and length, with
// room for an acknowledgement the library puts beside it.
constexpr std::size_t DATAGRAM_OVERHEAD = 1 + ID_LENGTH + 4 + 16 + 1 + 4 + 24;
// Starts from NORMAL, then clears versions, ciphers and groups before adding some back, so what is
// listed after each clearing is all that remains. QUIC requires TLS 1.3 and forbids its middlebox
// compatibility mode, hence the first flag.
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

// The library has no clock of its own and works with the nanoseconds passed in. Every time given
// to it must come from this one steady clock, or the expiries it returns would mean nothing to
// time_of().
ngtcp2_tstamp timestamp(Clock::time_point at = Clock::now()) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}
// Reverses timestamp(): both count from the steady clock's epoch, so an expiry from the library
// can be set on a timer directly.
Clock::time_point time_of(ngtcp2_tstamp ts) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void fill_random(std::uint8_t* out, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) {
    // The system's generator failed: connection ids need only be unpredictable enough.
    static thread_local std::mt19937_64 fallback(std::random_device{}());
    // Each byte takes one step of the engine and keeps its low eight bits.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(fallback());
  }
}

Bytes random_id() {
  Bytes id(ID_LENGTH);
  fill_random(id.data(), id.size());
  return id;
}

ngtcp2_cid cid_of(ByteView bytes) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

// A path the library can hold on to for one call.
struct PathBuffer {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  // Holds pointers into the two members above, so a copied PathBuffer would still point at the
  // original's storage. Build it in place and keep it alive for the whole library call.
  ngtcp2_path path{};
  PathBuffer(const SocketAddress& l, const SocketAddress& r) {
    socklen_t local_length = 0;
    socklen_t remote_length = 0;
    local = l.to_sockaddr(&local_length);
    remote = r.to_sockaddr(&remote_length);
    path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), local_length};
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_length};
  }
};

// Falls back to a default address when the library's bytes can't be parsed, so callers get a value
// rather than an error.
SocketAddress address_of(const ngtcp2_addr& address) {
  auto parsed = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(address.addr),
                                             address.addrlen);
  return parsed ? *parsed : SocketAddress();
}

bool unspecified(const SocketAddress& address) {
  const auto& o = address.octets();
  return std::all_of(o.begin(), o.end(), [](std::uint8_t b) { return b == 0; });
}

Error library_error(std::string_view what, int code) {
  return Error(ngtcp2_strerror(code)).context(std::string(what));
}

// The only text ngtcp2 writes to the qlog callback that we read: one event per lost packet.
constexpr std::string_view LOST_EVENT = "\"name\":\"recovery:packet_lost\"";

}  // namespace

// Shorter ids sort first and memcmp decides only between equal lengths, so it never reads past the
// shorter one. A 4-byte id comes before an 18-byte one whatever their bytes. Two empty ids compare
// as equal without calling memcmp on pointers that may be null.
bool IdLess::operator()(const Bytes& a, const Bytes& b) const {
  if (a.size() != b.size()) return a.size() < b.size();
  return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// The one source of the tuning values: settings, limits, queue sizes and keep-alive are all read
// through here, so both ends of a connection built from this code agree on them.
TransportConfig transport_config() {
  return {};
}

int AnyCertificate::verify(gnutls_session_int* session) {
  // Never asked with both ends held to TLS 1.3; refuse anything older all the same.
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

// ---- Library callbacks ----

struct Connection::Ref {
  ngtcp2_crypto_conn_ref ref;
};

// The callbacks run inside ngtcp2 calls made by read(), flush() and on_timer(). The library must
// not be asked to read or write packets from within them, so they record what happened and leave
// sending to the code that made the call or waits on a signal.
struct Connection::Access {
  static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
  }

  // Ends the wait in established() and lets flush() begin sending datagrams, which it holds until
  // this flag is set. The endpoint's signal also fires, for callers watching several connections
  // at once.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    Connection& c = of(user_data);
    c.handshake_done_ = true;
    c.handshake_signal_.notify();
    if (auto endpoint = c.endpoint_.lock()) endpoint->changed_signal_.notify();
    return 0;
  }

  // The low two bits of a stream id tell who opened it and whether it is bidirectional; zero means
  // a bidirectional stream opened by the client. Ids 0 and 4 would match, 1 would not, and the
  // first match is kept.
  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    Connection& c = of(user_data);
    // The one stream the viewer opens; a second would be over the stream limit anyway.
    if (c.server_ && !c.stream_ && (stream_id & 0x3) == 0) {
      c.stream_ = stream_id;
      c.stream_signal_.notify();
    }
    return 0;
  }

  // Cuts the bytes into pieces of at most repair::PIECE, each with its own stream offset: PIECE +
  // 10 bytes at offset 500 become chunks at 500 and 500 + PIECE. No credit is returned here for
  // our stream; receive() does that when a chunk is taken. An end mark may come with no bytes at
  // all.
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                              void* user_data, void*) {
    Connection& c = of(user_data);
    if (!c.stream_ || *c.stream_ != stream_id) {
      // Not ours: give the flow-control credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
      ngtcp2_conn_extend_max_offset(conn, length);
      return 0;
    }
    for (std::size_t at = 0; at < length; at += repair::PIECE) {
      const std::size_t n = std::min(repair::PIECE, length - at);
      c.chunks_.push_back(repair::Incoming{repair::Incoming::Kind::Chunk, offset + at,
                                           Bytes(data + at, data + at + n)});
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.stream_ended_ = true;
    c.receive_signal_.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t length, void* user_data, void*) {
    Connection& c = of(user_data);
    if (!c.stream_ || *c.stream_ != stream_id) return 0;
    const std::uint64_t acked = offset + length;
    // Buffers are freed whole, because the library may still send again from any part that is not
    // acknowledged. With buffers of 100 and 50 bytes starting at 0, an acknowledgement up to 120
    // frees the first and moves unacked_start_ to 100; the second stays until 150.
    while (!c.unacked_.empty() && c.unacked_start_ + c.unacked_.front().size() <= acked) {
      c.unacked_start_ += c.unacked_.front().size();
      c.unacked_.pop_front();
    }
    c.write_signal_.notify();
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                          void* user_data, void*) {
    Connection& c = of(user_data);
    if (c.stream_ && *c.stream_ == stream_id) {
      // drained() waits for this flag, and the write signal below is what wakes it.
      c.stream_closed_ = true;
      c.write_signal_.notify();
      if (!c.stream_ended_ && !c.error_) {
        c.error_ = fail("the other computer reset the stream");
        c.wake_all();
      }
    }
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                          void* user_data, void*) {
    Connection& c = of(user_data);
    if (c.stream_ && *c.stream_ == stream_id && !c.stream_ended_) {
      c.error_ = fail("the other computer reset the stream");
      c.wake_all();
    }
    return 0;
  }

  // The peer has granted more room. The stream id isn't checked, because a woken write() flushes
  // again and the library decides what may go.
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data,
                                    void*) {
    of(user_data).write_signal_.notify();
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    Connection& c = of(user_data);
    // A full queue drops the newcomer and keeps the older ones. Datagrams carry no promise of
    // delivery, so nothing is reported to the peer.
    if (c.datagrams_.size() < transport_config().datagram_receive_queue) {
      c.datagrams_.emplace_back(data, data + length);
      c.receive_signal_.notify();
    }
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    fill_random(dest, length);
  }

  // The peer may address us by this id from now on, so it has to be in the endpoint's routes
  // before packets bearing it arrive. The library passes the length of our first id, which keeps
  // new ids at ID_LENGTH.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user_data) {
    Connection& c = of(user_data);
    Bytes id(length);
    fill_random(id.data(), id.size());
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    ngtcp2_cid_init(cid, id.data(), id.size());
    if (auto endpoint = c.endpoint_.lock()) endpoint->add_id(c.shared_from_this(), id);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection& c = of(user_data);
    Bytes id(cid->data, cid->data + cid->datalen);
    // remove_id() touches only the endpoint's routes, so the connection's own set is trimmed here;
    // otherwise gone() would try to remove the id again.
    c.ids_.erase(id);
    if (auto endpoint = c.endpoint_.lock()) endpoint->remove_id(id);
    return 0;
  }

  static void qlog(void* user_data, std::uint32_t, const void* data, std::size_t length) {
    std::string_view text(static_cast<const char*>(data), length);
    // One write may hold several events, so the search goes on one character past the last match
    // until no more are found.
    for (std::size_t at = text.find(LOST_EVENT); at != std::string_view::npos;
         at = text.find(LOST_EVENT, at + 1)) {
      ++of(user_data).counts_.lost;
    }
  }

  // The initial keys come from a connection id, and the two roles learn it at different times: the
  // server from the client's first packet, the client at its start and again after a Retry changes
  // the id. The rest is common to both.
  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
  }

  static void settings(ngtcp2_settings& s, const ngtcp2_cid& odcid) {
    const TransportConfig config = transport_config();
    ngtcp2_settings_default(&s);
    // Must come from the same clock as the times passed later, since the library measures its
    // timers against it.
    s.initial_ts = timestamp();
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    s.initial_rtt = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(config.initial_rtt).count());
    // The id the client chose for its first packet: dial() passes the one it made up, route() the
    // one it found in the header.
    s.qlog.odcid = odcid;
    s.qlog.write = qlog;
  }

  static void params(ngtcp2_transport_params& p) {
    const TransportConfig config = transport_config();
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = config.bidi_streams;
    p.initial_max_streams_uni = config.uni_streams;
    // The library's defaults give no flow-control credit at all.
    p.initial_max_stream_data_bidi_local = 8 << 20;
    // Local and remote here mean who opened the stream. The viewer receives on a stream it opened
    // and the agent on one opened by its peer, so both get 8 MiB; the whole connection gets 16
    // MiB. Receiving stops when this is used up unless receive() returns credit.
    p.initial_max_stream_data_bidi_remote = 8 << 20;
    p.initial_max_data = 16 << 20;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count());
    p.max_datagram_frame_size = config.max_datagram_frame;
  }
};

// ---- Connection ----

Connection::Connection(std::shared_ptr<Endpoint> endpoint, const asio::any_io_executor& executor)
    : endpoint_(endpoint),
      timer_(executor),
      ref_(std::make_unique<Ref>()),
      handshake_signal_(executor),
      stream_signal_(executor),
      write_signal_(executor),
      receive_signal_(executor) {
  ref_->ref.get_conn = Access::get_conn;
  ref_->ref.user_data = this;
}

// The order matters: the library's connection refers to the session, and the session to the
// credentials, so each goes before what it uses. The null checks cover a connection whose setup
// stopped half way.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Needs conn_ to exist, as the last step hands the session to it, and on the server side needs the
// endpoint to have an identity. A failure part way frees nothing here; the destructor releases
// whatever was allocated.
Result<void> Connection::set_up_tls(bool server) {
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) {
    return fail("couldn't prepare TLS credentials");
  }
  auto endpoint = endpoint_.lock();
  if (server) {
    const ServerIdentity& identity = *endpoint->identity_;
    gnutls_datum_t cert{const_cast<unsigned char*>(identity.certificate.data()),
                        static_cast<unsigned>(identity.certificate.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(identity.private_key.data()),
                       static_cast<unsigned>(identity.private_key.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(
            credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0) {
      return Error(gnutls_strerror(rv)).context("couldn't use the path's certificate");
    }
  } else {
    gnutls_certificate_set_verify_function(credentials_, AnyCertificate::verify);
  }
  if (gnutls_init(&session_,
                  (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    // Keeps the destructor from releasing a session that was never set up.
    session_ = nullptr;
    return fail("couldn't start a TLS session");
  }
  if (int rv = gnutls_priority_set_direct(session_, PRIORITY, nullptr); rv != 0) {
    return Error(gnutls_strerror(rv)).context("couldn't limit TLS to version 1.3");
  }
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0) return fail("couldn't prepare TLS for QUIC");
  // The library's GnuTLS glue reads this pointer as a connection reference, so it must be the Ref
  // member and not the Connection itself.
  gnutls_session_set_ptr(session_, &ref_->ref);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
    return fail("couldn't set TLS credentials");
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(PATH_NAME.data())),
                      static_cast<unsigned>(PATH_NAME.size())};
  // Mandatory makes the handshake fail when the peer doesn't offer the same protocol name, instead
  // of going on without one.
  if (gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return fail("couldn't set the application protocol");
  }
  if (!server &&
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, PATH_NAME.data(), PATH_NAME.size()) != 0) {
    return fail("couldn't set the server name");
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// Used when the connection fails or ends. Every kind of waiter is woken because each loop checks
// state_ or error_ for itself, and one left asleep without a deadline might not be woken again.
void Connection::wake_all() {
  if (auto endpoint = endpoint_.lock()) endpoint->changed_signal_.notify();
  handshake_signal_.notify();
  stream_signal_.notify();
  write_signal_.notify();
  receive_signal_.notify();
}

void Connection::read(const SocketAddress& local, const SocketAddress& remote, ByteView packet) {
  if (state_ == State::Closing) {
    // While closing, each packet that still arrives is answered with the same stored close packet,
    // in case the peer missed the first. Draining and gone connections stay silent.
    if (auto endpoint = endpoint_.lock(); endpoint && !close_packet_.empty()) {
      endpoint->send(local_, remote_, close_packet_);
    }
    return;
  }
  if (state_ != State::Open) return;
  // Handling the packet can end in gone(), which drops the endpoint's reference; this one keeps
  // the object alive until the method returns.
  auto self = shared_from_this();
  // The viewer's path keeps its bound address; the agent's is where the packet came to.
  PathBuffer path(server_ ? local : local_, remote);
  ngtcp2_pkt_info info{};
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path.path, &info, packet.data(), packet.size(), timestamp());
  if (rv != 0) {
    // The peer has closed, so QUIC allows us to send nothing more. The connection lingers to
    // absorb late packets, then goes.
    if (rv == NGTCP2_ERR_DRAINING) {
      state_ = State::Draining;
      if (!error_) error_ = fail("the other computer closed the direct path");
      wake_all();
      end_after_closing();
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      if (!error_) error_ = fail("the direct path was dropped");
      gone();
      return;
    }
    fail_with(library_error("the direct path failed", rv));
    return;
  }
  // The agent follows the viewer to the address its latest good packet came from, so a close
  // packet sent later reaches it there. Ordinary packets take their addresses from the library's
  // path instead.
  if (server_) remote_ = remote;
  // The packet may have produced acknowledgements, handshake bytes or new room to send, and the
  // library writes those out only when asked.
  flush();
}

void Connection::fail_with(Error error) {
  if (state_ != State::Open) return;
  // The first error is kept, since later ones tend to be consequences of it. It also has to be set
  // before state_ leaves Open, because the waiters dereference error_ as soon as they see another
  // state.
  if (!error_) error_ = std::move(error);
  ngtcp2_connection_close_error close;
  ngtcp2_connection_close_error_default(&close);
  ngtcp2_connection_close_error_set_transport_error_liberr(&close, NGTCP2_ERR_INTERNAL, nullptr, 0);
  send_close(close);
}

// Ends an open connection on purpose: the peer receives an application code, where fail_with()
// sends a transport error. On a connection that is already closing it does nothing, so it may be
// called more than once.
void Connection::close(std::uint64_t code) {
  if (state_ != State::Open) return;
  if (!error_) error_ = fail("the direct path was closed");
  ngtcp2_connection_close_error close;
  ngtcp2_connection_close_error_default(&close);
  ngtcp2_connection_close_error_set_application_error(&close, code, nullptr, 0);
  send_close(close);
}

void Connection::send_close(const ngtcp2_connection_close_error& close) {
  auto self = shared_from_this();
  Bytes buffer(PACKET_BUFFER);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer.data(),
                                                    buffer.size(), &close, timestamp());
  wake_all();
  // With no close packet to send there is nothing to repeat to the peer, so the closing period is
  // skipped.
  if (n <= 0) {
    gone();
    return;
  }
  close_packet_.assign(buffer.begin(), buffer.begin() + n);
  if (auto endpoint = endpoint_.lock()) endpoint->send(local_, remote_, close_packet_);
  state_ = State::Closing;
  end_after_closing();
}

void Connection::end_after_closing() {
  // Three probe timeouts give late packets time to arrive: a timeout of 100 ms makes a wait of 300
  // ms. Setting the timer also cancels the wait that schedule() left on it, so the same timer
  // serves both purposes.
  closing_until_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  timer_.expires_at(closing_until_);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->gone();
  });
}

// The final step for every ending, and harmless to repeat. It wakes the waiters, removes the
// routes and gives up the endpoint's reference; self keeps the object alive through that last
// part.
void Connection::gone() {
  if (state_ == State::Gone) return;
  auto self = shared_from_this();
  state_ = State::Gone;
  if (!error_) error_ = fail("the direct path ended");
  timer_.cancel();
  wake_all();
  if (auto endpoint = endpoint_.lock()) {
    // remove_id() leaves ids_ alone, so walking the set while calling it is sound; the set is
    // cleared afterwards.
    for (const Bytes& id : ids_) endpoint->remove_id(id);
    endpoint->forget(this);
  }
  ids_.clear();
}

// Writes packets until the library has no more, the window or pacing stops it, or the pass reaches
// its limit. Waiting datagrams go ahead of stream bytes once the handshake is done.
// Acknowledgements, handshake messages and probes go out through the stream call as well, even
// when there is no stream data.
void Connection::flush() {
  if (state_ != State::Open || !conn_) return;
  auto endpoint = endpoint_.lock();
  if (!endpoint) return;
  auto self = shared_from_this();
  // Shared by all connections on the thread, so its contents last only until the next packet is
  // written. That suffices because send() passes them to the kernel before returning.
  static thread_local Bytes buffer(PACKET_BUFFER);
  // One time serves the whole pass, and the same value goes to the pacing update at the end, which
  // counts the burst from it.
  const ngtcp2_tstamp now = timestamp();
  bool stream_blocked = false;
  bool held_back = false;  // the library wrote nothing though bytes wait: window or pacing
  int packets = 0;
  for (; packets < PACKETS_PER_FLUSH; ++packets) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = 0;
    if (!outgoing_datagrams_.empty() && handshake_done_) {
      const Bytes& datagram = outgoing_datagrams_.front();
      if (!window_leaves_room(datagram.size())) {
        outgoing_datagrams_.pop_front();
        continue;
      }
      ngtcp2_vec vec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, buffer.data(), buffer.size(),
                                      &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, now);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          outgoing_datagrams_.pop_front();  // too big now, or not taken by the peer
          continue;
        }
        fail_with(library_error("sending on the direct path", static_cast<int>(n)));
        return;
      }
      // A spare that cannot go now is worth nothing later: it is dropped, as the network
      // could have dropped it.
      outgoing_datagrams_.pop_front();
      if (n == 0) continue;
    } else {
      std::array<ngtcp2_vec, 8> vecs{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::int64_t stream_id = -1;
      // Offsets count from the start of the stream: unacked_start_ is where the oldest kept buffer
      // begins, handed_ is how far the library has taken bytes, written_ is the total accepted
      // from the caller.
      if (stream_ && !stream_blocked && !fin_sent_) {
        std::uint64_t at = unacked_start_;
        for (const Bytes& bytes : unacked_) {
          const std::uint64_t end = at + bytes.size();
          if (end > handed_ && count < vecs.size()) {
            // Skips what the library already has. With unacked_start_ 1000, buffers of 500 and 300
            // bytes and handed_ 1200, the first gives its last 300 bytes and the second all 300.
            const std::size_t skip = handed_ > at ? static_cast<std::size_t>(handed_ - at) : 0;
            vecs[count++] = {const_cast<std::uint8_t*>(bytes.data()) + skip, bytes.size() - skip};
          }
          at = end;
        }
        // True only if the gathered pieces reach the end of what was written: 1200 + 600 equals a
        // written_ of 1800. If more than eight buffers wait it is false, and the end mark is left
        // for a later packet.
        const bool all_given = handed_ + [&] {
          std::uint64_t sum = 0;
          for (std::size_t i = 0; i < count; ++i) sum += vecs[i].len;
          return sum;
        }() == written_;
        if (finishing_ && all_given) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        if (count > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) stream_id = *stream_;
      }
      // Stays at -1 when the packet holds no stream frame. That differs from 0, which can mean an
      // end mark went out without bytes.
      ngtcp2_ssize taken = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer.data(), buffer.size(), &taken,
                                    flags, stream_id, stream_id < 0 ? nullptr : vecs.data(),
                                    stream_id < 0 ? 0 : count, now);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Further rounds offer no stream bytes but still call the library, so acknowledgements
          // and other frames are not held up by a blocked stream.
          stream_blocked = true;
          continue;
        }
        fail_with(library_error("sending on the direct path", static_cast<int>(n)));
        return;
      }
      if (taken >= 0 && stream_id >= 0) {
        handed_ += static_cast<std::uint64_t>(taken);
        // The library may take only part of the bytes, and then it leaves the end mark out. It
        // counts as sent only when everything written has been taken too.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && handed_ == written_) fin_sent_ = true;
      }
      if (n == 0) {
        // Stream bytes were offered and nothing was written, so schedule() is told to look again
        // soon. Without waiting bytes, a zero only means there is nothing to send.
        held_back = stream_id >= 0 && !stream_blocked;
        break;
      }
    }
    // Uses the path the library chose for this packet, not local_ and remote_, because it may be
    // probing another address.
    endpoint->send(address_of(ps.path.local), address_of(ps.path.remote),
                   ByteView(buffer.data(), static_cast<std::size_t>(n)));
    ++counts_.sent;
  }
  // Tells the library when this burst went out, so that it can space the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  if (packets == PACKETS_PER_FLUSH) {
    // More may be ready: go on after whatever else waits on the strand.
    asio::post(timer_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    });
  }
  schedule(held_back);
}

bool Connection::window_leaves_room(std::size_t datagram) {
  // The library arms no probe timer for packets that carry only a datagram. Were such packets
  // to fill the congestion window and be lost, nothing could be sent again and no probe would
  // find out: the path would stall until it timed out. So a spare goes only where the window
  // still has room for a full stream packet after it, whose acknowledgement or probe settles
  // the spares' fate.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // For a 1000-byte datagram and a largest payload of 1200, the window must have 1000 + 68 + 1200
  // = 2268 bytes left. With less, flush() drops the datagram instead of keeping it.
  return ngtcp2_conn_get_cwnd_left(conn_) >=
         datagram + DATAGRAM_OVERHEAD + stat.max_tx_udp_payload_size;
}

void Connection::schedule(bool soon) {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Bytes held back by pacing are sent when it allows; its time is not always among the
  // expiries, so look again shortly.
  if (soon) expiry = std::min(expiry, timestamp() + 1'000'000);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  // A new expiry cancels the earlier wait, whose handler then returns on its error, so one wait is
  // active at a time. A time already past fires at once.
  timer_.expires_at(time_of(expiry));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

// Runs the library's loss, idle and handshake timers. After an error the connection goes without a
// close packet. Otherwise the flush matters: handling an expiry only marks what is due, and
// writing is what sends the probes or lost data.
void Connection::on_timer() {
  if (state_ != State::Open) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv != 0) {
    if (!error_) {
      error_ = rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT
                   ? fail("the direct path timed out")
                   : library_error("the direct path failed", rv);
    }
    gone();
    return;
  }
  flush();
}

// Waits until reached() holds, the connection leaves Open or the deadline passes. The condition is
// tested first, so something that already happened is reported as success even if the connection
// has since ended. A wake proves nothing by itself, hence the loop.
asio::awaitable<Result<void>> Connection::until(repair::Signal& signal,
                                                std::function<bool()> reached, Deadline deadline) {
  auto self = shared_from_this();
  while (!reached()) {
    if (state_ != State::Open) co_return *error_;
    if (Clock::now() >= deadline) co_return fail("timed out");
    co_await signal.wait(deadline);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::established(Deadline deadline) {
  return until(
      handshake_signal_, [this] { return handshake_done_; }, deadline);
}

// Call it after established(): the peer's limit on streams arrives during the handshake, and until
// then the library refuses. Opening sends nothing, so the other side's stream_opened() completes
// only after the first bytes or end mark go out.
Result<void> Connection::open_stream() {
  if (state_ != State::Open) return *error_;
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    return library_error("couldn't open the stream", rv);
  }
  stream_ = id;
  return {};
}

asio::awaitable<Result<void>> Connection::stream_opened(Deadline deadline) {
  return until(
      stream_signal_, [this] { return stream_.has_value(); }, deadline);
}

// Returns the next item in a fixed order of precedence: queued chunks and datagrams, then the end
// of the stream once, then the error. Data that arrived before a close is thus still delivered
// after it.
asio::awaitable<Result<repair::Incoming>> Connection::receive() {
  auto self = shared_from_this();
  for (;;) {
    const bool chunk = !chunks_.empty();
    const bool datagram = !datagrams_.empty();
    // With both kinds waiting, a bit from a cheap generator picks one, so a steady run of chunks
    // can't shut out the datagrams or the reverse. With only chunks waiting, the generator isn't
    // advanced.
    if (chunk && (!datagram || ((random_state_ = random_state_ * 1664525u + 1013904223u) >> 31))) {
      repair::Incoming next = std::move(chunks_.front());
      chunks_.pop_front();
      // Credit goes back only as the reader takes bytes, so a slow reader holds the peer.
      if (state_ == State::Open && stream_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, *stream_, next.bytes.size());
        ngtcp2_conn_extend_max_offset(conn_, next.bytes.size());
        // The new credit travels in a packet, so without a flush the peer could stay blocked until
        // something else was sent.
        flush();
      }
      co_return next;
    }
    if (datagram) {
      repair::Incoming next{repair::Incoming::Kind::Datagram, 0, std::move(datagrams_.front())};
      datagrams_.pop_front();
      co_return next;
    }
    if (stream_ended_) {
      stream_ended_ = false;
      co_return repair::Incoming{repair::Incoming::Kind::End, 0, {}};
    }
    if (state_ != State::Open) co_return *error_;
    co_await receive_signal_.wait();
  }
}

// Success means the bytes were accepted and the backlog is within the limit, not that the peer has
// them.
asio::awaitable<Result<void>> Connection::write(ByteView bytes) {
  auto self = shared_from_this();
  if (state_ != State::Open || !stream_) co_return error_ ? *error_ : fail("no stream");
  // The library sends, and sends again, from this copy, so it must stay in place until
  // acknowledged. The caller's view is not read after this line.
  unacked_.emplace_back(bytes.begin(), bytes.end());
  written_ += bytes.size();
  flush();
  // Counts everything not yet acknowledged, including bytes already sent: with written_ 1800 and
  // unacked_start_ 1000 that is 800. Acknowledgements free whole buffers, so the figure falls in
  // steps.
  while (state_ == State::Open && written_ - unacked_start_ > transport_config().send_buffer) {
    co_await write_signal_.wait();
    flush();
  }
  if (state_ != State::Open) co_return *error_;
  co_return Result<void>{};
}

// Waits for the library to close the stream, which takes both directions ending and our bytes
// being acknowledged. It returns in the same way on a deadline or a failure, so the caller can't
// tell these apart from the result.
asio::awaitable<void> Connection::drained(Deadline deadline) {
  auto self = shared_from_this();
  while (state_ == State::Open && !stream_closed_ && Clock::now() < deadline) {
    co_await write_signal_.wait(deadline);
  }
}

// Only marks the intent; flush() attaches the end mark to the last bytes, or sends it alone if
// they have already gone. Later calls do nothing.
void Connection::finish() {
  if (state_ != State::Open || finishing_) return;
  finishing_ = true;
  flush();
}

// Best effort and silent: a datagram is dropped when the connection isn't open or the queue is
// full. Before the handshake completes, datagrams wait in the queue.
void Connection::send_datagram(ByteView bytes) {
  if (state_ != State::Open) return;
  if (outgoing_datagrams_.size() >= transport_config().datagram_receive_queue) return;
  outgoing_datagrams_.emplace_back(bytes.begin(), bytes.end());
  flush();
}

// Zero means datagrams can't be sent now or the peer doesn't take them. The answer can change as
// the library learns what packet size the path carries, so it shouldn't be kept for long.
std::size_t Connection::max_datagram() {
  if (state_ != State::Open || !handshake_done_) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const std::size_t path = stat.max_tx_udp_payload_size > DATAGRAM_OVERHEAD
                               ? stat.max_tx_udp_payload_size - DATAGRAM_OVERHEAD
                               : 0;
  // The peer's limit covers the whole frame, so one byte of type and up to four of length come
  // off. With a payload of 1200 and a peer limit of 65535, the result is the smaller of 1200 - 68
  // = 1132 and 65530.
  const std::uint64_t frame =
      remote->max_datagram_frame_size > 5 ? remote->max_datagram_frame_size - 5 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(path, frame));
}

// ---- Endpoint ----

Endpoint::Endpoint(asio::any_io_executor strand, asio::ip::udp::socket socket, SocketAddress local,
                   std::optional<ServerIdentity> identity)
    : executor_(strand),
      socket_(std::move(socket)),
      local_(local),
      identity_(std::move(identity)),
      incoming_signal_(strand),
      idle_signal_(strand),
      changed_signal_(strand) {}

Endpoint::~Endpoint() = default;

// Takes over fd, which belongs to the endpoint's socket from then on. The endpoint starts
// receiving at once, and the loop holds a reference to it, so dropping the returned pointer
// doesn't stop it; shut() does.
Result<std::shared_ptr<Endpoint>> Endpoint::open(asio::any_io_executor strand, int fd,
                                                 std::optional<ServerIdentity> identity) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    // Saved first, since closing the descriptor may change errno.
    const int error = errno;
    ::close(fd);
    return fail(std::string("reading the path's address: ") + std::strerror(error));
  }
  QM_TRY_ASSIGN(SocketAddress local,
                SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), length));
  const int on = 1;
  if (local.is_v6()) {
    // Asks the kernel to report the address each packet was sent to. On a socket bound to a
    // wildcard address, this is the only way to learn it.
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  boost::system::error_code error;
  asio::ip::udp::socket socket(strand);
  socket.assign(local.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return fail("taking the path's socket: " + error.message());
  }
  std::shared_ptr<Endpoint> endpoint(
      new Endpoint(strand, std::move(socket), local, std::move(identity)));
  asio::co_spawn(strand, endpoint->receive_loop(), asio::detached);
  return endpoint;
}

asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  Bytes buffer(PACKET_BUFFER);
  std::array<std::uint8_t, 256> control{};
  while (!shut_) {
    auto [error] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, relay::use_tuple);
    if (error || shut_) break;
    // Takes up to 256 packets per wake, then waits again, so other work on the strand gets its
    // turn during a flood.
    for (int i = 0; i < 256 && !shut_; ++i) {
      sockaddr_storage from{};
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(socket_.native_handle(), &message, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // an ICMP error of an earlier send, say
      }
      auto remote = SocketAddress::from_sockaddr(from);
      if (!remote) continue;
      // Stands in when the kernel reports no destination. The control data holds an address but no
      // port, so the port comes from the bound address in either case.
      SocketAddress to = local_;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          // Copied out because control data need not be aligned for the struct.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          std::array<std::uint8_t, 16> octets;
          std::memcpy(octets.data(), &info.ipi6_addr, 16);
          to = SocketAddress::v6(octets, local_.port());
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && local_.is_v4()) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          std::array<std::uint8_t, 4> octets;
          std::memcpy(octets.data(), &info.ipi_addr, 4);
          to = SocketAddress::v4(octets, local_.port());
        }
      }
      route(to, *remote, ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
}

// Known ids go straight to their connection. An unknown id can start a new one, if this endpoint
// has an identity and hasn't answered yet. An id whose connection no longer exists drops the
// packet.
void Endpoint::route(const SocketAddress& local, const SocketAddress& remote, ByteView packet) {
  ngtcp2_version_cid ids;
  // Punching bytes and anything else that is not QUIC end here.
  if (ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), ID_LENGTH) != 0) return;
  Bytes dcid(ids.dcid, ids.dcid + ids.dcidlen);
  if (auto found = routes_.find(dcid); found != routes_.end()) {
    if (auto connection = found->second.lock()) connection->read(local, remote, packet);
    return;
  }
  // Only the first connection is answered: the viewer keeps the first it establishes, and a
  // second one here could never be the one it keeps.
  if (!identity_ || answered_ || shut_) return;
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
  if (header.type != NGTCP2_PKT_INITIAL) return;
  std::shared_ptr<Connection> connection(new Connection(shared_from_this(), executor_));
  connection->server_ = true;
  connection->local_ = local;
  connection->remote_ = remote;
  const Bytes scid = random_id();
  const ngtcp2_cid our_id = cid_of(scid);
  ngtcp2_settings settings;
  Connection::Access::settings(settings, header.dcid);
  ngtcp2_transport_params params;
  Connection::Access::params(params);
  // The client compares this with the id it first sent, and fails the handshake if they differ.
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);
  const ngtcp2_callbacks callbacks = Connection::Access::callbacks(true);
  PathBuffer path(local, remote);
  if (ngtcp2_conn_server_new(&connection->conn_, &header.scid, &our_id, &path.path, header.version,
                             &callbacks, &settings, &params, nullptr, connection.get()) != 0) {
    connection->conn_ = nullptr;
    return;
  }
  // Comes after the connection is created, because it attaches the session to it. On failure
  // nothing has been registered yet and answered_ is still false, so a later Initial gets another
  // try.
  if (!connection->set_up_tls(true)) return;
  ngtcp2_conn_set_keep_alive_timeout(
      connection->conn_,
      static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(transport_config().keep_alive)
              .count()));
  answered_ = true;
  connections_.insert(connection);
  add_id(connection, scid);
  // The client keeps using the id it made up until it has seen ours, so both must lead here. They
  // are registered before the read so that the packets that follow find the connection.
  add_id(connection, dcid);
  connection->read(local, remote, packet);
  // The first packet can already have ended the connection, and then it isn't offered. One that is
  // offered is still in its handshake, so whoever accepts it has to await established().
  if (connection->state_ == Connection::State::Open) {
    incoming_.push_back(connection);
    incoming_signal_.notify();
  }
}

// Returns before anything is sent; the caller awaits established() to learn the outcome. A failure
// here leaves nothing registered with the endpoint.
Result<std::shared_ptr<Connection>> Endpoint::dial(const SocketAddress& remote) {
  if (shut_) return fail("closed");
  std::shared_ptr<Connection> connection(new Connection(shared_from_this(), executor_));
  connection->local_ = local_;
  connection->remote_ = remote;
  // A placeholder for the server's id, used until the server picks its own. Only our own id is
  // registered below, as that is what replies are addressed to.
  const Bytes dcid_bytes(random_id());
  const Bytes scid_bytes(random_id());
  const ngtcp2_cid dcid = cid_of(dcid_bytes);
  const ngtcp2_cid scid = cid_of(scid_bytes);
  ngtcp2_settings settings;
  Connection::Access::settings(settings, dcid);
  ngtcp2_transport_params params;
  Connection::Access::params(params);
  const ngtcp2_callbacks callbacks = Connection::Access::callbacks(false);
  PathBuffer path(local_, remote);
  if (int rv =
          ngtcp2_conn_client_new(&connection->conn_, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1,
                                 &callbacks, &settings, &params, nullptr, connection.get());
      rv != 0) {
    connection->conn_ = nullptr;
    return library_error("couldn't start a QUIC connection", rv);
  }
  QM_TRY(connection->set_up_tls(false));
  ngtcp2_conn_set_keep_alive_timeout(
      connection->conn_,
      static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(transport_config().keep_alive)
              .count()));
  connections_.insert(connection);
  add_id(connection, scid_bytes);
  // Posted, so the caller has the connection in hand before the first packet goes out. The strong
  // capture keeps it alive until then.
  asio::post(executor_, [connection] { connection->flush(); });
  return connection;
}

// Connections leave in the order they came. A queued one is handed out before shut_ or the
// deadline is looked at.
asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::accept(
    Connection::Deadline deadline) {
  auto self = shared_from_this();
  while (incoming_.empty()) {
    if (shut_) co_return fail("closed");
    if (Clock::now() >= deadline) co_return fail("timed out");
    co_await incoming_signal_.wait(deadline);
  }
  auto next = std::move(incoming_.front());
  incoming_.pop_front();
  co_return next;
}

// Wakes when a handshake completes, a connection fails or ends, or the endpoint shuts. It doesn't
// say which, so callers must look at their connections again.
asio::awaitable<void> Endpoint::changed(Connection::Deadline deadline) {
  auto self = shared_from_this();
  co_await changed_signal_.wait(deadline);
}

void Endpoint::close_all() {
  // Works on a copy, because close() can reach forget(), which erases from connections_ during the
  // loop. The copy also keeps the connections alive.
  std::vector<std::shared_ptr<Connection>> all(connections_.begin(), connections_.end());
  for (const auto& connection : all) connection->close(0);
}

// Returns when every connection has been forgotten. After close_all() that includes the closing
// periods, so close packets can still be repeated in the meantime.
asio::awaitable<void> Endpoint::idle() {
  auto self = shared_from_this();
  while (!connections_.empty()) co_await idle_signal_.wait();
}

// Ends everything now: each connection sends its close packet but skips the closing period. For a
// gentler end, call close_all() and await idle() first.
void Endpoint::shut() {
  if (shut_) return;
  // Set before the connections are closed so that no new one can be dialed or answered. Their
  // close packets still go out, because send() gives up only once the socket is closed too.
  shut_ = true;
  std::vector<std::shared_ptr<Connection>> all(connections_.begin(), connections_.end());
  for (const auto& connection : all) {
    connection->close(0);
    connection->gone();
  }
  incoming_.clear();
  boost::system::error_code ignored;
  // Ends the receive loop's wait, and with it the reference the loop holds on the endpoint. The
  // socket itself closes when the endpoint is destroyed.
  socket_.cancel(ignored);
  incoming_signal_.notify();
  idle_signal_.notify();
  changed_signal_.notify();
}

void Endpoint::send(const SocketAddress& local, const SocketAddress& remote, ByteView packet) {
  if (shut_ && !socket_.is_open()) return;
  socklen_t length = 0;
  sockaddr_storage to = remote.to_sockaddr(&length);
  iovec io{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = length;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Sized for the IPv6 form, the larger of the two, and aligned for the header written at its
  // start.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  // Replies leave from the address the peer sent to, or its NAT would not know them.
  if (!unspecified(local)) {
    message.msg_control = control.data();
    // The socket's family decides the form, not the destination's, since the kernel expects
    // control data that fits the socket.
    if (local_.is_v6()) {
      message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      // The interface index stays zero, which leaves the choice of interface to the kernel.
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, local.octets().data(), 16);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // When sending, this field names the source address; on receipt, the packet's destination is
      // read from ipi_addr instead.
      std::memcpy(&info.ipi_spec_dst, local.octets().data(), 4);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  // A full send buffer loses the packet, as the network could have.
  (void)::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
}

void Endpoint::add_id(const std::shared_ptr<Connection>& connection, Bytes id) {
  // Must come before the next line, which moves the id away. The set lets gone() find every route
  // it has to remove.
  connection->ids_.insert(id);
  routes_[std::move(id)] = connection;
}

void Endpoint::remove_id(const Bytes& id) {
  routes_.erase(id);
}

void Endpoint::forget(Connection* connection) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == connection) {
      // May release the last reference, so the caller must hold its own, as gone() does. The erase
      // also invalidates the iterator, hence the break.
      connections_.erase(it);
      break;
    }
  }
  // Notified after the erase, so a woken idle() sees the smaller set.
  idle_signal_.notify();
  changed_signal_.notify();
}

}  // namespace qm::direct
