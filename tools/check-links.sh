#!/bin/sh
# Checks that kelvo-publish holds none of the updater's run: ldd must not
# list libcurl (while it does list libcrypto, so an ldd that printed nothing
# useful fails too), and none of run control's, the transfers' or the
# per-file update's functions may be defined in it.
#   check-links.sh PROGRAM
set -eu
program=$1

libraries=$(ldd "$program") || { echo "check-links: ldd failed on $program" >&2; exit 1; }
echo "$libraries"
if ! echo "$libraries" | grep -q 'libcrypto\.so'; then
  echo "check-links: FAILED: ldd lists no libcrypto for $program" >&2
  exit 1
fi
if echo "$libraries" | grep -q 'libcurl'; then
  echo "check-links: FAILED: $program links libcurl" >&2
  exit 1
fi

symbols=$(nm -C --defined-only "$program") || { echo "check-links: nm failed on $program" >&2; exit 1; }
if ! echo "$symbols" | grep -q ' hashDescriptor('; then
  echo "check-links: FAILED: nm shows no hashDescriptor in $program (stripped?)" >&2
  exit 1
fi
found=0
for function in kelvoMain fetchUrl fetchManifest receiveData updateFile verifyAndInstall recordEntry; do
  if echo "$symbols" | grep -q " $function("; then
    echo "check-links: FAILED: $program holds $function" >&2
    found=1
  fi
done
exit "$found"
