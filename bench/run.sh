#!/usr/bin/env bash
# Benchmarks of KelvoUpdater against the standard tools doing the same work,
# side by side in one run, over a loopback nginx with signed gzip releases.
# Prints the machine, the library versions and a table of medians and ratios.
#
# Sizes and counts come from the environment (defaults in brackets):
#   BENCH_RUNS [5]               timed runs per side, after one untimed warm-up
#   BENCH_UPDATE_MIB [512]       the outdated file of the update scenario
#   BENCH_SMALL_MIB [1]          the small update that the memory figure compares with
#   BENCH_CHECK_MIB [1024]       total size of the up-to-date install ...
#   BENCH_CHECK_FILES [256]      ... and its number of files
#   BENCH_MANIFEST_ENTRIES [100000]  entries of the large manifest, none installed
#   BENCH_QUICK=1                small sizes for a quick run (3 runs, 32 MiB, ...)
#   BENCH_STAGES [1]             also time each stage of an update with the tools alone
#   BENCH_PERF [0]               also profile single program runs (perf, strace -c)
#   BENCH_PORT [47690]           loopback port (a free one is picked if it is taken)
#   BENCH_SOURCE_DIR [this checkout]  the sources to build, e.g. another worktree
#                                      holding a change to be measured
#   BENCH_BUILD_DIR [<sources>/build/bench]
#   BENCH_SERVER_LIMIT [7200]    seconds after which nginx stops even if this script was killed
#   BENCH_CORPUS_DIRS            folders of binaries to cut the releases from (benchdata.py)
#   TMPDIR                       where the releases and installs are prepared
set -eEuo pipefail
export LC_ALL=C
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
data_tool=("python3" "$here/benchdata.py")

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  : "${BENCH_RUNS:=3}" "${BENCH_UPDATE_MIB:=32}" "${BENCH_CHECK_MIB:=64}"
  : "${BENCH_CHECK_FILES:=32}" "${BENCH_MANIFEST_ENTRIES:=5000}"
fi
runs=${BENCH_RUNS:-5}
update_mib=${BENCH_UPDATE_MIB:-512}
small_mib=${BENCH_SMALL_MIB:-1}
check_mib=${BENCH_CHECK_MIB:-1024}
check_files=${BENCH_CHECK_FILES:-256}
entries=${BENCH_MANIFEST_ENTRIES:-100000}
stages=${BENCH_STAGES:-1}
profile=${BENCH_PERF:-0}
source=$(cd "${BENCH_SOURCE_DIR:-$repo}" && pwd)
build=${BENCH_BUILD_DIR:-$source/build/bench}
port=${BENCH_PORT:-47690}
pub=$repo/tests/test-only-public-key.pem
key=$repo/tests/test-only-private-key.pem

for tool in nginx curl gzip openssl sha1sum tee cp python3 /usr/bin/time cmake; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

log() { printf '%s\n' "$*" >&2; }
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------------------
# A port that is free now; the tests' own port is never taken.
# ---------------------------------------------------------------------------
port=$(python3 - "$port" <<'EOF'
import socket, sys
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        return True
    except OSError:
        return False
    finally:
        s.close()
want = int(sys.argv[1])
if want != 47613 and free(want):
    print(want)
else:
    while True:
        s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
        if p != 47613:
            print(p)
            break
EOF
)
base_url=http://127.0.0.1:$port/stuff/kelvo/update

# ---------------------------------------------------------------------------
# Build: Release, the loopback host and the test key compiled in.
# ---------------------------------------------------------------------------
log "== building $source in $build (port $port)"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF \
  -DKELVO_UPDATE_HOST="127.0.0.1:$port" -DKELVO_UPDATE_KEY="$pub" >/dev/null
cmake --build "$build" -j2 --target KelvoUpdater >/dev/null
bin=$build/KelvoUpdater

# ---------------------------------------------------------------------------
# Scratch space and the server, both gone when the script ends.
# ---------------------------------------------------------------------------
tmp=$(mktemp -d -t kelvo-bench.XXXXXX)
chmod 755 "$tmp" # nginx's workers may run as another user
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "run.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

results=$tmp/results
: >"$results"
mkdir -p "$tmp/nginx" "$tmp/sites"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
  }
}
EOF

# The manifest's address is fixed, so each scenario is a site of its own
# and the served root is a link to the current one.
site_dir() { echo "$tmp/sites/$1/stuff/kelvo/update"; }
use_site() { ln -sfn "$tmp/sites/$1" "$tmp/www"; }

