#!/usr/bin/env bash
# The remote console across the two builds: a Windows sender (under Wine) and a Linux receiver, then a Linux sender
# and a Windows receiver, over the loopback. Wine's sockets are the host's, so each side's port is the other's. The
# roles are those of tests/diagnostics/RemoteConsoleAcrossProcessesTest.cpp, in the Windows test program and in the
# Linux tree's diagnostics_remote_console_test (built there when missing). Every wait is bounded.
#   remote-console-linux.sh WINDOWS_TEST_EXE LINUX_BUILD_DIR WINE
set -euo pipefail
windows_test=$1
linux_build_dir=$(realpath -m "$2")
wine=$3
linux_test=$linux_build_dir/tests/diagnostics/diagnostics_remote_console_test
if [ ! -x "$linux_test" ]; then
  cmake --build "$linux_build_dir" --target diagnostics_remote_console_test >/dev/null ||
    { echo "the Linux tree $linux_build_dir cannot build diagnostics_remote_console_test" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-remote-console-XXXXXX")
sender_pid=
finish() {
  [ -n "$sender_pid" ] && kill -9 "$sender_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
cd "$work"

# start_sender COMMAND...: starts a sender role in the current folder; prints the port it listens on.
start_sender() {
  rm -f stop sender.log
  "$@" --kel-role remote_console_sender "$text" </dev/null >sender.log 2>&1 &
  sender_pid=$!
  for _ in $(seq 1 600); do
    port=$(tr -d '\r' <sender.log | sed -n 's/^port \([0-9][0-9]*\)$/\1/p')
    [ -n "$port" ] && return 0
    kill -0 "$sender_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the sender ($*) did not say its port:" >&2
  cat sender.log >&2
  return 1
}

# end_sender: lets the sender end (the file "stop") and waits for it.
end_sender() {
  touch stop
  wait "$sender_pid" || { echo "the sender ended with status $?:" >&2; cat sender.log >&2; return 1; }
  sender_pid=
}

text="from the Windows sender"
start_sender "$wine" "$windows_test"
if ! timeout 60 "$linux_test" --kel-role remote_console_receiver "$port" "$text" >receiver.log 2>&1; then
  echo "the Linux receiver did not get the Windows sender's line:" >&2
  cat receiver.log sender.log >&2
  exit 1
fi
end_sender

text="from the Linux sender"
start_sender "$linux_test"
if ! timeout 120 "$wine" "$windows_test" --kel-role remote_console_receiver "$port" "$text" </dev/null \
     >receiver.log 2>&1; then
  echo "the Windows receiver did not get the Linux sender's line:" >&2
  cat receiver.log sender.log >&2
  exit 1
fi
end_sender
echo "The Windows and the Linux remote console talked both ways across the loopback"
