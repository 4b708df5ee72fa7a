# shellcheck shell=bash
# Time budget of a run: optional stages run under a deadline and are stopped,
# every process they started with them, when it comes. Sourced by scripts/test
# and scripts/fuzz; needs bash 5.1 or newer (wait -n -p).

# Seconds between TERM and KILL for a stage that outlives its deadline.
budget_grace=${KESTRUN_TEST_GRACE_SEC:-15}
# When the run began; the callers set it before their first stage.
budget_started=${budget_started:-$(date +%s)}
# Names of the stages the budget cut or skipped, for the run's last line.
budget_cut_stages=()

# The minutes each stage should take, by the machine's cores: a row holds
# from its cores up, the first row also below them. The build's figure is a
# build with an empty compiler cache (a warm one takes a few minutes); "run"
# is the whole run, the optional stages included. Shown at the run's end,
# never enforced: the optional stages keep their own deadline.
budget_table='
cores setup build ctest front-end renderer sanitizers fuzz run
2     3     30    10    10        8        20         12   75
4     3     18    7     7         5        12         8    55
8     3     10    5     5         4        8          6    40
15    3     6     4     4         3        6          4    35
'

# stage_budget STAGE CORES: the stage's minutes on CORES cores, or nothing
# for a stage the table does not name.
stage_budget() {
  awk -v stage="$1" -v cores="$2" '
    NF == 0 { next }
    $1 == "cores" { for (i = 2; i <= NF; i++) column[$i] = i; next }
    !(stage in column) { exit }
    found == "" || $1 <= cores { found = $(column[stage]) }
    END { if (found != "") print found }
  ' <<<"$budget_table"
}

# budget_line STAGE MINUTES CORES [HOW]: the stage's minutes against its
# budget, "over budget" when past it; HOW (a cut, a skip) follows them.
budget_line() {
  local stage=$1 minutes=$2 cores=$3 how=${4:-} budget line
  budget=$(stage_budget "$stage" "$cores")
  line="$stage: $minutes min"
  if [ -n "$budget" ]; then
    line="$line of $budget"
    awk -v m="$minutes" -v b="$budget" 'BEGIN { exit !(m > b) }' && line="$line, over budget"
  fi
  [ -n "$how" ] && line="$line, $how"
  echo "$line"
}

minutes_since() {
  awk -v s="$1" -v n="$(date +%s)" 'BEGIN { printf "%.1f", (n - s) / 60 }'
}

# budget_share REMAINING LEFT EACH SLACK: the seconds one of LEFT runs gets
# out of REMAINING, at most EACH, keeping SLACK per run for start and exit;
# at least 1, so that every run starts and the deadline decides.
budget_share() {
  local remaining=$1 left=$2 each=$3 slack=$4
  local share=$(( (remaining - slack * left) / left ))
  [ "$share" -gt "$each" ] && share=$each
  [ "$share" -lt 1 ] && share=1
  echo "$share"
}

# The process groups of session SID with a live process in them; zombies do
# not count, as the machine's first process may never reap the orphans of a
# stopped stage.
_budget_session_groups() {
  ps -e -o sid=,pgid=,stat= | awk -v s="$1" '$1 == s && $3 !~ /^Z/ { print $2 }' | sort -u
}

# _budget_signal SIGNAL SID: SIGNAL to every process group of session SID;
# fails when none is left.
_budget_signal() {
  local groups pgid
  groups=$(_budget_session_groups "$2")
  [ -n "$groups" ] || return 1
  for pgid in $groups; do
    kill "-$1" -- "-$pgid" 2>/dev/null
  done
}

# TERM, then KILL after the grace, every process group of session SID: the
# stage's own group and those its test harnesses make for their servers.
budget_stop_session() {
  local sid=$1 tenths
  _budget_signal TERM "$sid" || return 0
  for ((tenths = 0; tenths < budget_grace * 10; tenths++)); do
    [ -n "$(_budget_session_groups "$sid")" ] || return 0
    sleep 0.1
  done
  for ((tenths = 0; tenths < 50; tenths++)); do
    _budget_signal KILL "$sid" || return 0
    sleep 0.1
  done
}

# A timer forked but not yet sleep would run the caller's EXIT trap on TERM:
# it is killed, disowned first so that the shell does not report the kill.
_budget_stop_timer() {
  disown "$1" 2>/dev/null
  kill -KILL "$1" 2>/dev/null
}

# budget_run SECONDS COMMAND [ARG...]: runs COMMAND (a program, not a shell
# function) in a session and process group of its own. Returns its status;
# when it outlives SECONDS every process group of its session is stopped,
# budget_cut is 1, and the status is 0 (what a stopped stage says on its way
# out does not count).
budget_run() {
  local seconds=$1
  shift
  budget_cut=0
  # A background child of a shell without job control is no group leader,
  # so setsid makes the session in that very process: its pid is the
  # session's and its group's.
  setsid "$@" &
  local pid=$!
  sleep "$seconds" &
  local timer=$!
  # Interrupted, the run takes the stage down with it: the stage's own
  # session keeps it from the terminal's and the caller's signals.
  trap '_budget_stop_timer "$timer"; budget_stop_session "$pid"; exit 130' INT
  trap '_budget_stop_timer "$timer"; budget_stop_session "$pid"; exit 143' TERM HUP
  local finished status
  wait -n -p finished "$pid" "$timer"
  status=$?
  if [ "$finished" = "$pid" ]; then
    _budget_stop_timer "$timer"
  else
    budget_cut=1
    status=0
  fi
  # Whatever the stage left behind goes with it, cut or not.
  budget_stop_session "$pid"
  wait "$pid" 2>/dev/null
  trap - INT TERM HUP
  return "$status"
}

# optional_stage NAME SECONDS COMMAND [ARG...]: a stage that may be cut by
# the time budget. No time at all skips it; a cut is reported and passes;
# a failure inside the deadline returns its status.
optional_stage() {
  local name=$1 seconds=$2
  shift 2
  if [ "$seconds" -lt 1 ]; then
    budget_cut_stages+=("$name")
    echo "== stage $name: skipped: time budget"
    return 0
  fi
  local begun
  begun=$(date +%s)
  echo "== stage $name (time budget $(awk -v s="$seconds" 'BEGIN { printf "%.1f", s / 60 }') min)"
  budget_run "$seconds" "$@"
  local status=$?
  if [ "$budget_cut" = 1 ]; then
    budget_cut_stages+=("$name")
    echo "== stage $name: cut: time budget after $(minutes_since "$begun") min (total $(minutes_since "$budget_started") min)"
    return 0
  fi
  echo "== stage $name: $(minutes_since "$begun") min (total $(minutes_since "$budget_started") min)"
  if [ "$status" != 0 ]; then
    echo "scripts/test: stage $name failed with status $status" >&2
  fi
  return "$status"
}
