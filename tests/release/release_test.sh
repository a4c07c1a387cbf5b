#!/usr/bin/env bash
# The Linux release as a user gets it: the archive, install.sh and uninstall.sh run with a
# HOME of their own (a blank and non-ASCII letters in its path), the agent against the
# development cloud, and the user unit under a real user systemd where this machine allows one.
#   release_test.sh BUILD_DIR CASE
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
CASE=$2
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SKIP=77
# shellcheck source=../support/wait.sh
. "$ROOT/tests/support/wait.sh"

# systemd --user refuses to run unless the machine was booted with systemd; in a mount
# namespace of its own it finds the marker on a private /run/systemd. Needs root.
can_run_user_systemd() {
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && [ -x /lib/systemd/systemd ] &&
    unshare -m true 2>/dev/null
}
USER_SYSTEMD=0
if { [ "$CASE" = service ] || [ "$CASE" = self_update ]; } && can_run_user_systemd; then
  USER_SYSTEMD=1
  [ -n "${ORVANTIS_IN_NAMESPACE:-}" ] || ORVANTIS_IN_NAMESPACE=1 exec unshare -m "$BASH" "$0" "$@"
fi

VERSION=$(cat "$BUILD_DIR/orvantis-version.txt")
NAME=orvantis-agent-$VERSION-linux-x86_64
ARCHIVE=$BUILD_DIR/release/$NAME.tar.gz
DEVCLOUD=$BUILD_DIR/orvantis-devcloud

T=$(mktemp -d "${TMPDIR:-/tmp}/orvantis-release.XXXXXX")
CLOUD_PID=""
CLOUD_ARGS=()
HTTP_PID=""
SYSTEMD_PID=""
cleanup() {
  set +e
  [ -z "$SYSTEMD_PID" ] || { kill "$SYSTEMD_PID"; wait "$SYSTEMD_PID"; } 2>/dev/null
  [ -z "$CLOUD_PID" ] || { kill "$CLOUD_PID"; wait "$CLOUD_PID"; } 2>/dev/null
  [ -z "$HTTP_PID" ] || kill "$HTTP_PID" 2>/dev/null
  # Whatever agent a failed case left running from this sandbox.
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$T"/*) kill -KILL "${p#/proc/}" ;; esac
  done 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FALLO: $*" >&2
  where_it_failed >&2
  [ ! -f "$APP_DIR/logs/agent.log" ] || { echo "--- agent.log" >&2; tail -20 "$APP_DIR/logs/agent.log" >&2; }
  exit 1
}
check() { "$@" || fail "$*"; }

# A home as shops name their users' folders, and the archive unpacked where downloads go.
export HOME="$T/Tienda Núñez 1"
APP_DIR="$HOME/.local/lib/orvantis-agent"
UNIT="$HOME/.config/systemd/user/orvantis-agent.service"
AUTOSTART="$HOME/.config/autostart/orvantis-agent.desktop"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$T/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export ORVANTIS_NO_BROWSER=1

unpack() {
  step "unpacking $NAME.tar.gz"
  [ -f "$ARCHIVE" ] || fail "falta $ARCHIVE (lo hace el caso archive)"
  mkdir -p "$T/Descargas"
  tar -C "$T/Descargas" -xzf "$ARCHIVE"
  PKG="$T/Descargas/$NAME"
  # The configuration folders there before the install (a user systemd may have made some).
  config_dirs >"$T/config-dirs.before"
}

config_dirs() { [ ! -d "$HOME/.config" ] || (cd "$HOME" && find .config -type d | sort); }

mode_of() { stat -c %a "$1"; }

# The processes that run the installed executable.
agent_pids() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in
      "$APP_DIR/orvantis-agent" | "$APP_DIR/orvantis-agent (deleted)") echo "${p#/proc/}" ;;
    esac
  done
}

log_has() { grep -qF -- "$1" "$APP_DIR/logs/agent.log" 2>/dev/null; }
one_agent() { [ "$(agent_pids | wc -l)" -eq 1 ]; }
no_agent() { [ -z "$(agent_pids)" ]; }

