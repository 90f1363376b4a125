// Chat delivery: the messages written here wait in the chat store with the members that have not
// received them (`pending`); deliveries send each member what it still lacks, over its family
// connection, every options.chat_retry, right after a message is written, and at each member
// sync. A message goes to a member only while that member is in the message's group.
#pragma once

#include "desktop/family/desktop_port.hpp"
#include "desktop/family/state.hpp"
#include "engine/registry.hpp"
#include "platform/async/stream.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

// Every options.chat_retry, while an engine runs and some message is pending: deliver_chat.
// Runs until cancelled.
async::Task<> chat_delivery_loop(FamilyStatePtr family, DesktopPort& port);

// Starts one chat_delivery_task per registry member with pending messages (each member once)
// and returns at once.
void deliver_chat(FamilyStatePtr family, p2p::EndpointPtr endpoint);

// Connects to `member` (a failure ends the task silently), marks it online and runs
// exchange_chat.
async::Task<> chat_delivery_task(FamilyStatePtr family, p2p::EndpointPtr endpoint,
                                 engine::Member member);

// Sends `member` its pending messages of the groups it is in, one after another, on
// `connection`. The outcome goes to chat_errors: removed on success; on failure the text is
// stored and, when it differs from the one stored, written as "messages pour {name} : {text}".
async::Task<> exchange_chat(FamilyStatePtr family, engine::Member member,
                            p2p::ConnectionPtr connection);

}  // namespace ombrik::desktop::family
