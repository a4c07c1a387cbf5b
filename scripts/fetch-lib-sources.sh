#!/usr/bin/env bash
# Fetches the sources of the small libraries that the Linux program builds in, from Debian's
# source packages: cpp-httplib (split into its declarations and one source file, as Debian's
# own library is built), fmt and spdlog. Their implementations are compiled once into static
# libraries, so that the program needs none of their shared libraries, whose names carry
# versions only Debian 12 has. The sources are cached outside the clone, keyed by the pinned
# versions and this script; the folder that holds them is the last line of stdout:
#
#   <folder>/cpp-httplib/httplib.h, httplib.cc
#   <folder>/fmt/include, src/format.cc
#   <folder>/spdlog/include, src/*.cpp
#
#   ORVANTIS_LIB_SOURCES_CACHE  cache directory (default $XDG_CACHE_HOME/orvantis/lib-sources)
set -euo pipefail

SCRIPT=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SCRIPT")/.." && pwd)
CACHE=${ORVANTIS_LIB_SOURCES_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvantis/lib-sources}
# The versions of Debian 12's -dev packages, newest first; a version the archive no longer
# serves falls back to the next one.
SOURCES=(
  "cpp-httplib 0.11.4+ds-1+deb12u1 0.11.4+ds-1"
  "fmtlib 9.1.0+ds1-2"
  "spdlog 1:1.10.0+ds-0.4"
)

die() {
  echo "fetch-lib-sources: $*" >&2
  exit 1
}

KEY=$(cat "$SCRIPT" "$ROOT/scripts/debian-sources.sh" | sha256sum | cut -c1-16)
DEST=$CACHE/$KEY
if [ -f "$DEST/.complete" ]; then
  echo "$DEST"
  exit 0
fi

for tool in apt-get dpkg-source patch flock python3; do
  command -v "$tool" >/dev/null || die "missing $tool (run scripts/install-deps.sh)"
done
mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9
if [ -f "$DEST/.complete" ]; then
  echo "$DEST"
  exit 0
fi

APT=$CACHE/apt
DOWNLOADS=$CACHE/downloads
WORK=$CACHE/$KEY.work
rm -rf "$WORK"
mkdir -p "$WORK" "$DOWNLOADS"
# shellcheck source=scripts/debian-sources.sh
. "$ROOT/scripts/debian-sources.sh"

# apt's progress goes to stderr; stdout keeps only the folder.
{
  derive_source_entries
  apt_ update || echo "apt-get update reported errors; the sources may still be there"
  for entry in "${SOURCES[@]}"; do
    # shellcheck disable=SC2086
    fetch $entry
  done
} >&2
rm -rf "$DEST.tmp"
mkdir -p "$DEST.tmp/cpp-httplib" "$DEST.tmp/fmt/src" "$DEST.tmp/spdlog"
python3 "$WORK/cpp-httplib/split.py" -o "$DEST.tmp/cpp-httplib" >&2
grep -q 'void Server::stop()' "$DEST.tmp/cpp-httplib/httplib.cc" ||
  die "split.py made no httplib.cc with the library in it"
cp -r "$WORK/fmtlib/include" "$DEST.tmp/fmt/"
cp "$WORK/fmtlib/src/format.cc" "$DEST.tmp/fmt/src/"
cp -r "$WORK/spdlog/include" "$WORK/spdlog/src" "$DEST.tmp/spdlog/"
cp "$WORK/versions" "$DEST.tmp/"
touch "$DEST.tmp/.complete"
rm -rf "$DEST" "$WORK"
mv "$DEST.tmp" "$DEST"
echo "$DEST"
