#!/usr/bin/env bash
# Builds the agent and the development cloud, starts the cloud on http://localhost:9000 and runs
# the agent against it with a ready token. Open http://localhost:9000/ to add print jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
TOKEN=${ORVANTIS_DEV_TOKEN:-dev-agent-token}
PORT=${ORVANTIS_DEV_PORT:-9000}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target orvantis-agent orvantis-devcloud

# Printers to print on: a local CUPS server whose queues (Caja_1, Oficina, Cocina_Barra) write
# every job into /var/spool/orvantis-test/NAME.out.
scripts/cups-test-setup.sh >/dev/null || echo "Aviso: no se pudo preparar CUPS; el agente arrancará sin impresoras." >&2

"$BUILD_DIR/orvantis-devcloud" --port "$PORT" --token "$TOKEN" --agent-name "Agente de desarrollo" \
  > "$BUILD_DIR/devcloud.log" 2>&1 &
CLOUD_PID=$!
trap 'kill "$CLOUD_PID" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.1
done
echo "Nube de desarrollo: http://localhost:$PORT/  (registro: $BUILD_DIR/devcloud.log)"

if [ ! -f "$BUILD_DIR/.env" ]; then
  cat > "$BUILD_DIR/.env" <<ENV
# Orvantis Print Agent — desarrollo contra la nube local
ORVANTIS_API_URL=http://localhost:$PORT/api/v1
ORVANTIS_AGENT_TOKEN=$TOKEN
AGENT_NAME=Agente de desarrollo
HEARTBEAT_INTERVAL=60
AGENT_HTTP_PORT=7171
LOG_LEVEL=INFO
ENV
  chmod 600 "$BUILD_DIR/.env"
fi

"$BUILD_DIR/orvantis-agent" "$@"
