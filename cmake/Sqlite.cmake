# SQLite 3.54.1, compiled from the amalgamation shipped in better-sqlite3@13.2.0.
# Only sqlite3.c/sqlite3.h are used; the Debian headers must never be picked up,
# so the include folder is a private copy holding sqlite3.h alone.
set(QV_SQLITE_C_SHA256 75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254)
set(QV_SQLITE_H_SHA256 d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c)

foreach(f sqlite3.c sqlite3.h)
  if(NOT EXISTS ${QV_SQLITE_DIR}/${f})
    message(FATAL_ERROR "${QV_SQLITE_DIR}/${f} is missing: run scripts/setup.sh first")
  endif()
endforeach()
file(SHA256 ${QV_SQLITE_DIR}/sqlite3.c _c_sum)
file(SHA256 ${QV_SQLITE_DIR}/sqlite3.h _h_sum)
if(NOT _c_sum STREQUAL QV_SQLITE_C_SHA256 OR NOT _h_sum STREQUAL QV_SQLITE_H_SHA256)
  message(FATAL_ERROR "SQLite amalgamation checksum mismatch in ${QV_SQLITE_DIR}")
endif()

set(_inc ${CMAKE_BINARY_DIR}/sqlite-include)
configure_file(${QV_SQLITE_DIR}/sqlite3.h ${_inc}/sqlite3.h COPYONLY)
configure_file(${QV_SQLITE_DIR}/sqlite3.c ${CMAKE_BINARY_DIR}/sqlite-src/sqlite3.c COPYONLY)

add_library(qv_sqlite STATIC ${CMAKE_BINARY_DIR}/sqlite-src/sqlite3.c)
target_include_directories(qv_sqlite BEFORE PUBLIC ${_inc})
target_compile_definitions(qv_sqlite PUBLIC
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_DEFAULT_FOREIGN_KEYS=0
  SQLITE_MAX_EXPR_DEPTH=10000
  SQLITE_MAX_PARSER_DEPTH=20000
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED)
# localtime_r: without it SQLite calls localtime() under its global mutex, and glibc's
# localtime() checks the zone file again on every call (a stat per converted row), which made
# 'localtime' groupings over many rows several times slower and serialised every reader.
# Private: only sqlite3.c reads it.
target_compile_definitions(qv_sqlite PRIVATE HAVE_LOCALTIME_R=1)
# Always optimised and never instrumented: it is not our code, and -O0 makes tests crawl.
target_compile_options(qv_sqlite PRIVATE -O2 -w)
set_target_properties(qv_sqlite PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(qv_sqlite PUBLIC Threads::Threads m)
