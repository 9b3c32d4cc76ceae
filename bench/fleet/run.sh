#!/usr/bin/env bash
# One day of a fleet, on loopback: FOLDERS install folders (machines), each
# holding the same installed tree of FILES files (TREE_MIB in all), brought up
# to date RUNNERS at a time against nginx, through a relay (flaky.py) that
# cuts a share of the connections on the flaky day. For each case it reports
# the server's bytes sent and requests (nginx's access log, $bytes_sent, and
# on the flaky day the bytes that the relay delivered), the folders that
# ended current (the run's --fail status 0) and the wall time until the last
# run ended:
#   quiet      a day without a release, without and with --manifest-cache
#   release    a day whose release changes CHANGED files, without and with --deltas
#   flaky      that release day with CUT of the connections cut at a random
#              byte, with --deltas, without and with --retry 3 (which resumes
#              a broken object); a case whose option this build lacks is
#              reported as skipped
#   large      a day without a release with a manifest of ENTRIES entries, the
#              tree's among them, without and with --manifest-cache
# Sizes from the environment (defaults in brackets):
#   FLEET_FOLDERS [200] FLEET_RUNNERS [20] FLEET_FILES [30] FLEET_TREE_MIB [20]
#   FLEET_CHANGED [5] FLEET_CUT [0.2] FLEET_ENTRIES [100000]
#   FLEET_PORT [47690] nginx; the build talks to the relay on FLEET_PORT + 1
#   FLEET_SOURCE_DIR [this checkout] FLEET_BUILD_DIR [<sources>/build/fleet]
#   TMPDIR where the folders are made (FOLDERS x TREE_MIB of room)
set -eEuo pipefail
export LC_ALL=C
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
data_tool=("python3" "$repo/bench/benchdata.py")
folders=${FLEET_FOLDERS:-200}
runners=${FLEET_RUNNERS:-20}
files=${FLEET_FILES:-30}
tree_mib=${FLEET_TREE_MIB:-20}
changed=${FLEET_CHANGED:-5}
cut=${FLEET_CUT:-0.2}
entries=${FLEET_ENTRIES:-100000}
nginx_port=${FLEET_PORT:-47690}
port=$((nginx_port + 1))
source=$(cd "${FLEET_SOURCE_DIR:-$repo}" && pwd)
build=${FLEET_BUILD_DIR:-$source/build/fleet}
key=$repo/tests/test-only-private-key.pem

