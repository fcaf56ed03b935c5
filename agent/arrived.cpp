/*
 * Keeps track of the files viewers send to this computer. file_arrived offers a file to the
 * clipboard, remembers its path in given_ and queues it with its sender's name in arrived_.
 * take_arrived empties that queue, while given_ is left for was_given to check paths against.
 */
#include <algorithm>

#include "agent/agent.hpp"

namespace qm::agent {
namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto at = path.begin();
  for (const auto& part : folder) {
    // A folder written with a final slash ends in an empty part, which stands for nothing.
    if (part.empty()) continue;
    // Whole parts are compared, not text: /home/Downloads2/a is not inside /home/Downloads,
    // because Downloads2 differs from Downloads.
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

}  // namespace

std::filesystem::path Agent::downloads_folder() {
  if (!options_.demo) {
    if (auto downloads = folders::downloads(services_.environment)) return *downloads;
  }
  return options_.folder / "Downloads";
}

void Agent::file_arrived(const std::string& id, const std::filesystem::path& path) {
  Result<void> copied = fail("no clipboard");
  if (services_.write_file) {
    copied = services_.write_file(path.string());
  } else if (options_.demo) {
    std::lock_guard lock(demo_lock_);
    demo_clipboard_ = "file:" + path.string();
    copied = {};
  }
  // A failed copy is just reported; the file is still recorded and announced below.
  if (!copied) report("copying a file: " + copied.error().text());

  // Stays empty when people() has no one with this id.
  std::string sender;
  for (const Person& person : people()) {
    if (person.id == id) {
      sender = person.name;
      break;
    }
  }
  {
    std::lock_guard lock(given_lock_);
    given_.push_back(path);
  }
  {
    std::lock_guard lock(arrived_lock_);
    arrived_.push_back({std::move(sender), path});
  }
  changed();
}

std::vector<Arrived> Agent::take_arrived() {
  std::lock_guard lock(arrived_lock_);
  return std::exchange(arrived_, {});
}

bool Agent::was_given(const std::vector<std::filesystem::path>& paths) {
  const std::filesystem::path folder = downloads_folder();
  std::lock_guard lock(given_lock_);
  // One path that fails either test makes the answer false; an empty list gives true.
  return std::all_of(paths.begin(), paths.end(), [&](const std::filesystem::path& path) {
    return inside(path, folder) && given_path_matches(path, given_);
  });
}

std::string Agent::demo_clipboard() {
  std::lock_guard lock(demo_lock_);
  return demo_clipboard_;
}

}  // namespace qm::agent
