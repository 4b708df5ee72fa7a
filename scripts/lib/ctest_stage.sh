# shellcheck shell=bash
# The ctest stage of scripts/test: CTest over the ci preset, one more run
# of the tests with real peers that failed, and what the failed tests said.
# Sourced; uses $jobs and the current folder's build/ci.

# The window tests drive a real window, and the SSH, D-Bus, server and slow
# tests real peers and processes, on a machine whose speed we do not know.
# When only such tests fail, they run once more, one at a time, and the run
# names them; any other failure, or one of them failing twice, fails the
# stage.
retried_labels='^(gui|ssh|dbus|server|slow)$'

# The failure lines of each test that failed last, at the end of the log,
# where a CI run's kept tail can show them.
# The full run's log, kept apart: every later ctest call, a listing too,
# writes LastTest.log again.
run_log=build/ci/Testing/Temporary/LastTest-run.log

failure_digest() {
  local log=$run_log
  [ -s "$log" ] || return 0
  echo "scripts/test: what the failed tests said:"
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; bad = 0; keep = ""; next }
    /^Test Failed\./ { bad = 1; next }
    /Failure$|Expected|Which is|Value of|Actual|error:|Error:|timed out|Timeout/ {
      if (name != "" && n < 6) { keep = keep "  " name ": " substr($0, 1, 200) "\n"; n++ }
    }
    /^"[^"]+" end time:/ { if (bad) printf "%s", (keep == "" ? "  " name ": (no failure line)\n" : keep); name = "" }
  ' "$log" | tail -n 40
}

ctest_all() {
  # The window tests run a failed attempt once more themselves, and list
  # those that passed so in here (tests/gui/window_test.py).
  local window_retries="$PWD/build/ci/Testing/window-retried.txt"
  rm -f "$window_retries"
  KESTRUN_TEST_RETRIED_LIST=$window_retries ctest_run
  local status=$?
  if declare -F retries_note_list >/dev/null; then
    retries_note_list ctest "$window_retries"
  fi
  return "$status"
}

ctest_run() {
  # Twice as many tests as cores: most tests wait on peers and processes
  # more than they compute, and the window tests, which paint on the CPU at a
  # lower priority, go two at a time whatever the count (tests/gui's lanes).
  ctest --preset ci -j"$((jobs * 2))" && return 0
  cp build/ci/Testing/Temporary/LastTest.log "$run_log" 2>/dev/null || : >"$run_log"
  local failed_log=build/ci/Testing/Temporary/LastTestsFailed.log
  if ! [ -s "$failed_log" ]; then
    failure_digest
    return 1
  fi
  local failed retried others
  failed=$(cut -d: -f2- "$failed_log" | sort -u)
  retried=$(ctest --preset ci -N -L "$retried_labels" | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u)
  others=$(comm -23 <(echo "$failed") <(echo "$retried"))
  if [ -n "$others" ]; then
    failure_digest
    return 1
  fi
  echo "scripts/test: tests with real peers failed, run again one at a time:" $failed
  if ! ctest --preset ci -j1 --output-on-failure --rerun-failed; then
    cp build/ci/Testing/Temporary/LastTest.log "$run_log" 2>/dev/null
    failure_digest
    return 1
  fi
  echo "scripts/test: tests with real peers that failed once and passed alone:" $failed
  # Named again at the run's end, where scripts/test keeps the list.
  if declare -F retries_note_tests >/dev/null; then
    # shellcheck disable=SC2086
    retries_note_tests ctest build/ci $failed
  fi
}
