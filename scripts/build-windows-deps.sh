#!/usr/bin/env bash
# Cross-builds the Windows (x86_64-w64-mingw32) libraries of the agent from Debian's source
# packages, as static libraries in one prefix:
#
#   <prefix>/include, <prefix>/lib/*.a, <prefix>/lib/pkgconfig/*.pc (mupdf, libcurl, ...),
#   <prefix>/lib/cmake/CURL (find_package(CURL CONFIG) -> CURL::libcurl), <prefix>/bin/mutool.exe
#
# zlib, freetype, harfbuzz, libjpeg-turbo, openjpeg, jbig2dec, MuPDF 1.21 (PDF only) and libcurl
# 7.88 with Windows' own TLS (Schannel). The prefix is cached outside the clone under a key made of
# the pinned source versions (below), this script, the toolchain file and the compiler, so CI and
# later runs reuse it: a complete prefix returns at once. The prefix is the last line of stdout;
# the build's output goes to a log file beside it.
#
#   ORVANTIS_WINDOWS_DEPS_CACHE  cache directory (default $XDG_CACHE_HOME/orvantis/windows-deps)
#   ORVANTIS_JOBS                parallel jobs (default: the number of processors)
#   ORVANTIS_KEEP_WORK=1         keep the unpacked sources and build trees after a build
set -euo pipefail

SCRIPT=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SCRIPT")/.." && pwd)
TOOLCHAIN="$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake"
TRIPLET=x86_64-w64-mingw32
SYSROOT=/usr/$TRIPLET
JOBS=${ORVANTIS_JOBS:-$(nproc)}
CACHE=${ORVANTIS_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvantis/windows-deps}

# Source package versions, newest first: a version whose files the archive no longer serves falls
# back to the next one (with the newer version's extra Debian patches applied if they download).
SOURCES=(
  "freetype 2.12.1+dfsg-5+deb12u4"
  "harfbuzz 6.0.0+dfsg-3"
  "libjpeg-turbo 1:2.1.5-2"
  "openjpeg2 2.5.0-2+deb12u3"
  "jbig2dec 0.19-3+deb12u1 0.19-3"
  "mupdf 1.21.1+ds2-1+deb12u1"
  "curl 7.88.1-10+deb12u15 7.88.1-10+deb12u5"
  "cpp-httplib 0.11.4+ds-1+deb12u1 0.11.4+ds-1"
)

export CC=$TRIPLET-gcc-posix CXX=$TRIPLET-g++-posix
export AR=$TRIPLET-gcc-ar-posix RANLIB=$TRIPLET-gcc-ranlib-posix
export WINDRES=$TRIPLET-windres STRIP=$TRIPLET-strip
# Sections per function let the programs drop what they do not use (--gc-sections).
OPT_CFLAGS="-O2 -ffunction-sections -fdata-sections"

die() {
  echo "build-windows-deps: $*" >&2
  exit 1
}

for tool in "$CC" "$CXX" "$AR" "$RANLIB" "$WINDRES" cmake ninja meson nasm pkg-config flock \
  apt-get dpkg-source patch; do
  command -v "$tool" >/dev/null || die "missing $tool (run scripts/install-deps.sh)"
done
[ -f "$SYSROOT/lib/libz.a" ] || die "missing $SYSROOT/lib/libz.a (package libz-mingw-w64-dev)"

key_material() {
  sha256sum "$SCRIPT" "$ROOT/scripts/debian-sources.sh" "$TOOLCHAIN" | cut -d' ' -f1
  "$CC" -dumpfullversion
  # The compiler, binutils, the Windows headers and CRT, and zlib, as Debian packaged them.
  dpkg-query -W -f '${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev libmupdf-dev 2>/dev/null || true
}
KEY=$TRIPLET-$(key_material | sha256sum | cut -c1-16)
PREFIX=$CACHE/$KEY

# A complete prefix is never written again, so it can be used without the lock.
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE"
exec 9>"$CACHE/$KEY.lock"
if ! flock -n 9; then
  echo "build-windows-deps: waiting for another build of $PREFIX" >&2
  flock 9
fi
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

