# shellcheck shell=bash
# The checks of a run that failed and then passed on their retry, kept
# through the run and named at its end with their files, so that a flaky
# check is seen rather than hidden by the retry. Sourced by scripts/test.

# One line a check: STAGE<TAB>NAME<TAB>FILE.
retries_file=${retries_file:-build/test-retries.txt}

retries_reset() {
  mkdir -p "$(dirname "$retries_file")" && : >"$retries_file"
}

# retries_note STAGE NAME FILE
retries_note() {
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$retries_file"
}

# retries_note_list STAGE LIST: the lines of LIST ("FILE > NAME", as the
# browser stages' reporter writes them), if it exists.
retries_note_list() {
  local stage=$1 list=$2 line
  [ -s "$list" ] || return 0
  while IFS= read -r line; do
    [[ "$line" == *" > "?* ]] && retries_note "$stage" "${line#* > }" "${line%% > *}"
  done <"$list"
}

# retries_note_tests STAGE BUILD_DIR NAME...: CTest tests, each with the
# file that defines it.
retries_note_tests() {
  local stage=$1 build_dir=$2 name files
  shift 2
  [ "$#" -gt 0 ] || return 0
  while IFS=$'\t' read -r name files; do
    retries_note "$stage" "$name" "$files"
  done < <(python3 "$(dirname "${BASH_SOURCE[0]}")/test_sources.py" "$build_dir" "$@")
}

# The run's list, or nothing when every check passed at once.
retries_report() {
  [ -s "$retries_file" ] || return 0
  echo "scripts/test: passed only on their retry ($(wc -l <"$retries_file")), flaky until mended:"
  awk -F'\t' '{ printf "  %s: %s (%s)\n", $1, $2, ($3 == "" ? "file not found" : $3) }' "$retries_file"
}
