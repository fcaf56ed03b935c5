#pragma once

#include <string>

#include "agent/capture/picture.hpp"
#include "agent/capture/source.hpp"
#include "protocol/result.hpp"

// The self-check: everything sharing depends on, tried on this computer, written as a short
// plain-text report.
namespace qm::check {

// Runs every step and returns the report, one line per item. Never fails: a failure is a line.
// Takes at least 2 s a display and about 4 s more.
std::string run();

// Lets the stream run for 0.9 s, then takes its picture at most 960 pixels wide. Errors:
// the stream's, "no picture arrived".
Result<capture::Picture> wait_for_picture(capture::Source& stream);

}  // namespace qm::check
