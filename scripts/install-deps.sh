#!/usr/bin/env bash
# Installs, through apt-get, every Debian package that building, testing,
# demonstrating and benchmarking the updater needs; what is there is skipped.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
  libgtest-dev googletest
  # the key checks at configure time and the test signatures
  openssl
  # black-box tests and their peers
  python3 curl gzip coreutils util-linux procps
  # benchmarks
  time
  nginx-light tinyproxy
  # sanitizer and fuzzing builds
  clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
