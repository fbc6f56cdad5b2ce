#!/usr/bin/env bash
# Runs every benchmark driver built under <build>/bench (any executable named bench_*,
# in bench/ itself or a driver's own folder) and prints their tables.
set -euo pipefail
build="${1:-build}"
find "$build/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort | while read -r b; do
  echo "=== $(basename "$b")"
  "$b" </dev/null
done
