#!/usr/bin/env bash
# Cross-builds TavikApi.dll, the emulator, the demo and the Windows tests with MinGW-w64 (Boost 1.74 built for it
# by scripts/build-boost-mingw.sh, cached outside the tree) and runs the tests under Wine, in a Wine prefix of its
# own inside the build folder. Works as root and without a display; every Wine start is bounded.
#
# Usage: scripts/test-windows.sh [--prepare]
#   --prepare builds the tree and makes the Wine prefix, and runs no test (make test does that while other trees
#   are tested).
set -euo pipefail
prepare_only=false
[ "${1:-}" = "--prepare" ] && prepare_only=true
cd "$(dirname "$0")/.."

build_dir=$(realpath -m "${WINDOWS_BUILD_DIR:-build-windows}")
jobs=${JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# The demo road compares the Windows demo's PLY with the one the Linux emulator and demo write: they come from the
# Linux tree (make test builds it first); when it lacks them, they are built there.
linux_build_dir=$(realpath -m "${LINUX_BUILD_DIR:-build}")
if [ ! -x "$linux_build_dir/emulator/tavik-control-emulator" ] || [ ! -x "$linux_build_dir/examples/TavikScannerDemo" ]; then
  echo "Building the Linux emulator and demo in $linux_build_dir (reference of the demo road)"
  linux_options=()
  [ -f "$linux_build_dir/CMakeCache.txt" ] || linux_options=(-DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCHMARKS=OFF)
  cmake -S . -B "$linux_build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${linux_options[@]}" >/dev/null
  cmake --build "$linux_build_dir" -j "$jobs" --target tavik-control-emulator TavikScannerDemo
fi

boost_prefix=$(JOBS=$jobs bash scripts/build-boost-mingw.sh | tail -n 1)
cmake -S cmake/windows -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/MinGW-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WARNINGS_AS_ERRORS="${WERROR:-OFF}" \
  -DKEL_MINGW_BOOST_PREFIX="$boost_prefix" -DKEL_LINUX_BUILD_DIR="$linux_build_dir" >/dev/null
cmake --build "$build_dir" -j "$jobs"

# The same environment as the tree's test emulator (cmake/windows/CMakeLists.txt).
export WINEPREFIX="$build_dir/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
unset DISPLAY WAYLAND_DISPLAY

# One server for the whole run (tests start many short processes), ended when this script ends.
mkdir -p "$WINEPREFIX"
"$wineserver" -p30
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# Creates the prefix on the first start, and starts Wine's services once, before the tests start processes in
# parallel (else the first of them start the services together, and wait for each other).
[ -f "$WINEPREFIX/system.reg" ] || echo "Creating the Wine prefix (first start)"
if ! timeout 300 "$wine" wineboot --init </dev/null >"$build_dir/wineboot.log" 2>&1; then
  cat "$build_dir/wineboot.log"
  echo "wineboot failed or did not finish within 300 s" >&2
  exit 1
fi

# Boost.Interprocess names its folder of shared objects after the boot's BootId, which Windows keeps in the
# registry and Wine does not: without the key every Boost object of the tests fails to open.
boot_id_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management\PrefetchParameters'
if ! timeout 120 "$wine" reg add "$boot_id_key" /v BootId /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1; then
  echo "cannot set the BootId key in the Wine prefix" >&2
  exit 1
fi

# Boost keeps its shared objects in a folder per boot (BootId): each run starts as after a reboot, so that names an
# earlier, crashed or failed run left behind cannot stand in the way of this one.
rm -rf "$WINEPREFIX/drive_c/ProgramData/boost_interprocess"
if $prepare_only; then
  exit 0
fi

cd "$build_dir"
ctest --output-on-failure --no-tests=error -j "$jobs" </dev/null
