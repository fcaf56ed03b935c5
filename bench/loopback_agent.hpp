#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/options.hpp"

namespace qm::bench {

// A settings folder of its own, removed at the end. The benchmarks build without the test
// tools, so they keep this small one.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A demo agent's options on a loopback port the system picks, not advertised. Its open door
// pairs without an owner.
inline agent::Options loopback_demo_options(const std::filesystem::path& folder, std::string name) {
  agent::Options options;
  options.folder = folder;
  options.name = std::move(name);
  options.ip = "127.0.0.1";
  options.port = 0;
  options.advertise = false;
  options.demo = true;
  return options;
}

}  // namespace qm::bench
