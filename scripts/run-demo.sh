#!/usr/bin/env bash
# Runs the demo in a scratch working directory, so its log files stay out of the source tree.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/tavik-demo-XXXXXX")"
cd "$work_dir"
echo "Demo working directory: $work_dir"

echo "== Diagnostics: console, delayed console and log tree"
"$build_dir/examples/diagnostics_demo"

echo "== Command framework self-test (server and client managers in one process, shortened run)"
"$build_dir/examples/InterprocessCommandTestRunner" "DemoChannel-$$" 100000 10 1000
