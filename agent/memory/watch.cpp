/*
 * Finds the program to blame when memory runs short and stops it on request. memory_watch takes
 * one look through Kernel and updates the Watched record, strain_of turns that record into what
 * viewers are told, and kill_program ends a process. No lock is taken here, so callers must hold
 * the one guarding the record. A process is identified by pid and start time together throughout,
 * because pids are reused.
 */
#include "agent/memory/watch.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/names.hpp"
#include "protocol/json/utf8.hpp"
#include "protocol/json/writer.hpp"

namespace qm::memory {
namespace {

// A fifth of the largest 64-bit number, in line with the size / 5 rule. No real footprint passes
// it, so with the memory size unknown nothing is reported.
constexpr std::uint64_t kUnknownThreshold = 0x3333333333333333;

// Beginnings of the system's own programs, lower case.
constexpr std::string_view kSystemPlaces[] = {
    "/system/", "/usr/libexec/", "/usr/sbin/", "/sbin/", "/library/apple/", "/usr/lib/", "/lib/",
};
// The X server, the desktop shells and the sound servers.
constexpr std::string_view kSystemPrograms[] = {
    "/usr/bin/xorg",         "/usr/bin/x",
    "/usr/bin/xwayland",     "/usr/bin/gnome-shell",
    "/usr/bin/plasmashell",  "/usr/bin/kwin_x11",
    "/usr/bin/kwin_wayland", "/usr/bin/xfwm4",
    "/usr/bin/xfce4-panel",  "/usr/bin/cinnamon",
    "/usr/bin/mutter",       "/usr/bin/pulseaudio",
    "/usr/bin/pipewire",     "/usr/bin/pipewire-pulse",
    "/usr/bin/wireplumber",
};

bool alive(Kernel& kernel, const Process& process) {
  // A reused pid comes with another start time, so the newcomer doesn't pass for the old process.
  return kernel.start_of(process.pid) == process.start;
}

// Waits until the held process ends, at most `limit`; true when it ended.
bool ended_within(Held& held, std::chrono::milliseconds limit, const Patience& patience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!held.alive()) return true;
    // False here looks the same as running out of time, so the caller has to ask given_up again to
    // tell them apart.
    if (patience.given_up()) return false;
    std::this_thread::sleep_for(patience.look);
  }
  // One last look catches a process that ended during the final sleep, and gives a limit of zero
  // one check.
  return !held.alive();
}

}  // namespace

std::uint64_t strain_id(const Process& process) {
  // The footprint is left out, so the id holds while the program grows. The shift drops 12 of 64
  // bits, and the remaining 52 fit a double without rounding.
  return ((process.start * 0x9E3779B97F4A7C15ull) ^
          (std::uint64_t{process.pid} * 0xC2B2AE3D27D4EB4Full)) >>
         12;
}

std::optional<Process> process_memory(Kernel& kernel, std::uint32_t pid) {
  std::optional<ProcessInfo> info = kernel.process(pid);
  if (!info || info->uid != kernel.uid()) return std::nullopt;
  return Process{std::move(info->path), info->start, info->bytes, pid};
}

std::string program_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only lower-case ".exe" is dropped: "C:\Apps\Editor.exe" gives "Editor", while "EDITOR.EXE"
  // stays whole.
  if (name.size() >= 4 && name.ends_with(".exe")) name.remove_suffix(4);
  // The loop steps by sequence length and reads the byte after C2 unchecked, so it needs
  // well-formed text. Control characters are passed over without counting towards kNameLimit.
  const std::string text = json::repair_utf8(name);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < kNameLimit;) {
    const int length = json::utf8::sequence_length(text, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    // U+0080 to U+009F are C2 80 to C2 9F.
    const bool control = lead < 0x20 || lead == 0x7f ||
                         (lead == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f);
    if (!control) {
      out.append(text, at, static_cast<std::size_t>(length));
      ++kept;
    }
    at += static_cast<std::size_t>(length);
  }
  return out;
}

bool program_stoppable(const Process& process, std::uint32_t own_pid) {
  // Lower case and forward slashes let one set of patterns serve all platforms:
  // "C:\Windows\explorer.exe" becomes "c:/windows/explorer.exe", and the test from its second
  // character on works for any drive letter.
  std::string path = agent::lower_case(process.path);
  for (char& c : path)
    if (c == '\\') c = '/';
  // With no path there is nothing to judge by, so the answer is no.
  if (path.empty()) return false;
  for (std::string_view place : kSystemPlaces)
    if (path.starts_with(place)) return false;
  if (path.size() > 1 && std::string_view(path).substr(1).starts_with(":/windows/")) return false;
  // Compared whole, not as beginnings: "/usr/bin/x" must not also protect "/usr/bin/xterm".
  for (std::string_view program : kSystemPrograms)
    if (path == program) return false;
  return process.pid != own_pid;
}

