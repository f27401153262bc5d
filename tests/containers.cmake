ovcomm_add_test(containers_test containers_test.cpp)

# The list of plain values as a C++11 host builds and uses it. The program does not build at all
# when an operation that must not delete an element instantiates a delete for such a list.
add_executable(containers_values_test containers_values_test.cpp)
target_include_directories(containers_values_test PRIVATE ${PROJECT_SOURCE_DIR}/include
  ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(containers_values_test PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF)
target_compile_options(containers_values_test PRIVATE -pedantic)
add_test(NAME containers_values_test COMMAND containers_values_test)

# The two operations that do delete refuse such a list, each with its own message. Compiled when
# the test runs, so that the refusal shows as a test's result.
foreach(operation RemoveData ClearData)
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" macro ${operation})
  string(TOUPPER ${macro} macro)
  add_test(NAME containers_values_refuse_${operation}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++11 -fsyntax-only -DOVTEST_CALL_${macro}
      -I${PROJECT_SOURCE_DIR}/include -I${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/containers_values_test.cpp)
  set_tests_properties(containers_values_refuse_${operation} PROPERTIES
    PASS_REGULAR_EXPRESSION "${operation} deletes elements: T must be a pointer")
endforeach()
