#!/usr/bin/env bash
# A whole update, start to end, on this machine: builds KelvoUpdater and
# kelvo-publish for a throwaway key and a loopback server, publishes sample
# releases, updates an installed folder, and shows a tampered release refused.
#   scripts/demo.sh                   needs no input; exits 0 only when every step
#                                     turned out as shown
#   KELVO_DEMO_PORT=N scripts/demo.sh the loopback port (default 47680; a free one
#                                     is taken when it is busy)
set -euo pipefail
exec </dev/null # nothing here ever waits for an answer

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${KELVO_BUILD_DIR:-build/demo}
jobs=$(nproc)

step() { printf '\n==> %s\n' "$*"; }
fail() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}
# Shows a captured output indented, so it stands apart from the demo's own lines.
# A carriage return (after "Connecting...") starts a line of its own here.
show() { tr '\r' '\n' <"$1" | sed 's/^/    | /'; }

work=$(mktemp -d -t kelvo-demo.XXXXXX)
server_pid=
finish() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then
    printf '\ndemo: all steps turned out as shown; server stopped, temporary files removed\n'
  else
    printf 'demo: server stopped, temporary files removed (exit status %d)\n' "$status" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---------------------------------------------------------------------------
step "Installing what the build and the demo need (scripts/install-deps.sh --demo)"
scripts/install-deps.sh --demo

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

# The port is compiled into the updater, so it is chosen before the build.
# Like the server, the test allows the port's old connections in TIME_WAIT.
port_is_free() {
  "$python" -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}
