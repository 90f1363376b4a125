/*
 * Answers browsing, search, download and cancel requests from the cached listings and the download
 * queue, both held in the shared family state. A download request transfers nothing itself: it
 * turns listing entries into queue items, saves the queue and wakes the supervisor. Names supplied
 * by members go through sanitize_file_name for the two folder levels and valid_relative_path for
 * the path below them before they form a destination. Where several mutexes are held together,
 * listings_mu comes before online_mu, then downloads_mu, and downloads_mu comes before cancel_mu.
 */
#include "desktop/family/commands.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "desktop/family/directory_client.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "platform/base/unicode.hpp"

namespace ombrik::desktop::family {

namespace fs = std::filesystem;

namespace {

std::string no_file_list() {
  return std::string(current_lang().err_no_file_list);
}

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b/c.txt" gives "a/b", and a name without a slash gives "". An empty path therefore stands for
// the top level of a share.
std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

FileRow to_row(const Entry& entry) {
  return FileRow{std::string(last_component(entry.name)), entry.name, entry.is_dir,
                 entry.version.size, entry.version.mtime_ns / 1'000'000'000};
}

// The cached listing's entries, copied under the lock; none without a listing.
std::optional<Cached> find_listing(FamilyState& family, std::string_view node,
                                   std::string_view share) {
  // The caller gets its own copy, so it can walk the entries after the lock is gone while a
  // refresh replaces the cached ones.
  std::lock_guard lock(family.listings_mu);
  auto it = family.listings.find(ListingKey{std::string(node), std::string(share)});
  if (it == family.listings.end())
    return std::nullopt;
  return it->second;
}

// A C0 or C1 control character starts at `text[i]`; `length` is set to its byte count.
bool control_at(std::string_view text, std::size_t i, std::size_t& length) {
  // Where char is signed, bytes of multi-byte characters are negative and would pass the < 0x20
  // test without this cast.
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) {
    length = 1;
    return true;
  }
  // U+0080 to U+009F are encoded in UTF-8 as C2 80 to C2 9F. C2 A0, the no-break space, falls
  // outside and is kept.
  if (c == 0xc2 && i + 1 < text.size()) {
    auto d = static_cast<unsigned char>(text[i + 1]);
    if (d >= 0x80 && d <= 0x9f) {
      length = 2;
      return true;
    }
  }
  return false;
}

bool has_control(std::string_view text) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (control_at(text, i, length))
      return true;
  return false;
}

// Accepts letters, digits and hyphens, with at least six letters or digits: "abc-123" passes,
// "ab-12" has only four and fails.
bool code_token(std::string_view token) {
  std::size_t alnum = 0;
  for (char c : token) {
    bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter_or_digit)
      ++alnum;
    else if (c != '-')
      return false;
  }
  return alnum >= 6;
}

std::string short_node(std::string_view node) {
  return std::string(node.substr(0, 10));
}

// The folder under the download base for the member `node` named `name`.
std::string member_folder(const engine::Registry& registry, std::string_view node,
                          std::string_view name) {
  // Folders are compared after sanitising, since "A/B" and "A:B" both become "A_B". Each of the
  // two members then gets its own suffix, and a member listed in several groups does not clash
  // with itself.
  std::string folder = sanitize_file_name(name);
  for (const auto& group : registry.families)
    for (const auto& m : group.members)
      if (m.node != node && sanitize_file_name(m.name) == folder)
        return folder + " (" + short_node(node) + ")";
  return folder;
}

// The folder under the member's folder for the member's share `share` named `name`: its sanitised
// name, with " ({share id})" after it while another cached share of the member would end in the
// same folder. The names of the cached listings alone decide, so the folder stays the same
// across restarts. A suffixed folder never equals another suffixed one (share ids hold no
// " ("), so suffixing each share that still meets another ends with no two alike.
std::string share_folder(FamilyState& family, std::string_view node, std::string_view share,
                         std::string_view name) {
  std::map<std::string, std::string> folders;  // share id -> folder
  {
    std::lock_guard lock(family.listings_mu);
    // An empty share id sorts before the others, so the scan starts at the member's first listing.
    // It relies on keys being ordered by node, then share.
    for (auto it = family.listings.lower_bound(ListingKey{std::string(node), std::string()});
         it != family.listings.end() && it->first.first == node; ++it)
      folders.emplace(it->first.second, sanitize_file_name(it->second.name));
  }
  // The listing in hand counts even when a refresh has dropped it meanwhile.
  folders.emplace(std::string(share), sanitize_file_name(name));
  std::set<std::string> suffixed;
  // Shares a1 and b2 named "Docs" and c3 named "Docs (a1)": round one gives "Docs (a1)" and "Docs
  // (b2)", round two finds a1 meeting c3 and makes c3 "Docs (a1) (c3)", round three changes
  // nothing. The set allows one suffix per share, which bounds the rounds.
  for (bool changed = true; changed;) {
    changed = false;
    std::map<std::string, std::size_t> uses;
    for (const auto& [id, folder] : folders)
      ++uses[folder];
    for (auto& [id, folder] : folders)
      if (uses[folder] > 1 && suffixed.insert(id).second) {
        folder += " (" + id + ")";
        changed = true;
      }
  }
  return folders.at(std::string(share));
}

}  // namespace

