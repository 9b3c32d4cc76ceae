#!/usr/bin/env bash
# Builds the updater with the test key and a loopback update server in a fresh
# build directory and runs every test through CTest.
#   scripts/test.sh                 the normal build
#   KELVO_SANITIZE=ON scripts/test.sh   the same under ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

sanitize=${KELVO_SANITIZE:-OFF}
build=${KELVO_BUILD_DIR:-build/test}
[ "$sanitize" = ON ] && build=${KELVO_BUILD_DIR:-build/test-sanitize}
rm -rf "$build"
cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVO_UPDATE_HOST=127.0.0.1:47613 \
  -DKELVO_UPDATE_KEY="$PWD/tests/test-only-public-key.pem" \
  -DKELVO_SANITIZE="$sanitize"
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure --timeout 600 -j"$(nproc)"
