/*
 * Sorts a command by its type and renders it as text, both by visiting the variant, without
 * answering or changing the command. The class depends on the alternative alone, while the text is
 * built from the fields at each call. Requests that have a debug form of their own print
 * themselves; the other commands are put together here.
 */
#include "ovra-blobs/store/fs/meta/commands.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace ovra_blobs {

CommandClass meta_command_class(const MetaCommand& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // T is the bare struct type, since decay_t strips the const reference. A kind named in
        // neither list falls through to ReadWrite, so a new read-only or top-level command must be
        // added here by hand.
        if constexpr (std::is_same_v<T, GetCommand> || std::is_same_v<T, DumpCommand> ||
                      std::is_same_v<T, ClearProtectedCommand> ||
                      std::is_same_v<T, BlobStatusCommand>)
          return CommandClass::ReadOnly;
        else if constexpr (std::is_same_v<T, SyncDbCommand> || std::is_same_v<T, ShutdownCommand> ||
                           std::is_same_v<T, SnapshotCommand>)
          return CommandClass::TopLevel;
        else
          return CommandClass::ReadWrite;
      },
      command);
}

namespace {

std::string span_debug(const Span& span) {
  return span.is_none() ? std::string("None") : fmt::format("Span({})", span.path());
}

// Shows the channel's state at the moment of the call, so the same command can print differently
// later.
template <class T>
std::string reply_debug(const Reply<T>& tx) {
  return tx.is_closed() ? "Sender { closed: true }" : "Sender { closed: false }";
}

// One overload for each alternative of MetaCommand: std::visit must be able to call all of them,
// so a new command without one does not compile.
struct Debug {
  std::string operator()(const GetCommand& c) const {
    // Doubled braces are fmt's escape for literal ones. The hash is bare hex here, while Update
    // and Set use its debug form.
    return fmt::format("Get {{ hash: {} }}", c.hash.to_hex());
  }
  std::string operator()(const DumpCommand& c) const {
    return fmt::format("Dump {{ tx: {}, span: {} }}", reply_debug(c.tx), span_debug(c.span));
  }
  std::string operator()(const ClearProtectedCommand& c) const { return c.request.debug(); }
  std::string operator()(const BlobStatusCommand& c) const { return c.request.debug(); }
  std::string operator()(const UpdateCommand& c) const {
    // Here tx is printed as true or false for whether a reply was asked for, not whether its
    // channel is closed.
    return fmt::format("Update {{ hash: {}, state: {}, tx: {} }}", c.hash.debug(),
                       entry_state_fmt_short(c.state), c.tx.has_value());
  }
  std::string operator()(const SetCommand& c) const {
    return fmt::format("Set {{ hash: {}, state: {} }}", c.hash.debug(),
                       entry_state_fmt_short(c.state));
  }
  std::string operator()(const DeleteCommand& c) const { return c.request.debug(); }
  std::string operator()(const SetTagCommand& c) const { return c.request.debug(); }
  std::string operator()(const DeleteTagsCommand& c) const { return c.request.debug(); }
  std::string operator()(const RenameTagCommand& c) const { return c.request.debug(); }
  std::string operator()(const CreateTagCommand& c) const { return c.request.debug(); }
  std::string operator()(const SyncDbCommand& c) const { return c.request.debug(); }
  std::string operator()(const ShutdownCommand& c) const { return c.request.debug(); }
  std::string operator()(const SnapshotCommand& c) const {
    return fmt::format("Snapshot {{ tx: {}, span: {} }}", reply_debug(c.tx), span_debug(c.span));
  }
};

}  // namespace

std::string meta_command_debug(const MetaCommand& command) {
  return std::visit(Debug{}, command);
}

}  // namespace ovra_blobs
