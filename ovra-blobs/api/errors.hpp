// The errors of the blob package: what a store request gives when it yields no value
// (RequestError around the store channel's error or the store's own ApiError), the error item of
// a verified export, the provider's event-hook and handler errors, the failures of reading a
// stored hash sequence, and the context error of a failed I/O step.
//
// Every error has three renderings:
//   text()    the one-line form of logs: its own text, then each further cause after ": ", as in
//             "rpc error: Send error: Receiver closed";
//   report()  its own text (and, when recorded, where it was made), then "Caused by:" and the
//             text of each source on a line of its own, indented by four spaces;
//   debug(alternate)  report() in the plain style; the record form of the variant with its
//             `source` and `meta` in the alternate style.
//
// Where an error is made is recorded only when the environment variable OMBRIK_ERROR_LOCATIONS
// is "1" when the first error value is made; otherwise `meta` stays empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "verified-tree/errors.hpp"
#include "verified-tree/io.hpp"

namespace ovra_blobs {

using verified_tree::IoError;
using verified_tree::IoErrorKind;
template <class T = void>
using IoResult = std::expected<T, IoError>;

// The place in the program where an error value was made, when locations are recorded.
class ErrorMeta {
 public:
  ErrorMeta() = default;
  // The call site, or nothing while locations are not recorded.
  static ErrorMeta here(std::source_location where = std::source_location::current());
  const std::optional<std::source_location>& where() const { return where_; }
  // "file:line:column", empty without a location.
  std::string location() const;
  // "None" or "Some(file:line:column)": how the record form shows it.
  std::string debug() const;

 private:
  std::optional<std::source_location> where_;
};

// The one-line and report forms of an error whose own text is `display` and whose sources (the
// nearest first) have the texts `sources`. When `embeds_first`, `display` already ends with the
// text of the first source, which the one-line form does not repeat.
struct ErrorChain {
  std::string display;
  std::vector<std::string> sources;
  bool embeds_first = false;
  const ErrorMeta* meta = nullptr;

  std::string text() const;
  std::string report() const;
};

// The store channel's error: the request could not be handed to the store actor (its end of the
// command channel is gone), or the store dropped the reply without answering.
class RpcError {
 public:
  enum class Kind : std::uint8_t {
    Send,         // "Send error", caused by "Receiver closed"
    OneshotRecv,  // "Oneshot recv error", caused by "Sender closed"
  };
  static RpcError send() { return RpcError(Kind::Send); }
  static RpcError oneshot_recv() { return RpcError(Kind::OneshotRecv); }

  Kind kind() const noexcept { return kind_; }
  // "Send error" or "Oneshot recv error".
  std::string display() const;
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  // "SendError" or "OneshotRecvError".
  std::string debug() const;

 private:
  explicit RpcError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The error the store puts into a reply: every failure inside the store reaches a client as this
// I/O error. Text "Error::Io".
class ApiError {
 public:
  explicit ApiError(IoError io) : io_(std::move(io)) {}
  const IoError& io() const noexcept { return io_; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  // "Io(<io text>)" in the record form.
  std::string debug(bool alternate = false) const;

 private:
  IoError io_;
};

// What a store request gives when it yields no value.
class RequestError {
 public:
  enum class Kind : std::uint8_t {
    Rpc,    // "rpc error: " + the channel error
    Inner,  // "inner error: " + the store's ApiError
  };

