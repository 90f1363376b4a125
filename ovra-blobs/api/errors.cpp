/*
 * Builds the blob package's error values and renders them as text. A factory sets the kind
 * together with the payload that belongs to it, and chain() and debug() later dereference that
 * payload on the strength of the kind or of which payload is set, so the two must stay in step.
 * chain() flattens an error and its nested sources into an ErrorChain, from which the one-line and
 * report forms are made; the alternate debug form is built separately through record(). The
 * from_hash_seq conversions carry a failed child-hash read over into the get and push handlers'
 * own errors.
 */
#include "ovra-blobs/api/errors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace ovra_blobs {

namespace {

bool locations_enabled() {
  // Read once, on the first call, and kept for the life of the process: later changes to the
  // environment have no effect. Only the exact value "1" switches recording on.
  static const bool enabled = [] {
    const char* value = std::getenv("OMBRIK_ERROR_LOCATIONS");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

// The sources of an error whose source is `chain`: its text, then its own sources.
std::vector<std::string> sources_of(const ErrorChain& chain) {
  std::vector<std::string> out;
  out.push_back(chain.display);
  out.insert(out.end(), chain.sources.begin(), chain.sources.end());
  return out;
}

// Puts a new outer text in front of a source chain. Only the source's texts are taken over, not
// its meta, so report() shows a location for the outermost error alone.
ErrorChain wrapping(std::string display, const ErrorChain& source, const ErrorMeta& meta,
                    bool embeds) {
  ErrorChain out;
  out.display = std::move(display);
  out.sources = sources_of(source);
  out.embeds_first = embeds;
  // The chain points at the caller's meta and does not own it, so it must not outlive the error
  // whose chain() made it. The text() and report() helpers meet this by using the chain at once.
  out.meta = &meta;
  return out;
}

// An error without a cause: its one-line form is the display text alone, and report() prints no
// "Caused by:" part.
ErrorChain leaf(std::string display, const ErrorMeta& meta) {
  ErrorChain out;
  out.display = std::move(display);
  out.meta = &meta;
  return out;
}

ErrorChain io_chain(const IoError& io) {
  return ErrorChain{io.text(), {}, false, nullptr};
}

std::string record(std::string_view variant, const std::string& source, const ErrorMeta& meta) {
  // An empty source stands for a variant that has none, which is why callers pass {} for it:
  // "Limit" without a location gives "Limit { meta: None }".
  if (source.empty())
    return fmt::format("{} {{ meta: {} }}", variant, meta.debug());
  return fmt::format("{} {{ source: {}, meta: {} }}", variant, source, meta.debug());
}

std::string io_debug(const IoError& io) {
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}",
                     verified_tree::io_error_kind_text(io.kind()), io.text());
}

}  // namespace

ErrorMeta ErrorMeta::here(std::source_location where) {
  ErrorMeta meta;
  // Leaving where_ empty here is the whole switch: location(), debug() and report() go by where_
  // and never ask the environment themselves.
  if (locations_enabled())
    meta.where_ = where;
  return meta;
}

std::string ErrorMeta::location() const {
  if (!where_)
    return {};
  return fmt::format("{}:{}:{}", where_->file_name(), where_->line(), where_->column());
}

std::string ErrorMeta::debug() const {
  return where_ ? fmt::format("Some({})", location()) : std::string("None");
}

std::string ErrorChain::text() const {
  std::string out = display;
  // Skips the first source when the display already ends with it. The display "rpc error: Send
  // error" with sources "Send error" and "Receiver closed" gives "rpc error: Send error: Receiver
  // closed"; starting at 0 would say "Send error" twice.
  for (std::size_t i = embeds_first ? 1 : 0; i < sources.size(); ++i)
    out += ": " + sources[i];
  return out;
}

std::string ErrorChain::report() const {
  std::string out = display;
  if (meta != nullptr && meta->where())
    out += " (" + meta->location() + ")";
  if (!sources.empty()) {
    out += "\nCaused by:";
    // Lists every source, the first one included even when embeds_first is set, since here each
    // cause has its own line.
    for (const auto& s : sources)
      out += "\n    " + s;
  }
  return out;
}

// ---- RpcError.

std::string RpcError::display() const {
  return kind_ == Kind::Send ? "Send error" : "Oneshot recv error";
}

ErrorChain RpcError::chain() const {
  // The cause names the opposite end of the channel: a send fails because the receiver is gone, a
  // receive because the sender is. This error records no place, hence the null meta.
  return ErrorChain{
      display(), {kind_ == Kind::Send ? "Receiver closed" : "Sender closed"}, false, nullptr};
}

