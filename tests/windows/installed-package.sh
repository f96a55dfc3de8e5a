#!/usr/bin/env bash
# TavikApi.dll as a Windows user gets it: installs the Windows tree into a temporary prefix, then, in a Wine prefix
# of its own (made here, as a user's first run makes it), starts the installed emulator without the registry value
# Boost.Interprocess needs and checks what it says; then runs the README's Windows block as it stands (PREFIX
# replaced by the temporary prefix, the home folder a temporary one): it builds the README's program
# (examples/my_scan, the files the Linux installed-package test builds) with the installed toolchain file through
# find_package(TavikApi) against that prefix alone, and runs it under Wine against the installed emulator, with the
# prefix's DLLs beside it.
#   installed-package.sh WINDOWS_BUILD_DIR MY_SCAN_DIR README WINE
# Every wait is bounded; the emulator and the Wine prefix's server are ended when the script ends.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
my_scan_dir=$(cd "$2" && pwd)
readme=$3
wine=$4
wineserver=$(dirname "$wine")/wineserver

# shellcheck source=emulator-control.sh
source "$(dirname "$0")/emulator-control.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-windows-package-XXXXXX")
own_wine_prefix=$work/home/.wine-tavik
finish() {
  kill_emulator
  [ -d "$own_wine_prefix" ] && WINEPREFIX=$own_wine_prefix "$wineserver" -k 2>/dev/null || true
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
            lib/cmake/TavikApi/TavikApiBoostThread.cmake lib/cmake/TavikApi/MinGW-w64.cmake; do
  [ -e "$prefix/$path" ] || { echo "not installed: $path" >&2; exit 1; }
done
# Only the interface's headers of this project (Boost's own headers come in include/boost/): no internal header, and
# of the lower layers only the delayed console and the command framework's self-test.
unexpected="$(find "$prefix/include" -path "$prefix/include/boost" -prune -o \
  -type f \( -path '*internal*' -o -path '*Common*' \) -print | grep -vxF -e "$prefix/include/Common/Diagnostics/DelayedConsole.h" \
  -e "$prefix/include/Common/InterprocessTools/InterprocessCommandTest.h" || true)"
if [ -n "$unexpected" ]; then
  echo "internal headers installed:" >&2
  printf '%s\n' "$unexpected" >&2
  exit 1
fi
# Nothing of the tests.
if find "$prefix" -name '*_test*' | grep -q .; then
  echo "test programs installed:" >&2
  find "$prefix" -name '*_test*' >&2
  exit 1
fi

# A Wine prefix of its own, as the README's block makes it, but without BootId: the installed emulator cannot make
# its channel and says why and what to do.
mkdir -p "$work/home" "$work/no-boot-id"
export WINEPREFIX=$own_wine_prefix
if ! timeout 300 "$wine" wineboot --init </dev/null >"$work/wineboot.log" 2>&1; then
  cat "$work/wineboot.log" >&2
  echo "wineboot did not make the Wine prefix within 300 s" >&2
  exit 1
fi
status=0
(cd "$work/no-boot-id" && timeout 120 "$wine" "$prefix/bin/tavik-control-emulator.exe" --device TavikScanner:1711-0001 \
   </dev/null >emulator.log 2>&1) || status=$?
boot_id_key='SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management\PrefetchParameters'
# The emulator's first named objects are the frame buffers of the device it serves.
expected="Exception: Tavik Control, or Tavik API is running, close all Tavik releated applications and start again! -\
 boost::interprocess::intermodule_singleton initialization failed; the registry value BootId is missing (HKEY_LOCAL_MACHINE\\$boot_id_key), which\
 Boost.Interprocess names its folder of shared objects after: Windows writes it at boot, a new Wine prefix lacks it.\
 Add it (reg add \"HKLM\\$boot_id_key\" /v BootId /t REG_DWORD /d 1 /f, under Wine: wine reg add ...) or use the\
 Wine prefix that make test-windows prepared"
if [ "$status" -ne 3 ] || ! tr -d '\r' <"$work/no-boot-id/emulator.log" | grep -qF "$expected"; then
  echo "the emulator without BootId ended with status $status (expected 3) and did not say: $expected" >&2
  cat "$work/no-boot-id/emulator.log" >&2
  exit 1
fi
echo "Without BootId the installed emulator says what is missing and how to add it (status 3)"

# The README's Windows block, as it stands, in a folder holding the README's program.
block=$(awk '/^```/ { if (inside) exit; fence = 1; next }
             fence && $0 == "# my_scan under Wine, against the installed Windows tree in PREFIX" { inside = 1 }
             { fence = 0 }
             inside { print }' "$readme")
[ -n "$block" ] || { echo "README.md has no block for my_scan under Wine" >&2; exit 1; }
mkdir "$work/road"
cp "$my_scan_dir/my_scan.cpp" "$my_scan_dir/CMakeLists.txt" "$work/road/"
printf '%s\n' "${block//PREFIX/$prefix}" >"$work/road.sh"
status=0
(cd "$work/road" && HOME=$work/home timeout 900 bash "$work/road.sh" >road.log 2>&1) || status=$?
# The block leaves the emulator to end after its quit: it must say STOPPED (within 30 s).
emulator_stopped() {
  for _ in $(seq 1 300); do
    grep -q STOPPED "$work/road/emulator.log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
if [ "$status" -ne 0 ] || ! tr -d '\r' <"$work/road/road.log" | grep -qx '640 x 480' ||
   [ ! -s "$work/road/my_scan.ply" ] || ! emulator_stopped; then
  echo "the README's Windows block failed (status $status):" >&2
  cat "$work/road.sh" "$work/road/road.log" "$work/road/emulator.log" >&2
  exit 1
fi
echo "The README's Windows block built my_scan.cpp against the installed prefix and ran it under Wine: 640 x 480"
