#include "viewer/draw/qr_code.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <qrencode.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "viewer/draw/colour.hpp"

namespace qm::draw {

namespace {

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The grids of the last texts drawn, newest first; a text that cannot be encoded is kept
// too, so it is not tried again every frame.
class Kept {
 public:
  std::shared_ptr<const std::optional<QrGrid>> get(std::string_view text) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.text == text; });
    if (found != entries_.end()) {
      Entry entry = std::move(*found);
      entries_.erase(found);
      entries_.push_front(std::move(entry));
      return entries_.front().grid;
    }
    entries_.push_front(
        {std::string(text), std::make_shared<const std::optional<QrGrid>>(qr_grid(text))});
    if (entries_.size() > kKept) entries_.pop_back();
    return entries_.front().grid;
  }

 private:
  static constexpr std::size_t kKept = 4;
  struct Entry {
    std::string text;
    std::shared_ptr<const std::optional<QrGrid>> grid;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

Kept& kept() {
  static Kept instance;
  return instance;
}

}  // namespace

std::optional<QrGrid> qr_grid(std::string_view text) {
  std::unique_ptr<QRcode, FreeCode> code;
  if (text.find('\0') == std::string_view::npos) {
    // Mode hint 8 with case kept: the encoder splits the text into numeric, alphanumeric and
    // byte segments as fits best, and picks the smallest version that holds them.
    const std::string copy(text);
    code.reset(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code || code->width <= 0) return std::nullopt;
  QrGrid grid;
  grid.size = code->width;
  const std::size_t count = static_cast<std::size_t>(grid.size) * grid.size;
  grid.dark.resize(count);
  for (std::size_t i = 0; i < count; ++i) grid.dark[i] = code->data[i] & 1;
  return grid;
}

std::optional<Rect> qr_code(Ui&, std::string_view text, float size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return std::nullopt;
  const auto grid = kept().get(text);
  if (!grid->has_value()) return std::nullopt;
  const QrGrid& g = **grid;
  const ImVec2 at = window->DC.CursorPos;
  const ImRect box(at, ImVec2(at.x + size, at.y + size));
  ImGui::ItemSize(box.GetSize());
  const ImGuiID id = window->GetID("qr code");
  if (!ImGui::ItemAdd(box, id)) return std::nullopt;
  ImGui::ItemHoverable(box, id);
  const float c = size / static_cast<float>(g.size);
  ImDrawList* list = window->DrawList;
  const ImU32 ink = kInk.packed();
  // Each module overlaps its neighbours slightly so no seams show between them.
  for (int y = 0; y < g.size; ++y) {
    for (int x = 0; x < g.size; ++x) {
      if (!g.at(x, y)) continue;
      const ImVec2 min(at.x + static_cast<float>(x) * c, at.y + static_cast<float>(y) * c);
      list->AddRectFilled(min, ImVec2(min.x + c + 0.3f, min.y + c + 0.3f), ink);
    }
  }
  return Rect{box.Min.x, box.Min.y, box.Max.x, box.Max.y};
}

}  // namespace qm::draw
