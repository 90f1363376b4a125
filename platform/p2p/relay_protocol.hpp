// The relay protocol, spoken over TCP (or TLS over TCP) between an endpoint and a relay server.
//
// Every frame is a 1-byte type, a 4-byte big-endian payload length and the payload. The server
// opens with kChallenge (32 random bytes); the client answers kAuth (its node id, then the
// Ed25519 signature of kAuthContext followed by the challenge); the server answers kAccepted or
// kRefused (a reason text) and closes. After kAccepted the client sends kSend (destination node
// id, then one QUIC packet) and receives kRecv (source node id, then the packet). Packets for a
// node that is not connected are dropped, as a network would.
#pragma once

// The frames and their codec, and reading them from a link.
#include "platform/p2p/relay_frame.hpp"
#include "platform/p2p/relay_frame_reader.hpp"
