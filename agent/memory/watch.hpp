#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/clock.hpp"
#include "platform/memory/kernel.hpp"
#include "protocol/agent_state.hpp"
#include "protocol/result.hpp"

// The memory watch: under memory pressure, this user's program with the largest footprint,
// reported to viewers as a strain they may ask to stop.
namespace qm::memory {

inline constexpr std::chrono::seconds kWatchPeriod{2};
inline constexpr std::chrono::seconds kKeepAfterPressure{8};
inline constexpr std::size_t kPidLimit = 8192;
inline constexpr std::size_t kNameLimit = 40;
// Memory counts as under pressure from this level of free memory, in percent, down.
inline constexpr std::uint32_t kLowMemoryLevel = 12;

// One process as the watch knows it; (pid, start) names it even after its pid is reused.
struct Process {
  std::string path;
  std::uint64_t start = 0;  // microseconds
  std::uint64_t bytes = 0;
  std::uint32_t pid = 0;
  bool operator==(const Process&) const = default;
};

// The agent's memory record, behind its lock.
struct Watched {
  struct Largest {
    Process process;
    agent::TimePoint seen;
  };
  struct Problem {
    std::uint64_t id = 0;
    std::string text;
  };
  std::optional<Largest> largest;
  std::optional<Problem> problem;
};

// The id a viewer names a program by: the same process always has the same one (52 bits).
std::uint64_t strain_id(const Process& process);

// The process, when it belongs to this user and can be read.
std::optional<Process> process_memory(Kernel& kernel, std::uint32_t pid);

// The program's name for showing: the file name, ".exe" dropped, control characters left
// out, at most kNameLimit characters.
std::string program_name(std::string_view path);

// Whether the agent may stop it: not the system's programs (the desktop's X server, shell
// and sound server among them), not this program.
bool program_stoppable(const Process& process, std::uint32_t own_pid);

// One look: updates the largest program and clears a problem that no longer applies.
void memory_watch(Watched& watched, Kernel& kernel, agent::TimePoint now);

// The strain reported for the watch's record, if any.
std::optional<Strain> strain_of(const Watched& watched, std::uint32_t own_pid);

// How long stopping waits, and when it gives up waiting (sharing stopped).
struct Patience {
  std::chrono::milliseconds after_terminate{4000};
  std::chrono::milliseconds after_kill{4000};
  std::chrono::milliseconds look{50};
  std::function<bool()> given_up = [] { return false; };
};

// Stops the process: SIGTERM, and SIGKILL when it is still there after a while. Errors:
// "{} belongs to the system, so it can't be stopped from here", "{} didn't stop", the
// system's text for a refused signal.
Result<void> kill_program(Kernel& kernel, const Process& process, const Patience& patience = {});

// The made-up program of a demo agent: QUILLMERE_DEMO_STRAIN's file name, when it has one.
std::optional<Strain> demo_strain();
// Same, from the variable's value.
std::optional<Strain> demo_strain_from(const char* value);

}  // namespace qm::memory
