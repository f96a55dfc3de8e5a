#!/usr/bin/env bash
# Runs the demo in a scratch working directory, so its log files stay out of the source tree.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/tavik-demo-XXXXXX")"
cd "$work_dir"
echo "Demo working directory: $work_dir"

echo "== Diagnostics: console, delayed console and log tree"
"$build_dir/examples/diagnostics_demo"

echo "== Command framework self-test (server and client managers in one process, shortened run)"
"$build_dir/examples/InterprocessCommandTestRunner" "DemoChannel-$$" 100000 10 1000

if [ -x "$build_dir/examples/TavikScannerDemo" ] && [ -x "$build_dir/emulator/tavik-control-emulator" ]; then
  echo "== Scanner: emulator, list, connect, configure, acquire, trigger, fetch, save as PLY, disconnect"
  echo "-- starting tavik-control-emulator (stand-in for Tavik Control)"
  mkfifo emulator-input
  "$build_dir/emulator/tavik-control-emulator" --device TavikScanner:1711-0001 --modes 640x480,320x240 \
    < emulator-input > emulator.log 2>&1 &
  emulator_pid=$!
  exec 3> emulator-input  # keeps the emulator's input open until it is told to quit
  for _ in $(seq 1 200); do grep -q READY emulator.log && break; sleep 0.05; done
  grep -q READY emulator.log || { echo "the emulator did not start"; cat emulator.log; exit 1; }
  status=0
  "$build_dir/examples/TavikScannerDemo" 1711-0001 "$work_dir/frame.ply" || status=$?
  echo "-- stopping the emulator"
  echo quit >&3
  exec 3>&-
  wait "$emulator_pid" || true
  [ "$status" -eq 0 ] || { echo "scanner demo failed"; cat emulator.log; exit "$status"; }
  echo "PLY file: $work_dir/frame.ply"
fi
