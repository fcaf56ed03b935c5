#pragma once

#include "platform/awake/inhibitor.hpp"
#include "platform/awake/screen_saver.hpp"

// The two guards that keep this computer awake. Neither fails: a guard that could not be had
// is empty, and the program goes on.
namespace qm::awake {

// Held by the agent while sharing runs and the owner chose to keep the computer awake: the
// computer doesn't sleep or go idle on its own, so viewers can reach it.
class Reachable {
 public:
  static Reachable take();
  bool held() const { return lock_.held(); }

 private:
  explicit Reachable(Inhibitor lock) : lock_(std::move(lock)) {}
  Inhibitor lock_;
};

// Held by each session while its frame loop runs: the display is woken when it begins and it
// and the computer stay on while somebody watches.
class Awake {
 public:
  static Awake take();
  bool held() const { return lock_.held(); }
  bool display_held() const { return display_.held(); }

 private:
  Awake(Inhibitor lock, DisplayOn display) : lock_(std::move(lock)), display_(std::move(display)) {}
  Inhibitor lock_;
  DisplayOn display_;
};

}  // namespace qm::awake
