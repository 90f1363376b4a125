// Why a transfer from members failed, told apart in the two ways the download worker handles:
// the member's connection was lost (the record waits for the next try), or something else ended
// the attempt (the record fails).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

struct TransferError {
  // Any error of an attempt that did not lose its connection.
  TransferError(Error error) : error(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  TransferError(Error error, bool lost) : error(std::move(error)), connection_lost(lost) {}

  Error error;
  // The owner's connection could not be made, or ended before the content was whole, other than
  // by the owner's refusal (lost_connection).
  bool connection_lost = false;

  std::string text() const { return error.text(); }
};

template <class T>
using TransferResult = std::expected<T, TransferError>;

// Whether `connection` has ended in a way that loses it rather than refuses: it timed out, was
// reset, broke, was closed on this side (a stall closes it), its endpoint closed, or the peer
// closed it with code 0 (its program quitting). A close by the peer with another code is a
// refusal.
inline bool lost_connection(const p2p::Connection& connection) {
  auto reason = connection.close_reason();
  return reason && (reason->kind != p2p::CloseReason::Kind::kApplication || reason->code == 0);
}

}  // namespace ombrik::desktop::family
