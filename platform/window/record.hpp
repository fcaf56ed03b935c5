#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::window {

// What one frame shows, widget by widget, in drawing order. The window's toolkit keeps no
// accessibility tree, so the drawing kit writes its descriptions here; tests read it and a
// desktop accessibility bridge could export it.
enum class Role { Button, Switch, TextInput, Label, Image };

struct Shown {
  Role role = Role::Label;
  std::string label;
  std::optional<bool> selected;
  float x = 0, y = 0, width = 0, height = 0;
  // Whether it takes input in this frame (disabled items are shown dimmed).
  bool enabled = true;
  // The hover text it offers; empty when none.
  std::string tooltip;
  // Output events of this frame.
  bool clicked = false;
  bool double_clicked = false;
  bool triple_clicked = false;
  bool focus_gained = false;
  bool value_changed = false;
};

class Record {
 public:
  void add(Shown shown) { items_.push_back(std::move(shown)); }
  void clear() { items_.clear(); }
  // The item added last, to complete its description (a tooltip given after it); null when
  // nothing was added.
  Shown* last() { return items_.empty() ? nullptr : &items_.back(); }
  const std::vector<Shown>& items() const { return items_; }
  // The first item with this label, if any.
  const Shown* find(std::string_view label) const {
    for (const auto& item : items_) {
      if (item.label == label) return &item;
    }
    return nullptr;
  }
  // Every item with this label, in drawing order.
  std::vector<const Shown*> find_all(std::string_view label) const {
    std::vector<const Shown*> out;
    for (const auto& item : items_) {
      if (item.label == label) out.push_back(&item);
    }
    return out;
  }

 private:
  std::vector<Shown> items_;
};

}  // namespace qm::window
