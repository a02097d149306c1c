#!/usr/bin/env bash
# Runs a command on a private X server. Xvfb picks a free display itself (-displayfd), so
# parallel test runs never race for one; the server outlives the command's own teardown. It
# must not end with its last client: the sign-in helpers come and go, one process at a time.
set -euo pipefail
numberFile=$(mktemp)
Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5> "$numberFile" 2> /dev/null &
xvfb=$!
trap 'kill "$xvfb" 2> /dev/null || true; rm -f "$numberFile"' EXIT
trap 'exit 143' TERM INT HUP
for _ in $(seq 200); do
  [ -s "$numberFile" ] && break
  kill -0 "$xvfb" 2> /dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$numberFile" ] || { echo "with-xvfb: Xvfb reported no display" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$numberFile")"
export DISPLAY
unset WAYLAND_DISPLAY
# No session bus: without an address GLib would start one for this display in every web engine
# process (and with it the accessibility bus), which costs the first sign-in seconds on a busy
# machine and stays behind after the test.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null
"$@"
