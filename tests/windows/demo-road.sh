#!/usr/bin/env bash
# The demo road under Wine: the Windows emulator and the Windows TavikScannerDemo list, connect, trigger, fetch and
# save a PLY; the Linux emulator and demo do the same for the same mode. The two files must be equal byte for byte
# apart from the frame's time stamp (frame_start_time, the 4 bytes before the last value of the file).
#   demo-road.sh WINDOWS_BIN_DIR LINUX_BUILD_DIR WINE
# Every wait is bounded, and every program still running at the end is ended.
set -euo pipefail
windows_bin=$1
linux_build=$2
wine=$3

emulator_options=(--device TavikScanner:1711-0001 --modes 640x480,320x240 --trigger Software)
for program in "$linux_build/emulator/tavik-control-emulator" "$linux_build/examples/TavikScannerDemo"; do
  if [ ! -x "$program" ]; then
    echo "The Linux reference is missing: $program (build the Linux tree first, e.g. 'make build', or name" \
         "another with LINUX_BUILD_DIR)" >&2
    exit 1
  fi
done

# shellcheck source=emulator-control.sh
source "$(dirname "$0")/emulator-control.sh"
work_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavik-windows-road-XXXXXX")
finish() {
  kill_emulator
  rm -rf "$work_dir"
}
trap finish EXIT

# road FOLDER LAUNCHER EMULATOR DEMO: runs the emulator and the demo (through LAUNCHER when it is not empty) in
# FOLDER, and leaves frame.ply, emulator.log and demo.log there.
road() {
  local folder=$1 launcher=$2 emulator=$3 demo=$4
  mkdir -p "$folder"
  cd "$folder"
  start_emulator ${launcher:+"$launcher"} "$emulator" "${emulator_options[@]}" || return 1
  local status=0
  timeout 120 ${launcher:+"$launcher"} "$demo" 1711-0001 frame.ply </dev/null >demo.log 2>&1 9>&- || status=$?
  stop_emulator || status=1
  if [ "$status" -ne 0 ] || [ ! -s frame.ply ]; then
    echo "$folder: the demo failed (status $status)" >&2
    cat demo.log emulator.log >&2
    return 1
  fi
  cd - >/dev/null
}

echo "== Windows: tavik-control-emulator.exe and TavikScannerDemo.exe under Wine"
road "$work_dir/windows" "$wine" "$windows_bin/tavik-control-emulator.exe" "$windows_bin/TavikScannerDemo.exe"
cat "$work_dir/windows/demo.log"
# The emulator and the library remove the names they made when they end (Boost keeps them as files in its folder of
# the Wine prefix): a name left behind would stop the next emulator from starting.
left=$(find "$WINEPREFIX/drive_c/ProgramData/boost_interprocess" -type f -name 'Tavik*' 2>/dev/null || true)
if [ -n "$left" ]; then
  echo "names left behind after the Windows emulator and demo ended:" >&2
  echo "$left" >&2
  exit 1
fi

echo "== Linux reference: $linux_build"
# "TavikFC" is one name among the shared-memory names of Linux programs: wait for any test run of this project that
# serves it (they lock the folder of those names).
exec 9</dev/shm
if ! flock -w 600 9; then
  echo "the lock of the TavikFC names (/dev/shm) was not free within 600 s" >&2
  exit 1
fi
road "$work_dir/linux" "" "$linux_build/emulator/tavik-control-emulator" "$linux_build/examples/TavikScannerDemo"
exec 9>&-

# Both demos worked on the same mode and frame.
for side in windows linux; do
  for line in "capturing mode 640 x 480, software trigger" "frame 1: 640 x 480"; do
    grep -qF "$line" "$work_dir/$side/demo.log" || { echo "$side demo did not say: $line" >&2; exit 1; }
  done
done

windows_ply=$work_dir/windows/frame.ply
linux_ply=$work_dir/linux/frame.ply
size=$(stat -c %s "$linux_ply")
# The time stamp's place: the last element ends with frame_start_time and frame_duration (4-byte floats).
header_end=$(head -c 4096 "$linux_ply" | sed -n '1,/^end_header$/p' | tail -n 3)
if [ "$header_end" != $'property float frame_start_time\nproperty float frame_duration\nend_header' ]; then
  echo "the Linux PLY does not end with frame_start_time, frame_duration" >&2
  exit 1
fi
if [ "$(stat -c %s "$windows_ply")" != "$size" ]; then
  echo "the PLY files differ in size: Windows $(stat -c %s "$windows_ply"), Linux $size bytes" >&2
  exit 1
fi
if ! cmp <(head -c $((size - 8)) "$windows_ply") <(head -c $((size - 8)) "$linux_ply") ||
   ! cmp <(tail -c 4 "$windows_ply") <(tail -c 4 "$linux_ply"); then
  echo "the PLY files differ outside the time stamp (first differences, offset and octal bytes Windows/Linux):" >&2
  cmp -l "$windows_ply" "$linux_ply" | head -5 >&2
  exit 1
fi
echo "Demo road: the Windows PLY equals the Linux PLY ($size bytes) apart from the 4-byte frame_start_time"
