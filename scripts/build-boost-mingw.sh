#!/usr/bin/env bash
# Provides Boost 1.74 for 64-bit Windows (MinGW-w64, the POSIX thread flavour of cmake/MinGW-w64.cmake), built from
# Debian's source package boost1.74: the headers, and the compiled libraries the project uses (serialization, thread,
# filesystem, system, chrono, date_time) as static libraries, with Boost's CMake package files.
#
# The result is cached outside any build tree, in ${XDG_CACHE_HOME:-$HOME/.cache}/tavik/boost-1.74-mingw64/<Debian
# version>-runtime-shared, and reused by later runs. The Debian version is BOOST_DEBIAN_VERSION when set, else that of
# the installed libboost1.74-dev (the Boost the Linux build uses), else the newest one the mirror offers.
#
# The source comes through apt with a private state folder and source list, made of the machine's own Debian
# entries turned into deb-src ones: the machine's apt configuration is not changed.
#
# Usage: scripts/build-boost-mingw.sh [--print-prefix]
#   Prints the installation prefix on its last line. --print-prefix prints the prefix and exits 0 if the cache is
#   complete, 1 if not, without building. JOBS sets the parallel jobs of the build (default: nproc).
set -euo pipefail

readonly mingw_cxx=x86_64-w64-mingw32-g++-posix
readonly mingw_prefix=x86_64-w64-mingw32
readonly source_package=boost1.74
readonly boost_libraries=(serialization thread filesystem system chrono date_time)
readonly cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tavik/boost-1.74-mingw64"
# Written last: a prefix without it is a partial build, removed and built again.
readonly complete_marker=.complete
# Part of the cache key: a build for another C++ run-time linkage is another build.
readonly runtime_link=shared

print_only=false
case "${1:-}" in
  --print-prefix) print_only=true ;;
  "") ;;
  *) echo "usage: $0 [--print-prefix]" >&2; exit 2 ;;
esac

jobs=${JOBS:-$(nproc)}
work_dir=
apt_options=()

fail() {
  echo "build-boost-mingw: $*" >&2
  exit 1
}

step() {
  echo "build-boost-mingw: $*" >&2
}

# Ends with apt's own words when apt could not resolve a host name (no network, or no name service): the mirror
# is not at fault then. Otherwise ends with the message given. The logs are apt's output.
fail_with_apt_reason() {
  local message=$1 unresolved
  shift
  unresolved=$(grep -h -i 'resolv' "$@" 2>/dev/null | awk '!seen[$0]++' || true)
  if [ -n "$unresolved" ]; then
    printf '%s\n' "$unresolved" >&2
    fail "apt could not resolve a host name (its words above): the network or the name service fails, not the mirror"
  fi
  fail "$message"
}

