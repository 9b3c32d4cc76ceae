#!/usr/bin/env bash
# Installs both packages on this machine as an administrator would and checks
# each step: dpkg -i takes them; the installed kelvo-publish builds and checks
# a signed folder with the key pair that the build embeds; the installed
# KelvoUpdater brings a folder up to date from that folder, served on loopback
# (reached as an HTTP proxy, since the program's host is compiled in), and
# writes its report into the service's state folder; a timer is enabled for
# that folder, and installing the packages again, as an upgrade does, keeps it
# enabled; dpkg -r leaves no link of that timer; dpkg -P leaves none of
# the packages' files and no state folder. Needs root; says so and does
# nothing otherwise, and also leaves alone a machine where either package or
# the state folder is there already.
#   packaging/check-install.sh UPDATER.deb PUBLISH.deb HOST PRIVATE.pem SCRATCH
# KELVO_PACKAGE_PORT is the loopback port of the server (47685 unless set).
set -euo pipefail
updater_deb=$1
publish_deb=$2
host=$3
private_key=$4
scratch=$(realpath -m "$5")
port=${KELVO_PACKAGE_PORT:-47685}
state=/var/lib/kelvoupdater
runtime=/run/kelvoupdater
packages=(kelvoupdater kelvo-publish)

fail() {
  echo "check-install: FAILED: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "check-install: skipped: installing the packages needs root"
  exit 0
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv "not-installed"; then
    echo "check-install: skipped: $package is on this machine already ($(dpkg-query -W -f='${Status}' "$package"))"
    exit 0
  fi
done
for folder in "$state" "$runtime"; do
  if [ -e "$folder" ]; then
    echo "check-install: skipped: $folder is there already"
    exit 0
  fi
done
if [ -n "$(find /etc/systemd/system -name 'kelvoupdater@*' 2>/dev/null)" ]; then
  echo "check-install: skipped: /etc/systemd/system holds kelvoupdater units already"
  exit 0
fi

rm -rf "$scratch"
mkdir -p "$scratch"
server_pid=
link=
# Whatever happens from here on, the machine is left as it was found.
cleanup() {
  if [ -n "$link" ]; then
    rm -f "$link"
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  dpkg -P "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$state" "$runtime"
}
trap cleanup EXIT

# What each package must hold, and what it must leave to the other: the
# machines that are updated get no publisher, and the publishers no updater.
updater_files="./usr/bin/KelvoUpdater ./usr/share/man/man1/KelvoUpdater.1.gz
  ./lib/systemd/system/kelvoupdater@.service ./lib/systemd/system/kelvoupdater@.timer"
publish_files="./usr/bin/kelvo-publish ./usr/share/man/man1/kelvo-publish.1.gz
  ./usr/share/doc/kelvo-publish/publishing.md"
# DEB holds every one of the WANTED paths and none of the UNWANTED.
check_holds() {
  local contents path
  contents=$(dpkg-deb -c "$1" | awk '{print $6}')
  for path in $2; do
    grep -qxF "$path" <<<"$contents" || fail "$(basename "$1") does not hold $path"
  done
  for path in $3; do
    ! grep -qxF "$path" <<<"$contents" || fail "$(basename "$1") holds $path"
  done
}
check_holds "$updater_deb" "$updater_files" "$publish_files"
check_holds "$publish_deb" "$publish_files" "$updater_files"

echo "check-install: dpkg -i $(basename "$updater_deb") $(basename "$publish_deb")"
dpkg -i "$updater_deb" "$publish_deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
version=$(dpkg-deb -f "$updater_deb" Version)
said=$(/usr/bin/KelvoUpdater --version) || fail "KelvoUpdater --version"
# The first line names the program, the next ones what this build trusts.
[ "${said%%$'\n'*}" = "KelvoUpdater v$version" ] ||
  fail "KelvoUpdater --version begins '${said%%$'\n'*}', not 'KelvoUpdater v$version'"
grep -qxF "Server: http://$host/stuff/kelvo/update/update.ini" <<<"$said" ||
  fail "KelvoUpdater --version names another server: $said"
unit=/lib/systemd/system/kelvoupdater@.service
grep -q '^ExecStart=/usr/bin/KelvoUpdater ' "$unit" || fail "$unit does not run /usr/bin/KelvoUpdater"

# A release of one file, published with the installed kelvo-publish and
# checked against the key it has built in.
mkdir -p "$scratch/releases" "$scratch/site/stuff/kelvo" "$scratch/installed"
printf 'the new release\n' >"$scratch/releases/Kelvo.bin"
printf 'Kelvo.bin\t2\tThe program\n' >"$scratch/releases/releases.tsv"
printf 'the old release\n' >"$scratch/installed/Kelvo.bin"
/usr/bin/kelvo-publish build --key "$private_key" --releases "$scratch/releases" \
  --out "$scratch/site/stuff/kelvo/update" >"$scratch/publish.log" 2>&1 ||
  { cat "$scratch/publish.log"; fail "kelvo-publish build"; }
/usr/bin/kelvo-publish check --dir "$scratch/site/stuff/kelvo/update" >"$scratch/publish.log" 2>&1 ||
  { cat "$scratch/publish.log"; fail "kelvo-publish check"; }

# The server takes the lock that the black-box tests take on a port, and
# answers requests in the proxy's absolute form from the site folder.
exec 9>>"${TMPDIR:-/tmp}/kelvo-update-server-$port.lock"
flock -w 120 9 || fail "port $port stayed locked by another test run"
python3 - "$port" "$scratch/site" "$scratch/requests.log" <<'EOF' &
import functools, http.server, sys, urllib.parse

port, root, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]

