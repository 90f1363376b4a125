#include "engine/chat.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "engine/guest.hpp"
#include "engine/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unicode.hpp"
#include "platform/base/unique_fd.hpp"
#include "proto/debug_text.hpp"

namespace ombrik::engine {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;

namespace {

std::shared_ptr<spdlog::logger> chat_log() {
  return log::logger("ombrik_engine::chat");
}

const std::string& conversation(const Msg& m) {
  return m.with.empty() ? m.group : m.with;
}

// The whole content of `path`; nothing when it does not exist; otherwise the read's errno.
std::expected<std::optional<std::string>, int> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT)
      return std::optional<std::string>();
    return std::unexpected(err);
  }
  auto bytes = read_to_end(fd.get());
  if (!bytes)
    return std::unexpected(bytes.error());
  return std::optional<std::string>(std::in_place, bytes->begin(), bytes->end());
}

// Gives `from` the name `to` unless a file has that name already (EEXIST then); 0 or the errno.
// Where the file system refuses renameat2's RENAME_NOREPLACE (EINVAL), a hard link to the new
// name and the removal of the old one do the same.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno;
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// Renames `path` to "{name}.damaged-{unix seconds}" beside it, never over another file (a
// second one in the same second gets "-2", "-3", ...). Gives the new path, or nothing when
// there is no longer a file at `path`.
Result<std::optional<fs::path>> move_aside(const fs::path& path) {
  const std::string base = path.filename().string() + ".damaged-" + std::to_string(now_secs());
  for (int n = 1; n <= 100; ++n) {
    fs::path target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    const int err = rename_no_replace(path, target);
    if (err == 0) {
      if (auto synced = sync_folder(path.parent_path()); !synced)
        return std::unexpected(synced.error());
      return target;
    }
    if (err == ENOENT)
      return std::nullopt;
    if (err != EEXIST)
      return std::unexpected(Error::from_errno("cannot rename " + path.string(), err));
  }
  return fail("cannot rename " + path.string(), Error("too many damaged copies"));
}

std::uint64_t now_micros() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

}  // namespace

// The changes of the list and their saves. Every change is numbered (changed); a caller then
// waits for a save that holds its number (commit). The first waiter that finds no save running
// runs one for everybody: it serialises the list under the lock, then writes the file without
// it, while later changes queue for the next save.
struct ChatSave {
  // Records a change of the list (the caller holds the lock): the oldest messages beyond the
  // limit go, the revision moves on. Gives the change's number.
  static std::uint64_t changed(ChatStore& store) {
    auto& msgs = store.msgs_;
    if (msgs.size() > kChatLimit)
      msgs.erase(msgs.begin(), msgs.end() - static_cast<std::ptrdiff_t>(kChatLimit));
    store.rev_.fetch_add(1);
    return ++store.changes_;
  }

  // Waits until the file holds change `change` (true) or a save that started after the call
  // failed (false, logged by that save). `lock` holds the list's lock, and holds it again on
  // return; it is released while the file is written or while another save runs.
  static bool commit(ChatStore& store, std::unique_lock<std::mutex>& lock, std::uint64_t change) {
    const std::uint64_t started_before = store.saves_;
    for (;;) {
      if (store.saved_changes_ >= change)
        return true;
      if (store.failed_save_ > started_before)
        return false;
      if (store.saving_) {
        store.saved_cv_.wait(lock);
        continue;
      }
      store.saving_ = true;
      const std::uint64_t save = ++store.saves_;
      const std::uint64_t covers = store.changes_;
      const std::string text = write_chat_json(store.msgs_);
      lock.unlock();
      const bool saved = write(store, text);
      lock.lock();
      store.saving_ = false;
      if (saved)
        store.saved_changes_ = covers;
      else
        store.failed_save_ = save;
      store.saved_cv_.notify_all();
    }
  }

