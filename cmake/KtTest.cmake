# kt_add_test(<label> <name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers each of its cases with CTest under
# the folder's label, so `ctest -L <label>` runs one subsystem alone.
function(kt_add_test label name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
