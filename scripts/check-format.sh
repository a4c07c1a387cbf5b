#!/usr/bin/env bash
# Fails when a tracked C++ file does not match .clang-format (clang-format -i FILE mends it).
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
while IFS= read -r -d '' f; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done < <(git ls-files -z '*.cpp' '*.h')
if [ "$bad" -ne 0 ]; then
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "check-format: every tracked C++ file matches .clang-format"
