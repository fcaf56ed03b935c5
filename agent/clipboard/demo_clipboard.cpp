/*
 * Keeps the clipboard as a single string with a change count, both guarded by one mutex. Files
 * have no storage of their own: write_file stores a marked line through write, and files() parses
 * such lines back out of the text, so read() returns them as well.
 */
#include <mutex>

#include "agent/clipboard/clipboard.hpp"

namespace qm::clipboard {
namespace {

class DemoClipboard final : public Clipboard {
 public:
  std::uint64_t count() override {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  std::optional<std::string> read() override {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      text = text_;
    }
    if (text.empty() || text.size() > kMaxText) return std::nullopt;
    return text;
  }

  std::vector<std::string> files() override {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      text = text_;
    }
    std::vector<std::string> paths;
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a newline is still taken. "file:/a\r\nfile:/b" gives "/a" and "/b";
      // lines without the prefix are skipped.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("file:")) paths.emplace_back(line.substr(5));
    }
    return paths;
  }

  Result<void> write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    ++changes_;
    text_ = text;
    return {};
  }

  // Must not lock here: write takes the mutex, which isn't recursive.
  Result<void> write_file(const std::string& path) override { return write("file:" + path); }

 private:
  std::mutex mutex_;
  std::uint64_t changes_ = 0;
  std::string text_;
};

}  // namespace

std::unique_ptr<Clipboard> demo_clipboard() {
  return std::make_unique<DemoClipboard>();
}

}  // namespace qm::clipboard
