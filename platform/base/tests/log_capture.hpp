// The messages that loggers write while a LogCapture lives, for tests of log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.hpp"

namespace ombrik::testing {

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
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string t) : target(std::move(t)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string_view name(msg.logger_name.data(), msg.logger_name.size());
      if (name != target && !name.starts_with(target + "::"))
        return;
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

    const std::string target;
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
  };

  std::string previous_filter_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ombrik::testing
