#!/usr/bin/env bash
# Runs a command on a private X server. Xvfb picks a free display itself (-displayfd), so
# parallel test runs never race for one; the server outlives the command's own teardown. It
# must not end with its last client: the sign-in helpers come and go, one process at a time.
# Nor may it reset then (-noreset): a reset drops every connection still being set up, so a
# helper that connects while the previous one (or the availability probe) leaves would find no
# display. A busy machine widens that window to seconds; a desktop's server always has clients.
set -euo pipefail
numberFile=$(mktemp)
serverLog=$(mktemp)
Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 1024x768x24 5> "$numberFile" 2> "$serverLog" &
xvfb=$!
trap 'kill "$xvfb" 2> /dev/null || true; rm -f "$numberFile" "$serverLog"' EXIT
trap 'exit 143' TERM INT HUP
# However long a busy machine takes to start the server: CTest's limit bounds the wait.
until [ -s "$numberFile" ]; do
  kill -0 "$xvfb" 2> /dev/null || break
  sleep 0.05
done
if ! [ -s "$numberFile" ]; then
  echo "with-xvfb: Xvfb did not start" >&2
  cat "$serverLog" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$numberFile")"
export DISPLAY
unset WAYLAND_DISPLAY
# No session bus: without an address GLib would start one for this display in every web engine
# process (and with it the accessibility bus), which costs the first sign-in seconds on a busy
# machine and stays behind after the test.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null
status=0
"$@" || status=$?
if ! kill -0 "$xvfb" 2> /dev/null; then
  echo "with-xvfb: the X server ended during the run" >&2
  cat "$serverLog" >&2
fi
exit "$status"
