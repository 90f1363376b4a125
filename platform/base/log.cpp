/*
 * Hands out one spdlog logger per target name and keeps its level in step with a text filter. A
 * single registry, built on first use from the environment, holds the parsed filter and the
 * loggers made so far. They share one distributing sink, so an output added there reaches them
 * all. The registry's mutex guards both the filter and the logger map, so a logger being created
 * can't miss a filter change.
 */
#include "platform/base/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ombrik::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

// Matches the exact lower-case names and leaves `out` untouched on failure, so callers must check
// the result before using it.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (auto [name, level] : kLevels) {
    if (text == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Keeps the directives in their order, since later ones win ties. "info,
// net::http=debug,db=loud,ui" gives default info, net::http at debug and ui at trace: a lone word
// that is no level is a target at trace, while an unknown level after '=' drops the item.
std::vector<Directive> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty())
      continue;
    spdlog::level::level_enum level;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, level))
        out.push_back({"", level});
      else
        out.push_back({std::string(item), spdlog::level::trace});
    } else if (parse_level(trim(item.substr(eq + 1)), level)) {
      out.push_back({std::string(trim(item.substr(0, eq))), level});
    }
  }
  return out;
}

// The "::" test keeps matches on whole name segments: "net" covers "net" and "net::http" but not
// "network".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive))
    return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Registry {
  std::mutex mutex;
  std::string spec;
  std::vector<Directive> filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Standard error, and the sinks that tests add beside it.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;

  Registry() : sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto standard_error = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    standard_error->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
    sink->add_sink(std::move(standard_error));
    const char* env = std::getenv("OMBRIK_LOG");
    spec = env != nullptr ? env : "info";
    filter = parse_filter(spec);
  }

  // The caller holds the mutex. A bare level counts only while no target has matched, so its place
  // in the list doesn't matter: with "net=warn,debug", "net::http" gets warn and "ui" gets debug.
  // Equal lengths go to the later directive.
  spdlog::level::level_enum level_locked(std::string_view target) const {
    spdlog::level::level_enum level = spdlog::level::info;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& d : filter) {
      if (d.target.empty()) {
        if (!matched)
          level = d.level;
      } else if (covers(d.target, target) && (!matched || d.target.size() >= best)) {
        level = d.level;
        best = d.target.size();
        matched = true;
      }
    }
    return level;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end())
    return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  l->set_level(r.level_locked(target));
  // Warnings and errors are flushed at once; lower levels may stay buffered until then or until
  // flush_all.
  l->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), l);
  return l;
}

void set_filter(std::string_view spec) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.spec = std::string(spec);
  r.filter = parse_filter(spec);
  for (auto& [name, l] : r.loggers)
    l->set_level(r.level_locked(name));
}

spdlog::level::level_enum level_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level_locked(target);
}

std::string filter() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.spec;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // The registry mutex isn't needed: the sink pointer doesn't change after construction, and the
  // _mt sink locks its own list.
  registry().sink->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sink->remove_sink(sink);
}

void flush_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, l] : r.loggers)
    l->flush();
}

}  // namespace ombrik::log
