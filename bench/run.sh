#!/usr/bin/env bash
# Benchmarks of KelvoUpdater against the standard tools doing the same work
# and against the floor of that work, over a loopback nginx with releases
# published by kelvo-publish. Both inflate builds (KELVO_INFLATE=isal and
# =zlib) are measured in the same run, side by side with the yardsticks.
# Prints the machine, the library versions and one table of medians, ratios
# and targets.
#
# Sizes and counts come from the environment (defaults in brackets):
#   BENCH_RUNS [5]               timed runs per side, after one untimed warm-up
#   BENCH_UPDATE_MIB [512]       the outdated file of the update scenario
#   BENCH_SMALL_MIB [1]          the small update that the memory figure compares with
#   BENCH_CHECK_MIB [1024]       total size of the up-to-date install ...
#   BENCH_CHECK_FILES [256]      ... and its number of files
#   BENCH_MANIFEST_ENTRIES [100000]  entries of the large manifest, none installed
#   BENCH_QUICK=1                small sizes for a quick run (3 runs, 32 MiB, ...)
#   BENCH_INFLATE ["isal zlib"]  the inflate builds to measure
#   BENCH_PERF [0]               also profile single program runs (perf, strace -c)
#   BENCH_PORT [47690]           loopback port (a free one is picked if it is taken)
#   BENCH_SOURCE_DIR [this checkout]  the sources to build, e.g. another worktree
#                                      holding a change to be measured
#   BENCH_BUILD_DIR [<sources>/build/bench]  one build directory per inflate build below it
#   BENCH_SERVER_LIMIT [7200]    seconds after which nginx stops even if this script was killed
#   BENCH_CORPUS_DIRS            folders of binaries to cut the releases from (benchdata.py)
#   BENCH_SCENARIOS ["update check memory manifest deltas limit-rate"]  the scenarios to run
#   BENCH_RATE_MIB [64], BENCH_RATES ["1M 4M 16M"]  the limit-rate scenario's release and rates
#   BENCH_CACHE [bench/cache]    where the deltas scenario keeps Debian's packages between runs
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
read -r -a builds <<<"${BENCH_INFLATE:-isal zlib}"
scenarios=" ${BENCH_SCENARIOS:-update check memory manifest deltas limit-rate} "
wants() { [[ $scenarios == *" $1 "* ]]; }
profile=${BENCH_PERF:-0}
source=$(cd "${BENCH_SOURCE_DIR:-$repo}" && pwd)
build_root=${BENCH_BUILD_DIR:-$source/build/bench}
mkdir -p "$build_root"
build_root=$(cd "$build_root" && pwd)
pub=$repo/tests/test-only-public-key.pem
key=$repo/tests/test-only-private-key.pem

for tool in nginx curl gzip igzip openssl sha1sum tee cp python3 /usr/bin/time cmake cc pkg-config zstd; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

log() { printf '%s\n' "$*" >&2; }
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
# What is built, as it is now: the sources may change while the run goes on.
revision=$(git -C "$source" rev-parse --short HEAD 2>/dev/null || echo "not a git checkout")
git -C "$source" diff --quiet HEAD -- 2>/dev/null || revision="$revision (with changes not committed)"

# A port that is free now; never the one the test suite serves on.
avoid=(--avoid 27613)
[ -z "${KELVO_TEST_HOST:-}" ] || avoid+=(--avoid "${KELVO_TEST_HOST##*:}")
port=$("${data_tool[@]}" port --want "${BENCH_PORT:-47690}" "${avoid[@]}")
base_url=http://127.0.0.1:$port/stuff/kelvo/update

