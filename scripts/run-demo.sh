#!/usr/bin/env bash
# Runs the demo in a scratch working directory, so its log files stay out of the source tree.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/tavik-demo-XXXXXX")"
cd "$work_dir"
echo "Demo working directory: $work_dir"
"$build_dir/examples/diagnostics_demo"
