# shellcheck shell=bash
# Runs of one command side by side, each with its share of a deadline: for
# scripts/fuzz, where a libFuzzer session keeps one core busy, so a machine
# of N cores runs N targets at once and each keeps its whole time. Sourced;
# needs budget_share (scripts/lib/budget.sh) and bash 5.1 or newer.

# The runs going now, by pid: their names, when they began, their logs.
declare -A lane_name=() lane_begun=() lane_log=()

# lanes_rounds LEFT LANES: how many turns the busiest lane still has.
lanes_rounds() {
  echo $(( ($1 + $2 - 1) / $2 ))
}

# lanes_stop: TERM to every run going now, and what each started.
lanes_stop() {
  local pid
  for pid in "${!lane_name[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
}

# lanes_run LANES END EACH LOGDIR RUNNER NAME...: `RUNNER NAME SECONDS` for
# each NAME in turn, at most LANES at once, each given its share of the
# seconds left to END (seconds since the epoch), at most EACH. A run's
# output goes to LOGDIR/NAME.log and is printed whole when it ends, so that
# the runs' outputs do not mix. The first run that fails stops the others
# (each named, its output left out); none starts after it, its output comes
# last, and its status is returned.
lanes_run() {
  local lanes=$1 end=$2 each=$3 logdir=$4 runner=$5
  shift 5
  local names=("$@")
  local next=0 status=0 failed='' failed_log=''
  mkdir -p "$logdir" || return
  # Each run in a process group of its own, which stopping it stops whole;
  # it stays in the caller's session, which a deadline stops whole.
  local monitor=0
  [[ $- == *m* ]] && monitor=1
  set -m
  while :; do
    while [ "$status" = 0 ] && [ "$next" -lt "${#names[@]}" ] && [ "${#lane_name[@]}" -lt "$lanes" ]; do
      local name=${names[next]} share pid
      share=$(budget_share $(( end - $(date +%s) )) "$(lanes_rounds $(( ${#names[@]} - next )) "$lanes")" "$each" 2)
      "$runner" "$name" "$share" >"$logdir/$name.log" 2>&1 </dev/null &
      pid=$!
      lane_name[$pid]=$name
      lane_begun[$pid]=$(date +%s)
      lane_log[$pid]=$logdir/$name.log
      next=$(( next + 1 ))
    done
    [ "${#lane_name[@]}" -gt 0 ] || break
    local ended='' run_status=0
    wait -n -p ended "${!lane_name[@]}" || run_status=$?
    [ -n "$ended" ] || continue
    if [ "$status" = 0 ] && [ "$run_status" != 0 ]; then
      status=$run_status
      failed=${lane_name[$ended]}
      failed_log=${lane_log[$ended]}
      lanes_stop
    elif [ -n "$failed" ] && [ "$run_status" != 0 ]; then
      echo "== ${lane_name[$ended]}: stopped after $(( $(date +%s) - lane_begun[$ended] )) s, as $failed failed"
    else
      cat "${lane_log[$ended]}"
    fi
    unset "lane_name[$ended]" "lane_begun[$ended]" "lane_log[$ended]"
  done
  [ "$monitor" = 1 ] || set +m
  # The failure last, where the end of a long log still shows it.
  [ -z "$failed" ] || cat "$failed_log"
  return "$status"
}
