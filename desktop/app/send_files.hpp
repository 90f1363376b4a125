// The totals of files and bytes sent ("stats") and the latest sends ("recent.json"), which carry
// the activity feed's counts from one run to the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/activity.hpp"

namespace ombrik::desktop {

// The two totals of a "stats" text: white-space separated, files then bytes; a missing or
// unreadable token (sign, other character, beyond 64 bits) is 0. Never fails.
std::pair<std::uint64_t, std::uint64_t> parse_stats(std::string_view text);
// "stats" of `data_dir`, 0 and 0 when it cannot be read.
std::pair<std::uint64_t, std::uint64_t> read_stats(const std::filesystem::path& data_dir);
// "recent.json" of `data_dir`, empty when it cannot be read or parsed.
std::vector<engine::Sent> read_recent(const std::filesystem::path& data_dir);

// Write "stats" ("{files} {bytes}") and "recent.json" (the feed's recent list) through their
// ".tmp" siblings; a failure is one line on the error output and the old file stays.
void save_stats(const std::filesystem::path& data_dir, std::uint64_t files, std::uint64_t bytes);
void save_recent(const std::filesystem::path& data_dir, const engine::Activity& activity);

}  // namespace ombrik::desktop