WORK=$CACHE/$KEY.work
LOG=$CACHE/$KEY.log
DOWNLOADS=$CACHE/downloads
APT=$CACHE/apt
rm -rf "$PREFIX" "$WORK"
mkdir -p "$PREFIX"/{include,lib/pkgconfig,bin} "$WORK" "$DOWNLOADS"
: >"$LOG"

# Build output goes to the log; stdout keeps only the prefix, stderr the progress.
exec 3>&1 4>&2 >>"$LOG" 2>&1
cd "$WORK"
START=$(date +%s)
say() {
  echo "build-windows-deps: $*" >&4
  echo "=== $*"
}
step() {
  local now
  now=$(date +%s)
  say "$1 (after $((now - START)) s)"
}
CURL_CONFIGURE=""
on_exit() {
  local rc=$?
  if [ -n "$CURL_CONFIGURE" ]; then
    kill $(pgrep -P "$CURL_CONFIGURE") "$CURL_CONFIGURE" 2>/dev/null || true
  fi
  if [ "$rc" -ne 0 ]; then
    {
      echo "build-windows-deps: FAILED (exit $rc); last lines of $LOG:"
      tail -n 30 "$LOG"
    } >&4
  fi
}
trap on_exit EXIT

# --- Sources -----------------------------------------------------------------------------------

# shellcheck source=scripts/debian-sources.sh
. "$ROOT/scripts/debian-sources.sh"

step "fetching Debian sources"
(
  # Builds of other keys share the apt state and the downloads.
  flock 8
  derive_source_entries
  apt_ update || echo "apt-get update reported errors; the sources may still be there"
  for entry in "${SOURCES[@]}"; do
    # shellcheck disable=SC2086
    fetch $entry
  done
) 8>"$CACHE/apt.lock"

# --- Common build settings ---------------------------------------------------------------------

export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR

cmake_configure() { # NAME SOURCE_DIR CMAKE_ARGS...
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$WORK/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DORVANTIS_WINDOWS_DEPS="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$OPT_CFLAGS" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
}
cmake_install() { # NAME
  cmake --build "$WORK/build-$1" -j "$JOBS"
  cmake --install "$WORK/build-$1"
}
cmake_project() { # NAME SOURCE_DIR CMAKE_ARGS...
  cmake_configure "$@"
  cmake_install "$1"
}

# Adds FLAGS to the Cflags line of a .pc file (what static users need but the file omits).
pc_add_cflags() { # FILE FLAGS
  grep -q -- "$2" "$1" || sed -i -E "s|^Cflags:(.*)$|Cflags:\1 $2|" "$1"
}

# --- libcurl: Schannel, HTTP and HTTPS only -----------------------------------------------------

# curl's configure runs some 200 checks one after another (two minutes); it needs nothing built
# here, so it runs beside the other libraries' builds and curl is compiled at the end.
step "curl's configure (in the background)"
cmake_configure curl "$WORK/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
  -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNICODE=ON -DENABLE_MANUAL=OFF \
  -DCURL_USE_GSSAPI=OFF -DENABLE_THREADED_RESOLVER=ON >"$WORK/curl-configure.log" 2>&1 &
CURL_CONFIGURE=$!

# --- zlib: Debian's own mingw build --------------------------------------------------------------

step "zlib"
cp "$SYSROOT/include/zlib.h" "$SYSROOT/include/zconf.h" "$PREFIX/include/"
cp "$SYSROOT/lib/libz.a" "$PREFIX/lib/"
cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $(sed -n -E 's/^#define ZLIB_VERSION "([^"]*)".*/\1/p' "$SYSROOT/include/zlib.h")
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF

# --- freetype -----------------------------------------------------------------------------------

step "freetype"
cmake_project freetype "$WORK/freetype" -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
  -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON

# --- harfbuzz: only libharfbuzz.a, from its single-file form ---------------------------------------

step "harfbuzz"
cat >"$WORK/meson-cross.ini" <<EOF
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = 'pkg-config'

[properties]
pkg_config_libdir = '$PREFIX/lib/pkgconfig'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
meson setup "$WORK/build-harfbuzz" "$WORK/harfbuzz" --cross-file "$WORK/meson-cross.ini" \
  --prefix "$PREFIX" --libdir lib --buildtype release --default-library static \
  -Dc_args="$OPT_CFLAGS" -Dcpp_args="$OPT_CFLAGS" \
  -Dfreetype=enabled -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dchafa=disabled \
  -Dicu=disabled -Dgraphite2=disabled -Dgdi=disabled -Ddirectwrite=disabled -Dtests=disabled \
  -Dintrospection=disabled -Ddocs=disabled -Dbenchmark=disabled