for tool in nginx curl python3 cmake xargs; do
  command -v "$tool" >/dev/null || { echo "fleet: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done
log() { printf '%s\n' "$*" >&2; }

log "== building $source in $build (update host 127.0.0.1:$port)"
cmake -S "$source" --preset bench -B "$build" \
  -DKELVO_UPDATE_HOST="127.0.0.1:$port" -DKELVO_UPDATE_KEY="$repo/tests/test-only-public-key.pem" \
  >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
cmake --build "$build" -j4 --target KelvoUpdater kelvo-publish >>"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
bin=$build/KelvoUpdater
publish=$build/tools/kelvo-publish
help=$("$bin" --help)
has_option() { grep -q -- "$1" <<<"$help"; }

tmp=$(mktemp -d -t kelvo-fleet.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "fleet: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# ---------------------------------------------------------------------------
# The server: nginx with a log of every request's bytes, the relay before it.
# ---------------------------------------------------------------------------
# shellcheck source=bench/nginx.sh
source "$repo/bench/nginx.sh"
nginx_config "$tmp" "$nginx_port" bytes_sent 2 512
mkdir -p "$(site_dir up)"
printf '\n' >"$(site_dir up)/update.ini"
use_site up
nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
echo 0 >"$tmp/cut"
python3 "$here/flaky.py" --listen "$port" --upstream "$nginx_port" --cut "$tmp/cut" --stats "$tmp/relay" &
relay_pid=$!
pids+=("$relay_pid")
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/stuff/kelvo/update/update.ini" >/dev/null && break
  sleep 0.1
done

# ---------------------------------------------------------------------------
# The releases: version 1 of the tree, installed everywhere, and version 2,
# which changes CHANGED of its files, both published with --history so that
# version 2's manifest offers deltas from version 1.
# ---------------------------------------------------------------------------
size=$((tree_mib * 1048576 / files))
log "== making the tree ($files files of $size bytes) and its two versions"
"${data_tool[@]}" tree --dir "$tmp/v2" --count "$files" --size "$size"
cp -a "$tmp/v2" "$tmp/v1"
changed_names=()
for i in $(seq 0 $((changed - 1))); do
  name=$(printf 'lib%04d.so' "$i")
  changed_names+=("$name")
  "${data_tool[@]}" blob --out "$tmp/v1/$name" --size "$size" --start $((i * 7919 * 4096)) --patch >/dev/null
done
mkdir -p "$tmp/history" "$(dirname "$(site_dir v1)")" "$(dirname "$(site_dir v2)")"
"$publish" build --key "$key" --releases "$tmp/v1" --out "$(site_dir v1)" --history "$tmp/history" --keep 2 >/dev/null
cp -a "$(site_dir v1)" "$tmp/v2-site"
"$publish" build --key "$key" --releases "$tmp/v2" --out "$tmp/v2-site" --history "$tmp/history" --keep 2 >/dev/null
mv "$tmp/v2-site" "$(site_dir v2)"

# The large manifest: version 2's entries and absent ones up to ENTRIES.
mkdir -p "$(site_dir large)"
cp -a "$(site_dir v2)/." "$(site_dir large)/"
"${data_tool[@]}" absent --count $((entries - files)) --manifest "$tmp/absent.ini" --names "$tmp/absent-names"
cat "$tmp/absent.ini" >>"$(site_dir large)/update.ini"

log "== $folders folders of version 1"
for i in $(seq -w 1 "$folders"); do
  mkdir -p "$tmp/fleet/$i"
  cp "$tmp"/v1/lib* "$tmp/fleet/$i/"
done
set_changed_back() { # the changed files of version 1 again in every folder
  local i
  for i in "$tmp"/fleet/*; do
    for name in "${changed_names[@]}"; do cp "$tmp/v1/$name" "$i/$name"; done
  done
}

# ---------------------------------------------------------------------------
# One day: every folder's run, RUNNERS at a time; prints the case's line.
# ---------------------------------------------------------------------------
results=$tmp/results
: >"$results"
day() { # LABEL OPTIONS...
  local label=$1 start end seconds current bytes requests relayed status
  shift
  rm -f "$tmp"/status.*
  sync
  : >"$tmp/nginx/access.log"
  kill -USR1 "$relay_pid"
  sleep 0.2
  start=$(date +%s.%N)
  # shellcheck disable=SC2016 # expanded by the shell that xargs starts
  (cd "$tmp/fleet" && printf '%s\n' *) | xargs -P "$runners" -I{} sh -c \
    'd=$1 f=$2 b=$3; shift 3; cd "$d/fleet/$f" && "$b" -q --fail "$@" >"$d/out.$f" 2>&1; echo $? >"$d/status.$f"' \
    sh "$tmp" {} "$bin" "$@" 2>/dev/null || true
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  sleep 0.5 # nginx logs a request once its answer is sent
  kill -USR1 "$relay_pid"
  sleep 0.3
  current=$(cat "$tmp"/status.* | grep -c '^0$' || true)
  bytes=$(awk '{ s += $3 } END { printf "%.0f", s }' "$tmp/nginx/access.log")
  requests=$(wc -l <"$tmp/nginx/access.log")
  relayed=$(awk '$1 == "delivered" { print $2 }' "$tmp/relay")
  status=$(awk '$1 == "cut" { c = $2 } $1 == "connections" { n = $2 } END { printf "%d of %d connections cut", c, n }' "$tmp/relay")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$*" "$bytes" "$relayed" "$requests" "$current" \
    "$seconds" "$status" >>"$results"
  log "   $label ($*): $bytes bytes, $requests requests, $current/$folders current, $seconds s"
  # What a folder that did not end current said last, for the first few.
  grep -L '^0$' "$tmp"/status.* | head -n 3 | while read -r failed; do
    log "     ${failed##*/status.}: $(tail -n 3 "$tmp/out.${failed##*/status.}" | tr '\n' '|')"
  done
}
skipped() { # LABEL OPTIONS...
  local label=$1
  shift
  printf '%s\t%s\tskipped: this build has no %s\n' "$label" "$*" "$1" >>"$results"
  log "   $label ($*): skipped, no $1 in --help"
}

log "== a day without a release"
use_site v1
day "quiet, first day (fills the caches)" --manifest-cache .kelvo-manifest-cache
day "quiet" 
day "quiet" --manifest-cache .kelvo-manifest-cache

log "== a release day"
use_site v2
day "release"
set_changed_back
day "release" --deltas

log "== a release day on a flaky server ($cut of the connections cut)"
echo "$cut" >"$tmp/cut"
set_changed_back
day "flaky release" --deltas
if has_option --retry; then
  set_changed_back
  day "flaky release" --deltas --retry 3
else
  skipped "flaky release" --retry 3 --deltas
fi
echo 0 >"$tmp/cut"

# Folders that the flaky day left behind are brought up to date first.
use_site v2
day "release, the day after" --deltas

log "== a day without a release, $entries entries in the manifest"
use_site large
rm -f "$tmp"/fleet/*/.kelvo-manifest-cache
day "large, first day (fills the caches)" --manifest-cache .kelvo-manifest-cache
day "large quiet"
day "large quiet" --manifest-cache .kelvo-manifest-cache

printf '\n%s folders of %s files (%s MiB), %s runs at a time; %s\n' "$folders" "$files" "$tree_mib" "$runners" \
  "$(git -C "$source" rev-parse --short HEAD 2>/dev/null || echo "not a git checkout")"
printf 'manifest: %s bytes; large manifest: %s bytes\n' "$(stat -c %s "$(site_dir v2)/update.ini")" \
  "$(stat -c %s "$(site_dir large)/update.ini")"
printf '| case | options | bytes sent (nginx) | bytes delivered (relay) | requests | current | wall s | relay |\n'
printf '|---|---|---:|---:|---:|---:|---:|---|\n'
awk -F'\t' '{ printf "|"; for (i = 1; i <= NF; i++) printf " %s |", $i; printf "\n" }' "$results"
