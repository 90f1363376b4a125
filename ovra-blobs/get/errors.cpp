/*
 * Builds the errors of a get and renders them. A factory stores the kind, the source and the meta;
 * chain() turns these into a display text followed by the texts of its causes, nearest first.
 * debug() gives that chain's report or, in the alternate style, a nested record. GetError wraps
 * the error of one step and puts its own label in front of that error's chain. At the end,
 * to_error() and request_error_as_error() fold a chain into nested ombrik::Error values.
 */
#include "ovra-blobs/get/errors.hpp"

#include <fmt/format.h>

namespace ovra_blobs::get {

namespace {

// A chain without causes. It points at the caller's meta and does not copy it, so the chain must
// not outlive the error object it came from.
ErrorChain leaf(std::string display, const ErrorMeta& meta) {
  return ErrorChain{std::move(display), {}, false, &meta};
}

// `display` whose first source is `source`; `embeds` when `display` already ends with its text.
// A source that holds its own first source in its text does not list it again.
ErrorChain wrapping(std::string display, const ErrorChain& source, const ErrorMeta& meta,
                    bool embeds) {
  // The source's display is listed even when the new display already contains it; the embeds flag
  // is what tells a reader of the chain to pass over it.
  ErrorChain out{std::move(display), {source.display}, embeds, &meta};
  // Example: a write failure X has the display "write: X", the sources [X] and embeds_first set.
  // Wrapped by GetError::ConnectedNext, X is skipped and the sources become ["write: X"]. For an
  // empty list the skip stays 0, so begin() + skip below never passes the end.
  const std::size_t skip = source.embeds_first && !source.sources.empty() ? 1 : 0;
  out.sources.insert(out.sources.end(), source.sources.begin() + skip, source.sources.end());
  return out;
}

// The I/O error is taken as one text without further causes. The null meta is no loss, because
// wrapping() stores the meta of the outer error.
ErrorChain io_chain(const IoError& io) {
  return ErrorChain{io.text(), {}, false, nullptr};
}

// Keeps the message and the causes apart, so that an outer error can list each cause as a source
// of its own.
ErrorChain error_chain(const ombrik::Error& error) {
  return ErrorChain{error.message(), error.causes(), false, nullptr};
}

// The chain as an error whose text is the chain's one-line text: the display caused by each
// source it does not already hold, nearest first.
ombrik::Error error_of_chain(const ErrorChain& chain) {
  // Index of the first source that the display does not already hold.
  const std::size_t first = chain.embeds_first && !chain.sources.empty() ? 1 : 0;
  // Covers both an empty list and a single embedded source: "write: X" with the sources [X]
  // becomes just "write: X".
  if (first == chain.sources.size())
    return ombrik::Error(chain.display);
  // An error takes its cause when it is constructed, so the nesting is built from the farthest
  // source inwards. The check above guarantees that back() exists.
  ombrik::Error cause(chain.sources.back());
  // The last source is already in cause, and the decrement happens before the body runs. With
  // three sources and first = 0 the body sees 1, then 0, and the unsigned index never wraps inside
  // it.
  for (std::size_t i = chain.sources.size() - 1; i-- > first;)
    cause = ombrik::Error(chain.sources[i], cause);
  return ombrik::Error(chain.display, cause);
}

// Formats one alternate-style record. Empty fields need a form of their own, or the record would
// start with a stray comma. The fields are passed as an argument, so braces inside them are not
// read as format syntax.
std::string record(std::string_view variant, const std::string& fields, const ErrorMeta& meta) {
  if (fields.empty())
    return fmt::format("{} {{ meta: {} }}", variant, meta.debug());
  return fmt::format("{} {{ {}, meta: {} }}", variant, fields, meta.debug());
}

// The "Custom" label is fixed whatever the kind is; the kind shows only in its field.
std::string io_debug(const IoError& io) {
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}",
                     verified_tree::io_error_kind_text(io.kind()), io.text());
}

}  // namespace

// ---- InitialNextError.

InitialNextError InitialNextError::open(ombrik::Error source, ErrorMeta meta) {
  return InitialNextError(std::move(source), std::move(meta));
}

ErrorChain InitialNextError::chain() const {
  return wrapping("open: " + source_.text(), error_chain(source_), meta_, true);
}

// GetError::debug passes true here to nest the record form as its source field; the default gives
// the chain's report instead.
std::string InitialNextError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  return record("Open", fmt::format("source: \"{}\"", source_.text()), meta_);
}

// ---- ConnectedNextError.

