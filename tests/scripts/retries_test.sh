#!/usr/bin/env bash
# The run's list of checks that passed only on their retry: noted from the
# ctest stage and from the browser stages' lists, named with their files.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
retries_file=$tmp/run/retries.txt
# shellcheck source=SCRIPTDIR/../../scripts/lib/retries.sh
source "$here/../../scripts/lib/retries.sh"

retries_reset
[ -z "$(retries_report)" ] || fail "a run with no retry reports: $(retries_report)"

# A browser stage's list, with lines of no name and an empty one among them;
# a stage that wrote no list adds nothing.
printf 'tests/e2e/hub.test.js > the hub > shows the cards\n\ntests/e2e/odd.test.js\ntests/e2e/odd.test.js > \n' >"$tmp/e2e.txt"
retries_note_list e2e "$tmp/e2e.txt"
retries_note_list renderer "$tmp/missing.txt"
# A GoogleTest test is found in its source file; a name of no test says so
# (the build folder is none, so no CTest list either).
retries_note_tests ctest "$tmp/no-build" SshFakeClientTest.AFetchStreamCutShortIsNoted No.SuchTest

report=$(retries_report)
expected="scripts/test: passed only on their retry (3), flaky until mended:
  e2e: the hub > shows the cards (tests/e2e/hub.test.js)
  ctest: SshFakeClientTest.AFetchStreamCutShortIsNoted (libs/footage_bake/tests/ssh/ssh_loopback_test.cpp)
  ctest: No.SuchTest (file not found)"
[ "$report" = "$expected" ] || fail "report:
$report
expected:
$expected"

retries_reset
[ -z "$(retries_report)" ] || fail "reset keeps: $(retries_report)"

finish retries_test
