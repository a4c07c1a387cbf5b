# How the whole-process shell tests wait (sourced). Every wait is scaled by
# ORVANTIS_TEST_TIME_SCALE (default 1; CI or a loaded machine sets 2 or 3) and says on stderr
# what it waits for, so that a test that runs out of time shows where it stood.
#   step TEXT                  the step the test is on, printed as "[step] TEXT"
#   scaled SECONDS             SECONDS times the factor, in whole seconds (rounded up)
#   wait_until SECONDS CMD...  runs CMD every 0.2 s until it succeeds; status 1 once the
#                              scaled SECONDS passed
#   pause SECONDS              sleeps the scaled SECONDS
#   where_it_failed            the step and the last wait, for a failure message

case ${ORVANTIS_TEST_TIME_SCALE:-1} in
  '' | . | *[!0-9.]* | *.*.*)
    echo "[step] ORVANTIS_TEST_TIME_SCALE=$ORVANTIS_TEST_TIME_SCALE no es un número; se usa 1" >&2
    ORVANTIS_TEST_TIME_SCALE=1
    ;;
esac
ORVANTIS_TEST_TIME_SCALE=${ORVANTIS_TEST_TIME_SCALE:-1}
TEST_STEP="start"
TEST_LAST_WAIT=""

step() {
  TEST_STEP=$*
  echo "[step] $*" >&2
}

scaled() {
  awk -v s="$1" -v f="$ORVANTIS_TEST_TIME_SCALE" \
    'BEGIN { v = s * f; r = int(v); if (r < v) r++; if (r < 1) r = 1; print r }'
}

# A deadline, not a count of tries: under load each try of CMD may itself take seconds.
wait_until() {
  local limit deadline
  limit=$(scaled "$1")
  shift
  TEST_LAST_WAIT="$* ($limit s)"
  echo "[step] waiting for: $TEST_LAST_WAIT" >&2
  deadline=$((SECONDS + limit))
  while :; do
    if "$@"; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.2
  done
  echo "[step] timed out waiting for: $TEST_LAST_WAIT" >&2
  return 1
}

pause() { sleep "$(scaled "$1")"; }

where_it_failed() {
  echo "[step] failed in step '$TEST_STEP'${TEST_LAST_WAIT:+, last wait: $TEST_LAST_WAIT}"
}

# Runs the program CMD for at most the scaled SECONDS, so that a hung one fails by name.
limited() {
  local limit rc=0
  limit=$(scaled "$1")
  shift
  timeout --kill-after=5 "$limit" "$@" || rc=$?
  [ $rc -ne 124 ] || echo "[step] timed out after $limit s: $*" >&2
  return $rc
}
