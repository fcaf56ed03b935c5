#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// A child process spoken to by lines: its standard input and output are pipes to us, its
// standard error is ours. Dropping it closes its input and waits for it (killing it after
// a few seconds).
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> args);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes the text and a line break.
  bool send(const std::string& line);
  // The next line of its output, without the line break; nothing when it ended or `limit`
  // passed.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends one line and reads the one answer.
  std::optional<std::string> ask(const std::string& line,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  void close_input();
  // Closes its input and waits for it to end: its exit status, or -1.
  int finish();

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

// Runs a program to its end with `input` on its standard input: (status, output).
std::pair<int, std::string> run_with_input(std::vector<std::string> args, const std::string& input);

// The phone stand-in's command line: /usr/bin/python3 and the script of the source tree.
std::vector<std::string> phone_double(std::vector<std::string> args);

}  // namespace qm::testing
