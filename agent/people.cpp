/*
 * Tracks who is connected and who may come back, from three maps with a lock each: session counts
 * in present_, people let in for a while in recent_ and kept viewers in saved_. viewer_joined()
 * hands out a Presence whose end calls viewer_left(), and the last one to end starts the countdown
 * after which a recent person is no longer known. Where two locks are held together, present_lock_
 * is taken before recent_lock_.
 */
#include <algorithm>
#include <tuple>

#include "agent/agent.hpp"
#include "agent/names.hpp"

namespace qm::agent {
namespace {

// No last_seen means a session is connected, so the entry can't expire. Otherwise it is still
// fresh after 299 s but not after 300.
bool fresh(const Recent& recent, TimePoint now) {
  return !recent.last_seen || now - *recent.last_seen < RECENT_LIFE;
}

}  // namespace

Presence::Presence(std::shared_ptr<Agent> agent, std::string id)
    : agent_(std::move(agent)), id_(std::move(id)) {}

Presence& Presence::operator=(Presence&& other) noexcept {
  // Without this check, release() would give up the presence that is about to be kept.
  if (this != &other) {
    release();
    agent_ = std::move(other.agent_);
    id_ = std::move(other.id_);
  }
  return *this;
}

Presence::~Presence() {
  release();
}

void Presence::release() {
  // A moved-from Presence has a null agent_, so its destructor doesn't count the viewer out a
  // second time.
  if (!agent_) return;
  std::shared_ptr<Agent> agent = std::move(agent_);
  agent->viewer_left(id_);
}

bool given_path_matches(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::filesystem::path& given) {
    return std::equal(path.begin(), path.end(), given.begin(), given.end());
  });
}

// Holds saved_lock_ while writing, so callers must have let go of it first; the setters close
// their blocks before calling.
Result<void> Agent::save() {
  std::lock_guard lock(saved_lock_);
  return save_saved(options_.folder, saved_);
}

std::string Agent::machine_id() {
  std::lock_guard lock(saved_lock_);
  return saved_.machine_id;
}

std::uint16_t Agent::port() {
  std::lock_guard lock(ports_lock_);
  return ports_.first;
}

bool Agent::control_allowed() {
  std::lock_guard lock(saved_lock_);
  return saved_.allow_control;
}

Result<void> Agent::set_control_allowed(bool allowed) {
  {
    std::lock_guard lock(saved_lock_);
    saved_.allow_control = allowed;
  }
  return save();
}

bool Agent::stays_awake() {
  std::lock_guard lock(saved_lock_);
  return saved_.stay_awake;
}

Result<void> Agent::set_stays_awake(bool on) {
  {
    std::lock_guard lock(saved_lock_);
    saved_.stay_awake = on;
  }
  // Applied even when saving fails: the owner's choice holds for this run at least.
  apply_stay_awake();
  return save();
}

std::vector<Person> Agent::people() {
  std::vector<std::string> here;
  {
    std::lock_guard lock(present_lock_);
    for (const auto& [id, count] : present_) here.push_back(id);
  }
  // The binary search needs `here` in ascending order, so walking present_ must give the ids that
  // way.
  const auto is_here = [&](const std::string& id) {
    return std::binary_search(here.begin(), here.end(), id);
  };
  const TimePoint now = clock().now();
  std::vector<Person> rows;
  {
    std::lock_guard lock(recent_lock_);
    for (const auto& [id, recent] : recent_) {
      if (!fresh(recent, now)) continue;
      rows.push_back({id, recent.name, is_here(id), recent.may_control});
    }
  }
  {
    std::lock_guard lock(saved_lock_);
    for (const auto& [id, viewer] : saved_.viewers) {
      rows.push_back({id, viewer.name, is_here(id), std::nullopt});
    }
  }
  std::vector<std::pair<std::string, Person>> keyed;
  keyed.reserve(rows.size());
  // Lower-casing once per row spares the sort doing it at each comparison; the row is moved from
  // only after its key is made.
  for (Person& row : rows) keyed.emplace_back(lower_case(row.name), std::move(row));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // False sorts before true, so guests come before saved viewers, then those here before those
    // away: an absent guest zed precedes a connected saved viewer ann.
    return std::make_tuple(!a.second.guest_control.has_value(), !a.second.here,
                           std::cref(a.first)) <
           std::make_tuple(!b.second.guest_control.has_value(), !b.second.here, std::cref(b.first));
  });
  rows.clear();
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

std::vector<std::string> Agent::watching() {
  std::vector<std::string> names;
  for (const Person& person : people()) {
    if (person.here) names.push_back(person.name);
  }
  return names;
}

Presence Agent::viewer_joined(const std::string& id) {
  {
    std::lock_guard lock(present_lock_);
    ++present_[id];
  }
  {
    std::lock_guard lock(recent_lock_);
    // Clearing last_seen stops the countdown for as long as the viewer is connected.
    if (auto found = recent_.find(id); found != recent_.end()) found->second.last_seen.reset();
  }
  return Presence(shared_from_this(), id);
}

void Agent::viewer_left(const std::string& id) {
  std::lock_guard lock(present_lock_);
  auto found = present_.find(id);
  if (found == present_.end()) return;
  // With two sessions open, the first to end takes the count from 2 to 1 and the viewer still
  // counts as here.
  if (--found->second > 0) return;
  present_.erase(found);
  std::lock_guard recent_lock(recent_lock_);
  if (auto person = recent_.find(id); person != recent_.end()) {
    person->second.last_seen = clock().now();
  }
}

Result<void> Agent::remove(const std::string& id) {
  {
    std::lock_guard lock(recent_lock_);
    recent_.erase(id);
  }
  {
    std::lock_guard lock(saved_lock_);
    saved_.viewers.erase(id);
  }
  return save();
}

Result<void> Agent::forget_viewers() {
  {
    std::lock_guard lock(recent_lock_);
    recent_.clear();
  }
  {
    std::lock_guard lock(saved_lock_);
    saved_.viewers.clear();
  }
  return save();
}

// The owner's switch overrules everything, and an expired or removed id fails the lookup. A known
// id with no recent entry is a saved viewer, who needs no permission of their own.
bool Agent::may_control(const std::string& id) {
  if (!control_allowed()) return false;
  if (!lookup(id)) return false;
  std::lock_guard lock(recent_lock_);
  const auto found = recent_.find(id);
  return found == recent_.end() || found->second.may_control;
}

void Agent::record_latency(Duration sample) {
  std::lock_guard lock(latencies_lock_);
  latencies_.push_back(sample);
  while (latencies_.size() > LATENCY_LIMIT) latencies_.pop_front();
}

std::vector<Duration> Agent::latencies() {
  std::lock_guard lock(latencies_lock_);
  return {latencies_.begin(), latencies_.end()};
}

std::optional<pairing::Key> Agent::lookup(std::string_view credential_id) {
  return lookup_at(credential_id, clock().now());
}

std::optional<pairing::Key> Agent::lookup_at(std::string_view credential_id, TimePoint now) {
  const std::string id(credential_id);
  {
    std::lock_guard lock(recent_lock_);
    if (auto found = recent_.find(id); found != recent_.end()) {
      // An expired recent entry ends the search here, without falling through to the saved
      // viewers.
      if (!fresh(found->second, now)) return std::nullopt;
      return found->second.key;
    }
  }
  std::lock_guard lock(saved_lock_);
  if (auto found = saved_.viewers.find(id); found != saved_.viewers.end()) {
    return found->second.key;
  }
  return std::nullopt;
}

}  // namespace qm::agent
