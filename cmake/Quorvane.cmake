# Shared compile settings for every target of ours.
add_library(qv_options INTERFACE)
# A dropped Result is a build failure (see apperr/err.h).
target_compile_options(qv_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result)
target_include_directories(qv_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
# LLVM's linker where installed: the sanitized test programs link in a third of the time.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QV_HAVE_LLD)
if(QV_HAVE_LLD)
  target_link_options(qv_options INTERFACE -fuse-ld=lld)
endif()
# Debug sections compressed in objects and programs: the test trees are several gigabytes, most of
# it line tables, and CI machines may be short of disk. Debuggers and the sanitizers read them.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gz QV_HAVE_GZ)
if(QV_HAVE_GZ)
  target_compile_options(qv_options INTERFACE -gz)
  target_link_options(qv_options INTERFACE -gz)
endif()
if(QV_DEV_BUILD)
  target_compile_definitions(qv_options INTERFACE QV_DEV_BUILD=1)
endif()
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Not position-independent: a sanitized program carries about 100 MB of checker data full of
  # pointers, which as PIE needs a 90 MB relocation table in every test and benchmark program.
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
# Test-only code (test programs, their fixtures, benchmarks) reports undefined behaviour with a trap
# instead of a call into the runtime: the same checks, but about a fifth less compile time, as a
# test's assertions expand to many checked operations each carrying the runtime's source data.
# A trap ends the program as ASan's "ILL" report with the stack at the faulting line
# (handle_sigill=1, which scripts/test.sh sets); the checker's own message is what is lost. The
# runtime's type check of polymorphic objects (vptr) needs the runtime, so test code goes without it.
# The product's code keeps the runtime's full reports.
add_library(qv_test_options INTERFACE)
target_link_libraries(qv_test_options INTERFACE qv_options)
if(QV_SANITIZE)
  target_compile_options(qv_test_options INTERFACE -fsanitize-undefined-trap-on-error)
endif()
if(QV_FUZZ)
  # Coverage hooks in every library of ours; only the harnesses link libFuzzer's driver.
  # clang 16 announces concepts as 201907, which hides libstdc++ 12's <expected>; its support is
  # complete enough for what the library needs.
  target_compile_options(qv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

if(QV_TSAN)
  target_compile_options(qv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=thread)
endif()

# Unity builds (QV_UNITY, on by default) for the libraries and the test programs: each compiles
# its sources QV_UNITY_BATCH at a time in one translation unit, so gtest, the standard library and
# our headers are parsed, instantiated and emitted once per batch instead of once per file (about a
# third less compile time for a test program under the sanitizers, two fifths for the libraries,
# where parsing was half of each file's time). Sources of a batch share their anonymous
# namespaces: a file whose local names clash with a neighbour's compiles on its own with
# qv_no_unity(file ...), a whole test program with NO_UNITY.

# qv_no_unity(FILE ...): these sources of the current folder compile on their own.
function(qv_no_unity)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# qv_module(NAME SOURCES ... DEPS ...): one static library per module folder.
function(qv_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${A_SOURCES})
  target_link_libraries(qv_${name} PUBLIC qv_options ${A_DEPS})
  if(QV_UNITY)
    set_target_properties(qv_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
endfunction()

# qv_tests(NAME SOURCES ... DEPS ... [NO_UNITY] [SHARDS N]): one GoogleTest program per module
# folder. ctest runs it as N shards (GoogleTest's own sharding, 4 unless told), each a process
# running its share of the cases one after another: a sanitized program takes about a second to
# start, which over a thousand cases was most of the tests' time. QV_TEST_PER_CASE=ON makes one
# ctest test per case instead (a process each), for `ctest -R Suite.Case`.
function(qv_tests name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_UNITY" "SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_link_libraries(${name}_test PRIVATE qv_test_options ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(QV_UNITY AND NOT A_NO_UNITY)
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
  if(QV_TEST_PER_CASE)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 4)
  endif()
  # The programs split into more shards are the longer ones: ctest starts them first (a fresh
  # tree has no timings of its own to order by), so none is left running alone at the end.
  qv_shard_tests(${name}_test SHARDS ${A_SHARDS} TIMEOUT 900 COST ${A_SHARDS}
                 COMMAND ${name}_test --gtest_brief=1)
endfunction()

# qv_shard_tests(NAME SHARDS N TIMEOUT S COST C [ENVIRONMENT VAR=VALUE ...] COMMAND ...): the
# ctest entries NAME/0 .. NAME/N-1, each running its GoogleTest shard of the command.
function(qv_shard_tests name)
  cmake_parse_arguments(A "" "SHARDS;TIMEOUT;COST" "ENVIRONMENT;COMMAND" ${ARGN})
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${A_COMMAND})
    set(env GTEST_TOTAL_SHARDS=${A_SHARDS} GTEST_SHARD_INDEX=${i} ${A_ENVIRONMENT})
    set_tests_properties(${name}/${i} PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_COST} ENVIRONMENT "${env}")
  endforeach()
endfunction()

# qv_display_test(NAME TARGET PROGRAM SHARDS N [SCREEN SPEC] [TIMEOUT S] [ENVIRONMENT VAR=VALUE ...]):
# a GoogleTest program that needs a display and a session bus, as N ctest shards, each under an X
# server and a bus of its own (scripts/with-display.sh), so they run beside the other tests. They
# run at normal priority (scripts/normal-priority.sh): their web engine and X server work within
# time limits and must not wait behind the idle-priority C++ tests.
function(qv_display_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TARGET;SHARDS;SCREEN;TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(xvfb_args)
  if(A_SCREEN)
    set(xvfb_args -screen 0 ${A_SCREEN})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Started first: they are the longest entries.
  qv_shard_tests(${name} SHARDS ${A_SHARDS} TIMEOUT ${A_TIMEOUT} COST 1000 ENVIRONMENT ${A_ENVIRONMENT}
                 COMMAND ${CMAKE_SOURCE_DIR}/scripts/normal-priority.sh dbus-run-session --
                         ${CMAKE_SOURCE_DIR}/scripts/with-display.sh ${xvfb_args} --
                         $<TARGET_FILE:${A_TARGET}> --gtest_brief=1)
endfunction()

# qv_embed(OUT_CC SYMBOL FILES ...): turns files into a C++ table
#   struct qv::EmbeddedFile { const char* name; std::string_view data; }
# exposed as `extern const qv::EmbeddedFile SYMBOL[]; extern const size_t SYMBOL_count;`.
function(qv_embed out_cc symbol)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out_cc}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cc} -DSYMBOL=${symbol} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    VERBATIM)
endfunction()

# qv_fuzz(NAME SOURCES ... DEPS ...): one libFuzzer harness `NAME_fuzz`, built only in a QV_FUZZ
# tree. Its seed corpus is the folder fuzz/NAME beside it, its dictionary fuzz/NAME.dict when
# present; scripts/fuzz.sh finds both through fuzzers.txt.
function(qv_fuzz name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${A_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE qv_options ${A_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name}_fuzz)
  set(dict "")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_FUZZERS
               "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name} ${dict}")
endfunction()
