#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages that the work at hand needs;
# what is there already is skipped.
#   scripts/install-deps.sh            what a default build needs: the compiler,
#                                      CMake, the libraries, GoogleTest for the
#                                      unit tests, and what makes the package
#   scripts/install-deps.sh --test     also what scripts/test.sh, fuzz/run.sh,
#                                      scripts/check-package.sh and bench/run.sh use
#   scripts/install-deps.sh --demo     also what scripts/demo.sh uses
#   scripts/install-deps.sh --tidy     also what scripts/tidy.sh uses
# The flags may be combined.
set -euo pipefail

usage() {
  sed -n 's/^#   //p' "$0"
}

packages=(
  # build
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
  # ISA-L's inflate, which the default build decompresses releases with
  libisal-dev
  # libzstd, which decodes delta releases and kelvo-publish makes them with
  libzstd-dev
  # libunistring, whose character categories the escaping of text for a terminal reads
  libunistring-dev
  # the unit tests, which a default build builds (KELVO_BUILD_TESTS=OFF does without)
  libgtest-dev
  # the key check at configure time, the compressed man pages and changelog
  openssl gzip
  # the package target: dpkg-shlibdeps comes with build-essential, and CPack
  # finds the programs to read with file
  file
)
test_packages=(
  # black-box tests and their peers; mount for the small file systems of the
  # update and fault tests, setpriv (util-linux) for the tests that run
  # without root's capabilities
  python3 curl openssl gzip coreutils mount util-linux
  nginx-light tinyproxy
  # ssh-keygen, which --version's release-key fingerprint is compared with
  openssh-client
  # the crash tests: strace stops the program at a chosen call; setfacl and
  # setcap give a replaced file an ACL and a file capability to keep
  strace acl libcap2-bin
  # the fuzz targets, with clang's sanitizer and libFuzzer runtimes
  clang libclang-rt-14-dev
  # the package check
  lintian
  # the benchmarks: GNU time for the memory figures, ISA-L's igzip for the
  # fastest inflate of the update's floor, zstd for the deltas' yardstick
  # and the black-box tests' hand-made frames
  time isal zstd
)
tidy_packages=(
  # clang-tidy and run-clang-tidy for scripts/tidy.sh
  clang-tidy
)
demo_packages=(
  # the demo's web server, its requests and its tampered release
  python3 curl openssl coreutils
)

for flag in "$@"; do
  case "$flag" in
    --test) packages+=("${test_packages[@]}") ;;
    --demo) packages+=("${demo_packages[@]}") ;;
    --tidy) packages+=("${tidy_packages[@]}") ;;
    -h | --help) usage; exit 0 ;;
    *)
      echo "install-deps: unknown option '$flag'" >&2
      usage >&2
      exit 2
      ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in
      *" $package "*) ;;
      *) missing+=("$package") ;;
    esac
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all needed packages are installed"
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
