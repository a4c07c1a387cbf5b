#!/usr/bin/env bash
# The Windows installer under Wine, as a user and the self-update meet it: built from our
# script by ISCC.exe, installed silently, installed again over a running agent, two at once,
# uninstalled; with the stand-in agent of standin_agent.c, which logs its version.
#   installer_test.sh OUT_DIR CASE
# OUT_DIR keeps the built installers (the ones CI keeps).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$1
CASE=$2
# shellcheck source=../support/wait.sh
. "$ROOT/tests/support/wait.sh"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

T=$(mktemp -d "${TMPDIR:-/tmp}/orvantis-installer.XXXXXX")
XVFB_PID=""
cleanup() {
  set +e
  [ ! -d "$T/prefix" ] || WINEPREFIX="$T/prefix" wineserver -k >/dev/null 2>&1
  local p
  for p in ${CLOUD_PID:-} ${HTTP_PID:-}; do kill "$p"; done 2>/dev/null
  [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null
  [ -n "${KEEP_SANDBOX:-}" ] || rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FALLO: $*" >&2
  where_it_failed >&2
  for f in "$T"/setup-*.log; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -15 "$f" >&2
  done
  exit 1
}
check() { "$@" || fail "$*"; }

# --- Installers of two versions -------------------------------------------------------------
VERSION_A=$(cat "$OUT/version-a" 2>/dev/null || true)
installer_of() { echo "$OUT/OrvantisAgentSetup-$1-x64.exe"; }

case_build() {
  local a=1.4.0 b=1.4.1 v
  for v in $a $b; do
    x86_64-w64-mingw32-gcc -municode -O2 -s "-DSTANDIN_VERSION=\"$v\"" \
      -o "$T/orvantis-agent-$v.exe" "$ROOT/tests/installer/standin_agent.c"
    step "build-installer.sh $v"
    "$ROOT/scripts/build-installer.sh" "$v" "$T/orvantis-agent-$v.exe" "$OUT" >"$T/build.out" 2>&1 ||
      fail "build-installer.sh $v: $(cat "$T/build.out")"
    [ "$(tail -1 "$T/build.out")" = "$(installer_of $v)" ] || fail "$(cat "$T/build.out")"
    # An installer carries Inno Setup's signature and its version in its resources.
    check grep -q "Inno Setup Setup Data" "$(installer_of $v)"
    echo "Instalador: $(installer_of $v)"
  done
  echo $a >"$OUT/version-a"
  echo $b >"$OUT/version-b"
}

# --- A Windows desktop of its own -----------------------------------------------------------
start_desktop() {
  # Setup's wizard window exists also in a silent installation: it needs a display.
  step "starting Xvfb and a Wine prefix"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$T/display" 2>/dev/null &
  XVFB_PID=$!
  wait_until 20 test -s "$T/display" || fail "Xvfb no arranca"
  export DISPLAY=":$(cat "$T/display")"
  export WINEPREFIX="$T/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A shop's Windows user whose name is outside ASCII: Wine names the profile after USER, so
  # the install path, the task's name and its command all carry it.
  export USER="$PROFILE_USER" LOGNAME="$PROFILE_USER"
  wineboot -i >/dev/null 2>&1 || fail "wineboot"
  # Windows runs its task scheduler from boot on; a fresh Wine prefix starts it on first use,
  # which can take longer than the service manager waits.
  step "waiting for Wine's task scheduler"
  local deadline=$((SECONDS + $(scaled 180)))
  until wine sc query schedule 2>/dev/null | grep -q RUNNING; do
    [ $SECONDS -lt $deadline ] || fail "el programador de tareas de Wine no arranca"
    wine net start schedule >/dev/null 2>&1 || sleep 2
  done
  LOCAL=$WINEPREFIX/drive_c/users/$PROFILE_USER/AppData/Local
  [ -d "$LOCAL" ] || fail "Wine no hizo el perfil $PROFILE_USER: $(ls "$WINEPREFIX/drive_c/users")"
  APP=$LOCAL/Programs/OrvantisAgent
  TASKS=$WINEPREFIX/drive_c/windows/system32/tasks
  TASK="OrvantisAgent-$PROFILE_USER"
}
PROFILE_USER="Núñez"

# Runs an installer as the self-update does; its log goes to setup-NAME.log.
run_setup() {
  local name=$1
  shift
  step "running installer $(basename "$1") (setup-$name.log)"
  wine "$@" /VERYSILENT /NORESTART /SUPPRESSMSGBOXES "/LOG=$(winepath -w "$T/setup-$name.log")"
}

# Wine processes that run the installed agent, found by their command line.
agent_pids() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/cmdline" | head -1 | grep -q 'OrvantisAgent\\orvantis-agent\.exe$'; } 2>/dev/null || continue
    { tr '\0' '\n' <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null || continue
    echo "${p#/proc/}"
  done
}
agent_count() { agent_pids | wc -l; }
one_agent() { [ "$(agent_count)" -eq 1 ]; }
no_agent() { [ "$(agent_count)" -eq 0 ]; }
log_has() { grep -qF -- "$1" "$APP/logs/agent.log" 2>/dev/null; }
run_value() { wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v OrvantisAgent >/dev/null 2>&1; }

# The task as the installer wrote it, and what Wine's scheduler kept of it.
check_task() {
  [ -f "$TASKS/$TASK" ] || fail "tarea $TASK no registrada: $(ls "$TASKS" 2>&1)"
  python3 - "$APP/orvantis-agent-task.xml" "$TASKS/$TASK" "$WINEPREFIX/drive_c" "$APP" <<'EOF' || fail "tarea"
import os, sys, xml.etree.ElementTree as ET
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
raw = open(sys.argv[1], "rb").read()
# What schtasks /XML reads as Unicode on every Windows: UTF-16 LE after its byte-order mark.
if not raw.startswith(b"\xff\xfe") or raw[2:4] != b"<\0":
    sys.exit(f"la tarea no está en UTF-16 LE con BOM: {raw[:8]!r}")
written, kept = ET.fromstring(raw), ET.parse(sys.argv[2]).getroot()
app = "C:\\" + os.path.relpath(sys.argv[4], sys.argv[3]).replace("/", "\\")
def text(root, path): return root.findtext(path, namespaces=ns)
exe = app + "\\orvantis-agent.exe"
bad = [f"{p}: {text(written, p)!r}, no {v!r}"
       for p, v in {"t:Actions/t:Exec/t:Command": exe,
                    "t:Actions/t:Exec/t:WorkingDirectory": app}.items() if text(written, p) != v]
# Wine's scheduler stores no action (its task writer leaves <Exec/> empty), but it keeps the
# description, which names the program and came through the same reading of the file: read as
# ANSI it would hold "sesiÃ³n" and "NÃºÃ±ez".
description = f"Orvantis Agent: arranque al iniciar sesión ({exe})"
for name, root in (("escrita", written), ("guardada", kept)):
    if text(root, "t:RegistrationInfo/t:Description") != description:
        bad.append(f"Description ({name}): {text(root, 't:RegistrationInfo/t:Description')!r}")
expect = {
    "t:Triggers/t:LogonTrigger/t:Enabled": "true",
    "t:Triggers/t:LogonTrigger/t:Repetition/t:Interval": "PT1M",
    "t:Principals/t:Principal/t:LogonType": "InteractiveToken",
    "t:Principals/t:Principal/t:RunLevel": "LeastPrivilege",
}
# Settings that Wine's scheduler keeps: the registered task has them, not Wine's defaults.
settings = {"MultipleInstancesPolicy": "IgnoreNew", "ExecutionTimeLimit": "PT0S",
            "DisallowStartIfOnBatteries": "false", "StopIfGoingOnBatteries": "false",
            "Priority": "5"}
bad += [f"{p}={text(written, p)!r}" for p, v in expect.items() if text(written, p) != v]
bad += [f"{k}: {text(root, 't:Settings/t:' + k)!r}" for k, v in settings.items()
        for root in (written, kept) if text(root, "t:Settings/t:" + k) != v]
user = text(written, "t:Triggers/t:LogonTrigger/t:UserId")
if not user or user != text(written, "t:Principals/t:Principal/t:UserId"):
    bad.append(f"UserId {user!r}")
if bad: sys.exit("\n".join(bad))
EOF
}

case_lifecycle() {
  local a b
  a=$(cat "$OUT/version-a") b=$(cat "$OUT/version-b")
  start_desktop

  # A first, silent installation: the program and the example, never a .env; the task; the
  # agent started.
  run_setup a1 "$(installer_of "$a")" || fail "instalación: código $?"
  check [ -f "$APP/orvantis-agent.exe" ]
  check [ -f "$APP/config.example.env" ]
  [ ! -e "$APP/.env" ] || fail "la instalación dejó un .env"
  check_task
  ! run_value || fail "queda la entrada Run"
  wait_until 20 log_has "standin v$a" || fail "el agente no arrancó"
  check one_agent

  # An account and a log, then the next version over the running agent: the old one ends, the
  # new one runs, the account and the log stay.
  printf 'ORVANTIS_AGENT_TOKEN=tok-1\r\nAGENT_NAME=Caja Núñez\r\n' >"$APP/.env"
  local env_before old_pid
  env_before=$(md5sum <"$APP/.env")
  old_pid=$(agent_pids)
  run_setup b1 "$(installer_of "$b")" || fail "reinstalación: código $?"
  [ ! -d "/proc/$old_pid" ] || fail "el agente $a sigue en marcha"
  wait_until 20 log_has "standin v$b" || fail "el agente $b no arrancó"
  check one_agent
  check log_has "standin v$a"
  [ "$(md5sum <"$APP/.env")" = "$env_before" ] || fail ".env cambiado"
  check_task

  # Two installers at once: the second waits for the first, then installs; one agent at the end.
  run_setup a2 "$(installer_of "$a")" &
  local first=$!
  # The first one holds its mutex while it waits 20 s for the running agent to end.
  wait_until 30 grep -q "Instalación del agente en curso" "$T/setup-a2.log" 2>/dev/null ||
    fail "la primera instalación no empieza"
  run_setup b2 "$(installer_of "$b")" || fail "segunda instalación: código $?"
  wait "$first" || fail "primera instalación: código $?"
  check grep -q "Esperando a que termine otra instalación" "$T/setup-b2.log"
  wait_until 20 one_agent || fail "agentes en marcha: $(agent_count)"
  tail -1 "$APP/logs/agent.log" | grep -q "standin v$b" || fail "última versión: $(tail -1 "$APP/logs/agent.log")"

  # The folder the agent prints from, as an agent ended mid-job leaves it.
  mkdir -p "$LOCAL/Orvantis/PrintAgent/tmp"
  printf '%%PDF-1.4\n' >"$LOCAL/Orvantis/PrintAgent/tmp/job-4242-abcdefghijkl.pdf"

  # Uninstalling removes the program, the start at log-in and the agent's empty folders, ends
  # the agent, keeps .env and logs.
  local uninstaller
  uninstaller=$APP/unins000.exe
  run_setup u1 "$uninstaller" || fail "desinstalación: código $?"
  wait_until 20 [ ! -e "$APP/unins000.exe" ] || fail "queda el desinstalador"
  wait_until 10 no_agent || fail "el agente sigue en marcha tras desinstalar"
  [ ! -e "$TASKS/$TASK" ] || fail "queda la tarea"
  local left
  left=$(cd "$APP" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$left" = "./.env ./logs ./logs/agent.log " ] || fail "quedan: $left"
  [ ! -e "$LOCAL/Orvantis" ] || fail "queda $(cd "$LOCAL" && find Orvantis | tr '\n' ' ')"
}

# --- With the real packaged agent -------------------------------------------------------------
# installer.real_build makes the installers of two versions with the build's own "installer"
# target: A from the Windows build, B from a build of the next version; real-versions names them.
real_versions() {
  [ -f "$OUT/real-versions" ] || fail "faltan los instaladores del agente real (installer.real_build)"
  read -r REAL_A REAL_B <"$OUT/real-versions"
}

case_build_real() {
  local version_a=$3 dir_a=$4 version_b=$5 dir_b=$6
  if [ ! -f "$dir_b/CMakeCache.txt" ]; then
    local deps
    deps=$(sed -n 's/^ORVANTIS_WINDOWS_DEPS:PATH=//p' "$dir_a/CMakeCache.txt")
    cmake -S "$ROOT" -B "$dir_b" -G Ninja --toolchain "$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTIS_BUILD_TESTS=OFF \
      "-DORVANTIS_WINDOWS_DEPS=$deps" "-DORVANTIS_VERSION_OVERRIDE=$version_b" >"$T/configure.out" 2>&1 ||
      fail "configure $version_b: $(tail -20 "$T/configure.out")"
  fi
  mkdir -p "$OUT/real"
  local v dir
  for v in "$version_a:$dir_a" "$version_b:$dir_b"; do
    dir=${v#*:} v=${v%%:*}
    cmake --build "$dir" --target installer >"$T/build.out" 2>&1 ||
      fail "installer $v: $(tail -20 "$T/build.out")"
    cp "$dir/installer/OrvantisAgentSetup-$v-x64.exe" "$OUT/real/"
    echo "Instalador: $OUT/real/OrvantisAgentSetup-$v-x64.exe"
  done
  echo "$version_a $version_b" >"$OUT/real-versions"
}
real_installer_of() { echo "$OUT/real/OrvantisAgentSetup-$1-x64.exe"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The first run of an installed agent: its setup service answers on its port.
case_first_run() {
  real_versions
  start_desktop
  export ORVANTIS_NO_BROWSER=1 AGENT_HTTP_PORT
  AGENT_HTTP_PORT=$(free_port)
  run_setup a1 "$(real_installer_of "$REAL_A")" || fail "instalación: código $?"
  [ ! -e "$APP/.env" ] || fail "la instalación dejó un .env"
  check_task
  wait_until 60 curl -fsS -o "$T/page.html" "http://127.0.0.1:$AGENT_HTTP_PORT/setup" ||
    fail "el servicio de configuración no responde: $(cat "$APP/logs/agent.log" 2>/dev/null)"
  check log_has "Primera ejecución — iniciando setup wizard..."
  check grep -qi "<html" "$T/page.html"
  check one_agent
}

# The development cloud announcing VERSION at URL with CHECKSUM, and the agent's account for it.
CLOUD_PID=""
HTTP_PID=""
start_cloud() {
  local version=$1 url=$2 checksum=$3
  "$DEVCLOUD" --port 0 --quiet --version "$version" --download-url "$url" --checksum "$checksum" \
    >"$T/cloud.out" 2>&1 &
  CLOUD_PID=$!
  wait_until 10 grep -q "API del agente:" "$T/cloud.out" || fail "la nube no arranca"
  CLOUD_API=$(sed -n 's/^API del agente: //p' "$T/cloud.out")
  mkdir -p "$APP"
  printf 'ORVANTIS_API_URL=%s\r\nORVANTIS_AGENT_TOKEN=dev-agent-token\r\nAGENT_NAME=Caja Núñez\r\nAGENT_HTTP_PORT=%s\r\n' \
    "$CLOUD_API" "$(free_port)" >"$APP/.env"
}
# The update's files served over HTTP from a folder of their own.
serve_files() {
  mkdir -p "$T/files"
  HTTP_PORT=$(free_port)
  python3 -m http.server --bind 127.0.0.1 --directory "$T/files" "$HTTP_PORT" >/dev/null 2>&1 &
  HTTP_PID=$!
  wait_until 10 curl -fsS -o /dev/null "http://127.0.0.1:$HTTP_PORT/" || fail "el servidor de archivos no arranca"
}
stop_cloud() {
  [ -z "$CLOUD_PID" ] || { kill "$CLOUD_PID"; wait "$CLOUD_PID"; } 2>/dev/null
  CLOUD_PID=""
  return 0
}
sha256() { sha256sum "$1" | cut -d' ' -f1; }

# Version A installed; the cloud publishes B's installer: A downloads and verifies it, starts it
# and ends; the installer replaces A and starts B, which goes on with the same account.
case_self_update() {
  real_versions
  DEVCLOUD=${ORVANTIS_DEVCLOUD:?ORVANTIS_DEVCLOUD names the development cloud program}
  start_desktop
  export ORVANTIS_NO_BROWSER=1
  serve_files
  cp "$(real_installer_of "$REAL_B")" "$T/files/setup.exe"
  start_cloud "$REAL_B" "http://127.0.0.1:$HTTP_PORT/setup.exe" "$(sha256 "$T/files/setup.exe")"
  local env_before
  env_before=$(md5sum <"$APP/.env")
  run_setup a1 "$(real_installer_of "$REAL_A")" || fail "instalación: código $?"
  wait_until 120 log_has "Agente : Caja Núñez  v$REAL_B" || fail "no llega la versión $REAL_B"
  check log_has "Auto-update: nueva versión $REAL_B disponible. Descargando..."
  check log_has "Lanzando instalador silencioso — el agente se reiniciará solo..."
  wait_until 30 log_has "Auto-update: versión actual $REAL_B está al día." || fail "B no se ve al día"
  wait_until 30 log_has "Conexión establecida." || fail "B no conecta"
  [ "$(md5sum <"$APP/.env")" = "$env_before" ] || fail ".env cambiado por la actualización"
  wait_until 20 one_agent || fail "agentes en marcha: $(agent_count)"
}

# What the cloud publishes is refused, or is no installer: version A goes on running.
case_bad_update() {
  real_versions
  DEVCLOUD=${ORVANTIS_DEVCLOUD:?ORVANTIS_DEVCLOUD names the development cloud program}
  start_desktop
  export ORVANTIS_NO_BROWSER=1
  serve_files
  cp "$(real_installer_of "$REAL_B")" "$T/files/setup.exe"
  printf 'esto no es un instalador\r\n' >"$T/files/broken.exe"
  local file checksum expect
  while read -r file checksum expect; do
    [ "$checksum" != right ] || checksum=$(sha256 "$T/files/$file")
    start_cloud "$REAL_B" "http://127.0.0.1:$HTTP_PORT/$file" "$checksum"
    rm -f "$APP/logs/agent.log"
    run_setup "bad-$file" "$(real_installer_of "$REAL_A")" || fail "instalación: código $?"
    wait_until 60 log_has "Conexión establecida." || fail "$file: A no sigue: $(cat "$APP/logs/agent.log")"
    check log_has "Auto-update falló: $expect"
    check log_has "Agente : Caja Núñez  v$REAL_A"
    [ -f "$TASKS/$TASK" ] || fail "$file: la tarea ya no está"
    check one_agent
    stop_cloud
  done <<'CASES'
setup.exe 0000000000000000000000000000000000000000000000000000000000000000 Checksum inválido: esperado=0000000000000000... obtenido=
broken.exe right
CASES
}

step "case $CASE"
"case_$CASE" "$@"
