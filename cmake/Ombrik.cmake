# Build conventions shared by every component.
#
#   ombrik_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   ombrik_test(<target> SOURCES ... [DEPS ...] [ENVIRONMENT ...])
#                                                      one GoogleTest binary, its cases registered in
#                                                      CTest, run with the given VAR=value settings
#   ombrik_bench(<target> SOURCES ... [DEPS ...])      a benchmark program, built but never run by the tests
#   ombrik_fuzz(<target> SOURCES ... [DEPS ...])       a libFuzzer target, only in the fuzz configuration
#
# Targets are named after their folder: platform/base -> platform_base, kelm/tree_store -> kelm_tree_store.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# C++23 as g++ 12 and clang 14 know it.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-std=c++2b>)

add_library(ombrik_warnings INTERFACE)
target_compile_options(ombrik_warnings INTERFACE -Wall -Wextra)

if(OMBRIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Keep sanitized tests fast enough to run every case.
  add_compile_options($<$<CONFIG:Debug>:-O1>)
  # Line tables are all a sanitizer report needs; full debug information made this tree several
  # times larger than the Release one.
  add_compile_options($<$<CONFIG:Debug>:-g1>)
  # The instrumentation defeats g++'s flow analysis, which then reports false positives.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()

if(OMBRIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz configuration needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Clang 14 cannot emit the function-type check's prologue data into split coroutines beside
  # the coverage sections ("Cannot represent a difference across sections").
  add_compile_options(-fno-sanitize=function)
  # Its libstdc++ headers give clang 14 no std::source_location; fuzz/compat supplies one.
  include_directories(BEFORE ${PROJECT_SOURCE_DIR}/fuzz/compat)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_all)
endif()

function(ombrik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} ombrik_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(ombrik_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main ombrik_warnings)
  if(ARG_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

function(ombrik_bench name)
  if(NOT OMBRIK_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ombrik_warnings)
endfunction()

function(ombrik_fuzz name)
  if(NOT OMBRIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  add_dependencies(fuzz_all ${name})
endfunction()
