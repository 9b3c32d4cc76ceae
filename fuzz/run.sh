#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build directory and runs each
# for a bounded time from the seed corpus. Fails on any crash, sanitizer report
# or broken invariant, and prints how many inputs each target ran. The targets
# run side by side.
#   fuzz/run.sh [SECONDS]    seconds per target, 60 when not given
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: fuzz/run.sh [SECONDS]" >&2; exit 2 ;;
esac
build=${KELVO_FUZZ_BUILD_DIR:-build/fuzz}
targets=(fuzz_manifest fuzz_hex fuzz_inflate fuzz_signature fuzz_delta)

scripts/install-deps.sh --test # clang and its fuzzer runtime
cmake --preset fuzz -B "$build"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Reports end the target at once and are never taken as a passing run.
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Artifacts left by an earlier run would only confuse this one's report.
rm -rf "$build/artifacts"
# Runs one target and leaves its line of the summary in $build/$target.result;
# a failure's line begins with FAILED.
fuzz_one() {
  local target=$1
  local seeds=fuzz/corpus/${target#fuzz_}
  # New inputs go to a working corpus in the build directory; the seeds in the
  # tree stay as they are.
  local work=$build/corpus/${target#fuzz_}
  local artifacts=$build/artifacts/
  mkdir -p "$work" "$artifacts"
  local log=$build/$target.log
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
                 -print_final_stats=1 -artifact_prefix="$artifacts$target-")
  [ -f "fuzz/${target#fuzz_}.dict" ] && options+=(-dict="fuzz/${target#fuzz_}.dict")
  # Releases run to megabytes, and a cut or a damage shows against the
  # reader's buffers of 128 and 256 KiB only in inputs larger than those.
  [ "$target" = fuzz_inflate ] && options+=(-max_len=1048576)
  local rc=0
  "$build/fuzz/$target" "${options[@]}" "$work" "$seeds" </dev/null >"$log" 2>&1 || rc=$?
  local runs speed coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  # A report that let the target go on (a recoverable check) counts as a failure too.
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|==ERROR' "$log"; then
    echo "FAILED $target: FAILED (exit $rc), ${runs:-?} runs; see $log and $artifacts" >"$build/$target.result"
  else
    echo "$target: ok, ${runs:-?} runs in ${seconds}s (${speed:-?}/s), ${coverage:-cov: ?}, corpus $(ls "$work" | wc -l) inputs" >"$build/$target.result"
  fi
}

# The targets run side by side: each is one process, bounded by its time, so
# the step takes one target's time on a machine with a core for each.
for target in "${targets[@]}"; do
  echo "fuzz: $target for ${seconds}s (log $build/$target.log)"
  rm -f "$build/$target.result"
  fuzz_one "$target" &
done
wait
status=0
summary=()
for target in "${targets[@]}"; do
  line=$(cat "$build/$target.result" 2>/dev/null || echo "FAILED $target: FAILED (no result)")
  if [ "${line#FAILED }" != "$line" ]; then
    status=1
    line=${line#FAILED }
    tail -n 40 "$build/$target.log"
  fi
  summary+=("$line")
done
echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
exit "$status"