  // Writes `text` as the file; the running save alone calls it. A damaged file is moved aside
  // first: while it cannot be, nothing replaces it and the save fails.
  static bool write(ChatStore& store, const std::string& text) {
    if (store.damaged_) {
      auto moved = move_aside(store.path_);
      if (!moved) {
        chat_log()->error("messages : {}", moved.error().text());
        return false;
      }
      store.damaged_ = false;
    }
    const std::string temp = fs::path(store.path_.filename()).replace_extension("json.tmp");
    if (auto saved = save_state_file(store.path_, temp, text); !saved) {
      chat_log()->error("messages : {}", saved.error().text());
      return saved.error().in_place();
    }
    return true;
  }

  // A change, then its save; the caller holds `lock`.
  static bool save(ChatStore& store, std::unique_lock<std::mutex>& lock) {
    return commit(store, lock, changed(store));
  }
};

std::shared_ptr<ChatStore> load_chat_messages(const fs::path& path) {
  auto content = read_whole_file(path);
  Result<std::vector<Msg>> msgs = std::vector<Msg>{};
  if (!content)
    msgs = std::unexpected(Error::from_errno("cannot read " + path.string(), content.error()));
  else if (*content)
    msgs = read_chat_json(**content);
  if (msgs)
    return std::make_shared<ChatStore>(path, std::move(*msgs));

  auto store = std::make_shared<ChatStore>(path, std::vector<Msg>{});
  auto moved = move_aside(path);
  if (moved) {
    chat_log()->warn("{} illisible, mis de côté sous « {} » : {}", path.filename().string(),
                     moved->value_or(fs::path()).filename().string(),
                     log_escape(msgs.error().text()));
  } else {
    store->damaged_ = true;
    chat_log()->warn("{} illisible ({}), et il ne peut être mis de côté : {}",
                     path.filename().string(), log_escape(msgs.error().text()),
                     moved.error().text());
  }
  return store;
}

std::optional<ChatListing> chat_list_messages(const ChatStore& store, std::uint64_t rev) {
  const std::uint64_t current = store.rev_.load();
  if (current == rev)
    return std::nullopt;
  std::lock_guard lock(store.mu_);
  return ChatListing{current, store.msgs_};
}

void chat_mark_read(ChatStore& store, std::string_view conv) {
  std::unique_lock lock(store.mu_);
  bool unread = std::any_of(store.msgs_.begin(), store.msgs_.end(),
                            [&](const Msg& m) { return !m.read && conversation(m) == conv; });
  if (!unread)
    return;
  for (auto& m : store.msgs_) {
    if (conversation(m) == conv)
      m.read = true;
  }
  ChatSave::save(store, lock);
}

ChatSendResult chat_send_message(ChatStore& store, std::string_view group,
                                 const std::vector<std::string>& members, std::string_view own_node,
                                 std::optional<std::string_view> to, std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kChatTextLimit)
    return ChatSendResult::kTextRejected;
  std::vector<std::string> recipients;
  for (const auto& node : members) {
    if (node != own_node && (!to || node == *to))
      recipients.push_back(node);
  }
  if (recipients.empty())
    return ChatSendResult::kNoRecipient;
  Msg m;
  m.id = now_micros();
  m.group = std::string(group);
  m.with = to ? std::string(*to) : std::string();
  m.text = std::string(trimmed);
  m.at = now_secs();
  m.pending = std::move(recipients);
  m.read = true;
  std::unique_lock lock(store.mu_);
  store.msgs_.push_back(std::move(m));
  ChatSave::save(store, lock);
  return ChatSendResult::kStored;
}

std::size_t chat_unread_count(const ChatStore& store) {
  std::lock_guard lock(store.mu_);
  return static_cast<std::size_t>(
      std::count_if(store.msgs_.begin(), store.msgs_.end(), [](const Msg& m) { return !m.read; }));
}

