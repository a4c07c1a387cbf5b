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
# The folders outside APP_DIR that an install made, one a line, so that uninstalling removes
# them again once empty, and never one that was there before.
CREATED_DIRS_FILE="$APP_DIR/.created-dirs"

say() { printf '%s\n' "$*"; }
fail() {
  printf 'Error: %s\n' "$*" >&2
  exit 1
}

# The program uses the system's libcurl, OpenSSL, GTK, tray and font libraries, so that they get
# the distribution's security updates; the libraries whose names only Debian has (spdlog, fmt,
# cpp-httplib, mujs, gumbo) or that Ubuntu has in another version (libjpeg 6.2) are built into
# it. The packages of Debian 12 and Ubuntu 22.04/24.04 that hold each library it needs:
#   package_of SONAME OS_ID OS_VERSION  -> the package, or nothing for a library none of them has
package_of() {
  local soname=$1 os_id=$2 os_version=$3 t64=""
  # Ubuntu 24.04 renamed the libraries whose interface holds a time_t.
  if [ "$os_id" = ubuntu ] && [ "${os_version%%.*}" -ge 24 ] 2>/dev/null; then t64=t64; fi
  case "$soname" in
    libcurl.so.4) echo "libcurl4$t64" ;;
    libssl.so.3 | libcrypto.so.3) echo "libssl3$t64" ;;
    libgtk-3.so.0 | libgdk-3.so.0) echo "libgtk-3-0$t64" ;;
    libglib-2.0.so.0 | libgobject-2.0.so.0 | libgio-2.0.so.0) echo "libglib2.0-0$t64" ;;
    libgdk_pixbuf-2.0.so.0) echo "libgdk-pixbuf-2.0-0" ;;
    libayatana-appindicator3.so.1) echo "libayatana-appindicator3-1" ;;
    libnotify.so.4) echo "libnotify4" ;;
    libharfbuzz.so.0) echo "libharfbuzz0b" ;;
    libfreetype.so.6) echo "libfreetype6" ;;
    libjbig2dec.so.0) echo "libjbig2dec0" ;;
    libopenjp2.so.7) echo "libopenjp2-7" ;;
    libz.so.1) echo "zlib1g" ;;
    libstdc++.so.6) echo "libstdc++6" ;;
    libgcc_s.so.1) echo "libgcc-s1" ;;
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) echo "libc6" ;;
    *) echo "" ;;
  esac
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
