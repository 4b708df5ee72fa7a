# Builds the front end into web/dist with npm whenever its sources change.
find_program(KESTRUN_NPM npm REQUIRED)
set(KESTRUN_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(KESTRUN_WEB_DIST "${KESTRUN_WEB_DIR}/dist" CACHE INTERNAL "the built front end")
file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
  "${KESTRUN_WEB_DIR}/src/*" "${KESTRUN_WEB_DIR}/public/*"
  "${PROJECT_SOURCE_DIR}/tools/content/avatar/*" "${PROJECT_SOURCE_DIR}/tools/content/bikes/*")
list(APPEND web_inputs
  "${KESTRUN_WEB_DIR}/index.html"
  "${KESTRUN_WEB_DIR}/vite.config.js"
  "${KESTRUN_WEB_DIR}/generated-files.js"
  "${PROJECT_SOURCE_DIR}/libs/progression/data/items.json"
  "${PROJECT_SOURCE_DIR}/libs/progression/data/items.lock"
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

# The built front end becomes the table the executable carries: embed-web
# compresses every file of web/dist (reusing its cache for unchanged ones)
# and writes a blob, an assembler file that includes it as read-only data,
# and the index. Outputs it leaves unchanged are not rebuilt.
find_package(OpenSSL REQUIRED)
set(web_files_dir "${CMAKE_BINARY_DIR}/generated/web")
set(web_files_outputs
  "${web_files_dir}/web_files.bin" "${web_files_dir}/web_files.s" "${web_files_dir}/web_files.cpp")
set(web_files_stamp "${CMAKE_BINARY_DIR}/web-files.stamp")
add_custom_command(OUTPUT "${web_files_stamp}"
  BYPRODUCTS ${web_files_outputs}
  COMMAND embed-web --dist "${KESTRUN_WEB_DIST}" --out "${web_files_dir}"
    --cache "${CMAKE_BINARY_DIR}/web-files-cache"
  COMMAND "${CMAKE_COMMAND}" -E touch "${web_files_stamp}"
  DEPENDS "${stamp}" embed-web
  COMMENT "Embedding web/dist into the file table"
  VERBATIM)
add_custom_target(web_files_embed DEPENDS "${web_files_stamp}")

# The assembler file holds data alone, so it is assembled on its own, with
# none of the compile options (sanitizers, warnings) meant for code. It names
# the blob beside it, so it is assembled from its own folder.
set(web_blob_object "${web_files_dir}/web_files_blob.o")
add_custom_command(OUTPUT "${web_blob_object}"
  COMMAND "${CMAKE_C_COMPILER}" -c web_files.s -o web_files_blob.o
  DEPENDS "${web_files_dir}/web_files.s" "${web_files_dir}/web_files.bin"
  WORKING_DIRECTORY "${web_files_dir}"
  COMMENT "Assembling the front end's file table"
  VERBATIM)
add_custom_target(web_files_blob DEPENDS "${web_blob_object}")

# Linked by the executable alone; an object library with the blob's object
# as a link item, so the table is in the executable whether or not anything
# refers to it yet.
add_library(kestrun_web_files OBJECT "${web_files_dir}/web_files.cpp")
add_dependencies(kestrun_web_files web_files_embed web_files_blob)
target_include_directories(kestrun_web_files PUBLIC "${PROJECT_SOURCE_DIR}/libs/client/embed/include")
target_link_libraries(kestrun_web_files PUBLIC kestrun_client "${web_blob_object}")

if(BUILD_TESTING)
  # Checks the built table against web/dist itself.
  kestrun_test(web_files_tests
    SOURCES "${PROJECT_SOURCE_DIR}/libs/client/embed/web_files_test.cpp"
    DEPENDS kestrun_web_files kestrun_test_support OpenSSL::Crypto)
endif()
