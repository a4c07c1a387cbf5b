#!/usr/bin/env bash
# The test suite under the sanitizers: AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan, Debug) and ThreadSanitizer (build-tsan, optimised with debug info, since the
# image tests are too slow unoptimised under it). The agent processes that the tests start
# come from the same build, so they run under the same sanitizer; under AddressSanitizer the
# agent also checks for leaks on its way out (util::exit_process ends it through _Exit).
#
#   scripts/test-sanitizers.sh             both variants
#   scripts/test-sanitizers.sh asan|tsan   one of them
#   scripts/test-sanitizers.sh --ci [...]  the selection CI runs (below), on every core
#
# Every sanitizer report fails the run, including one from a child process whose output a
# test does not look at: ASan, LSan and TSan reports are written to files under
# <build dir>/sanitizer-reports and printed at the end; a UBSan report aborts its process. Known noise is suppressed in tests/sanitizers/, each entry with its why.
#
# Left out: the Wine tests (Windows programs built by mingw-w64, which has no sanitizers) and,
# under ThreadSanitizer, the desktop tray test: GLib hands work between its threads with its
# own futex-based locks, which ThreadSanitizer cannot see in the uninstrumented library, so
# every hand-over to the GTK main loop is reported as a race.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh
ROOT=$(pwd)

ci=0
if [ "${1:-}" = "--ci" ]; then
  ci=1
  shift
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  # Most tests wait on processes, sockets and time-outs rather than compute: on a small machine
  # four at once still finish sooner (the waits are doubled below).
  cores=$(nproc)
  TEST_JOBS=${TEST_JOBS:-$((cores < 4 ? 4 : cores))}
fi

# Sanitized code runs several times slower, so the tests' waits (and ctest's time-outs, fixed
# at configure time) are doubled unless the caller chose a factor.
export ORVANTIS_TEST_TIME_SCALE=${ORVANTIS_TEST_TIME_SCALE:-2}

variants=("$@")
if [ ${#variants[@]} -eq 0 ]; then variants=(asan tsan); fi

# The Wine tests and the installer's run Windows programs, which have no sanitizers; the release
# tests check the Linux archive's scripts and unit, not the agent's memory or threads.
EXCLUDE_LABELS='wine|release'
# The image agreement tests compare one rendering at a time with the reference; under
# ThreadSanitizer they take more than ten minutes and add nothing that the pipeline's own
# two-thread tests do not cover. AddressSanitizer runs them.
TSAN_EXCLUDE_TESTS='^tray_desktop$|^Corpus/CorpusAgreement\.|^CorpusAgreement600\.'
# In CI (2 cores, 90 minutes with the normal suite, the Windows build and Wine), ThreadSanitizer
# also leaves out the tests whose length is a child program's time-out or a page in Chromium:
# no thread of the agent's meets another there, and AddressSanitizer runs them all.
if [ $ci -eq 1 ]; then
  TSAN_EXCLUDE_TESTS+='|^PrintEngine\.HangingLpIsKilledAfterItsAllowance$'
  TSAN_EXCLUDE_TESTS+='|^Discovery\.HangingLpstatIsStoppedAfterFiveSeconds$|^setup_page_browser$'
  # Eight-page forms and dense drawings compared pixel by pixel with the whole page: past nine
  # minutes each under ThreadSanitizer on 13 cores; the budget's waits between threads are run
  # by the shorter budget and many-page tests, and AddressSanitizer runs these too.
  TSAN_EXCLUDE_TESTS+='|^BudgetAndBands\.ATransparencyFormStaysWithinASmallBudget$'
  TSAN_EXCLUDE_TESTS+='|^BudgetAndBands\.BandedPagesKeepToTheWholePage$'
fi
# Tests that AddressSanitizer runs on their own, each with the option it needs:
# - the peak memory over a 2 GiB streamed download would measure ASan's quarantine (freed
#   blocks kept from reuse) instead of the agent, so it runs without the quarantine;
# - in the tray test that outlives its connected notice, the fake tray, its icon and the
#   menu's hooks keep one another alive (a reference cycle of the test's fixture), so its leak
#   check is off until the fixture breaks the cycle.
ASAN_ALONE=(
  'UpdaterTest\.AGigabyteBodyIsNeverHeldInMemory quarantine_size_mb=0'
  'TrayTest\.ConnectedNotificationTwoSecondsAfterStart detect_leaks=0'
)
alone_names=()
for entry in "${ASAN_ALONE[@]}"; do alone_names+=("${entry%% *}"); done
ASAN_EXCLUDE_TESTS="^($(IFS='|'; echo "${alone_names[*]}"))\$"

if [ -x scripts/cups-test-setup.sh ]; then
  scripts/cups-test-setup.sh
fi

run_ctest() {
  ctest --test-dir "$1" --output-on-failure --timeout 900 -j "${TEST_JOBS:-4}" "${@:2}"
}

failed=()
summary=()
for variant in "${variants[@]}"; do
  case "$variant" in
    asan) dir=${ASAN_BUILD_DIR:-build-asan} sanitize=address,undefined type=Debug ;;
    tsan) dir=${TSAN_BUILD_DIR:-build-tsan} sanitize=thread type=RelWithDebInfo ;;
    *) echo "test-sanitizers: unknown variant '$variant' (asan or tsan)" >&2; exit 2 ;;
  esac
  start=$(date +%s)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DORVANTIS_SANITIZE=$sanitize \
    -DORVANTIS_WINDOWS_TESTS=OFF
  cmake --build "$dir"
  built=$(date +%s)

  reports="$(cd "$dir" && pwd)/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  if [ "$variant" = asan ]; then
    asan="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
    # Beside ASan, GCC's UBSan runtime ignores log_path and reports on stderr; aborting makes
    # the report end the process, so also an agent child that hits it fails its test.
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
    ASAN_OPTIONS=$asan run_ctest "$dir" -LE "$EXCLUDE_LABELS" -E "$ASAN_EXCLUDE_TESTS" ||
      status=1
    for entry in "${ASAN_ALONE[@]}"; do
      ASAN_OPTIONS="$asan:${entry#* }" run_ctest "$dir" -R "^${entry%% *}\$" || status=1
    done
    unset LSAN_OPTIONS UBSAN_OPTIONS
  else
    tsan="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
    TSAN_OPTIONS="$tsan:suppressions=$ROOT/tests/sanitizers/tsan.supp" run_ctest "$dir" \
      -LE "$EXCLUDE_LABELS" -E "$TSAN_EXCLUDE_TESTS" || status=1
  fi

  # A report file can also hold only statistics; the reports proper start like these.
  while IFS= read -r report; do
    status=1
    echo "=== sanitizer report $report"
    cat "$report"
  done < <(grep -lE 'ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer' \
    "$reports"/* 2>/dev/null || true)
  end=$(date +%s)
  summary+=("$variant: build $((built - start)) s, tests $((end - built)) s")
  if [ $status -ne 0 ]; then failed+=("$variant"); fi
done

printf 'test-sanitizers: %s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-sanitizers: failed: ${failed[*]}" >&2
  exit 1
fi