# The development cloud on a port of its own; CLOUD_PORT stays the same across restarts.
start_cloud() {
  local port=${CLOUD_PORT:-0}
  step "starting the development cloud"
  "$DEVCLOUD" --port "$port" --quiet "${CLOUD_ARGS[@]}" >"$T/cloud.out" 2>&1 &
  CLOUD_PID=$!
  wait_until 10 grep -q "API del agente:" "$T/cloud.out" || fail "la nube no arranca: $(cat "$T/cloud.out")"
  CLOUD_API=$(sed -n 's/^API del agente: //p' "$T/cloud.out")
  CLOUD_PORT=${CLOUD_API##*:}
  CLOUD_PORT=${CLOUD_PORT%%/*}
}
stop_cloud() {
  kill "$CLOUD_PID"
  wait "$CLOUD_PID" 2>/dev/null || true
  CLOUD_PID=""
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The account the setup would have written.
write_env() {
  mkdir -p "$APP_DIR"
  printf '%s\n' "ORVANTIS_API_URL=$CLOUD_API" "ORVANTIS_AGENT_TOKEN=dev-agent-token" \
    "AGENT_NAME=Caja Núñez" "AGENT_HTTP_PORT=$(free_port)" "HEARTBEAT_INTERVAL=60" >"$APP_DIR/.env"
  chmod 0600 "$APP_DIR/.env"
}

# What uninstall.sh keeps: the account and the logs, nothing else anywhere in the home.
only_kept_files_remain() {
  local left
  left=$(cd "$HOME" && find . -mindepth 1 \( -type f -o -type l \) | sort | grep -v '^\./\.local/lib/orvantis-agent/logs/' || true)
  # The account, and beside it what removes it: uninstall.sh --purge.
  [ "$left" = "$(printf '%s\n' ./.local/lib/orvantis-agent/.env ./.local/lib/orvantis-agent/common.sh \
    ./.local/lib/orvantis-agent/uninstall.sh)" ] || fail "quedan tras desinstalar: $left"
  [ ! -e "$UNIT" ] && [ ! -e "$AUTOSTART" ] || fail "quedan la unidad o el autoarranque"
  # The folders the install made for them are gone too; those that were there before stay.
  [ "$(config_dirs)" = "$(cat "$T/config-dirs.before")" ] ||
    fail "quedan carpetas: $(config_dirs | grep -vxF -f "$T/config-dirs.before")"
}

# --- A user systemd of its own --------------------------------------------------------------
# Started inside the mount namespace that the top of this script entered.
in_user_systemd() {
  step "starting a user systemd"
  mount -t tmpfs tmpfs /run/systemd
  mkdir -p /run/systemd/system
  /lib/systemd/systemd --user >"$T/systemd.log" 2>&1 &
  SYSTEMD_PID=$!
  wait_until 20 systemctl --user is-system-running --quiet 2>/dev/null ||
    [ "$(systemctl --user is-system-running 2>/dev/null)" = degraded ] ||
    fail "systemd --user no arranca: $(cat "$T/systemd.log")"
  systemctl --user set-environment ORVANTIS_NO_BROWSER=1
}

unit_value() { systemctl --user show -P "$1" orvantis-agent.service; }
# For wait_until, which runs its command again and again.
unit_is() { [ "$(unit_value "$1")" = "$2" ]; }
restarts_at_least() { [ "$(unit_value NRestarts)" -ge "$1" ]; }

# --- Cases ------------------------------------------------------------------------------------
case_archive() {
  step "make-release.sh"
  "$ROOT/scripts/make-release.sh" --build-dir "$BUILD_DIR" | tail -1 | grep -qxF "$ARCHIVE" ||
    fail "make-release.sh no nombra $ARCHIVE"
  local listing expected
  listing=$(tar -tvzf "$ARCHIVE" | awk '{print $1, $2, $6}' | sort -k3)
  expected="drwxr-xr-x 0/0 $NAME/
-rw-r--r-- 0/0 $NAME/README.md
-rw-r--r-- 0/0 $NAME/common.sh
-rw-r--r-- 0/0 $NAME/config.example.env
-rwxr-xr-x 0/0 $NAME/install.sh
-rwxr-xr-x 0/0 $NAME/orvantis-agent
-rw-r--r-- 0/0 $NAME/orvantis-agent.desktop
-rw-r--r-- 0/0 $NAME/orvantis-agent.service
-rwxr-xr-x 0/0 $NAME/uninstall.sh"
  [ "$listing" = "$expected" ] || fail "contenido del archivo:
$listing"
  unpack
  cmp -s "$PKG/config.example.env" "$ROOT/config.example.env" || fail "config.example.env distinto"
  # The packed program is the build's, stripped, and finds every library on this machine.
  check cmp -s <(LC_ALL=C readelf -d "$BUILD_DIR/orvantis-agent-packaged" | grep NEEDED) \
    <(LC_ALL=C readelf -d "$PKG/orvantis-agent" | grep NEEDED)
  ! ldd "$PKG/orvantis-agent" | grep -q "not found" || fail "$(ldd "$PKG/orvantis-agent" | grep "not found")"
  # Linux prints PDF through lp, so the page renderer (its fonts and tables, tens of MB) stays
  # out of the program and the archive.
  local bytes
  bytes=$(stat -c %s "$PKG/orvantis-agent")
  [ "$bytes" -le 10000000 ] || fail "el programa ocupa $bytes bytes (más de 10 MB)"
  bytes=$(stat -c %s "$ARCHIVE")
  [ "$bytes" -le 5000000 ] || fail "el archivo ocupa $bytes bytes (más de 5 MB)"
  # ...and runs on the oldest systems it is for: every library it names is one that Debian 12,
  # Ubuntu 22.04 and 24.04 ship under that name (the install script names its package), and no
  # symbol is newer than Ubuntu 22.04's C and C++ libraries (glibc 2.35, GCC 12).
  local unknown
  # A subshell: common.sh has functions of the same names as this script's.
  unknown=$(
    # shellcheck source=../../packaging/linux/common.sh
    . "$PKG/common.sh"
    for soname in $(LC_ALL=C readelf -d "$PKG/orvantis-agent" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
      for target in "debian 12" "ubuntu 22.04" "ubuntu 24.04"; do
        # shellcheck disable=SC2086
        [ -n "$(package_of "$soname" $target)" ] || printf ' %s(%s)' "$soname" "$target"
      done
    done
  )
  [ -z "$unknown" ] || fail "bibliotecas sin paquete conocido:$unknown"
  local sym ver ceiling newest=""
  while IFS=_ read -r sym ver; do
    case $sym in GLIBC) ceiling=2.35 ;; GLIBCXX) ceiling=3.4.30 ;; *) ceiling=1.3.13 ;; esac
    [ "$(printf '%s\n' "$ver" "$ceiling" | sort -V | tail -1)" = "$ceiling" ] || newest="$newest ${sym}_$ver"
  done < <(LC_ALL=C objdump -T "$PKG/orvantis-agent" | grep -o 'GLIBC_[0-9.]*\|GLIBCXX_[0-9.]*\|CXXABI_[0-9.]*' | sort -u)
  [ -z "$newest" ] || fail "símbolos más nuevos que los de Ubuntu 22.04: $newest"
}

case_layout() {
  unpack
  # No user systemd answers here: the autostart entry starts the agent.
  export XDG_RUNTIME_DIR="$T/nobody"
  step "install.sh --no-start"
  limited 120 "$PKG/install.sh" --no-start >"$T/install.out" 2>&1 || fail "install.sh: $(cat "$T/install.out")"
  check [ "$(mode_of "$APP_DIR")" = 700 ]
  check [ "$(mode_of "$APP_DIR/orvantis-agent")" = 755 ]
  check [ "$(mode_of "$APP_DIR/uninstall.sh")" = 755 ]
  check [ "$(mode_of "$APP_DIR/config.example.env")" = 644 ]
  check [ "$(mode_of "$AUTOSTART")" = 644 ]
  check cmp -s "$PKG/orvantis-agent" "$APP_DIR/orvantis-agent"
  [ ! -e "$APP_DIR/.env" ] || fail "install.sh dejó un .env"
  [ ! -e "$UNIT" ] || fail "unidad instalada sin systemd de usuario"
  no_agent || fail "--no-start arrancó el agente"
  # The entry's Exec value, unescaped as a desktop reads it, names the program exactly.
  local exec_arg
  exec_arg=$(python3 - "$AUTOSTART" <<'EOF'
import shlex, sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("Exec="))
value = line[5:].rstrip("\n").replace("\\\\", "\\")  # desktop-entry string escapes
print("\n".join(a.replace("%%", "%") for a in shlex.split(value)))
EOF
  )
  [ "$exec_arg" = "$APP_DIR/orvantis-agent" ] || fail "Exec del autoarranque: $exec_arg"
}

case_missing_library() {
  unpack
  # A program that needs a library this machine lacks: the install stops before anything.
  mkdir "$T/stub"
  echo 'int stub(void){return 0;}' >"$T/stub/stub.c"
  echo 'int stub(void); int main(void){return stub();}' >"$T/stub/main.c"
  cc -shared -fPIC -Wl,-soname,libnotthere.so.1 -o "$T/stub/libnotthere.so.1" "$T/stub/stub.c"
  cc -o "$PKG/orvantis-agent" "$T/stub/main.c" "$T/stub/libnotthere.so.1"
  local rc=0
  step "install.sh --no-start"
  limited 120 "$PKG/install.sh" --no-start >"$T/install.out" 2>&1 || rc=$?
  [ $rc -eq 1 ] || fail "install.sh terminó con $rc: $(cat "$T/install.out")"
  grep -q "libnotthere.so.1" "$T/install.out" || fail "no nombra la biblioteca: $(cat "$T/install.out")"
  [ ! -e "$HOME/.local" ] && [ ! -e "$HOME/.config" ] || fail "instaló algo pese a la biblioteca"
}

case_unit_verify() {
  unpack
  export XDG_RUNTIME_DIR="$T/nobody"
  step "install.sh --no-start"
  limited 120 "$PKG/install.sh" --no-start >/dev/null
  # systemd reads the files a user manager would; the unit comes from the archive.
  mkdir -p "$HOME/.config/systemd/user"
  cp "$PKG/orvantis-agent.service" "$UNIT"
  export XDG_RUNTIME_DIR="$T/run"
  systemd-analyze --user verify "$UNIT" >"$T/verify.out" 2>&1 || fail "$(cat "$T/verify.out")"
  ! grep -q . "$T/verify.out" || fail "advertencias: $(cat "$T/verify.out")"
  # ... and it notices a program that is not there, with %h resolved to this home.
  rm "$APP_DIR/orvantis-agent"
  ! systemd-analyze --user verify "$UNIT" >"$T/verify.out" 2>&1 || fail "sin programa y sin error"
  grep -qF "$APP_DIR/orvantis-agent" "$T/verify.out" || fail "$(cat "$T/verify.out")"
}

# The unit's start line, run as it stands: the agent connects to the development cloud.
case_exec_start() {
  unpack
  export XDG_RUNTIME_DIR="$T/nobody"
  step "install.sh --no-start"
  limited 120 "$PKG/install.sh" --no-start >/dev/null
  start_cloud
  write_env
  local line
  line=$(sed -n 's/^ExecStart=//p' "$PKG/orvantis-agent.service")
  [ -n "$line" ] || fail "sin ExecStart"
  line=${line//%h/$HOME}
  step "the unit's ExecStart line"
  (cd "$HOME" && exec "$line" >"$T/agent.out" 2>&1) &
  local pid=$!
  wait_until 20 log_has "Conexión establecida." || fail "no conecta: $(cat "$T/agent.out")"
  check log_has "Agente : Caja Núñez  v$VERSION"
  check log_has "API    : $CLOUD_API"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

case_service() {
  if [ $USER_SYSTEMD = 0 ]; then
    echo "No user systemd on this machine: checking the restart settings and the exit code."
    unpack
    grep -qx "Restart=on-failure" "$PKG/orvantis-agent.service" || fail "Restart"
    grep -qx "StartLimitIntervalSec=0" "$PKG/orvantis-agent.service" || fail "StartLimitIntervalSec"
    CLOUD_API="http://127.0.0.1:$(free_port)/api/v1"
    export XDG_RUNTIME_DIR="$T/nobody"
    step "install.sh --no-start"
    limited 120 "$PKG/install.sh" --no-start >/dev/null
    write_env
    local rc=0
    (cd "$APP_DIR" && timeout "$(scaled 60)" ./orvantis-agent >/dev/null 2>&1) || rc=$?
    [ $rc -eq 1 ] || fail "sin nube el agente termina con $rc, no con 1"
    exit $SKIP
  fi
  in_user_systemd
  unpack

  # The cloud is down at the log-in: the agent ends with exit code 1, systemd starts it again.
  CLOUD_PORT=$(free_port)
  CLOUD_API="http://127.0.0.1:$CLOUD_PORT/api/v1"
  write_env
  # The shipped pause is 30 s; the test waits 2.
  mkdir -p "$UNIT.d"
  printf '[Service]\nRestartSec=2\n' >"$UNIT.d/pause.conf"
  # The folders above the drop-in are the test's, not the install's: the uninstall leaves them.
  config_dirs | grep -vxF ".config/systemd/user/$(basename "$UNIT").d" >"$T/config-dirs.before" || true
  step "install.sh --headless"
  limited 120 "$PKG/install.sh" --headless >"$T/install.out" 2>&1 || fail "install.sh: $(cat "$T/install.out")"
  grep -q "enable-linger" "$T/install.out" || fail "sin el consejo de lingering"
  check [ -L "$HOME/.config/systemd/user/default.target.wants/orvantis-agent.service" ]
  check [ "$(unit_value UnitFileState)" = enabled ]
  wait_until 60 restarts_at_least 2 || fail "sin reintentos: $(systemctl --user status orvantis-agent 2>&1)"
  check log_has "No se pudo contactar al servidor. Verifica la URL y el token."
  # Between two tries: the last one ended with exit code 1.
  wait_until 20 unit_is SubState auto-restart || fail "estado $(unit_value SubState)"
  check [ "$(unit_value ExecMainStatus)" = 1 ]

  # The network comes up: the next try connects and stays.
  start_cloud
  wait_until 20 log_has "Conexión establecida." || fail "no conecta tras volver la nube"
  wait_until 10 unit_is SubState running || fail "estado $(unit_value SubState)"
  check one_agent
  local first_pid
  first_pid=$(unit_value MainPID)
  check [ "$(agent_pids)" = "$first_pid" ]

  # Installing again while it runs: the old one ends first, .env is kept, the new one runs.
  local env_before
  env_before=$(cat "$APP_DIR/.env")
  rm -rf "$UNIT.d"
  step "install.sh --headless"
  limited 120 "$PKG/install.sh" --headless >"$T/install.out" 2>&1 || fail "2.º install.sh: $(cat "$T/install.out")"
  [ "$(cat "$APP_DIR/.env")" = "$env_before" ] || fail ".env cambiado por la reinstalación"
  check [ "$(mode_of "$APP_DIR/.env")" = 600 ]
  [ ! -d "/proc/$first_pid" ] || fail "el agente anterior sigue en marcha"
  wait_until 10 one_agent || fail "agentes en marcha: $(agent_pids | wc -l)"
  check [ "$(unit_value MainPID)" = "$(agent_pids)" ]
  check [ "$(unit_value RestartUSec)" = 30s ]

  # The tray's "Salir" ends with exit code 0: the service stays stopped.
  kill -INT "$(unit_value MainPID)"
  wait_until 10 unit_is ActiveState inactive || fail "estado $(unit_value ActiveState)"
  pause 3
  check no_agent
  check [ "$(unit_value NRestarts)" = 0 ]
  step "systemctl --user start orvantis-agent.service"
  limited 30 systemctl --user start orvantis-agent.service
  wait_until 10 one_agent || fail "no arranca otra vez"

  step "uninstall.sh"
  limited 120 "$APP_DIR/uninstall.sh" >"$T/uninstall.out" 2>&1 || fail "uninstall.sh: $(cat "$T/uninstall.out")"
  check no_agent
  check [ "$(unit_value LoadState)" = not-found ]
  only_kept_files_remain
  grep -qF ".env" "$T/uninstall.out" || fail "no dice qué conserva"
}

# The self-update of the installed program under the service: the cloud publishes a new
# executable, the agent puts it in place of the installed one and runs it, and the service goes on
# with it.
case_self_update() {
  [ $USER_SYSTEMD = 1 ] || { echo "No user systemd on this machine."; exit $SKIP; }
  in_user_systemd
  unpack
  # The new version: the packed program with its version text raised by one in the last digit
  # (same length, so it still runs), since the agent installs only a program that says it is
  # the version the cloud announced.
  mkdir "$T/files"
  local new_version="${VERSION%?}$((${VERSION: -1} + 1))"
  [ ${#new_version} = ${#VERSION} ] || { echo "No same-length version after $VERSION."; exit $SKIP; }
  V="$VERSION" N="$new_version" perl -0777 -pe 's/\Q$ENV{V}\E\0/$ENV{N}\0/g' \
    "$PKG/orvantis-agent" >"$T/files/orvantis-agent-new"
  chmod +x "$T/files/orvantis-agent-new"
  [ "$("$T/files/orvantis-agent-new" --version)" = "$new_version" ] || fail "la copia no dice $new_version"
  local http_port sum
  http_port=$(free_port)
  python3 -m http.server --bind 127.0.0.1 --directory "$T/files" "$http_port" >/dev/null 2>&1 &
  HTTP_PID=$!
  sum=$(sha256sum "$T/files/orvantis-agent-new" | cut -d' ' -f1)
  CLOUD_ARGS=(--version "$new_version" --download-url "http://127.0.0.1:$http_port/orvantis-agent-new" --checksum "$sum")
  start_cloud
  write_env
  mkdir -p "$UNIT.d"
  printf '[Service]\nRestartSec=2\n' >"$UNIT.d/pause.conf"
  # The folders above the drop-in are the test's, not the install's: the uninstall leaves them.
  config_dirs | grep -vxF ".config/systemd/user/$(basename "$UNIT").d" >"$T/config-dirs.before" || true
  step "install.sh --headless"
  limited 120 "$PKG/install.sh" --headless >"$T/install.out" 2>&1 || fail "install.sh: $(cat "$T/install.out")"
  wait_until 60 log_has "Actualizado $APP_DIR/orvantis-agent. Reiniciando..." || fail "sin actualización"
  # From now on the cloud announces the running version, so the new one stays.
  stop_cloud
  CLOUD_ARGS=()
  start_cloud
  wait_until 60 log_has "Conexión establecida." || fail "la nueva versión no conecta"
  check cmp -s "$T/files/orvantis-agent-new" "$APP_DIR/orvantis-agent"
  check [ -x "$APP_DIR/orvantis-agent" ]
  wait_until 10 unit_is SubState running || fail "estado $(unit_value SubState)"
  check one_agent
  check [ "$(unit_value MainPID)" = "$(agent_pids)" ]
  check log_has "Descargando desde: http://127.0.0.1:$http_port/orvantis-agent-new"
  # The download was made beside the program, where the rename cannot cross file systems, and
  # the new version removed the old program kept beside it.
  [ -z "$(ls -A "$APP_DIR/tmp")" ] || fail "quedan descargas en tmp: $(ls "$APP_DIR/tmp")"
  check log_has "Actualización completada: eliminada la versión anterior"
  [ -z "$(cd "$APP_DIR" && ls -A | grep -E '^OrvantisAgent_update_|\.old$')" ] || fail "quedan: $(ls -A "$APP_DIR")"
  kill "$HTTP_PID"
}

# Without a user systemd: the autostart entry's way, install twice over a running agent.
case_without_systemd() {
  unpack
  export XDG_RUNTIME_DIR="$T/nobody"
  start_cloud
  write_env
  # Its output on a pipe: the script ends although the agent it started goes on.
  step "install.sh | cat"
  limited 120 bash -c '"$1/install.sh" 2>&1 | cat >"$2"' _ "$PKG" "$T/install.out" ||
    fail "install.sh | cat no termina o falla: $(cat "$T/install.out")"
  wait_until 20 log_has "Conexión establecida." || fail "el agente no arranca"
  check one_agent
  local first_pid env_before
  first_pid=$(agent_pids)
  env_before=$(cat "$APP_DIR/.env")

  step "install.sh"
  limited 120 "$PKG/install.sh" >"$T/install.out" 2>&1 || fail "2.º install.sh: $(cat "$T/install.out")"
  [ ! -d "/proc/$first_pid" ] || [ "$(readlink "/proc/$first_pid/exe")" != "$APP_DIR/orvantis-agent" ] ||
    fail "el agente anterior sigue en marcha"
  wait_until 10 one_agent || fail "agentes en marcha: $(agent_pids | wc -l)"
  [ "$(cat "$APP_DIR/.env")" = "$env_before" ] || fail ".env cambiado por la reinstalación"

  step "uninstall.sh"
  limited 120 "$APP_DIR/uninstall.sh" >"$T/uninstall.out" 2>&1 || fail "uninstall.sh: $(cat "$T/uninstall.out")"
  check no_agent
  only_kept_files_remain

  # Nothing installed any more: it says so and succeeds; --purge takes what was kept.
  local out
  step "uninstall.sh with nothing installed"
  out=$("$PKG/uninstall.sh" 2>&1) || fail "uninstall.sh sin instalación: $out"
  [[ $out == *"no está instalado"* ]] || fail "uninstall.sh sin instalación: $out"
  grep -qF "\"$APP_DIR/uninstall.sh\" --purge" "$T/uninstall.out" || fail "no dice cómo borrarlo todo"
  step "uninstall.sh --purge after a plain uninstall"
  limited 120 "$APP_DIR/uninstall.sh" --purge >/dev/null || fail "uninstall.sh --purge tras desinstalar"
  [ ! -e "$APP_DIR" ] || fail "--purge dejó $APP_DIR"
  step "uninstall.sh with nothing installed"
  out=$("$PKG/uninstall.sh" 2>&1) || fail "uninstall.sh sin nada: $out"
}

step "case $CASE"
"case_$CASE"