# ---------------------------------------------------------------------------
# Builds: Release, the loopback host and the test key compiled in, one per
# inflate; kelvo-publish comes from the first; the manifest floor's helper.
# ---------------------------------------------------------------------------
for b in "${builds[@]}"; do
  log "== building $source in $build_root/$b (KELVO_INFLATE=$b, port $port)"
  if ! cmake -S "$source" --preset bench -B "$build_root/$b" \
    -DKELVO_INFLATE="$b" -DKELVO_UPDATE_HOST="127.0.0.1:$port" -DKELVO_UPDATE_KEY="$pub" \
    >"$build_root/$b.log" 2>&1; then
    cat "$build_root/$b.log" >&2
    echo "run.sh: the $b build cannot be configured (scripts/install-deps.sh installs what it needs)" >&2
    exit 1
  fi
  cmake --build "$build_root/$b" -j2 --target KelvoUpdater kelvo-publish >>"$build_root/$b.log" 2>&1 ||
    { cat "$build_root/$b.log" >&2; exit 1; }
done
bin_of() { echo "$build_root/$1/KelvoUpdater"; }
publish=$build_root/${builds[0]}/tools/kelvo-publish
floor_tool=$build_root/manifest-floor
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
cc -O2 -Wall -Wextra -o "$floor_tool" "$here/manifest_floor.c" $(pkg-config --cflags --libs libcurl)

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
# shellcheck source=bench/nginx.sh
source "$here/nginx.sh"
nginx_config "$tmp" "$port" body_bytes_sent 1 64

# ---------------------------------------------------------------------------
# Releases and installs, published with kelvo-publish
# ---------------------------------------------------------------------------
mib=$((1 << 20))
name=kelvo-data.pak

# make_release SITE SIZE_MIB: a signed release of SIZE_MIB of binary content
# published into the site, the new content in work-SITE/releases, and the
# previous version to install in work-SITE/old.
make_release() {
  local site=$1 size=$(($2 * mib)) work=$tmp/work-$1
  mkdir -p "$work/releases" "$(dirname "$(site_dir "$site")")"
  "${data_tool[@]}" blob --out "$work/releases/$name" --size "$size" >"$work/sha1"
  "${data_tool[@]}" blob --out "$work/old" --size "$size" --patch >/dev/null
  printf '%s\t2.0\tKelvo data\n' "$name" >"$work/releases/releases.tsv"
  "$publish" build --key "$key" --releases "$work/releases" --out "$(site_dir "$site")" >/dev/null
  # The tools' side checks the signature with openssl, which wants it in binary;
  # PKCS #1 v1.5 signatures are deterministic, so it is the published one.
  openssl dgst -sha1 -sign "$key" -out "$work/sig" "$work/releases/$name"
}

log "== preparing releases in $tmp"
release_bytes=0 manifest_bytes=0
if wants update || wants memory; then
  make_release update "$update_mib"
  make_release small "$small_mib"
  update_sha1=$(cat "$tmp/work-update/sha1")
  small_sha1=$(cat "$tmp/work-small/sha1")
  release_bytes=$(stat -c %s "$(site_dir update)/$name.gz")
  for b in "${builds[@]}"; do mkdir -p "$tmp/update-$b" "$tmp/small-$b"; done
  mkdir -p "$tmp/tools" "$tmp/floor"
fi

if wants check; then
  "${data_tool[@]}" tree --dir "$tmp/check" --count "$check_files" --size $((check_mib * mib / check_files))
  mkdir -p "$(dirname "$(site_dir check)")"
  "$publish" build --key "$key" --releases "$tmp/check" --out "$(site_dir check)" >/dev/null
  check_names=()
  for f in "$tmp"/check/lib*; do check_names+=("${f##*/}"); done
fi

if wants manifest; then
  mkdir -p "$(site_dir many)" "$tmp/empty"
  "${data_tool[@]}" absent --count "$entries" --manifest "$(site_dir many)/update.ini" --names "$tmp/names"
  manifest_bytes=$(stat -c %s "$(site_dir many)/update.ini")
fi

# The site that only shows that the server answers, before any scenario's is chosen.
mkdir -p "$(site_dir up)"
printf '\n' >"$(site_dir up)/update.ini"

# ---------------------------------------------------------------------------
# The server
# ---------------------------------------------------------------------------
use_site up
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

# Set during the untimed warm-up round, which timed and rss run but do not record.
warm=0

