// Logging: one logger per target (such as "ombrik_engine::host"), all writing to standard error.
//
// The filter comes from the environment variable OMBRIK_LOG: comma-separated directives, each a
// level ("debug") or a target and a level ("ombrik_engine::host=trace"); a target directive
// covers the target and the targets below it ("ombrik_engine" covers "ombrik_engine::host"), the
// longest matching directive wins, and a bare level sets the default. Levels: trace, debug,
// info, warn, error, off. Without OMBRIK_LOG the default is info.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace ombrik::log {

// The logger for `target`, created on first use. Safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the filter (as OMBRIK_LOG would give it) for existing and future loggers.
void set_filter(std::string_view spec);

// The filter in force, as set_filter takes it.
std::string filter();

// The level that the current filter gives `target`.
spdlog::level::level_enum level_for(std::string_view target);

void flush_all();

// Adds `sink` beside standard error for every logger, existing and future; it receives what the
// filter lets through until it is removed. For tests that read log lines.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace ombrik::log
