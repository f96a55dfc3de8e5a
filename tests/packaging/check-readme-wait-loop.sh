#!/usr/bin/env bash
# Runs the README's block that starts the emulator and waits for it, as it stands, while another emulator already
# serves the factory channel: the block's emulator cannot start, and the wait must end with its message in
# emulator.log instead of spinning for ever. Then, with the first emulator gone, the same block reaches READY.
#   check-readme-wait-loop.sh README EMULATOR
set -euo pipefail
readme=$1
emulator=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-wait-loop-XXXXXX")
first_pid=
finish() {
  [ -n "$first_pid" ] && kill "$first_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

block=$(awk '/^```/ { if (inside) exit; fence = 1; next }
             fence && $0 == "mkfifo emulator-input" { inside = 1 }
             { fence = 0 }
             inside { print }' "$readme")
[ -n "$block" ] || { echo "README.md has no block that begins with: mkfifo emulator-input" >&2; exit 1; }
mkdir "$work/bin" "$work/first" "$work/second" "$work/alone"
ln -s "$emulator" "$work/bin/tavik-control-emulator"
# The block as written, then what ends its emulator, if it runs (in a subshell: a fifo nobody reads any more raises
# SIGPIPE).
printf '%s\n(echo quit >&3) 2>/dev/null; wait $! 2>/dev/null; true\n' "$block" >"$work/block.sh"

# The lock of the tests that serve the fixed name "TavikFC" (on the folder of the shared-memory names).
exec 9</dev/shm
flock 9

(cd "$work/first" && exec "$emulator" --device TavikScanner:1711-0009 </dev/null >emulator.log 2>&1 9>&-) &
first_pid=$!
for _ in $(seq 1 600); do grep -q READY "$work/first/emulator.log" 2>/dev/null && break; sleep 0.05; done
grep -q READY "$work/first/emulator.log" || { echo "the first emulator did not start" >&2; exit 1; }

status=0
(cd "$work/second" && PATH=$work/bin:$PATH timeout 60 bash "$work/block.sh" 9>&-) || status=$?
expected="tavik-control-emulator: another emulator serves the factory channel TavikFC on this machine; stop it first"
if [ "$status" -ne 0 ] || ! grep -qxF "$expected" "$work/second/emulator.log"; then
  echo "the README's wait loop did not end with the emulator's message (status $status; 124: it still waited):" >&2
  cat "$work/second/emulator.log" >&2
  exit 1
fi
kill "$first_pid"
wait "$first_pid" || true
first_pid=

(cd "$work/alone" && PATH=$work/bin:$PATH timeout 60 bash "$work/block.sh" 9>&-) || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^READY' "$work/alone/emulator.log" || ! grep -q STOPPED "$work/alone/emulator.log"; then
  echo "the README's block did not start and stop the emulator alone (status $status):" >&2
  cat "$work/alone/emulator.log" >&2
  exit 1
fi
echo "The README's wait loop ends with the emulator's message when it cannot start, and at READY when it can"
