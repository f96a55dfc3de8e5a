#!/usr/bin/env bash
# Clients of a stopped emulator under Wine: with the emulator process stopped (SIGSTOP) after it serves, the
# Windows demo, started twice, must end by its own limits (it reports that it found no device); once the emulator
# goes on (SIGCONT), the demo connects, fetches and saves a frame.
#   stopped-emulator.sh WINDOWS_BIN_DIR WINE
# Every wait is bounded, and the emulator is ended when the script ends.
set -euo pipefail
windows_bin=$1
wine=$2

# shellcheck source=emulator-control.sh
source "$(dirname "$0")/emulator-control.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-windows-stopped-XXXXXX")
finish() {
  if [ -n "$emulator_pid" ]; then kill -CONT "$emulator_pid" 2>/dev/null || true; fi
  kill_emulator
  rm -rf "$work"
}
trap finish EXIT
cd "$work"

start_emulator "$wine" "$windows_bin/tavik-control-emulator.exe" --device TavikScanner:1711-0001 --trigger Software
# A client that waits for good is ended after this long: far above the demo's own limits.
client_limit=90
kill -STOP "$emulator_pid"
for run in 1 2; do
  status=0
  timeout "$client_limit" "$wine" "$windows_bin/TavikScannerDemo.exe" 1711-0001 frame.ply </dev/null \
    >"demo-stopped-$run.log" 2>&1 || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 0 ]; then
    echo "client $run of the stopped emulator: status $status (124: still waiting after $client_limit s)" >&2
    cat "demo-stopped-$run.log" >&2
    exit 1
  fi
done
kill -CONT "$emulator_pid"
status=0
timeout "$client_limit" "$wine" "$windows_bin/TavikScannerDemo.exe" 1711-0001 frame.ply </dev/null \
  >demo.log 2>&1 || status=$?
stop_emulator
if [ "$status" -ne 0 ] || [ ! -s frame.ply ]; then
  echo "the demo failed once the emulator went on (status $status):" >&2
  cat demo.log emulator.log >&2
  exit 1
fi
echo "Clients of the stopped emulator ended by their limits; once it went on, the demo fetched a frame"
