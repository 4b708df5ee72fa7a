# Keys that sign test releases, made once per build folder from Debian's
# minisign; their secret halves never leave the build folder. `updates` is
# the key a test build trusts (KESTRUN_UPDATER_TEST_KEY), `other` one it
# does not. The tests and the benchmarks sign with them.
if(NOT (BUILD_TESTING OR KESTRUN_BENCH OR KESTRUN_UPDATER_TEST_KEY))
  return()
endif()
find_program(KESTRUN_MINISIGN minisign)
if(NOT KESTRUN_MINISIGN)
  message(FATAL_ERROR "the tests sign their releases with minisign: run scripts/setup")
endif()
set(KESTRUN_TEST_KEYS_DIR "${PROJECT_BINARY_DIR}/test-keys")
foreach(key updates other)
  if(NOT EXISTS "${KESTRUN_TEST_KEYS_DIR}/${key}.pub" OR NOT EXISTS "${KESTRUN_TEST_KEYS_DIR}/${key}.key")
    file(MAKE_DIRECTORY "${KESTRUN_TEST_KEYS_DIR}")
    execute_process(
      COMMAND "${KESTRUN_MINISIGN}" -G -W -f -p "${KESTRUN_TEST_KEYS_DIR}/${key}.pub"
              -s "${KESTRUN_TEST_KEYS_DIR}/${key}.key"
      RESULT_VARIABLE minisign_status OUTPUT_QUIET ERROR_VARIABLE minisign_error)
    if(NOT minisign_status EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test key ${key}: ${minisign_error}")
    endif()
  endif()
endforeach()
