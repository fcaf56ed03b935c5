#pragma once

#include "viewer/draw/geometry.hpp"

namespace qm::viewer {

// While it lives, the current window's content stops `width` points right of the cursor (or
// where it stopped, when that is nearer), so wrapped text and full-width widgets keep to a
// column; the item spacing is `spacing` points vertically.
class PageColumn {
 public:
  PageColumn(float width, float spacing);
  PageColumn(const PageColumn&) = delete;
  PageColumn& operator=(const PageColumn&) = delete;
  ~PageColumn();

 private:
  float content_right_;
  float work_right_;
};

// A vertically scrolling area over the rectangle while it lives. It reaches 16 points further
// out on each side, so that the shadows of the cards in it are not cut, and what is drawn in
// it starts at the rectangle's left edge and stops at its right edge.
class ScrollArea {
 public:
  ScrollArea(const char* id, const draw::Rect& rect);
  ScrollArea(const ScrollArea&) = delete;
  ScrollArea& operator=(const ScrollArea&) = delete;
  ~ScrollArea();

  bool shown = false;  // false when nothing of it can be seen
  static constexpr float kShadowRoom = 16;
};

}  // namespace qm::viewer
