#!/usr/bin/env bash
# make test: the normal, the ASan+UBSan, the ThreadSanitizer and the Windows tree, each built and then tested, in
# that order; the first failure ends the run.
#
# Building takes most of the time, and a tree's tests mostly wait (timeouts, peers, the timing tests one at a time),
# so the next trees are built while a tree is tested: one after the other, in the background, at idle priority
# (SCHED_IDLE). The scheduler gives such a process only CPU time that nothing else wants, and takes it back as soon as
# a test's thread wakes, so the tests, the timing tests among them, run as on a machine without the build.
#
# Environment: JOBS (parallel jobs), and the tree folders of the Makefile (BUILD_DIR, ASAN_DIR, ...), passed through.
set -euo pipefail
cd "$(dirname "$0")/.."

make_command=(make --no-print-directory WERROR=ON)
make_tree() { "${make_command[@]}" "$@"; }

# Where the scheduler has no idle class (or does not let us use it), the lowest priority of the normal class.
if chrt --idle 0 true 2>/dev/null; then
  idle=(chrt --idle 0)
else
  idle=(nice -n 19)
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/kel-test-all.XXXXXX")
background=
stop_background() {
  if [ -n "$background" ]; then
    kill -- -"$background" 2>/dev/null || kill "$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
  fi
  rm -rf "$logs"
}
trap stop_background EXIT

# The first tree alone: it also installs what is missing, which the builds in the background then find in place.
make_tree build

# The builds in the background, in the order their tests run (tree:make target). Each writes its exit status when
# it ends; the chain stops at the first that fails, and says when it has ended. set -m gives the chain a process
# group of its own, ended as a whole on exit.
set -m
(
  set +e
  trap 'touch "$logs/chain.ended"' EXIT
  for step in asan:build-asan tsan:build-tsan windows:prepare-windows; do
    tree=${step%%:*}
    "${idle[@]}" "${make_command[@]}" "${step#*:}" >"$logs/$tree.log" 2>&1
    status=$?
    echo "$status" >"$logs/$tree.status"
    [ "$status" -eq 0 ] || exit "$status"
  done
) </dev/null &
background=$!
set +m

# Waits for the background build of <tree>, then shows what it printed.
await_build() {
  local tree=$1
  while [ ! -f "$logs/$tree.status" ]; do
    if [ -f "$logs/chain.ended" ] && [ ! -f "$logs/$tree.status" ]; then
      echo "the background builds ended before the $tree tree was built" >&2
      cat "$logs/$tree.log" 2>/dev/null || true
      exit 1
    fi
    sleep 1
  done
  echo "=== build of the $tree tree (in the background) ==="
  cat "$logs/$tree.log"
  if [ "$(cat "$logs/$tree.status")" != 0 ]; then
    echo "the build of the $tree tree failed" >&2
    exit 1
  fi
}

make_tree test-normal
await_build asan
make_tree test-asan
await_build tsan
make_tree test-tsan
await_build windows
make_tree test-windows
