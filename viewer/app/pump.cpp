/*
 * Carries state between the connections and the window once a frame. The tick visits every
 * computer in turn: under the connection's lock it settles the saved record and takes the waiting
 * updates, then without the lock it uploads pictures, reports one finished transfer, passes on the
 * clipboard and tells the agent what is visible. Changes and notes are gathered across the
 * computers, so saving happens at most once a tick, before the wake and account steps.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "viewer/app/app.hpp"
#include "viewer/startup/names.hpp"

namespace qm::viewer {
namespace {

using connection::Status;

// Drops a '\r' only where '\n' follows directly, so a lone '\r' stays: "a\r\nb\rc" becomes
// "a\nb\rc".
std::string replace_crlf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// A note on the transfer wins over everything else, and then no file goes to the clipboard.
// Otherwise a saved path marks a received file, which is put on the clipboard as a side effect.
std::string transfer_note(const connection::Transfer& t, const AppServices& services) {
  if (t.note) return t.name.empty() ? *t.note : shorten_name(t.name) + ": " + *t.note;
  if (t.saved_path) {
    services.put_file(*t.saved_path);
    return shorten_name(t.name) + " is in Downloads, and ready to paste";
  }
  return "Sent " + shorten_name(t.name) + ". It's in Downloads there, and ready to paste";
}

}  // namespace

// Rounds the share up to a whole step and caps it at the window. Were the step 64, half of 1000
// would give 7.8, so 8 steps or 512, while the full 1000 would give 1024, capped to 1000. Small
// moves of the divider thus often leave the width unchanged.
std::uint32_t view_width(bool shown, double share, std::uint32_t window_width) {
  if (!shown) return kNotShownWidth;
  const double steps = std::ceil(share * window_width / kWidthStep);
  const double width = std::clamp(steps * kWidthStep, 0.0, static_cast<double>(window_width));
  return static_cast<std::uint32_t>(width);
}

// Swaps the first and third byte of each pixel and forces alpha to 255, so 10 20 30 0 becomes 30
// 20 10 255. The input must not point into the output vector, which may be reallocated first.
void bgra_to_opaque_rgba(ByteView bgra, std::vector<std::uint8_t>& rgba) {
  rgba.resize(bgra.size());
  const std::uint8_t* in = bgra.data();
  std::uint8_t* out = rgba.data();
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    out[i + 3] = 255;
  }
}

void ViewerApp::pump_machine(std::size_t index, const std::vector<Nearby>& nearby,
                             std::uint32_t width, bool& changed, std::optional<std::string>& note,
                             Screens& screens) {
  Machine& m = machines[index];
  connection::Guarded& guarded = m.link->guarded();
  std::vector<connection::Update> updates;
  Status status;
  {
    std::scoped_lock lock(guarded.mutex);
    connection::Shared& shared = guarded.shared;
    if (m.saved.machine_id) {
      auto found = std::find_if(nearby.begin(), nearby.end(),
                                [&](const Nearby& n) { return n.id == *m.saved.machine_id; });
      // What the network announces is only a place to try: it is kept once a session over it
      // has proven the computer's credential there.
      if (found != nearby.end() && found->addr != shared.addr) {
        // Writing the shared address hands it to the connection, while the candidate remembers
        // that the saved one is still unconfirmed.
        shared.addr = found->addr;
        m.candidate = found->addr;
      }
    }
    if (m.candidate && shared.status == Status::Connected && shared.socket) {
      auto peer = shared.socket->peer_address();
      // Being connected is not enough: the session's socket must lead to the candidate itself.
      // Until it does, the candidate stays and the saved address is left alone.
      if (peer && *peer == *m.candidate) {
        if (m.saved.addr != *m.candidate) {
          m.saved.addr = *m.candidate;
          changed = true;
        }
        m.candidate.reset();
      }
    }
    if (shared.hello && shared.hello->machine_name != m.saved.name) {
      m.saved.name = shared.hello->machine_name;
      changed = true;
    }
    if (shared.status == Status::Connected && shared.state.machine_id) {
      const AgentState& state = shared.state;
      if (state.relay_id != m.saved.relay_id) {
        shared.relay_id = state.relay_id;
        m.saved.relay_id = state.relay_id;
        changed = true;
      }
      // An empty list does not erase the saved targets, which wake_step needs when the computer is
      // asleep.
      if (!state.wake.empty() && state.wake != m.saved.wake) {
        m.saved.wake = state.wake;
        changed = true;
      }
      // The id is filled in once and not replaced here; from then on it is what matches this
      // computer to the nearby list.
      if (!m.saved.machine_id) {
        m.saved.machine_id = state.machine_id;
        changed = true;
      }
    }
    // Swapping with the empty local list takes all waiting updates at once, so the slow texture
    // work below runs without the lock.
    updates.swap(shared.updates);
    status = shared.status;
  }

  for (const connection::Update& update : updates) {
    // Textures take int sizes, so zero or anything above the int maximum is rejected before the
    // casts below.
    const bool fits = update.width > 0 && update.height > 0 &&
                      update.width <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) &&
                      update.height <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (fits && (!m.screen || static_cast<std::uint64_t>(m.screen->width) != update.width ||
                 static_cast<std::uint64_t>(m.screen->height) != update.height)) {
      auto made = screens.make(m.screen_name, static_cast<int>(update.width),
                               static_cast<int>(update.height));
      if (made) {
        m.screen = *made;
      } else {
        // Without a texture the strips of this update are skipped, and the next update that fits
        // tries to make one again.
        m.screen.reset();
        services_.report("viewer: " + made.error().text());
      }
    }
    if (m.screen && fits) {
      for (const connection::Picture& strip : update.pictures) {
        // A band that doesn't lie inside the picture is left out rather than written askew.
        const auto texture_height = static_cast<std::uint64_t>(m.screen->height);
        // The offset is tested first so that the subtraction cannot wrap. With height 1080 and y
        // 1000, a strip of 100 rows exceeds the remaining 80 and is skipped.
        if (strip.width != update.width || strip.y > texture_height ||
            strip.height > texture_height - strip.y || strip.height == 0) {
          continue;
        }
        // The connection decodes in the textures' order; a picture in the other one is
        // reordered here.
        ByteView rgba = strip.pixels();
        if (strip.order != connection::PixelOrder::Rgba) {
          bgra_to_opaque_rgba(strip.pixels(), rgba_);
          rgba = rgba_;
        }
        (void)screens.write(*m.screen, static_cast<int>(strip.y), static_cast<int>(strip.height),
                            rgba);
      }
    }
    // Every update is acknowledged, including one whose pictures could not be shown.
    m.link->send(ViewerMessage::Ack{update.seq});
  }

  // One finished transfer a frame.
  std::optional<connection::Transfer> finished;
  {
    std::scoped_lock lock(guarded.mutex);
    auto& transfers = guarded.shared.transfers;
    // Asked before the erase below, so a second finished transfer still gets a frame of its own.
    if (!transfers.empty()) context.request_repaint_after(std::chrono::milliseconds(250));
    auto done = std::find_if(transfers.begin(), transfers.end(),
                             [](const connection::Transfer& t) { return !t.active(); });
    if (done != transfers.end()) {
      finished = std::move(*done);
      transfers.erase(done);
    }
  }
  if (finished) note = transfer_note(*finished, services_);

  const bool shown =
      focused && (*focused == index || (split && (split->left == index || split->right == index)));
  // The outer optional says whether a report came, the inner one whether it carries text.
  std::optional<std::optional<std::string>> report;
  {
    std::scoped_lock lock(guarded.mutex);
    // Taking the report out means it is handled once; one from a computer that is not shown is
    // dropped.
    report = std::exchange(guarded.shared.agent_clipboard, std::nullopt);
  }
  if (report && shown) {
    if (*report) {
      std::string text = replace_crlf(std::move(**report));
      services_.put_text(text);
      // Remembers the text as it was put, after the line endings changed, not as the agent sent
      // it.
      m.last_clipboard = std::move(text);
    } else {
      m.last_clipboard = services_.read_text();
    }
  }

  double share = 1;
  // The ratio belongs to the left side: at 0.3 the left computer gets 0.3 of the width and the
  // right one 0.7.
  if (shown && split) share = split->left == index ? split->ratio : 1.0 - split->ratio;
  if (status == Status::Connected) {
    LastView view{view_width(shown, share, width), shown, m.display};
    if (m.last_view != view) {
      m.last_view = view;
      m.link->send(ViewerMessage::View{shown, view.max_width, m.display, true, true});
    }
  } else {
    // Forgetting the last view makes the next connection receive one even if nothing changed
    // meanwhile.
    m.last_view.reset();
  }
}

void ViewerApp::tick(Screens& screens, const FrameFacts& facts) {
  screens_ = &screens;
  const double px = std::round(facts.content_width * facts.pixels_per_point);
  // A double outside the range of the target type has no defined conversion, so non-finite values
  // become 0 and the rest is clamped first.
  const auto width =
      static_cast<std::uint32_t>(std::clamp(std::isfinite(px) ? px : 0.0, 0.0, 4294967295.0));
  const std::vector<Nearby> nearby = browser ? browser->list() : std::vector<Nearby>{};
  bool changed = false;
  std::optional<std::string> note;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    pump_machine(i, nearby, width, changed, note, screens);
  }
  // When several computers finish a transfer in the same tick, the last one's note is the hint.
  if (note) hint = std::pair{std::move(*note), facts.now};
  if (changed) save_machines();
  wake_step(facts.now);
  account_steps();
}

// The first time in the waking pair is when to give up, the second when to send next. Connecting
// or reaching the first ends the attempt.
void ViewerApp::wake_step(Clock::time_point now) {
  for (Machine& m : machines) {
    if (!m.waking) continue;
    Status status;
    {
      std::scoped_lock lock(m.link->guarded().mutex);
      status = m.link->guarded().shared.status;
    }
    if (status == Status::Connected || now >= m.waking->first) {
      m.waking.reset();
      continue;
    }
    // Keeps frames coming without user input, so that both times are noticed.
    context.request_repaint_after(std::chrono::milliseconds(500));
    if (now < m.waking->second) continue;
    m.waking->second = now + kWakeEvery;
    services_.wake(m.saved.wake, m.saved.addr);
    for (Machine& other : machines) {
      bool asks = false;
      {
        // The loop also visits the computer being woken, so its lock must already be released
        // here.
        std::scoped_lock lock(other.link->guarded().mutex);
        const connection::Shared& shared = other.link->guarded().shared;
        asks = shared.status == Status::Connected && shared.state.can_wake;
      }
      if (asks) other.link->send(ViewerMessage::Wake{m.saved.wake});
    }
  }
}

}  // namespace qm::viewer
