include_guard(GLOBAL)

# Adds every immediate sub-folder of the current source folder that has a CMakeLists.txt,
# so that a new area or test folder needs no edit of its parent.
function(drovan_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Precompiled headers (DROVAN_PRECOMPILED_HEADERS, on in CI's fresh builds): the standard
# library and JSON, which a translation unit of the product spends a third of its compile time
# reading, compiled once per library; GoogleTest and GoogleMock besides for the tests, once for
# all test executables. Off by default, because ccache does not cache what uses them.
set(DROVAN_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring>
    <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <unordered_map> <unordered_set> <variant>
    <vector> <nlohmann/json.hpp>)

# drovan_precompile_headers(TARGET ...): each library reads DROVAN_PCH_HEADERS precompiled,
# except its sources with options of their own (a header compiled without them would not fit).
function(drovan_precompile_headers)
  if(NOT DROVAN_PRECOMPILED_HEADERS)
    return()
  endif()
  find_package(nlohmann_json REQUIRED)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} PRIVATE ${DROVAN_PCH_HEADERS})
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_source_file_property(options ${source} DIRECTORY ${folder} COMPILE_OPTIONS)
      if(options)
        set_source_files_properties(${source} DIRECTORY ${folder}
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

function(_drovan_test_compile_settings name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  if(DROVAN_TEST_UNITY_BATCH GREATER 0)
    # A fixture in an anonymous namespace is fine in its own file; inside a batch g++ takes
    # the included file for a header and warns.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_compile_definitions(${name} PRIVATE
    DROVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DROVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# The tests' header is shared by reuse, which needs the same compiler flags: its host is an
# executable compiled exactly as the tests are; g++ falls back to reading the headers where it
# does not fit (-Winvalid-pch says so).
function(_drovan_test_pch name)
  if(NOT DROVAN_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET drovan_test_pch)
    find_package(nlohmann_json REQUIRED)
    add_executable(drovan_test_pch ${PROJECT_SOURCE_DIR}/cmake/TestPchHost.cpp)
    target_link_libraries(drovan_test_pch PRIVATE GTest::gtest GTest::gmock
                          nlohmann_json::nlohmann_json)
    _drovan_test_compile_settings(drovan_test_pch)
    target_precompile_headers(drovan_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                              ${DROVAN_PCH_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM drovan_test_pch)
endfunction()

# drovan_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [LABELS slow ...] [TIMEOUT s])
# One GoogleTest executable; each test case becomes a CTest test labelled by area.
# Tests without a "slow" label also get the label "fast".
#
# Build cost: a test file spends most of its compile time in the headers it shares with its
# neighbours (GoogleTest alone is a second or two), so the sources of one executable compile
# in unity batches of DROVAN_TEST_UNITY_BATCH files (0 turns this off): the headers are read
# once per batch. New test files of an area go into that area's existing executable, one more
# source, rather than a new executable, which costs a link and a test discovery.
# Files of a batch share one translation unit, so what a file keeps to itself must not clash
# with its neighbours: give names in anonymous namespaces the file's own subject (or wrap the
# file in a namespace of its own), and use no file-scope using-directives (put the tests in
# the namespace instead).
function(drovan_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  # Test code checks; the code under test, in the libraries, keeps the full optimization. At -O1
  # a test file compiles in about two thirds of the time it takes at -O3.
  _drovan_test_compile_settings(${name})
  if(DROVAN_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${DROVAN_TEST_UNITY_BATCH})
  endif()
  _drovan_test_pch(${name})
  set(labels ${T_LABELS})
  if(NOT "slow" IN_LIST labels)
    list(APPEND labels fast)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # gtest_discover_tests flattens list-valued PROPERTIES, so labels and the time-out are set
  # by an include file that runs after the discovered tests are defined.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${name}_TESTS)
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(WRITE ${props_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" TIMEOUT ${T_TIMEOUT})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# drovan_add_benchmark(NAME SOURCES a.cpp ... LIBS lib ...): a Google Benchmark program,
# built with the project but never run by the test command.
function(drovan_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