# ---------------------------------------------------------------------------
# Releases and installs
# ---------------------------------------------------------------------------
mib=$((1 << 20))
name=kelvo-data.pak
hexsig() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# make_release SITE SIZE_MIB INSTALL_DIR: a signed release of SIZE_MIB of
# binary content, its manifest, and the previous version to install.
make_release() {
  local site=$1 size=$(($2 * mib)) dir=$3 work=$tmp/work-$1
  mkdir -p "$(site_dir "$site")" "$work" "$dir"
  local sha1
  sha1=$("${data_tool[@]}" blob --out "$work/new" --size "$size")
  "${data_tool[@]}" blob --out "$work/old" --size "$size" --patch >/dev/null
  gzip -6 -n -c "$work/new" >"$(site_dir "$site")/$name.gz"
  openssl dgst -sha1 -sign "$key" -out "$work/sig" "$work/new"
  hexsig "$work/sig" >"$work/sig.hex"
  "${data_tool[@]}" entry --name "$name" --sha1 "$sha1" --signature "$work/sig.hex" \
    --version 2.0 --description "Kelvo data" >"$(site_dir "$site")/update.ini"
  echo "$sha1" >"$work/sha1"
  rm -f "$work/new"
}

log "== preparing releases in $tmp"
make_release update "$update_mib" "$tmp/prog"
make_release small "$small_mib" "$tmp/small"
mkdir -p "$tmp/tools"
update_sha1=$(cat "$tmp/work-update/sha1")
small_sha1=$(cat "$tmp/work-small/sha1")
release_bytes=$(stat -c %s "$(site_dir update)/$name.gz")

mkdir -p "$(site_dir check)" "$tmp/check"
"${data_tool[@]}" tree --dir "$tmp/check" --count "$check_files" \
  --size $((check_mib * mib / check_files)) --signature "$tmp/work-update/sig.hex" \
  --manifest "$(site_dir check)/update.ini"
check_names=()
for f in "$tmp"/check/*; do check_names+=("${f##*/}"); done

mkdir -p "$(site_dir many)" "$tmp/empty"
"${data_tool[@]}" absent --count "$entries" --manifest "$(site_dir many)/update.ini"
manifest_bytes=$(stat -c %s "$(site_dir many)/update.ini")

