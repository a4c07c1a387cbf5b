#!/usr/bin/env bash
# The agent's tray on a real X desktop: Xvfb, the classic tray host `trayer`, a D-Bus session
# with the `dunst` notification service, and the agent against the development cloud.
#
#   desktop_test.sh AGENT DEVCLOUD GTK_TESTS XPOKE ARTIFACTS_DIR
#
# Checks: the icon shows in the tray (screenshots kept in ARTIFACTS_DIR), the connected
# notification reaches the service, a printed job's notification follows (when the CUPS test
# queue Caja_1 exists), the agent survives its tray host going away and comes back to the new
# one, Ctrl+C ends it with "Agente detenido." and exit code 0; without DISPLAY the agent runs
# idle and still prints. Then the GTK facility's own tests run inside the same display.
# Exit code 77 when a tool is missing (CTest counts it as skipped).
set -uo pipefail

AGENT=$1 DEVCLOUD=$2 GTK_TESTS=$3 XPOKE=$4 ARTIFACTS=$5
TOKEN=tok-escritorio
PRINTER=Caja_1

for tool in Xvfb trayer dbus-run-session dbus-monitor dunst import convert curl xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

WORK=$(mktemp -d)
# The desktop's opener program, recording instead of opening a browser window.
mkdir -p "$WORK/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened.txt"\n' "$WORK" >"$WORK/bin/xdg-open"
chmod 0755 "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$ARTIFACTS"
FAILURES=0
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
pass() { echo "ok: $*"; }

# wait_for SECONDS COMMAND...: polls the command every 0.2 s.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# --- display and cloud ---------------------------------------------------------------------
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
wait_for 10 test -s "$WORK/display" || { cat "$WORK/xvfb.log"; fail "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n1 "$WORK/display")

"$DEVCLOUD" --port 0 --token "$TOKEN" --agent-name "Caja Escritorio" --quiet >"$WORK/cloud.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q "http://" "$WORK/cloud.log" || { fail "the development cloud did not start"; exit 1; }
CLOUD=$(grep -o 'http://[0-9.:]*' "$WORK/cloud.log" | head -n1)

have_printer() { lpstat -p "$PRINTER" >/dev/null 2>&1; }

# add_job TITLE: a raw job for the test queue.
add_job() {
  curl -sf -X POST "$CLOUD/control/jobs" -H 'Content-Type: application/json' \
    -d "{\"token\":\"$TOKEN\",\"printer\":\"$PRINTER\",\"title\":\"$1\",\"text\":\"Hola desde la bandeja\\n\"}"
}
job_done() { curl -sf "$CLOUD/control/state" | grep -q "\"outcome\": *\"done\""; }

# agent_dir NAME: a copy of the agent with its own settings file.
agent_dir() {
  local dir="$WORK/$1"
  mkdir -p "$dir"
  cp "$AGENT" "$dir/orvantis-agent"
  cat >"$dir/.env" <<EOF
ORVANTIS_API_URL=$CLOUD/api/v1
ORVANTIS_AGENT_TOKEN=$TOKEN
AGENT_NAME=Caja Escritorio
ACCOUNT_NAME=Tienda Sur
AGENT_HTTP_PORT=$((20000 + RANDOM % 20000))
LOG_LEVEL=DEBUG
EOF
  echo "$dir"
}

# blue_in_tray FILE: how many pixels of the icon's blue the tray area of a screenshot holds.
blue_in_tray() {
  convert "$1" -crop 160x40+640+0 +repage txt:- | grep -ci '#1A56DB'
}

# --- the agent on the desktop ------------------------------------------------------------
DESK=$(agent_dir desktop)
cat >"$WORK/session.sh" <<'EOF'
# Runs inside dbus-run-session; talks back through files in $WORK.
set -u
dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$WORK/monitor.log" 2>&1 &
MON=$!
dunst >"$WORK/dunst.log" 2>&1 &
DUNST=$!
start_trayer() {
  trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 40 \
    --transparent false --tint 0x404040 --SetDockType true >>"$WORK/trayer.log" 2>&1 &
  TRAYER=$!
}
start_trayer
sleep 1
(cd "$DESK" && exec ./orvantis-agent >"$WORK/desktop.out" 2>"$WORK/desktop.err") &
AGENT_PID=$!
echo "$AGENT_PID" >"$WORK/agent.pid"

wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.2; done
}
mark() { echo "$1" >>"$WORK/marks"; }
# shot_with_icon FILE: a screenshot once the icon's blue shows in the tray area (at most 15 s).
icon_shown() {
  import -window root "$1" &&
    [ "$(convert "$1" -crop 160x40+640+0 +repage txt:- | grep -ci '#1A56DB')" -gt 30 ]
}
shot_with_icon() { wait_for 15 icon_shown "$1"; }
notified() { grep -A5 'member=Notify' "$WORK/monitor.log" | grep -qF "$1"; }

