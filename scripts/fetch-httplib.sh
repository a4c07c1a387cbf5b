#!/usr/bin/env bash
# Fetches cpp-httplib's whole header, httplib.h, from Debian's source package: the agent uses the
# library header-only on every platform, so that its program needs no libcpp-httplib of a given
# version (Debian's package installs only the declarations of its compiled library). The header
# is cached outside the clone, keyed by the pinned versions and this script; the folder that
# holds it is the last line of stdout.
#
#   ORVANTIS_HTTPLIB_CACHE  cache directory (default $XDG_CACHE_HOME/orvantis/httplib)
set -euo pipefail

SCRIPT=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SCRIPT")/.." && pwd)
CACHE=${ORVANTIS_HTTPLIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvantis/httplib}
# Newest first; a version the archive no longer serves falls back to the next one.
VERSIONS=(0.11.4+ds-1+deb12u1 0.11.4+ds-1)

die() {
  echo "fetch-httplib: $*" >&2
  exit 1
}

KEY=$(cat "$SCRIPT" "$ROOT/scripts/debian-sources.sh" | sha256sum | cut -c1-16)
DEST=$CACHE/$KEY
if [ -f "$DEST/httplib.h" ]; then
  echo "$DEST"
  exit 0
fi

for tool in apt-get dpkg-source patch flock; do
  command -v "$tool" >/dev/null || die "missing $tool (run scripts/install-deps.sh)"
done
mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9
if [ -f "$DEST/httplib.h" ]; then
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
  fetch cpp-httplib "${VERSIONS[@]}"
} >&2
grep -q 'inline void Server::stop()' "$WORK/cpp-httplib/httplib.h" ||
  die "the source's httplib.h is not the whole library"
rm -rf "$DEST.tmp"
mkdir -p "$DEST.tmp"
cp "$WORK/cpp-httplib/httplib.h" "$WORK/versions" "$DEST.tmp/"
rm -rf "$DEST" "$WORK"
mv "$DEST.tmp" "$DEST"
echo "$DEST"