# meson configures it (config.h, harfbuzz.pc, the compile flags); the library itself is compiled
# from harfbuzz.cc, which includes every source: a sixth of the processor time of 51 files.
(
  cd "$WORK/build-harfbuzz"
  ninja -t commands src/libharfbuzz.a >commands
  compile=$(grep -E -- '-c [^ ]*src/hb-common\.cc$' commands)
  [ "$(echo "$compile" | wc -l)" -eq 1 ]
  sh -c "${compile//hb-common.cc/harfbuzz.cc}"
  rm -f src/libharfbuzz.a
  $AR rcs src/libharfbuzz.a src/libharfbuzz.a.p/harfbuzz.cc.obj
)
# Installs what meson would install of the main library: its headers, archive and .pc file.
meson introspect --installed "$WORK/build-harfbuzz" | python3 -c '
import json, os, shutil, sys
for built, dest in json.load(sys.stdin).items():
    name = os.path.basename(dest)
    if "subset" in name or "cairo" in name or not os.path.exists(built):
        continue
    if not (name.endswith((".h", ".a", ".pc"))):
        continue
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy(built, dest)
'
[ -f "$PREFIX/lib/libharfbuzz.a" ] && [ -f "$PREFIX/lib/pkgconfig/harfbuzz.pc" ] &&
  [ -f "$PREFIX/include/harfbuzz/hb.h" ]

# --- libjpeg-turbo --------------------------------------------------------------------------------

step "libjpeg-turbo"
# Its own GNUInstallDirs takes a relative CMAKE_INSTALL_LIBDIR as relative to the working directory.
cmake_project libjpeg-turbo "$WORK/libjpeg-turbo" -DCMAKE_INSTALL_LIBDIR="$PREFIX/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm

# --- openjpeg -----------------------------------------------------------------------------------

step "openjpeg"
cmake_project openjpeg2 "$WORK/openjpeg2" -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF \
  -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
pc_add_cflags "$PREFIX/lib/pkgconfig/libopenjp2.pc" -DOPJ_STATIC

# --- jbig2dec: its library sources, compiled directly --------------------------------------------

step "jbig2dec"
# jbig2.h defines `inline` away, which would turn mingw's inline CRT functions into duplicate
# definitions in every object that includes it.
JBIG2_CFLAGS=-D__CRT__NO_INLINE
(
  cd "$WORK/jbig2dec"
  srcs=$(awk '/^LIB_SRCS :=/ { f = 1 } f { print; if ($0 !~ /\\$/) exit }' Makefile.unix |
    grep -o 'jbig2[a-z_]*\.c')
  objs=()
  for src in $srcs; do
    $CC $OPT_CFLAGS $JBIG2_CFLAGS -DHAVE_STDINT_H -c "$src" -o "${src%.c}.o"
    objs+=("${src%.c}.o")
  done
  rm -f libjbig2dec.a
  $AR rcs libjbig2dec.a "${objs[@]}"
  cp libjbig2dec.a "$PREFIX/lib/"
  cp jbig2.h "$PREFIX/include/"
)
cat >"$PREFIX/lib/pkgconfig/jbig2dec.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libjbig2dec
Description: JBIG2 decoder library
Version: $(sed -n 's/^jbig2dec \([^ ]*\)$/\1/p' "$WORK/versions")
Libs: -L\${libdir} -ljbig2dec
Cflags: -I\${includedir} $JBIG2_CFLAGS
EOF

# --- gumbo: a stand-in that parses no HTML -------------------------------------------------------

step "gumbo stand-in"
# MuPDF's XML module always links three functions of the HTML5 parser, although only the HTML and
# EPUB handlers (left out here) call them. This stand-in gives every input an empty document.
cat >"$PREFIX/include/gumbo.h" <<'EOF'
/* The part of the gumbo HTML5 parser's interface that MuPDF uses. The library behind it parses
   nothing: every document comes out empty (a PDF-only MuPDF never parses HTML). */
