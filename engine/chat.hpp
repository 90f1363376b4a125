// The chat store: the messages this computer exchanges with the members of its family groups,
// kept whole in memory and in "messages.json" in the data folder. Messages written here carry
// the members that still have to receive them (`pending`); messages received from members are
// unread until their conversation is marked read.
//
// The store has no task or timer of its own. The application creates it with
// load_chat_messages, polls it (chat_list_messages, chat_unread_count), stores what a member
// delivers (chat_receive, from the family handler's ChatCallback) and runs the deliveries
// (chat_pending names the members to deliver to, chat_deliver delivers over a family connection
// the caller opened).
//
// Every call is safe from any thread. Calls that change the list return once a save that holds
// their change has ended (the whole file, synced, through "messages.json.tmp"), so they block:
// call them from the blocking pool or a thread of the application, not a runtime worker, when
// that matters. One save runs at a time, without the list's lock (readers are not held up by the
// file), and covers every change made before it started: changes that arrive while it runs wait
// for the next one, which they share. chat_deliver holds no lock while it waits for the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat_file.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"
#include "proto/request.hpp"

namespace ombrik::engine {

inline constexpr std::string_view kChatFile = "messages.json";
inline constexpr std::string_view kChatTempFile = "messages.json.tmp";
// The most messages the store keeps; the oldest go first at a save.
inline constexpr std::size_t kChatLimit = 5000;
// The longest text of a message, in bytes after trimming (when written here) or before trimming
// (when received, see the family handler).
inline constexpr std::size_t kChatTextLimit = 16384;

enum class ChatSendResult {
  kTextRejected,  // empty after trimming, or longer than kChatTextLimit
  kNoRecipient,   // nobody left to send to
  kStored,
};

// What chat_list_messages gives when the store moved on from the caller's revision.
struct ChatListing {
  std::uint64_t rev = 0;
  std::vector<Msg> msgs;  // every message, in the order they entered the store
};

class ChatStore;

// The store of the file `path` (the data folder joined with kChatFile), at revision 1. Never
// fails: a missing file gives an empty store; a file that exists but does not read is renamed
// to "messages.json.damaged-{unix seconds}" with a warning, and the store starts empty.
std::shared_ptr<ChatStore> load_chat_messages(const std::filesystem::path& path);

// Nothing when `rev` is the store's revision; otherwise the revision and a copy of the list.
std::optional<ChatListing> chat_list_messages(const ChatStore& store, std::uint64_t rev);

// Marks read every message of the conversation `conv`; saves only when one was unread.
void chat_mark_read(ChatStore& store, std::string_view conv);

// Stores a message written here for the members of `group` (`members`: the node ids the caller
// knows in that group): every one but `own_node`, or only `to` for a private message. The text
// is trimmed of white space first.
ChatSendResult chat_send_message(ChatStore& store, std::string_view group,
                                 const std::vector<std::string>& members, std::string_view own_node,
                                 std::optional<std::string_view> to, std::string_view text);

// The messages not read yet.
std::size_t chat_unread_count(const ChatStore& store);

enum class ChatReceiveResult {
  kStored,         // new, and in the file
  kAlreadyStored,  // a message with the same sender and id was stored before, and is in the file
  kNotSaved,       // kept in memory, but the file could not be saved: not to be confirmed
};

// Stores a message that the member `sender` delivered and returns once the file holds it (a
// message already stored is not added again; a save runs only while some change is not in the
// file yet). The sender may be told Received only for kStored and kAlreadyStored. The caller has
// checked the sender's membership and the text.
ChatReceiveResult chat_receive(ChatStore& store, std::string_view sender,
                               const proto::Request::Chat& chat);

// Every member that some message still waits for.
std::set<std::string> chat_pending(const ChatStore& store);

// What a delivery sends, and how long it waits.
struct ChatDeliverOptions {
  // The messages that may go to the member now (for one, the member is still in the message's
  // group); every waiting message when empty. The others stay pending and hold nothing back.
  std::function<bool(const Msg&)> deliverable;
  // A request unanswered for this long closes the connection (code 0, reason "timeout") and
  // fails the delivery with "timeout"; 0 sets no limit.
  std::chrono::milliseconds stall_limit{0};
};

// Delivers every message that waits for `member` (and that options.deliverable admits), in
// store order, on `connection` (a family connection to that member), one request each; each
// Received removes the member from that message's `pending`. Stops at the first failure: its
// text, or "unexpected response: " and the answer's debug form. Returns success at once,
// sending nothing, while another delivery to the same member runs. The confirmations are saved
// on the blocking pool.
async::Task<Result<>> chat_deliver(std::shared_ptr<ChatStore> store, std::string member,
                                   p2p::ConnectionPtr connection, ChatDeliverOptions options = {});

class ChatStore {
 public:
  ChatStore(std::filesystem::path path, std::vector<Msg> msgs)
      : path_(std::move(path)), msgs_(std::move(msgs)) {}
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t rev() const noexcept { return rev_.load(); }

 private:
  friend std::shared_ptr<ChatStore> load_chat_messages(const std::filesystem::path& path);
  friend std::optional<ChatListing> chat_list_messages(const ChatStore& store, std::uint64_t rev);
  friend void chat_mark_read(ChatStore& store, std::string_view conv);
  friend ChatSendResult chat_send_message(ChatStore& store, std::string_view group,
                                          const std::vector<std::string>& members,
                                          std::string_view own_node,
                                          std::optional<std::string_view> to,
                                          std::string_view text);
  friend std::size_t chat_unread_count(const ChatStore& store);
  friend ChatReceiveResult chat_receive(ChatStore& store, std::string_view sender,
                                        const proto::Request::Chat& chat);
  friend std::set<std::string> chat_pending(const ChatStore& store);
  friend async::Task<Result<>> chat_deliver(std::shared_ptr<ChatStore> store, std::string member,
                                            p2p::ConnectionPtr connection,
                                            ChatDeliverOptions options);
  friend struct ChatSave;

  const std::filesystem::path path_;
  // Guards msgs_ and the save bookkeeping below. A save serialises the list under it, then
  // writes without it, so the file always matches one state of the list.
  mutable std::mutex mu_;
  std::vector<Msg> msgs_;
  // Changes made to msgs_ since the load, and how many of them the file holds.
  std::uint64_t changes_ = 0;
  std::uint64_t saved_changes_ = 0;
  // Saves started since the load, the number of the last one that failed (0: none), and
  // whether one runs now; saved_cv_ wakes the changes waiting for a save when one ends.
  std::uint64_t saves_ = 0;
  std::uint64_t failed_save_ = 0;
  bool saving_ = false;
  std::condition_variable saved_cv_;
  // A damaged file that could not be moved aside at load: no save replaces it until it is.
  // Touched only by the running save (and the load, before any).
  bool damaged_ = false;
  // Moves on at every change; read without the lock.
  std::atomic<std::uint64_t> rev_{1};
  // Members to which a delivery runs; its lock is never held with mu_.
  std::mutex delivering_mu_;
  std::set<std::string> delivering_;
};

}  // namespace ombrik::engine
