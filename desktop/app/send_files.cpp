/*
 * Reads and writes two small state files, the send totals and the list of recent sends. Loading
 * turns each failure into zeros or an empty list, so a caller needs no error path. Saving logs a
 * failure and returns normally. The list is converted between the engine's Sent and the record
 * type of the JSON code in both directions, so a new field must be added to both loops.
 */
#include "desktop/app/send_files.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "desktop/records/sent.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/unicode.hpp"

namespace ombrik::desktop {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only a read error on the input counts; an empty file gives an empty string, not nullopt.
  if (in.bad())
    return std::nullopt;
  return out.str();
}

// from_chars accepts no plus sign, so one is removed first: "+5" is 5, while "++5", "-5" and "5x"
// are 0.
std::uint64_t parse_total(std::string_view token) {
  if (!token.empty() && token.front() == '+')
    token.remove_prefix(1);
  if (token.empty())
    return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Both checks are needed: from_chars reports success for "5x" and stops at the "x".
  if (ec != std::errc() || end != token.data() + token.size())
    return 0;
  return value;
}

auto log() {
  return log::logger("ombrik_desktop::stats");
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> parse_stats(std::string_view text) {
  if (!unicode::is_valid_utf8(text))
    return {0, 0};
  auto tokens = unicode::split_white_space(text);
  // Each token stands alone: "x 20" gives 0 files and 20 bytes.
  std::uint64_t files = tokens.size() > 0 ? parse_total(tokens[0]) : 0;
  std::uint64_t bytes = tokens.size() > 1 ? parse_total(tokens[1]) : 0;
  return {files, bytes};
}

std::pair<std::uint64_t, std::uint64_t> read_stats(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "stats");
  return parse_stats(text ? *text : std::string());
}

std::vector<engine::Sent> read_recent(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "recent.json");
  if (!text)
    return {};
  auto parsed = parse_recent_json(*text);
  if (!parsed)
    return {};
  std::vector<engine::Sent> out;
  for (auto& s : *parsed)
    out.push_back(
        {std::move(s.invite), std::move(s.share), std::move(s.path), s.size, s.at, s.family});
  return out;
}

void save_stats(const std::filesystem::path& data_dir, std::uint64_t files, std::uint64_t bytes) {
  auto text = fmt::format("{} {}", files, bytes);
  if (auto saved = save_state_file(data_dir / "stats", "stats.tmp", text); !saved)
    log()->error("cumul des envois : {}", saved.error().text());
}

void save_recent(const std::filesystem::path& data_dir, const engine::Activity& activity) {
  std::vector<Sent> records;
  for (auto& s : engine::recent_sent(activity))
    records.push_back(
        {std::move(s.invite), std::move(s.share), std::move(s.path), s.size, s.at, s.family});
  auto text = serialize_recent(records);
  if (auto saved = save_state_file(data_dir / "recent.json", "recent.json.tmp", text); !saved)
    log()->error("derniers envois : {}", saved.error().text());
}

}  // namespace ombrik::desktop
