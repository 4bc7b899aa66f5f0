#!/usr/bin/env bash
# The tray item needs a session bus; each run gets its own.
exec dbus-run-session -- "$@"
