// A data-channel offer as a browser makes it, with its ICE credentials and DTLS fingerprint
// (made up: nothing ever connects to it).
#pragma once

#include <string_view>

namespace ombrik::webrtc::testing {

inline constexpr std::string_view kDataChannelOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ad1F\r\n"
    "a=ice-pwd:Lk3eQv0u8JmT2wXyZ9aBcDeF\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "4F:2A:91:0C:7D:33:E5:18:B6:6E:0A:54:C9:12:8F:77:3D:A0:5B:E2:19:64:C8:0F:"
    "AB:31:76:D4:02:9E:E8:5C\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

}  // namespace ombrik::webrtc::testing
