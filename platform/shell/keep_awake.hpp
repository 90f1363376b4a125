// Keeping the computer awake: a logind idle inhibitor ("idle", mode "block") taken over the
// system bus, so that inactivity does not put the computer to sleep, while a suspend that the
// user asks for (the menu, the lid, the power key) still happens. The display may still turn
// off. The hold is the descriptor logind hands back; it ends when released or with the process.
#pragma once

#include <memory>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::shell {

class KeepAwake {
 public:
  KeepAwake() = default;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Holds when `on` (taking a new hold only when none is held), releases when not. Without
  // logind (no system bus, no service, a refusal) nothing is held and the next call tries again.
  void set(bool on);
  bool holding() const { return hold_.valid(); }

 private:
  UniqueFd hold_;
};

// One idle inhibitor descriptor from logind, or the bus error.
Result<UniqueFd> take_idle_inhibitor();

}  // namespace ombrik::shell
