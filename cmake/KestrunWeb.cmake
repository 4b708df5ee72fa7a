# Builds the front end into web/dist with npm whenever its sources change.
find_program(KESTRUN_NPM npm REQUIRED)
set(KESTRUN_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(KESTRUN_WEB_DIST "${KESTRUN_WEB_DIR}/dist" CACHE INTERNAL "the built front end")
file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
  "${KESTRUN_WEB_DIR}/src/*" "${KESTRUN_WEB_DIR}/public/*")
list(APPEND web_inputs
  "${KESTRUN_WEB_DIR}/index.html"
  "${KESTRUN_WEB_DIR}/vite.config.js"
  "${KESTRUN_WEB_DIR}/package-lock.json")
set(stamp "${CMAKE_BINARY_DIR}/web-dist.stamp")
add_custom_command(OUTPUT "${stamp}"
  COMMAND "${KESTRUN_NPM}" run --silent build
  COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
  WORKING_DIRECTORY "${KESTRUN_WEB_DIR}"
  DEPENDS ${web_inputs}
  COMMENT "Building the front end into web/dist"
  VERBATIM)
add_custom_target(web_dist ALL DEPENDS "${stamp}")
