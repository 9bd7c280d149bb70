#!/bin/sh
# Checks the installed form of the systemd unit with systemd-analyze verify.
# Skipped (77) where systemd-analyze is not installed.
unit="$1"
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed (package systemd): skipped"
    exit 77
fi
out=$(systemd-analyze verify --man=no "$unit" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] && [ -z "$out" ]
