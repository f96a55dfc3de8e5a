#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds the consumer programs and the README's program
# (examples/my_scan) against that prefix alone, each once through find_package(TavikApi) and once through
# pkg-config; runs the command framework's self-test through the installed library, and the installed demo and the
# README's programs against the installed emulator, from the prefix alone (no LD_LIBRARY_PATH: the programs' run
# path finds the library), in Software and in Freerun trigger mode.
# With a Python interpreter given, also imports the installed Python module from the prefix's library folder and
# runs the README's Python program. With KEL_INSTALL_STRIP=1 the install is stripped (cmake --install --strip).
#   check-installed-package.sh BUILD_DIR CONSUMER_SOURCE_DIR EXPECTED_VERSION [EXTRA_CXX_FLAGS] [PYTHON]
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
consumer_dir="$(cd "$2" && pwd)"
version="$3"
extra_flags="${4:-}"
python="${5:-}"
source_dir="$(cd "$consumer_dir/../../.." && pwd)"
readme_cpp_dir="$source_dir/examples/my_scan"
readme_python="$source_dir/python/examples/my_scan.py"

work="$(mktemp -d "${TMPDIR:-/tmp}/tavik-consumer-XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

if [ "${KEL_INSTALL_STRIP:-0}" = 1 ]; then
  cmake --install "$build_dir" --prefix "$prefix" --strip > "$work/install.log"
  # Nothing installed keeps its debug information.
  for binary in "$prefix/lib/libTavikApi.so.$version" "$prefix/bin/"*; do
    if readelf -S "$binary" | grep -q '\.debug_info'; then
      echo "not stripped: $binary"
      exit 1
    fi
  done
else
  cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"
fi

# What the prefix must hold: the library with its soname links, the headers, the package files.
for path in \
  "lib/libTavikApi.so" "lib/libTavikApi.so.${version%%.*}" "lib/libTavikApi.so.$version" \
  "include/NewTavikAPI/TavikInterface.h" "include/NewTavikAPI/TavikVersion.h" "include/NewTavikAPI/TavikEvent.h" \
  "lib/cmake/TavikApi/TavikApiConfig.cmake" "lib/cmake/TavikApi/TavikApiConfigVersion.cmake" \
  "lib/pkgconfig/TavikApi.pc" "bin/TavikScannerDemo" "bin/tavik-control-emulator"; do
  if [ ! -e "$prefix/$path" ]; then
    echo "not installed: $path"
    exit 1
  fi
done
# Only the interface's headers: no internal header, and of the lower layers only the delayed console and the
# command framework's self-test.
exported_lower="$prefix/include/Common/Diagnostics/DelayedConsole.h $prefix/include/Common/InterprocessTools/InterprocessCommandTest.h"
unexpected="$(find "$prefix/include" -type f \( -path '*internal*' -o -path '*Common*' \) |
  grep -vxF -e "${exported_lower%% *}" -e "${exported_lower##* }" || true)"
if [ -n "$unexpected" ]; then
  echo "internal headers installed:"
  printf '%s\n' "$unexpected"
  exit 1
fi
for header in $exported_lower; do
  [ -e "$header" ] || { echo "not installed: $header"; exit 1; }
done

cd "$work"
# find_package: the imported target carries the include folder and the library (run path set by CMake).
cmake -S "$consumer_dir" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$extra_flags" -DEXPECTED_VERSION="$version" > "$work/configure.log"
cmake --build "$work/with-cmake" > "$work/build.log"
"$work/with-cmake/tavik_consumer"
# The exported self-test, on a channel of this run, prints the results of its calls in both directions.
(cd "$work" && "$work/with-cmake/tavik_selftest_consumer" "TavikConsumerSelfTest-$$" > "$work/selftest.log")
for line in "CommanManagerClient->RegisterServices() : 1" "1234.42" "4321.12"; do
  if ! grep -qxF -- "$line" "$work/selftest.log"; then
    echo "the installed self-test did not print \"$line\":"
    cat "$work/selftest.log"
    exit 1
  fi
done
if [ "$(grep -cxF Success "$work/selftest.log")" != 2 ]; then
  echo "the installed self-test's calls failed:"
  cat "$work/selftest.log"
  exit 1
fi
cmake -S "$readme_cpp_dir" -B "$work/readme-with-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$extra_flags" > "$work/configure-readme.log"
cmake --build "$work/readme-with-cmake" > "$work/build-readme.log"

# pkg-config: the flags it gives, and nothing else.
flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs TavikApi)"
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion TavikApi)" = "$version" ]
# shellcheck disable=SC2086
c++ -std=c++17 $extra_flags -DEXPECTED_VERSION="\"$version\"" "$consumer_dir/main.cpp" -o "$work/with-pkg-config" \
  $flags -Wl,-rpath,"$prefix/lib"
"$work/with-pkg-config"
# shellcheck disable=SC2086
c++ -std=c++17 $extra_flags "$consumer_dir/selftest.cpp" -o "$work/selftest-with-pkg-config" $flags \
  -Wl,-rpath,"$prefix/lib"
# shellcheck disable=SC2086
c++ -std=c++17 $extra_flags "$readme_cpp_dir/my_scan.cpp" -o "$work/my_scan-with-pkg-config" $flags \
  -Wl,-rpath,"$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir TavikApi)"

