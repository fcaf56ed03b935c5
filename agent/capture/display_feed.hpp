#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "agent/capture/shared_picture.hpp"
#include "agent/capture/source.hpp"
#include "protocol/result.hpp"

namespace qm::capture {

// One display's pictures for every session that watches it: one capture (one recorder
// thread, one X connection) whatever the number of viewers, and each picture converted,
// scaled and cut into strips once per output size. Made by DisplayFeed::join and kept alive
// by its watchers; the last one to go stops its thread.
class DisplayFeed {
 public:
  // The feed of `display` (demo pictures when `demo`), shared with every other session
  // watching it; opened when none is running. A feed whose capture failed is not joined: the
  // next join opens a new one.
  static Result<std::shared_ptr<DisplayFeed>> join(bool demo, std::optional<std::uint32_t> display);

  struct Token {
   private:
    friend class DisplayFeed;
    Token() = default;
  };
  // Only join() makes feeds.
  DisplayFeed(Token, Source source);
  ~DisplayFeed();
  DisplayFeed(const DisplayFeed&) = delete;
  DisplayFeed& operator=(const DisplayFeed&) = delete;

  // Waits until a frame newer than `seen` is there, or `until`. Gives the newest frame's
  // number (0 before the first); an error once the capture has failed.
  Result<std::uint64_t> wait(std::uint64_t seen, std::chrono::steady_clock::time_point until);
  // The newest frame at the size Source::picture would give for `max_width`, with its
  // number; nothing before the first frame.
  Result<std::optional<std::pair<std::shared_ptr<const SharedPicture>, std::uint64_t>>> picture(
      std::uint32_t max_width);

  // A watcher's frame rate joins (or leaves) those the capture serves: it captures at the
  // fastest of them.
  void add_fps(std::uint32_t fps);
  void remove_fps(std::uint32_t fps);

  // Whether its capture thread still runs (tests).
  bool capturing();
  // How many feeds run in the process (tests).
  static std::size_t running();

 private:
  class Size;
  // The rows each frame changed, by frame number, oldest first.
  using History = std::deque<std::pair<std::uint64_t, std::optional<screen::RowRanges>>>;
  void pump();

  Source source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t version_ = 0;
  std::shared_ptr<const Frame> latest_;
  std::optional<Error> error_;
  History history_;
  std::multiset<std::uint32_t> rates_;  // the watchers' frame rates
  bool stopping_ = false;
  bool pumping_ = true;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<Size>> sizes_;
  std::thread thread_;  // last: it starts once everything above is ready
};

// A session's view of a DisplayFeed at its own frame rate: what Source::update and
// Source::picture are to a source of its own. Used by one thread.
class Watcher {
 public:
  Watcher(std::shared_ptr<DisplayFeed> feed, std::uint32_t fps);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void set_fps(std::uint32_t fps);
  const std::shared_ptr<DisplayFeed>& feed() const { return feed_; }
  // True when a frame newer than the last picture taken arrived within `timeout` (and no
  // sooner than one frame interval after the last one reported); an error ends the watch.
  Result<bool> update(std::chrono::nanoseconds timeout);
  // The newest frame as a picture no wider than `max_width`; nothing before the first frame.
  Result<std::shared_ptr<const SharedPicture>> picture(std::uint32_t max_width);

 private:
  std::shared_ptr<DisplayFeed> feed_;
  std::uint32_t fps_ = 0;
  std::chrono::nanoseconds interval_{};
  std::uint64_t seen_ = 0;
  std::optional<std::chrono::steady_clock::time_point> reported_at_;
};

}  // namespace qm::capture
