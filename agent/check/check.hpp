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

// The program's `--check <file>`: runs the check and writes the report to `file`. Gives the
// process's exit status: 0 once the report is written; 1 when no file was given ("--check
// needs a file to write") or it can't be written, with the error on standard error.
int command(const char* file);

}  // namespace qm::check
