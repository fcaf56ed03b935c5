/*
 * Turns raw measurements into report text and compares captured pictures, each function working
 * from its arguments alone. The text helpers build on one another: pointer_result expects the
 * target that pointer_target chose and prints both places through point_text. The picture
 * functions read three bytes a pixel, rows packed without padding, and check the buffer's length
 * before they index it.
 */
#include "agent/check/report.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qm::check {

std::string duration_text(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and comes out as "0ns".
  const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& unit : units) {
    // The entry of size 1 is never skipped, so zero ends there too and the loop always returns.
    if (ns < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(ns / unit.size);
    if (const std::uint64_t part = ns % unit.size; part != 0) {
      std::string fraction = std::to_string(part);
      // As a number the remainder has lost its leading zeros, so it is padded to the unit's width:
      // 12'000'341 ns is 12 ms with remainder 341, which becomes "000341" and gives "12.000341ms".
      // The remainder isn't zero, so stripping trailing zeros stops before the string is empty.
      fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
      while (fraction.back() == '0') fraction.pop_back();
      out += "." + fraction;
    }
    return out + unit.name;
  }
  return "0ns";
}

std::string optional_duration_text(const std::optional<std::chrono::nanoseconds>& duration) {
  return duration ? "Some(" + duration_text(*duration) + ")" : "None";
}

std::string failed(const Error& error) {
  return "FAILED " + error.text();
}

std::string point_text(input::Point point) {
  return "(" + std::to_string(point.x) + ", " + std::to_string(point.y) + ")";
}

input::Point pointer_target(input::Point at) {
  return {at.x < 101 ? at.x + 20 : at.x - 20, at.y};
}

std::string pointer_result(input::Point target, input::Point actual) {
  // Only x is compared, since the target keeps the starting y. Widening before subtracting keeps
  // far-apart coordinates from overflowing.
  if (std::abs(std::int64_t{actual.x} - target.x) <= 2) return "moved and returned";
  return "asked for " + point_text(target) + " but it is at " + point_text(actual);
}

std::size_t distinct_colours(const capture::Picture& picture) {
  // One bit for each 24-bit colour, so this takes 2 MiB whatever the picture's size.
  std::vector<bool> seen(std::size_t{1} << 24);
  std::size_t count = 0;
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  // The second condition stops at the last whole pixel when the buffer is shorter than the
  // dimensions promise.
  for (std::size_t i = 0; i < pixels && i * 3 + 2 < picture.pixels.size(); ++i) {
    const std::uint8_t* p = picture.pixels.data() + i * 3;
    const std::size_t key = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (!seen[key]) {
      seen[key] = true;
      ++count;
    }
  }
  return count;
}

Result<unsigned> bottom_edge_change(const capture::Picture& before, const capture::Picture& after) {
  if (before.width != after.width || before.height != after.height) {
    return fail("the display changed size from " + std::to_string(before.width) + "x" +
                std::to_string(before.height) + " to " + std::to_string(after.width) + "x" +
                std::to_string(after.height) + " during the check");
  }
  const std::uint64_t width = before.width;
  const std::uint64_t height = before.height;
  const std::uint64_t left = width / 3;
  const std::uint64_t right = 2 * width / 3;
  // For 1920x1080 the region is columns 640 to 1279 and rows 1015 to 1079, 41600 pixels. The check
  // below also keeps the final division from dividing by zero.
  const std::uint64_t top = height * 94 / 100;
  if (right <= left || height <= top) {
    return fail("a " + std::to_string(width) + "x" + std::to_string(height) +
                " picture has no bottom edge to compare");
  }
  const std::uint64_t bytes = width * height * 3;
  if (before.pixels.size() < bytes || after.pixels.size() < bytes) {
    return fail("a picture is shorter than its size");
  }
  std::uint64_t changed = 0;
  for (std::uint64_t y = top; y < height; ++y) {
    for (std::uint64_t x = left; x < right; ++x) {
      const std::size_t at = static_cast<std::size_t>((y * width + x) * 3);
      if (before.pixels[at] != after.pixels[at] || before.pixels[at + 1] != after.pixels[at + 1] ||
          before.pixels[at + 2] != after.pixels[at + 2])
        ++changed;
    }
  }
  // Rounds down: 415 changed pixels of 41600 still give 0, and 416 give 1.
  return static_cast<unsigned>(changed * 100 / ((right - left) * (height - top)));
}

}  // namespace qm::check