# timed KEY COMMAND...: appends "KEY seconds" (wall clock) and "cpu.KEY
# seconds" (user + system of everything COMMAND ran) for one run.
timed() {
  local key=$1
  shift
  if [ "$warm" = 1 ]; then "$@"; return; fi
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
  [ "$warm" = 1 ] || echo "$key $(tail -n 1 "$tmp/rss.out")" >>"$results"
}

fail() { echo "run.sh: $*" >&2; exit 1; }

# Puts the previous version back into an install, with no temporary files
# left, and lets writeback settle so that no run pays for the one before.
reset_install() { # DIR SITE
  cp "$tmp/work-$2/old" "$1/$name"
  rm -f "$1/$name.tmp" "$1/$name.tmp.gz"
  sync
}

expect_installed() { # DIR SHA1 [NAME]
  local sum file=${3:-$name}
  sum=$(sha1sum "$1/$file")
  [ "${sum%% *}" = "$2" ] || fail "$1/$file was not updated"
  [ ! -e "$1/$file.tmp" ] && [ ! -e "$1/$file.tmp.gz" ] || fail "temporary files left in $1"
}

program_in() { # BUILD DIR: one quiet run of that build's program in that folder
  (cd "$2" && "$(bin_of "$1")" -q >/dev/null)
}

# compare KEY PREPARE SIDE=COMMAND...: one untimed round, then BENCH_RUNS
# timed rounds of every side; the order of the sides rotates from round to
# round, so that a colleague's build slows each side alike. PREPARE (or -)
# is called with the side before its run and with the side and "check"
# after it. A command that starts with @ times its own parts.
compare() {
  local key=$1 prepare=$2
  shift 2
  local sides=("$@") count=$# i j
  for i in $(seq 0 "$runs"); do
    warm=$((i == 0 ? 1 : 0))
    for j in $(seq 0 $((count - 1))); do
      local pair=${sides[$(((i + j) % count))]}
      local side=${pair%%=*} command
      read -r -a command <<<"${pair#*=}"
      [ "$prepare" = - ] || "$prepare" "$side"
      if [ "${command[0]:0:1}" = @ ]; then
        "${command[0]#@}" "${command[@]:1}"
      else
        timed "$key.$side" "${command[@]}"
      fi
      [ "$prepare" = - ] || "$prepare" "$side" check
    done
  done
  warm=0
}

program_sides() { # FUNCTION: one side per build, "program.BUILD=FUNCTION BUILD"
  local b
  for b in "${builds[@]}"; do printf 'program.%s=%s %s\n' "$b" "$1" "$b"; done
}

# ---------------------------------------------------------------------------
# Scenarios
# ---------------------------------------------------------------------------
update_program() { program_in "$1" "$tmp/update-$1"; }
# What the program does for one outdated file, with the standard tools; with
# "sync", also flushed to disk where the program flushes: the release before
# the installed file changes, the installed file after its copy, the folder
# after the removals.
update_tools() { # [sync]
  (
    cd "$tmp/tools"
    sum=$(sha1sum "$name")
    [ "${sum%% *}" != "$update_sha1" ] || exit 0
    curl -s -o "$name.tmp.gz" "$base_url/$name.gz"
    gzip -dc "$name.tmp.gz" | tee "$name.tmp" |
      openssl dgst -sha1 -verify "$pub" -signature "$tmp/work-update/sig" >/dev/null
    [ "${1:-}" != sync ] || sync "$name.tmp"
    cp "$name.tmp" "$name"
    [ "${1:-}" != sync ] || sync "$name"
    rm -f "$name.tmp" "$name.tmp.gz"
    [ "${1:-}" != sync ] || sync .
  )
}
# The single-core floor: each stage of the update alone, by the fastest tool
# at hand, after the writeback of the one before has settled.
floor_stage() { sync; timed "floor.$1" "${@:2}"; }
update_floor() {
  local dir=$tmp/floor
  floor_stage hash openssl dgst -sha1 -out /dev/null "$dir/$name"
  floor_stage download curl -s -o "$dir/$name.tmp.gz" "$base_url/$name.gz"
  floor_stage inflate sh -c 'exec igzip -d -c "$1" >"$2"' igzip "$dir/$name.tmp.gz" "$dir/$name.tmp"
  floor_stage digest openssl dgst -sha1 -verify "$pub" -signature "$tmp/work-update/sig" -out /dev/null "$dir/$name.tmp"
  floor_stage copy cp "$dir/$name.tmp" "$dir/$name"
  rm -f "$dir/$name.tmp" "$dir/$name.tmp.gz"
}
update_prepare() { # SIDE [check]
  local dir
  case $1 in
    tools | tools_sync) dir=$tmp/tools ;;
    floor) dir=$tmp/floor ;;
    *) dir=$tmp/update-${1#program.} ;;
  esac
  if [ "${2:-}" = check ]; then expect_installed "$dir" "$update_sha1"; else reset_install "$dir" update; fi
}

