#!/usr/bin/env bash
# Configures, builds and runs every test: unit, component, whole-process, CUPS, browser, desktop
# and Wine tests. Starts the services they need (a local CUPS server with capture queues).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"

# The npm packages of the browser tests and of the installer build (install-deps.sh installs them
# too; a fresh clone may lack them).
for dir in tests/browser packaging/windows; do
  if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --silent)
  fi
done

if [ -x scripts/cups-test-setup.sh ]; then
  scripts/cups-test-setup.sh
fi

ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -j "${TEST_JOBS:-4}" "$@"
