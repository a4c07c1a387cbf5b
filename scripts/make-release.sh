#!/usr/bin/env bash
# Builds the Linux release: orvantis-agent-{version}-linux-x86_64.tar.gz from the packaged build.
#   scripts/make-release.sh                    configure and build the preset "packaged", then pack
#   scripts/make-release.sh --build-dir DIR    pack the agent of an existing build
# Prints the archive's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

build_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir)
      build_dir=$2
      shift 2
      ;;
    *)
      echo "Uso: scripts/make-release.sh [--build-dir DIR]" >&2
      exit 2
      ;;
  esac
done

if [ -z "$build_dir" ]; then
  build_dir=$ROOT/build-packaged
  cmake --preset packaged >/dev/null
  cmake --build --preset packaged -j "${BUILD_JOBS:-6}" --target orvantis-agent orvantis-agent-packaged
fi
build_dir=$(cd "$build_dir" && pwd)
# The packaged program (its update replaces the installed executable); a build made with
# ORVANTIS_PACKAGED=ON is packaged under the plain name too.
exe=$build_dir/orvantis-agent-packaged
[ -x "$exe" ] || exe=$build_dir/orvantis-agent
if [ "$exe" = "$build_dir/orvantis-agent" ] &&
  ! grep -q '^ORVANTIS_PACKAGED:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  echo "falta $build_dir/orvantis-agent-packaged: compila antes el agente" >&2
  exit 1
fi
[ -f "$build_dir/orvantis-version.txt" ] || { echo "falta $build_dir/orvantis-version.txt" >&2; exit 1; }
version=$(cat "$build_dir/orvantis-version.txt")
if ! LC_ALL=C readelf -h "$exe" | grep -q 'Machine:.*X86-64'; then
  echo "$exe no es un programa x86_64 de Linux" >&2
  exit 1
fi

name=orvantis-agent-$version-linux-x86_64
out=$build_dir/release
stage=$out/$name
rm -rf "$stage"
mkdir -p "$stage"
strip --strip-unneeded -o "$stage/orvantis-agent" "$exe"
chmod 0755 "$stage/orvantis-agent"
install -m 0755 packaging/linux/install.sh packaging/linux/uninstall.sh "$stage/"
install -m 0644 packaging/linux/common.sh packaging/linux/orvantis-agent.service \
  packaging/linux/orvantis-agent.desktop packaging/linux/README.md config.example.env "$stage/"

# The settings file holds an account's credential: never part of a release.
if find "$stage" -name .env | grep -q .; then
  echo "un .env se ha colado en $stage" >&2
  exit 1
fi

archive=$out/$name.tar.gz
mtime=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
tar -C "$out" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
  -cf - "$name" | gzip -9n >"$archive.new"
mv -f "$archive.new" "$archive"
rm -rf "$stage"
echo "$archive"
