# brivak_library(<name> [SOURCE_DIR <dir>] [EXCLUDE <dirs>...] [DEPS <targets>...])
#
# Builds the library `brivak_<name>` from <dir>/src/**/*.cc (tests, benchmarks and the
# server entry excluded) and one GoogleTest binary `brivak_<name>_tests` from the
# `*_test.cc` files beside the sources. Headers are included by path from the
# repository root ("core/src/result.h").
# SOURCE_DIR takes the sources from another folder of the library (default "src");
# EXCLUDE leaves out folders (relative to the library's folder) built as targets of their own.
function(brivak_library name)
  cmake_parse_arguments(ARG "" "SOURCE_DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    set(ARG_SOURCE_DIR src)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE_DIR}/*.cc")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER all_sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_sources "${f}")
    elseif(f MATCHES "_benchmark\\.cc$" OR f MATCHES "/src/main/")
      # benchmarks are built from bench/, the server entry from grpc/
    else()
      list(APPEND lib_sources "${f}")
    endif()
  endforeach()

  set(target brivak_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()
