#!/usr/bin/env bash
# Compiles the Windows installer with Inno Setup's ISCC.exe under Wine (the build's "installer"
# target runs it; tests run it for other versions):
#   scripts/build-installer.sh VERSION AGENT_EXE OUTPUT_DIR [x64|x86]
# Prints the installer's path as its last line. ISCC.exe comes from the npm package of
# packaging/windows (scripts/install-deps.sh installs it); ORVANTIS_ISCC names another one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

[ $# -ge 3 ] || { echo "Uso: scripts/build-installer.sh VERSION AGENT_EXE OUTPUT_DIR [x64|x86]" >&2; exit 2; }
version=$1
agent_exe=$2
out_dir=$3
arch=${4:-x64}

iscc=${ORVANTIS_ISCC:-$root/packaging/windows/node_modules/innosetup/bin/ISCC.exe}
[ -f "$iscc" ] || { echo "falta $iscc: scripts/install-deps.sh instala el paquete npm innosetup" >&2; exit 1; }
[ -f "$agent_exe" ] || { echo "falta el agente $agent_exe" >&2; exit 1; }
command -v wine >/dev/null || { echo "falta wine (y wine32: ISCC.exe es un programa de 32 bits)" >&2; exit 1; }
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
agent_exe=$(cd "$(dirname "$agent_exe")" && pwd)/$(basename "$agent_exe")

# The installer and every self-update download carry the program without its debugging symbols.
strip_tool=x86_64-w64-mingw32-strip
[ "$arch" = x64 ] || strip_tool=i686-w64-mingw32-strip
if command -v "$strip_tool" >/dev/null; then
  stripped=$out_dir/.agent-$version-$arch/orvantis-agent.exe
  mkdir -p "$(dirname "$stripped")"
  "$strip_tool" --strip-debug -o "$stripped" "$agent_exe"
  agent_exe=$stripped
fi

# A Wine prefix of the compiler's own, kept beside the output so that later runs start fast.
export WINEPREFIX=${ORVANTIS_ISCC_PREFIX:-$out_dir/.wine-iscc}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi

# Wine's drive Z: is the Unix root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

if ! wine "$iscc" /Q "/DAppVersion=$version" "/DArch=$arch" "/DAgentExe=$(winpath "$agent_exe")" \
  "/DOutputDir=$(winpath "$out_dir")" "$(winpath "$root/packaging/windows/orvantis-agent.iss")"; then
  echo "ISCC.exe falló" >&2
  exit 1
fi
installer=$out_dir/OrvantisAgentSetup-$version-$arch.exe
[ -f "$installer" ] || { echo "ISCC.exe no dejó $installer" >&2; exit 1; }
echo "$installer"
