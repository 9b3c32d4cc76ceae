#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy over every source file of src/
# and tools/ (the unit tests included), with the compile commands of a build
# directory configured for it, and fails on any finding.
#   scripts/tidy.sh                  in build/tidy
#   KELVO_BUILD_DIR=DIR scripts/tidy.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tidy

build=${KELVO_BUILD_DIR:-build/tidy}
# Configured as the tests build it, so that the test hooks and the unit tests
# are in the compile commands too; nothing needs to be built.
cmake --preset tidy -B "$build" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; echo "tidy: configuring $build failed" >&2; exit 1; }

files=(src/*.cpp tools/*.cpp)
echo "tidy: clang-tidy over ${#files[@]} files of src/ and tools/"
# .clang-tidy turns every warning into an error, so one finding fails the run.
if run-clang-tidy -p "$build" -j "$(nproc)" -quiet "${files[@]/#/$PWD/}"; then
  echo "tidy: no findings"
else
  echo "tidy: FAILED: clang-tidy has findings (above)" >&2
  exit 1
fi
