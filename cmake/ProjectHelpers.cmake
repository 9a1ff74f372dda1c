# Small helpers so that each folder's CMakeLists.txt declares its library and tests and nothing else.

# orvane_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvane_test(NAME SOURCES ... [DEPS ...] [SHARDS N]): one GoogleTest executable. CTest runs it whole,
# as one process (or as N processes, each running its share of the tests through GoogleTest's
# sharding): a process per test costs more to start under the sanitizers than most tests take.
# A failing run prints the failed tests by name (--gtest_brief). With -DORVANE_CTEST_PER_TEST=ON
# each test is registered on its own instead (listed when ctest starts), for `ctest -R Name`.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ORVANE_CTEST_PER_TEST)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
    return()
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(test_name ${name})
    if(ARG_SHARDS GREATER 1)
      set(test_name ${name}/${index})
    endif()
    add_test(NAME ${test_name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${test_name} PROPERTIES TIMEOUT 1200
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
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
