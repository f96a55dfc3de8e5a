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

# Every test case and suite of tests/, and every test or program that a CMakeLists.txt under tests/ names.
declare -A cases=() suites=() cmake_names=()
macro='^TEST(_F|_P)?\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)'
while IFS= read -r line; do
  if [[ "$line" =~ $macro ]]; then
    cases["${BASH_REMATCH[2]}.${BASH_REMATCH[3]}"]=1
    suites["${BASH_REMATCH[2]}"]=1
  fi
done < <(grep -rhE '^TEST(_F|_P)?\(' "$tests" --include='*.cpp')
while IFS= read -r name; do
  cmake_names["$name"]=1
done < <(grep -rhoE '(add_test\(NAME|kel_add_test\(|add_executable\(|kel_add_windows_test\() *[A-Za-z0-9_]+' "$tests" \
  --include=CMakeLists.txt | sed -E 's/.*[( ]//')

failed=0
rows=0
names=0
while IFS= read -r row; do
  rows=$((rows + 1))
  line="${row%%:*}"
  cell="${row#*: }"
  named=()
  rest="$cell"
  while [[ "$rest" =~ \`([^\`]+)\`(.*) ]]; do
    named+=("${BASH_REMATCH[1]}")
    rest="${BASH_REMATCH[2]}"
  done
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
      IFS='./' read -ra parts <<<"$name"
      for part in "${parts[@]}"; do
        [[ "$part" != *'*'* && -n "${suites[$part]:-}" ]] && suite_found=1
      done
      [ "$suite_found" = 1 ] || found=0
      fixed="${name##*/}"
      fixed="${fixed#*\*}"
      fixed="${fixed%%\**}"
      [ -z "$fixed" ] || grep -rqF -- "$fixed" "$tests" --include='*.cpp' || found=0
    elif [[ "$name" == *.* ]]; then
      [ -n "${cases[$name]:-}" ] || found=0
    else
      [ -n "${suites[$name]:-}" ] || [ -n "${cmake_names[$name]:-}" ] || found=0
    fi
    if [ "$found" = 0 ]; then
      echo "README.md:$line names $name, which is not in tests/"
      failed=1
    fi
  done
done <<<"$held_by"
echo "$rows departures rows, $names named tests checked"
exit "$failed"
