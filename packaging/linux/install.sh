#!/usr/bin/env bash
# Installs the Orvantis Print Agent for the current user, without root:
#   ./install.sh              start at log-in with the desktop (tray icon)
#   ./install.sh --headless   start with the user's service manager, without a desktop
# Run it again to update in place: the account (.env) and the logs are kept.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
. "$SRC_DIR/common.sh"

usage() {
  cat <<'EOF'
Uso: ./install.sh [--desktop | --headless] [--no-start]

  --desktop    arranca con la sesión gráfica (icono en la bandeja); lo habitual
  --headless   arranca con el gestor de servicios del usuario, sin escritorio
               (quiosco o servidor); sin sesión abierta hace falta lingering:
               sudo loginctl enable-linger "$USER"
  --no-start   instala sin arrancar el agente ahora

Sin opción: --desktop cuando hay una pantalla (DISPLAY o WAYLAND_DISPLAY), si no --headless.
EOF
}

mode=""
start_now=1
for arg in "$@"; do
  case "$arg" in
    --desktop) mode=desktop ;;
    --headless) mode=headless ;;
    --no-start) start_now=0 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
done
if [ -z "$mode" ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then mode=desktop; else mode=headless; fi
fi

[ -n "${HOME:-}" ] && [ -d "$HOME" ] || fail "HOME no es una carpeta: '${HOME:-}'"
[ -f "$SRC_DIR/$APP_NAME" ] || fail "falta $SRC_DIR/$APP_NAME"

# --- Shared libraries -------------------------------------------------------------------------
check_libraries() {
  command -v ldd >/dev/null 2>&1 || return 0
  OS_ID="" OS_VERSION=""
  if [ -r /etc/os-release ]; then
    OS_ID=$(. /etc/os-release && echo "${ID:-}")
    OS_VERSION=$(. /etc/os-release && echo "${VERSION_ID:-}")
  fi
  local missing packages="" unknown="" soname pkg out
  out=$(LC_ALL=C ldd "$SRC_DIR/$APP_NAME" 2>&1) || true
  missing=$(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*\([^[:space:]]*\) => not found.*/\1/p' | sort -u)
  if printf '%s\n' "$out" | grep -q "version .* not found"; then
    printf '%s\n' "$out" | grep "version .* not found" >&2
    fail "este sistema es más antiguo que el que pide el agente (Debian 12, Ubuntu 22.04 o posterior)"
  fi
  [ -n "$missing" ] || return 0
  for soname in $missing; do
    pkg=$(package_of "$soname" "$OS_ID" "$OS_VERSION")
    if [ -n "$pkg" ]; then
      case " $packages " in *" $pkg "*) ;; *) packages="$packages $pkg" ;; esac
    else
      unknown="$unknown $soname"
    fi
  done
  say "Faltan bibliotecas del sistema que el agente necesita:" $missing >&2
  [ -z "$packages" ] || say "Instálalas con:  sudo apt install$packages" >&2
  [ -z "$unknown" ] || say "Sin paquete en este sistema para:$unknown (el agente es para Debian 12, Ubuntu 22.04 o posteriores)" >&2
  say "Después vuelve a ejecutar ./install.sh" >&2
  exit 1
}

# --- Folders of the desktop's configuration ---------------------------------------------------
# Makes each folder that is not there yet and writes it down for uninstall.sh.
make_config_dir() {
  local dir=$1 missing=() d
  d=$dir
  while [ ! -d "$d" ] && [ "$d" != "$HOME" ] && [ "$d" != / ]; do
    missing=("$d" "${missing[@]}")
    d=$(dirname "$d")
  done
  mkdir -p "$dir"
  for d in "${missing[@]}"; do
    grep -qxF "$d" "$CREATED_DIRS_FILE" 2>/dev/null || printf '%s\n' "$d" >>"$CREATED_DIRS_FILE"
  done
}

# --- Start at log-in --------------------------------------------------------------------------
# A value of a desktop entry's Exec key: quoted, with its reserved characters escaped, then
# escaped again as a desktop-entry string.
desktop_exec_arg() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s=${s//%/%%}
  s="\"$s\""
  printf '%s' "${s//\\/\\\\}"
}

write_autostart() {
  local exec_line=$1
  make_config_dir "$(dirname "$AUTOSTART_FILE")"
  sed "s|^Exec=.*|Exec=$(printf '%s' "$exec_line" | sed 's/[&|\\]/\\&/g')|" \
    "$SRC_DIR/$APP_NAME.desktop" >"$AUTOSTART_FILE.new"
  chmod 0644 "$AUTOSTART_FILE.new"
  mv -f "$AUTOSTART_FILE.new" "$AUTOSTART_FILE"
}

