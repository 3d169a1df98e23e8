# Target helpers shared by every component. Sources are globbed so that a new
# file never needs an edit of a shared list.

add_library(crv_build_flags INTERFACE)
target_compile_options(crv_build_flags INTERFACE -Wall -Wextra -Wshadow -Wno-unused-parameter)
if(CRV_WERROR)
  target_compile_options(crv_build_flags INTERFACE -Werror)
endif()
target_compile_definitions(crv_build_flags INTERFACE _FILE_OFFSET_BITS=64)

if(CRV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/sanitizer-ignore.txt)
  endif()
  add_link_options(-fsanitize=address,undefined)
elseif(CRV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CRV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CRV_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(CRV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CRV_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set_property(GLOBAL PROPERTY CRV_TSAN_TESTS "")

# crv_library(<name> [SOURCE_DIRS dirs...] [INCLUDE_DIRS dirs...] [DEPS targets...] [PRIVATE_DEPS targets...])
# Defaults: sources under source/, public headers under include/.
function(crv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;INCLUDE_DIRS;DEPS;PRIVATE_DEPS;EXTRA_SOURCES" ${ARGN})
  if(NOT ARG_SOURCE_DIRS)
    set(ARG_SOURCE_DIRS source)
  endif()
  if(NOT ARG_INCLUDE_DIRS)
    set(ARG_INCLUDE_DIRS include)
  endif()
  set(sources ${ARG_EXTRA_SOURCES})
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A library whose sources have not been written yet still links.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${placeholder} "// no sources yet\n")
    set(sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources})
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE crv_build_flags ${ARG_PRIVATE_DEPS})
endfunction()

# crv_tests(<name> [DIR dir] [DEPS targets...] [TSAN] [LABELS labels...])
# One GoogleTest executable from every *.cpp of the folder (default tests/),
# fuzz_*.cpp excepted; each test case becomes a ctest test.
function(crv_tests name)
  cmake_parse_arguments(ARG "TSAN" "DIR;TIMEOUT" "DEPS;LABELS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/fuzz_[^/]*\\.cpp$")
  if(NOT sources)
    return()
  endif()
  # The ThreadSanitizer build holds only the threaded tests.
  if(CRV_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} crv_build_flags GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  target_compile_definitions(${name} PRIVATE
    CRV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    CRV_REPO_ROOT="${PROJECT_SOURCE_DIR}")
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY CRV_TSAN_TESTS ${name})
  endif()
  if(NOT labels)
    set(labels unit)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# crv_fuzzer(<name> SOURCE file [DEPS targets...] [CORPUS dir] [RSS_MB n] [MAX_LEN bytes])
# With CRV_FUZZ: a libFuzzer binary run for CRV_FUZZ_SECONDS under ctest, with
# a memory limit of RSS_MB (default 2048): a low one catches inputs that make
# memory grow beyond what their bytes can justify.
# Without it: the same entry point linked to a driver that replays the seed
# corpus and a fixed set of pseudo-random inputs, so the target always builds
# and its seeds keep passing. Either way a missing or empty corpus fails.
function(crv_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS;RSS_MB;MAX_LEN" "DEPS" ${ARGN})
  if(NOT ARG_RSS_MB)
    set(ARG_RSS_MB 2048)
  endif()
  if(CRV_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} crv_build_flags)
  set(corpus "")
  if(ARG_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()
  if(CRV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${work})
    set(test_name fuzz.${name})
    # MAX_LEN: inputs may grow to this many bytes (libFuzzer's default is
    # the largest seed, at least 4096).
    set(max_len "")
    if(ARG_MAX_LEN)
      set(max_len -max_len=${ARG_MAX_LEN})
    endif()
    add_test(NAME ${test_name}
      COMMAND ${name} -max_total_time=${CRV_FUZZ_SECONDS} -rss_limit_mb=${ARG_RSS_MB} -timeout=10 ${max_len}
              -print_final_stats=1 ${work} ${corpus})
    add_test(NAME fuzz_seeds.${name}
      COMMAND ${CMAKE_COMMAND} -DCORPUS=${corpus} -P ${PROJECT_SOURCE_DIR}/cmake/CrvCheckCorpus.cmake)
    set_tests_properties(fuzz_seeds.${name} PROPERTIES LABELS fuzz)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
    set(test_name fuzz_replay.${name})
    add_test(NAME ${test_name} COMMAND ${name} ${corpus})
  endif()
  set_tests_properties(${test_name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# crv_bench(<name> SOURCES files... [DEPS targets...]): a Google Benchmark program.
function(crv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CRV_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} crv_build_flags benchmark::benchmark)
endfunction()

# Resources built into the executable. A component that generates a resource
# at build time registers it here; resources/ collects them with the files it
# holds itself.
set_property(GLOBAL PROPERTY CRV_GENERATED_RESOURCES "")
# crv_add_generated_resource(TYPE t NAME n FILE path DEPENDS target)
function(crv_add_generated_resource)
  cmake_parse_arguments(ARG "" "TYPE;NAME;FILE;DEPENDS" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CRV_GENERATED_RESOURCES "${ARG_TYPE}|${ARG_NAME}|${ARG_FILE}|${ARG_DEPENDS}")
endfunction()

function(crv_finish_tsan_target)
  get_property(tests GLOBAL PROPERTY CRV_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(tests)
    add_dependencies(tsan_tests ${tests})
  endif()
endfunction()
