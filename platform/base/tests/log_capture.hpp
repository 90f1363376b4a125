// The messages that loggers write while a LogCapture lives, for tests of log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.hpp"

namespace ombrik::testing {

// Safe while other threads log, also as a capture ends: the sink joins the shared sink list of
// log::add_sink, whose changes are locked, never a logger's own sink list.
class LogCapture {
 public:
  // Keeps the messages of `target` (and the targets below it) at `level` or above; the filter
  // lets them through meanwhile and is put back afterwards.
  LogCapture(std::string target, std::string_view level)
      : previous_filter_(log::filter()), sink_(std::make_shared<Sink>(std::move(target))) {
    log::set_filter(previous_filter_ + "," + sink_->target + "=" + std::string(level));
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_filter(previous_filter_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, in order, without time, level or target.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : kept())
      out.push_back(std::move(line.text));
    return out;
  }
  // The messages that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& line : kept())
      if (line.text.find(part) != std::string::npos)
        out.push_back(std::move(line.text));
    return out;
  }
  // How many messages contain `text`; with `level`, only those written at that level.
  std::size_t count(std::string_view text) const { return matching(text).size(); }
  std::size_t count(spdlog::level::level_enum level, std::string_view text) const {
    auto all = kept();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Line& l) {
      return l.level == level && l.text.find(text) != std::string::npos;
    }));
  }
  // Every message as "level message", one a line, for a failing check to show.
  std::string joined() const {
    std::string out;
    for (const auto& line : kept()) {
      auto name = spdlog::level::to_string_view(line.level);
      out.append(name.data(), name.size()).append(" ").append(line.text).append("\n");
    }
    return out;
  }

 private:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string t) : target(std::move(t)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string_view name(msg.logger_name.data(), msg.logger_name.size());
      if (name != target && !name.starts_with(target + "::"))
        return;
      std::lock_guard lock(lines_mutex);
      lines.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

    const std::string target;
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;
  };

  std::vector<Line> kept() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

  std::string previous_filter_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ombrik::testing
