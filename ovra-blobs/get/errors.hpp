// The errors of a get: GetError names the step that failed, its source says why. Each renders
// as errors.hpp describes: text() (the texts after ": "), report() and debug(alternate).
//
//   GetError::InitialNext    opening the stream         InitialNextError  "open: {}"
//   GetError::ConnectedNext  sending the request        ConnectedNextError
//   GetError::AtBlobHeaderNext  reading a size header   AtBlobHeaderNextError
//   GetError::Decode         a parent or leaf           GetDecodeError
//   GetError::StoreSend      handing an item to the store's import
//   GetError::AtClosingNext  probing the end            AtClosingNextError
//   local failure            the local store or the progress sink failed
//   bad request              the local root is not a hash sequence
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ovra-blobs/api/errors.hpp"
#include "platform/base/error.hpp"
#include "verified-tree/tree_node.hpp"

namespace ovra_blobs::get {

using verified_tree::ChunkNum;
using verified_tree::TreeNode;

class InitialNextError {
 public:
  // Open: "open: " and the connection's error.
  static InitialNextError open(ombrik::Error source, ErrorMeta meta = ErrorMeta::here());
  const ombrik::Error& source() const { return source_; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string debug(bool alternate = false) const;

 private:
  InitialNextError(ombrik::Error source, ErrorMeta meta)
      : source_(std::move(source)), meta_(std::move(meta)) {}
  ombrik::Error source_;
  ErrorMeta meta_;
};

class ConnectedNextError {
 public:
  enum class Kind : std::uint8_t {
    EncodeRequest,  // "postcard: " and the serialiser's failure
    RequestTooBig,  // "request too big"
    Write,          // "write: " and the stream's error
  };
  static ConnectedNextError encode_request(std::string source, ErrorMeta meta = ErrorMeta::here());
  static ConnectedNextError request_too_big(ErrorMeta meta = ErrorMeta::here());
  static ConnectedNextError write(IoError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const { return kind_; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string debug(bool alternate = false) const;

 private:
  ConnectedNextError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<std::string> encode_;
  std::optional<IoError> io_;
  ErrorMeta meta_;
};

class AtBlobHeaderNextError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,      // "not found": the stream ended before the size header
    Read,          // "io: " and the I/O error
    SizeMismatch,  // "size mismatch: expected {}, got {}": not the size the caller knows
  };
  static AtBlobHeaderNextError not_found(ErrorMeta meta = ErrorMeta::here());
  static AtBlobHeaderNextError read(IoError source, ErrorMeta meta = ErrorMeta::here());
  static AtBlobHeaderNextError size_mismatch(std::uint64_t expected, std::uint64_t got,
                                             ErrorMeta meta = ErrorMeta::here());

  Kind kind() const { return kind_; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string debug(bool alternate = false) const;

 private:
  AtBlobHeaderNextError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<IoError> io_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  ErrorMeta meta_;
};

class GetDecodeError {
 public:
  enum class Kind : std::uint8_t {
    ChunkNotFound,       // "not found"
    ParentNotFound,      // "parent not found {node}"
    LeafNotFound,        // "chunk not found {num}"
    ParentHashMismatch,  // "parent hash mismatch: {node}"
    LeafHashMismatch,    // "leaf hash mismatch: {num}"
    Read,                // "read: " and the I/O error
    Write,               // "io: " and the I/O error
  };
  static GetDecodeError chunk_not_found(ErrorMeta meta = ErrorMeta::here());
  static GetDecodeError parent_not_found(TreeNode node, ErrorMeta meta = ErrorMeta::here());
  static GetDecodeError leaf_not_found(ChunkNum num, ErrorMeta meta = ErrorMeta::here());
  static GetDecodeError parent_hash_mismatch(TreeNode node, ErrorMeta meta = ErrorMeta::here());
  static GetDecodeError leaf_hash_mismatch(ChunkNum num, ErrorMeta meta = ErrorMeta::here());
  static GetDecodeError read(IoError source, ErrorMeta meta = ErrorMeta::here());
  static GetDecodeError write(IoError source, ErrorMeta meta = ErrorMeta::here());
  // The decoder's error: the not-found and mismatch kinds as they are, Io as Read.
  static GetDecodeError from_range(const verified_tree::RangeDecodeError& error,
                                   ErrorMeta meta = ErrorMeta::here());

  Kind kind() const { return kind_; }
  TreeNode node() const { return {value_}; }
  ChunkNum num() const { return {value_}; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string debug(bool alternate = false) const;

 private:
  GetDecodeError(Kind kind, std::uint64_t value, ErrorMeta meta)
      : kind_(kind), value_(value), meta_(std::move(meta)) {}
  Kind kind_;
  std::uint64_t value_ = 0;
  std::optional<IoError> io_;
  ErrorMeta meta_;
};

class AtClosingNextError {
 public:
  // "AtClosingNextError::Read", caused by the I/O error.
  static AtClosingNextError read(IoError source, ErrorMeta meta = ErrorMeta::here());
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string debug(bool alternate = false) const;

 private:
  AtClosingNextError(IoError source, ErrorMeta meta)
      : io_(std::move(source)), meta_(std::move(meta)) {}
  IoError io_;
  ErrorMeta meta_;
};

class GetError {
 public:
  enum class Kind : std::uint8_t {
    InitialNext,
    ConnectedNext,
    AtBlobHeaderNext,
    Decode,
    StoreSend,
    AtClosingNext,
    LocalFailure,
    BadRequest,
  };

  static GetError initial_next(InitialNextError source, ErrorMeta meta = ErrorMeta::here());
  static GetError connected_next(ConnectedNextError source, ErrorMeta meta = ErrorMeta::here());
  static GetError at_blob_header_next(AtBlobHeaderNextError source,
                                      ErrorMeta meta = ErrorMeta::here());
  static GetError decode(GetDecodeError source, ErrorMeta meta = ErrorMeta::here());
  // The store dropped the import channel: caused by "Receiver closed".
  static GetError store_send(ErrorMeta meta = ErrorMeta::here());
  static GetError at_closing_next(AtClosingNextError source, ErrorMeta meta = ErrorMeta::here());
  static GetError local_failure(ombrik::Error source, ErrorMeta meta = ErrorMeta::here());
  static GetError bad_request(ombrik::Error source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const { return kind_; }
  // The source of Decode, else null.
  const GetDecodeError* decode_error() const { return decode_ ? &*decode_ : nullptr; }
  const AtBlobHeaderNextError* header_error() const { return header_ ? &*header_ : nullptr; }

  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  // The record form "Decode { source: ..., meta: None }" in the alternate style, else report().
  std::string debug(bool alternate = false) const;
  // As an error of the engine's kind: the text, then each source after ": ".
  ombrik::Error to_error() const;

 private:
  GetError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<InitialNextError> initial_;
  std::optional<ConnectedNextError> connected_;
  std::optional<AtBlobHeaderNextError> header_;
  std::optional<GetDecodeError> decode_;
  std::optional<AtClosingNextError> closing_;
  std::optional<ombrik::Error> general_;
  ErrorMeta meta_;
};

// A store error as the general error of LocalFailure: the request error's text.
ombrik::Error request_error_as_error(const RequestError& error);

}  // namespace ovra_blobs::get
