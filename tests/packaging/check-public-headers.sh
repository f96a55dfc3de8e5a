#!/usr/bin/env bash
# Holds the public headers to the rule of the public interface: a public header includes other public headers and
# the standard library only; NewTavikAPI/TavikEvent.h alone also includes Boost.Thread's future, which its
# asynchronous results are. Anything else (another Boost header, Common/, internal/) would have to be installed
# and found by every user.
#   check-public-headers.sh PUBLIC_INCLUDE_DIR     (the build tree's folder of links to the public headers)
set -euo pipefail
root="$1"

failed=0
count=0
while IFS= read -r header; do
  relative="${header#"$root"/}"
  count=$((count + 1))
  # '#include <memory>' -> 'memory'; '#include "NewTavikAPI/Tavik.h"' -> 'NewTavikAPI/Tavik.h'
  while IFS= read -r included; do
    if [[ "$included" != */* && "$included" != *.* ]]; then
      continue  # a standard library header
    elif [ -e "$root/$included" ]; then
      continue  # another public header
    elif [ "$relative" = "NewTavikAPI/TavikEvent.h" ] && [ "$included" = "boost/thread/future.hpp" ]; then
      continue
    fi
    echo "$relative includes $included, which is neither public nor the standard library"
    failed=1
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1/p' "$header")
done < <(find -L "$root" -type f -name '*.h' | sort)

if [ "$count" -eq 0 ]; then
  echo "no public header found below $root"
  exit 1
fi
echo "$count public headers checked"
exit "$failed"
