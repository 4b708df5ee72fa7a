#!/usr/bin/env bash
# The time budget of scripts/test: stages cut at their deadline with every
# process they started, failures inside it, and the fuzz targets' shares.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
budget_lib="$here/../../scripts/lib/budget.sh"
KESTRUN_TEST_GRACE_SEC=1
# shellcheck source=SCRIPTDIR/../../scripts/lib/budget.sh
source "$budget_lib"

# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Alive and not a zombie: a stopped stage's orphans may stay zombies here.
alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$stat" ] && [[ "$stat" != Z* ]]
}

# run_stage CASE NAME SECONDS COMMAND...: the stage's status in $status,
# its output in $tmp/CASE.out.
run_stage() {
  local case=$1
  shift
  optional_stage "$@" >"$tmp/$case.out" 2>&1
  status=$?
}

expect_status() {
  [ "$status" = "$2" ] || fail "$1: status $status, expected $2; output: $(cat "$tmp/$1.out")"
}

expect_output() {
  grep -qF -- "$2" "$tmp/$1.out" || fail "$1: no '$2' in: $(cat "$tmp/$1.out")"
}

expect_no_output() {
  ! grep -qF -- "$2" "$tmp/$1.out" || fail "$1: '$2' in: $(cat "$tmp/$1.out")"
}

# A signalled child may take a moment to end on a busy machine: it has
# five seconds to go.
expect_gone() {
  local pid tenths
  pid=$(cat "$tmp/$1.pid" 2>/dev/null) || { fail "$1: the stage wrote no child pid"; return; }
  for ((tenths = 0; tenths < 50; tenths++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  fail "$1: child $pid still runs"
  kill -KILL "$pid"
}

# A stage that passes in time.
run_stage pass quick 5 true
expect_status pass 0
expect_output pass "== stage quick: 0."
expect_no_output pass "cut"

# A stage that fails in time fails, with its status.
run_stage fail failing 5 bash -c 'exit 3'
expect_status fail 3
expect_output fail "== stage failing: 0."
expect_output fail "stage failing failed with status 3"

# A stage that outlives its deadline is cut, passes, and its background
# child goes with it.
run_stage cut slow 1 bash -c 'sleep 60 & echo $! >"$1"; wait' _ "$tmp/cut.pid"
expect_status cut 0
expect_output cut "== stage slow: cut: time budget after"
expect_gone cut
[[ " ${budget_cut_stages[*]} " == *" slow "* ]] || fail "cut: slow is not among the cut stages: ${budget_cut_stages[*]}"

# A child in a process group of its own (as test harnesses start their
# servers) goes with the stage too: it stays in the stage's session.
run_stage own_group own_group 1 bash -c 'set -m; sleep 60 & echo $! >"$1"; wait' _ "$tmp/own_group.pid"
expect_status own_group 0
expect_output own_group "== stage own_group: cut: time budget"
expect_gone own_group

# A stage (and its child) ignoring TERM is killed after the grace.
run_stage stubborn stubborn 1 bash -c 'trap "" TERM; sleep 60 & echo $! >"$1"; while :; do sleep 0.1; done' \
  _ "$tmp/stubborn.pid"
expect_status stubborn 0
expect_output stubborn "== stage stubborn: cut: time budget"
expect_gone stubborn

# What a cut stage says on its way out is no failure.
run_stage cut_exit cut_exit 1 bash -c 'trap "exit 7" TERM; sleep 60 & wait'
expect_status cut_exit 0
expect_output cut_exit "== stage cut_exit: cut: time budget"

# A stage that passes takes what it left running with it.
run_stage leftover leftover 5 bash -c 'sleep 60 & echo $! >"$1"' _ "$tmp/leftover.pid"
expect_status leftover 0
expect_no_output leftover "cut"
expect_gone leftover

# No time left: the stage is skipped and does not run.
run_stage skip none 0 touch "$tmp/skip.ran"
expect_status skip 0
expect_output skip "== stage none: skipped: time budget"
[ ! -e "$tmp/skip.ran" ] || fail "skip: the skipped stage ran"

# The run stopped from outside takes its stage down too.
bash -c 'source "$1"; budget_run 60 bash -c "sleep 60 & echo \$! >\"\$1\"; wait" _ "$2"' \
  _ "$budget_lib" "$tmp/stopped.pid" &
runner=$!
for ((tenths = 0; tenths < 100; tenths++)); do
  [ -s "$tmp/stopped.pid" ] && break
  sleep 0.1
done
kill -TERM "$runner"
wait "$runner"
status=$?
[ "$status" = 143 ] || fail "stopped: the runner ended with $status, expected 143"
echo >"$tmp/stopped.out"
expect_gone stopped

# budget_share REMAINING LEFT EACH SLACK.
while read -r remaining left each slack expected; do
  got=$(budget_share "$remaining" "$left" "$each" "$slack")
  [ "$got" = "$expected" ] || fail "budget_share $remaining $left $each $slack: $got, expected $expected"
done <<'CASES'
100 4 60 2 23
1000 4 60 2 60
62 1 60 2 60
61 1 60 2 59
5 3 60 2 1
0 1 60 2 1
-30 2 60 2 1
CASES

# stage_budget STAGE CORES: a row holds from its cores up, the first also
# below them; a stage the table lacks has none.
while read -r stage cores expected; do
  got=$(stage_budget "$stage" "$cores")
  [ "$got" = "${expected#-}" ] || fail "stage_budget $stage $cores: '$got', expected '${expected#-}'"
done <<'CASES'
ctest 1 10
ctest 2 10
ctest 3 10
ctest 4 7
renderer 15 3
run 64 35
front-end 8 5
lint 2 -
CASES

# budget_line STAGE MINUTES CORES [HOW].
while IFS='|' read -r stage minutes cores how expected; do
  got=$(budget_line "$stage" "$minutes" "$cores" "$how")
  [ "$got" = "$expected" ] || fail "budget_line $stage $minutes $cores '$how': '$got', expected '$expected'"
done <<'CASES'
ctest|9.9|2||ctest: 9.9 min of 10
ctest|10.0|2||ctest: 10.0 min of 10
ctest|10.1|2||ctest: 10.1 min of 10, over budget
sanitizers|7.0|16|cut: time budget|sanitizers: 7.0 min of 6, over budget, cut: time budget
lint|0.4|2||lint: 0.4 min
CASES

finish budget_test
