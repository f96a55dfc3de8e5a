#!/usr/bin/env bash
# The project's scripts say what holds them up or stops them:
# - run-demo.sh, waiting for another run's lock of the factory channel's names, says what it waits for;
# - build-boost-mingw.sh, when apt cannot resolve a host name, reports apt's words instead of blaming the mirror.
# Both run against stand-ins (a build folder of stub programs, a stub apt-get), so nothing is built or fetched.
#   check-script-messages.sh SOURCE_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavik-scripts-XXXXXX")"
holder_pid=""
demo_pid=""
cleanup() {
  [ -z "$demo_pid" ] || kill "$demo_pid" 2>/dev/null || true
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A build folder whose programs only say they ran; the emulator serves until "quit".
mkdir -p "$work/build/examples" "$work/build/emulator"
printf '#!/bin/sh\necho stub\n' > "$work/build/examples/diagnostics_demo"
printf '#!/bin/sh\necho stub\n' > "$work/build/examples/InterprocessCommandTestRunner"
printf '#!/bin/sh\necho READY\nwhile read -r line; do [ "$line" = quit ] && break; done\necho STOPPED\n' \
  > "$work/build/emulator/tavik-control-emulator"
chmod +x "$work/build/examples/"* "$work/build/emulator/"*

# Another run holds the lock until told to let go.
mkfifo "$work/release"
lock="$work/TavikFC.lock"
( exec 9>> "$lock"; flock 9; echo held > "$work/held"; read -r _ < "$work/release" ) &
holder_pid=$!
for _ in $(seq 1 200); do [ -f "$work/held" ] && break; sleep 0.05; done
[ -f "$work/held" ] || { echo "the stand-in run did not get the lock"; exit 1; }

TMPDIR="$work" KEL_TAVIK_FC_LOCK="$lock" bash "$source_dir/scripts/run-demo.sh" "$work/build" > "$work/demo.log" 2>&1 &
demo_pid=$!
expected="-- waiting for another run of this project's tests or demo to end: it serves the factory channel TavikFC"
expected+=" (lock $lock)"
for _ in $(seq 1 200); do grep -qxF -- "$expected" "$work/demo.log" && break; sleep 0.05; done
if ! grep -qxF -- "$expected" "$work/demo.log"; then
  echo "run-demo.sh did not say what it waits for:"
  cat "$work/demo.log"
  exit 1
fi
echo released > "$work/release"
wait "$holder_pid"
holder_pid=""
if ! wait "$demo_pid"; then
  demo_pid=""
  echo "run-demo.sh failed after the lock was released:"
  cat "$work/demo.log"
  exit 1
fi
demo_pid=""
grep -q "^Demo done" "$work/demo.log" || { echo "run-demo.sh did not finish:"; cat "$work/demo.log"; exit 1; }

# apt that cannot resolve the mirror's name, as apt says it.
mkdir -p "$work/bin" "$work/cache"
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "Err:1 http://deb.debian.org/debian bookworm InRelease"
echo "  Temporary failure resolving 'deb.debian.org'"
echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'"
exit 100
STUB
chmod +x "$work/bin/apt-get"
status=0
PATH="$work/bin:$PATH" XDG_CACHE_HOME="$work/cache" TMPDIR="$work" BOOST_DEBIAN_VERSION=1.74.0-99 \
  bash "$source_dir/scripts/build-boost-mingw.sh" > "$work/boost.log" 2>&1 || status=$?
expected_end="E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving"
expected_end+=" 'deb.debian.org'"$'\n'"build-boost-mingw: apt could not resolve a host name (its words above): the"
expected_end+=" network or the name service fails, not the mirror"
if [ "$status" = 0 ] || [ "$(tail -n 2 "$work/boost.log")" != "$expected_end" ] ||
   grep -q "does the mirror" "$work/boost.log"; then
  echo "build-boost-mingw.sh did not report apt's resolution error as it is (status $status):"
  cat "$work/boost.log"
  exit 1
fi
echo "the scripts said what held them up"
