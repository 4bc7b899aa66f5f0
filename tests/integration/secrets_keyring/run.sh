#!/usr/bin/env bash
# Runs the test program inside its own D-Bus session with an unlocked gnome-keyring.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY TAVRELUNEQUENVALE_DUCKDNS_TOKEN
exec timeout 120 dbus-run-session -- bash -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # Wait until the unlocked daemon owns the name; a call before that would activate a
  # second, locked daemon that waits for a prompt nobody answers.
  for i in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  TQ_KEYRING_SESSION=1 exec "$0"' "$program"