# ---------------------------------------------------------------------------
# The server
# ---------------------------------------------------------------------------
use_site update
# Stopped on exit; the time limit only matters if this script is killed outright.
timeout "${BENCH_SERVER_LIMIT:-7200}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null "$base_url/update.ini" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "$base_url/update.ini" || { echo "run.sh: nginx did not answer" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------
# CPU time (user + system) of the children reaped so far, in microseconds,
# into cpu_us; read through a file, since a command substitution would fork.
children_cpu() {
  local user sys
  times >"$tmp/times"
  { read -r _ _ && read -r user sys; } <"$tmp/times"
  to_us "$user"
  cpu_us=$REPLY
  to_us "$sys"
  cpu_us=$((cpu_us + REPLY))
}
to_us() { # 1m2.345s -> microseconds in REPLY
  local minutes=${1%%m*} seconds=${1#*m}
  seconds=${seconds%s}
  local whole=${seconds%.*} fraction=${seconds#*.}000000
  REPLY=$((minutes * 60000000 + 10#$whole * 1000000 + 10#${fraction:0:6}))
}
seconds_of() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }

# timed KEY COMMAND...: appends "KEY seconds" (wall clock) and "cpu.KEY
# seconds" (user + system of everything COMMAND ran) for one run.
timed() {
  local key=$1
  shift
  children_cpu
  local c0=$cpu_us t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  children_cpu
  echo "$key $(seconds_of $((${t1/./} - ${t0/./})))" >>"$results"
  echo "cpu.$key $(seconds_of $((cpu_us - c0)))" >>"$results"
}

# rss KEY COMMAND...: appends "KEY peak-resident-KiB" of COMMAND.
rss() {
  local key=$1
  shift
  /usr/bin/time -f %M -o "$tmp/rss.out" "$@"
  echo "$key $(tail -n 1 "$tmp/rss.out")" >>"$results"
}

fail() { echo "run.sh: $*" >&2; exit 1; }

# Puts the previous version back into an install, with no temporary files
# left, and lets writeback settle so that no run pays for the one before.
reset_install() { # DIR SITE
  cp "$tmp/work-$2/old" "$1/$name"
  rm -f "$1/$name.tmp" "$1/$name.tmp.gz"
  sync
}

expect_installed() { # DIR SHA1
  local sum
  sum=$(sha1sum "$1/$name")
  [ "${sum%% *}" = "$2" ] || fail "$1/$name was not updated"
  [ ! -e "$1/$name.tmp" ] && [ ! -e "$1/$name.tmp.gz" ] || fail "temporary files left in $1"
}

program_in() { # DIR: one quiet run of the program in that folder
  (cd "$1" && "$bin" -q >/dev/null)
}

# What the program does for one outdated file, with the standard tools.
tools_update() { # DIR
  (
    cd "$1"
    sum=$(sha1sum "$name")
    [ "${sum%% *}" != "$update_sha1" ] || exit 0
    curl -s -o "$name.tmp.gz" "$base_url/$name.gz"
    gzip -dc "$name.tmp.gz" | tee "$name.tmp" |
      openssl dgst -sha1 -verify "$pub" -signature "$tmp/work-update/sig" >/dev/null
    cp "$name.tmp" "$name"
    rm -f "$name.tmp" "$name.tmp.gz"
  )
}

tools_check() { (cd "$tmp/check" && openssl dgst -sha1 "${check_names[@]}" >/dev/null); }
tools_manifest() { curl -s -o /dev/null "$base_url/update.ini"; }

# side_by_side KEY PROGRAM-FN TOOLS-FN [PREPARE-FN]: one untimed run of each
# side, then BENCH_RUNS timed pairs, alternating which side goes first.
side_by_side() {
  local key=$1 program=$2 tools=$3 prepare=${4:-}
  local i order
  for i in $(seq 0 "$runs"); do
    if [ $((i % 2)) = 0 ]; then order="program tools"; else order="tools program"; fi
    for side in $order; do
      local fn=$program
      [ "$side" = tools ] && fn=$tools
      if [ -n "$prepare" ]; then "$prepare" "$side"; fi
      if [ "$i" = 0 ]; then
        "$fn" # warm-up
      else
        timed "$key.$side" "$fn"
      fi
      if [ -n "$prepare" ]; then "$prepare" "$side" check; fi
    done
  done
}

# ---------------------------------------------------------------------------
# Scenarios
# ---------------------------------------------------------------------------
update_program() { program_in "$tmp/prog"; }
update_tools() { tools_update "$tmp/tools"; }
update_prepare() { # SIDE [check]
  local dir=$tmp/prog
  [ "$1" = tools ] && dir=$tmp/tools
  if [ "${2:-}" = check ]; then expect_installed "$dir" "$update_sha1"; else reset_install "$dir" update; fi
}

log "== update: ${update_mib} MiB outdated file, release of $release_bytes bytes ($runs runs a side)"
use_site update
side_by_side update update_program update_tools update_prepare

log "== check: $check_mib MiB in $check_files up-to-date files"
use_site check
out=$(cd "$tmp/check" && "$bin" -q)
[ "$(grep -c 'already up to date' <<<"$out")" = "$check_files" ] || fail "the check did not find every file up to date"
check_program() { program_in "$tmp/check"; }
side_by_side check check_program tools_check

log "== peak memory"
use_site update
for i in $(seq 0 "$runs"); do
  reset_install "$tmp/prog" update
  (cd "$tmp/prog" && rss rss.update "$bin" -q >/dev/null)
  expect_installed "$tmp/prog" "$update_sha1"
  rss rss.curl curl -s -o "$tmp/curl-release.gz" "$base_url/$name.gz"
  rm -f "$tmp/curl-release.gz"
done
use_site small
for i in $(seq 0 "$runs"); do
  reset_install "$tmp/small" small
  (cd "$tmp/small" && rss rss.small "$bin" -q >/dev/null)
  expect_installed "$tmp/small" "$small_sha1"
done
# The first round of each was the warm-up.
python3 - "$results" <<'EOF'
import sys
path = sys.argv[1]
lines = open(path).read().splitlines()
seen, kept = set(), []
for line in lines:
    key = line.split()[0]
    if key.startswith("rss.") and key not in seen:
        seen.add(key)
        continue
    kept.append(line)
open(path, "w").write("\n".join(kept) + "\n")
EOF

log "== manifest: $entries entries, $manifest_bytes bytes, none installed"
use_site many
out=$(cd "$tmp/empty" && "$bin" -q)
[ "$(grep -c ': not installed$' <<<"$out")" = "$entries" ] || fail "the manifest run did not report every entry"
manifest_program() { program_in "$tmp/empty"; }
side_by_side manifest manifest_program tools_manifest

# ---------------------------------------------------------------------------
# Stages of an update, each alone (what bounds the update figure)
# ---------------------------------------------------------------------------
if [ "$stages" = 1 ]; then
  log "== stages of the update, one at a time"
  use_site update
  stage=$tmp/stage
  mkdir -p "$stage"
  gz=$(site_dir update)/$name.gz
  gzip -dc "$gz" >"$stage/new"
  cp "$stage/new" "$stage/$name"
  cp "$stage/new" "$stage/target"
  stage_hash_program() { program_in "$stage"; } # the installed file is current: hash only
  stage_sha1sum() { sha1sum "$stage/new" >/dev/null; }
  stage_curl() { curl -s -o "$stage/dl.gz" "$base_url/$name.gz"; }
  stage_gunzip() { gzip -dc "$gz" >/dev/null; }
  stage_gunzip_file() { gzip -dc "$gz" >"$stage/out"; }
  stage_verify() { openssl dgst -sha1 -verify "$pub" -signature "$tmp/work-update/sig" "$stage/new" >/dev/null; }
  stage_copy() { cp "$stage/new" "$stage/target"; }
  for s in hash_program sha1sum verify curl gunzip gunzip_file copy; do
    "stage_$s"
    for i in $(seq "$runs"); do
      sync
      timed "stage.$s" "stage_$s"
    done
  done
  rm -rf "$stage"
fi

# profile TITLE SITE DIR [SITE-TO-RESET]: where one program run spends its
# time (perf, by library and by symbol) and its system calls (strace -c).
profile_run() {
  local title=$1 site=$2 dir=$3 reset=${4:-}
  use_site "$site"
  [ -z "$reset" ] || reset_install "$dir" "$reset"
  (cd "$dir" && perf record -q -e cpu-clock -F 2000 -o "$tmp/perf.data" "$bin" -q >/dev/null 2>&1) || return 0
  [ -z "$reset" ] || reset_install "$dir" "$reset"
  (cd "$dir" && strace -c -o "$tmp/strace.out" "$bin" -q >/dev/null 2>&1) || true
  {
    echo
    echo "Profile of one program run, $title (perf cpu-clock; share of samples by library):"
    perf report -i "$tmp/perf.data" --stdio --sort dso 2>/dev/null | grep -E '^ +[0-9]' | head -n 8 || true
    echo "... and by symbol:"
    perf report -i "$tmp/perf.data" --stdio --sort dso,sym 2>/dev/null | grep -E '^ +[0-9]' | head -n 12 || true
    echo "System calls (strace -c):"
    grep -E '^ +[0-9]' "$tmp/strace.out" | head -n 8 || true
  } >>"$tmp/profile"
}
if [ "$profile" = 1 ]; then
  if command -v perf >/dev/null && command -v strace >/dev/null; then
    log "== profiles of single program runs (perf, strace)"
    profile_run "update of the ${update_mib} MiB file" update "$tmp/prog" update
    profile_run "check of $check_files files" check "$tmp/check"
    profile_run "manifest of $entries entries" many "$tmp/empty"
  else
    log "== no perf or strace here: profiles skipped"
  fi
fi

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------
lib_of() { # SONAME-PATTERN: the package and version behind a library the program links
  local path pkg
  path=$(ldd "$bin" | awk -v p="$1" '$1 ~ p {print $3; exit}')
  [ -n "$path" ] || { echo "not linked"; return; }
  path=$(readlink -f "$path")
  # dpkg may know the file under /lib rather than /usr/lib
  pkg=$({ dpkg -S "$path" || dpkg -S "${path#/usr}"; } 2>/dev/null | head -n 1 | cut -d: -f1-2) || true
  if [ -n "$pkg" ]; then
    echo "${path##*/} ($pkg $(dpkg-query -W -f '${Version}' "$pkg" 2>/dev/null))"
  else
    echo "${path##*/}"
  fi
}

revision=$(git -C "$source" rev-parse --short HEAD 2>/dev/null || echo "not a git checkout")
git -C "$source" diff --quiet HEAD -- 2>/dev/null || revision="$revision (with changes not committed)"
echo "KelvoUpdater benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), sources at $revision"
echo
echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
  "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
  "kernel $(uname -r)"
echo "Load average (1, 5, 15 min): $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "Libraries: $(lib_of libcurl); $(lib_of libcrypto); $(lib_of 'libz\\.')"
echo "Tools: $(curl --version | head -n 1 | cut -d' ' -f1-2), $(openssl version | cut -d' ' -f1-2)," \
  "$(gzip --version | head -n 1), $(nginx -v 2>&1 | cut -d' ' -f3), $(cp --version | head -n 1)"
echo "Sizes: update $update_mib MiB (release $release_bytes bytes), small update $small_mib MiB," \
  "check $check_mib MiB in $check_files files, manifest $entries entries ($manifest_bytes bytes);" \
  "$runs timed runs a side"
echo
"${data_tool[@]}" report --results "$results" --update-size "$update_mib MiB" \
  --update-bytes $((update_mib * mib)) --release-bytes "$release_bytes" \
  --small-size "$small_mib MiB" --check-size "$check_mib MiB" --check-files "$check_files" \
  --entries "$entries"
[ ! -s "$tmp/profile" ] || cat "$tmp/profile"
