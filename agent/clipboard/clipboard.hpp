#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.hpp"

namespace qm::clipboard {

// A text is handed out only when it has 1 to this many bytes.
inline constexpr std::size_t kMaxText = 524288;

// The shared computer's clipboard as sessions and the agent use it: the desktop's own, or
// an in-memory one for demos. Shared by all sessions; every method may be called from any
// thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Grows whenever something new is copied (by anyone, a write of ours included).
  virtual std::uint64_t count() = 0;
  // The copied text within the limits, else nothing. Never offered when the copying program
  // marked the contents private (a password manager's entry).
  virtual std::optional<std::string> read() = 0;
  // The copied files' paths in the clipboard's order; empty when none or unreadable.
  virtual std::vector<std::string> files() = 0;
  virtual Result<void> write(std::string_view text) = 0;
  virtual Result<void> write_file(const std::string& path) = 0;
};

// The desktop's clipboard. Works without a desktop too: reads give nothing then and writes
// fail, until one can be reached.
std::unique_ptr<Clipboard> system_clipboard();

// A clipboard in memory only, starting empty with change count 0. Files are kept as lines
// "file:" followed by the path.
std::unique_ptr<Clipboard> demo_clipboard();

}  // namespace qm::clipboard
