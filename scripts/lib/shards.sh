# shellcheck shell=bash
# Sanitizer shards and the compiler cache's figures, for scripts/test and
# scripts/sanitizer-shards; scripts/fuzz orders its targets the same way.

if ! declare -F minutes_since >/dev/null; then
  minutes_since() {
    awk -v s="$1" -v n="$(date +%s)" 'BEGIN { printf "%.1f", (n - s) / 60 }'
  }
fi

# shard_names FILE: the shards, one a line: every test executable FILE names
# (sorted, as CMake writes it), then "other".
shard_names() {
  [ -f "$1" ] && grep -v '^[[:space:]]*$' "$1"
  echo other
}

# The commit the run tests, short; "none" outside a git checkout.
shard_commit() {
  git rev-parse --short=12 HEAD 2>/dev/null || echo none
}

# shard_start COUNT: where this commit's run starts, from its hash.
shard_start() {
  local commit
  commit=$(git rev-parse HEAD 2>/dev/null) || { echo 0; return; }
  echo $(( 16#${commit:0:7} % $1 ))
}

# shard_order START NAME...: the names rotated to begin at START.
shard_order() {
  local start=$1
  shift
  local names=("$@") count=$#
  local i
  for ((i = 0; i < count; i++)); do
    echo "${names[(start + i) % count]}"
  done
}

# shard_report STATUS ORDER: one line per shard in run order: passed or
# failed with its minutes, "cut" for a shard the budget stopped (while it
# built, while it ran, or before it began), "not run" for those after a
# failed one (the run stops at the first failure).
shard_report() {
  local status=$1 order=$2 shard state minutes passed=0 total=0 failed=""
  [ -f "$order" ] || { echo "sanitizer shards: none began"; return; }
  while read -r shard; do
    [ -n "$shard" ] || continue
    total=$((total + 1))
    state=$(awk -v s="$shard" '$1 == s { st = $2; m = $3 } END { print st, m }' "$status" 2>/dev/null)
    minutes=${state#* }
    state=${state%% *}
    case $state in
      passed) passed=$((passed + 1)); echo "  shard $shard: passed ($minutes min)" ;;
      failed) failed=$shard; echo "  shard $shard: failed ($minutes min)" ;;
      began) echo "  shard $shard: cut by the time budget while building" ;;
      built) echo "  shard $shard: built, cut by the time budget while running" ;;
      *)
        if [ -n "$failed" ]; then
          echo "  shard $shard: not run, the run stopped at $failed"
        else
          echo "  shard $shard: cut by the time budget before it began"
        fi ;;
    esac
  done <"$order"
  echo "sanitizer shards: $passed of $total passed"
}

# cache_counts: "HITS MISSES" of the compiler cache so far (0 0 without one).
cache_counts() {
  command -v ccache >/dev/null 2>&1 || { echo "0 0"; return; }
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { printf "%d %d\n", hits, misses }'
}

# cache_rate_since "HITS MISSES": the compiles since then that the cache
# answered, as "H of N compiles from the cache (P %)".
cache_rate_since() {
  local before=$1 now
  now=$(cache_counts)
  awk -v b="$before" -v n="$now" 'BEGIN {
    split(b, x, " "); split(n, y, " ")
    hits = y[1] - x[1]; total = hits + y[2] - x[2]
    if (total <= 0) { print "no compiles"; exit }
    printf "%d of %d compiles from the cache (%.1f %%)\n", hits, total, 100 * hits / total
  }'
}
