#!/usr/bin/env bash
# Installs the Debian packages needed to build and test, when any is missing;
# the last line: to build the Debian packages and check them once installed
# (scripts/package-test.sh).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev
          qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6svg6 libsodium-dev libsqlite3-dev libicu-dev libsystemd-dev pkg-config libgl-dev fonts-dejavu-core fonts-liberation2 fonts-noto-color-emoji
          libpq-dev postgresql libssl-dev
          xvfb xauth openssl libxcb1-dev openbox dbus-daemon python3-dbusmock
          build-essential debhelper lintian desktop-file-utils appstream systemd man-db python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