wait_for 30 grep -q "Tray icon iniciado." "$DESK/logs/agent.log" && mark tray-started
wait_for 15 notified "Orvantis Print Agent — En línea" && mark connected-notified
shot_with_icon "$WORK/shot-connected.png"; mark shot1

if [ "$HAVE_PRINTER" = yes ]; then
  add_job "Ticket de bandeja" >/dev/null && mark job-added
  wait_for 60 notified "Impresión completada ✓" && mark job-notified
fi

# The tray host goes away; the agent goes on and shows its icon in the next one.
kill "$TRAYER"; wait "$TRAYER" 2>/dev/null
sleep 2
kill -0 "$AGENT_PID" 2>/dev/null && mark survived-host-loss
start_trayer
shot_with_icon "$WORK/shot-new-host.png"; mark shot2

# A hanging notification service: the agent keeps working and ends as usual.
kill -STOP "$DUNST"
if [ "$HAVE_PRINTER" = yes ]; then
  add_job "Ticket con el servicio colgado" >/dev/null
  wait_for 60 bash -c "[ \$(grep -cE 'Job #[0-9]+ impreso' '$DESK/logs/agent.log') -ge 2 ]" && mark printed-while-hung
fi
kill -CONT "$DUNST"

kill -INT "$AGENT_PID"
wait "$AGENT_PID"
echo $? >"$WORK/agent.exit"
grep -c "marcado offline" "$DESK/logs/agent.log" >"$WORK/offline-after-interrupt"

# The menu as a user opens it: a right click on the icon, then the keyboard (Up from nothing
# selects the last item; disabled items and separators are skipped). From the end: "Abrir
# registro", "Ver estado", "Imprimir página de prueba" (a submenu), "Cambiar cuenta...",
# "Salir".
start_agent() {
  (cd "$DESK" && exec ./orvantis-agent >>"$WORK/desktop.out" 2>>"$WORK/desktop.err") &
  AGENT_PID=$!
}
started_times() { grep -c "Tray icon iniciado." "$DESK/logs/agent.log"; }
icon_at() {
  shot_with_icon "$WORK/probe.png" || return 1
  convert "$WORK/probe.png" -crop 160x40+640+0 +repage txt:- |
    awk -F'[,: ]+' '/#1A56DB/ {sx += $1; sy += $2; n++} END {if (n) printf "%d %d", 640 + sx / n, sy / n}'
}
open_menu() {
  local at
  at=$(icon_at)
  [ -n "$at" ] || return 1
  "$XPOKE" click $at 3
  # The menu is a light box that opens below the tray.
  wait_for 10 bash -c "import -window root '$WORK/menu-probe.png' &&
    [ \$(convert '$WORK/menu-probe.png' -crop 200x60+560+45 +repage txt:- | grep -ciE '#(F[0-9A-F]){3}') -gt 1000 ]"
}

