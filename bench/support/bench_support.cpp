/*
 * Gives the benchmarks their timing, input data and runs of other programs. Failures mostly end in
 * die(), which goes through one process-wide list of pids that end_at_die() fills; pids are only
 * added to it. run_program() is the exception: it reports a failed start or a bad exit in its
 * result and leaves the decision to the caller.
 */
#include "bench/support/bench_support.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace ombrik::bench {
namespace {

// The processes die() ends.
std::vector<pid_t>& children() {
  // Built on the first call, so it is ready whenever a pid is registered.
  static std::vector<pid_t> pids;
  return pids;
}

}  // namespace

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  // Only a process that is still a running child of ours: a pid whose child has ended and been
  // waited for may name someone else's process by now.
  for (pid_t pid : children())
    if (waitpid(pid, nullptr, WNOHANG) == 0)
      kill(pid, SIGKILL);
  std::exit(1);
}

void end_at_die(pid_t pid) {
  children().push_back(pid);
}

void write_random_file(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    die("cannot create " + path);
  // 2^17 words of 8 bytes, so each write takes at most 1 MiB.
  std::vector<std::uint64_t> buf(1 << 17);
  // Shifts and xors keep 0 at 0, so the seed must not be 0 if the bytes are to vary.
  std::uint64_t x = seed;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // Cuts the last piece: a size of 1,500,000 is written as 1,048,576 and then 451,424 bytes.
    const std::size_t n = std::min<std::uint64_t>(buf.size() * 8, size - done);
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n))
      die("cannot write " + path);
    done += n;
  }
  close(fd);
}

ProgramRun run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, a copy this call owns, so `args` must not change
  // until the spawn.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ProgramRun run;
  const double t0 = now();
  pid_t pid;
  // posix_spawnp returns an error number, not -1, so 0 alone means started.
  run.started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  if (run.started) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = now() - t0;
    // A program ended by a signal has no exit status and counts as failed.
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

std::string b3sum_hex(const std::string& path) {
  std::string command = "b3sum --no-names '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    die("cannot run b3sum (Debian package b3sum)");
  // One byte stays free; 64 hex digits and a newline fit easily.
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace ombrik::bench
