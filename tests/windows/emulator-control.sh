# Starting and ending an emulator in the Windows test scripts (sourced): it runs in the current folder, its standard
# input a fifo kept open on descriptor 3 until stop_emulator, its output in emulator.log. Every wait is bounded.
emulator_pid=

# start_emulator COMMAND...: starts it and waits (at most 60 s) for its READY line; false, with its log, without.
start_emulator() {
  mkfifo emulator-input
  "$@" <emulator-input >emulator.log 2>&1 9>&- &
  emulator_pid=$!
  exec 3>emulator-input
  local waited=0
  until grep -q READY emulator.log; do
    if [ "$waited" -ge 600 ] || ! kill -0 "$emulator_pid" 2>/dev/null; then
      echo "$PWD: the emulator did not start within 60 s" >&2
      cat emulator.log >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# stop_emulator: tells it to quit and waits (at most 30 s) for its end; false when it still runs.
stop_emulator() {
  echo quit >&3
  exec 3>&-
  local waited=0
  while kill -0 "$emulator_pid" 2>/dev/null && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$emulator_pid" 2>/dev/null; then
    echo "$PWD: the emulator did not end within 30 s of quit" >&2
    return 1
  fi
  wait "$emulator_pid" || true
  emulator_pid=
}

# kill_emulator: ends one that still runs at once (the scripts' exit traps).
kill_emulator() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then kill -9 "$emulator_pid" 2>/dev/null || true; fi
}
