// Keeping the computer awake: a logind idle inhibitor ("idle", mode "block") taken over the
// system bus, so that inactivity does not put the computer to sleep, while a suspend that the
// user asks for (the menu, the lid, the power key) still happens. The display may still turn
// off. The hold is the descriptor logind hands back; it ends when released or with the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::shell {

// One idle inhibitor descriptor from logind, or the bus error.
Result<UniqueFd> take_idle_inhibitor();

class KeepAwake {
 public:
  using Take = std::function<Result<UniqueFd>()>;
  // After a hold that could not be taken, the wait before a call that still asks tries again.
  static constexpr std::chrono::seconds kRetry{60};

  // `take` gets the hold (logind's, by default).
  explicit KeepAwake(Take take = take_idle_inhibitor) : take_(std::move(take)) {}
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Holds when `on` (taking a new hold only when none is held), releases when not. Without
  // logind (no system bus, no service, a refusal) nothing is held; the status loop asks every
  // second, so calls that still ask try again only `kRetry` after the failure, while a call
  // that asks after one that did not tries at once.
  void set(bool on);
  bool holding() const { return hold_.valid(); }

 private:
  Take take_;
  UniqueFd hold_;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace ombrik::shell
