#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds the consumer program twice against that prefix
# alone, once through find_package(TavikApi) and once through pkg-config, and runs both; then runs the installed
# demo against the installed emulator, from the prefix alone (no LD_LIBRARY_PATH: the programs' run path finds the
# library). With a Python interpreter given, also imports the installed Python module from the prefix's library
# folder.
#   check-installed-package.sh BUILD_DIR CONSUMER_SOURCE_DIR EXPECTED_VERSION [EXTRA_CXX_FLAGS] [PYTHON]
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
consumer_dir="$(cd "$2" && pwd)"
version="$3"
extra_flags="${4:-}"
python="${5:-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tavik-consumer-XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"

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
# Only the interface's headers: no internal header and nothing of the framework.
if find "$prefix/include" -path '*internal*' -o -path '*Common*' | grep -q .; then
  echo "internal headers installed:"
  find "$prefix/include" -path '*internal*' -o -path '*Common*'
  exit 1
fi

cd "$work"
# find_package: the imported target carries the include folder and the library (run path set by CMake).
cmake -S "$consumer_dir" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$extra_flags" -DEXPECTED_VERSION="$version" > "$work/configure.log"
cmake --build "$work/with-cmake" > "$work/build.log"
"$work/with-cmake/tavik_consumer"

# pkg-config: the flags it gives, and nothing else.
flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs TavikApi)"
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion TavikApi)" = "$version" ]
# shellcheck disable=SC2086
c++ -std=c++17 $extra_flags -DEXPECTED_VERSION="\"$version\"" "$consumer_dir/main.cpp" -o "$work/with-pkg-config" \
  $flags -Wl,-rpath,"$prefix/lib"
"$work/with-pkg-config"

# The installed programs, as a user starts them from the prefix. The emulator serves the fixed name "TavikFC", so
# the machine-wide lock of the tests that serve it is held meanwhile.
exec 9>> /tmp/kel-test-TavikFC.lock
chmod 0666 /tmp/kel-test-TavikFC.lock 2>/dev/null || true
flock 9
mkfifo "$work/emulator-input"
env -u LD_LIBRARY_PATH "$prefix/bin/tavik-control-emulator" --device TavikScanner:PKG-0001 --modes 64x48 \
  < "$work/emulator-input" > "$work/emulator.log" 2>&1 9>&- &
emulator_pid=$!
exec 8> "$work/emulator-input"
trap 'echo quit >&8; exec 8>&-; wait "$emulator_pid" || true; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do grep -q READY "$work/emulator.log" && break; sleep 0.05; done
grep -q READY "$work/emulator.log" || { echo "the installed emulator did not start:"; cat "$work/emulator.log"; exit 1; }
if ! env -u LD_LIBRARY_PATH "$prefix/bin/TavikScannerDemo" PKG-0001 "$work/frame.ply" > "$work/demo.log" 2>&1; then
  echo "the installed demo failed:"
  cat "$work/demo.log" "$work/emulator.log"
  exit 1
fi
[ -s "$work/frame.ply" ] || { echo "the installed demo wrote no PLY file"; exit 1; }
echo "installed demo ran against the installed emulator"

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
