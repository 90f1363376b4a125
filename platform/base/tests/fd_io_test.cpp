#include "platform/base/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/unique_fd.hpp"

namespace ombrik {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A file in the temporary folder, unlinked at once: only its descriptor names it.
UniqueFd scratch_file() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrik-fdio-XXXXXX").string();
  UniqueFd fd(::mkstemp(pattern.data()));
  ::unlink(pattern.c_str());
  return fd;
}

TEST(FdIo, PositionedTransfersStopOnlyAtTheEnd) {
  auto fd = scratch_file();
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(pwrite_full(fd.get(), bytes("hello world"), 0), 11u);
  ASSERT_EQ(pwrite_full(fd.get(), bytes("W"), 6), 1u);

  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  };
  const Case cases[] = {
      {0, 11, "hello World"}, {6, 3, "Wor"}, {6, 100, "World"}, {11, 4, ""}, {50, 4, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buffer(c.want);
    auto n = pread_full(fd.get(), buffer, c.offset);
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(text(std::span(buffer).first(*n)), c.got) << c.offset;
  }
  // Positioned calls leave the current position alone.
  std::uint8_t first[5];
  EXPECT_EQ(read_full(fd.get(), first), 5u);
  EXPECT_EQ(text(first), "hello");
}

TEST(FdIo, ReadToEndGathersEveryBlock) {
  auto fd = scratch_file();
  std::string content(20000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  ASSERT_EQ(write_full(fd.get(), bytes(content)), content.size());
  ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
  auto all = read_to_end(fd.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(text(*all), content.substr(3));
}

TEST(FdIo, ErrorsGiveTheErrno) {
  auto fd = scratch_file();
  std::uint8_t buffer[4];
  UniqueFd write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(read_full(write_only.get(), buffer).error(), EBADF);
  EXPECT_EQ(pread_full(-1, buffer, 0).error(), EBADF);
  EXPECT_EQ(write_full(-1, bytes("x")).error(), EBADF);
  // An empty transfer makes no call and succeeds.
  EXPECT_EQ(write_full(-1, {}), 0u);
}

void on_signal(int) {}

// A pipe delivers in pieces, and a signal without SA_RESTART interrupts the blocked calls: both
// ends still move every byte.
TEST(FdIo, PiecesAndInterruptionsAreRetried) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // A reader that gives up closes its end: the writer then fails with EPIPE instead of blocking.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i % 251);

  // Both threads are interrupted until the reader has everything; `stop` is taken around each
  // signal, so none reaches a thread after `done` was set.
  const pthread_t reading_thread = ::pthread_self();
  std::atomic<bool> writer_ready{false};
  pthread_t writing_thread{};
  std::mutex stop;
  bool done = false;
  std::thread writing([&] {
    writing_thread = ::pthread_self();
    writer_ready = true;
    EXPECT_EQ(write_full(writer.get(), bytes(content)), content.size());
    writer.reset();
    for (;;) {
      std::lock_guard lock(stop);
      if (done)
        return;
    }
  });
  std::thread interrupter([&] {
    for (;;) {
      {
        std::lock_guard lock(stop);
        if (done)
          return;
        ::pthread_kill(reading_thread, SIGUSR1);
        if (writer_ready)
          ::pthread_kill(writing_thread, SIGUSR1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::string got(content.size() + 1, '\0');
  auto n =
      read_full(reader.get(), std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  reader.reset();
  {
    std::lock_guard lock(stop);
    done = true;
  }
  interrupter.join();
  writing.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ASSERT_TRUE(n) << n.error();
  got.resize(*n);
  EXPECT_EQ(got, content);
}

}  // namespace
}  // namespace ombrik