port=${KELVO_DEMO_PORT:-47680}
if ! port_is_free "$port"; then
  port=$("$python" -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
host=127.0.0.1:$port

# ---------------------------------------------------------------------------
step "Building kelvo-publish, making a throwaway key pair, building KelvoUpdater for $host"
log=$work/build.log
build_failed() {
  tail -n 40 "$log" >&2
  fail "$1 (the log's end is above)"
}
mkdir -p "$build"
# As for a real server: the publisher is built first, without a key, to make
# the pair; then the tree is configured again so that both programs embed the
# new public key. The empty key clears one that an earlier run left configured.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BUILD_TESTS=OFF \
  -DKELVO_UPDATE_HOST="$host" -DKELVO_UPDATE_KEY= \
  >"$log" 2>&1 || build_failed "configuring failed"
cmake --build "$build" --target kelvo-publish -j"$jobs" >>"$log" 2>&1 ||
  build_failed "building kelvo-publish failed"
publish=$build/tools/kelvo-publish
[ -x "$publish" ] || publish=$(find "$build" -name kelvo-publish -type f -perm -u+x | head -n 1)
[ -n "$publish" ] && [ -x "$publish" ] || fail "no kelvo-publish in $build"

keys=$work/keys
mkdir -p "$keys"
"$publish" keygen "$keys/private.pem" "$keys/public.pem" || fail "kelvo-publish keygen failed"
echo "    key pair in $keys (removed at the end)"

cmake -S . -B "$build" -DKELVO_UPDATE_KEY="$keys/public.pem" >>"$log" 2>&1 ||
  build_failed "configuring with the new key failed"
cmake --build "$build" -j"$jobs" >>"$log" 2>&1 || build_failed "building failed"
updater=$root/$build/KelvoUpdater
[ -x "$updater" ] || fail "no KelvoUpdater in $build"
echo "    built $build/KelvoUpdater and $build/tools/kelvo-publish"

# ---------------------------------------------------------------------------
step "Publishing three releases with kelvo-publish build"
releases=$work/releases
www=$work/www
out=$www/stuff/kelvo/update
mkdir -p "$releases" "$(dirname "$out")" # build makes the last folder itself

write_tool() { # VERSION: a small program, padded with comment lines that hardly
  # compress (a fixed key stream), so that its download shows a few progress dots
  printf '#!/bin/sh\necho "kelvo-tool %s"\nexit 0\n' "$1"
  head -c 36000 /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 6b656c766f2d64656d6f2d746f6f6c21 -iv 00000000000000000000000000000000 |
    base64 -w 72 | sed 's/^/# /'
}
printf 'Kelvo\n=====\nThe files of this folder are kept current by KelvoUpdater.\n' >"$releases/readme.txt"
write_tool 2.0 >"$releases/kelvo-tool"
seq -f "sample record %g" 1 400 >"$releases/extras.dat"
printf 'readme.txt\t1.2\tRead-me\nkelvo-tool\t2.0\tCommand-line tool\nextras.dat\t1.0\tOptional data\n' \
  >"$releases/releases.tsv"
show "$releases/releases.tsv"

"$publish" build --key "$keys/private.pem" --releases "$releases" --out "$out" \
  --check-key "$keys/public.pem" || fail "kelvo-publish build failed"
for file in update.ini readme.txt.gz kelvo-tool.gz extras.dat.gz; do
  [ -s "$out/$file" ] || fail "kelvo-publish build wrote no $file"
done
echo "    published folder (served at /stuff/kelvo/update/):"
(cd "$out" && ls -l) | sed 's/^/    | /'
"$publish" check --dir "$out" >"$work/check.txt" 2>&1 || {
  show "$work/check.txt"
  fail "kelvo-publish check found problems in the freshly built folder"
}
echo "    kelvo-publish check: the folder is as the updater will read it"

# ---------------------------------------------------------------------------
step "Serving it on http://$host/ with python3 -m http.server (loopback only)"
# timeout bounds the server's life even if this script were killed outright.
timeout 300 "$python" -m http.server --bind 127.0.0.1 --directory "$www" "$port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
manifest_url=http://$host/stuff/kelvo/update/update.ini
for _ in $(seq 1 50); do
  curl --noproxy '*' -fsS --max-time 2 -o /dev/null "$manifest_url" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || {
    cat "$work/server.log" >&2
    fail "the HTTP server did not start"
  }
  sleep 0.2
done
curl --noproxy '*' -fsS --max-time 2 -o /dev/null "$manifest_url" || fail "the server does not answer"
echo "    $manifest_url answers"

# ---------------------------------------------------------------------------
step "Preparing an installed folder: readme.txt current, kelvo-tool outdated, extras.dat missing"
installed=$work/installed
mkdir -p "$installed"
cp "$releases/readme.txt" "$installed/readme.txt"
write_tool 1.0 >"$installed/kelvo-tool"
chmod 0755 "$installed/kelvo-tool"
echo "    ./kelvo-tool says: $("$installed/kelvo-tool")"

# What a run keeps for the next one (the folder's lock, a record after a
# crash) lives in a private state folder: the demo's own, as systemd's
# StateDirectory= would give a unit, so that nothing of it outlasts the demo.
state=$work/state
mkdir -m 0700 "$state"

# Runs the updater in the installed folder without any proxy of this machine,
# bounded in time; its output goes to the file $1, its status to $run_status.
run_updater() {
  set +e
  (cd "$installed" &&
    env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY \
      STATE_DIRECTORY="$state" timeout 120 "$updater" -q) >"$1" 2>&1
  run_status=$?
  set -e
  show "$1"
}
expect_line() { # FILE LINE WHY
  grep -qxF -- "$2" "$1" || fail "$3: no line '$2' in the updater's output"
}
expect_no_text() { # FILE TEXT WHY
  if grep -qF -- "$2" "$1"; then fail "$3: '$2' in the updater's output"; fi
}
expect_no_leftovers() {
  local left
  left=$(find "$installed" -name '*.tmp' -o -name '*.tmp.gz')
  [ -z "$left" ] || fail "temporary files left behind: $left"
}
requests_of() { grep -c "GET /stuff/kelvo/update/$1 " "$work/server.log" || true; }

# ---------------------------------------------------------------------------
step "First run: KelvoUpdater -q"
run_updater "$work/run1.txt"
[ "$run_status" -eq 0 ] || fail "the first run ended with status $run_status"
expect_line "$work/run1.txt" "  readme.txt (Read-me): already up to date (1.2)" "the current file"
expect_line "$work/run1.txt" "  kelvo-tool (Command-line tool): old, latest version is 2.0" "the outdated file"
expect_line "$work/run1.txt" "    Verifying... Digital signature is VALID." "the outdated file's release"
expect_line "$work/run1.txt" "  extras.dat (Optional data): not installed" "the missing file"
cmp -s "$releases/kelvo-tool" "$installed/kelvo-tool" || fail "kelvo-tool does not hold the 2.0 release"
[ "$(stat -c %a "$installed/kelvo-tool")" = 755 ] || fail "kelvo-tool lost its mode 0755"
[ ! -e "$installed/extras.dat" ] || fail "extras.dat was installed, but only present files are updated"
expect_no_leftovers
[ "$(requests_of kelvo-tool.gz)" -eq 1 ] || fail "kelvo-tool.gz was not downloaded exactly once"
[ "$(requests_of readme.txt.gz)" -eq 0 ] || fail "the current readme.txt was downloaded"
[ "$(requests_of extras.dat.gz)" -eq 0 ] || fail "the missing extras.dat was downloaded"
echo "    kelvo-tool now matches the signed 2.0 release, mode $(stat -c %a "$installed/kelvo-tool");" \
  "./kelvo-tool says: $("$installed/kelvo-tool")"
echo "    only update.ini and kelvo-tool.gz were requested; extras.dat is still not there"

# ---------------------------------------------------------------------------
step "Second run: everything present is up to date"
run_updater "$work/run2.txt"
[ "$run_status" -eq 0 ] || fail "the second run ended with status $run_status"
expect_line "$work/run2.txt" "  readme.txt (Read-me): already up to date (1.2)" "the second run"
expect_line "$work/run2.txt" "  kelvo-tool (Command-line tool): already up to date (2.0)" "the second run"
expect_line "$work/run2.txt" "  extras.dat (Optional data): not installed" "the second run"
expect_no_text "$work/run2.txt" "Downloading" "the second run"
[ "$(requests_of kelvo-tool.gz)" -eq 1 ] || fail "the second run downloaded kelvo-tool.gz again"

# ---------------------------------------------------------------------------
step "Tampering: kelvo-tool's release changed on the server, its hash rewritten, its signature kept"
# What someone who controls the server, but not the private key, can do: change
# a release and make the manifest's digest match it. The old signature stays.
sed 's/echo "kelvo-tool 2.0"/echo "kelvo-tool 2.1"/' "$releases/kelvo-tool" >"$work/tampered"
cmp -s "$releases/kelvo-tool" "$work/tampered" && fail "the tampered release is unchanged"
gzip -9nc "$work/tampered" >"$out/kelvo-tool.gz"
tampered_hash=$(sha1sum "$work/tampered" | cut -d' ' -f1)
awk -v header="[kelvo-tool]" -v hash="$tampered_hash" '
  /^\[/ { section = ($0 == header) }
  section && /^hash=/ { $0 = "hash=" hash }
  { print }' "$out/update.ini" >"$work/update.ini"
mv "$work/update.ini" "$out/update.ini"
grep -qxF "hash=$tampered_hash" "$out/update.ini" || fail "the manifest was not rewritten"
echo "    kelvo-tool.gz now unpacks to a script that says 'kelvo-tool 2.1'"
echo "    update.ini lists hash=$tampered_hash for it, with the 2.0 signature"

if "$publish" check --dir "$out" >"$work/check.txt" 2>&1; then
  show "$work/check.txt"
  fail "kelvo-publish check accepted the tampered folder"
fi
echo "    kelvo-publish check refuses the folder:"
show "$work/check.txt"

step "Third run: the tampered release is refused"
run_updater "$work/run3.txt"
[ "$run_status" -eq 0 ] || fail "the third run ended with status $run_status"
expect_line "$work/run3.txt" "  kelvo-tool (Command-line tool): old, latest version is 2.0" "the tampered entry"
expect_line "$work/run3.txt" "    Verifying... ERROR: Digital signature is INVALID." "the tampered release"
expect_no_text "$work/run3.txt" "Digital signature is VALID." "the tampered release"
cmp -s "$releases/kelvo-tool" "$installed/kelvo-tool" || fail "the tampered release reached kelvo-tool"
expect_no_leftovers
echo "    kelvo-tool is untouched, ./kelvo-tool says: $("$installed/kelvo-tool"); no temporary files left"
