/*
 * Reads memory figures and processes from the text files under a /proc layout, and stops processes
 * through pidfds. The Procfs methods load one file at a time and hand its text to parsers that
 * touch no files, so the parsers work on any text given to them. A file or figure that can't be
 * read becomes nullopt rather than an error. A process is identified by its pid together with its
 * start time: a caller takes the start from process or start_of and passes it to hold, which
 * compares it again before giving out a handle.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/memory/kernel.hpp"
#include "protocol/json/writer.hpp"

namespace qm::memory {
namespace {

// Streams the file to its end instead of asking for its size first, because files in /proc report
// a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Reads the digits at the front and ignores what follows, so "1234 kB" gives 1234. Text without
// leading digits, empty text and a value too large for T give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The line of `text` that begins with `name`, without it.
std::optional<std::string_view> line_after(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  // Only the start of a line is compared, so a name that turns up in the middle of another line
  // doesn't match. The last line counts even without a newline after it.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(name)) return line.substr(name.size());
    at = end + 1;
  }
  return std::nullopt;
}

std::string_view skip_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Text of blanks alone becomes an empty view, which number then turns into nullopt.
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// "some avg10=12.50 avg60=…": the avg10 figure's whole part.
std::optional<std::uint64_t> avg10(std::string_view text, std::string_view kind) {
  const auto line = line_after(text, kind);
  if (!line) return std::nullopt;
  const std::size_t at = line->find("avg10=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view figure = line->substr(at + 6);
  figure = figure.substr(0, figure.find_first_of(" \n"));
  const std::size_t dot = figure.find('.');
  // The fraction is cut off, not rounded: "9.99" gives 9 and so stays below a threshold of 10.
  // Without a dot the whole figure is taken.
  return number<std::uint64_t>(figure.substr(0, dot));
}

// A "Name:   1234 kB" figure of meminfo or status, in kB.
std::optional<std::uint64_t> kilobytes(std::string_view text, std::string_view name) {
  const auto line = line_after(text, name);
  if (!line) return std::nullopt;
  return number<std::uint64_t>(skip_blanks(*line));
}

// The system's own text for errno, alone.
Error system_error() {
  return Error(Error::from_errno("").cause()->message());
}

// Asked of the system once and then kept. The fallback keeps the result above zero, since start_of
// divides by it.
long clock_ticks() {
  static const long ticks = [] {
    const long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

// Owns the descriptor from construction on and closes it when destroyed. Copying is ruled out
// because two owners would close the same descriptor twice.
class PidFd final : public Held {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() override { close(fd_); }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  Result<void> signal(bool force) override {
    // The signal goes through the descriptor, not the pid, so it can't reach a later process that
    // was given the same number.
    if (syscall(SYS_pidfd_send_signal, fd_, force ? SIGKILL : SIGTERM, nullptr, 0) != 0) {
      if (errno == ESRCH) return {};  // ended on its own meanwhile
      return system_error();
    }
    return {};
  }

  bool alive() override {
    // A pidfd becomes readable once its process has ended.
    pollfd p{fd_, POLLIN, 0};
    // A wait of 0 makes this a mere look that doesn't block: poll returns 0 while the process
    // still runs and 1 once it has ended.
    return poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
};

class Procfs final : public Kernel {
 public:
  explicit Procfs(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::uint32_t> pressure_level() override {
    const auto text = read_text(root_ / "pressure" / "memory");
    if (!text) return std::nullopt;
    return pressure_from(*text);
  }

  std::optional<std::uint32_t> memory_level() override {
    const auto text = read_text(root_ / "meminfo");
    if (!text) return std::nullopt;
    return level_from(*text);
  }

  std::optional<std::uint64_t> memory_size() override {
    const auto text = read_text(root_ / "meminfo");
    if (!text) return std::nullopt;
    return size_from(*text);
  }

  std::vector<std::uint32_t> pids(std::size_t limit) override {
    std::vector<std::uint32_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
      // The number is turned back into text and compared, because number accepts trailing
      // characters. "12ab" reads as 12 but isn't the name "12", and "self" has no digits at all.
      if (const auto pid = number<std::uint32_t>(entry.path().filename().native());
          pid && std::to_string(*pid) == entry.path().filename().native())
        out.push_back(*pid);
    }
    // Sorting comes before cutting, since the directory gives no order to rely on. With 30, 4 and
    // 12 and a limit of 2, the result is 4 and 12.
    std::sort(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  // Puts one process together from stat, status and the exe link, and gives nothing unless all
  // three can be read. The process may end between two of these reads, which then also gives
  // nothing.
  std::optional<ProcessInfo> process(std::uint32_t pid) override {
    const std::filesystem::path dir = root_ / std::to_string(pid);
    const auto start = start_of(pid);
    const auto status = read_text(dir / "status");
    if (!start || !status) return std::nullopt;
    const auto owner = owner_and_bytes_from(*status);
    if (!owner) return std::nullopt;
    std::error_code ec;
    // The kernel lets a caller read this link only with sufficient rights over the process, so
    // processes of other users are usually left out for an ordinary user.
    const std::filesystem::path exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return ProcessInfo{owner->first, *start, owner->second, json::repair_utf8(exe.native())};
  }

  std::optional<std::uint64_t> start_of(std::uint32_t pid) override {
    const auto stat = read_text(root_ / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    const auto ticks = start_ticks_from(*stat);
    if (!ticks) return std::nullopt;
    const auto per_second = static_cast<std::uint64_t>(clock_ticks());
    // Whole seconds and the remaining ticks are converted apart, so that a large tick count isn't
    // multiplied by a million before the division. At 100 ticks a second, 12345 ticks give 123 ×
    // 1,000,000 + 45 × 1,000,000 ÷ 100 = 123,450,000 microseconds.
    return *ticks / per_second * 1'000'000 + *ticks % per_second * 1'000'000 / per_second;
  }

  // An empty pointer inside a successful result means that the process is gone, so callers must
  // check both the result and the pointer.
  Result<std::unique_ptr<Held>> hold(std::uint32_t pid, std::uint64_t start) override {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      if (errno == ESRCH) return std::unique_ptr<Held>();
      return system_error();
    }
    // Owned at once, so the descriptor is closed again when the start time below doesn't match.
    auto held = std::make_unique<PidFd>(fd);
    // Checked after opening: from now on the pid can't be given to another process.
    if (start_of(pid) != start) return std::unique_ptr<Held>();
    return std::unique_ptr<Held>(std::move(held));
  }

  std::uint32_t uid() override { return geteuid(); }
  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(getpid()); }

 private:
  std::filesystem::path root_;
};

}  // namespace

// One readable line is enough. "some" at 12.50 with "full" at 3.10 gives 2; "full" is tested first
// because the higher level wins when both reach 10.
std::optional<std::uint32_t> pressure_from(std::string_view text) {
  const auto some = avg10(text, "some ");
  const auto full = avg10(text, "full ");
  if (!some && !full) return std::nullopt;
  if (full && *full >= 10) return 4;
  if (some && *some >= 10) return 2;
  return 1;
}

std::optional<std::uint32_t> level_from(std::string_view meminfo) {
  const auto total = kilobytes(meminfo, "MemTotal:");
  const auto available = kilobytes(meminfo, "MemAvailable:");
  // Both figures are required, and a total of zero is refused before it becomes the divisor.
  if (!total || !available || *total == 0) return std::nullopt;
  // Capping the available memory at the total keeps the result within 0 to 100. Both are in kB, so
  // the unit cancels out: 4,000,000 of 16,000,000 gives 25.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*available, *total) * 100 / *total);
}

std::optional<std::uint64_t> size_from(std::string_view meminfo) {
  const auto total = kilobytes(meminfo, "MemTotal:");
  // The limit keeps the multiplication by 1024 from wrapping round.
  if (!total || *total > UINT64_MAX / 1024) return std::nullopt;
  return *total * 1024;
}

std::optional<std::uint64_t> start_ticks_from(std::string_view stat) {
  // The last closing parenthesis is the one that ends the name, as the name may itself hold
  // parentheses and blanks: in "42 (a) b) S 1" the fields go on at "S".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name: state (field 3) … starttime (field 22).
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    rest = skip_blanks(rest);
    const std::size_t end = rest.find_first_of(" \t\n");
    const std::string_view token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    if (field == 22) return number<std::uint64_t>(token);
    // The text ended before field 22, so there is no start time to find.
    if (end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(end);
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> owner_and_bytes_from(
    std::string_view status) {
  const auto uids = line_after(status, "Uid:");
  if (!uids) return std::nullopt;
  // Real, effective, saved, file system.
  std::string_view rest = skip_blanks(*uids);
  // Steps over the real uid to the effective one: "1000 1001 1001 1001" leaves "1001 1001 1001",
  // of which number takes the first. The min keeps substr within the text when no blank follows,
  // and the empty rest then gives nullopt.
  rest = skip_blanks(rest.substr(std::min(rest.size(), rest.find_first_of(" \t"))));
  const auto effective = number<std::uint32_t>(rest);
  if (!effective) return std::nullopt;
  std::uint64_t kb = 0;
  for (std::string_view name : {"RssAnon:", "RssShmem:", "VmSwap:"}) {
    const auto part = kilobytes(status, name);
    // A kernel thread has none of them.
    if (!part) return std::nullopt;
    kb += *part;
  }
  return std::pair{*effective, kb * 1024};
}

std::shared_ptr<Kernel> procfs(std::filesystem::path root) {
  return std::make_shared<Procfs>(std::move(root));
}

}  // namespace qm::memory