cleanup() {
  if [ -n "$work_dir" ]; then
    rm -rf "$work_dir"
  fi
}
trap cleanup EXIT

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs the Debian package that provides a missing tool (through the machine's own apt configuration).
ensure_tool() {
  local tool=$1 package=$2
  command -v "$tool" >/dev/null && return
  step "installing the package $package (for $tool)"
  if ! DEBIAN_FRONTEND=noninteractive run_as_root apt-get install -y -qq --no-install-recommends "$package" \
      >"$work_dir/install-$package.log" 2>&1; then
    cat "$work_dir/install-$package.log" >&2
    fail "could not install the package $package, which provides $tool"
  fi
}

installed_source_version() {
  dpkg-query -W -f='${Status} ${source:Version}\n' libboost1.74-dev 2>/dev/null |
    awk '$1 == "install" && $3 == "installed" { print $4 }' || true
}

# The machine's enabled Debian entries (suite = this release's codename or codename-*, Debian's archive key when
# a key is named), turned into deb-src entries. One-line .list files and deb822 .sources files are both read.
write_private_source_list() {
  local list_file=$1 parts_dir=$2 codename file
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || fail "cannot tell the Debian release (no VERSION_CODENAME in /etc/os-release)"

  : >"$list_file"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" '
      $1 != "deb" { next }
      {
        options = ""; first = 2
        if ($2 ~ /^\[/) {
          for (first = 2; first <= NF; first++) { options = options " " $first; if ($first ~ /\]$/) break }
          first++
        }
        uri = $first; suite = $(first + 1)
        if (suite != codename && index(suite, codename "-") != 1) next
        if (options ~ /signed-by=/ && options !~ /debian-archive/) next
        line = "deb-src" options " " uri " " suite
        for (i = first + 2; i <= NF; i++) line = line " " $i
        print line
      }' "$file" >>"$list_file"
  done

  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # Paragraphs are separated by blank lines; continuation lines (inline keys) start with a space.
    awk -v codename="$codename" '
      function flush(   i, n, suites, kept, line) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && (signed == "" || signed ~ /debian-archive/)) {
          n = split(suite_list, suites, " "); kept = ""
          for (i = 1; i <= n; i++)
            if (suites[i] == codename || index(suites[i], codename "-") == 1) kept = kept " " suites[i]
          if (kept != "") {
            print "Types: deb-src"
            print "Suites:" kept
            printf "%s", rest
            print ""
          }
        }
        types = ""; enabled = ""; signed = ""; suite_list = ""; rest = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { types = $0; sub(/^Types:[ \t]*/, "", types); next }
      /^Suites:/ { suite_list = $0; sub(/^Suites:[ \t]*/, "", suite_list); next }
      /^Enabled:/ { enabled = $2 }
      /^Signed-By:/ { signed = $0 }
      { rest = rest $0 "\n" }
      END { flush() }' "$file" >"$parts_dir/$(basename "$file")"
  done

  if [ ! -s "$list_file" ] && ! grep -qs '^Types: deb-src' "$parts_dir"/*.sources; then
    fail "no Debian '$codename' entry found in /etc/apt/sources.list or /etc/apt/sources.list.d/"
  fi
}

# A private apt state: its own lists, cache and source list; the machine's apt.conf settings (proxies and the
# like) still apply.
update_private_apt() {
  local apt_dir=$work_dir/apt
  mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  write_private_source_list "$apt_dir/sources.list" "$apt_dir/sources.list.d"
  apt_options=(
    -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "APT::Sandbox::User=$(id -un)"
  )
  step "reading the source package index"
  # A mirror without deb-src for one of the suites only warns here: the download below says whether it matters.
  if ! apt-get "${apt_options[@]}" -q update >"$work_dir/apt-update.log" 2>&1; then
    step "warning: apt-get update reported errors (continuing):"
    cat "$work_dir/apt-update.log" >&2
  fi
}

newest_source_version() {
  apt-cache "${apt_options[@]}" showsrc --only-source "$source_package" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

download_and_unpack() {
  local version=$1 download_dir=$work_dir/download
  mkdir -p "$download_dir"
  step "downloading $source_package $version"
  if ! (cd "$download_dir" && apt-get "${apt_options[@]}" -q source --download-only "$source_package=$version") \
      >"$work_dir/apt-source.log" 2>&1; then
    cat "$work_dir/apt-update.log" "$work_dir/apt-source.log" >&2
    local missing="could not download the source package $source_package=$version (does the mirror still carry"
    missing+=" this version? BOOST_DEBIAN_VERSION chooses another)"
    fail_with_apt_reason "$missing" "$work_dir/apt-update.log" "$work_dir/apt-source.log"
  fi
  ensure_tool dpkg-source dpkg-dev
  step "unpacking and applying Debian's patches"
  if ! dpkg-source -x "$download_dir/${source_package}_${version#*:}.dsc" "$work_dir/source" \
      >"$work_dir/dpkg-source.log" 2>&1; then
    cat "$work_dir/dpkg-source.log" >&2
    fail "could not unpack the source package"
  fi
}

# b2 itself is built with the native compiler; the libraries with the MinGW one, as static libraries for 64-bit
# Windows, the C++ standard of the project, and Windows threads inside Boost.Thread.
build_and_install() {
  local prefix=$1 source_dir=$work_dir/source log=$work_dir/b2.log
  step "building b2 (Boost's build tool)"
  # Debian's source leaves out b2's generated parser; it is made from its grammar, as Debian's own build does.
  ensure_tool bison bison
  if ! (cd "$source_dir/tools/build" && bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y &&
      cd "$source_dir" && ./bootstrap.sh --with-toolset=gcc) >"$work_dir/bootstrap.log" 2>&1; then
    cat "$work_dir/bootstrap.log" "$source_dir/bootstrap.log" >&2 2>/dev/null || true
    fail "could not build b2"
  fi

  command -v "$mingw_cxx" >/dev/null || fail "$mingw_cxx not found (package g++-mingw-w64-x86-64-posix)"
  cat >"$work_dir/user-config.jam" <<EOF
using gcc : mingw : $mingw_cxx
  : <archiver>$mingw_prefix-ar <ranlib>$mingw_prefix-ranlib <rc>$mingw_prefix-windres ;
EOF

  local with_libraries=() library
  for library in "${boost_libraries[@]}"; do
    with_libraries+=("--with-$library")
  done
  step "building ${boost_libraries[*]} with $jobs jobs (log: b2.log in the prefix)"
  mkdir -p "$prefix"
  # runtime-link=shared: TavikApi.dll and the programs share MinGW's run-time DLLs (cmake/windows/CMakeLists.txt).
  if ! (cd "$source_dir" && ./b2 -j "$jobs" -q --ignore-site-config --user-config="$work_dir/user-config.jam" \
      --build-dir="$work_dir/b2-build" --prefix="$prefix" --layout=system "${with_libraries[@]}" \
      toolset=gcc-mingw target-os=windows threadapi=win32 binary-format=pe abi=ms architecture=x86 \
      address-model=64 link=static runtime-link=$runtime_link variant=release cxxstd=17 install) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    cp "$log" "$prefix/b2.log" 2>/dev/null || true
    fail "the Boost build failed (last lines above; full log: $prefix/b2.log)"
  fi
  cp "$log" "$prefix/b2.log"

  for library in "${boost_libraries[@]}"; do
    [ -f "$prefix/lib/libboost_$library.a" ] || fail "the build did not install libboost_$library.a"
  done
  [ -f "$prefix/include/boost/interprocess/ipc/message_queue.hpp" ] || fail "the build did not install the headers"
}

main() {
  local version prefix
  version=${BOOST_DEBIAN_VERSION:-$(installed_source_version)}
  if [ -z "$version" ] && ! $print_only; then
    work_dir=$(mktemp -d "${TMPDIR:-/tmp}/boost-mingw.XXXXXX")
    update_private_apt
    version=$(newest_source_version)
    if [ -z "$version" ]; then
      cat "$work_dir/apt-update.log" >&2
      fail_with_apt_reason "the mirror offers no source package $source_package (apt's output above)" \
        "$work_dir/apt-update.log"
    fi
  fi
  [ -n "$version" ] || fail "no Debian version known without the network (install libboost1.74-dev)"
  prefix=$cache_root/$version-runtime-$runtime_link

  if $print_only; then
    echo "$prefix"
    [ -f "$prefix/$complete_marker" ]
    return
  fi

  # One build at a time per machine for a version; a second caller waits, then finds the cache complete.
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock-$version"
  flock 9
  if [ -f "$prefix/$complete_marker" ]; then
    echo "$prefix"
    return
  fi

  if [ -e "$prefix" ]; then
    step "removing the partial build in $prefix"
    rm -rf "$prefix"
  fi
  if [ -z "$work_dir" ]; then
    work_dir=$(mktemp -d "${TMPDIR:-/tmp}/boost-mingw.XXXXXX")
    update_private_apt
  fi
  download_and_unpack "$version"
  build_and_install "$prefix"
  echo "$source_package $version; $mingw_cxx; libraries: ${boost_libraries[*]}" >"$prefix/$complete_marker"
  step "done"
  echo "$prefix"
}

main
