#!/usr/bin/env bash
# The sanitizer stage's shards: their list, the rotation a commit chooses,
# the report of a run the budget cut, and the compiler cache's figures.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/shards.sh
source "$here/../../scripts/lib/shards.sh"

# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

expect_eq() {
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
}

# The list: the executables as written, blank lines skipped, then "other".
printf 'a_tests\n\nb_tests\nc_tests\n' >"$tmp/targets.txt"
expect_eq "names" "$(shard_names "$tmp/targets.txt" | tr '\n' ' ')" "a_tests b_tests c_tests other "
expect_eq "names without a list" "$(shard_names "$tmp/missing.txt" | tr '\n' ' ')" "other "

# Rotation keeps every shard once, in order, from the start given.
expect_eq "order from 0" "$(shard_order 0 a b c d | tr '\n' ' ')" "a b c d "
expect_eq "order from 2" "$(shard_order 2 a b c d | tr '\n' ' ')" "c d a b "
expect_eq "order from past the end" "$(shard_order 5 a b c d | tr '\n' ' ')" "b c d a "

# Two commits start at different places: the start comes from the hash.
repo="$tmp/repo"
git init -q "$repo"
starts=()
for message in first second third fourth; do
  git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$message"
  starts+=("$(cd "$repo" && shard_start 29)")
done
distinct=$(printf '%s\n' "${starts[@]}" | sort -u | wc -l)
[ "$distinct" -gt 1 ] || fail "four commits all start at shard ${starts[0]}"
for s in "${starts[@]}"; do
  { [ "$s" -ge 0 ] && [ "$s" -lt 29 ]; } || fail "start $s is not a shard of 29"
done
expect_eq "start outside a checkout" "$(cd "$tmp" && shard_start 29)" 0

# A run the budget cut: passed, cut after its build, cut in its build,
# never begun.
printf 'a_tests\nb_tests\nc_tests\nd_tests\nother\n' >"$tmp/order"
printf 'a_tests began 0.0\na_tests built 1.0\na_tests passed 2.5\nb_tests began 0.0\nb_tests built 0.3\n' >"$tmp/status"
printf 'c_tests began 0.0\n' >>"$tmp/status"
report=$(shard_report "$tmp/status" "$tmp/order")
grep -qF "shard a_tests: passed (2.5 min)" <<<"$report" || fail "report: $report"
grep -qF "shard b_tests: built, cut by the time budget while running" <<<"$report" || fail "report: $report"
grep -qF "shard c_tests: cut by the time budget while building" <<<"$report" || fail "report: $report"
grep -qF "shard d_tests: cut by the time budget before it began" <<<"$report" || fail "report: $report"
grep -qF "sanitizer shards: 1 of 5 passed" <<<"$report" || fail "report: $report"
printf 'a_tests built 1.0\na_tests failed 1.2\n' >"$tmp/status"
report=$(shard_report "$tmp/status" "$tmp/order")
grep -qF "shard a_tests: failed (1.2 min)" <<<"$report" || fail "a failed shard is not reported as failed"
grep -qF "shard b_tests: not run, the run stopped at a_tests" <<<"$report" ||
  fail "a shard after a failed one is reported as cut by the budget: $report"
expect_eq "report of a stage that never began" "$(shard_report "$tmp/status" "$tmp/none")" \
  "sanitizer shards: none began"

# The cache's figures: the compiles since a count, as hits of the total.
cache_counts() { echo "130 10"; }
expect_eq "rate" "$(cache_rate_since "40 0")" "90 of 100 compiles from the cache (90.0 %)"
expect_eq "no compiles" "$(cache_rate_since "130 10")" "no compiles"

# The runner refuses arguments it does not know or cannot use, naming them,
# before it configures anything (an option left without its value once made
# it loop for ever).
runner="$here/../../scripts/sanitizer-shards"
while IFS='|' read -r args expected; do
  read -ra argv <<<"$args"
  out=$(timeout 20 bash "$runner" "${argv[@]}" 2>&1)
  status=$?
  expect_eq "status of '$args'" "$status" 2
  grep -qF -- "$expected" <<<"$out" || fail "'$args': no '$expected' in: $out"
done <<'CASES'
--jobs zero|--jobs must be a whole number above zero, not 'zero'
--jobs 0|--jobs must be a whole number above zero, not '0'
--start -1|--start must be a whole number, not '-1'
--shard x|unknown argument '--shard'
--preset|--preset needs a value
--jobs|--jobs needs a value
--status|--status needs a value
--preset asan --start|--start needs a value
CASES

finish
