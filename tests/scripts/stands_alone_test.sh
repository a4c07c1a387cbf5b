#!/usr/bin/env bash
# The repository stands alone: no tracked file (Markdown notes aside) refers to a folder beside
# the checkout, so a fresh clone builds and passes its tests by itself.
#   tests/scripts/stands_alone_test.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# A sibling folder by its usual relative name, and CMake paths above the source root.
PATTERNS=(-e '\.\./shared' -e '(CMAKE|PROJECT)_SOURCE_DIR\}/\.\.')

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  hits=$(git grep -n -I -E "${PATTERNS[@]}" -- . ':(exclude)*.md' || true)
else
  hits=$(grep -rnI -E "${PATTERNS[@]}" --exclude='*.md' --exclude-dir='.git' \
    --exclude-dir='build*' --exclude-dir=node_modules . || true)
fi
if [ -n "$hits" ]; then
  echo "These lines refer to paths outside the repository:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "No file refers to a path outside the repository."