std::string RpcError::debug() const {
  return kind_ == Kind::Send ? "SendError" : "OneshotRecvError";
}

// ---- ApiError.

ErrorChain ApiError::chain() const {
  return ErrorChain{"Error::Io", {io_.text()}, false, nullptr};
}

std::string ApiError::debug(bool alternate) const {
  if (alternate)
    return fmt::format("Io {{ 0: {} }}", io_debug(io_));
  return chain().report();
}

// ---- RequestError.

RequestError RequestError::from_rpc(RpcError source, ErrorMeta meta) {
  // Exactly one of rpc_ and api_ is set by the factories. chain() and debug() test rpc_ and
  // otherwise dereference api_ unchecked, so a further kind would need a branch in both.
  RequestError e(Kind::Rpc, std::move(meta));
  e.rpc_ = source;
  return e;
}

RequestError RequestError::from_api_error(ApiError source, ErrorMeta meta) {
  RequestError e(Kind::Inner, std::move(meta));
  e.api_.emplace(std::move(source));
  return e;
}

RequestError RequestError::from_io(IoError source, ErrorMeta meta) {
  // Hands the meta on explicitly; left to its default, from_api_error would make a new one here
  // instead of keeping the caller's.
  return from_api_error(ApiError(std::move(source)), std::move(meta));
}

ErrorChain RequestError::chain() const {
  if (rpc_)
    return wrapping("rpc error: " + rpc_->display(), rpc_->chain(), meta_, true);
  // The literal must end with the display text of ApiError::chain(), because embeds_first makes
  // text() leave out that first source. An I/O error "disk full" gives "inner error: Error::Io:
  // disk full".
  return wrapping("inner error: Error::Io", api_->chain(), meta_, true);
}

std::string RequestError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  if (rpc_)
    return record("Rpc", rpc_->debug(), meta_);
  return record("Inner", api_->debug(true), meta_);
}

IoError RequestError::to_io_error() const {
  // The store's own I/O error comes back with its kind intact. A channel error has no I/O kind, so
  // its whole one-line text is packed into an error of kind Other.
  if (api_)
    return api_->io();
  return IoError(IoErrorKind::kOther, text());
}

// ---- ProgressError.

ProgressError ProgressError::limit(ErrorMeta meta) {
  return ProgressError(Kind::Limit, std::nullopt, std::move(meta));
}
ProgressError ProgressError::permission(ErrorMeta meta) {
  return ProgressError(Kind::Permission, std::nullopt, std::move(meta));
}
ProgressError ProgressError::internal(RpcError source, ErrorMeta meta) {
  return ProgressError(Kind::Internal, source, std::move(meta));
}

ErrorChain ProgressError::chain() const {
  switch (kind_) {
    case Kind::Limit:
      return leaf("limit", meta_);
    case Kind::Permission:
      return leaf("permission", meta_);
    case Kind::Internal:
      // Internal leaves the switch for the return below, which dereferences source_. Any kind
      // added without a case of its own would end up there too, with source_ possibly empty.
      break;
  }
  return wrapping("ProgressError::Internal", source_->chain(), meta_, false);
}

std::string ProgressError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::Limit:
      return record("Limit", {}, meta_);
    case Kind::Permission:
      return record("Permission", {}, meta_);
    case Kind::Internal:
      break;
  }
  return record("Internal", source_->debug(), meta_);
}

// ---- ExportVerifiedError.

ExportVerifiedError ExportVerifiedError::from_channel(RpcError source, ErrorMeta meta) {
  // Both channel kinds share channel_; deriving the kind from the source keeps the two from
  // disagreeing.
  ExportVerifiedError e(source.kind() == RpcError::Kind::Send ? Kind::Send : Kind::OneshotRecv,
                        std::move(meta));
  e.channel_ = source;
  return e;
}

ExportVerifiedError ExportVerifiedError::io(IoError source, ErrorMeta meta) {
  ExportVerifiedError e(Kind::ExportVerifiedIo, std::move(meta));
  e.io_.emplace(std::move(source));
  return e;
}

ExportVerifiedError ExportVerifiedError::encode(verified_tree::RangeEncodeError source,
                                                ErrorMeta meta) {
  ExportVerifiedError e(Kind::ExportVerifiedInner, std::move(meta));
  e.encode_.emplace(std::move(source));
  return e;
}