#ifndef GUMBO_GUMBO_H_
#define GUMBO_GUMBO_H_
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef enum { GUMBO_NAMESPACE_HTML, GUMBO_NAMESPACE_SVG, GUMBO_NAMESPACE_MATHML } GumboNamespaceEnum;
typedef enum { GUMBO_TAG_HTML = 0, GUMBO_TAG_UNKNOWN = 150, GUMBO_TAG_LAST = 151 } GumboTag;
typedef enum {
  GUMBO_NODE_DOCUMENT, GUMBO_NODE_ELEMENT, GUMBO_NODE_TEXT, GUMBO_NODE_CDATA,
  GUMBO_NODE_COMMENT, GUMBO_NODE_WHITESPACE, GUMBO_NODE_TEMPLATE
} GumboNodeType;

typedef struct { void** data; unsigned int length; unsigned int capacity; } GumboVector;
typedef struct { const char* data; size_t length; } GumboStringPiece;
typedef struct { unsigned int line; unsigned int column; unsigned int offset; } GumboSourcePosition;
typedef struct { const char* name; const char* value; } GumboAttribute;

typedef struct {
  GumboVector children;
  GumboTag tag;
  GumboNamespaceEnum tag_namespace;
  GumboStringPiece original_tag;
  GumboStringPiece original_end_tag;
  GumboSourcePosition start_pos;
  GumboSourcePosition end_pos;
  GumboVector attributes;
} GumboElement;

typedef struct { const char* text; GumboStringPiece original_text; GumboSourcePosition start_pos; } GumboText;
typedef struct { GumboVector children; int has_doctype; } GumboDocument;

typedef struct GumboInternalNode {
  GumboNodeType type;
  struct GumboInternalNode* parent;
  size_t index_within_parent;
  int parse_flags;
  union { GumboDocument document; GumboElement element; GumboText text; } v;
} GumboNode;

typedef void* (*GumboAllocatorFunction)(void* userdata, size_t size);
typedef void (*GumboDeallocatorFunction)(void* userdata, void* ptr);

typedef struct {
  GumboAllocatorFunction allocator;
  GumboDeallocatorFunction deallocator;
  void* userdata;
  int tab_stop;
  int stop_on_first_error;
  int max_errors;
  GumboTag fragment_context;
  GumboNamespaceEnum fragment_namespace;
} GumboOptions;

typedef struct { GumboNode* document; GumboNode* root; GumboVector errors; } GumboOutput;

const char* gumbo_normalized_tagname(GumboTag tag);
GumboOutput* gumbo_parse_with_options(const GumboOptions* options, const char* buffer, size_t length);
void gumbo_destroy_output(const GumboOptions* options, GumboOutput* output);

#ifdef __cplusplus
}
#endif
#endif
EOF
cat >"$WORK/gumbo.c" <<'EOF'
#include <gumbo.h>

static GumboNode empty_document = {GUMBO_NODE_DOCUMENT};
static GumboOutput empty_output = {&empty_document, &empty_document};

const char* gumbo_normalized_tagname(GumboTag tag) {
  (void)tag;
  return "";
}

GumboOutput* gumbo_parse_with_options(const GumboOptions* options, const char* buffer, size_t length) {
  (void)options, (void)buffer, (void)length;
  return &empty_output;
}

void gumbo_destroy_output(const GumboOptions* options, GumboOutput* output) {
  (void)options, (void)output;
}
EOF
$CC $OPT_CFLAGS -I"$PREFIX/include" -c "$WORK/gumbo.c" -o "$WORK/gumbo.o"
rm -f "$PREFIX/lib/libgumbo.a"
$AR rcs "$PREFIX/lib/libgumbo.a" "$WORK/gumbo.o"

# --- MuPDF: PDF only, its own Makefile ---------------------------------------------------------

step "mupdf"
# Everything a PDF printer does not need is left out: JavaScript, ICC (as in Debian's own build),
# the other document handlers, the document writers, the CJK and Noto fonts. The 14 standard PDF
# fonts are compiled in from their generated C sources.
MUPDF_DEFINES="-DFZ_ENABLE_JS=0 -DFZ_ENABLE_ICC=0 -DFZ_ENABLE_XPS=0 -DFZ_ENABLE_SVG=0
  -DFZ_ENABLE_CBZ=0 -DFZ_ENABLE_IMG=0 -DFZ_ENABLE_HTML=0 -DFZ_ENABLE_EPUB=0
  -DFZ_ENABLE_OCR_OUTPUT=0 -DFZ_ENABLE_DOCX_OUTPUT=0 -DFZ_ENABLE_ODT_OUTPUT=0"
