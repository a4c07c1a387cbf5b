#!/usr/bin/env bash
# A local CUPS server for the printing tests: starts cupsd when it is not running (CI has no
# systemd), installs the capture backend and creates the test queues. Safe to run again.
#
# The backend `orvantis-capture` appends each job's data, unchanged, to the file named in its
# device URI (orvantis-capture:/var/spool/orvantis-test/NAME.out). CUPS runs a backend of mode
# 0755 as its unprivileged user (lp), so the capture folder belongs to that user.
# Prints the capture folder on its last line.
set -euo pipefail

CAPTURE_DIR=/var/spool/orvantis-test
BACKEND_DIR=/usr/lib/cups/backend
QUEUES=(Caja_1 Oficina Cocina_Barra)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

for tool in cupsd lpadmin lpstat lp; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "cups-test-setup: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done
PATH="$PATH:/usr/sbin"

scheduler_running() { lpstat -r 2>/dev/null | grep -q "is running"; }

if ! scheduler_running; then
  $SUDO mkdir -p /run/cups /var/log/cups /var/spool/cups /var/cache/cups
  $SUDO cupsd
  for _ in $(seq 1 100); do
    scheduler_running && break
    sleep 0.1
  done
  if ! scheduler_running; then
    echo "cups-test-setup: cupsd did not start; see /var/log/cups/error_log" >&2
    exit 1
  fi
fi

backend_tmp=$(mktemp)
cat >"$backend_tmp" <<'BACKEND'
#!/bin/sh
# CUPS backend of the agent's tests: appends the job's data to the file of its device URI.
# Without arguments it tells CUPS what device it offers.
if [ $# -eq 0 ]; then
  echo 'direct orvantis-capture "Unknown" "Orvantis test capture"'
  exit 0
fi
if [ $# -lt 5 ]; then
  echo "Usage: orvantis-capture job-id user title copies options [file]" >&2
  exit 1
fi
target=${DEVICE_URI#orvantis-capture:}
case "$target" in
  /*) ;;
  *) echo "ERROR: device URI without an absolute path: $DEVICE_URI" >&2; exit 1 ;;
esac
if [ $# -ge 6 ]; then
  cat -- "$6" >>"$target" || exit 1
else
  cat >>"$target" || exit 1
fi
exit 0
BACKEND
$SUDO install -m 0755 -o root -g root "$backend_tmp" "$BACKEND_DIR/orvantis-capture"
rm -f "$backend_tmp"

lp_user=$(id -un lp 2>/dev/null || echo root)
lp_group=$(id -gn lp 2>/dev/null || echo root)
$SUDO mkdir -p "$CAPTURE_DIR"
$SUDO chown "$lp_user:$lp_group" "$CAPTURE_DIR"
$SUDO chmod 0775 "$CAPTURE_DIR"

for q in "${QUEUES[@]}"; do
  # Raw queues pass the bytes through without any filter; lpadmin warns that they are
  # deprecated, which is expected here.
  $SUDO lpadmin -p "$q" -E -v "orvantis-capture:$CAPTURE_DIR/$q.out" -m raw 2>/dev/null
  $SUDO cupsenable "$q" 2>/dev/null || true
  $SUDO cupsaccept "$q" 2>/dev/null || true
done

echo "$CAPTURE_DIR"