ExportVerifiedError ExportVerifiedError::with_meta(ProgressError source, ErrorMeta meta) {
  ExportVerifiedError e(Kind::ClientError, std::move(meta));
  e.client_.emplace(std::move(source));
  return e;
}

ErrorChain ExportVerifiedError::chain() const {
  switch (kind_) {
    case Kind::Send:
      return wrapping("send error", channel_->chain(), meta_, false);
    case Kind::OneshotRecv:
      return wrapping("oneshot recv error", channel_->chain(), meta_, false);
    case Kind::ExportVerifiedIo:
      return wrapping("io error", io_chain(*io_), meta_, false);
    case Kind::ExportVerifiedInner: {
      // The encode error's chain is put together by hand: its text comes first, then the text of
      // the I/O error beneath it if there is one, so a failed read shows both causes.
      ErrorChain source{encode_->text(), {}, false, nullptr};
      if (const IoError* io = encode_->io_error())
        source.sources.push_back(io->text());
      return wrapping("encode error", source, meta_, false);
    }
    case Kind::ClientError:
      break;
  }
  return wrapping("client error", client_->chain(), meta_, false);
}

std::string ExportVerifiedError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::Send:
      return record("Send", channel_->debug(), meta_);
    case Kind::OneshotRecv:
      return record("OneshotRecv", channel_->debug(), meta_);
    case Kind::ExportVerifiedIo:
      return record("ExportVerifiedIo", io_debug(*io_), meta_);
    case Kind::ExportVerifiedInner:
      return record("ExportVerifiedInner", encode_->text(), meta_);
    case Kind::ClientError:
      break;
  }
  // Passing true keeps the nested error in record form; a refusal by limit gives "ClientError {
  // source: Limit { meta: None }, meta: None }" when no locations are recorded.
  return record("ClientError", client_->debug(true), meta_);
}

// ---- LazyHashSeqError.

LazyHashSeqError LazyHashSeqError::invalid_hash_seq(ErrorMeta meta) {
  return LazyHashSeqError(Kind::InvalidHashSeq, std::move(meta));
}

LazyHashSeqError LazyHashSeqError::request(RequestError source, ErrorMeta meta) {
  LazyHashSeqError e(Kind::Request, std::move(meta));
  e.source_.emplace(std::move(source));
  return e;
}

ErrorChain LazyHashSeqError::chain() const {
  if (kind_ == Kind::InvalidHashSeq)
    return leaf("invalid hash sequence", meta_);
  // Only request() fills source_, so the InvalidHashSeq case has to return before this
  // dereference.
  return wrapping("LazyHashSeqError::Request", source_->chain(), meta_, false);
}

std::string LazyHashSeqError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  if (kind_ == Kind::InvalidHashSeq)
    return record("InvalidHashSeq", {}, meta_);
  return record("Request", source_->debug(true), meta_);
}

// ---- HandleGetError.

HandleGetError HandleGetError::export_verified(ExportVerifiedError source, ErrorMeta meta) {
  HandleGetError e(Kind::ExportVerified, std::move(meta));
  e.source_.emplace(std::move(source));
  return e;
}
HandleGetError HandleGetError::invalid_hash_seq(ErrorMeta meta) {
  return HandleGetError(Kind::InvalidHashSeq, std::move(meta));
}
HandleGetError HandleGetError::invalid_offset(ErrorMeta meta) {
  return HandleGetError(Kind::InvalidOffset, std::move(meta));
}

HandleGetError HandleGetError::from_hash_seq(LazyHashSeqError source, ErrorMeta meta) {
  // This test must come first: source.source() is null for InvalidHashSeq and is dereferenced just
  // below.
  if (source.kind() == LazyHashSeqError::Kind::InvalidHashSeq)
    return invalid_hash_seq(std::move(meta));
  const RequestError& request = *source.source();
  // The LazyHashSeqError and RequestError layers are dropped and only the innermost error is
  // rewrapped. A failed send therefore reads "HandleGetError::ExportVerified: send error: Send
  // error: Receiver closed".
  if (const RpcError* rpc = request.rpc())
    return export_verified(ExportVerifiedError::from_channel(*rpc), std::move(meta));
  // With no channel error the request is of kind Inner, so api() is not null. The given meta goes
  // to the outer error, while the ExportVerifiedError inside gets one of its own.
  return export_verified(
      ExportVerifiedError::encode(verified_tree::RangeEncodeError::io(request.api()->io())),
      std::move(meta));
}

