#!/usr/bin/env bash
# Installs the Debian packages this project needs, when they are missing. Uses sudo only when not running as root.
#   install-deps.sh [demo|all]
#     demo  what the demo builds and runs: the library, the emulator, the example programs, the Python module
#     all   (default) also what the tests, the benchmarks and the Windows build (MinGW-w64, Wine) need
set -euo pipefail
profile="${1:-all}"

demo_packages=(
  build-essential cmake make pkg-config
  libboost-dev libboost-serialization-dev libboost-thread-dev libboost-filesystem-dev
  libboost-system-dev libboost-date-time-dev libboost-chrono-dev
  python3-dev python3-numpy swig
)
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3-pytest
  util-linux procps
  g++-mingw-w64-x86-64-posix wine64
  bison dpkg-dev
)

case "$profile" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [demo|all]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
