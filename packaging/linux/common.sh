# Shared by install.sh and uninstall.sh (sourced, never run). Paths of one user's installation.
# The unit file names the same folder as %h/.local/lib/orvantis-agent.

APP_NAME=orvantis-agent
UNIT_NAME=orvantis-agent.service
APP_DIR="$HOME/.local/lib/$APP_NAME"
APP_EXE="$APP_DIR/$APP_NAME"
CONFIG_HOME="${XDG_CONFIG_HOME:-$HOME/.config}"
UNIT_DIR="$CONFIG_HOME/systemd/user"
UNIT_FILE="$UNIT_DIR/$UNIT_NAME"
AUTOSTART_FILE="$CONFIG_HOME/autostart/$APP_NAME.desktop"

say() { printf '%s\n' "$*"; }
fail() {
  printf 'Error: %s\n' "$*" >&2
  exit 1
}

# True when this user's service manager answers (a desktop or ssh log-in, or lingering).
have_user_systemd() {
  command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1
}

# Processes of this user that run the installed executable, however they were started. After a
# replacement the kernel names the old file "... (deleted)".
agent_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    if [ "$exe" = "$APP_EXE" ] || [ "$exe" = "$APP_EXE (deleted)" ]; then
      printf '%s\n' "${p#/proc/}"
    fi
  done
}

# Stops the agent: the service first, then any copy started another way (autostart without
# systemd, by hand). Waits until every one has ended.
stop_agent() {
  if have_user_systemd; then
    systemctl --user stop "$UNIT_NAME" >/dev/null 2>&1 || true
  fi
  local pids i
  pids=$(agent_pids)
  [ -n "$pids" ] || return 0
  say "Deteniendo el agente en marcha (PID $(echo $pids))..."
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for i in $(seq 1 50); do
    [ -n "$(agent_pids)" ] || return 0
    sleep 0.2
  done
  pids=$(agent_pids)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  for i in $(seq 1 25); do
    [ -n "$(agent_pids)" ] || return 0
    sleep 0.2
  done
  fail "el agente (PID $(echo $pids)) no se detiene"
}
