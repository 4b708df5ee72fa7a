#!/usr/bin/env bash
# The ctest stage: which failures get one more run, what it prints, and the
# failure lines it gathers, against a stand-in `ctest` first on PATH.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The stand-in: lists two tests with real peers; a full run fails $FAILED
# ("N:name" words); a rerun passes when RERUN is "pass". Each call is logged.
mkdir -p "$tmp/bin" "$tmp/top/build/ci/Testing/Temporary"
cat >"$tmp/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$CALLS"
temp=build/ci/Testing/Temporary
failed_output() {
  printf '1/1 Testing: SshA.Cut\nOutput:\nssh_test.cpp:12: Failure\nExpected equality of these values:\n<end of output>\nTest Failed.\n"SshA.Cut" end time: now\n'
  printf '2/2 Testing: Fine.One\nOutput:\nExpected nothing here\n<end of output>\nTest Passed.\n"Fine.One" end time: now\n'
}
case "$*" in
  *-N*)
    # As ctest does: a listing writes its own, short log.
    printf 'Start testing\nEnd testing\n' >"$temp/LastTest.log"
    case "$*" in *gui*) printf '  Test #5: SshA.Cut\n  Test #7: Window.Shot\nTotal Tests: 2\n' ;; esac
    exit 0 ;;
  *--rerun-failed*)
    [ "$RERUN" = pass ] && exit 0
    failed_output >"$temp/LastTest.log"
    exit 8 ;;
  *)
    rm -f "$temp/LastTestsFailed.log"
    # A window test that passed on its own second attempt lists itself.
    [ -n "${WINDOW_RETRIED:-}" ] && echo "$WINDOW_RETRIED" >>"$KESTRUN_TEST_RETRIED_LIST"
    [ -z "$FAILED" ] && exit 0
    printf '%s\n' $FAILED >"$temp/LastTestsFailed.log"
    failed_output >"$temp/LastTest.log"
    exit 8 ;;
esac
EOF
chmod +x "$tmp/bin/ctest"

# shellcheck source=SCRIPTDIR/../../scripts/lib/ctest_stage.sh
source "$here/../../scripts/lib/ctest_stage.sh"
retries_file="$tmp/retries.txt"
# shellcheck source=SCRIPTDIR/../../scripts/lib/retries.sh
source "$here/../../scripts/lib/retries.sh"
retries_reset
jobs=2

# run FAILED RERUN: the stage's status and output, and the calls made.
run() {
  : >"$tmp/calls"
  (cd "$tmp/top" && PATH="$tmp/bin:$PATH" CALLS="$tmp/calls" FAILED="$1" RERUN="$2" ctest_all) >"$tmp/out" 2>&1
  echo $?
}

expect() {
  local name=$1 status=$2 want_status=$3
  [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status ($(cat "$tmp/out"))"
}
has() {
  grep -qF -- "$2" "$tmp/out" || fail "$1: no line with '$2' in: $(cat "$tmp/out")"
}
lacks() {
  ! grep -qF -- "$2" "$tmp/out" || fail "$1: a line with '$2' in: $(cat "$tmp/out")"
}
reruns() {
  [ "$(grep -c -- '--rerun-failed' "$tmp/calls")" = "$2" ] || fail "$1: expected $2 reruns: $(cat "$tmp/calls")"
}

expect "all pass" "$(run "" pass)" 0
lacks "all pass" "what the failed tests said"
reruns "all pass" 0

# A window test's own retry is named with its scripts, and not carried into the next run.
expect "a window test retried itself" "$(
  WINDOW_RETRIED="tests/gui/a_test.py tests/gui/b_test.py > a_window_test" run "" pass)" 0
[ "$(cat "$tmp/retries.txt")" = "$(printf 'ctest\ta_window_test\ttests/gui/a_test.py tests/gui/b_test.py')" ] ||
  fail "a window test retried itself: the run's list holds '$(cat "$tmp/retries.txt")'"
retries_reset
expect "then all pass" "$(run "" pass)" 0
[ -s "$tmp/retries.txt" ] && fail "then all pass: the last run's retry was noted again: $(cat "$tmp/retries.txt")"

expect "a peer test passes alone" "$(run "5:SshA.Cut 7:Window.Shot" pass)" 0
has "a peer test passes alone" "failed once and passed alone: SshA.Cut Window.Shot"
reruns "a peer test passes alone" 1

expect "a peer test fails twice" "$(run "5:SshA.Cut" fail)" 1
has "a peer test fails twice" "SshA.Cut: ssh_test.cpp:12: Failure"
has "a peer test fails twice" "SshA.Cut: Expected equality of these values:"
lacks "a peer test fails twice" "Fine.One"
lacks "a peer test fails twice" "passed alone"

expect "another test fails" "$(run "5:SshA.Cut 9:Unit.Plain" pass)" 1
reruns "another test fails" 0
has "another test fails" "what the failed tests said"
has "another test fails" "SshA.Cut: ssh_test.cpp:12: Failure"

# A failure with no list of failed tests (a crash of ctest itself) fails.
rm -f "$tmp/top/build/ci/Testing/Temporary/LastTest.log"
cat >"$tmp/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$CALLS"
rm -f build/ci/Testing/Temporary/LastTestsFailed.log
exit 1
EOF
expect "no failed list" "$(run "" pass)" 1
reruns "no failed list" 0

finish
