#!/usr/bin/env bash
# Runs the test program inside its own D-Bus session with an unlocked gnome-keyring.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY TAVRELUNEQUENVALE_DUCKDNS_TOKEN
exec dbus-run-session -- bash -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  TQ_KEYRING_SESSION=1 exec "$0"' "$program"
