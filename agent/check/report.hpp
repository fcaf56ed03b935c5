#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "agent/capture/picture.hpp"
#include "platform/input/device.hpp"
#include "protocol/error.hpp"
#include "protocol/result.hpp"

// The pieces of the self-check's report that depend on nothing but their inputs.
namespace qm::check {

// A duration in its largest unit of at least one (s, ms, µs, ns), with every significant
// fractional digit down to the nanosecond: 2s, 16.7ms, 950µs, 12.000341ms.
std::string duration_text(std::chrono::nanoseconds duration);
// "Some(<duration>)" or "None".
std::string optional_duration_text(const std::optional<std::chrono::nanoseconds>& duration);
// "FAILED " and the error with each of its causes.
std::string failed(const Error& error);
// "(x, y)".
std::string point_text(input::Point point);

// Where the pointer test moves the pointer from `at`: 20 to the right near the left edge,
// else 20 to the left.
input::Point pointer_target(input::Point at);
// The pointer result: whether the pointer landed within 2 of the target's x.
std::string pointer_result(input::Point target, input::Point actual);

std::size_t distinct_colours(const capture::Picture& picture);

// How much of the bottom edge's middle third changed between the two pictures, in whole
// percent. Pictures of different sizes (the display changed its mode) or too small to have
// such a region are errors, not a guess.
Result<unsigned> bottom_edge_change(const capture::Picture& before, const capture::Picture& after);

}  // namespace qm::check