MUPDF_DEFINES=$(echo $MUPDF_DEFINES)
(
  cd "$WORK/mupdf"
  # The 14 standard fonts as Debian's Linux build of MuPDF holds them: Debian makes them anew
  # from fonts-urw-base35, and some (Nimbus Sans Italic and Bold Italic) differ from the
  # tarball's generated copies. The same bytes make the Windows agent draw text exactly as the
  # Linux agent does.
  linux_mupdf=/usr/lib/libmupdf.a
  [ -f "$linux_mupdf" ] || die "missing $linux_mupdf (package libmupdf-dev)"
  mkdir -p "$WORK/linux-fonts"
  for c in generated/resources/fonts/urw/*.cff.c; do
    name=$(basename "$c" .c)
    (cd "$WORK/linux-fonts" && ar x "$linux_mupdf" "$name.o" 2>/dev/null) || continue
    objcopy -O binary -j .data "$WORK/linux-fonts/$name.o" "$WORK/linux-fonts/$name"
    sym=_binary_$(basename "$name" .cff | tr -- - _)_cff
    {
      echo "// From Debian's build of MuPDF ($linux_mupdf)."
      echo "const unsigned char ${sym}[] = {"
      od -An -v -tx1 "$WORK/linux-fonts/$name" | sed -E 's/ ([0-9a-f]{2})/0x\1,/g'
      echo "};"
      echo "const unsigned int ${sym}_size = sizeof ${sym};"
    } >"$c"
    echo "font $name from $linux_mupdf" >>"$WORK/versions"
  done
  P=$PREFIX
  make_args=(
    OS=mingw64-cross build=release verbose=yes
    CC="$CC" CXX="$CXX" LD="$CC" AR="$AR" RANLIB="$RANLIB" WINDRES="$WINDRES"
    USE_SYSTEM_LIBS=yes USE_SYSTEM_MUJS=yes USE_SYSTEM_LCMS2=yes HAVE_GLUT=no HAVE_X11=no
    HAVE_CURL=no HAVE_LIBCRYPTO=no
    XCFLAGS="-DTOFU -DTOFU_CJK $MUPDF_DEFINES -ffunction-sections -fdata-sections"
    XLIBS="-static"
    SYS_FREETYPE_CFLAGS="-I$P/include/freetype2" SYS_FREETYPE_LIBS="-L$P/lib -lfreetype"
    SYS_HARFBUZZ_CFLAGS="-I$P/include/harfbuzz" SYS_HARFBUZZ_LIBS="-L$P/lib -lharfbuzz -lfreetype"
    SYS_LIBJPEG_CFLAGS="-I$P/include" SYS_LIBJPEG_LIBS="-L$P/lib -ljpeg"
    SYS_OPENJPEG_CFLAGS="-I$P/include/openjpeg-2.5 -DOPJ_STATIC" SYS_OPENJPEG_LIBS="-L$P/lib -lopenjp2"
    SYS_JBIG2DEC_CFLAGS="-I$P/include $JBIG2_CFLAGS" SYS_JBIG2DEC_LIBS="-L$P/lib -ljbig2dec"
    SYS_GUMBO_CFLAGS="-I$P/include" SYS_GUMBO_LIBS="-L$P/lib -lgumbo"
    SYS_ZLIB_CFLAGS="-I$P/include" SYS_ZLIB_LIBS="-L$P/lib -lz"
    SYS_MUJS_CFLAGS= SYS_MUJS_LIBS= SYS_LCMS2_CFLAGS= SYS_LCMS2_LIBS=
    FONT_GEN="$(echo generated/resources/fonts/urw/*.cff.c)"
  )
  make -j "$JOBS" "${make_args[@]}" libs
  make -j "$JOBS" "${make_args[@]}" tools
  out=build/mingw64-cross/release
  cp -r include/mupdf "$PREFIX/include/"
  cp "$out/libmupdf.a" "$out/libmupdf-third.a" "$PREFIX/lib/"
  cp "$out/mutool.exe" "$PREFIX/bin/"
)
# Users of the headers see the configuration the library was built with.
{
  echo
  echo "/* This library was built for printing PDF only. */"
  for d in $MUPDF_DEFINES; do
    d=${d#-D}
    echo "#define ${d%=*} ${d#*=}"
  done
} >"$WORK/fz-config.h"
sed -i "/^#define FZ_CONFIG_H/r $WORK/fz-config.h" "$PREFIX/include/mupdf/fitz/config.h"
# The whole static link order (harfbuzz needs no C++ runtime: it is built without exceptions and RTTI).
cat >"$PREFIX/lib/pkgconfig/mupdf.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: mupdf
Description: MuPDF rendering library (PDF only, static, for Windows)
Version: $(sed -n -E 's/^#define FZ_VERSION "([^"]*)".*/\1/p' "$PREFIX/include/mupdf/fitz/version.h")
Cflags: -I\${includedir}
Libs: -L\${libdir} -lmupdf -lmupdf-third -lharfbuzz -lfreetype -ljbig2dec -lopenjp2 -ljpeg -lgumbo -lz
EOF

# --- libcurl, configured above --------------------------------------------------------------------

step "curl"
if ! wait "$CURL_CONFIGURE"; then
  CURL_CONFIGURE=""
  cat "$WORK/curl-configure.log"
  die "curl's configure failed"
fi
CURL_CONFIGURE=""
cat "$WORK/curl-configure.log"
cmake_install curl
# Without CURL_STATICLIB curl.h declares its functions as DLL imports.
pc_add_cflags "$PREFIX/lib/pkgconfig/libcurl.pc" -DCURL_STATICLIB
# curl's CMake copies the compiler's own runtime libraries (-lmingw32 -lgcc ...) into the .pc file;
# a static user needs only the system libraries curl itself calls.
sed -i -E '/^Libs(\.private)?:/{
  s/[[:space:]]-l(mingw32|gcc|gcc_s|moldname|mingwex|msvcrt|pthread|kernel32|user32|shell32)\>//g
  s/[[:space:]]+/ /g
}' "$PREFIX/lib/pkgconfig/libcurl.pc"
grep -q CURL_STATICLIB "$PREFIX/lib/cmake/CURL/CURLTargets.cmake"