class Handler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        with open(log, "a") as requests:
            requests.write(path + "\n")
        return super().translate_path(urllib.parse.urlsplit(path).path)

    def log_message(self, format, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=root)).serve_forever()
EOF
server_pid=$!
ready=0
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" -eq 1 ] || fail "the server on 127.0.0.1:$port did not answer"
: >"$scratch/requests.log"

# As the service runs it, with the folder made here that systemd makes for
# StateDirectory= (StateDirectoryMode=0700), where the run writes its report
# and keeps its private state, the lock among it.
instance=$(systemd-escape --path "$scratch/installed")
mkdir -m 0700 "$state"
status=0
(cd "$scratch/installed" && STATE_DIRECTORY=$state /usr/bin/KelvoUpdater --quiet --fail \
  --proxy "http://127.0.0.1:$port" --report="$state/$instance.json") >"$scratch/run.log" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || { cat "$scratch/run.log"; fail "the installed KelvoUpdater ended with status $status"; }
grep -qxF "the new release" "$scratch/installed/Kelvo.bin" || { cat "$scratch/run.log"; fail "Kelvo.bin was not updated"; }
grep -qxF "http://$host/stuff/kelvo/update/update.ini" "$scratch/requests.log" ||
  { cat "$scratch/requests.log"; fail "the installed program did not ask for http://$host/stuff/kelvo/update/update.ini"; }
[ -s "$state/$instance.json" ] || fail "no report in $state/$instance.json"
here=$(stat -c '%d %i' "$scratch/installed")
lock=$state/$(printf '%x-%x' ${here% *} ${here#* })/lock
[ -f "$lock" ] || fail "the run took no lock in $lock"

timer=kelvoupdater@$instance.timer
link=/etc/systemd/system/timers.target.wants/$timer
systemctl enable "$timer" >"$scratch/enable.log" 2>&1 || { cat "$scratch/enable.log"; fail "systemctl enable $timer"; }
[ -L "$link" ] || fail "systemctl enable $timer made no link $link"
dpkg -i "$updater_deb" "$publish_deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i over the installed packages"; }
[ -L "$link" ] || fail "installing the packages again disabled $timer"

echo "check-install: dpkg -r with $timer enabled"
dpkg -r "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
left=$(find /etc/systemd/system -name 'kelvoupdater@*')
[ -z "$left" ] || fail "dpkg -r left $left"
! systemctl is-enabled "$timer" >/dev/null 2>&1 || fail "$timer is still enabled after dpkg -r"
for kept in "$state/$instance.json" "$lock"; do
  [ -e "$kept" ] || fail "dpkg -r removed $kept, which only a purge removes"
done

echo "check-install: dpkg -P"
dpkg -P "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
for package in "${packages[@]}"; do
  if dpkg -L "$package" >/dev/null 2>&1; then
    fail "dpkg still knows $package after the purge: $(dpkg-query -W -f='${Status}' "$package")"
  fi
done
for folder in "$state" "$runtime"; do
  [ ! -e "$folder" ] || fail "dpkg -P left $folder"
done
for deb in "$updater_deb" "$publish_deb"; do
  while read -r path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "dpkg -P left $path"
  done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
done
for folder in /usr/share/doc/kelvoupdater /usr/share/doc/kelvo-publish; do
  [ ! -e "$folder" ] || fail "dpkg -P left $folder"
done
echo "check-install: installed, ran, enabled $timer, removed and purged without a trace"
