#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string_view>

#include "agent/clipboard/clipboard.hpp"
#include "platform/clipboard/selection.hpp"

namespace qm::clipboard {
namespace {

// Types by which password managers and the like mark an entry that must not travel: the
// macOS convention, which Linux programs follow too, and KDE's own.
constexpr std::array<std::string_view, 3> kPrivateTypes = {"org.nspasteboard.ConcealedType",
                                                           "org.nspasteboard.TransientType",
                                                           "x-kde-passwordManagerHint"};

// How often to try the desktop again while it can't be reached.
constexpr auto kRetry = std::chrono::seconds(2);

class SystemClipboard final : public Clipboard {
 public:
  std::uint64_t count() override {
    std::lock_guard lock(mutex_);
    auto selection = reach_locked();
    // Counting on from the last connection's count keeps it growing across a reconnect.
    return selection ? base_ + selection->changes() : base_;
  }

  std::optional<std::string> read() override {
    auto selection = reach();
    if (!selection) return std::nullopt;
    auto text = selection->text(kMaxText, kPrivateTypes);
    if (!text || text->empty()) return std::nullopt;
    return std::move(*text);
  }

  std::vector<std::string> files() override {
    auto selection = reach();
    if (!selection) return {};
    return selection->files().value_or(std::vector<std::string>{});
  }

  Result<void> write(std::string_view text) override {
    auto selection = reach();
    if (!selection) return fail("the clipboard can't be reached");
    return selection->set_text(std::string(text));
  }

  Result<void> write_file(const std::string& path) override {
    auto selection = reach();
    if (!selection) return fail("the clipboard can't be reached");
    return selection->set_files({path});
  }

 private:
  // The desktop's clipboard, connecting (again) when there is none or it was lost.
  std::shared_ptr<Selection> reach() {
    std::lock_guard lock(mutex_);
    return reach_locked();
  }

  std::shared_ptr<Selection> reach_locked() {
    if (selection_ && selection_->alive()) return selection_;
    if (selection_) {
      base_ += selection_->changes() + 1;
      selection_.reset();
    }
    auto now = std::chrono::steady_clock::now();
    if (tried_ && now - last_try_ < kRetry) return nullptr;
    tried_ = true;
    last_try_ = now;
    auto opened = Selection::open();
    if (!opened) return nullptr;
    selection_ = std::move(*opened);
    return selection_;
  }

  std::mutex mutex_;
  std::shared_ptr<Selection> selection_;
  std::uint64_t base_ = 0;
  bool tried_ = false;
  std::chrono::steady_clock::time_point last_try_;
};

}  // namespace

std::unique_ptr<Clipboard> system_clipboard() {
  return std::make_unique<SystemClipboard>();
}

}  // namespace qm::clipboard
