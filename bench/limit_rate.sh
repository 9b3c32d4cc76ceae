# shellcheck shell=bash
# shellcheck disable=SC2154 # the variables and helpers are bench/run.sh's
# How closely --limit-rate holds a download to the rate asked for, sourced by
# bench/run.sh (the limit-rate scenario; BENCH_SCENARIOS=limit-rate
# bench/run.sh runs it alone). One release of BENCH_RATE_MIB [64] MiB is
# downloaded from the loopback nginx by the first build, unlimited and at each
# of BENCH_RATES ["1M 4M 16M"], with curl --limit-rate at the same rates as
# the yardstick (the same libcurl option behind both), $runs runs a row. Its
# table gives the wall time of each run, the download's rate as libcurl
# measured it over the body, and that rate's ratio to the rate asked for.

rate_mib=${BENCH_RATE_MIB:-64}
read -r -a rates <<<"${BENCH_RATES:-1M 4M 16M}"
bin=$(bin_of "${builds[0]}")
log "== limit-rate: a $rate_mib MiB release at ${rates[*]} and unlimited"
make_release rate "$rate_mib"
use_site rate
bytes=$(stat -c %s "$(site_dir rate)/$name.gz")

now_ns() { date +%s%N; }
# run_side SIDE RATE: one download; the wall time of the whole run in
# nanoseconds into WALL, and the download's own speed in bytes per second,
# as libcurl measured it over the body, into SPEED.
run_side() {
  local side=$1 rate=$2 start
  local options=()
  [ "$rate" = none ] || options=(--limit-rate "$rate")
  if [ "$side" = updater ]; then
    rm -rf "$tmp/rate-install"
    mkdir "$tmp/rate-install"
    cp "$tmp/work-rate/old" "$tmp/rate-install/$name"
    start=$(now_ns)
    (cd "$tmp/rate-install" && "$bin" -q --progress=none "${options[@]}" >"$tmp/rate-out")
    WALL=$(($(now_ns) - start))
    expect_installed "$tmp/rate-install" "$(cat "$tmp/work-rate/sha1")"
    SPEED=$(sed -n 's/.*Downloaded [0-9]* bytes (\([0-9.]*\)KB\/sec).*/\1/p' "$tmp/rate-out" |
      awk '{printf "%.0f", $1 * 1024}')
  else
    start=$(now_ns)
    SPEED=$(curl -sf "${options[@]}" -w '%{speed_download}' -o "$tmp/rate-curl.gz" "$base_url/$name.gz")
    WALL=$(($(now_ns) - start))
    [ "$(stat -c %s "$tmp/rate-curl.gz")" = "$bytes" ] || fail "curl fetched the wrong size"
  fi
}
# median of the numbers given
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
rate_bytes() { # RATE -> bytes per second, as --limit-rate reads it
  local rate=$1
  case $rate in
    *[kK]) echo $((${rate%?} << 10)) ;;
    *[mM]) echo $((${rate%?} << 20)) ;;
    *[gG]) echo $((${rate%?} << 30)) ;;
    *) echo "$rate" ;;
  esac
}

{
echo
echo "--limit-rate: a release of $bytes bytes (gzip of $rate_mib MiB) from the loopback nginx, $runs runs a row, medians."
echo "Download: the body's rate as libcurl measured it (the updater's \"Downloaded\" line, curl's"
echo "speed_download); run: the wall time of the whole run (the updater also hashes, inflates,"
echo "verifies and installs the file)."
echo
printf '| %-6s | %-7s | %8s | %15s | %13s |\n' "rate" "side" "run s" "download MiB/s" "download/rate"
printf '|%s|%s|%s|%s|%s|\n' "--------" "---------" "----------" "-----------------" "---------------"
for rate in none "${rates[@]}"; do
  for side in updater curl; do
    walls=() speeds=()
    for _ in $(seq "$runs"); do
      run_side "$side" "$rate"
      walls+=("$WALL")
      speeds+=("${SPEED%.*}")
    done
    wall=$(median "${walls[@]}")
    speed=$(median "${speeds[@]}")
    ratio="-"
    [ "$rate" = none ] || ratio=$(awk -v s="$speed" -v r="$(rate_bytes "$rate")" 'BEGIN {printf "%.3f", s / r}')
    printf '| %-6s | %-7s | %8s | %15s | %13s |\n' "$rate" "$side" \
      "$(awk -v t="$wall" 'BEGIN {printf "%.2f", t / 1e9}')" \
      "$(awk -v s="$speed" 'BEGIN {printf "%.2f", s / 1048576}')" "$ratio"
  done
done
} >"$tmp/limit-rate"
rm -rf "$tmp/rate-install" "$tmp/rate-curl.gz" "$tmp/rate-out"
