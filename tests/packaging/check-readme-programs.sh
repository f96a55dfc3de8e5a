#!/usr/bin/env bash
# Fails when a program the README shows differs from its file, which the installed-package test builds and runs:
# each file must appear in README.md as one whole fenced block (the block that begins with the file's first line).
#   check-readme-programs.sh README FILE...
set -euo pipefail
readme="$1"
shift
status=0
for file in "$@"; do
  first="$(head -n 1 "$file")"
  block="$(awk -v first="$first" '
    /^```/ { if (inside) exit; fence = 1; next }
    fence && $0 == first { inside = 1 }
    { fence = 0 }
    inside { print }' "$readme")"
  if [ -z "$block" ]; then
    echo "README.md shows no block that begins with: $first"
    status=1
  elif ! diff -u <(printf '%s\n' "$block") "$file"; then
    echo "README.md's block differs from $file (above)"
    status=1
  fi
done
exit "$status"
