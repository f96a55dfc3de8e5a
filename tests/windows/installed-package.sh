#!/usr/bin/env bash
# TavikApi.dll as a Windows user gets it: installs the Windows tree into a temporary prefix, builds the README's
# program (examples/my_scan, the files the Linux installed-package test builds) with the MinGW-w64 toolchain file
# through find_package(TavikApi) against that prefix alone, and runs it under Wine against the installed emulator,
# with the prefix's bin/ as its only source of DLLs.
#   installed-package.sh WINDOWS_BUILD_DIR MY_SCAN_DIR TOOLCHAIN_FILE WINE
# Every wait is bounded, and the emulator is ended when the script ends.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
my_scan_dir=$(cd "$2" && pwd)
toolchain=$3
wine=$4

# shellcheck source=emulator-control.sh
source "$(dirname "$0")/emulator-control.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-windows-package-XXXXXX")
finish() {
  kill_emulator
  rm -rf "$work"
}
trap finish EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"

for path in bin/TavikApi.dll bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll \
            bin/tavik-control-emulator.exe bin/TavikScannerDemo.exe \
            lib/libTavikApi.dll.a lib/libboost_thread.a lib/libboost_chrono.a \
            include/NewTavikAPI/TavikFactory.h include/NewTavikAPI/TavikEvent.h include/boost/thread/future.hpp \
            lib/cmake/TavikApi/TavikApiConfig.cmake lib/cmake/TavikApi/TavikApiConfigVersion.cmake \
            lib/cmake/TavikApi/TavikApiBoostThread.cmake; do
  [ -e "$prefix/$path" ] || { echo "not installed: $path" >&2; exit 1; }
done
# Only the interface's headers of this project (Boost's own headers come in include/boost/).
if find "$prefix/include" -path "$prefix/include/boost" -prune -o \( -path '*internal*' -o -path '*Common*' \) -print |
   grep -q .; then
  echo "internal headers installed:" >&2
  find "$prefix/include" -path "$prefix/include/boost" -prune -o \( -path '*internal*' -o -path '*Common*' \) -print >&2
  exit 1
fi
# Nothing of the tests.
if find "$prefix" -name '*_test*' | grep -q .; then
  echo "test programs installed:" >&2
  find "$prefix" -name '*_test*' >&2
  exit 1
fi

# The README's commands for Windows: the toolchain file and the package's folder, nothing of the build tree.
if ! cmake -S "$my_scan_dir" -B "$work/my_scan-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
       -DTavikApi_DIR="$prefix/lib/cmake/TavikApi" >"$work/configure.log" 2>&1 ||
   ! cmake --build "$work/my_scan-build" >"$work/build.log" 2>&1; then
  cat "$work/configure.log" "$work/build.log" 2>/dev/null >&2
  echo "the README's program did not configure or build against the installed prefix" >&2
  exit 1
fi

# Wine finds the DLLs on WINEPATH (Windows: PATH, or copies beside the program); Z: is the Unix root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export WINEPATH
WINEPATH=$(windows_path "$prefix/bin")
mkdir "$work/run"
cd "$work/run"
start_emulator "$wine" "$prefix/bin/tavik-control-emulator.exe" --device TavikScanner:1711-0001 --trigger Software
status=0
timeout 120 "$wine" "$work/my_scan-build/my_scan.exe" </dev/null >my_scan.log 2>&1 || status=$?
stop_emulator
if [ "$status" -ne 0 ] || ! tr -d '\r' <my_scan.log | grep -qx '640 x 480' || [ ! -s my_scan.ply ]; then
  echo "the README's program failed against the installed emulator (status $status):" >&2
  cat my_scan.log emulator.log >&2
  exit 1
fi
echo "The README's my_scan.cpp, built against the installed prefix, ran under Wine: $(head -n 1 my_scan.log)"
