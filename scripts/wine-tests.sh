#!/usr/bin/env bash
# Runs the agent's Windows code under Wine against real CUPS queues.
#
#   scripts/wine-tests.sh [--build-dir DIR | --exe FILE | --linux-program FILE]
#                         [-- GOOGLETEST-ARGUMENTS...]
#
# Builds the Windows test program (the mingw preset's tree, into DIR, default build-mingw)
# unless --exe names one, makes sure the CUPS scheduler and the test queues are there, creates
# the queues of the Wine tests, starts a fresh Wine prefix in a temporary directory and runs the
# program in it. --linux-program runs a Linux program instead (the whole-process tests, which
# start the Windows agent under Wine themselves) with the same prefix and queues. Exits
# non-zero when anything of that fails: when Wine cannot be started the tests fail, they are
# never skipped.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../tests/support/wait.sh
. "$root/tests/support/wait.sh"

build_dir="$root/build-mingw"
exe=""
linux_program=""
gtest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --exe) exe="$2"; shift 2 ;;
    --linux-program) linux_program="$2"; shift 2 ;;
    --) shift; gtest_args=("$@"); break ;;
    *) echo "wine-tests: argumento desconocido: $1" >&2; exit 2 ;;
  esac
done

fail() { echo "wine-tests: $*" >&2; exit 1; }

PATH="$PATH:/usr/sbin"
for tool in wine wineboot wineserver lpadmin lpstat cupsreject; do
  command -v "$tool" >/dev/null 2>&1 || fail "falta '$tool' (scripts/install-deps.sh instala wine y cups)"
done

# --- The test program ---------------------------------------------------------------------------
if [ -n "$linux_program" ]; then
  [ -x "$linux_program" ] || fail "no existe el programa de pruebas: $linux_program"
else
  if [ -z "$exe" ]; then
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
      cmake -S "$root" -B "$build_dir" -G Ninja \
        --toolchain "$root/cmake/toolchains/mingw-w64-x86_64.cmake" >/dev/null
    fi
    cmake --build "$build_dir" --target orvantis_wine_tests
    exe="$build_dir/orvantis_wine_tests.exe"
  fi
  [ -f "$exe" ] || fail "no existe el programa de pruebas: $exe"
  exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"
fi

# --- CUPS ---------------------------------------------------------------------------------------
# The shared test server: cupsd, the capture backend (it appends each job's data to the file
# of its device URI) and the test queues. Its last line names the capture folder.
[ -x "$root/scripts/cups-test-setup.sh" ] || fail "falta scripts/cups-test-setup.sh"
capture="$("$root/scripts/cups-test-setup.sh" | tail -n 1)"
[ -d "$capture" ] || fail "scripts/cups-test-setup.sh no dio una carpeta de captura"
lpstat -r 2>/dev/null | grep -q "is running" || fail "el planificador de CUPS no está en marcha"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvantis-wine.XXXXXX")"
prefix="orvantis_wine_$$_"
queues=(raw gdi pos refusing paused deleted bulk)
cleanup() {
  local rc=$?
  if [ -d "$work/prefix" ]; then
    WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
    # A program that lost its wineserver (a console host, say) may stay and hold the output
    # that ctest waits on: whatever still runs in this prefix goes too.
    local p
    for p in /proc/[0-9]*; do
      if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$work/prefix"; then
        kill -9 "${p#/proc/}" 2>/dev/null || true
      fi
    done
  fi
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  for q in "${queues[@]}"; do
    lpadmin -x "$prefix$q" >/dev/null 2>&1 || true
    rm -f "$capture/$prefix$q.prn"
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Queues of the Wine tests alone, so that they never share a capture file with the Linux
# tests. Wine's GDI driver takes the device from the PPD: a 300-dpi A4 printer, and for the
# pos queue a 203-dpi receipt printer 576 dots wide; the filter of both passes every document
# type through unchanged. The bulk queue takes the thousands of documents of the leak tests
# and keeps none.
for q in "${queues[@]}"; do
  target="$capture/$prefix$q.prn"
  [ "$q" = bulk ] && target=/dev/null
  ppd="$root/tests/wine/capture.ppd"
  [ "$q" = pos ] && ppd="$root/tests/wine/receipt.ppd"
  lpadmin -p "$prefix$q" -E -v "orvantis-capture:$target" -P "$ppd" 2>/dev/null ||
    fail "no se pudo crear la cola $prefix$q"
done
# Spoolers that will not print: one refuses jobs, one holds them, one the tests delete.
cupsreject "$prefix"refusing
cupsdisable "$prefix"paused

# --- Wine ---------------------------------------------------------------------------------------
# The whole-process tests put consoles on an X display of their own (Wine's consoles are
# windows), which Wine's desktop must have from its start; the agents themselves run without it
# unless a test gives it to them.
if [ -n "$linux_program" ]; then
  command -v Xvfb >/dev/null 2>&1 || fail "falta 'Xvfb' (scripts/install-deps.sh instala xvfb)"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_until 10 test -s "$work/display" || { cat "$work/xvfb.log" >&2; fail "Xvfb no arranca"; }
  export ORVANTIS_WINE_DISPLAY=":$(head -n1 "$work/display")"
fi
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
step "wineboot -i"
limited 300 env ${ORVANTIS_WINE_DISPLAY:+DISPLAY=$ORVANTIS_WINE_DISPLAY} wineboot -i >"$work/wineboot.log" 2>&1 || {
  cat "$work/wineboot.log" >&2
  fail "Wine no arranca (wineboot -i)"
}

# Only this run's queues: other tests add and remove queues of their own while this one runs,
# and Wine saw just those that were there when its prefix was made.
export ORVANTIS_WINE_QUEUES="$(printf "$prefix%s\n" "${queues[@]}")"
export ORVANTIS_WINE_QUEUE_PREFIX="$prefix"
export ORVANTIS_WINE_CAPTURE_DIR="$capture"

cd "$work"
set +e
if [ -n "$linux_program" ]; then
  step "running $(basename "$linux_program")"
  limited 1500 "$linux_program" "${gtest_args[@]}"
else
  step "running $(basename "$exe") under Wine"
  limited 1200 wine "$exe" "${gtest_args[@]}"
fi
rc=$?
set -e
[ $rc -eq 0 ] || echo "wine-tests: el programa de pruebas terminó con el código $rc" >&2
exit $rc