ConnectedNextError ConnectedNextError::encode_request(std::string source, ErrorMeta meta) {
  // The kind and its optional have to be set together: chain() and debug() pick the optional by
  // kind_ and dereference it without a test.
  ConnectedNextError e(Kind::EncodeRequest, std::move(meta));
  e.encode_ = std::move(source);
  return e;
}

ConnectedNextError ConnectedNextError::request_too_big(ErrorMeta meta) {
  return ConnectedNextError(Kind::RequestTooBig, std::move(meta));
}

ConnectedNextError ConnectedNextError::write(IoError source, ErrorMeta meta) {
  ConnectedNextError e(Kind::Write, std::move(meta));
  e.io_ = std::move(source);
  return e;
}

ErrorChain ConnectedNextError::chain() const {
  switch (kind_) {
    case Kind::EncodeRequest:
      // The serialiser's failure is a plain string, so its chain is made on the spot. The display
      // ends with the same string, hence the true.
      return wrapping("postcard: " + *encode_, ErrorChain{*encode_, {}, false, nullptr}, meta_,
                      true);
    case Kind::RequestTooBig:
      return leaf("request too big", meta_);
    // Write is handled by the return after the switch, so every path returns a value. A new kind
    // added without a case would also land there and dereference an empty io_.
    case Kind::Write:
      break;
  }
  return wrapping("write: " + io_->text(), io_chain(*io_), meta_, true);
}

std::string ConnectedNextError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::EncodeRequest:
      return record("EncodeRequest", fmt::format("source: \"{}\"", *encode_), meta_);
    case Kind::RequestTooBig:
      return record("RequestTooBig", "", meta_);
    case Kind::Write:
      break;
  }
  return record("Write", "source: " + io_debug(*io_), meta_);
}

// ---- AtBlobHeaderNextError.

AtBlobHeaderNextError AtBlobHeaderNextError::not_found(ErrorMeta meta) {
  return AtBlobHeaderNextError(Kind::NotFound, std::move(meta));
}

AtBlobHeaderNextError AtBlobHeaderNextError::read(IoError source, ErrorMeta meta) {
  AtBlobHeaderNextError e(Kind::Read, std::move(meta));
  e.io_ = std::move(source);
  return e;
}

AtBlobHeaderNextError AtBlobHeaderNextError::size_mismatch(std::uint64_t expected,
                                                           std::uint64_t got, ErrorMeta meta) {
  AtBlobHeaderNextError e(Kind::SizeMismatch, std::move(meta));
  // Both numbers have the same type, so swapped arguments would still compile; the order is
  // expected, then got.
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

ErrorChain AtBlobHeaderNextError::chain() const {
  switch (kind_) {
    case Kind::NotFound:
      return leaf("not found", meta_);
    case Kind::SizeMismatch:
      return leaf(fmt::format("size mismatch: expected {}, got {}", expected_, got_), meta_);
    case Kind::Read:
      break;
  }
  // Read shows the prefix "io: " here, but in GetDecodeError "read: " belongs to Read and "io: "
  // to Write. Tell failures apart by kind(), not by prefix.
  return wrapping("io: " + io_->text(), io_chain(*io_), meta_, true);
}

std::string AtBlobHeaderNextError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::NotFound:
      return record("NotFound", "", meta_);
    case Kind::SizeMismatch:
      return record("SizeMismatch", fmt::format("expected: {}, got: {}", expected_, got_), meta_);
    case Kind::Read:
      break;
  }
  return record("Read", "source: " + io_debug(*io_), meta_);
}

// ---- GetDecodeError.

GetDecodeError GetDecodeError::chunk_not_found(ErrorMeta meta) {
  // This kind has no position, so value_ is a filler 0. node() and num() would return it like a
  // real 0, so check kind() before calling them.
  return GetDecodeError(Kind::ChunkNotFound, 0, std::move(meta));
}
// Node and chunk numbers share value_: the two parent kinds are read back through node(), the two
// leaf kinds through num().
GetDecodeError GetDecodeError::parent_not_found(TreeNode node, ErrorMeta meta) {
  return GetDecodeError(Kind::ParentNotFound, node.value, std::move(meta));
}
GetDecodeError GetDecodeError::leaf_not_found(ChunkNum num, ErrorMeta meta) {
  return GetDecodeError(Kind::LeafNotFound, num.value, std::move(meta));
}
GetDecodeError GetDecodeError::parent_hash_mismatch(TreeNode node, ErrorMeta meta) {
  return GetDecodeError(Kind::ParentHashMismatch, node.value, std::move(meta));
}
GetDecodeError GetDecodeError::leaf_hash_mismatch(ChunkNum num, ErrorMeta meta) {
  return GetDecodeError(Kind::LeafHashMismatch, num.value, std::move(meta));
}
GetDecodeError GetDecodeError::read(IoError source, ErrorMeta meta) {
  GetDecodeError e(Kind::Read, 0, std::move(meta));
  e.io_ = std::move(source);
  return e;
}
GetDecodeError GetDecodeError::write(IoError source, ErrorMeta meta) {
  GetDecodeError e(Kind::Write, 0, std::move(meta));
  e.io_ = std::move(source);
  return e;
}

