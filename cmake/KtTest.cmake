# kt_add_test(<label> <name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <NAME=value>])
# Builds one GoogleTest program and registers each of its cases with CTest under
# the folder's label, so `ctest -L <label>` runs one subsystem alone. ENVIRONMENT sets
# one variable for every case (the path of a helper program, say).
# kt_label_needs(<label> <targets...>)
# Adds the targets that the tests of <label> run to the target tests-<label>, so that
# `ninja tests-<label>` builds one label's tests and what they start, and no more.
function(kt_label_needs label)
  if(NOT TARGET tests-${label})
    add_custom_target(tests-${label})
  endif()
  add_dependencies(tests-${label} ${ARGN})
endfunction()

function(kt_add_test label name)
  cmake_parse_arguments(T "" "ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(properties LABELS ${label} TIMEOUT 120)
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  kt_label_needs(${label} ${name})
endfunction()