start_agent
if wait_for 30 bash -c "[ \$(grep -c 'Tray icon iniciado.' '$DESK/logs/agent.log') -ge 2 ]"; then
  sleep 2  # past the connected notification
  at=$(icon_at) && [ -n "$at" ] && "$XPOKE" move $at && sleep 2 &&
    import -window root "$WORK/shot-tooltip.png" && mark shot-tooltip
  if [ "$HAVE_PRINTER" = yes ]; then  # so that the menu counts one job of this session
    printed=$(grep -cE 'Job #[0-9]+ impreso' "$DESK/logs/agent.log")
    add_job "Ticket para el menú" >/dev/null
    wait_for 60 bash -c "[ \$(grep -cE 'Job #[0-9]+ impreso' '$DESK/logs/agent.log') -gt $printed ]"
  fi
  if open_menu; then
    import -window root "$WORK/shot-menu.png" && mark shot-menu
    "$XPOKE" key Up Up Up Up Up Return  # "Salir"
    wait "$AGENT_PID"
    echo $? >"$WORK/exit-action.exit"
  fi
fi
kill "$AGENT_PID" 2>/dev/null

start_agent
if wait_for 30 bash -c "[ \$(grep -c 'Tray icon iniciado.' '$DESK/logs/agent.log') -ge 3 ]"; then
  sleep 2
  if open_menu; then
    "$XPOKE" key Up Up Up Up Return  # "Cambiar cuenta..."
    wait "$AGENT_PID"
    echo $? >"$WORK/change-account.exit"
    # The relaunch: the agent's own executable, started anew about 1.5 s after it ended.
    wait_for 20 grep -q "Primera ejecución — iniciando setup wizard..." "$DESK/logs/agent.log" && mark relaunched
    for proc in /proc/[0-9]*; do
      [ "$(readlink "$proc/exe" 2>/dev/null)" = "$DESK/orvantis-agent" ] && kill "${proc#/proc/}"
    done
  fi
fi
kill "$AGENT_PID" 2>/dev/null
kill "$TRAYER" "$DUNST" "$MON" 2>/dev/null
EOF
HAVE_PRINTER=no
have_printer && HAVE_PRINTER=yes
export WORK DESK CLOUD TOKEN PRINTER HAVE_PRINTER XPOKE
export -f add_job
: >"$WORK/marks"
timeout 200 dbus-run-session -- bash "$WORK/session.sh" >"$WORK/session.log" 2>&1
marked() { grep -qx "$1" "$WORK/marks"; }

marked tray-started && pass "Tray icon iniciado." || fail "the tray did not start; log:
$(tail -n 20 "$DESK/logs/agent.log" 2>/dev/null; tail -n 20 "$WORK/desktop.err")"
marked connected-notified && pass "the connected notification reached the service" \
  || fail "no 'Orvantis Print Agent — En línea' notification; monitor:
$(tail -n 30 "$WORK/monitor.log")"
if grep -A5 'member=Notify' "$WORK/monitor.log" | grep -qF "✓ Caja Escritorio · Tienda Sur"; then
  pass "its message names the agent and the account"
else
  fail "the connected notification's message"
fi
if marked shot1; then
  cp "$WORK/shot-connected.png" "$ARTIFACTS/desktop-connected.png"
  n=$(blue_in_tray "$WORK/shot-connected.png")
  [ "$n" -gt 30 ] && pass "the icon shows in the tray ($n blue pixels)" || fail "no icon in the tray area ($n blue pixels)"
else
  fail "no screenshot"
fi
if [ "$HAVE_PRINTER" = yes ]; then
  marked job-notified && pass "a printed job's notification followed" || fail "no 'Impresión completada ✓' notification"
  marked printed-while-hung && pass "a job printed while the notification service hung" \
    || fail "no job printed while the notification service hung"
else
  echo "note: no CUPS queue $PRINTER (scripts/cups-test-setup.sh creates it): job notifications not checked"
fi
marked survived-host-loss && pass "the agent outlived its tray host" || fail "the agent died with its tray host"
if marked shot2; then
  cp "$WORK/shot-new-host.png" "$ARTIFACTS/desktop-new-tray-host.png"
  n=$(blue_in_tray "$WORK/shot-new-host.png")
  [ "$n" -gt 30 ] && pass "the icon came back in the new tray host" || fail "no icon in the new tray host ($n)"
fi
if marked shot-tooltip; then
  cp "$WORK/shot-tooltip.png" "$ARTIFACTS/desktop-tooltip.png"