ChatReceiveResult chat_receive(ChatStore& store, std::string_view sender,
                               const Request::Chat& chat) {
  std::unique_lock lock(store.mu_);
  bool known = std::any_of(store.msgs_.begin(), store.msgs_.end(),
                           [&](const Msg& m) { return m.from == sender && m.id == chat.id; });
  if (known) {
    // Stored before, but maybe not saved yet (or not at all, when that save failed): confirmed
    // only once the file holds every change made so far.
    if (!ChatSave::commit(store, lock, store.changes_))
      return ChatReceiveResult::kNotSaved;
    return ChatReceiveResult::kAlreadyStored;
  }
  Msg m;
  m.id = chat.id;
  m.from = std::string(sender);
  m.group = chat.group;
  m.with = chat.is_private ? std::string(sender) : std::string();
  m.text = chat.text;
  m.at = std::min(chat.at, now_secs());
  m.read = false;
  store.msgs_.push_back(std::move(m));
  if (!ChatSave::save(store, lock))
    return ChatReceiveResult::kNotSaved;
  return ChatReceiveResult::kStored;
}

std::set<std::string> chat_pending(const ChatStore& store) {
  std::lock_guard lock(store.mu_);
  std::set<std::string> out;
  for (const auto& m : store.msgs_)
    out.insert(m.pending.begin(), m.pending.end());
  return out;
}

namespace {

// Takes `member` out of the store's running deliveries when the delivery ends, however it ends.
class Delivering {
 public:
  Delivering(std::mutex& mu, std::set<std::string>& set, std::string member)
      : mu_(mu), set_(set), member_(std::move(member)) {}
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;
  ~Delivering() {
    std::lock_guard lock(mu_);
    set_.erase(member_);
  }

 private:
  std::mutex& mu_;
  std::set<std::string>& set_;
  std::string member_;
};

}  // namespace

async::Task<Result<>> chat_deliver(std::shared_ptr<ChatStore> store, std::string member,
                                   p2p::ConnectionPtr connection, ChatDeliverOptions options) {
  {
    std::lock_guard lock(store->delivering_mu_);
    if (!store->delivering_.insert(member).second)
      co_return Result<>{};
  }
  Delivering running(store->delivering_mu_, store->delivering_, member);

  std::vector<Msg> waiting;
  {
    std::lock_guard lock(store->mu_);
    for (const auto& m : store->msgs_) {
      if (std::find(m.pending.begin(), m.pending.end(), member) != m.pending.end() &&
          (!options.deliverable || options.deliverable(m)))
        waiting.push_back(m);
    }
  }
  for (const auto& m : waiting) {
    Request request(Request::Chat{m.id, m.group, !m.with.empty(), m.text, m.at});
    Result<GuestResponse> answer = fail("timeout");
    if (options.stall_limit.count() > 0) {
      auto asked = guest_request(connection, std::move(request));
      auto raced = co_await async::race(std::move(asked), async::sleep(options.stall_limit));
      // A request the time limit cancelled may still end with a value: its success counts, its
      // failure is the cancellation's.
      if (!raced.first || (raced.winner == 1 && !*raced.first)) {
        connection->close(0, "timeout");
        co_return fail("timeout");
      }
      answer = std::move(*raced.first);
    } else {
      answer = co_await guest_request(connection, std::move(request));
    }
    if (!answer)
      co_return std::unexpected(answer.error());
    if (!std::holds_alternative<Response::Received>(answer->response.body))
      co_return fail("unexpected response: " + proto::to_debug_string(answer->response));
    answer->stream.reset();
    // The save syncs the file: it runs on the blocking pool, which keeps `store` alive.
    auto confirm = [store, id = m.id, member] {
      std::unique_lock lock(store->mu_);
      auto it = std::find_if(store->msgs_.begin(), store->msgs_.end(),
                             [&](const Msg& x) { return x.from.empty() && x.id == id; });
      if (it != store->msgs_.end())
        std::erase(it->pending, member);
      ChatSave::save(*store, lock);
    };
    auto confirmed = co_await async::spawn_blocking(std::move(confirm));
    if (!confirmed)
      co_return fail("background task failed", Error(confirmed.error().text()));
  }
  co_return Result<>{};
}

}  // namespace ombrik::engine
