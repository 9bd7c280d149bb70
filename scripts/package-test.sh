#!/usr/bin/env bash
# The Debian packages, end to end: builds them from the clean tree (what git
# tracks, with its uncommitted changes) in build-deb/, checks them with
# lintian, installs both with apt-get, checks the installed files, runs the
# installed server by hand with the packaged configuration file and its state
# folder as the service has it, logs in to it with scripts/package-peer.py,
# installs the server over itself and removes the packages (the database
# stays), installs them again (the account is still there), purges them and
# checks that nothing of them is left.
#
# It installs and purges the packages voxlin and voxlin-server on this
# machine, so it refuses to start while either is installed, except under CI
# (CI=true), where it purges them first. VOXLIN_SKIP_PACKAGES=1 skips it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-deb
jobs=${VOXLIN_JOBS:-$(nproc)}
state=/var/lib/private/voxlin-server
conf=/etc/voxlin-server/voxlin-server.conf
unit=/lib/systemd/system/voxlin-server.service

note() { echo "package-test: $*"; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
timed() { # NAME COMMAND...: runs COMMAND, says how long it took
    local name=$1 start=$SECONDS
    shift
    "$@" || fail "$name"
    note "$name: $((SECONDS - start)) s"
}
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
as_root() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if [ "${VOXLIN_SKIP_PACKAGES:-0}" = 1 ]; then
    note "skipped (VOXLIN_SKIP_PACKAGES=1)"
    exit 0
fi
for p in voxlin voxlin-server; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
        [ "${CI:-}" = true ] || fail "the package $p is on this machine; this test would purge it (and its data)"
        as_root apt-get purge -y -qq voxlin voxlin-server > /dev/null
    fi
done

server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2> /dev/null || true
        wait "$server_pid" 2> /dev/null || true
    fi
}
trap cleanup EXIT

build() {
    rm -rf "$work"
    mkdir -p "$work/src" "$work/tmp"
    local tree
    tree=$(git -c user.name=package-test -c user.email=package-test@localhost stash create 2> /dev/null || true)
    git archive "${tree:-HEAD}" | tar -x -C "$work/src"
    # Temporary files of the compilers and tests stay in build-deb/ too.
    (cd "$work/src" && TMPDIR=$work/tmp DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
        > "$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; return 1; }
    grep -E "tests passed|tests failed" "$work/build.log"
}

check_lintian() {
    lintian --fail-on error,warning "$work"/voxlin_*.changes 2>&1 | grep -v "running with root privileges"
    return "${PIPESTATUS[0]}"
}

install_both() {
    (cd "$work" && as_root apt-get install -y -qq --no-install-recommends ./voxlin_*.deb ./voxlin-server_*.deb) > /dev/null
    installed voxlin && installed voxlin-server
}

check_files() {
    voxlin --help | grep -q "^Usage: voxlin" || return 1
    voxlin --version | grep -q "^voxlin " || return 1
    voxlin-server --help | grep -q -- "--config <FILE>" || return 1
    voxlin-server --version | grep -q "^voxlin-server " || return 1
    systemd-analyze verify "$unit" || return 1
    grep -qx "ExecStart=/usr/bin/voxlin-server --registration closed \$VOXLIN_OPTIONS" "$unit" || return 1
    desktop-file-validate /usr/share/applications/org.voxlin.Voxlin.desktop || return 1
    # Offline: the screenshot's address is not fetched.
    appstreamcli validate --no-net /usr/share/metainfo/org.voxlin.Voxlin.metainfo.xml || return 1
    [ -f /usr/share/icons/hicolor/scalable/apps/org.voxlin.Voxlin.svg ] || return 1
    dpkg-query -W -f='${Conffiles}\n' voxlin-server | grep -q " $conf " || return 1
    # Every option in the packaged file is commented out: the defaults rule.
    ! grep -Ev '^\s*(#|$)' "$conf" || return 1
    local page out
    for page in /usr/share/man/man1/voxlin.1.gz /usr/share/man/man1/voxlin-server.1.gz; do
        out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) || return 1
        [ -z "$out" ] || { echo "$page: $out"; return 1; }
        MANWIDTH=80 man -l "$page" 2> /dev/null | grep -q "^NAME" || return 1
    done
}

# The installed server as the service runs it (the state folder is its data
# home, see the unit), by hand, with the packaged configuration file and a
# free port; it must say it listens on loopback.
start_server() {
    as_root install -d -m 0700 "$state"
    [ -e /var/lib/voxlin-server ] || as_root ln -s private/voxlin-server /var/lib/voxlin-server
    local log=$work/server.log
    : > "$log"
    "${sudo_cmd[@]}" env XDG_DATA_HOME=/var/lib /usr/bin/voxlin-server --config "$conf" --port 0 > "$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q "listening on" "$log" && break
        kill -0 "$server_pid" 2> /dev/null || break
        sleep 0.1
    done
    port=$(sed -n 's/^voxlin-server: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$port" ] || { cat "$log"; return 1; }
}

stop_server() {
    kill -TERM "$server_pid"
    local status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || { cat "$work/server.log"; return 1; }
}

first_login() {
    start_server || return 1
    python3 scripts/package-peer.py 127.0.0.1 "$port" packager secret4242 || return 1
    stop_server && [ -f "$state/voxlin.db" ]
}

# Installing over the installed package takes dpkg's upgrade path (prerm
# upgrade, postinst configure with the old version).
upgrade_keeps_data() {
    local before
    before=$(stat -c %i "$state/voxlin.db")
    (cd "$work" && as_root apt-get install -y -qq --reinstall ./voxlin-server_*.deb) > /dev/null
    installed voxlin-server && [ "$(stat -c %i "$state/voxlin.db")" = "$before" ]
}

remove_keeps_data() {
    as_root apt-get remove -y -qq voxlin voxlin-server > /dev/null
    ! installed voxlin && ! installed voxlin-server && [ -f "$state/voxlin.db" ] && [ -f "$conf" ]
}

# Installed again, the server finds the account made before: the right
# password logs in, another is refused.
reinstall_finds_data() {
    install_both || return 1
    start_server || return 1
    python3 scripts/package-peer.py 127.0.0.1 "$port" packager wrong --refused || return 1
    python3 scripts/package-peer.py 127.0.0.1 "$port" packager secret4242 || return 1
    stop_server
}

purge_leaves_nothing() {
    as_root apt-get purge -y -qq voxlin voxlin-server > /dev/null
    local left
    left=$(find /etc /lib /usr /var/lib -path /usr/local -prune -o -path "$root" -prune -o -name '*voxlin*' -print 2> /dev/null)
    [ -z "$left" ] || { echo "left after purge:"; echo "$left"; return 1; }
    [ ! -e "$state" ] && [ ! -e /var/lib/voxlin-server ] && [ ! -e /etc/voxlin-server ]
}

timed "build with dpkg-buildpackage" build
timed "lintian" check_lintian
timed "apt-get install" install_both
timed "installed files" check_files
timed "installed server with the packaged configuration, first login" first_login
timed "upgrade keeps the database" upgrade_keeps_data
timed "remove keeps the database and the configuration" remove_keeps_data
timed "installed again, the account is still there" reinstall_finds_data
timed "purge leaves nothing" purge_leaves_nothing
note "all checks passed"
