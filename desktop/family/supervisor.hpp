// The family supervisor: the one long-lived task that keeps the family side moving. It starts
// the chat delivery loop, refreshes the member lists from the directory, runs sync cycles (one
// member sync task per other member, all at once, then a multi-source task for each unreachable
// member with waiting downloads) and waits options.tick between cycles, or less when woken.
// And the trigger that the engine calls for a family connection from an unknown node.
#pragma once

#include <functional>

#include "desktop/family/desktop_port.hpp"
#include "desktop/family/state.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::desktop::family {

// Runs until cancelled. `port` must outlive it.
async::Task<> family_supervisor(FamilyStatePtr family, DesktopPort& port);

// One turn of the supervisor's loop, without its wait: the directory refresh when due, then a
// sync cycle while an engine runs and the registry holds a group (else `online` is cleared).
async::Task<> supervisor_turn(FamilyStatePtr family, DesktopPort& port, TaskContextPtr context);

// Asks for a refresh of the member lists unless the previous call came less than
// options.refresh_trigger_gap_secs ago; the time moves at every call. Any thread.
void new_member_refresh_trigger(FamilyState& family);

// The callback the engine gets for callers outside the member lists.
std::function<void()> refresh_trigger_callback(FamilyStatePtr family);

}  // namespace ombrik::desktop::family
