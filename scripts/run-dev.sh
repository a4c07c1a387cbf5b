#!/usr/bin/env bash
# Builds the agent, the development cloud and the preview tool, starts the cloud and runs the
# agent against it. Run with --help for the settings and options.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh

usage() {
  cat <<'USAGE'
Uso: scripts/run-dev.sh [--setup] [--no-build] [--no-cups] [-- ARGUMENTOS DEL AGENTE]

Compila orvantis-agent, orvantis-devcloud y orvantis-raster, arranca la nube de desarrollo y
ejecuta el agente contra ella. La página de la nube (http://localhost:PUERTO/) añade trabajos
de impresión; http://localhost:PUERTO/printers es su portal.

Opciones:
  --setup      arranca el agente sin token: se abre su página de configuración
               (http://localhost:ORVANTIS_DEV_AGENT_PORT/setup) contra la nube de desarrollo;
               se entra con la cuenta ORVANTIS_DEV_EMAIL / ORVANTIS_DEV_PASSWORD
  --no-build   no compila (usa los ejecutables que ya hay en BUILD_DIR)
  --no-cups    no prepara las colas de prueba de CUPS
  --help       esta ayuda

Variables de entorno (valor por defecto):
  ORVANTIS_DEV_PORT        puerto de la nube de desarrollo (9000)
  ORVANTIS_DEV_TOKEN       token de agente que la nube acepta y el agente usa (dev-agent-token)
  ORVANTIS_DEV_AGENT_PORT  puerto de la página de configuración del agente (7171)
  ORVANTIS_DEV_EMAIL       correo de la cuenta de la nube (demo@orvantis.test)
  ORVANTIS_DEV_PASSWORD    contraseña de esa cuenta (demo1234)
  BUILD_DIR                carpeta de compilación (build); guarda .env, logs/ y devcloud.log

Cada ejecución escribe en BUILD_DIR/.env la URL, el puerto y (sin --setup) el token de estas
variables, y se los da también al agente en su entorno. El registro de la nube se añade al
final de BUILD_DIR/devcloud.log (pasados 5 MB, el anterior queda en devcloud.log.1).
USAGE
}

SETUP=0
BUILD=1
CUPS=1
AGENT_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --setup) SETUP=1 ;;
    --no-build) BUILD=0 ;;
    --no-cups) CUPS=0 ;;
    --help | -h) usage; exit 0 ;;
    --) shift; AGENT_ARGS+=("$@"); break ;;
    *) AGENT_ARGS+=("$1") ;;
  esac
  shift
done

BUILD_DIR=${BUILD_DIR:-build}
PORT=${ORVANTIS_DEV_PORT:-9000}
TOKEN=${ORVANTIS_DEV_TOKEN:-dev-agent-token}
AGENT_PORT=${ORVANTIS_DEV_AGENT_PORT:-7171}
EMAIL=${ORVANTIS_DEV_EMAIL:-demo@orvantis.test}
PASSWORD=${ORVANTIS_DEV_PASSWORD:-demo1234}
API_URL="http://localhost:$PORT/api/v1"
ENV_FILE="$BUILD_DIR/.env"
CLOUD_LOG="$BUILD_DIR/devcloud.log"

for value in "$PORT" "$AGENT_PORT"; do
  if ! [[ "$value" =~ ^[0-9]+$ ]] || [ "$value" -lt 1 ] || [ "$value" -gt 65535 ]; then
    echo "run-dev.sh: puerto no válido: '$value'" >&2
    exit 2
  fi
done