# --- cpp-httplib: the header-only form ------------------------------------------------------------

# Debian's package installs the declarations of its compiled library only; the source's httplib.h
# is the whole library, which the agent uses header-only on Windows.
step "cpp-httplib"
cp "$WORK/cpp-httplib/httplib.h" "$PREFIX/include/"
grep -q 'inline void Server::stop()' "$PREFIX/include/httplib.h"

# --- Finish ---------------------------------------------------------------------------------------

step "finishing"
# .pc files relative to their own place, so that a moved or restored cache still works.
sed -i "s|$PREFIX|\${pcfiledir}/../..|g" "$PREFIX"/lib/pkgconfig/*.pc
# The interface is pkg-config and curl's CMake package; the other libraries' CMake files hold
# absolute paths and are not needed.
rm -rf "$PREFIX/share/man" "$PREFIX/share/doc" "$PREFIX/bin/curl-config" "$PREFIX/lib/cmake/freetype" \
  "$PREFIX/lib/cmake/libjpeg-turbo" "$PREFIX/lib/openjpeg-2.5"
find "$PREFIX/bin" -name '*.exe' ! -name mutool.exe -delete
mkdir -p "$PREFIX/share/orvantis"
cp "$WORK/versions" "$PREFIX/share/orvantis/windows-deps-sources"
key_material >"$PREFIX/share/orvantis/windows-deps-key"
if [ "${ORVANTIS_KEEP_WORK:-0}" != 1 ]; then rm -rf "$WORK"; fi
say "built $PREFIX in $(($(date +%s) - START)) s ($(du -sh "$PREFIX" | cut -f1))"
date -u +%FT%TZ >"$PREFIX/.complete.tmp"
mv "$PREFIX/.complete.tmp" "$PREFIX/.complete"
echo "$PREFIX" >&3
