/*
 * Starts a program with its standard output tied to a pipe and reads that pipe line by line. The
 * member pid_ carries the state: it is positive until the child has been waited for and -1
 * afterwards, so the destructor can call kill() again without signalling a process id that is no
 * longer the child's.
 */
#include "platform/p2p/testing/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

extern char** environ;

namespace ombrik::p2p::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0)
    std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  // The closing null counts too, so fewer than two entries mean an empty argv.
  if (args.size() < 2 || posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end open, line() would never see the output end.
  close(fds[1]);
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  kill();
  close(out_);
}

std::string ChildProcess::line(std::chrono::milliseconds limit) {
  std::string text;
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
      return "";
    // Reading single bytes leaves what follows the newline in the pipe for the next call.
    char c;
    if (read(out_, &c, 1) != 1)
      return "";
    if (c == '\n')
      return text;
    text.push_back(c);
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0)
    return;
  // SIGTERM first, which ends the child as surely but lets a profiler it runs under write its
  // figures; SIGKILL when that takes too long.
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(5000);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string this_program() {
  char path[PATH_MAX];
  auto n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    std::abort();
  // readlink() writes no terminating null, so the length has to come from n.
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace ombrik::p2p::testing
