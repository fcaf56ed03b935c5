#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/result.hpp"

namespace qm {

// Starts `executable` with `args` once this process has ended, for a program that must start
// afresh to take up a new permission. A child of ours closes every descriptor it inherited
// (so it holds no lock, socket or file of ours while it waits), waits until this process has
// gone, and then runs the program directly, without a shell. Fails when the program cannot
// be run or no child can be made; once it returns success, quitting is up to the caller.
Result<void> relaunch_after_exit(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args = {});

}  // namespace qm
