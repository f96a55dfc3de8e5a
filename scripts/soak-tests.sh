#!/usr/bin/env bash
# Runs every test not labelled "timing" RUNS times in a row while one busy loop per core loads the machine, and
# stops at the first failing run. Usage: scripts/soak-tests.sh BUILD_DIR [RUNS (default 20)] [CTEST ARGS...]
# (extra ctest arguments such as -R NAME narrow the run, to chase one flaky test under the same load).
# A sanitizer tree gets the sanitizer options `make test` uses, unless the caller has set them.
# Each run's ctest output is kept in BUILD_DIR/soak-logs/run-N.log.
set -euo pipefail
# Other test runs on the machine serve and clean up the same fixed names ("TavikFC"): as root, the soak gets a
# /dev/shm of its own (one for all runs, so objects a run leaves behind still meet the next run).
if [ -z "${KEL_SOAK_OWN_SHM:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare > /dev/null; then
  export KEL_SOAK_OWN_SHM=1
  exec unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"' "$0" "$@"
fi
build_dir="$(cd "${1:?usage: soak-tests.sh BUILD_DIR [RUNS]}" && pwd)"
runs="${2:-20}"
shift $(( $# < 2 ? $# : 2 ))
cores="$(nproc)"

excluded_labels=timing
if grep -q '^KEL_SANITIZE:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
fi
# The ThreadSanitizer tree runs as `make test-tsan` runs it: without the Python tests, with its suppressions.
runner=()
if grep -q '^KEL_TSAN:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:history_size=7}"
  excluded_labels='timing|python'
  if ! "$build_dir/tests/support/kel_test_support_selftest" --gtest_list_tests > /dev/null 2>&1; then
    runner=(setarch "$(uname -m)" -R)
  fi
fi

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# Each loop also ends by itself once this script is gone (even after SIGKILL).
for _ in $(seq "$cores"); do
  (while kill -0 "$$" 2>/dev/null; do :; done) &
  load_pids+=("$!")
done

log_dir="$build_dir/soak-logs"
mkdir -p "$log_dir"
for run in $(seq "$runs"); do
  log="$log_dir/run-$run.log"
  start=$SECONDS
  if (cd "$build_dir" && "${runner[@]}" ctest -LE "$excluded_labels" -j "$cores" --output-on-failure --no-tests=error "$@") > "$log" 2>&1; then
    echo "run $run/$runs passed in $((SECONDS - start)) s"
  else
    cat "$log"
    echo "run $run/$runs FAILED after $((SECONDS - start)) s (log: $log); failed tests:"
    sed -n '/The following tests FAILED:/,$p' "$log" | tail -n +2
    exit 1
  fi
done
echo "all $runs runs passed under load ($cores busy loops, ctest -j $cores)"