if [ "$BUILD" = 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --target orvantis-agent orvantis-devcloud orvantis-raster
fi
mkdir -p "$BUILD_DIR"

# Printers to print on: a local CUPS server whose queues (Caja_1, Oficina, Cocina_Barra) write
# every job into /var/spool/orvantis-test/NAME.out.
if [ "$CUPS" = 1 ]; then
  scripts/cups-test-setup.sh >/dev/null ||
    echo "Aviso: no se pudo preparar CUPS; el agente arrancará sin impresoras." >&2
fi

# The cloud's log is appended to (a cloud of an earlier run may still be writing to it), and
# set aside once it is large.
if [ -f "$CLOUD_LOG" ] && [ "$(wc -c <"$CLOUD_LOG")" -gt 5242880 ]; then
  mv -f "$CLOUD_LOG" "$CLOUD_LOG.1"
fi
log_start=0
if [ -f "$CLOUD_LOG" ]; then log_start=$(wc -c <"$CLOUD_LOG"); fi
echo "=== $(date '+%Y-%m-%d %H:%M:%S') run-dev.sh: nube en el puerto $PORT ===" >>"$CLOUD_LOG"

"$BUILD_DIR/orvantis-devcloud" --port "$PORT" --token "$TOKEN" --agent-name "Agente de desarrollo" \
  --email "$EMAIL" --password "$PASSWORD" >>"$CLOUD_LOG" 2>&1 &
CLOUD_PID=$!
trap 'kill "$CLOUD_PID" 2>/dev/null || true; wait "$CLOUD_PID" 2>/dev/null || true' EXIT

# Ready when this run's cloud says so; a cloud that ends (port in use) ends the run.
this_run() { tail -c +"$((log_start + 1))" "$CLOUD_LOG"; }
ready=0
for _ in $(seq 1 100); do
  if this_run | grep "^Nube de desarrollo en " >/dev/null; then ready=1; break; fi
  if ! kill -0 "$CLOUD_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$ready" = 0 ]; then
  status=0
  if kill -0 "$CLOUD_PID" 2>/dev/null; then
    echo "run-dev.sh: la nube de desarrollo no arrancó en 10 s" >&2
    status=1
  else
    wait "$CLOUD_PID" || status=$?
    [ "$status" = 0 ] && status=1
  fi
  this_run | grep -v "^=== " >&2 || true
  echo "run-dev.sh: no se pudo arrancar la nube de desarrollo en el puerto $PORT" \
    "(otro puerto: ORVANTIS_DEV_PORT=9100 scripts/run-dev.sh)" >&2
  exit "$status"
fi
echo "Nube de desarrollo: http://localhost:$PORT/  (portal: http://localhost:$PORT/printers," \
  "registro: $CLOUD_LOG)"

# The settings this run stands for go into the settings file, whatever an earlier run left
# there, and into the agent's environment, which the file does not override.
set_key() {  # set_key KEY VALUE: replaces the key's line, or adds it
  local tmp="$ENV_FILE.tmp"
  KEY="$1" VALUE="$2" awk 'BEGIN { k = ENVIRON["KEY"]; done = 0 }
    index($0, k "=") == 1 { if (!done) print k "=" ENVIRON["VALUE"]; done = 1; next }
    { print }
    END { if (!done) print k "=" ENVIRON["VALUE"] }' "$ENV_FILE" >"$tmp"
  chmod 600 "$tmp"
  mv -f "$tmp" "$ENV_FILE"
}
if [ ! -f "$ENV_FILE" ]; then
  cat >"$ENV_FILE" <<ENV
# Orvantis Print Agent — desarrollo contra la nube local (scripts/run-dev.sh)
AGENT_NAME=Agente de desarrollo
HEARTBEAT_INTERVAL=60
LOG_LEVEL=INFO
ENV
  chmod 600 "$ENV_FILE"
fi
set_key ORVANTIS_API_URL "$API_URL"
set_key AGENT_HTTP_PORT "$AGENT_PORT"
export ORVANTIS_API_URL="$API_URL" AGENT_HTTP_PORT="$AGENT_PORT"

if [ "$SETUP" = 1 ]; then
  # Without a token line the agent runs its first-run setup.
  tmp="$ENV_FILE.tmp"
  grep -v "ORVANTIS_AGENT_TOKEN=" "$ENV_FILE" >"$tmp" || true
  chmod 600 "$tmp"
  mv -f "$tmp" "$ENV_FILE"
  unset ORVANTIS_AGENT_TOKEN
  echo "Configuración: http://localhost:$AGENT_PORT/setup  (cuenta: $EMAIL / $PASSWORD)"
else
  set_key ORVANTIS_AGENT_TOKEN "$TOKEN"
  export ORVANTIS_AGENT_TOKEN="$TOKEN"
fi

status=0
"$BUILD_DIR/orvantis-agent" "${AGENT_ARGS[@]+"${AGENT_ARGS[@]}"}" || status=$?
exit "$status"
