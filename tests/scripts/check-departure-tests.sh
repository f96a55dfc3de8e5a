#!/usr/bin/env bash
# The README's tables of deliberate departures name, in their last column, the tests that hold each row. Fails
# when a row names no test, or names one that is not in the tree:
#   `Suite.Case`            a TEST, TEST_F or TEST_P of that suite and case in tests/
#   `Suite.*`, `A/*Part*`   a test suite of that name; the text between the stars appears in tests/
#   `Suite`                 a test suite, or a test or test program that a CMakeLists.txt under tests/ names
#   `file.py::test_name`    a function of that name in tests/python/file.py
#   check-departure-tests.sh SOURCE_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
readme="$source_dir/README.md"
tests="$source_dir/tests"

# Last cell of every row of the departures section's tables (not the header and separator rows).
held_by="$(awk '
  /^## / { inside = ($0 == "## Deliberate departures from the reference design") }
  inside && /^\| / && !/^\| (Reference design|---)/ {
    line = $0; sub(/ *\| *$/, "", line); n = split(line, cells, / \| /); print NR ": " cells[n]
  }' "$readme")"
if [ -z "$held_by" ]; then
  echo "no departures table found in $readme"
  exit 1
fi

suite_exists() {
  grep -rqE "^(TEST|TEST_F|TEST_P)\($1," "$tests" --include='*.cpp'
}

failed=0
rows=0
names=0
while IFS= read -r row; do
  rows=$((rows + 1))
  line="${row%%:*}"
  cell="${row#*: }"
  mapfile -t named < <(grep -oE '`[^`]+`' <<<"$cell" | tr -d '`')
  if [ "${#named[@]}" -eq 0 ]; then
    echo "README.md:$line names no test: $cell"
    failed=1
    continue
  fi
  for name in "${named[@]}"; do
    names=$((names + 1))
    found=1
    if [[ "$name" == *.py::* ]]; then
      grep -qE "^def ${name##*::}\(" "$tests/python/${name%%::*}" 2>/dev/null || found=0
    elif [[ "$name" == *'*'* ]]; then
      # One of the parts without a star (Prefix/Suite.*, Suite/*Param*) is the suite.
      suite_found=0
      read -ra parts <<<"$(tr './' '  ' <<<"$name")"
      for part in "${parts[@]}"; do
        [[ "$part" == *'*'* ]] || ! suite_exists "$part" || suite_found=1
      done
      [ "$suite_found" = 1 ] || found=0
      fixed="$(sed -E 's/^[^*]*\*//; s/\*.*$//' <<<"${name##*/}")"
      [ -z "$fixed" ] || grep -rqF -- "$fixed" "$tests" --include='*.cpp' || found=0
    elif [[ "$name" == *.* ]]; then
      grep -rqE "^(TEST|TEST_F|TEST_P)\(${name%%.*}, *${name#*.}\)" "$tests" --include='*.cpp' || found=0
    else
      suite_exists "$name" ||
        grep -rqE "(add_test\(NAME|kel_add_test\(|add_executable\(|kel_add_windows_test\() *$name\b" "$tests" \
          --include=CMakeLists.txt ||
        found=0
    fi
    if [ "$found" = 0 ]; then
      echo "README.md:$line names $name, which is not in tests/"
      failed=1
    fi
  done
done <<<"$held_by"
echo "$rows departures rows, $names named tests checked"
exit "$failed"