# The installed programs, as a user starts them from the prefix. The emulator serves the fixed name "TavikFC", so
# the lock of the tests that serve it (on the folder of the shared-memory names) is held meanwhile.
exec 9< /dev/shm
flock 9
# The emulator from the prefix, serving the README's device, until stop_emulator.
start_emulator() {
  rm -f "$work/emulator-input"
  mkfifo "$work/emulator-input"
  env -u LD_LIBRARY_PATH "$prefix/bin/tavik-control-emulator" --device TavikScanner:1711-0001 --modes 64x48 "$@" \
    < "$work/emulator-input" > "$work/emulator.log" 2>&1 9>&- &
  emulator_pid=$!
  exec 8> "$work/emulator-input"
  for _ in $(seq 1 600); do grep -q READY "$work/emulator.log" && break; sleep 0.05; done
  if ! grep -q READY "$work/emulator.log"; then
    echo "the installed emulator did not start:"
    cat "$work/emulator.log"
    exit 1
  fi
}
stop_emulator() {
  if [ -n "${emulator_pid:-}" ]; then
    echo quit >&8 || true
    exec 8>&-
    wait "$emulator_pid" || true
    emulator_pid=""
  fi
}
trap 'stop_emulator; rm -rf "$work"' EXIT

# Runs a program of the prefix in its own folder with the Python module on the path; expects its exit status and,
# when given, that last line of standard error (the library may write its own lines before it).
expect_run() {
  local name="$1" status="$2" error="$3"
  shift 3
  mkdir -p "$work/run-$name"
  local got=0
  (cd "$work/run-$name" && env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/lib" "$@" > stdout.log 2> stderr.log) || got=$?
  local last_error
  last_error="$(tail -n 1 "$work/run-$name/stderr.log")"
  if [ "$got" != "$status" ] || { [ -n "$error" ] && [ "$last_error" != "$error" ]; }; then
    echo "$name: exit $got (expected $status), standard error:"
    cat "$work/run-$name/stderr.log" "$work/run-$name/stdout.log"
    echo "expected standard error: $error"
    echo "emulator:"
    cat "$work/emulator.log"
    exit 1
  fi
}

start_emulator --trigger Software
expect_run demo 0 "" "$prefix/bin/TavikScannerDemo" 1711-0001 "$work/frame.ply"
[ -s "$work/frame.ply" ] || { echo "the installed demo wrote no PLY file"; exit 1; }
expect_run demo-unlisted 1 "TavikScannerDemo: connecting 1711-9999: it is not in the list above" \
  "$prefix/bin/TavikScannerDemo" 1711-9999
expect_run readme-cpp-cmake 0 "" "$work/readme-with-cmake/my_scan"
expect_run readme-cpp-pkg-config 0 "" "$work/my_scan-with-pkg-config"
for name in readme-cpp-cmake readme-cpp-pkg-config; do
  [ -s "$work/run-$name/my_scan.ply" ] || { echo "$name wrote no PLY file"; exit 1; }
done
if [ -n "$python" ]; then
  expect_run python-software 0 "" "$python" "$readme_python"
fi
stop_emulator
# In the default free run the C++ program sets the software trigger itself; the Python module cannot, and the
# program says so.
start_emulator
expect_run readme-cpp-freerun 0 "" "$work/readme-with-cmake/my_scan"
if [ -n "$python" ]; then
  expect_run python-freerun 1 \
    "my_scan.py: triggering a frame: refused, or no answer within 50 s: is the device in Software trigger mode (emulator: --trigger Software)?" \
    "$python" "$readme_python"
fi
stop_emulator
# Each step that fails says what happened: the emulator refuses one command on purpose.
expect_fault() {
  local fault="$1" cpp_error="$2" python_error="${3:-}"
  start_emulator --trigger Software --fault "$fault"
  expect_run "readme-cpp-$fault" 1 "$cpp_error" "$work/readme-with-cmake/my_scan"
  if [ -n "$python" ] && [ -n "$python_error" ]; then
    expect_run "python-$fault" 1 "$python_error" "$python" "$readme_python"
  fi
  stop_emulator
}
expect_fault GetDevices=nobody "my_scan: listing the devices: no device listed, or no list within 10 s" \
  "my_scan.py: listing the devices: no device listed, or no list within 10 s"
expect_fault ConnectTavik=false "my_scan: connecting 1711-0001: not connected within 5 s (another program may hold it)"
expect_fault SetTriggerMode=false \
  "my_scan: setting the software trigger: refused without a reason, or no answer within 10 s"
expect_fault StartAcquisition=false "my_scan: starting the acquisition: refused, or no answer within 10 s" \
  "my_scan.py: starting the acquisition: refused, or no answer within 10 s"
expect_fault SoftwareTrigger=false "my_scan: triggering a frame: refused, or no answer within 50 s"
expect_run readme-cpp-no-control 1 \
  "my_scan: reaching Tavik Control: no answer (is it, or tavik-control-emulator, running?)" \
  "$work/readme-with-cmake/my_scan"
echo "installed demo and the README's programs ran against the installed emulator"

if [ -n "$python" ]; then
  # The modules lie beside the library they load (run path $ORIGIN); nothing of the build tree is on the path.
  for path in "lib/kelPython3Linux.py" "lib/_kelPython3Linux.so"; do
    [ -e "$prefix/$path" ] || { echo "not installed: $path"; exit 1; }
  done
  PYTHONPATH="$prefix/lib" "$python" -c "
import kelPython3Linux as k
assert k.__file__.startswith('$prefix/'), k.__file__
assert k.TavikSize(640, 480).Width == 640
print('installed Python module imported from', k.__file__)"
fi
