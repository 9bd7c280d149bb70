#!/usr/bin/env bash
# Takes the screenshot of the main window that the AppStream metainfo shows
# (ui/screenshots/main-window.png): the client built in build/, on a virtual
# display with a window manager, logged in to a local server in memory.
# Run by hand after a change to the main window's looks; needs Xvfb, openbox,
# xdotool and ImageMagick's import (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
out=ui/screenshots/main-window.png
[ -x build/ui/voxlin ] && [ -x build/server/voxlin-server ] || { echo "build first: build/ui/voxlin" >&2; exit 1; }
missing=()
for p in xvfb openbox xdotool imagemagick; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

build/server/voxlin-server --memory --port 0 > "$work/server.log" 2>&1 &
pids+=($!)
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do
    xdotool getdisplaygeometry > /dev/null 2>&1 && grep -q "listening on" "$work/server.log" && break
    sleep 0.1
done
port=$(sed -n 's/^voxlin-server: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.log")
openbox > /dev/null 2>&1 &
pids+=($!)
sleep 0.5
build/ui/voxlin > /dev/null 2>&1 &
pids+=($!)
window=$(xdotool search --sync --name "^Voxlin - " | head -n 1)
xdotool windowactivate --sync "$window"
# The user name has the focus; then password, nickname and server by Tab.
for text in alice secret Alice "localhost:$port"; do
    xdotool key --window "$window" ctrl+a
    xdotool type --window "$window" --delay 5 "$text"
    xdotool key --window "$window" Tab
done
xdotool key --window "$window" shift+Tab Return
sleep 2
# The focus back to the roster list, by Tab order.
xdotool key --window "$window" shift+Tab shift+Tab shift+Tab shift+Tab
sleep 0.3
mkdir -p "$(dirname "$out")"
import -frame -window "$window" "$out"
echo "wrote $out ($(identify -format '%wx%h' "$out"))"