CommandResult<std::vector<FileRow>> cmd_family_list(FamilyState& family, std::string_view node,
                                                    std::string_view share, std::string_view path) {
  auto listing = find_listing(family, node, share);
  if (!listing)
    return std::unexpected(no_file_list());
  struct Keyed {
    FileRow row;
    std::string key;
  };
  std::vector<Keyed> rows;
  for (const auto& entry : listing->index.entries) {
    // Only direct children pass. A path that matches nothing gives an empty list, not an error.
    if (parent_of(entry.name) != path)
      continue;
    auto row = to_row(entry);
    auto key = unicode::to_lower(row.name);
    rows.push_back({std::move(row), std::move(key)});
  }
  // Folders come first, then names without regard to case. Stable sorting keeps the listing's
  // order for names such as "A.txt" and "a.txt", whose keys are equal.
  std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    if (a.row.is_dir != b.row.is_dir)
      return a.row.is_dir;
    return a.key < b.key;
  });
  std::vector<FileRow> out;
  out.reserve(rows.size());
  for (auto& r : rows)
    out.push_back(std::move(r.row));
  return out;
}

CommandResult<std::vector<FileRow>> cmd_family_search(FamilyState& family, std::string_view node,
                                                      std::string_view share,
                                                      std::string_view query) {
  // A blank query becomes empty and matches every entry, so it returns the first kSearchLimit
  // entries in listing order.
  const std::string wanted = unicode::to_lower(unicode::trim_white_space(query));
  auto listing = find_listing(family, node, share);
  if (!listing)
    return std::unexpected(no_file_list());
  std::vector<FileRow> out;
  for (const auto& entry : listing->index.entries) {
    if (out.size() == kSearchLimit)
      break;
    // Only the last component is searched: "photos" finds a folder of that name but not the files
    // in it unless their own names match.
    if (unicode::to_lower(last_component(entry.name)).find(wanted) != std::string::npos)
      out.push_back(to_row(entry));
  }
  return out;
}

CommandResult<std::uint64_t> cmd_family_download(FamilyState& family,
                                                 const Result<fs::path>& downloads,
                                                 std::string_view node, std::string_view share,
                                                 std::string_view path) {
  if (!downloads)
    return std::unexpected(downloads.error().text());
  const fs::path base = download_base(*downloads);
  auto registry = engine::load_registry(family.data_dir);
  if (!registry)
    return std::unexpected(registry.error().text());
  const engine::Member* member = engine::find_member(*registry, node);
  if (member == nullptr)
    return std::unexpected(no_file_list());
  auto listing = find_listing(family, node, share);
  if (!listing)
    return std::unexpected(no_file_list());

  const fs::path folder = base / member_folder(*registry, node, member->name) /
                          share_folder(family, node, share, listing->name);
  // The slash keeps "docs" from also selecting "docs2/a.txt".
  const std::string prefix = std::string(path) + "/";
  std::uint64_t queued = 0;
  {
    std::lock_guard lock(family.downloads_mu);
    for (const auto& entry : listing->index.entries) {
      if (entry.is_dir)
        continue;
      // An empty path selects the whole share; otherwise the entry is the path itself or lies
      // below it.
      if (!path.empty() && entry.name != path && !entry.name.starts_with(prefix))
        continue;
      // Entry names come from the member's listing. One that could climb out of the destination
      // folder is skipped, and the rest are still queued.
      auto relative = valid_relative_path(entry.name);
      if (!relative)
        continue;
      // States ordered before kDone count as active, so a repeated request adds no second item for
      // them, while a finished file can be queued again.
      bool active =
          std::any_of(family.downloads.begin(), family.downloads.end(), [&](const Item& i) {
            return i.node == node && i.share == share && i.path == entry.name &&
                   i.state < DownloadState::kDone;
          });
      if (active)
        continue;
      Item item;
      item.id = family.next_id.fetch_add(1);
      item.node = std::string(node);
      item.member = member->name;
      item.share = std::string(share);
      item.path = entry.name;
      item.size = entry.version.size;
      item.mtime_ns = entry.version.mtime_ns;
      item.dest = folder / *relative;
      family.downloads.push_back(std::move(item));
      ++queued;
    }
    // Saved while the lock is held, so two commands cannot write their versions of the queue in
    // the wrong order.
    save_download_queue(family.data_dir, family.downloads);
  }
  // Zero is a valid result, for example when the files are already active. It becomes an error
  // only when the requested path itself is malformed.
  if (queued == 0 && !path.empty() && !valid_relative_path(path))
    return std::unexpected(std::string(current_lang().err_file_name));
  family.wake.notify_one();
  return queued;
}