  static RequestError from_rpc(RpcError source, ErrorMeta meta = ErrorMeta::here());
  static RequestError from_api_error(ApiError source, ErrorMeta meta = ErrorMeta::here());
  // Inner, around an ApiError holding `source`.
  static RequestError from_io(IoError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  // The channel error of Rpc (null for Inner).
  const RpcError* rpc() const { return rpc_ ? &*rpc_ : nullptr; }
  // The store's error of Inner (null for Rpc).
  const ApiError* api() const { return api_ ? &*api_ : nullptr; }
  const ErrorMeta& meta() const noexcept { return meta_; }

  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;
  // The store's I/O error for Inner; for Rpc an I/O error of kind Other carrying text().
  IoError to_io_error() const;

 private:
  RequestError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<RpcError> rpc_;
  std::optional<ApiError> api_;
  ErrorMeta meta_;
};

template <class T = void>
using RequestResult = std::expected<T, RequestError>;

// The answer of the provider's event hooks when a request may not go on.
class ProgressError {
 public:
  enum class Kind : std::uint8_t {
    Limit,       // "limit"
    Permission,  // "permission"
    Internal,    // "ProgressError::Internal", caused by the event channel's error
  };
  static ProgressError limit(ErrorMeta meta = ErrorMeta::here());
  static ProgressError permission(ErrorMeta meta = ErrorMeta::here());
  static ProgressError internal(RpcError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  const RpcError* source() const { return source_ ? &*source_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;

 private:
  ProgressError(Kind kind, std::optional<RpcError> source, ErrorMeta meta)
      : kind_(kind), source_(source), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<RpcError> source_;
  ErrorMeta meta_;
};

// The error of a verified export as a consumer sees it.
class ExportVerifiedError {
 public:
  enum class Kind : std::uint8_t {
    Send,                 // "send error": the request could not reach the store
    OneshotRecv,          // "oneshot recv error"
    ExportVerifiedIo,     // "io error": a read, a broken rule or a stream that ended early
    ExportVerifiedInner,  // "encode error": the store's encoding failed (a mismatch, a read)
    ClientError,          // "client error": the event hook refused
  };

  // Send for a send failure, OneshotRecv for a receive failure.
  static ExportVerifiedError from_channel(RpcError source, ErrorMeta meta = ErrorMeta::here());
  static ExportVerifiedError io(IoError source, ErrorMeta meta = ErrorMeta::here());
  static ExportVerifiedError encode(verified_tree::RangeEncodeError source,
                                    ErrorMeta meta = ErrorMeta::here());
  static ExportVerifiedError with_meta(ProgressError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  const RpcError* channel() const { return channel_ ? &*channel_ : nullptr; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const verified_tree::RangeEncodeError* encode_error() const {
    return encode_ ? &*encode_ : nullptr;
  }
  const ProgressError* client() const { return client_ ? &*client_ : nullptr; }

  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;

 private:
  ExportVerifiedError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<RpcError> channel_;
  std::optional<IoError> io_;
  std::optional<verified_tree::RangeEncodeError> encode_;
  std::optional<ProgressError> client_;
  ErrorMeta meta_;
};

// The failure of reading one child hash of a stored hash sequence.
class LazyHashSeqError {
 public:
  enum class Kind : std::uint8_t {
    InvalidHashSeq,  // "invalid hash sequence"
    Request,         // "LazyHashSeqError::Request", caused by the RequestError
  };
  static LazyHashSeqError invalid_hash_seq(ErrorMeta meta = ErrorMeta::here());
  static LazyHashSeqError request(RequestError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  const RequestError* source() const { return source_ ? &*source_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string debug(bool alternate = false) const;

 private:
  LazyHashSeqError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<RequestError> source_;
  ErrorMeta meta_;
};

// The provider's handler of get requests.
class HandleGetError {
 public:
  enum class Kind : std::uint8_t {
    ExportVerified,  // "HandleGetError::ExportVerified", caused by the ExportVerifiedError
    InvalidHashSeq,  // "Invalid hash sequence"
    InvalidOffset,   // "Invalid offset"
  };
  static HandleGetError export_verified(ExportVerifiedError source,
                                        ErrorMeta meta = ErrorMeta::here());
  static HandleGetError invalid_hash_seq(ErrorMeta meta = ErrorMeta::here());
  static HandleGetError invalid_offset(ErrorMeta meta = ErrorMeta::here());
  // The get handler's view of a failed child-hash read: InvalidHashSeq stays so; a request that
  // could not reach the store becomes ExportVerified(Send or OneshotRecv); a store error becomes
  // ExportVerified(ExportVerifiedInner(Io(the store's I/O error))).
  static HandleGetError from_hash_seq(LazyHashSeqError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  const ExportVerifiedError* source() const { return source_ ? &*source_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;

 private:
  HandleGetError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<ExportVerifiedError> source_;
  ErrorMeta meta_;
};

// The provider's handler of get-many requests: "HandleGetManyError::ExportVerified".
class HandleGetManyError {
 public:
  static HandleGetManyError export_verified(ExportVerifiedError source,
                                            ErrorMeta meta = ErrorMeta::here());
  const ExportVerifiedError& source() const { return source_; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;

 private:
  HandleGetManyError(ExportVerifiedError source, ErrorMeta meta)
      : source_(std::move(source)), meta_(std::move(meta)) {}
  ExportVerifiedError source_;
  ErrorMeta meta_;
};

// The provider's handler of push requests.
class HandlePushError {
 public:
  enum class Kind : std::uint8_t {
    ExportVerified,  // "HandlePushError::ExportVerified"
    InvalidHashSeq,  // "Invalid hash sequence"
    Request,         // "HandlePushError::Request", caused by the RequestError
  };
  static HandlePushError export_verified(ExportVerifiedError source,
                                         ErrorMeta meta = ErrorMeta::here());
  static HandlePushError request(RequestError source, ErrorMeta meta = ErrorMeta::here());
  // InvalidHashSeq for InvalidHashSeq, else Request with its RequestError.
  static HandlePushError from_hash_seq(LazyHashSeqError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  const ExportVerifiedError* export_error() const { return export_ ? &*export_ : nullptr; }
  const RequestError* request_error() const { return request_ ? &*request_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;

 private:
  HandlePushError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<ExportVerifiedError> export_;
  std::optional<RequestError> request_;
  ErrorMeta meta_;
};

// The provider's handler of observe requests.
class HandleObserveError {
 public:
  enum class Kind : std::uint8_t {
    ObserveStreamClosed,  // "observe stream closed"
    RemoteClosed,         // "HandleObserveError::RemoteClosed", caused by the peer's I/O error
  };
  static HandleObserveError observe_stream_closed(ErrorMeta meta = ErrorMeta::here());
  static HandleObserveError remote_closed(IoError source, ErrorMeta meta = ErrorMeta::here());

  Kind kind() const noexcept { return kind_; }
  const IoError* source() const { return source_ ? &*source_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }
  std::string debug(bool alternate = false) const;

 private:
  HandleObserveError(Kind kind, ErrorMeta meta) : kind_(kind), meta_(std::move(meta)) {}
  Kind kind_;
  std::optional<IoError> source_;
  ErrorMeta meta_;
};

// A failed I/O step given a fixed message ("removing a bitfield"), with or without the I/O
// error as its source. Its text is the message.
class ContextError {
 public:
  ContextError(std::string message, std::optional<IoError> source,
               ErrorMeta meta = ErrorMeta::here())
      : message_(std::move(message)), source_(std::move(source)), meta_(std::move(meta)) {}
  const std::string& message() const { return message_; }
  const IoError* source() const { return source_ ? &*source_ : nullptr; }
  ErrorChain chain() const;
  std::string text() const { return chain().text(); }
  std::string report() const { return chain().report(); }

 private:
  std::string message_;
  std::optional<IoError> source_;
  ErrorMeta meta_;
};

// The I/O error text "protocol violation in {rules}: {violation}" (kind InvalidData).
IoError protocol_violation(std::string_view rules_type, std::string_view violation);

}  // namespace ovra_blobs