fi
if marked shot-menu; then
  cp "$WORK/shot-menu.png" "$ARTIFACTS/desktop-menu.png"
  pass "the menu opened on a right click (artifacts/desktop-menu.png)"
else
  fail "the menu did not open"
fi
code=$(cat "$WORK/exit-action.exit" 2>/dev/null || echo none)
[ "$code" = 0 ] && pass "Salir: exit code 0" || fail "Salir: exit code $code"
n=$(grep -c "Agente marcado offline en el servidor." "$DESK/logs/agent.log")
[ "$n" -ge 1 ] && pass "Salir: the offline notice was sent" || fail "Salir: no offline notice"
code=$(cat "$WORK/change-account.exit" 2>/dev/null || echo none)
[ "$code" = 0 ] && pass "Cambiar cuenta: exit code 0" || fail "Cambiar cuenta: exit code $code"
grep -q "Cuenta olvidada — .env eliminado." "$DESK/logs/agent.log" && [ ! -e "$DESK/.env" ] \
  && pass "Cambiar cuenta: .env deleted" || fail "Cambiar cuenta: .env not deleted"
[ "$(grep -c "Agente marcado offline en el servidor." "$DESK/logs/agent.log")" -ge 2 ] \
  && pass "Cambiar cuenta: the offline notice was sent" || fail "Cambiar cuenta: no offline notice"
marked relaunched && pass "Cambiar cuenta: the agent started anew and runs the setup" \
  || fail "Cambiar cuenta: no relaunch"
code=$(cat "$WORK/agent.exit" 2>/dev/null || echo none)
[ "$code" = 0 ] && pass "Ctrl+C: exit code 0" || fail "Ctrl+C: exit code $code"
grep -q "Agente detenido." "$DESK/logs/agent.log" && pass "Ctrl+C: 'Agente detenido.'" || fail "no 'Agente detenido.'"
[ "$(cat "$WORK/offline-after-interrupt" 2>/dev/null)" = 0 ] || fail "Ctrl+C sent the offline notice"

# --- no display: idle, still printing ------------------------------------------------------
IDLE=$(agent_dir idle)
(cd "$IDLE" && exec env -u DISPLAY -u WAYLAND_DISPLAY ./orvantis-agent \
  >"$WORK/idle.out" 2>"$WORK/idle.err") &
IDLE_PID=$!
PIDS+=($IDLE_PID)
if wait_for 30 grep -qs "Tray icon no disponible" "$IDLE/logs/agent.log"; then
  pass "without DISPLAY: $(grep -o 'Tray icon deshabilitado.*' "$IDLE/logs/agent.log" | head -n1)"
else
  fail "without DISPLAY: no 'Tray icon no disponible' line"
fi
if [ "$HAVE_PRINTER" = yes ]; then
  before=$(grep -cE 'Job #[0-9]+ impreso' "$IDLE/logs/agent.log")
  add_job "Ticket sin escritorio" >/dev/null
  wait_for 60 bash -c "[ \$(grep -cE 'Job #[0-9]+ impreso' '$IDLE/logs/agent.log') -gt $before ]" \
    && pass "without DISPLAY the agent still prints" || fail "without DISPLAY no job printed"
fi
kill -0 $IDLE_PID 2>/dev/null && pass "without DISPLAY the agent runs idle" || fail "without DISPLAY the agent ended"
kill -INT $IDLE_PID
wait $IDLE_PID
code=$?
[ $code = 0 ] && pass "idle Ctrl+C: exit code 0" || fail "idle Ctrl+C: exit code $code"

# --- the GTK facility's own tests, in a session bus of their own -----------------------------
trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 40 \
  --transparent false --tint 0x404040 >/dev/null 2>&1 &
PIDS+=($!)
if timeout 150 dbus-run-session -- "$GTK_TESTS" >"$WORK/gtk-tests.log" 2>&1; then
  pass "tray_gtk_tests: $(grep -E '^\[  PASSED' "$WORK/gtk-tests.log")"
else
  fail "tray_gtk_tests:
$(grep -vE '^\s*$' "$WORK/gtk-tests.log" | tail -n 40)"
fi

echo "$FAILURES failure(s)"
[ $FAILURES = 0 ]
