#!/usr/bin/env bash
# Goes the README's way to the packages for one's own server, in a fresh build
# directory, and checks each step: a tree configured without a key builds
# kelvo-publish alone, which says that it has no built-in key; its keygen makes
# a throwaway pair; the tree configured with that public key, and a host name
# of 60 characters, builds the updater and the Release packages kelvoupdater
# and kelvo-publish; each carries its copyright and changelog, and its
# description names the host in lines of at most 80 columns; lintian --pedantic
# finds no error and no warning in either; as root, packaging/check-install.sh
# installs, runs, removes and purges them. Fails at the first step that does
# not turn out so.
#   scripts/check-package.sh            in build/package
#   KELVO_BUILD_DIR=DIR scripts/check-package.sh
#   KELVO_PACKAGE_HOST=HOST scripts/check-package.sh    another host name
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

build=${KELVO_BUILD_DIR:-build/package}
jobs=$(nproc)
fail() {
  echo "check-package: FAILED: $*" >&2
  exit 1
}

rm -rf "$build"
mkdir -p "$build"
scratch=$(cd "$build" && pwd)/scratch
mkdir -p "$scratch/empty"

echo "check-package: configuring without a key"
cmake --preset package -B "$build" >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configuring without a key"; }
grep -q "^-- No KELVO_UPDATE_KEY: building kelvo-publish only; KelvoUpdater.* left out until" \
  "$scratch/configure.log" || { cat "$scratch/configure.log"; fail "no line saying that the updater is left out"; }
cmake --build "$build" -j"$jobs" >"$scratch/build.log" 2>&1 ||
  { tail -n 40 "$scratch/build.log"; fail "building without a key"; }
publish=$build/tools/kelvo-publish
[ -x "$publish" ] || fail "no kelvo-publish was built without a key"
[ ! -e "$build/KelvoUpdater" ] || fail "KelvoUpdater was built without a key"

status=0
"$publish" check --dir "$scratch/empty" 2>"$scratch/check.txt" || status=$?
[ "$status" -eq 1 ] && grep -q "has no built-in key" "$scratch/check.txt" ||
  { cat "$scratch/check.txt"; fail "check without --key in a key-less build (status $status)"; }

"$publish" keygen "$scratch/private.pem" "$scratch/public.pem" >/dev/null || fail "kelvo-publish keygen"

# As long a name as an administrator's may well be: the descriptions name it,
# and their lines must still fit.
host=${KELVO_PACKAGE_HOST:-updates-for-all-clients.regional-mirror-number-7.example.org}
echo "check-package: configuring with the new public key and the host $host, and making the packages"
cmake --preset package -B "$build" -DKELVO_UPDATE_KEY="$scratch/public.pem" -DKELVO_UPDATE_HOST="$host" \
  >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring with the key"; }
cmake --build "$build" -j"$jobs" --target package >"$scratch/build.log" 2>&1 ||
  { tail -n 40 "$scratch/build.log"; fail "building the package"; }
[ -x "$build/KelvoUpdater" ] || fail "no KelvoUpdater was built with the key"
# The publisher now holds the key: the same check gets past the key and on to
# the missing manifest.
"$publish" check --dir "$scratch/empty" 2>"$scratch/check.txt" || true
if grep -q "has no built-in key" "$scratch/check.txt"; then
  fail "kelvo-publish still has no key after configuring with one"
fi

# The one package file of a name in the build directory.
package_file() {
  local found=("$build/$1"_*.deb)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "not one $1 package in $build: ${found[*]}"
  echo "${found[0]}"
}
updater_deb=$(package_file kelvoupdater)
publish_deb=$(package_file kelvo-publish)
# A program built with ISA-L's inflate needs its library where it is installed.
if objdump -p "$build/KelvoUpdater" | grep -qE 'NEEDED +libisal\.so'; then
  dpkg-deb -f "$updater_deb" Depends | grep -q 'libisal2' ||
    fail "the program links libisal, but the package does not depend on libisal2: $(dpkg-deb -f "$updater_deb" Depends)"
fi

for deb in "$updater_deb" "$publish_deb"; do
  package=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  root=$scratch/root-$package
  dpkg-deb -x "$deb" "$root"
  doc=$root/usr/share/doc/$package
  [ -f "$doc/copyright" ] || fail "no copyright file in $package"
  [ -f "$doc/changelog.gz" ] || fail "no changelog.gz in $package"
  newest=$(zcat "$doc/changelog.gz" | sed -n '1s/^kelvoupdater (\([^)]*\)).*/\1/p')
  [ "$newest" = "$version" ] || fail "$package: the changelog's newest entry is '$newest', the package's version $version"
  description=$(dpkg-deb -f "$deb" Description)
  grep -qF " $host" <<<"$description" || fail "the description of $package does not name $host: $description"
  long=$(awk 'length($0) > 80' <<<"$description")
  [ -z "$long" ] || fail "lines of $package's description are longer than 80 columns: $long"
done

echo "check-package: lintian --pedantic $(basename "$updater_deb") $(basename "$publish_deb")"
# Lintian warns that it runs as root, which CI does; that line is not about the packages.
status=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning \
  "$updater_deb" "$publish_deb" >"$scratch/lintian.txt" 2>&1 || status=$?
grep -v "running with root privileges" "$scratch/lintian.txt" || true
if grep -qE "^[EW]: " "$scratch/lintian.txt"; then
  fail "lintian reports errors or warnings"
fi
[ "$status" -eq 0 ] || fail "lintian ended with status $status"
echo "check-package: $(basename "$updater_deb") $(basename "$publish_deb"): no lintian error or warning"

packaging/check-install.sh "$updater_deb" "$publish_deb" "$host" "$scratch/private.pem" "$scratch/install" ||
  fail "installing and purging the packages"
