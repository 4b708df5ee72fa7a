# The start and end the script tests share: a temporary folder in $tmp,
# removed at exit; fail() to note a failure and go on; finish [NAME] to
# print the outcome and exit non-zero after any failure.
# shellcheck shell=bash

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

finish() {
  local prefix=${1:+$1: }
  if [ "$failures" -gt 0 ]; then
    echo "$prefix$failures failed"
    exit 1
  fi
  if [ -n "$prefix" ]; then echo "${prefix}passed"; else echo "all passed"; fi
}