if wants update; then
  log "== update: ${update_mib} MiB outdated file, release of $release_bytes bytes ($runs runs a side)"
  use_site update
  mapfile -t sides < <(program_sides update_program)
  compare update update_prepare "${sides[@]}" tools=update_tools "tools_sync=update_tools sync" floor=@update_floor
fi

# expect_lines DIR PATTERN COUNT WHAT: one run of each build in DIR prints
# COUNT lines that match PATTERN.
expect_lines() {
  local b out
  for b in "${builds[@]}"; do
    out=$(cd "$1" && "$(bin_of "$b")" -q)
    [ "$(grep -c "$2" <<<"$out")" = "$3" ] || fail "the $b build did not $4"
  done
}

check_program() { program_in "$1" "$tmp/check"; }
check_tools() { (cd "$tmp/check" && openssl dgst -sha1 "${check_names[@]}" >/dev/null); }
if wants check; then
  log "== check: $check_mib MiB in $check_files up-to-date files"
  use_site check
  expect_lines "$tmp/check" 'already up to date' "$check_files" "find every file up to date"
  mapfile -t sides < <(program_sides check_program)
  compare check - "${sides[@]}" tools=check_tools
fi

rss_updates() { # SITE SHA1: the peak RSS of one update of that site's release by each build
  local b
  use_site "$1"
  for b in "${builds[@]}"; do
    reset_install "$tmp/$1-$b" "$1"
    (cd "$tmp/$1-$b" && rss "rss.$1.program.$b" "$(bin_of "$b")" -q >/dev/null)
    expect_installed "$tmp/$1-$b" "$2"
  done
}
if wants memory; then
  log "== peak memory"
  for i in $(seq 0 "$runs"); do
    warm=$((i == 0 ? 1 : 0))
    rss_updates update "$update_sha1"
    rss rss.update.curl curl -s -o "$tmp/curl-release.gz" "$base_url/$name.gz"
    rm -f "$tmp/curl-release.gz"
    rss_updates small "$small_sha1"
  done
  warm=0
fi

manifest_program() { program_in "$1" "$tmp/empty"; }
manifest_curl() { curl -s -o /dev/null "$base_url/update.ini"; }
manifest_floor() { (cd "$tmp/empty" && "$floor_tool" "$base_url/update.ini" "$tmp/names"); }
if wants manifest; then
  log "== manifest: $entries entries, $manifest_bytes bytes, none installed"
  use_site many
  expect_lines "$tmp/empty" ': not installed$' "$entries" "report every entry"
  mapfile -t sides < <(program_sides manifest_program)
  compare manifest - "${sides[@]}" curl=manifest_curl floor=manifest_floor
fi

# Delta updates of real release pairs: bench/deltas.sh, with this script's
# builds, server and timing.
# shellcheck source=bench/deltas.sh
if wants deltas; then source "$here/deltas.sh"; fi
# How closely --limit-rate holds a download to its rate: bench/limit_rate.sh.
# shellcheck source=bench/limit_rate.sh
if wants limit-rate; then source "$here/limit_rate.sh"; fi

