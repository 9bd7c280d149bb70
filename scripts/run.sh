#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client; starts the local
# server on 127.0.0.1:5222 as well when it has been built and nothing listens
# there yet, and stops it again when the client ends.
set -euo pipefail
cd "$(dirname "$0")/.."
# The display first, so that a session without one learns it before the build.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the client cannot open its window." >&2
    echo "Run this from a desktop session, or start a virtual one with a window manager (which shows the" >&2
    echo "window titles), e.g.: Xvfb :1 & DISPLAY=:1 openbox & DISPLAY=:1 bash scripts/run.sh" >&2
    exit 1
fi
bash scripts/deps.sh

cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"

listening() {
    (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null
}

server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap stop_server EXIT

if [ -x build/server/voxlin-server ] && ! listening; then
    build/server/voxlin-server --listen 127.0.0.1 --port 5222 &
    server_pid=$!
    for _ in $(seq 50); do
        listening && break
        kill -0 "$server_pid" 2>/dev/null || { echo "The local server did not start." >&2; server_pid=; break; }
        sleep 0.1
    done
fi

status=0
build/ui/voxlin || status=$?
exit "$status"
