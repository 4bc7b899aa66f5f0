#!/usr/bin/env bash
# The window tests need a session bus for WebKit and the tray; each run gets its own.
exec dbus-run-session -- "$@"
