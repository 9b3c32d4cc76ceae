#!/usr/bin/env bash
# Builds the updater with the test key and a loopback update server in a fresh
# build directory and runs every test through CTest.
#   scripts/test.sh                 the normal build
#   KELVO_SANITIZE=ON scripts/test.sh   the same under ASan and UBSan
#   KELVO_TEST_HOST=127.0.0.1:PORT      another loopback base port for the test servers
#                                       (the suite takes PORT to PORT+135)
#   KELVO_INFLATE=zlib scripts/test.sh  the build with zlib's decoder (auto, isal or zlib;
#                                       auto, the default, takes ISA-L's where it is found)
#   KELVO_UPDATE_SCHEME=https KELVO_MANIFEST_SIGNATURE=ON scripts/test.sh
#                                       the secure build; an https build without
#                                       KELVO_UPDATE_CA embeds a test CA made here
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

sanitize=${KELVO_SANITIZE:-OFF}
inflate=${KELVO_INFLATE:-auto}
scheme=${KELVO_UPDATE_SCHEME:-http}
signature=${KELVO_MANIFEST_SIGNATURE:-OFF}
ca=${KELVO_UPDATE_CA:-}
build=${KELVO_BUILD_DIR:-build/test}
[ "$sanitize" = ON ] && build=${KELVO_BUILD_DIR:-build/test-sanitize}
# The preset that names the build (CMakePresets.json); what the environment
# sets goes on top, so that any mix of the settings still builds.
preset=default
[ "$inflate" = zlib ] && preset=zlib
[ "$sanitize" = ON ] && preset=sanitize
if [ "$scheme" = https ] || [ "$signature" = ON ]; then preset=secure; fi
# Runs that share a machine need their own ports: each black-box module
# serves on the build's port plus twice its number, its mirrors on 100 more.
host=${KELVO_TEST_HOST:-127.0.0.1:27613}
if [ "$sanitize" = ON ]; then
  # Any report must fail the test that ran the program. abort_on_error turns it
  # into SIGABRT, since the sanitizers' default exit status 1 is also one the
  # program itself returns. Settings given by the caller come last and win.
  export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi
rm -rf "$build"
if [ "$scheme" = https ] && [ -z "$ca" ]; then
  # The test CA that the build trusts alone; the TLS tests sign the server's
  # certificates with its key, which lies beside it.
  mkdir -p "$build/test-ca"
  ca=$PWD/$build/test-ca/ca.pem
  case $build in /*) ca=$build/test-ca/ca.pem ;; esac
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Kelvo test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "${ca%.pem}.key" -out "$ca" 2>/dev/null
fi
cmake --preset "$preset" -B "$build" \
  -DKELVO_UPDATE_HOST="$host" \
  -DKELVO_SANITIZE="$sanitize" \
  -DKELVO_INFLATE="$inflate" \
  -DKELVO_UPDATE_SCHEME="$scheme" \
  -DKELVO_MANIFEST_SIGNATURE="$signature" \
  -DKELVO_UPDATE_CA="$ca"
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure --timeout 600 -j"$(nproc)"
