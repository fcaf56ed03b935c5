#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::viewer::testing {

inline const std::filesystem::path kProgram = QM_BINARY_DIR "/viewer/quillmere";
inline const std::filesystem::path kViewerPeer = QM_BINARY_DIR "/tools/qm_viewer_peer";

// A program the test started, with its standard output and error going to files. Killed (if
// still running) and reaped when dropped.
class Child {
 public:
  // `env` changes the test's own environment: a value sets, nullopt removes.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& folder);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The exit status (128 + signal for a signal), or nullopt when it hasn't ended in time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int number);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

struct Ran {
  std::optional<int> status;
  std::string out, err;
};
Ran run(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& folder,
        std::chrono::milliseconds limit = std::chrono::seconds(60));

// The program's environment for a test: no leak report at exit (the OpenGL driver keeps a few
// allocations for good), and the given folders for settings, home and temporary files.
std::map<std::string, std::optional<std::string>> program_env(const std::filesystem::path& root);

}  // namespace qm::viewer::testing
