#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/clock.hpp"
#include "protocol/pairing.hpp"

namespace qm::agent {

class Agent;

// A person let in for this time only (a guest, or a newcomer the owner let in once).
struct Recent {
  std::string name;
  pairing::Key key{};
  // None while the person has a session connected; otherwise when their last session ended
  // or when they were let in.
  std::optional<TimePoint> last_seen;
  bool may_control = false;
};

// How long a person let in once stays known after leaving.
inline constexpr std::chrono::seconds RECENT_LIFE{300};

// One row of the people list the owner sees.
struct Person {
  std::string id;
  std::string name;
  bool here = false;
  // For a person let in once: may they control (true) or only watch (false). None for a
  // saved viewer.
  std::optional<bool> guest_control;

  bool operator==(const Person&) const = default;
};

// One file received from a viewer, not yet shown to the owner.
struct Arrived {
  std::string sender;  // empty when the sender is no longer known
  std::filesystem::path path;

  bool operator==(const Arrived&) const = default;
};

// One connected session of a viewer: while it lives the viewer counts as here.
class Presence {
 public:
  Presence(std::shared_ptr<Agent> agent, std::string id);
  Presence(Presence&& other) noexcept = default;
  Presence& operator=(Presence&& other) noexcept;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  ~Presence();

  const std::string& id() const { return id_; }

 private:
  void release();
  std::shared_ptr<Agent> agent_;
  std::string id_;
};

// Whether `path` equals one of `paths` component by component.
bool given_path_matches(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& paths);

}  // namespace qm::agent
