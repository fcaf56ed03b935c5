#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::look {

// The thread body of the reduce-motion probe: asks the desktop whether animations are
// switched off and sets the flag when they are. Any failure leaves the flag alone.
void probe_reduce_motion(std::shared_ptr<std::atomic<bool>> flag);

// A new reduce-motion flag (false) with the probe started on a detached thread of its own;
// a thread that cannot start ends the program.
std::shared_ptr<std::atomic<bool>> start_reduce_motion_probe();

// The probe with its command spelled out, for tests.
void probe_reduce_motion_with(const std::vector<std::string>& command, std::atomic<bool>& flag);
// Whether the setting's printed value means "reduce motion".
bool means_reduce_motion(std::string_view output);

}  // namespace qm::look
