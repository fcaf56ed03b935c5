/*
 * Reads and serves the X11 clipboard, with the two directions kept on separate connections. A read
 * opens a Reader, asks the selection's owner to convert the contents onto a property of the
 * Reader's window and takes them from there, in pieces when the owner announces an incremental
 * transfer. A write stores its Contents in XSelection, claims the selection and waits until the
 * serving thread has seen the claim. From then on that thread answers other programs' requests.
 * The mutex guards what writers and the serving thread share, while running transfers belong to
 * the serving thread alone.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clipboard/selection.hpp"
#include "platform/xcb_handle.hpp"

namespace qm::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
// How long another program may take to answer one step of a transfer.
constexpr auto kStepTimeout = std::chrono::seconds(2);
// How long a large transfer to another program may stall before we give it up.
constexpr auto kTransferTimeout = std::chrono::seconds(10);
constexpr std::size_t kChunk = 64 * 1024;

// Waits for the next event on `conn` until `deadline`; nothing when it passes or the
// connection breaks.
xcb::Reply<xcb_generic_event_t> wait_event(xcb_connection_t* conn, Clock::time_point deadline) {
  for (;;) {
    // xcb may already have read events from the socket into its own queue, where poll wouldn't see
    // them, so the queue is tried first.
    if (auto* e = xcb_poll_for_event(conn)) return xcb::Reply<xcb_generic_event_t>(e);
    if (xcb_connection_has_error(conn)) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
    // The remainder was cut to whole milliseconds, so one is added: with 1.9 ms left, poll waits
    // up to 2 instead of waking early. Its result doesn't matter, since a time-out, a signal and
    // new data all lead back to the checks above.
    poll(&pfd, 1, static_cast<int>(left.count()) + 1);
  }
}

// The numbers the X server assigns to these names. The property atom names the spot on our own
// window where an owner puts its answer; the last two are predefined by the protocol and need no
// lookup.
struct Atoms {
  xcb_atom_t clipboard, targets, timestamp, incr, utf8, text, plain_utf8, plain, uri_list,
      gnome_files, property, atom, integer;
  explicit Atoms(const xcb::Connection& c)
      : clipboard(c.atom("CLIPBOARD")),
        targets(c.atom("TARGETS")),
        timestamp(c.atom("TIMESTAMP")),
        incr(c.atom("INCR")),
        utf8(c.atom("UTF8_STRING")),
        text(c.atom("TEXT")),
        plain_utf8(c.atom("text/plain;charset=utf-8")),
        plain(c.atom("text/plain")),
        uri_list(c.atom("text/uri-list")),
        gnome_files(c.atom("x-special/gnome-copied-files")),
        property(c.atom("QM_SELECTION")),
        atom(XCB_ATOM_ATOM),
        integer(XCB_ATOM_INTEGER) {}
};

// A 1 × 1 window that is never shown: it exists to own or request the selection, to carry the
// property and to receive events. The mask selects which events arrive.
xcb_window_t make_window(const xcb::Connection& conn, std::uint32_t events) {
  xcb_window_t window = xcb_generate_id(conn.get());
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, conn.root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, conn.screen()->root_visual, XCB_CW_EVENT_MASK,
                    &events);
  return window;
}

// One call's view of the clipboard: its own connection and window, asking the owner.
class Reader {
 public:
  static Result<Reader> open() {
    QM_TRY_ASSIGN(xcb::Connection conn, xcb::Connection::open());
    return Reader(std::move(conn));
  }

  // The contents converted to `target`, at most `limit` bytes.
  Result<std::string> convert(xcb_atom_t target, std::size_t limit) {
    // The owner answers by writing our property and then sending a SelectionNotify. The property
    // holds either the contents or, when its type is INCR, only the announcement of pieces to
    // come.
    xcb_convert_selection(conn_.get(), window_, atoms_.clipboard, target, atoms_.property,
                          XCB_CURRENT_TIME);
    xcb_flush(conn_.get());
    // One deadline for the whole wait, so a stream of unrelated events can't prolong it.
    auto deadline = Clock::now() + kStepTimeout;
    for (;;) {
      auto event = wait_event(conn_.get(), deadline);
      if (!event) return fail("the clipboard's owner didn't answer");
      // The top bit marks events sent by another client, as the owner's notice is: 159 & 0x7f
      // gives 31, SelectionNotify.
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
      if (notify->requestor != window_) continue;
      if (notify->property == XCB_ATOM_NONE) return fail("the clipboard doesn't hold that type");
      break;
    }
    QM_TRY_ASSIGN(auto first, take_property(limit));
    // Taking the INCR property has also deleted it, which is the owner's signal to write the first
    // piece.
    if (first.first != atoms_.incr) return std::move(first.second);
    // A large transfer: the owner sends pieces, each after we took (deleted) the last.
    std::string data;
    for (;;) {
      // Each piece gets a fresh time-out, so a long transfer may go on as long as the owner keeps
      // sending.
      auto deadline_step = Clock::now() + kStepTimeout;
      bool ready = false;
      while (!ready) {
        auto event = wait_event(conn_.get(), deadline_step);
        if (!event) return fail("the clipboard's owner stopped sending");
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
        // Our own deletion of the property raises a notice as well; only a new value means that a
        // piece is there.
        ready = notify->window == window_ && notify->atom == atoms_.property &&
                notify->state == XCB_PROPERTY_NEW_VALUE;
      }
      QM_TRY_ASSIGN(auto piece, take_property(limit - data.size()));
      // An empty piece is the protocol's end mark.
      if (piece.second.empty()) return data;
      data += piece.second;
      // Keeps the subtraction above from wrapping round on the next pass.
      if (data.size() > limit) return fail("the clipboard's contents are too long");
    }
  }

  Result<std::vector<std::string>> types() {
    // The answer is an array of 4-byte atoms, so the limit allows up to 16384 types.
    QM_TRY_ASSIGN(std::string raw, convert(atoms_.targets, 64 * 1024));
    std::size_t n = raw.size() / sizeof(xcb_atom_t);
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    // All the name requests go out before the first reply is read, so the list costs about one
    // round trip rather than one for each name.
    for (std::size_t i = 0; i < n; ++i) {
      xcb_atom_t atom;
      // Copied out because the string's buffer is only known to hold chars, not atoms.
      std::memcpy(&atom, raw.data() + i * sizeof atom, sizeof atom);
      cookies.push_back(xcb_get_atom_name(conn_.get(), atom));
    }
    std::vector<std::string> names;
    for (auto cookie : cookies) {
      xcb::Reply<xcb_get_atom_name_reply_t> reply(
          xcb_get_atom_name_reply(conn_.get(), cookie, nullptr));
      // An owner may list an atom that the server doesn't know; it is left out and the other names
      // still count.
      if (!reply) continue;
      names.emplace_back(xcb_get_atom_name_name(reply.get()),
                         static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }
    return names;
  }

  const Atoms& atoms() const { return atoms_; }

 private:
  explicit Reader(xcb::Connection conn)
      : conn_(std::move(conn)),
        atoms_(conn_),
        window_(make_window(conn_, XCB_EVENT_MASK_PROPERTY_CHANGE)) {}

  // Reads and deletes our property: its type and bytes.
  Result<std::pair<xcb_atom_t, std::string>> take_property(std::size_t limit) {
    // In 32-bit units, one more than the limit allows, so that too long shows.
    auto units = static_cast<std::uint32_t>(std::min<std::size_t>(limit / 4 + 1, 0x3fffffff));
    // The 1 asks the server to delete the property once it has been read to its end. With a limit
    // of 10, units is 3, or 12 bytes: a value of 11 bytes arrives whole and fails the size check
    // below, while one of 13 leaves a byte over and fails on bytes_after.
    auto cookie = xcb_get_property(conn_.get(), 1, window_, atoms_.property,
                                   XCB_GET_PROPERTY_TYPE_ANY, 0, units);
    xcb::Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn_.get(), cookie, nullptr));
    if (!reply) return fail("the clipboard's contents can't be read");
    if (reply->bytes_after > 0) return fail("the clipboard's contents are too long");
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    std::string bytes(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    // An INCR property holds a size, not contents, so the limit doesn't apply to it.
    if (reply->type != atoms_.incr && bytes.size() > limit)
      return fail("the clipboard's contents are too long");
    return std::make_pair(reply->type, std::move(bytes));
  }

  // Must stay first: members are initialised in the order declared, and both the atoms and the
  // window come from this connection.
  xcb::Connection conn_;
  Atoms atoms_;
  xcb_window_t window_;
};

// What we offer while we own the clipboard.
struct Contents {
  std::vector<std::pair<xcb_atom_t, std::string>> offers;  // type, bytes
};

// A large transfer to another program, sent piece by piece.
struct Transfer {
  xcb_atom_t type;
  // A copy, so a later write can replace the offered contents while this transfer still finishes
  // with the old ones.
  std::string data;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty piece is out
  // When the last piece was put out; drop_stale_transfers measures the stall from here.
  Clock::time_point last;
};

// The public methods run on the callers' threads and serve on a thread of its own. Reads use
// neither conn_ nor the mutex, so a slow owner doesn't hold up the serving thread, and reading
// back what we offer ourselves works like any other read.
class XSelection final : public Selection {
 public:
  static Result<std::unique_ptr<Selection>> start() {
    QM_TRY_ASSIGN(xcb::Connection conn, xcb::Connection::open());
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(conn.get(), &xcb_xfixes_id);
    if (!fixes || !fixes->present) return fail("the X server has no XFIXES extension");
    // XFIXES expects a client to state its version before it makes other requests of the
    // extension.
    xcb::Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        conn.get(), xcb_xfixes_query_version(conn.get(), 5, 0), nullptr));
    if (!version) return fail("the X server's XFIXES extension doesn't answer");
    // Created last, so the failures above have no descriptor to close.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error::from_errno("eventfd");
    return std::unique_ptr<Selection>(new XSelection(std::move(conn), fixes->first_event, wake));
  }

  ~XSelection() override {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The write above ends the poll in serve. The descriptor may be closed only after the join,
    // since the thread polls it until then.
    thread_.join();
    close(wake_);
  }

  std::uint64_t changes() const override { return changes_.load(); }
  bool alive() const override { return !conn_.broken(); }

  Result<std::vector<std::string>> types() override {
    QM_TRY_ASSIGN(Reader reader, Reader::open());
    return reader.types();
  }

  Result<std::string> text(std::size_t limit, std::span<const std::string_view> refused) override {
    QM_TRY_ASSIGN(Reader reader, Reader::open());
    auto types = reader.types();
    // Without the list of types a private entry can't be told apart: give nothing then.
    if (!types && !refused.empty()) return std::move(types).error();
    std::vector<std::string> offered = types.value_or(std::vector<std::string>{});
    auto has = [&](std::string_view name) {
      return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    // Checked before any contents are requested, so a refused entry is never fetched.
    for (std::string_view type : refused) {
      if (has(type)) return fail("the clipboard's contents are private");
    }
    const Atoms& a = reader.atoms();
    // An owner that lists no types may still give text when asked for it directly.
    xcb_atom_t target = has("UTF8_STRING")                ? a.utf8
                        : has("text/plain;charset=utf-8") ? a.plain_utf8
                        : offered.empty()                 ? a.utf8
                                                          : xcb_atom_t{XCB_ATOM_NONE};
    if (target == XCB_ATOM_NONE) {
      if (!has("STRING")) return fail("the clipboard holds no text");
      // STRING is Latin-1, where each byte is one code point. Those from 0x80 up become two bytes
      // of UTF-8: 0xE9 turns into C3 A9.
      QM_TRY_ASSIGN(std::string latin1, reader.convert(XCB_ATOM_STRING, limit));
      std::string utf8;
      for (char ch : latin1) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
          utf8.push_back(ch);
        } else {
          utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
          utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      // The conversion can double the length, so text that met the limit as Latin-1 may exceed it
      // now.
      if (utf8.size() > limit) return fail("the clipboard's contents are too long");
      return utf8;
    }
    return reader.convert(target, limit);
  }

  Result<std::vector<std::string>> files() override {
    QM_TRY_ASSIGN(Reader reader, Reader::open());
    QM_TRY_ASSIGN(std::vector<std::string> offered, reader.types());
    auto has = [&](std::string_view name) {
      return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    // Preferred when both types are offered. Either body suits parse_uri_list, which skips the
    // "copy" line of the second. With neither type the result is an empty list, not an error as in
    // text.
    if (has("text/uri-list")) {
      QM_TRY_ASSIGN(std::string body, reader.convert(reader.atoms().uri_list, kLimit));
      return parse_uri_list(body);
    }
    if (has("x-special/gnome-copied-files")) {
      QM_TRY_ASSIGN(std::string body, reader.convert(reader.atoms().gnome_files, kLimit));
      return parse_uri_list(body);
    }
    return std::vector<std::string>{};
  }

  Result<void> set_text(std::string text) override {
    Contents contents;
    // The same bytes are offered under four names, so programs that ask for different text types
    // all find one.
    for (xcb_atom_t type : {atoms_.utf8, atoms_.text, atoms_.plain_utf8, atoms_.plain})
      contents.offers.emplace_back(type, text);
    return own(std::move(contents));
  }

  Result<void> set_files(std::vector<std::string> paths) override {
    std::string uris, gnome = "copy";
    for (const std::string& path : paths) {
      std::string uri = file_uri(path);
      uris += uri + "\r\n";
      gnome += "\n" + uri;
    }
    Contents contents;
    contents.offers.emplace_back(atoms_.uri_list, std::move(uris));
    contents.offers.emplace_back(atoms_.gnome_files, std::move(gnome));
    return own(std::move(contents));
  }

 private:
  XSelection(xcb::Connection conn, std::uint8_t fixes_event, int wake)
      : conn_(std::move(conn)), atoms_(conn_), fixes_event_(fixes_event), wake_(wake) {
    window_ = make_window(conn_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    // The last two events report an owner whose window or connection went away, so the change
    // count also moves when the clipboard loses its owner.
    xcb_xfixes_select_selection_input(conn_.get(), window_, atoms_.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(conn_.get());
    // The server gives the maximum in 4-byte units, and half of it leaves ample room for the
    // request's header. 65535 units are 262140 bytes, so the bound becomes 131070; it never
    // exceeds 256 KiB.
    max_property_ = std::min<std::size_t>(
        static_cast<std::size_t>(xcb_get_maximum_request_length(conn_.get())) * 4 / 2, 256 * 1024);
    // Started last, because serve uses the window, the event base and the size bound at once.
    thread_ = std::thread([this] { serve(); });
  }

  Result<void> own(Contents contents) {
    if (conn_.broken()) return fail("the X connection was lost");
    std::unique_lock lock(mutex_);
    contents_ = std::move(contents);
    // Cleared so that the wait below needs a new notice; the flag from an earlier write would end
    // it at once. Until that notice arrives, requests from other programs are refused.
    owned_ = false;
    xcb_set_selection_owner(conn_.get(), window_, atoms_.clipboard, XCB_CURRENT_TIME);
    xcb_flush(conn_.get());
    // The serving thread hears of our ownership like anyone else's; wait for it, so that
    // the change count has moved and requests are answered when we return.
    if (!owned_changed_.wait_for(lock, kStepTimeout, [&] { return owned_ || conn_.broken(); }) ||
        !owned_) {
      return fail("couldn't take over the clipboard");
    }
    return {};
  }

  void serve() {
    while (!conn_.broken()) {
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
      // The queue is emptied before poll, because events that xcb has already read no longer wake
      // the socket. The array is built anew on each pass, so revents is zero when a signal
      // interrupts poll.
      while (auto* raw = xcb_poll_for_event(conn_.get()))
        handle(xcb::Reply<xcb_generic_event_t>(raw));
      // The handlers only queue their answers; without this flush they could sit in the buffer
      // while we sleep.
      xcb_flush(conn_.get());
      drop_stale_transfers();
      // Waking at least once a second lets stalled transfers be dropped when no events arrive.
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
    }
    // Wakes a writer still waiting in own, which then sees the broken connection instead of
    // sitting out its time-out. Taking the lock first means it can't be caught between its check
    // and its sleep.
    std::lock_guard lock(mutex_);
    owned_changed_.notify_all();
  }

  void handle(xcb::Reply<xcb_generic_event_t> event) {
    std::uint8_t type = event->response_type & 0x7f;
    // Whether we own the clipboard follows the owner notices alone, which arrive in the order
    // owners changed. (A SelectionClear can arrive after a write of ours took the clipboard
    // back, and must not drop the new contents; they are replaced at the next write.)
    if (type == fixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event.get());
      // Counted before the waiting writer is woken, so own returns with the change already
      // visible.
      changes_.fetch_add(1);
      std::lock_guard lock(mutex_);
      owned_ = e->owner == window_;
      if (owned_) owned_at_ = e->selection_timestamp;
      owned_changed_.notify_all();
    } else if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
      // A requestor deletes the property when it has taken a piece. Our own writes to it raise
      // new-value notices, which are ignored here.
      if (e->state == XCB_PROPERTY_DELETE) continue_transfer(e->window, e->atom);
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    // Older clients may name no property; by convention the target's name then serves as one.
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool done = false;
    {
      // Held while offer reads the contents, so a write can't replace them halfway.
      std::lock_guard lock(mutex_);
      if (owned_ && request.selection == atoms_.clipboard) done = offer(request, property);
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // A refusal is reported too, as no property, so the requestor needn't wait for its time-out.
    // The data went out earlier on this same connection, so it is in place before the notice
    // arrives.
    notify.property = done ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(conn_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
  }

  // Puts the requested type on the requestor's property; false when we don't have it.
  bool offer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    // Needs the caller to hold the mutex. The count is in units of the format: atoms for 32, bytes
    // for 8.
    auto put = [&](xcb_atom_t type, std::uint8_t format, std::uint32_t count, const void* data) {
      xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, request.requestor, property, type,
                          format, count, data);
    };
    if (request.target == atoms_.targets) {
      // The two types answered without stored bytes are listed along with those on offer.
      std::vector<xcb_atom_t> types = {atoms_.targets, atoms_.timestamp};
      for (auto& [type, bytes] : contents_.offers) types.push_back(type);
      put(XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(types.size()), types.data());
      return true;
    }
    if (request.target == atoms_.timestamp) {
      put(XCB_ATOM_INTEGER, 32, 1, &owned_at_);
      return true;
    }
    auto it = std::find_if(contents_.offers.begin(), contents_.offers.end(),
                           [&](const auto& o) { return o.first == request.target; });
    if (it == contents_.offers.end()) return false;
    // TEXT is answered as UTF-8 text.
    xcb_atom_t type = it->first == atoms_.text ? atoms_.utf8 : it->first;
    const std::string& bytes = it->second;
    if (bytes.size() <= max_property_) {
      put(type, 8, static_cast<std::uint32_t>(bytes.size()), bytes.data());
      return true;
    }
    // Too large for one request: announce the size, then send pieces each time the
    // requestor has taken the last one.
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Done before the INCR property is written, or its deletion could go unnoticed and the
    // transfer would never start. The mask is ours alone and leaves the other program's own choice
    // of events as it was.
    xcb_change_window_attributes(conn_.get(), request.requestor, XCB_CW_EVENT_MASK, &events);
    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    put(atoms_.incr, 32, 1, &size);
    // A new request for the same window and property replaces the transfer that was running there.
    transfers_[{request.requestor, property}] = Transfer{type, bytes, 0, false, Clock::now()};
    return true;
  }

  void continue_transfer(xcb_window_t window, xcb_atom_t property) {
    auto it = transfers_.find({window, property});
    // We hear of every property deleted on a window we listen to, so many have nothing to do with
    // a transfer.
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    if (t.finished) {
      // Erased first, because forget_window looks for transfers that remain.
      transfers_.erase(it);
      forget_window(window);
      return;
    }
    // With 600000 bytes, nine deletions bring 65536 bytes each and the tenth the last 10176. The
    // eleventh finds n at 0 and puts the empty piece that marks the end; the twelfth removes the
    // transfer.
    std::size_t n = std::min(kChunk, t.data.size() - t.sent);
    xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, window, property, t.type, 8,
                        static_cast<std::uint32_t>(n), t.data.data() + t.sent);
    t.sent += n;
    t.finished = n == 0;
    t.last = Clock::now();
  }

  void drop_stale_transfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->second.last > kTransferTimeout) {
        // The window is copied out because erasing the entry destroys its key.
        xcb_window_t window = it->first.first;
        it = transfers_.erase(it);
        forget_window(window);
      } else {
        ++it;
      }
    }
  }

  // Stops listening to another program's window once no transfer to it is left.
  void forget_window(xcb_window_t window) {
    // One window may have several transfers on different properties, and they all depend on the
    // same event mask.
    for (auto& [key, t] : transfers_)
      if (key.first == window) return;
    std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn_.get(), window, XCB_CW_EVENT_MASK, &none);
  }

  // Declared before the atoms, which are looked up through it during construction.
  xcb::Connection conn_;
  Atoms atoms_;
  std::uint8_t fixes_event_;
  int wake_;
  xcb_window_t window_ = 0;
  std::size_t max_property_ = 0;
  // Atomic, so changes can be read from any thread without taking the mutex.
  std::atomic<std::uint64_t> changes_{0};

  std::mutex mutex_;  // guards the four below
  std::condition_variable owned_changed_;
  Contents contents_;
  bool owned_ = false;
  xcb_timestamp_t owned_at_ = XCB_CURRENT_TIME;

  // Only the serving thread touches these.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Selection>> Selection::open() {
  return XSelection::start();
}

}  // namespace qm::clipboard
