// What the benchmarks share: a clock, an exit on failure, a file of pseudo-random bytes, and
// running a peer program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrik::bench {

// Seconds on the steady clock, for differences.
double now();
// Seconds from `start` to now.
double seconds_since(std::chrono::steady_clock::time_point start);

// Prints "{program}: {what}" on standard error (the program's own name), sends SIGKILL to each
// process given to end_at_die() that is still a running child, and exits with status 1.
[[noreturn]] void die(const std::string& what);
// Has die() end the child process `pid` too, while it runs.
void end_at_die(pid_t pid);

// Writes `size` bytes of an xorshift sequence from `seed` (64-bit words, native order) to a new
// file at `path`; the file then sits in the page cache. Dies with "cannot create {path}" or
// "cannot write {path}".
void write_random_file(const std::string& path, std::uint64_t size, std::uint64_t seed);

// How a program run went: whether it started, whether it then exited with status 0, and the
// wall time from its start to its end.
struct ProgramRun {
  bool started = false;
  bool succeeded = false;
  double seconds = 0;
};
// Runs `args[0]` (looked up on PATH) with `args` to its end, its standard output thrown away.
ProgramRun run_program(std::vector<std::string> args);

// The hash b3sum prints for the file at `path`, without the file name.
std::string b3sum_hex(const std::string& path);

// The first three fields of /proc/loadavg.
std::string load_average();

}  // namespace ombrik::bench
