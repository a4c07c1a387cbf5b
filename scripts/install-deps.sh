#!/usr/bin/env bash
# Installs every Debian and npm package that the build and the tests need.
# Safe to run again: apt-get and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config git clang-format time ccache
  # libraries of the agent
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  # PDF rendering
  libmupdf-dev libgumbo-dev libmujs-dev libharfbuzz-dev libjbig2dec0-dev
  libopenjp2-7-dev libjpeg-dev libfreetype-dev zlib1g-dev
  # Linux tray
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libxtst-dev
  # printing tests against a real CUPS server
  cups cups-client cups-bsd
  # Windows cross build and its tests; Inno Setup's compiler and the installers it makes are
  # 32-bit programs (wine32)
  g++-mingw-w64-x86-64 wine64 wine wine32:i386
  # Windows libraries cross-built from Debian's sources (scripts/build-windows-deps.sh)
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev dpkg-dev meson nasm python3 patch xz-utils
  util-linux procps
  # reference raster pipeline for the exactness tests and the benchmark
  python3-fitz python3-pil python3-numpy python3-reportlab
  # setup page tests in a real browser
  chromium
  # fuzz targets: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # Linux release tests: the user unit checked and run by a user systemd
  systemd
  # desktop tray tests
  xvfb trayer dbus dbus-x11 dunst imagemagick x11-utils libnotify-bin
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"

# Node.js and npm come with the machine; Debian's npm conflicts with that Node.js.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
# Inno Setup's compiler (ISCC.exe) for the Windows installer.
(cd packaging/windows && npm install --no-audit --no-fund --silent)