install_service() {
  make_config_dir "$UNIT_DIR"
  make_config_dir "$UNIT_DIR/graphical-session.target.wants"
  install -m 0644 "$SRC_DIR/$UNIT_NAME" "$UNIT_FILE.new"
  mv -f "$UNIT_FILE.new" "$UNIT_FILE"
  systemctl --user daemon-reload
  systemctl --user reset-failed "$UNIT_NAME" >/dev/null 2>&1 || true
  systemctl --user enable "$UNIT_NAME" >/dev/null 2>&1 || fail "systemctl --user enable $UNIT_NAME falló"
  local wants="$UNIT_DIR/default.target.wants/$UNIT_NAME"
  if [ "$mode" = headless ]; then
    make_config_dir "$(dirname "$wants")"
    ln -sfn "$UNIT_FILE" "$wants"
  else
    rm -f "$wants"
  fi
  systemctl --user daemon-reload
  # Desktops that never start graphical-session.target still run autostart entries, once the
  # display is up: the entry hands the display to the service manager and starts the unit, which
  # it runs once however many times it is asked.
  write_autostart "/bin/sh -c \"systemctl --user import-environment DISPLAY WAYLAND_DISPLAY XAUTHORITY; systemctl --user start $UNIT_NAME\""
}

start_service() {
  local names=() v
  for v in DISPLAY WAYLAND_DISPLAY XAUTHORITY; do
    [ -z "${!v:-}" ] || names+=("$v")
  done
  [ ${#names[@]} -eq 0 ] || systemctl --user import-environment "${names[@]}"
  systemctl --user start "$UNIT_NAME" || fail "no arrancó: journalctl --user -u $UNIT_NAME"
}

# The agent in a session of its own, with every standard stream away from the caller's, so that
# `./install.sh | tee install.log` and `ssh till ./install.sh` end; what it says before its own log
# opens goes to logs/inicio.log.
start_detached() {
  install -d -m 0700 "$APP_DIR/logs"
  (cd "$APP_DIR" && TMPDIR="$APP_DIR/tmp" exec setsid "$APP_EXE") \
    </dev/null >>"$APP_DIR/logs/inicio.log" 2>&1 &
}

# --- Installation -----------------------------------------------------------------------------
check_libraries

use_systemd=0
if have_user_systemd; then use_systemd=1; fi

if [ -e "$APP_EXE" ]; then
  say "Actualizando la instalación de $APP_DIR"
else
  say "Instalando en $APP_DIR"
fi
stop_agent

install -d -m 0700 "$APP_DIR"
install -d -m 0700 "$APP_DIR/tmp"
# Each file is written beside its place and renamed onto it, so no half-written file is ever run.
put() {
  install -m "$1" "$SRC_DIR/$2" "$APP_DIR/.$2.new"
  mv -f "$APP_DIR/.$2.new" "$APP_DIR/$2"
}
put 0755 "$APP_NAME"
put 0644 config.example.env
put 0755 uninstall.sh
put 0644 common.sh
[ ! -f "$SRC_DIR/README.md" ] || put 0644 README.md

if [ "$use_systemd" = 1 ]; then
  install_service
  say "Servicio de usuario: $UNIT_NAME ($mode)"
else
  # No service manager: the desktop's autostart runs the program itself, without restarts.
  rm -f "$UNIT_FILE"
  write_autostart "$(desktop_exec_arg "$APP_EXE")"
  say "Sin systemd de usuario: arranque al iniciar sesión con $AUTOSTART_FILE"
fi

if [ "$start_now" = 1 ]; then
  if [ "$use_systemd" = 1 ]; then start_service; else start_detached; fi
  say "Agente en marcha."
  # Only a detached start hands this shell's environment to the agent.
  port=7171
  [ "$use_systemd" = 1 ] || port=${AGENT_HTTP_PORT:-7171}
  [ -f "$APP_DIR/.env" ] || say "Primera ejecución: la página de configuración se abre en el navegador (http://localhost:$port/setup)."
fi
if [ "$mode" = headless ] && [ "$use_systemd" = 1 ]; then
  say "Sin escritorio: para que siga en marcha sin sesión abierta, ejecuta una vez:"
  say "  sudo loginctl enable-linger \"$(id -un)\""
fi
say "Listo. Para desinstalar: \"$APP_DIR/uninstall.sh\""
