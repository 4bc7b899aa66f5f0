#!/usr/bin/env bash
# Runs the test program inside its own D-Bus session, in a fresh home with no keyring yet:
# the test starts the keyring daemon and the display its prompt opens on.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY TAVRELUNEQUENVALE_DUCKDNS_TOKEN
exec timeout 300 dbus-run-session -- env TQ_PROMPT_SESSION=1 "$program"
