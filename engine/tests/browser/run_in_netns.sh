#!/usr/bin/env bash
# Runs a command in a network namespace of its own with a veth pair whose two ends, both inside
# it, carry 10.99.0.1/24 and 10.99.1.1/24, and loopback up: WebRTC's ICE (libnice) ignores
# loopback, so the host and the browser reach each other over the pair. The namespace is removed
# afterwards. Making it needs root: without root the command is skipped (exit code 77).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the WebRTC browser tests make a network namespace, which needs root"
  exit 77
fi
ns=ombrik-rtc-$$
cleanup() { ip netns delete "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add rtc0 type veth peer name rtc1
ip -n "$ns" addr add 10.99.0.1/24 dev rtc0
ip -n "$ns" addr add 10.99.1.1/24 dev rtc1
ip -n "$ns" link set rtc0 up
ip -n "$ns" link set rtc1 up
ip netns exec "$ns" "$@"