CommandResult<> cmd_family_open(FamilyState& family, std::uint64_t id,
                                const std::function<Result<>(const fs::path&)>& open) {
  // The destination is copied out so that the open callback runs without downloads_mu held.
  std::optional<fs::path> dest;
  {
    std::lock_guard lock(family.downloads_mu);
    for (const auto& item : family.downloads)
      if (item.id == id && item.state == DownloadState::kDone) {
        dest = item.dest;
        break;
      }
  }
  if (!dest)
    return std::unexpected(no_file_list());
  if (auto opened = open(*dest); !opened)
    return std::unexpected(opened.error().text());
  return {};
}

void cmd_family_cancel(FamilyState& family, std::uint64_t id) {
  std::lock_guard lock(family.downloads_mu);
  for (const auto& item : family.downloads) {
    if (item.id != id)
      continue;
    // A running item stays in the queue: only its id is left in cancel_requests, for the transfer
    // to act on.
    if (item.state == DownloadState::kRunning) {
      std::lock_guard cancel(family.cancel_mu);
      family.cancel_requests.insert(id);
      return;
    }
    // Partial files are removed for a waiting item only. Cancelling a finished one drops its row
    // and leaves the downloaded file in place.
    if (item.state == DownloadState::kWaiting)
      remove_partial_files(item.dest);
    break;
  }
  // Erasing waits until the loop above has ended, because it would invalidate that loop's
  // iterators.
  std::erase_if(family.downloads, [&](const Item& i) { return i.id == id; });
  save_download_queue(family.data_dir, family.downloads);
}

