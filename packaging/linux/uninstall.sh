#!/usr/bin/env bash
# Removes the Orvantis Print Agent of the current user: stops it, removes the program, the
# service, the autostart entry and the folders the install made for them. The account (.env)
# and the logs stay, with this script beside them, so that installing again goes on with the
# same account and `uninstall.sh --purge` still removes them afterwards.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
. "$SRC_DIR/common.sh"

purge=0
for arg in "$@"; do
  case "$arg" in
    --purge) purge=1 ;;
    -h | --help)
      say "Uso: uninstall.sh [--purge]   (--purge borra también la cuenta (.env) y los registros)"
      exit 0
      ;;
    *)
      say "Uso: uninstall.sh [--purge]" >&2
      exit 2
      ;;
  esac
done

if [ ! -e "$APP_EXE" ] && [ ! -e "$UNIT_FILE" ] && [ ! -e "$AUTOSTART_FILE" ] &&
  [ -z "$(agent_pids)" ]; then
  say "El agente no está instalado para este usuario ($APP_DIR)."
  if [ "$purge" = 1 ] && [ -d "$APP_DIR" ]; then
    rm -rf "$APP_DIR"
    say "Borrados la cuenta y los registros que quedaban."
  fi
  exit 0
fi

stop_agent
if [ -e "$UNIT_FILE" ] && have_user_systemd; then
  systemctl --user disable "$UNIT_NAME" >/dev/null 2>&1 || true
fi
rm -f "$UNIT_DIR/default.target.wants/$UNIT_NAME" \
  "$UNIT_DIR/graphical-session.target.wants/$UNIT_NAME" "$UNIT_FILE" "$AUTOSTART_FILE"
if have_user_systemd; then
  systemctl --user daemon-reload || true
  systemctl --user reset-failed "$UNIT_NAME" >/dev/null 2>&1 || true
fi

# The folders the install made, deepest first, each only when nothing else is in it.
if [ -f "$CREATED_DIRS_FILE" ]; then
  sort -r "$CREATED_DIRS_FILE" | while IFS= read -r dir; do
    [ -n "$dir" ] && rmdir "$dir" 2>/dev/null || true
  done
fi

if [ -d "$APP_DIR" ]; then
  rm -f "$APP_EXE" "$APP_EXE.old" "$APP_DIR/config.example.env" "$APP_DIR/README.md" \
    "$APP_DIR/orvantis-agent.lock" "$APP_DIR"/.*.new "$APP_DIR"/OrvantisAgent_update_* \
    "$CREATED_DIRS_FILE"
  rm -rf "$APP_DIR/tmp"
  if [ "$purge" = 1 ] || { [ ! -e "$APP_DIR/.env" ] && [ ! -d "$APP_DIR/logs" ]; }; then
    rm -rf "$APP_DIR"
  fi
fi

say "Agente desinstalado."
if [ -d "$APP_DIR" ]; then
  say "Se conservan en $APP_DIR la cuenta (.env) y los registros (logs);"
  say "al instalar de nuevo el agente sigue con la misma cuenta. Para borrarlos:"
  say "  \"$APP_DIR/uninstall.sh\" --purge"
fi
