// How the metadata actor serves one command inside a batch: the handlers of the read-only
// commands (over the tables of a read or of a write transaction) and of the read-write ones.
// Internal to the actor.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ovra-blobs/store/fs/meta/commands.hpp"
#include "ovra-blobs/store/fs/meta/tables.hpp"
#include "platform/base/log.hpp"

namespace ovra_blobs::detail {

// The logger of target "ovra_blobs::store::fs::meta".
spdlog::logger& meta_log();

// The replies of one batch's commands: sent at once, or, while holding, kept until flush()
// after the batch's commit; drop() releases them unsent, which closes their channels.
class ReplyQueue {
 public:
  void hold(bool on) { hold_ = on; }

  template <class T>
  void send(Reply<T>& tx, T value) {
    if (!hold_) {
      (void)tx.send(std::move(value));
      return;
    }
    held_.emplace_back([tx = std::move(tx), value = std::move(value)]() mutable {
      (void)tx.send(std::move(value));  // a requester that went away is ignored
    });
  }
  void flush();
  void drop() { held_.clear(); }

 private:
  bool hold_ = false;
  std::vector<std::move_only_function<void()>> held_;
};

struct ServeContext {
  std::unordered_set<Hash>& protected_hashes;
  ReplyQueue& replies;
  // The "tx" span's op: "r7", "w8".
  std::string op;
};

// A read-only command over the tables of the running transaction (ReadBlobTables or
// BlobTables); an error ends the actor, and the command is then not answered.
template <class Tables>
ActorResult<void> serve_read_only(MetaCommand& command, Tables& tables, ServeContext& ctx);

// handle_write_command: a read-write command within the batch's write transaction.
ActorResult<void> handle_write_command(MetaCommand& command, BlobTables& tables, ServeContext& ctx);

// handle_set_entry and handle_update_entry, called by handle_write_command, which has logged
// the command.
ActorResult<void> handle_set_entry(SetCommand& command, BlobTables& tables, ServeContext& ctx);
ActorResult<void> handle_update_entry(UpdateCommand& command, BlobTables& tables,
                                      ServeContext& ctx);

}  // namespace ovra_blobs::detail