FamilySnapshot family_snapshot(FamilyState& family, const engine::Registry& registry) {
  const std::string me = family.own_node();
  FamilySnapshot out;
  // Both locks last until the function returns, so the rows of all groups reflect one state of
  // listings and online flags.
  std::lock_guard listings(family.listings_mu);
  std::lock_guard online(family.online_mu);
  auto stored = load_family_file(family.data_dir);
  for (const auto& group : registry.families) {
    GroupRow row{group.name, group.code, group.organizer, {}, {}};
    for (const auto& m : group.members) {
      // While this computer's node id is still empty, no member is marked as this computer. The
      // online value starts unset, and stays so for a member absent from the online map.
      MemberRow member{m.name, m.node, !me.empty() && m.node == me, m.organizer, std::nullopt,
                       m.seen, {}};
      if (auto it = family.online.find(m.node); it != family.online.end())
        member.online = it->second;
      for (auto it = family.listings.lower_bound(ListingKey{m.node, std::string()});
           it != family.listings.end() && it->first.first == m.node; ++it)
        member.shares.push_back(
            {it->first.second, it->second.name, it->second.at, it->second.index.complete});
      std::stable_sort(member.shares.begin(), member.shares.end(),
                       [](const MemberShareRow& a, const MemberShareRow& b) {
                         return unicode::to_lower(a.name) < unicode::to_lower(b.name);
                       });
      row.members.push_back(std::move(member));
    }
    // Invites come from the stored family file, matched by group code; a group without a stored
    // entry keeps an empty list.
    for (const auto& s : stored)
      if (s.code == group.code) {
        row.invites = s.invites;
        break;
      }
    out.groups.push_back(std::move(row));
  }
  std::lock_guard downloads(family.downloads_mu);
  out.downloads = family.downloads;
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_join_input(std::string_view input) {
  std::string_view text = unicode::trim_white_space(input);
  // Whatever precedes the last '#' is dropped, so a pasted address works as well as the bare
  // codes: "page#abc123/def456" gives "abc123" and "def456".
  if (auto hash = text.rfind('#'); hash != std::string_view::npos)
    text = text.substr(hash + 1);
  std::vector<std::string_view> tokens;
  for (auto word : unicode::split_white_space(text)) {
    std::size_t start = 0;
    // Running one step past the end flushes the last token. Empty pieces are dropped, so "abc123,
    // def456" still yields two tokens.
    for (std::size_t i = 0; i <= word.size(); ++i) {
      if (i == word.size() || word[i] == ',' || word[i] == '/') {
        if (i > start)
          tokens.push_back(word.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (tokens.size() != 2 || !code_token(tokens[0]) || !code_token(tokens[1]))
    return std::nullopt;
  return std::pair{std::string(tokens[0]), std::string(tokens[1])};
}

void set_share_visible_in_group(engine::Registry& registry, std::string_view share_id,
                                std::string_view code, bool visible) {
  std::vector<std::string> codes;
  for (const auto& group : registry.families)
    codes.push_back(group.code);
  // A code the registry does not hold leaves the registry untouched, pruning included.
  if (std::find(codes.begin(), codes.end(), code) == codes.end())
    return;
  prune_share_groups(registry, codes);
  for (auto& share : registry.shares) {
    if (share_id != "*" && share.id != share_id)
      continue;
    // Removing the code before adding it back keeps it from appearing twice when a visible share
    // is made visible again.
    std::erase(share.groups, code);
    if (visible)
      share.groups.emplace_back(code);
    // The flag is derived from the list: hiding a share from its last group also clears it.
    share.family = !share.groups.empty();
  }
}

void request_family_refresh(FamilyState& family) {
  // The flag and the cleared sync times are in place before the wake-up, so the woken task finds
  // both.
  family.refresh_requested.store(true);
  {
    std::lock_guard lock(family.last_sync_mu);
    family.last_sync.clear();
  }
  family.wake.notify_one();
}

void reset_member_connections(FamilyState& family) {
  {
    std::lock_guard lock(family.connections_mu);
    family.connections.clear();
  }
  request_family_refresh(family);
}

std::optional<fs::path> valid_relative_path(std::string_view path) {
  if (path.empty() || !unicode::is_valid_utf8(path))
    return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  // The pass at i == size checks the last part. Empty parts are refused, which rules out "/a",
  // "a//b" and "a/"; ':' and '\\' are refused because Windows reads them as drive and separator
  // marks.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/')
      continue;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(":\\") != std::string_view::npos || has_control(part))
      return std::nullopt;
    out /= std::string(part);
    start = i + 1;
  }
  return out;
}

std::string sanitize_file_name(std::string_view name) {
  const std::string text = unicode::to_well_formed(name);
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    // A two-byte control character becomes a single '_', with no stray second byte left to break
    // the UTF-8.
    if (control_at(text, i, length)) {
      replaced += '_';
      i += length;
      continue;
    }
    char c = text[i];
    replaced += std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos ? '_' : c;
    ++i;
  }
  std::string_view trimmed = unicode::trim_white_space(replaced);
  // Dots are stripped at both ends, so ".." cannot survive as a folder name: it ends up empty and
  // becomes "_".
  while (!trimmed.empty() && trimmed.front() == '.')
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.')
    trimmed.remove_suffix(1);
  return trimmed.empty() ? std::string("_") : std::string(trimmed);
}

fs::path download_base(const fs::path& downloads) {
  return downloads / "Ombrik Share";
}

bool lies_inside(const fs::path& base, const fs::path& path) {
  const fs::path b = fs::absolute(base).lexically_normal();
  const fs::path p = fs::absolute(path).lexically_normal();
  // With base "/d/S", "/d/S/../x" normalises to "/d/x" and gives "../x", which is outside.
  // "/d/S2/x" gives "../S2/x", where a plain prefix test would have matched. The base itself gives
  // "." and does not count as inside; paths with different roots give an empty result.
  auto rel = p.lexically_relative(b);
  if (rel.empty() || rel == ".")
    return false;
  return *rel.begin() != "..";
}

}  // namespace ombrik::desktop::family
