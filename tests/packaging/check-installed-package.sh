#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds the consumer program twice against that prefix
# alone, once through find_package(TavikApi) and once through pkg-config, and runs both.
# With a Python interpreter given, also imports the installed Python module from the prefix's library folder.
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
  "lib/pkgconfig/TavikApi.pc"; do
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