// Maps the decoder's error to a GetDecodeError; ChunkNotFound and Write are never produced here.
// The meta is handed on explicitly, because otherwise each factory would evaluate its default
// ErrorMeta::here() inside this function instead of at the caller.
GetDecodeError GetDecodeError::from_range(const verified_tree::RangeDecodeError& error,
                                          ErrorMeta meta) {
  using K = verified_tree::RangeDecodeError::Kind;
  switch (error.kind()) {
    case K::kParentNotFound:
      return parent_not_found(error.node(), std::move(meta));
    case K::kLeafNotFound:
      return leaf_not_found(error.chunk(), std::move(meta));
    case K::kParentHashMismatch:
      return parent_hash_mismatch(error.node(), std::move(meta));
    case K::kLeafHashMismatch:
      return leaf_hash_mismatch(error.chunk(), std::move(meta));
    case K::kIo:
      break;
  }
  // Relies on an error of kind kIo carrying its IoError, since the pointer is dereferenced
  // directly.
  return read(*error.io_error(), std::move(meta));
}

ErrorChain GetDecodeError::chain() const {
  switch (kind_) {
    case Kind::ChunkNotFound:
      return leaf("not found", meta_);
    case Kind::ParentNotFound:
      return leaf(fmt::format("parent not found {}", value_), meta_);
    case Kind::LeafNotFound:
      // This text says "chunk", although the kind is called Leaf: chunk 5 gives "chunk not found
      // 5", while a mismatch there gives "leaf hash mismatch: 5".
      return leaf(fmt::format("chunk not found {}", value_), meta_);
    case Kind::ParentHashMismatch:
      return leaf(fmt::format("parent hash mismatch: {}", value_), meta_);
    case Kind::LeafHashMismatch:
      return leaf(fmt::format("leaf hash mismatch: {}", value_), meta_);
    case Kind::Read:
      return wrapping("read: " + io_->text(), io_chain(*io_), meta_, true);
    case Kind::Write:
      break;
  }
  return wrapping("io: " + io_->text(), io_chain(*io_), meta_, true);
}

std::string GetDecodeError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::ChunkNotFound:
      return record("ChunkNotFound", "", meta_);
    case Kind::ParentNotFound:
      // node() and num() give the raw value its type back, so that the matching debug function
      // prints it.
      return record("ParentNotFound", "node: " + verified_tree::tree_node_debug(node()), meta_);
    case Kind::LeafNotFound:
      return record("LeafNotFound", "num: " + verified_tree::chunk_num_debug(num()), meta_);
    case Kind::ParentHashMismatch:
      return record("ParentHashMismatch", "node: " + verified_tree::tree_node_debug(node()), meta_);
    case Kind::LeafHashMismatch:
      return record("LeafHashMismatch", "num: " + verified_tree::chunk_num_debug(num()), meta_);
    case Kind::Read:
      return record("Read", "source: " + io_debug(*io_), meta_);
    case Kind::Write:
      break;
  }
  return record("Write", "source: " + io_debug(*io_), meta_);
}

// ---- AtClosingNextError.

AtClosingNextError AtClosingNextError::read(IoError source, ErrorMeta meta) {
  return AtClosingNextError(std::move(source), std::move(meta));
}

ErrorChain AtClosingNextError::chain() const {
  // The display is a fixed label without the I/O text, so embeds is false and the text stays a
  // separate source. GetError then lists both the label and the I/O text.
  return wrapping("AtClosingNextError::Read", io_chain(io_), meta_, false);
}

std::string AtClosingNextError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  return record("Read", "source: " + io_debug(io_), meta_);
}

// ---- GetError.

