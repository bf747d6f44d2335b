#!/usr/bin/env bash
# Checks the Debian packages in BUILD/packages as Debian would, then uses
# them: lintian (no errors), desktop-file-validate and appstreamcli on the
# packaged files, dpkg -i of both, the installed server with its demo library
# in a temporary folder as the service's system user, the installed client
# started against it up to its sign-in screen, a clean stop of the server on
# SIGTERM, and dpkg -r. Runs as root (dpkg). $1: build folder.
set -euo pipefail
# dpkg -i needs root: as setup.sh does, go through sudo where it asks no password.
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then exec sudo -n "$0" "$@"; fi
    echo "package-check: installs packages, so it runs as root (or through sudo)" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
client_deb=$(ls "$build"/packages/oxle-library_*.deb)
server_deb=$(ls "$build"/packages/oxle-library-server_*.deb)
work=$(mktemp -d /tmp/oxle-package-check-XXXXXX)
pids=()
installed=no

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f /usr/share/oxle-library/server.json
    if [ "$installed" = yes ]; then dpkg -r oxle-library oxle-library-server >/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-check: $*" >&2; exit 1; }

echo "package-check: lintian"
lintian --fail-on error --info --tag-display-limit 0 "$client_deb" "$server_deb" 2>&1 |
    grep -v '^running with root privileges' || true
lintian --fail-on error "$client_deb" "$server_deb" >/dev/null 2>&1 || fail "lintian reports errors"

dpkg-deb -x "$client_deb" "$work/client-root"
echo "package-check: desktop-file-validate"
desktop-file-validate "$work"/client-root/usr/share/applications/*.desktop
echo "package-check: appstreamcli validate"
appstreamcli validate --no-net "$work"/client-root/usr/share/metainfo/*.metainfo.xml

echo "package-check: dpkg -i"
installed=yes
dpkg -i "$client_deb" "$server_deb"
version=$(dpkg-deb -f "$server_deb" Version)
[ "$(/usr/bin/oxle-library-server --version)" = "oxle-library-server ${version//\~/-}" ] ||
    fail "the installed server's --version does not say $version"
getent passwd oxle-library >/dev/null || fail "the package made no oxle-library system user"
systemd-analyze verify /lib/systemd/system/oxle-library-server.service

# The installed server, as the service runs it: its own user, a data folder
# it owns, the library beside it.
chmod 755 "$work"
mkdir "$work/server"
chown oxle-library:oxle-library "$work/server"
log=$work/server.log
setpriv --reuid oxle-library --regid oxle-library --init-groups -- /usr/bin/oxle-library-server --data "$work/server/data" \
    --library "$work/server/library" --listen 127.0.0.1:0 --demo >"$log" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 1 600); do
    grep -q '^listening on ' "$log" && break
    kill -0 "$server" 2>/dev/null || { cat "$log"; fail "the installed server did not start"; }
    sleep 0.1
done
grep -q '^listening on ' "$log" || { cat "$log"; fail "the installed server did not start listening"; }
origin=$(sed -n 's/^listening on \([^ ]*\).*/\1/p' "$log" | head -1)
echo "package-check: installed server at $origin"

# The installed client reaches its sign-in screen: read through the
# accessibility bus of a private X server and session bus. First with a
# fresh data folder and a server.json in the installed assets, which gives
# the default address; then with settings that point at the installed server.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$work/display")
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/bus" ] && break; sleep 0.1; done
[ -s "$work/bus" ] || fail "dbus-daemon did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
unset AT_SPI_BUS_ADDRESS
timeout 30 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
    fail "the accessibility bus did not start"

signin() {  # NAME ORIGIN: starts the installed client on a data folder of its own
    local name=$1 expected=$2 client status=0
    mkdir -p "$work/$name"
    XDG_DATA_HOME=$work/$name HOME=$work/$name QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
        /usr/bin/oxle-library >"$work/$name.log" 2>&1 &
    client=$!
    pids+=("$client")
    /usr/bin/python3 "$here/signin_reader.py" "$expected" 120 || status=1
    kill -0 "$client" 2>/dev/null || status=1
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    [ "$status" -eq 0 ] || { cat "$work/$name.log"; fail "the installed client ($name) did not reach its sign-in screen"; }
}
echo "package-check: installed client, default address from the installed server.json"
printf '{"origin": "https://library.example.org"}\n' >/usr/share/oxle-library/server.json
signin fresh https://library.example.org
rm -f /usr/share/oxle-library/server.json
echo "package-check: installed client against the installed server"
mkdir -p "$work/member/OxleGameLibraryV2"
printf '{"origin": "%s"}\n' "$origin" >"$work/member/OxleGameLibraryV2/settings.json"
signin member "$origin"

echo "package-check: SIGTERM stops the installed server"
kill -TERM "$server"
status=0
wait "$server" || status=$?
[ "$status" -eq 0 ] || { cat "$log"; fail "the installed server ended with status $status after SIGTERM"; }

echo "package-check: dpkg -r"
dpkg -r oxle-library oxle-library-server
installed=no
for file in /usr/bin/oxle-library /usr/bin/oxle-library-server /usr/share/applications/games.oxle.Library.desktop; do
    [ ! -e "$file" ] || fail "$file is still there after dpkg -r"
done
# Leave the server's options file behind neither (the client has no
# configuration files, so removing it removed it all); the service user
# stays, as Debian's do.
dpkg -P oxle-library-server >/dev/null
echo "package-check: passed"
