// A program started as a child process whose standard output is read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ombrik::p2p::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` and the environment of this process; a start that fails shows
  // as a child whose line() is "".
  explicit ChildProcess(std::vector<std::string> argv);
  // Ends the child as kill() does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output, without its end; "" when none comes within `limit` or the output
  // ended.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Ends the child (SIGTERM, then SIGKILL after 10 s) and waits for it; later calls do nothing.
  void kill();
  // The child's process id; -1 once ended or when it did not start.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The path of the running program, for starting copies of it.
std::string this_program();

}  // namespace ombrik::p2p::testing