void memory_watch(Watched& watched, Kernel& kernel, agent::TimePoint now) {
  const std::optional<std::uint32_t> pressure = kernel.pressure_level();
  const std::optional<std::uint32_t> level = kernel.memory_level();
  // Either reading is enough, and one that can't be had counts as no pressure.
  const bool under_pressure = (pressure && *pressure >= 2) || (level && *level <= kLowMemoryLevel);

  std::optional<Process> candidate;
  if (under_pressure) {
    const std::optional<std::uint64_t> size = kernel.memory_size();
    // With 16 GiB of memory a program must use more than 3.2 GiB to be reported; exactly a fifth
    // is not enough.
    const std::uint64_t threshold = size ? *size / 5 : kUnknownThreshold;
    for (std::uint32_t pid : kernel.pids(kPidLimit)) {
      if (pid == 0 || pid == 1) continue;
      std::optional<Process> process = process_memory(kernel, pid);
      // Among equal footprints the later one wins.
      if (process && (!candidate || process->bytes >= candidate->bytes))
        candidate = std::move(process);
    }
    // Testing the largest alone is enough, since the others are no bigger.
    if (candidate && candidate->bytes <= threshold) candidate.reset();
  }

  if (candidate) {
    // A fresh sighting also renews the time, so kKeepAfterPressure runs from the last look that
    // found a candidate.
    watched.largest = Watched::Largest{std::move(*candidate), now};
  } else if (watched.largest) {
    // Without a candidate the record stays for up to 8 seconds, so the report doesn't flicker when
    // pressure comes and goes. It goes at once when the process has ended.
    if (now - watched.largest->seen > kKeepAfterPressure ||
        !alive(kernel, watched.largest->process))
      watched.largest.reset();
  }
  // A problem belongs to one process. strain_of attaches it without comparing ids, so it must be
  // cleared here once the record is empty or names another process.
  if (watched.problem &&
      (!watched.largest || strain_id(watched.largest->process) != watched.problem->id))
    watched.problem.reset();
}

std::optional<Strain> strain_of(const Watched& watched, std::uint32_t own_pid) {
  if (!watched.largest) return std::nullopt;
  const Process& p = watched.largest->process;
  Strain out;
  out.id = strain_id(p);
  out.program = program_name(p.path);
  // Whole mebibytes, rounded down: 1610612736 bytes give 1536.
  out.megabytes = p.bytes >> 20;
  out.can_stop = program_stoppable(p, own_pid);
  if (watched.problem) out.problem = watched.problem->text;
  return out;
}

Result<void> kill_program(Kernel& kernel, const Process& process, const Patience& patience) {
  const std::string name = program_name(process.path);
  if (!program_stoppable(process, kernel.own_pid()))
    return fail(name + " belongs to the system, so it can't be stopped from here");
  // The start time goes along with the pid, as the record may be older than the process now using
  // that pid. An empty hold counts as already stopped.
  QM_TRY_ASSIGN(std::unique_ptr<Held> held, kernel.hold(process.pid, process.start));
  if (!held) return {};
  QM_TRY(held->signal(false));
  if (ended_within(*held, patience.after_terminate, patience)) return {};
  // Giving up is reported as success and leaves the process without the forced signal. With the
  // default patience, this call can block for about 8 seconds.
  if (patience.given_up()) return {};
  QM_TRY(held->signal(true));
  if (ended_within(*held, patience.after_kill, patience)) return {};
  if (patience.given_up()) return {};
  return fail(name + " didn't stop");
}

std::optional<Strain> demo_strain_from(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::filesystem::path path(value);
  // An empty value or one ending in a slash has no file name, so there is no demo strain.
  // "/opt/Painter" gives "Painter".
  if (!path.has_filename()) return std::nullopt;
  Strain out;
  out.id = 7;
  out.program = json::repair_utf8(path.filename().native());
  out.megabytes = 18657;
  out.can_stop = true;
  return out;
}

std::optional<Strain> demo_strain() {
  return demo_strain_from(std::getenv("QUILLMERE_DEMO_STRAIN"));
}

}  // namespace qm::memory
