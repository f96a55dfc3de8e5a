#!/usr/bin/env bash
# Runs the demo in a scratch working directory, so its log files stay out of the source tree, and ends with one
# line that says what ran and where its files are.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/tavik-demo-XXXXXX")"
cd "$work_dir"
echo "Demo working directory: $work_dir"

ran=()
ply_files=()

echo "== Diagnostics: console, delayed console and log tree"
"$build_dir/examples/diagnostics_demo"
ran+=("diagnostics")

echo "== Command framework self-test (server and client managers in one process, shortened run)"
"$build_dir/examples/InterprocessCommandTestRunner" "DemoChannel-$$" 100000 10 1000
ran+=("command framework self-test")

if [ -x "$build_dir/emulator/tavik-control-emulator" ]; then
  # "TavikFC" is one name among this machine's shared-memory names: wait for any test run of this project that
  # serves it. They all lock the folder of those names itself, so runs with a /dev/shm of their own never wait on
  # each other and nothing is left behind (KEL_TAVIK_FC_LOCK names another file for the script's own test).
  lock_file="${KEL_TAVIK_FC_LOCK:-/dev/shm}"
  exec 9< "$lock_file"
  if ! flock -n 9; then
    echo "-- waiting for another run of this project's tests or demo to end: it serves the factory channel TavikFC" \
      "(lock $lock_file)"
    flock 9
  fi
  echo "-- starting tavik-control-emulator (stand-in for Tavik Control)"
  mkfifo emulator-input
  # Software-triggered, as the Python demo cannot change the trigger mode; the C++ demo sets what it needs.
  "$build_dir/emulator/tavik-control-emulator" --device TavikScanner:1711-0001 --modes 640x480,320x240 \
    --trigger Software < emulator-input > emulator.log 2>&1 9>&- &
  emulator_pid=$!
  exec 3> emulator-input  # keeps the emulator's input open until it is told to quit
  for _ in $(seq 1 200); do grep -q READY emulator.log && break; sleep 0.05; done
  grep -q READY emulator.log || { echo "the emulator did not start"; cat emulator.log; exit 1; }
  status=0
  if [ -x "$build_dir/examples/TavikScannerDemo" ]; then
    echo "== Scanner: emulator, list, connect, configure, acquire, trigger, fetch, save as PLY, disconnect"
    "$build_dir/examples/TavikScannerDemo" 1711-0001 "$work_dir/frame.ply" || status=$?
    [ "$status" -eq 0 ] && ran+=("C++ scanner demo") && ply_files+=("frame.ply")
  fi
  if [ "$status" -eq 0 ] && [ -f "$build_dir/python/kelPython3Linux.py" ]; then
    echo "== Python: list, connect, trigger, fetch, maps as NumPy arrays, save as PLY, disconnect"
    PYTHONPATH="$build_dir/python" /usr/bin/python3 "$source_dir/python/examples/tavik_scanner_demo.py" \
      1711-0001 "$work_dir/frame-python.ply" || status=$?
    [ "$status" -eq 0 ] && ran+=("Python scanner demo") && ply_files+=("frame-python.ply")
  fi
  echo "-- stopping the emulator"
  echo quit >&3
  exec 3>&-
  wait "$emulator_pid" || true
  exec 9>&-
  [ "$status" -eq 0 ] || { echo "scanner demo failed"; cat emulator.log; exit "$status"; }
fi

summary="$(printf '%s, ' "${ran[@]}")"
summary="Demo done: ${summary%, }"
if [ ${#ply_files[@]} -gt 0 ]; then
  summary+="; PLY files $(printf '%s, ' "${ply_files[@]}" | sed 's/, $//') in $work_dir"
else
  summary+="; logs in $work_dir"
fi
echo "$summary (the folder can be removed: rm -rf $work_dir)"
