/*
 * Answers a session's questions from fields that a test sets, and records what the session does in
 * lists that the test reads back. The single switches are atomic and can be flipped while a
 * session runs on another thread; the lists and the strain are used under one mutex, which a test
 * takes too when it reads them directly. DesktopHost keeps the recording but takes the permissions
 * and the display list from the real computer.
 */
#pragma once

// A stand-in for the sharing agent as a viewer's session sees it. Header only: it needs the
// agent's headers, and only the agent's tests use it.

#include <atomic>
#include <mutex>
#include <set>

#include "agent/capture/screens.hpp"
#include "agent/clipboard/clipboard.hpp"
#include "agent/session/host.hpp"
#include "platform/permissions/control.hpp"
#include "platform/permissions/permissions.hpp"

namespace qm::testing {

class FakeHost : public session::Host {
 public:
  std::atomic<bool> is_running{true};
  std::atomic<bool> is_demo{true};
  std::atomic<bool> known{true};
  std::atomic<bool> control{true};
  std::atomic<bool> knock{false};
  std::atomic<bool> outside{false};
  std::atomic<bool> screen_ok{true};
  std::atomic<bool> control_ok{true};
  std::atomic<bool> displays_fail{false};
  std::atomic<int> awake{0};  // keep-awake guards alive

  // Not recursive: a test that holds it must not call a method that locks it, such as
  // input_count() or displays(), or it waits for itself.
  std::mutex mutex;  // guards everything below
  std::optional<Strain> strained;
  std::vector<capture::Screen> screens = capture::demo_displays();
  std::vector<InputEvent> inputs;
  std::vector<std::chrono::nanoseconds> latencies;
  std::vector<std::pair<std::string, std::string>> arrived;
  std::set<std::string> given;
  std::vector<std::uint64_t> stopped;
  std::vector<std::vector<std::string>> woken;
  std::vector<std::vector<SocketAddress>> direct_asked;
  std::filesystem::path downloads = std::filesystem::temp_directory_path();
  std::unique_ptr<clipboard::Clipboard> board = clipboard::demo_clipboard();

  bool running() override { return is_running; }
  bool demo() override { return is_demo; }
  std::string computer_name() override { return "Studio"; }
  std::string os_name() override { return "linux"; }
  bool knows(std::string_view) override { return known; }
  bool may_control(std::string_view) override { return control; }
  bool knocking() override { return knock; }
  std::optional<std::string> machine_id() override { return "m-1"; }
  // There is an id only while outside access is on, so the one switch changes this and
  // outside_allowed() together.
  std::optional<std::string> relay_id() override {
    return outside ? std::optional<std::string>("r-1") : std::nullopt;
  }
  bool outside_allowed() override { return outside; }
  std::optional<Strain> strain() override {
    std::lock_guard lock(mutex);
    return strained;
  }
  // Each request is recorded, but the strain ends only if it names the same program: with a strain
  // of id 7, stopping 5 leaves it and stopping 7 clears it.
  void stop_program(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    stopped.push_back(id);
    if (strained && strained->id == id) strained.reset();
  }
  clipboard::Clipboard& clipboard() override { return *board; }
  // True only if every path was given before. With "a" and "b" given, asking for both holds and
  // asking for "a" and "c" does not; an empty list is refused as well.
  bool was_given(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mutex);
    for (const auto& p : paths) {
      if (!given.contains(p)) return false;
    }
    return !paths.empty();
  }
  void file_arrived(std::string_view viewer, const std::string& path) override {
    {
      // The lock ends with this block, so the clipboard is written without holding it. From here
      // on was_given() accepts the path.
      std::lock_guard lock(mutex);
      arrived.emplace_back(std::string(viewer), path);
      given.insert(path);
    }
    (void)board->write_file(path);
  }
  std::filesystem::path downloads_folder() override {
    std::lock_guard lock(mutex);
    return downloads;
  }
  // The guard counts itself in and out, so two live guards make awake 2 and it returns to 0 once
  // both are gone. It refers to the host's counter and must not outlive the host.
  std::unique_ptr<Awake> keep_awake() override {
    struct Guard : Awake {
      explicit Guard(std::atomic<int>& n) : n(n) { ++n; }
      ~Guard() override { --n; }
      std::atomic<int>& n;
    };
    return std::make_unique<Guard>(awake);
  }
  void record_latency(std::chrono::nanoseconds rtt) override {
    std::lock_guard lock(mutex);
    latencies.push_back(rtt);
  }
  void record_demo_input(const InputEvent& event) override {
    std::lock_guard lock(mutex);
    inputs.push_back(event);
  }
  // Notes the candidates and returns the same list as the answer, so a test can recognise it
  // without any network.
  Result<std::vector<SocketAddress>> answer_direct(
      std::string_view, const std::vector<SocketAddress>& candidates) override {
    std::lock_guard lock(mutex);
    direct_asked.push_back(candidates);
    return candidates;
  }
  std::vector<std::string> wake_addresses() override { return {"aa:bb:cc:dd:ee:ff"}; }
  void wake(const std::vector<std::string>& targets) override {
    std::lock_guard lock(mutex);
    woken.push_back(targets);
  }
  bool screen_allowed() override { return screen_ok; }
  bool control_permitted() override { return control_ok; }
  Result<std::vector<capture::Screen>> displays() override {
    // The failure is decided before the lock; otherwise the caller gets a copy, which later
    // changes to screens do not affect.
    if (displays_fail) return fail("no displays");
    std::lock_guard lock(mutex);
    return screens;
  }

  // Takes the lock itself, so a test can poll it while the session is still recording.
  std::size_t input_count() {
    std::lock_guard lock(mutex);
    return inputs.size();
  }
};

// The host of an agent on this computer: the real screen, permissions and display list.
class DesktopHost : public FakeHost {
 public:
  // Sets only the starting value. In this class screen_ok, control_ok, displays_fail and screens
  // have no effect, because the overrides below do not read them.
  DesktopHost() { is_demo = false; }
  bool screen_allowed() override { return permissions::screen(); }
  bool control_permitted() override { return permissions::control(); }
  Result<std::vector<capture::Screen>> displays() override { return capture::displays(); }
};

}  // namespace qm::testing