# profile TITLE SITE DIR [SITE-TO-RESET]: where one run of the first build
# spends its time (perf, by library and by symbol) and its system calls (strace -c).
profile_run() {
  local title=$1 site=$2 dir=$3 reset=${4:-} bin
  bin=$(bin_of "${builds[0]}")
  use_site "$site"
  [ -z "$reset" ] || reset_install "$dir" "$reset"
  (cd "$dir" && perf record -q -e cpu-clock -F 2000 -o "$tmp/perf.data" "$bin" -q >/dev/null 2>&1) || return 0
  [ -z "$reset" ] || reset_install "$dir" "$reset"
  (cd "$dir" && strace -c -o "$tmp/strace.out" "$bin" -q >/dev/null 2>&1) || true
  {
    echo
    echo "Profile of one run of the ${builds[0]} build, $title (perf cpu-clock; share of samples by library):"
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
    if wants update; then profile_run "update of the ${update_mib} MiB file" update "$tmp/update-${builds[0]}" update; fi
    if wants check; then profile_run "check of $check_files files" check "$tmp/check"; fi
    if wants manifest; then profile_run "manifest of $entries entries" many "$tmp/empty"; fi
  else
    log "== no perf or strace here: profiles skipped"
  fi
fi

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------
lib_of() { # BUILD SONAME-PATTERN: the package and version behind a library that build links
  local path pkg
  path=$(ldd "$(bin_of "$1")" | awk -v p="$2" '$1 ~ p {print $3; exit}')
  [ -n "$path" ] || { echo "no ${2//\\/}"; return; }
  path=$(readlink -f "$path")
  # dpkg may know the file under /lib rather than /usr/lib
  # "package[:arch]: path"; packages of no particular architecture have no ":arch"
  pkg=$({ dpkg -S "$path" || dpkg -S "${path#/usr}"; } 2>/dev/null | head -n 1 | sed 's/: .*//') || true
  if [ -n "$pkg" ]; then
    echo "${path##*/} ($pkg $(dpkg-query -W -f '${Version}' "$pkg" 2>/dev/null))"
  else
    echo "${path##*/}"
  fi
}

echo "KelvoUpdater benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), sources at $revision"
echo
echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
  "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
  "kernel $(uname -r)"
echo "Load average (1, 5, 15 min): $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
for b in "${builds[@]}"; do
  echo "Libraries of the $b build: $(lib_of "$b" libcurl); $(lib_of "$b" libcrypto); $(lib_of "$b" 'libz\\.');" \
    "$(lib_of "$b" libisal); $(lib_of "$b" libzstd)"
done
echo "Tools: $(curl --version | head -n 1 | cut -d' ' -f1-2), $(openssl version | cut -d' ' -f1-2)," \
  "$(gzip --version | head -n 1), igzip $(igzip --version 2>&1 | awk '{print $NF; exit}')," \
  "$(nginx -v 2>&1 | cut -d' ' -f3), $(cp --version | head -n 1), $(zstd --version | sed 's/^\*\*\* //; s/,.*//')"
sizes=()
if wants update || wants memory; then
  sizes+=("update $update_mib MiB (release $release_bytes bytes), small update $small_mib MiB")
fi
if wants check; then sizes+=("check $check_mib MiB in $check_files files"); fi
if wants manifest; then sizes+=("manifest $entries entries ($manifest_bytes bytes)"); fi
if wants deltas; then sizes+=("deltas of ${#pair_names[@]} files, the timed one $big"); fi
if wants limit-rate; then sizes+=("limit-rate $rate_mib MiB at ${rates[*]}"); fi
echo "Scenarios:${scenarios% }; $(printf '%s; ' "${sizes[@]}")$runs timed runs a side"
echo
delta_report=()
if wants deltas; then delta_report=(--pairs "$pairs.tsv" --fetched "$tmp/deltas-fetched" --big "$big"); fi
"${data_tool[@]}" report --results "$results" --builds "${builds[@]}" --update-size "$update_mib MiB" \
  --update-bytes $((update_mib * mib)) --release-bytes "$release_bytes" \
  --small-size "$small_mib MiB" --check-size "$check_mib MiB" --check-files "$check_files" \
  --entries "$entries" "${delta_report[@]}"
[ ! -s "$tmp/limit-rate" ] || cat "$tmp/limit-rate"
[ ! -s "$tmp/profile" ] || cat "$tmp/profile"
