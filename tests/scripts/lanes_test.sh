#!/usr/bin/env bash
# Runs side by side (scripts/lib/lanes.sh), as scripts/fuzz runs its targets:
# how many at once, their shares, their outputs kept apart, the first
# failure stopping the rest, and a deadline stopping every one.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lib="$here/../../scripts/lib"
KESTRUN_TEST_GRACE_SEC=1
# shellcheck source=SCRIPTDIR/../../scripts/lib/budget.sh
source "$lib/budget.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/lanes.sh
source "$lib/lanes.sh"

# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$stat" ] && [[ "$stat" != Z* ]]
}

# A stopped process may take a moment to go on a busy machine.
expect_gone() {
  local pid tenths
  for ((tenths = 0; tenths < 50; tenths++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  fail "$2: process $1 still runs"
  kill -KILL "$1"
}

# lanes_rounds LEFT LANES.
while read -r left lanes expected; do
  got=$(lanes_rounds "$left" "$lanes")
  [ "$got" = "$expected" ] || fail "lanes_rounds $left $lanes: $got, expected $expected"
done <<'CASES'
19 2 10
18 2 9
1 2 1
3 15 1
4 1 4
CASES

# The runner of the cases: notes when it begins and ends, sleeps in a child
# of its own, and fails as its name asks.
events="$tmp/events"
runner() {
  local name=$1 seconds=$2
  echo "begin $name $seconds"
  echo "+ $name" >>"$events"
  case $name in
    fail*) sleep 0.2; echo "- $name" >>"$events"; echo "failed $name"; return 3 ;;
    long*) sleep 30 & echo "$!" >"$tmp/$name.pid"; wait ;;
    *) sleep 0.4 ;;
  esac
  echo "- $name" >>"$events"
  echo "end $name"
}

# The most runs going at once, from the events' order.
most_at_once() {
  awk '$1 == "+" { n++; if (n > most) most = n } $1 == "-" { n-- } END { print most + 0 }' "$events"
}

# Two lanes, five runs and all the time they want: two at a time, each its
# whole share, and each output whole, its begin line next to its end line.
: >"$events"
lanes_run 2 $(( $(date +%s) + 1000 )) 7 "$tmp/logs" runner a b c d e >"$tmp/all.out" 2>&1
status=$?
[ "$status" = 0 ] || fail "five runs: status $status: $(cat "$tmp/all.out")"
[ "$(most_at_once)" = 2 ] || fail "five runs: $(most_at_once) at once, expected 2: $(cat "$events")"
for name in a b c d e; do
  grep -qx "begin $name 7" "$tmp/all.out" || fail "five runs: $name did not begin with 7 s: $(cat "$tmp/all.out")"
  grep -A1 -x "begin $name 7" "$tmp/all.out" | grep -qx "end $name" || fail "five runs: $name's output mixed with another's: $(cat "$tmp/all.out")"
done
[ "$(grep -c '^begin ' "$tmp/all.out")" = 5 ] || fail "five runs: not five began: $(cat "$tmp/all.out")"

# Shares of a deadline 100 s away, two seconds kept per turn: three turns
# for the first lane, (100 - 6) / 3; then two for the second, (100 - 4) / 2.
: >"$events"
lanes_run 2 $(( $(date +%s) + 100 )) 60 "$tmp/logs" runner a b c d e >"$tmp/shares.out" 2>&1
first=$(sed -n 's/^begin a //p' "$tmp/shares.out")
second=$(sed -n 's/^begin b //p' "$tmp/shares.out")
{ [ "$first" -ge 30 ] && [ "$first" -le 31 ]; } || fail "shares: the first run got $first s, expected 31"
{ [ "$second" -ge 47 ] && [ "$second" -le 48 ]; } || fail "shares: the second run got $second s, expected 48"

# A run that fails stops the one beside it, with what that one started, and
# none starts after it; its output comes last and its status is the call's.
: >"$events"
lanes_run 2 $(( $(date +%s) + 1000 )) 60 "$tmp/logs" runner long1 fail2 c d >"$tmp/failed.out" 2>&1
status=$?
[ "$status" = 3 ] || fail "a failing run: status $status, expected 3: $(cat "$tmp/failed.out")"
grep -q "^== long1: stopped after [0-9]* s, as fail2 failed$" "$tmp/failed.out" || fail "a failing run: the one beside it not named stopped: $(cat "$tmp/failed.out")"
! grep -q "^begin [cd] " "$tmp/failed.out" || fail "a failing run: later runs began: $(cat "$tmp/failed.out")"
! grep -q "^end long1" "$tmp/failed.out" || fail "a failing run: the one beside it ran on: $(cat "$tmp/failed.out")"
[ "$(tail -n 1 "$tmp/failed.out")" = "failed fail2" ] || fail "a failing run: its output is not the last: $(cat "$tmp/failed.out")"
[ -s "$tmp/long1.pid" ] && expect_gone "$(cat "$tmp/long1.pid")" "a failing run"

# A deadline stops every run, as the budget stops a stage: each run's group
# stays in the stage's session. The caller's trap says what it cut.
rm -f "$tmp/long1.pid" "$tmp/long2.pid"
cat >"$tmp/stage.sh" <<EOF
source "$lib/budget.sh"
source "$lib/lanes.sh"
events="$events" tmp="$tmp"
$(declare -f runner)
trap 'for pid in "\${!lane_name[@]}"; do echo "cut \${lane_name[\$pid]}"; done; lanes_stop; exit 143' TERM
lanes_run 2 \$(( \$(date +%s) + 1000 )) 60 "$tmp/logs" runner long1 long2 c
EOF
budget_run 2 bash "$tmp/stage.sh" >"$tmp/cut.out" 2>&1
status=$?
{ [ "$budget_cut" = 1 ] && [ "$status" = 0 ]; } || fail "a deadline: cut $budget_cut, status $status: $(cat "$tmp/cut.out")"
{ grep -qx "cut long1" "$tmp/cut.out" && grep -qx "cut long2" "$tmp/cut.out"; } || fail "a deadline: the runs it cut not named: $(cat "$tmp/cut.out")"
for name in long1 long2; do
  if [ -s "$tmp/$name.pid" ]; then expect_gone "$(cat "$tmp/$name.pid")" "a deadline"; else fail "a deadline: $name did not start"; fi
done

finish lanes_test
