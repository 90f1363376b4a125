// The provider's log target, ovra_blobs::provider, and events written inside a span of its own
// (a connection's or a stream's), which coroutines cannot keep entered across their waits.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

#include "ovra-blobs/api/span.hpp"
#include "platform/base/log.hpp"

namespace ovra_blobs::provider {

inline spdlog::logger& provider_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::provider");
  return *logger;
}

template <class... Args>
void log_in(const Span& span, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args&&... args) {
  const auto entered = span.enter();
  log_event(provider_log(), level, format, std::forward<Args>(args)...);
}

}  // namespace ovra_blobs::provider
