#!/usr/bin/env bash
# Configurations that must not be made stop with their sentence before any
# target is generated: a Release build with the test updater key, and tests
# without the test settings.
#   build_settings_test.sh CMAKE SOURCE_DIR
set -uo pipefail

cmake=$1
source_dir=$2
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# configure NAME EXPECTED_SENTENCE ARGS...
refused() {
  local name=$1 sentence=$2
  shift 2
  local out
  out=$("$cmake" -S "$source_dir" -B "$tmp/$name" -G Ninja "$@" 2>&1)
  local status=$?
  [ "$status" -ne 0 ] || fail "$name: configured, status 0"
  # CMake wraps a long message: compare with the white space squeezed.
  local squeezed
  squeezed=$(printf '%s' "$out" | tr -s ' \n' '  ')
  [[ $squeezed == *"$sentence"* ]] || fail "$name: no sentence \"$sentence\" in:
$out"
  [ ! -e "$tmp/$name/build.ninja" ] || fail "$name: build.ninja was written"
}

refused release-with-test-key \
  "A Release build trusts the shipped updater key alone: configure it without KESTRUN_UPDATER_TEST_KEY (cmake --preset release), or test with another build type." \
  -DCMAKE_BUILD_TYPE=Release -DKESTRUN_UPDATER_TEST_KEY=ON -DKESTRUN_WEB=OFF
refused tests-without-test-settings \
  "The tests point the program at stand-ins through the test settings: configure with KESTRUN_TEST_SETTINGS on, or without the tests (BUILD_TESTING off)." \
  -DCMAKE_BUILD_TYPE=CI -DKESTRUN_TEST_SETTINGS=OFF -DBUILD_TESTING=ON -DKESTRUN_WEB=OFF

finish