ErrorChain HandleGetError::chain() const {
  switch (kind_) {
    case Kind::ExportVerified:
      return wrapping("HandleGetError::ExportVerified", source_->chain(), meta_, false);
    case Kind::InvalidHashSeq:
      return leaf("Invalid hash sequence", meta_);
    case Kind::InvalidOffset:
      break;
  }
  return leaf("Invalid offset", meta_);
}

std::string HandleGetError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::ExportVerified:
      return record("ExportVerified", source_->debug(true), meta_);
    case Kind::InvalidHashSeq:
      return record("InvalidHashSeq", {}, meta_);
    case Kind::InvalidOffset:
      break;
  }
  return record("InvalidOffset", {}, meta_);
}

// ---- HandleGetManyError.

HandleGetManyError HandleGetManyError::export_verified(ExportVerifiedError source, ErrorMeta meta) {
  return HandleGetManyError(std::move(source), std::move(meta));
}

ErrorChain HandleGetManyError::chain() const {
  // There is a single variant and its source is a plain member, so neither a kind test nor an
  // optional is involved.
  return wrapping("HandleGetManyError::ExportVerified", source_.chain(), meta_, false);
}

std::string HandleGetManyError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  return record("ExportVerified", source_.debug(true), meta_);
}

// ---- HandlePushError.

HandlePushError HandlePushError::export_verified(ExportVerifiedError source, ErrorMeta meta) {
  HandlePushError e(Kind::ExportVerified, std::move(meta));
  e.export_.emplace(std::move(source));
  return e;
}

HandlePushError HandlePushError::request(RequestError source, ErrorMeta meta) {
  HandlePushError e(Kind::Request, std::move(meta));
  e.request_.emplace(std::move(source));
  return e;
}

HandlePushError HandlePushError::from_hash_seq(LazyHashSeqError source, ErrorMeta meta) {
  if (source.kind() == LazyHashSeqError::Kind::InvalidHashSeq)
    return HandlePushError(Kind::InvalidHashSeq, std::move(meta));
  // Unlike the get handler's conversion, this keeps the RequestError whole, with its own meta and
  // its channel or store error still distinguishable through request_error().
  return request(*source.source(), std::move(meta));
}

ErrorChain HandlePushError::chain() const {
  switch (kind_) {
    case Kind::ExportVerified:
      return wrapping("HandlePushError::ExportVerified", export_->chain(), meta_, false);
    case Kind::InvalidHashSeq:
      return leaf("Invalid hash sequence", meta_);
    case Kind::Request:
      break;
  }
  return wrapping("HandlePushError::Request", request_->chain(), meta_, false);
}

std::string HandlePushError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::ExportVerified:
      return record("ExportVerified", export_->debug(true), meta_);
    case Kind::InvalidHashSeq:
      return record("InvalidHashSeq", {}, meta_);
    case Kind::Request:
      break;
  }
  return record("Request", request_->debug(true), meta_);
}

// ---- HandleObserveError.

HandleObserveError HandleObserveError::observe_stream_closed(ErrorMeta meta) {
  return HandleObserveError(Kind::ObserveStreamClosed, std::move(meta));
}

HandleObserveError HandleObserveError::remote_closed(IoError source, ErrorMeta meta) {
  HandleObserveError e(Kind::RemoteClosed, std::move(meta));
  e.source_.emplace(std::move(source));
  return e;
}

ErrorChain HandleObserveError::chain() const {
  if (kind_ == Kind::ObserveStreamClosed)
    return leaf("observe stream closed", meta_);
  // The peer's I/O error has no chain of its own, so io_chain supplies one holding just its text.
  return wrapping("HandleObserveError::RemoteClosed", io_chain(*source_), meta_, false);
}

std::string HandleObserveError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  if (kind_ == Kind::ObserveStreamClosed)
    return record("ObserveStreamClosed", {}, meta_);
  return record("RemoteClosed", io_debug(*source_), meta_);
}

// ---- ContextError.

ErrorChain ContextError::chain() const {
  // Whether a source is present decides the form, as there is no kind here. The message "removing
  // a bitfield" with an I/O error "disk full" gives the one-line text "removing a bitfield: disk
  // full"; without one it is the message alone.
  if (!source_)
    return leaf(message_, meta_);
  return wrapping(message_, io_chain(*source_), meta_, false);
}

IoError protocol_violation(std::string_view rules_type, std::string_view violation) {
  return IoError(IoErrorKind::kInvalidData,
                 fmt::format("protocol violation in {}: {}", rules_type, violation));
}

}  // namespace ovra_blobs