GetError GetError::initial_next(InitialNextError source, ErrorMeta meta) {
  // Each factory with a source fills the one optional that belongs to its kind. The source keeps
  // its own meta, so a GetError holds two: one for the step's error and one for the wrapping.
  GetError e(Kind::InitialNext, std::move(meta));
  e.initial_.emplace(std::move(source));
  return e;
}
GetError GetError::connected_next(ConnectedNextError source, ErrorMeta meta) {
  GetError e(Kind::ConnectedNext, std::move(meta));
  e.connected_.emplace(std::move(source));
  return e;
}
GetError GetError::at_blob_header_next(AtBlobHeaderNextError source, ErrorMeta meta) {
  GetError e(Kind::AtBlobHeaderNext, std::move(meta));
  e.header_.emplace(std::move(source));
  return e;
}
GetError GetError::decode(GetDecodeError source, ErrorMeta meta) {
  GetError e(Kind::Decode, std::move(meta));
  e.decode_.emplace(std::move(source));
  return e;
}
GetError GetError::store_send(ErrorMeta meta) {
  // No optional is filled for this kind; chain() and debug() supply the fixed cause themselves.
  return GetError(Kind::StoreSend, std::move(meta));
}
GetError GetError::at_closing_next(AtClosingNextError source, ErrorMeta meta) {
  GetError e(Kind::AtClosingNext, std::move(meta));
  e.closing_.emplace(std::move(source));
  return e;
}
GetError GetError::local_failure(ombrik::Error source, ErrorMeta meta) {
  GetError e(Kind::LocalFailure, std::move(meta));
  // general_ is shared with bad_request(), and only kind_ tells the two apart.
  e.general_.emplace(std::move(source));
  return e;
}
GetError GetError::bad_request(ombrik::Error source, ErrorMeta meta) {
  GetError e(Kind::BadRequest, std::move(meta));
  e.general_.emplace(std::move(source));
  return e;
}

// The displays are fixed labels, so none embeds its source. A leaf mismatch at chunk 5 gives
// "GetError::Decode" with the source "leaf hash mismatch: 5". The resulting chain points at this
// error's meta, not at the source's.
ErrorChain GetError::chain() const {
  switch (kind_) {
    case Kind::InitialNext:
      return wrapping("GetError::InitialNext", initial_->chain(), meta_, false);
    case Kind::ConnectedNext:
      return wrapping("GetError::ConnectedNext", connected_->chain(), meta_, false);
    case Kind::AtBlobHeaderNext:
      return wrapping("GetError::AtBlobHeaderNext", header_->chain(), meta_, false);
    case Kind::Decode:
      return wrapping("GetError::Decode", decode_->chain(), meta_, false);
    case Kind::StoreSend:
      return wrapping("GetError::StoreSend", ErrorChain{"Receiver closed", {}, false, nullptr},
                      meta_, false);
    case Kind::AtClosingNext:
      return wrapping("GetError::AtClosingNext", closing_->chain(), meta_, false);
    case Kind::LocalFailure:
      return wrapping("local failure", error_chain(*general_), meta_, false);
    case Kind::BadRequest:
      break;
  }
  return wrapping("bad request", error_chain(*general_), meta_, false);
}

std::string GetError::debug(bool alternate) const {
  if (!alternate)
    return chain().report();
  switch (kind_) {
    case Kind::InitialNext:
      // Passing true keeps the nested error in record form; the default would place a report
      // inside the record.
      return record("InitialNext", "source: " + initial_->debug(true), meta_);
    case Kind::ConnectedNext:
      return record("ConnectedNext", "source: " + connected_->debug(true), meta_);
    case Kind::AtBlobHeaderNext:
      return record("AtBlobHeaderNext", "source: " + header_->debug(true), meta_);
    case Kind::Decode:
      return record("Decode", "source: " + decode_->debug(true), meta_);
    case Kind::StoreSend:
      return record("StoreSend", "source: ReceiverClosed", meta_);
    case Kind::AtClosingNext:
      return record("AtClosingNext", "source: " + closing_->debug(true), meta_);
    case Kind::LocalFailure:
      return record("LocalFailure", fmt::format("source: \"{}\"", general_->text()), meta_);
    case Kind::BadRequest:
      break;
  }
  return record("BadRequest", fmt::format("source: \"{}\"", general_->text()), meta_);
}

// Only the display and the sources go into the result; the kind and the meta are lost, so inspect
// those before converting.
ombrik::Error GetError::to_error() const {
  return error_of_chain(chain());
}

ombrik::Error request_error_as_error(const RequestError& error) {
  return error_of_chain(error.chain());
}

}  // namespace ovra_blobs::get
