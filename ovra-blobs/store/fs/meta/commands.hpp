// The commands of the metadata actor, as they travel on its bounded channel. Each carries the
// span of its sender (the span current where it was made) and, but for Update, a one-shot reply
// channel. A command is read-only (served in a read batch, or in a running write batch, where it
// sees that batch's changes), read-write (served in a write batch that commits once) or
// top-level (served alone, between batches).
//
// Replies of commands served in a write batch are sent only after that batch's commit has
// returned; a batch that does not commit drops them, so the requester sees its channel close
// and never a success that was lost.
//
// Build a command in a named variable before sending it: g++ 12 destroys an aggregate
// temporary written inside a co_await expression twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ovra-blobs/api/requests.hpp"
#include "ovra-blobs/api/span.hpp"
#include "ovra-blobs/store/fs/meta/entry_state.hpp"
#include "ovra-blobs/store/fs/meta/tables.hpp"
#include "platform/async/oneshot.hpp"

namespace ovra_blobs {

template <class T>
using Reply = ombrik::async::OneshotSender<T>;

// ---- Read-only commands.

// The entry state of `hash` with the bytes of its Inline locations, none without an entry.
// kInvalidData "inconsistent database state: ..." for a row this store cannot have written or
// a missing inline row.
struct GetCommand {
  Hash hash;
  Reply<IoResult<std::optional<EntryState>>> tx;
  Span span = Span::current();
};
// Writes every row of the four tables to standard output, one line each.
struct DumpCommand {
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
// Empties the set of protected hashes.
struct ClearProtectedCommand {
  ClearProtectedRequest request;
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
// How much of the blob the store holds; kInvalidData as for Get.
struct BlobStatusCommand {
  BlobStatusRequest request;
  Reply<IoResult<BlobStatus>> tx;
  Span span = Span::current();
};

// ---- Read-write commands.

// Merges `state` into the stored one; answers only when `tx` is present. A state that cannot be
// stored (an External path that is not UTF-8) is refused with kInvalidInput and changes nothing.
struct UpdateCommand {
  Hash hash;
  EntryState state;
  std::optional<Reply<IoResult<void>>> tx;
  Span span = Span::current();
  // The sender's hold of the hash, kept until the command has been served: a deletion of the
  // hash queued before the update then finds the hash still held.
  std::shared_ptr<const DeleteHold> hold = nullptr;
};
// Stores `state` as it is; refused like Update.
struct SetCommand {
  Hash hash;
  EntryState state;
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
struct DeleteCommand {
  BlobDeleteRequest request;
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
struct SetTagCommand {
  SetTagRequest request;
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
// Answers the number of tags removed.
struct DeleteTagsCommand {
  DeleteTagsRequest request;
  Reply<IoResult<std::uint64_t>> tx;
  Span span = Span::current();
};
// kNotFound "tag not found" when `from` does not exist.
struct RenameTagCommand {
  RenameTagRequest request;
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
// Answers the new tag's name.
struct CreateTagCommand {
  CreateTagRequest request;
  Reply<IoResult<Tag>> tx;
  Span span = Span::current();
};

// ---- Top-level commands.

// Answered once every command taken before it is committed, durably.
struct SyncDbCommand {
  SyncDbRequest request;
  Reply<IoResult<void>> tx;
  Span span = Span::current();
};
// Syncs the data folder's file system, removes the run record, closes the database, answers
// and ends the actor; commands still queued are never served.
struct ShutdownCommand {
  ShutdownRequest request;
  Reply<std::monostate> tx;
  Span span = Span::current();
};
// The four tables of a fresh read transaction.
struct SnapshotCommand {
  Reply<ReadBlobTables> tx;
  Span span = Span::current();
};

using MetaCommand =
    std::variant<GetCommand, DumpCommand, ClearProtectedCommand, BlobStatusCommand, UpdateCommand,
                 SetCommand, DeleteCommand, SetTagCommand, DeleteTagsCommand, RenameTagCommand,
                 CreateTagCommand, SyncDbCommand, ShutdownCommand, SnapshotCommand>;

enum class CommandClass : std::uint8_t { ReadOnly, ReadWrite, TopLevel };

// By the command's kind alone.
CommandClass meta_command_class(const MetaCommand& command);

// The debug form that trace events show: "Get { hash: <hex> }", "Set { hash: Hash(<hex>),
// state: <short form> }", "Update { hash: ..., state: ..., tx: true }", "Dump { tx: .., span:
// .. }", the request's own form for the forwarded requests.
std::string meta_command_debug(const MetaCommand& command);

}  // namespace ovra_blobs
