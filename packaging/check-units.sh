#!/bin/sh
# Installs a build into a scratch prefix and has systemd-analyze verify the
# units as they were installed there, in PREFIX/lib/systemd/system where
# systemd looks for a prefix other than /usr: the service's ExecStart= must
# name the program under that prefix, and systemd must load the service and
# its timer for the instance opt-kelvo without a word. systemd-analyze warns
# about a setting it ignores and still exits 0, so any output fails too.
#   packaging/check-units.sh BUILD_DIR [CMAKE] [SYSTEMD_ANALYZE]
set -eu
build=$1
cmake=${2:-cmake}
analyze=${3:-systemd-analyze}

scratch=$build/units-check
rm -rf "$scratch"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
units=$scratch/prefix/lib/systemd/system
service=$units/kelvoupdater@.service

expected="$scratch/prefix/bin/KelvoUpdater"
found=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$service")
if [ "$found" != "$expected" ]; then
  echo "FAILED: the installed service runs '$found', not '$expected'" >&2
  exit 1
fi

status=0
said=$("$analyze" verify --man=no "$units/kelvoupdater@opt-kelvo.service" \
       "$units/kelvoupdater@opt-kelvo.timer" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$said" ]; then
  echo "FAILED: systemd-analyze verify (status $status) says:" >&2
  printf '%s\n' "$said" >&2
  exit 1
fi
echo "the units installed under $scratch/prefix verify, and run $found"
