# Small helpers so that each folder's CMakeLists.txt declares its library and tests and nothing else.

# orvane_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvane_test(NAME SOURCES ... [DEPS ...]): one GoogleTest executable, each test registered with CTest.
# The tests are listed when ctest runs (PRE_TEST), so building never runs a test program; a program
# that cannot list its tests makes ctest fail (scripts/test checks for it).
function(orvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# orvane_label_tests(FOLDER): every test of FOLDER carries the folder's path as its label
# (`ctest -L ble`, `ctest -L platform/`).
function(orvane_label_tests folder)
  set_property(DIRECTORY ${folder} PROPERTY LABELS ${folder})
endfunction()

# orvane_benchmark(NAME SOURCES ... [DEPS ...]): a Google Benchmark program (not run by ctest).
function(orvane_benchmark name)
  if(NOT ORVANE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
