// The lines that one log target writes, kept for a test to inspect.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.hpp"

namespace ombrik::engine::testing {

class LogCapture {
 public:
  // Captures `target` from now on, at `level` and above. The sink joins the target's logger
  // once per process and stays, so no logging thread ever sees the logger's sinks change.
  explicit LogCapture(std::string_view target) : sink_(sink_for(target)) { sink_->clear(); }

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Lines holding `text`.
  std::size_t count(std::string_view text) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : lines())
      out += l + "\n";
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   private:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                   spdlog::level::to_string_view(msg.level).size()) +
                       " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
    std::vector<std::string> lines_;
  };

  static std::shared_ptr<Sink> sink_for(std::string_view target) {
    static std::mutex mu;
    static std::vector<std::pair<std::string, std::shared_ptr<Sink>>> sinks;
    std::lock_guard lock(mu);
    for (auto& [name, sink] : sinks)
      if (name == target)
        return sink;
    auto sink = std::make_shared<Sink>();
    log::logger(target)->sinks().push_back(sink);
    sinks.emplace_back(std::string(target), sink);
    return sink;
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace ombrik::engine::testing
