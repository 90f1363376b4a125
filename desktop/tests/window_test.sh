#!/usr/bin/env bash
# The real window, under a virtual display and a session bus (run through xvfb-run and
# dbus-run-session): the first start, the page, hiding on close, the single instance, a guest's
# notification, the tray's quit and SIGTERM. The page's bridge is tested through the window
# driven as a user drives it (window_bridge_test.py).
#
# Environment: APP, DRIVER, RELAY, TEST_GUEST, SCREENSHOT, X_WINDOW, TRAY_CLICK (the programs)
# and OUT_DIR (where the screenshot of the personal view is kept).
set -euo pipefail

T=$(mktemp -d)
pids=()
cleanup() {
  # Only the test's own shell cleans up, not a subshell that inherited the trap.
  [ "$BASHPID" = "$$" ] || return 0
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The web view's own processes may still be writing their caches for a moment after the
  # program ended; a leftover folder is no failure of the test.
  for _ in 1 2 3 4 5; do
    rm -rf "$T" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "window test: could not remove $T" >&2
}
trap cleanup EXIT
fail() {
  echo "window test: $*" >&2
  for log in "$T"/*.log; do echo "== $log" >&2; tail -n 40 "$log" >&2; done
  exit 1
}
# wait_for FILE PATTERN SECONDS: until FILE holds a line matching PATTERN.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
# wait_exit PID SECONDS: sets `code` to the exit code of PID (a child of this shell), or 124
# when it is still running.
wait_exit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1")" != Z ]; do
    [ $SECONDS -lt $deadline ] || { code=124; return; }
    sleep 0.1
  done
  code=0
  wait "$1" || code=$?
}

export OMBRIK_HOME=$T/home XDG_CONFIG_HOME=$T/config XDG_DATA_HOME=$T/data
export XDG_CACHE_HOME=$T/cache XDG_RUNTIME_DIR=$T/run
mkdir -m 700 "$T/run"
# GTK and its libraries keep allocations until the process ends; the sanitizer build of the
# program would report them as leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"
export OMBRIK_LOG="warn,ombrik_shell=debug,ombrik_desktop::commands=debug,ombrik_desktop::engine=info"

/usr/lib/notification-daemon/notification-daemon >"$T/notifications.log" 2>&1 &
pids+=($!)
trayer --edge bottom --align left >"$T/trayer.log" 2>&1 &
pids+=($!)
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$T/monitor.log" 2>&1 &
pids+=($!)

# First start.
"$APP" >"$T/app1.log" 2>&1 &
app=$!
pids+=($app)
"$X_WINDOW" wait-mapped "Ombrik Share" 90 || fail "the window never appeared"
grep -q "page chargée" "$T/app1.log" || fail "the window appeared before its page had loaded"
[ "$(stat -c %a "$OMBRIK_HOME")" = 700 ] || fail "the data folder is not private"
grep -q '"stun:instance.ombrik.invalid:3478"' "$OMBRIK_HOME/registry.json" || fail "registry not migrated"
grep -q '"https://instance.ombrik.invalid"' "$OMBRIK_HOME/registry.json" || fail "no default instance"
wait_for "$T/app1.log" "moteur démarré" 30 || fail "the engine did not start"
[ "$(stat -c %s "$OMBRIK_HOME/host.key")" = 32 ] || fail "host.key is not 32 bytes"
[ "$(stat -c %a "$OMBRIK_HOME/host.key")" = 600 ] || fail "host.key is not private"
# Two polls after the engine came up, the header shows it online.
sleep 4.5
mkdir -p "$OUT_DIR"
"$SCREENSHOT" "$OUT_DIR/window-personal.png" || fail "no screenshot"
[ -d "$XDG_DATA_HOME/net.ombrik.Share" ] || fail "no storage folder for the page"

# Closing hides the window; the program goes on.
# A close sent while the window is still settling can go unheard under load (seen without a
# window manager): the test closes again, as a user clicking again would, and says so.
hidden=false
for attempt in 1 2 3; do
  "$X_WINDOW" close "Ombrik Share"
  if "$X_WINDOW" wait-unmapped "Ombrik Share" 5; then hidden=true; break; fi
  echo "window test: the window's close went unheard (attempt $attempt): closed again" >&2
done
$hidden || fail "closing did not hide the window"
kill -0 "$app" || fail "closing the window ended the program"

# A second start on the same data folder shows the running window and ends with 0.
timeout 60 "$APP" >"$T/second.log" 2>&1 || fail "the second start did not end with 0"
"$X_WINDOW" wait-mapped "Ombrik Share" 10 || fail "the second start did not show the window"

# The tray's quit ends the program with 0.
"$TRAY_CLICK" "$app" "Quit (stops sharing)" || fail "no tray menu"
wait_exit "$app" 20
[ "$code" = 0 ] || fail "the tray's quit ended the program with $code"

# A guest: the relay becomes the instance; a share and an invitation made through the driver.
"$RELAY" --listen 127.0.0.1:0 >"$T/relay.log" 2>&1 &
pids+=($!)
wait_for "$T/relay.log" "relay listening on" 10 || fail "no relay"
relay=$(sed -n 's/^relay listening on \(.*[^/]\)\/*$/\1/p' "$T/relay.log")
sed -i "s#https://instance.ombrik.invalid#$relay#g" "$OMBRIK_HOME/registry.json"
mkdir -p "$T/docs"
echo "report" >"$T/docs/report.txt"
printf '%s\n' \
  "{\"id\":1,\"cmd\":\"add_share\",\"args\":{\"path\":\"$T/docs\"}}" \
  '{"id":2,"cmd":"create_invite","args":{"share":"docs","name":"Grandma","download":true}}' |
  "$DRIVER" --no-update-check >"$T/driver.out" 2>"$T/driver.log"
link=$(grep -o '"link":"[^"]*"' "$T/driver.out" | sed 's/"link":"\(.*\)"/\1/')
[ -n "$link" ] || fail "no invitation link"

"$APP" >"$T/app2.log" 2>&1 &
app=$!
pids+=($app)
"$X_WINDOW" wait-mapped "Ombrik Share" 90 || fail "the window never appeared (second run)"
wait_for "$T/app2.log" "moteur démarré" 30 || fail "the engine did not start (second run)"
for attempt in $(seq 1 20); do
  if "$TEST_GUEST" "$link" --download report.txt --hold-ms 1500 >"$T/guest.log" 2>&1; then break; fi
  sleep 0.3
done
grep -q "downloaded 7" "$T/guest.log" || fail "the guest got nothing"
wait_for "$T/monitor.log" "Grandma opened “docs”" 10 || fail "no notification of the guest"
grep -q '"Ombrik Share"' "$T/monitor.log" || fail "the notification is not titled Ombrik Share"

# SIGTERM quits like the tray's quit.
kill -TERM "$app"
wait_exit "$app" 20
[ "$code" = 0 ] || fail "SIGTERM ended the program with $code"
grep -q "1 7" "$OMBRIK_HOME/stats" || fail "the totals were not kept"
echo "window test passed"
